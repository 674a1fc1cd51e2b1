/*
 * Holds requests to size limits and turns stored sessions, skills and agents to and from JSON.
 * Skills and agents share one Item, whose Extra member holds a skill's activation triggers or an
 * agent's model; the ItemKind passed beside it decides which. WriteItem and DecodeItem must keep
 * to the same mapping, or a record would come back with its text in the wrong member. The checks
 * and DecodeItem report failure through Result, while the writers add to the caller's writer and
 * return nothing.
 */
#include "server/records.h"

namespace wendry::server {
namespace {

// The messages below repeat these limits as literal numbers (16 * 1024 is their 16384), so change
// both together.
constexpr size_t kMaxRule = 16 * 1024;
constexpr size_t kMaxTitle = 500;
constexpr size_t kMaxTags = 50;

}  // namespace

Result<void> CheckRuleContent(std::string_view content) {
  if (content.empty() || content.size() > kMaxRule) {
    return Fail("content: must be 1 to 16384 bytes", ErrorKind::kBadInput);
  }
  return {};
}

Result<void> CheckPostChange(const PostChange& change) {
  // A member that is not set passes unchecked, so a change of the tags alone needs no title. A
  // title that is set must not be empty, but a set, empty tag list passes.
  if (change.Title && (change.Title->empty() || change.Title->size() > kMaxTitle)) {
    return Fail("title: must be 1 to 500 bytes", ErrorKind::kBadInput);
  }
  if (change.Tags && change.Tags->size() > kMaxTags) {
    return Fail("tags: at most 50", ErrorKind::kBadInput);
  }
  return {};
}

void WriteSessionMembers(json::Writer& w, const SessionRecord& r) {
  w.Key("id").String(r.ID);
  w.Key("path").String(r.Path);
  w.Key("project").String(r.Project);
  w.Key("title").String(r.Title);
  w.Key("model").String(r.Model);
  // A zero date leaves the key out altogether, so readers must accept a session without "date".
  if (!r.Date.IsZero()) {
    w.Key("date").TimeValue(r.Date);
  }
  w.Key("duration_minutes").Int(r.DurationMinutes);
  w.Key("message_count").Int(r.MessageCount);
  w.Key("input_tokens").Int(r.InputTokens);
  w.Key("output_tokens").Int(r.OutputTokens);
  w.Key("cache_creation_tokens").Int(r.CacheCreationTokens);
  w.Key("cache_read_tokens").Int(r.CacheReadTokens);
  w.Key("size").Int(r.Size);
}

void WriteItem(json::Writer& w, ItemKind kind, const Item& item) {
  if (kind == ItemKind::kSkill) {
    WriteSkill(w, Skill{.ID = item.ID,
                        .Name = item.Name,
                        .Description = item.Description,
                        .ActivationTriggers = item.Extra,
                        .Content = item.Content,
                        .IsBuiltin = item.IsBuiltin});
  } else {
    WriteAgent(w, Agent{.ID = item.ID,
                        .Name = item.Name,
                        .Description = item.Description,
                        .Model = item.Extra,
                        .Content = item.Content,
                        .IsBuiltin = item.IsBuiltin});
  }
}

Result<Item> DecodeItem(const json::Value& v, ItemKind kind) {
  // Only the members a client sends are taken: id and is_builtin are the service's.
  Item item;
  if (kind == ItemKind::kSkill) {
    auto skill = DecodeBody<Skill>(v, DecodeSkill);
    if (!skill) {
      return std::unexpected(skill.error());
    }
    item.Name = std::move(skill->Name);
    item.Description = std::move(skill->Description);
    item.Extra = std::move(skill->ActivationTriggers);
    item.Content = std::move(skill->Content);
  } else {
    auto agent = DecodeBody<Agent>(v, DecodeAgent);
    if (!agent) {
      return std::unexpected(agent.error());
    }
    item.Name = std::move(agent->Name);
    item.Description = std::move(agent->Description);
    item.Extra = std::move(agent->Model);
    item.Content = std::move(agent->Content);
  }
  return item;
}

bool IsPlainName(std::string_view name, size_t max_length) {
  // The empty test must come first, since front() needs at least one character.
  if (name.empty() || name.size() > max_length || name.front() == '.') {
    return false;
  }
  for (char c : name) {
    // Spelled-out ranges do not depend on the locale, and bytes of non-ASCII letters fall outside
    // them.
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '_' || c == '-')) {
      return false;
    }
  }
  return true;
}

}  // namespace wendry::server
