// What wendry-server reads from a request before it touches its store: the JSON bodies of a
// sync registration, a project, a rule, a suggestion, a post, a skill and an agent, and the
// storage key, expiry and signature of an upload address. The first byte chooses which; the
// rest is the body, or the address as "key\nexpires\nsig".
#include "base/json.h"
#include "fuzz_support.h"
#include "server/blobs.h"
#include "server/http.h"
#include "server/records.h"
#include "server/upload_signing.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

namespace json = wendry::json;
namespace server = wendry::server;
using wendry::fuzz::Check;

// Each text member a handler reads: a value is given exactly when the member is a string,
// null or missing (as empty text), and a refusal always comes with a 400 answer.
void textMembers(const json::Value& body) {
  for (std::string_view key : {"name", "content", "project_id", "scope", "instruction",
                               "reasoning"}) {
    server::Response res;
    auto text = server::OptionalText(body, key, res);
    const json::Value* v = body.Find(key);
    const bool usable = v == nullptr || v->is_null() || v->is_string();
    Check(text.has_value() == usable, "a text member is taken or refused wrongly");
    Check(usable || res.status == 400, "a refused member is not answered 400");
    server::Response required;
    auto needed = server::RequiredText(body, key, required);
    Check(!needed || (v != nullptr && v->is_string()), "a required member is taken when absent");
  }
}

void bodies(std::string_view text) {
  auto body = json::Parse(text);
  if (!body || !body->is_object()) {
    return;
  }
  textMembers(*body);
  if (const json::Value* files = body->Find("files"); files != nullptr && files->is_array()) {
    for (const json::Value& v : files->as_array()) {
      auto file = server::DecodeBody<wendry::SyncFileInput>(v, wendry::DecodeSyncFileInput);
      Check(file || !file.error().message.empty(), "a refused file has no reason");
    }
  }
  for (server::ItemKind kind : {server::ItemKind::kSkill, server::ItemKind::kAgent}) {
    if (auto item = server::DecodeItem(*body, kind)) {
      // The name becomes a directory on every client that syncs the item.
      const std::string& name = item->Name;
      if (server::IsValidItemName(name)) {
        Check(!name.empty() && name.front() != '.' && name.find('/') == std::string::npos &&
                  name.find('\\') == std::string::npos && name.find('\0') == std::string::npos,
              "an item name unfit for a path is taken");
      }
      json::Writer w;
      server::WriteItem(w, kind, *item);
      Check(json::Parse(w.str()).has_value(), "an item is written as malformed JSON");
    }
  }
  if (auto post = server::DecodeBody<wendry::Post>(*body, wendry::DecodePost)) {
    json::Writer w;
    wendry::WritePost(w, *post);
    Check(json::Parse(w.str()).has_value(), "a post is written as malformed JSON");
  }
}

// An address the service did not sign is never accepted, however its parts are spelled.
void uploadAddress(std::string_view text) {
  static const server::UploadSigner signer(std::string(32, 'k'));
  std::string_view parts[4];
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      return;
    }
    parts[i] = text.substr(at, end - at);
    at = end + 1;
  }
  parts[3] = text.substr(at);
  const auto [key, generation, expires, sig] = parts;
  const bool key_ok = server::IsValidStorageKey(key);
  Check(!key_ok || (key.find("..") == std::string_view::npos && key.find('\\') == key.npos),
        "a storage key that climbs out of its folder is taken");
  int64_t signed_generation = -1;
  const auto check =
      signer.Verify(key, generation, expires, sig, 1'700'000'000, signed_generation);
  if (check != server::SignatureCheck::kForged) {
    // Only the canonical spelling of the numbers was ever signed.
    int64_t value = -1;
    std::from_chars(expires.data(), expires.data() + expires.size(), value);
    Check(sig == signer.Sign(key, signed_generation, value) &&
              expires == std::to_string(value) &&
              generation == std::to_string(signed_generation),
          "an upload address the service did not sign is accepted");
  }
  // What the service signs, it accepts until it expires.
  const int64_t when = 1'700'000'000 + static_cast<int64_t>(text.size());
  Check(signer.Verify(key, "3", std::to_string(when), signer.Sign(key, 3, when), when - 1,
                      signed_generation) == server::SignatureCheck::kValid,
        "a signed address is refused");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return -1;
  }
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    if (wendry::fuzz::NestedDeeperThan(input, wendry::fuzz::kMaxDepth)) {
      return -1;
    }
    bodies(input);
  } else {
    uploadAddress(input);
  }
  return 0;
}
