/*
 * Serves a user's projects as JSON: listing and creating them, and reading one alone or together
 * with its rules and the user's profiles. Each handler asks the store with the signed-in user's
 * id, gives up at the first failed call, and writes its JSON only once it has everything. A
 * project that isn't the user's is answered as one that doesn't exist.
 */
#include "base/json.h"
#include "server/records.h"
#include "server/routes.h"

namespace wendry::server {
namespace {

// Counted in bytes, as the message in POST says: 150 letters of two bytes each make 300 and are
// refused. That message repeats the number and must change with it.
constexpr size_t kMaxProjectName = 200;

// Gives the body for one project by itself. The list and the rules answer call WriteProject
// directly, since there the project sits inside a larger object.
std::string projectBody(const Project& p) {
  json::Writer w;
  WriteProject(w, p);
  return w.Take();
}

}  // namespace

void AddProjectRoutes(Router& router, Service& service) {
  router.Get("/api/projects", Authed(service, [&service](const User& user, const Request&,
                                                         Response& res) {
               auto projects = service.store.ListProjects(user.ID);
               if (!projects) {
                 return SendInternalError(service, res, "list projects", projects.error());
               }
               json::Writer w;
               // The array is opened whether or not there are projects, so a client finds
               // "projects" in every successful answer.
               w.BeginObject().Key("projects").BeginArray();
               for (const Project& p : *projects) {
                 WriteProject(w, p);
               }
               w.EndArray().EndObject();
               SendJSON(res, 200, w.Take());
             }));

  router.Add("POST", "/api/projects",
              AuthedJSON(service, kSmallBody,
                         [&service](const User& user, const json::Value& body,
                                    const Request&, Response& res) {
                           // RequiredText gets `res` and has already sent the error when it
                           // returns nothing, so the handler must just stop.
                           auto name = RequiredText(body, "name", res);
                           if (!name) {
                             return;
                           }
                           if (name->empty() || name->size() > kMaxProjectName) {
                             return SendError(res, 400, "name: must be 1 to 200 bytes");
                           }
                           // CreateProject is given this to fill, and the 201 answer is written
                           // from it, so the client learns what the store made of the name.
                           Project project;
                           auto change = service.store.CreateProject(user.ID, *name, project);
                           if (!change) {
                             return SendInternalError(service, res, "create project",
                                                      change.error());
                           }
                           if (*change == Change::kConflict) {
                             return SendError(res, 409, "a project with this name exists");
                           }
                           SendJSON(res, 201, projectBody(project));
                         }));

  router.Get(R"(/api/projects/([^/]+))",
             Authed(service, [&service](const User& user, const Request& req,
                                        Response& res) {
               auto project = service.store.GetProject(user.ID, req.captures[0]);
               if (!project) {
                 return SendInternalError(service, res, "get project", project.error());
               }
               // The result is good but holds no project: the id is unknown or belongs to someone
               // else, and the answer doesn't tell which.
               if (!*project) {
                 return SendError(res, 404, "project not found");
               }
               SendJSON(res, 200, projectBody(**project));
             }));

  router.Get(R"(/api/projects/([^/]+)/rules)",
             Authed(service, [&service](const User& user, const Request& req,
                                        Response& res) {
               const std::string id = req.captures[0];
               // The project is read first so that an unknown id gives a 404. Asking for the rules
               // alone couldn't tell a missing project from one without rules.
               auto project = service.store.GetProject(user.ID, id);
               if (!project) {
                 return SendInternalError(service, res, "get project", project.error());
               }
               if (!*project) {
                 return SendError(res, 404, "project not found");
               }
               auto rules = service.store.ListRules(user.ID, id);
               if (!rules) {
                 return SendInternalError(service, res, "list rules", rules.error());
               }
               // The profiles are asked for by user and not by project, so they are the same
               // whichever project is read.
               auto profiles = service.store.ListProfiles(user.ID);
               if (!profiles) {
                 return SendInternalError(service, res, "list profiles", profiles.error());
               }
               // Writing starts only after all three reads have succeeded, so a failure in any of
               // them can still be answered as a plain error.
               json::Writer w;
               w.BeginObject().Key("project");
               WriteProject(w, **project);
               w.Key("rules").BeginArray();
               for (const Rule& r : *rules) {
                 WriteRule(w, r);
               }
               // The first EndArray closes "rules"; without it "profiles" would land inside that
               // array and not beside it.
               w.EndArray().Key("profiles").BeginArray();
               for (const Profile& p : *profiles) {
                 WriteProfile(w, p);
               }
               w.EndArray().EndObject();
               SendJSON(res, 200, w.Take());
             }));
}

}  // namespace wendry::server
