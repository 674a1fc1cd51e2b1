#include "base/json.h"
#include "base/strings.h"
#include "server/records.h"
#include "server/routes.h"

#include <set>

namespace wendry::server {
namespace {

constexpr size_t kMaxInstruction = 16 * 1024;
constexpr size_t kMaxReasoning = 16 * 1024;

void createSuggestion(Service& service, const User& user, const json::Value& body,
                      Response& res) {
  auto instruction = RequiredText(body, "instruction", res);
  if (!instruction) {
    return;
  }
  auto reasoning = OptionalText(body, "reasoning", res);
  auto scope = reasoning ? OptionalText(body, "scope", res) : std::nullopt;
  auto project_id = scope ? OptionalText(body, "project_id", res) : std::nullopt;
  if (!project_id) {
    return;
  }
  if (instruction->empty() || instruction->size() > kMaxInstruction) {
    return SendError(res, 400, "instruction: must be 1 to 16384 bytes");
  }
  if (reasoning->size() > kMaxReasoning) {
    return SendError(res, 400, "reasoning: at most 16384 bytes");
  }
  // The lessons flow passes on the scope the model wrote, in whatever letter case.
  if (scope->empty()) {
    *scope = project_id->empty() ? "global" : "project";
  } else if (EqualFoldASCII(*scope, "global") || EqualFoldASCII(*scope, "project")) {
    *scope = ToLowerASCII(*scope);
  }
  if (*scope != "global" && *scope != "project") {
    return SendError(res, 400, "scope: must be \"project\" or \"global\"");
  }
  if (*scope == "global" && !project_id->empty()) {
    return SendError(res, 400, "project_id: not allowed with scope \"global\"");
  }
  // A project suggestion from a directory that is not linked comes without a project; it
  // waits among the user's suggestions like any other.
  Suggestion s;
  s.Scope = *scope;
  s.ProjectID = *project_id;
  s.Instruction = *instruction;
  s.Reasoning = *reasoning;
  auto change = service.store.AddSuggestion(user.ID, s);
  if (!change) {
    return SendInternalError(service, res, "add suggestion", change.error());
  }
  if (*change == Change::kNotFound) {
    return SendError(res, 404, "project not found");
  }
  json::Writer w;
  WriteSuggestion(w, s);
  SendJSON(res, 201, w.Take());
}


}  // namespace

// Answer the outcome of a decision on a suggestion: 404 for none of the user's, 409 for one
// already decided. Returns true when it was made.
bool AnswerSuggestionDecision(Service& service, const Result<Change>& change, Response& res) {
  if (!change) {
    SendInternalError(service, res, "decide suggestion", change.error());
    return false;
  }
  if (*change == Change::kNotFound) {
    SendError(res, 404, "suggestion not found");
    return false;
  }
  if (*change == Change::kConflict) {
    SendError(res, 409, "the suggestion is not pending");
    return false;
  }
  return true;
}

void AddSuggestionRoutes(Router& router, Service& service) {
  router.Add("POST", "/api/suggestions",
              AuthedJSON(service, kSmallBody,
                         [&service](const User& user, const json::Value& body,
                                    const Request&, Response& res) {
                           createSuggestion(service, user, body, res);
                         }));

  router.Get("/api/suggestions",
             Authed(service,
                    [&service](const User& user, const Request&, Response& res) {
                      auto list = service.store.ListSuggestions(user.ID);
                      if (!list) {
                        return SendInternalError(service, res, "list suggestions", list.error());
                      }
                      json::Writer w;
                      w.BeginObject().Key("suggestions").BeginArray();
                      for (const Suggestion& s : *list) {
                        WriteSuggestion(w, s);
                      }
                      w.EndArray().EndObject();
                      SendJSON(res, 200, w.Take());
                    }));

  // Accepting makes the suggestion a rule, answered; rejecting answers the suggestion.
  router.Add(
      "POST", "/api/suggestions/([^/]+)/accept",
      AuthedAction(service, [&service](const User& user, const Request& req, Response& res) {
        Rule rule;
        if (AnswerSuggestionDecision(service, service.store.AcceptSuggestion(user.ID, req.captures[0], rule), res)) {
          json::Writer w;
          WriteRule(w, rule);
          SendJSON(res, 200, w.Take());
        }
      }));
  router.Add(
      "POST", "/api/suggestions/([^/]+)/reject",
      AuthedAction(service, [&service](const User& user, const Request& req, Response& res) {
        Suggestion s;
        if (AnswerSuggestionDecision(service, service.store.RejectSuggestion(user.ID, req.captures[0], s), res)) {
          json::Writer w;
          WriteSuggestion(w, s);
          SendJSON(res, 200, w.Take());
        }
      }));

  // The rules the user has already, so that the lessons flow does not propose them again:
  // those of one project and the global ones with ?project_id=, else all of them. Each text
  // once, oldest first.
  router.Get("/api/suggestions/context",
             Authed(service, [&service](const User& user, const Request& req,
                                        Response& res) {
               std::string project_id = req.Query("project_id");
               auto rules = project_id.empty() ? service.store.ListAllRules(user.ID)
                                               : service.store.ListRules(user.ID, project_id);
               if (!rules) {
                 return SendInternalError(service, res, "list rules", rules.error());
               }
               std::set<std::string> seen;
               json::Writer w;
               w.BeginObject().Key("existing_rules").BeginArray();
               for (const Rule& r : *rules) {
                 if (seen.insert(r.Content).second) {
                   w.String(r.Content);
                 }
               }
               w.EndArray().EndObject();
               SendJSON(res, 200, w.Take());
             }));
}

}  // namespace wendry::server
