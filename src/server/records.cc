#include "server/records.h"

namespace wendry::server {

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
  if (name.empty() || name.size() > max_length || name.front() == '.') {
    return false;
  }
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '_' || c == '-')) {
      return false;
    }
  }
  return true;
}

}  // namespace wendry::server
