// The service's side of the wire records of protocol/: the checks of request bodies, and
// skills and agents, which the store keeps as one kind of item.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "server/store.h"

#include <string>
#include <string_view>

namespace wendry::server {

// Decode a request body's record with `decode` (one of protocol/'s decoders); unlike the
// decoder alone, anything but a JSON object fails.
template <typename T, typename DecodeFn>
Result<T> DecodeBody(const json::Value& v, DecodeFn decode) {
  if (!v.is_object()) {
    return json::TypeMismatch("an object", v);
  }
  T out;
  if (auto r = decode(v, out); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

// Check a rule's text as every way of setting it does: 1 to 16384 bytes ("content: ...",
// kBadInput).
Result<void> CheckRuleContent(std::string_view content);

// Check the members a change of a post sets, as every way of changing one does: a title of
// 1 to 500 bytes, at most 50 tags (kBadInput, naming the member).
Result<void> CheckPostChange(const PostChange& change);

// Write the members of a stored session, for an object begun by the caller.
void WriteSessionMembers(json::Writer& w, const SessionRecord& r);

// Write a stored item as the skill (agent) it is.
void WriteItem(json::Writer& w, ItemKind kind, const Item& item);

// Decode a skill or agent as created through the API.
Result<Item> DecodeItem(const json::Value& v, ItemKind kind);

// True when `name` is one plain file name on every system: 1 to `max_length` of A-Z, a-z,
// 0-9, ".", "_" and "-", not beginning with "." (so neither "." nor ".." nor a dot file).
bool IsPlainName(std::string_view name, size_t max_length);

// True when `name` can name a skill's or agent's directory on every client.
inline bool IsValidItemName(std::string_view name) {
  return IsPlainName(name, 100);
}

}  // namespace wendry::server
