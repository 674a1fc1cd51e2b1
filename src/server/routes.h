// The service's routes, one function per resource, each adding its handlers to the server.
#pragma once

#include "server/http.h"

#include <httplib.h>

namespace wendry::server {

void AddProjectRoutes(httplib::Server& server, Service& service);     // /api/projects...
void AddRuleRoutes(httplib::Server& server, Service& service);        // /api/rules...
void AddSuggestionRoutes(httplib::Server& server, Service& service);  // /api/suggestions...
void AddPostRoutes(httplib::Server& server, Service& service);        // /api/posts
void AddSkillRoutes(httplib::Server& server, Service& service);       // /api/skills, /api/agents
void AddSyncRoutes(httplib::Server& server, Service& service);        // /api/sync, /upload/...
void AddDownloadRoutes(httplib::Server& server, Service& service);    // /cli/...

}  // namespace wendry::server
