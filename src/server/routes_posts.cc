#include "base/json.h"
#include "server/records.h"
#include "server/routes.h"

namespace wendry::server {
namespace {

constexpr size_t kMaxTitle = 500;
constexpr size_t kMaxSlug = 200;
constexpr size_t kMaxTags = 50;

bool isSlug(std::string_view s) {
  if (s.empty() || s.size() > kMaxSlug) {
    return false;
  }
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return false;
    }
  }
  return true;
}

}  // namespace

void AddPostRoutes(Router& router, Service& service) {
  router.Add("POST", "/api/posts",
              AuthedJSON(service, kLargeBody,
                         [&service](const User& user, const json::Value& body,
                                    const Request&, Response& res) {
                           auto post = DecodeBody<Post>(body, DecodePost);
                           if (!post) {
                             return SendError(res, 400, post.error().message);
                           }
                           if (post->Title.empty() || post->Title.size() > kMaxTitle) {
                             return SendError(res, 400, "title: must be 1 to 500 bytes");
                           }
                           if (!isSlug(post->Slug)) {
                             return SendError(res, 400, "slug: 1 to 200 of a-z, 0-9 and -");
                           }
                           if (post->Tags && post->Tags->size() > kMaxTags) {
                             return SendError(res, 400, "tags: at most 50");
                           }
                           if (post->Duration < 0) {
                             return SendError(res, 400, "duration_minutes: must not be negative");
                           }
                           auto change = service.store.CreatePost(user.ID, *post);
                           if (!change) {
                             return SendInternalError(service, res, "create post", change.error());
                           }
                           if (*change == Change::kConflict) {
                             return SendError(res, 409, "a post with this slug exists");
                           }
                           json::Writer w;
                           WritePost(w, *post);
                           SendJSON(res, 201, w.Take());
                         }));
}

}  // namespace wendry::server
