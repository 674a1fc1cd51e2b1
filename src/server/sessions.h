// What the API's session routes and the dashboard's session pages share: the cursor of a
// listing as clients carry it, reading one session a page of messages at a time, and
// deleting a session with its stored log.
#pragma once

#include "server/http.h"
#include "server/store.h"
#include "session/transcript.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendry::server {

// The cursor of a listing as text, and back; nothing for a text the service never gave.
std::string SessionCursorText(const SessionCursor& c);
std::optional<SessionCursor> ParseSessionCursor(std::string_view text);

// Return the messages `offset` up to `offset + limit` of `session`, noting in it where its
// messages lie when the store did not know yet; fails with kBadInput when the log cannot be
// read as a transcript.
Result<std::vector<TranscriptMessage>> ReadSessionMessages(Service& service, SessionDetail& session,
                                                           size_t offset, size_t limit);

// Delete the session `id` of `user` and its stored log; kNotFound when the user has none.
Result<Change> RemoveSession(Service& service, const User& user, std::string_view id);

}  // namespace wendry::server
