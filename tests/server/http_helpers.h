// Requests to a running wendry-server from tests, and reading its JSON answers.
#pragma once

#include "base/json.h"

#include <httplib.h>

#include <string>

namespace wendry::server::testing {

struct Answer {
  int status = 0;  // 0 when no answer came
  std::string body;
  json::Value json;  // the body parsed; null when it is not JSON
};

// Send `method` `path` to 127.0.0.1:`port` with X-API-Key `key` (none when empty) and
// `body` (none when empty, for GET; sent as application/json otherwise).
Answer Call(int port, const std::string& method, const std::string& path,
            const std::string& key = "", const std::string& body = "");

// PUT `body` to `url` (absolute, as the service returned it) without any key.
Answer Put(const std::string& url, const std::string& body);

// Open a connection to 127.0.0.1:`port` and send `text`; return the socket, -1 on failure.
int SendRaw(int port, const std::string& text);

// Send `text` on the open connection `fd`, in pieces, stopping early once the server answers
// or closes; return what the server sent until it closed, or until it was silent for
// `quiet_ms`.
std::string SendAndRead(int fd, const std::string& text, int quiet_ms = 2000);

// SendAndRead on a new connection to 127.0.0.1:`port`, closed afterwards.
std::string ExchangeRaw(int port, const std::string& text, int quiet_ms = 2000);

// Return the text of member `key` of object `v`, "" when missing.
std::string Text(const json::Value& v, std::string_view key);

}  // namespace wendry::server::testing
