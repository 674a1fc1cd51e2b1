// A user's whole account as one .tar.gz: the logs they uploaded, byte for byte, under
// sessions/<the path they were synced from>, and their records as JSON beside them
// (account.json with their keys' names and prefixes, never a key's digest; projects.json,
// rules.json, suggestions.json, posts.json, skills.json, agents.json, sessions.json).
#pragma once

#include "base/error.h"
#include "server/http.h"

namespace wendry::server {

// Write the archive of `user`'s account to `fd`, a log a buffer at a time: memory stays the
// same however large the logs are. A log deleted meanwhile is left out.
Result<void> WriteAccountArchive(Service& service, const User& user, int fd);

// Answer with the archive of `user`'s account as a download. It is written first to a file
// of the service's scratch directory that has no name from the start (so that nothing is
// left behind, whatever stops the service), then sent from that file.
void SendAccountArchive(Service& service, const User& user, Response& res);

}  // namespace wendry::server
