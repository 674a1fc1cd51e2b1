/*
 * Wraps route handlers so that they run only for an authenticated caller, and builds the answers
 * they share. The wrappers with a body work in two steps: the first checks the key and leaves the
 * user in `req.state`, the second reads it back once the body is in. When the first step fails it
 * has already answered, and the server then never runs the second. The helpers that return an
 * optional or false follow the same rule: the error answer is already in `res`, so the caller just
 * returns.
 */
#include "server/http.h"

#include "base/time.h"
#include "server/accounts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace wendry::server {
namespace {

// Most bytes one read of a file returns. The server asks for blocks of up to 256 KiB and repeats
// short reads, so a full block takes four.
constexpr size_t kFileChunk = 64 * 1024;

std::string errorBody(std::string_view message) {
  json::Writer w;
  w.BeginObject().Key("error").String(message).EndObject();
  return w.Take();
}

// Look the caller up by X-API-Key; answers 401 (or 500) and returns nothing on failure.
std::optional<User> authenticate(Service& service, Request& req, Response& res) {
  if (!req.HasHeader("X-API-Key")) {
    SendError(res, 401, "missing API key (X-API-Key)");
    return std::nullopt;
  }
  auto user = Authenticate(service.store, req.Header("X-API-Key"));
  // Two levels of failure: an error means the lookup itself failed (500, logged), an empty
  // optional inside a good result means no user has this key (401).
  if (!user) {
    SendInternalError(service, res, "authenticate", user.error());
    return std::nullopt;
  }
  if (!*user) {
    SendError(res, 401, "invalid API key");
    return std::nullopt;
  }
  req.user_id = (*user)->Owner.ID;
  return (*user)->Owner;
}

}  // namespace

void Service::Log(std::string_view line) {
  // Held over all three calls, so that lines from different threads don't mix.
  std::lock_guard lock(log_mu);
  std::fwrite(line.data(), 1, line.size(), log);
  std::fputc('\n', log);
  std::fflush(log);
}

void SendJSON(Response& res, int status, std::string body) {
  res.status = status;
  res.SetContent(std::move(body), "application/json");
}

void SendError(Response& res, int status, std::string_view message) {
  SendJSON(res, status, errorBody(message));
}

void SendInternalError(Service& service, Response& res, std::string_view context,
                       const Error& error) {
  // The detail goes to the log only; the client sees a fixed text.
  service.Log(std::string(context) + ": " + error.message);
  SendError(res, 500, "internal error");
}

Handler Authed(Service& service, UserHandler handler) {
  // `service` is captured by reference and must outlive the handler.
  return [&service, handler = std::move(handler)](Request& req, Response& res) {
    if (auto user = authenticate(service, req, res)) {
      handler(*user, req, res);
    }
  };
}

Route AuthedJSON(Service& service, size_t limit, JSONHandler handler) {
  auto before = [&service](Request& req, Response& res) {
    if (auto user = authenticate(service, req, res)) {
      req.state = std::make_shared<User>(std::move(*user));
    }
  };
  auto handle = [handler = std::move(handler)](Request& req, Response& res) {
    auto value = json::Parse(req.body);
    if (!value) {
      return SendError(res, 400, "malformed JSON: " + value.error().message);
    }
    if (!value->is_object()) {
      return SendError(res, 400, "expected a JSON object, got " + std::string(value->TypeName()));
    }
    // The cast checks nothing: it relies on `before` having stored a `User`.
    handler(*std::static_pointer_cast<User>(req.state), *value, req, res);
  };
  return Route{.before_body = std::move(before), .handle = std::move(handle), .body_limit = limit};
}

Route AuthedAction(Service& service, UserHandler handler) {
  auto before = [&service](Request& req, Response& res) {
    if (auto user = authenticate(service, req, res)) {
      req.state = std::make_shared<User>(std::move(*user));
    }
  };
  auto handle = [handler = std::move(handler)](Request& req, Response& res) {
    handler(*std::static_pointer_cast<User>(req.state), req, res);
  };
  return Route{
      .before_body = std::move(before), .handle = std::move(handle), .body_limit = kSmallBody};
}

void SendNoContent(Response& res) {
  res.status = 204;
  res.body.clear();
}

std::optional<std::string> OptionalText(const json::Value& body, std::string_view key,
                                        Response& res) {
  const json::Value* v = body.Find(key);
  if (v == nullptr || v->is_null()) {
    // An empty string is a success here; only nullopt means that an answer was written.
    return std::string();
  }
  if (!v->is_string()) {
    SendError(res, 400, std::string(key) + ": expected a string");
    return std::nullopt;
  }
  return v->as_string();
}

std::optional<std::string> RequiredText(const json::Value& body, std::string_view key,
                                        Response& res) {
  const json::Value* v = body.Find(key);
  if (v == nullptr || v->is_null()) {
    SendError(res, 400, std::string(key) + ": required");
    return std::nullopt;
  }
  // Missing and null are ruled out by now, so this adds the type check. A present but empty ""
  // passes.
  return OptionalText(body, key, res);
}

Result<void> SendFile(Response& res, UniqueFd fd, std::string_view type) {
  struct stat st {};
  // Checked before `res` is touched, so the caller can still answer with an error.
  if (fstat(fd.get(), &st) != 0) {
    return std::unexpected(ErrnoError("fstat", errno));
  }
  // The read callback and its copies share this one descriptor.
  auto shared = std::make_shared<UniqueFd>(std::move(fd));
  res.status = 200;
  res.headers.Set("Content-Type", std::string(type));
  res.stream = std::make_shared<StreamedBody>(StreamedBody{
      .size = static_cast<uint64_t>(st.st_size),
      .read = [shared](uint64_t offset, char* buffer, size_t max) -> ssize_t {
        // Reads at an explicit offset, so no file position is kept between calls. At the end of a
        // shrunken file it returns 0, which makes the server cut the answer.
        return pread(shared->get(), buffer, std::min(max, kFileChunk), static_cast<off_t>(offset));
      }});
  return {};
}

bool QueryDate(const Request& req, const std::string& name, std::optional<Time>& out,
               Response& res) {
  const std::string text = req.Query(name);
  // An empty value counts as no date: `out` keeps what it held.
  if (text.empty()) {
    return true;
  }
  auto t = ParseDay(text);
  if (!t) {
    SendError(res, 400, name + ": expected a date as YYYY-MM-DD");
    return false;
  }
  out = *t;
  return true;
}

}  // namespace wendry::server
