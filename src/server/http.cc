#include "server/http.h"

#include "server/accounts.h"

#include <charconv>
#include <chrono>

namespace wendry::server {
namespace {

std::string errorBody(std::string_view message) {
  json::Writer w;
  w.BeginObject().Key("error").String(message).EndObject();
  return w.Take();
}

// Look the caller up by X-API-Key; answers 401 (or 500) and returns nothing on failure.
std::optional<User> authenticate(Service& service, const httplib::Request& req,
                                 httplib::Response& res) {
  if (!req.has_header("X-API-Key")) {
    SendError(res, 401, "missing API key (X-API-Key)");
    return std::nullopt;
  }
  auto user = Authenticate(service.store, req.get_header_value("X-API-Key"));
  if (!user) {
    SendInternalError(service, res, "authenticate", user.error());
    return std::nullopt;
  }
  if (!*user) {
    SendError(res, 401, "invalid API key");
    return std::nullopt;
  }
  return **user;
}

}  // namespace

void Service::Log(std::string_view line) {
  std::lock_guard lock(log_mu);
  std::fwrite(line.data(), 1, line.size(), log);
  std::fputc('\n', log);
  std::fflush(log);
}

void SendJSON(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), "application/json");
}

void SendError(httplib::Response& res, int status, std::string_view message) {
  SendJSON(res, status, errorBody(message));
}

void SendInternalError(Service& service, httplib::Response& res, std::string_view context,
                       const Error& error) {
  service.Log(std::string(context) + ": " + error.message);
  SendError(res, 500, "internal error");
}

httplib::Server::Handler Authed(Service& service, UserHandler handler) {
  return [&service, handler = std::move(handler)](const httplib::Request& req,
                                                  httplib::Response& res) {
    if (auto user = authenticate(service, req, res)) {
      handler(*user, req, res);
    }
  };
}

bool ReadBody(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader& reader, size_t limit, std::string& out) {
  // A body over the limit is still read, and thrown away, up to kMaxDrain: a client that
  // sends its whole body before reading the answer would otherwise see the connection
  // reset instead of the 413. Beyond that the connection is given up.
  size_t declared = 0;
  if (req.has_header("Content-Length")) {
    std::string text = req.get_header_value("Content-Length");
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), declared);
    if (ec != std::errc() || end != text.data() + text.size()) {
      SendError(res, 400, "malformed Content-Length");
      return false;
    }
    if (declared > limit && declared > kMaxDrain) {
      SendError(res, 413, "request body too large");
      res.set_header("Connection", "close");
      return false;
    }
    if (declared <= limit) {
      out.reserve(declared);
    }
  }
  bool too_large = false;
  bool too_slow = false;
  size_t drained = 0;
  const auto deadline = std::chrono::steady_clock::now() + kBodyDeadline;
  bool complete = reader([&](const char* data, size_t n) {
    if (std::chrono::steady_clock::now() > deadline) {
      too_slow = true;
      return false;
    }
    if (!too_large && out.size() + n <= limit) {
      out.append(data, n);
      return true;
    }
    if (!too_large) {
      too_large = true;
      drained = out.size();
      out = std::string();
    }
    drained += n;
    return drained <= kMaxDrain;
  });
  if (too_slow) {
    SendError(res, 408, "request body too slow");
    res.set_header("Connection", "close");
    return false;
  }
  if (too_large) {
    SendError(res, 413, "request body too large");
    if (!complete) {
      res.set_header("Connection", "close");
    }
    return false;
  }
  if (!complete) {
    SendError(res, 400, "request body could not be read");
    return false;
  }
  return true;
}

void DiscardBody(const httplib::Request& req, httplib::Response& res,
                 const httplib::ContentReader& reader) {
  if (req.has_header("Content-Length")) {
    std::string text = req.get_header_value("Content-Length");
    size_t declared = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), declared);
    if (ec != std::errc() || end != text.data() + text.size() || declared > kMaxDrain) {
      res.set_header("Connection", "close");
      return;
    }
    if (declared == 0) {
      return;
    }
  }
  size_t drained = 0;
  const auto deadline = std::chrono::steady_clock::now() + kBodyDeadline;
  bool complete = reader([&](const char*, size_t n) {
    drained += n;
    return drained <= kMaxDrain && std::chrono::steady_clock::now() <= deadline;
  });
  if (!complete) {
    res.set_header("Connection", "close");
  }
}

httplib::Server::HandlerWithContentReader AuthedJSON(Service& service, size_t limit,
                                                     JSONHandler handler) {
  return [&service, limit, handler = std::move(handler)](const httplib::Request& req,
                                                         httplib::Response& res,
                                                         const httplib::ContentReader& reader) {
    auto user = authenticate(service, req, res);
    if (!user) {
      return DiscardBody(req, res, reader);
    }
    std::string body;
    if (!ReadBody(req, res, reader, limit, body)) {
      return;
    }
    auto value = json::Parse(body);
    if (!value) {
      SendError(res, 400, "malformed JSON: " + value.error().message);
      return;
    }
    if (!value->is_object()) {
      SendError(res, 400, "expected a JSON object, got " + std::string(value->TypeName()));
      return;
    }
    handler(*user, *value, req, res);
  };
}

std::optional<std::string> OptionalText(const json::Value& body, std::string_view key,
                                        httplib::Response& res) {
  const json::Value* v = body.Find(key);
  if (v == nullptr || v->is_null()) {
    return std::string();
  }
  if (!v->is_string()) {
    SendError(res, 400, std::string(key) + ": expected a string");
    return std::nullopt;
  }
  return v->as_string();
}

std::optional<std::string> RequiredText(const json::Value& body, std::string_view key,
                                        httplib::Response& res) {
  const json::Value* v = body.Find(key);
  if (v == nullptr || v->is_null()) {
    SendError(res, 400, std::string(key) + ": required");
    return std::nullopt;
  }
  return OptionalText(body, key, res);
}

}  // namespace wendry::server
