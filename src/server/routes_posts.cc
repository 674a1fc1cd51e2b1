/*
 * Serves a user's posts as JSON: creating, listing, reading, changing in part and deleting them. A
 * body is decoded into a Post or a PostChange and checked before the store is called, and each
 * store call is given the signed-in user's id, so another user's post is simply not found. A
 * failed store call becomes an internal error, while a conflict or a missing post is an ordinary
 * outcome with a status of its own, 409 or 404. A slug is chosen when the post is created and
 * can't be changed afterwards.
 */
#include "base/json.h"
#include "server/records.h"
#include "server/routes.h"

namespace wendry::server {
namespace {

// The message for a bad slug in POST spells this number out, so the two must change together.
constexpr size_t kMaxSlug = 200;

// The ranges are plain ASCII, whatever the locale: "my-post-2" passes, while "My post", "a/b" and
// any accented letter fail. As each allowed character is one byte, the size is also the count of
// characters.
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

// Read the members a PATCH may change; a member left out or null stays as it is. The slug
// names the post for good: a change of it is refused rather than ignored.
Result<PostChange> decodePostChange(const json::Value& body) {
  // The change starts with nothing set, and what the body doesn't name stays unset, which is how
  // UpdatePost can tell "leave it" from "make it empty".
  PostChange change;
  json::ObjectDecoder d;
  d.Field("title", change.Title)
      .Field("content", change.Content)
      .Field("excerpt", change.Excerpt)
      .Field("tags", change.Tags)
      .Field("is_draft",
             [&](const json::Value& v) -> Result<void> {
               // A null returns before IsDraft is touched, so the stored flag stays. The value is
               // read into a local first, and a failed read therefore leaves the change unset as
               // well.
               if (v.is_null()) {
                 return {};
               }
               bool draft = false;
               if (auto r = json::ReadBool(v, draft); !r) {
                 return r;
               }
               change.IsDraft = draft;
               return {};
             })
      .Field("slug", [](const json::Value& v) -> Result<void> {
        // A null counts as left out. Any other value is refused, even the slug the post already
        // has, as the stored one isn't known here.
        if (v.is_null()) {
          return {};
        }
        return Fail("can't be changed", ErrorKind::kBadInput);
      });
  if (auto r = d.Decode(body); !r) {
    return std::unexpected(r.error());
  }
  return change;
}

// Creating, reading and changing a post all answer through this, so a client gets the same members
// from each.
void sendPost(Response& res, int status, const Post& post) {
  json::Writer w;
  WritePost(w, post);
  SendJSON(res, status, w.Take());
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
                           // Title and tags are put into a PostChange so that a new post is held
                           // to the same rules for them as an edited one.
                           PostChange members;
                           members.Title = post->Title;
                           members.Tags = post->Tags;
                           if (auto valid = CheckPostChange(members); !valid) {
                             return SendError(res, 400, valid.error().message);
                           }
                           if (!isSlug(post->Slug)) {
                             return SendError(res, 400, "slug: 1 to 200 of a-z, 0-9 and -");
                           }
                           // Zero is accepted; only a negative duration is refused.
                           if (post->Duration < 0) {
                             return SendError(res, 400, "duration_minutes: must not be negative");
                           }
                           auto change = service.store.CreatePost(user.ID, *post);
                           if (!change) {
                             return SendInternalError(service, res, "create post", change.error());
                           }
                           // Whether the slug is taken is learned from the store's own answer,
                           // with no lookup beforehand.
                           if (*change == Change::kConflict) {
                             return SendError(res, 409, "a post with this slug exists");
                           }
                           sendPost(res, 201, *post);
                         }));

  router.Get("/api/posts",
             Authed(service, [&service](const User& user, const Request&, Response& res) {
               auto posts = service.store.ListPosts(user.ID);
               if (!posts) {
                 return SendInternalError(service, res, "list posts", posts.error());
               }
               json::Writer w;
               w.BeginObject().Key("posts").BeginArray();
               // The list uses its own writer, not the one for a single post. With no posts the
               // answer is still an object with an empty array.
               for (const Post& p : *posts) {
                 WritePostListing(w, p);
               }
               w.EndArray().EndObject();
               SendJSON(res, 200, w.Take());
             }));

  router.Get("/api/posts/([^/]+)",
             Authed(service, [&service](const User& user, const Request& req, Response& res) {
               auto post = service.store.GetPost(user.ID, req.captures[0]);
               if (!post) {
                 return SendInternalError(service, res, "get post", post.error());
               }
               if (!*post) {
                 return SendError(res, 404, "post not found");
               }
               sendPost(res, 200, **post);
             }));

  router.Add(
      "PATCH", "/api/posts/([^/]+)",
      AuthedJSON(
          service, kLargeBody,
          [&service](const User& user, const json::Value& body, const Request& req, Response& res) {
            // Decoding refuses what can't be read or changed at all, and CheckPostChange then
            // judges the values; both end in a 400 before the store is touched.
            auto change = decodePostChange(body);
            if (!change) {
              return SendError(res, 400, change.error().message);
            }
            if (auto valid = CheckPostChange(*change); !valid) {
              return SendError(res, 400, valid.error().message);
            }
            Post post;
            // `post` is handed over empty and sent back after the update, so the client sees the
            // whole post and not just the members it changed.
            auto done = service.store.UpdatePost(user.ID, req.captures[0], *change, post);
            if (!done) {
              return SendInternalError(service, res, "update post", done.error());
            }
            if (*done == Change::kNotFound) {
              return SendError(res, 404, "post not found");
            }
            sendPost(res, 200, post);
          }));

  // There is no body to read or to send back. Deleting the same post a second time gives a 404,
  // not another success.
  router.Add("DELETE", "/api/posts/([^/]+)",
             AuthedAction(service, [&service](const User& user, const Request& req, Response& res) {
               auto change = service.store.DeletePost(user.ID, req.captures[0]);
               if (!change) {
                 return SendInternalError(service, res, "delete post", change.error());
               }
               if (*change == Change::kNotFound) {
                 return SendError(res, 404, "post not found");
               }
               SendNoContent(res);
             }));
}

}  // namespace wendry::server
