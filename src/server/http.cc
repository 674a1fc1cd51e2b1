#include "server/http.h"

#include <charconv>

#include "server/accounts.h"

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
  // A declared length over the limit is refused before a byte of the body is read.
  if (req.has_header("Content-Length")) {
    std::string text = req.get_header_value("Content-Length");
    uint64_t length = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (ec != std::errc() || end != text.data() + text.size()) {
      SendError(res, 400, "malformed Content-Length");
      return false;
    }
    if (length > limit) {
      SendError(res, 413, "request body too large");
      return false;
    }
    out.reserve(static_cast<size_t>(length));
  }
  bool too_large = false;
  bool complete = reader([&](const char* data, size_t n) {
    if (out.size() + n > limit) {
      too_large = true;
      return false;
    }
    out.append(data, n);
    return true;
  });
  if (too_large) {
    SendError(res, 413, "request body too large");
    return false;
  }
  if (!complete) {
    SendError(res, 400, "request body could not be read");
    return false;
  }
  return true;
}

httplib::Server::HandlerWithContentReader AuthedJSON(Service& service, size_t limit,
                                                     JSONHandler handler) {
  return [&service, limit, handler = std::move(handler)](const httplib::Request& req,
                                                         httplib::Response& res,
                                                         const httplib::ContentReader& reader) {
    auto user = authenticate(service, req, res);
    if (!user) {
      return;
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
