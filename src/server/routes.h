// The service's routes, one function per resource, each adding its routes to the table.
#pragma once

#include "server/http.h"
#include "server/router.h"

namespace wendry::server {

void AddProjectRoutes(Router& router, Service& service);     // /api/projects...
void AddRuleRoutes(Router& router, Service& service);        // /api/rules...
void AddSuggestionRoutes(Router& router, Service& service);  // /api/suggestions...
void AddPostRoutes(Router& router, Service& service);        // /api/posts...
void AddAccountRoutes(Router& router, Service& service);     // /api/account
void AddSkillRoutes(Router& router, Service& service);       // /api/skills, /api/agents
void AddSyncRoutes(Router& router, Service& service);        // /api/sync, /upload/...
void AddSessionRoutes(Router& router, Service& service);     // /api/sessions, /api/search...
void AddUsageRoutes(Router& router, Service& service);       // /api/usage
void AddDownloadRoutes(Router& router, Service& service);    // /cli/...
void AddDashboardRoutes(Router& router, Service& service);   // /, /dashboard/keys, sign-in
void AddDashboardSessionRoutes(Router& router, Service& service);  // /dashboard, .../sessions
// /dashboard/projects, /dashboard/rules/..., /dashboard/posts..., /dashboard/account
void AddDashboardRecordRoutes(Router& router, Service& service);

// Answer the outcome of a decision on a suggestion, by the API or the dashboard: 404 for none
// of the user's, 409 for one already decided. Returns true when it was made.
bool AnswerSuggestionDecision(Service& service, const Result<Change>& change, Response& res);

}  // namespace wendry::server
