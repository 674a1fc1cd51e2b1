/*
 * Sends test requests in two ways: through httplib for ordinary calls, and over plain sockets
 * where a test controls the exact bytes. The httplib calls all end in answer(), which turns a
 * result or a transport error into an Answer. On the socket side, ExchangeRaw connects with
 * SendRaw, talks through SendAndRead and closes the socket; a test that calls SendRaw itself must
 * close what it returns.
 */
#include "http_helpers.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wendry::server::testing {
namespace {

Answer answer(const httplib::Result& r) {
  Answer a;
  // With no response, status stays 0 and the body carries the error text, so a failed comparison
  // can show the reason.
  if (!r) {
    a.body = "no answer: " + httplib::to_string(r.error());
    return a;
  }
  a.status = r->status;
  a.body = r->body;
  if (auto v = json::Parse(a.body)) {
    a.json = *v;
  }
  return a;
}

}  // namespace

Answer Call(int port, const std::string& method, const std::string& path, const std::string& key,
            const std::string& body) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  httplib::Headers headers;
  if (!key.empty()) {
    headers.emplace("X-API-Key", key);
  }
  if (method == "GET") {
    return answer(client.Get(path.c_str(), headers));
  }
  if (method == "POST") {
    return answer(client.Post(path.c_str(), headers, body, "application/json"));
  }
  if (method == "PUT") {
    return answer(client.Put(path.c_str(), headers, body, "application/json"));
  }
  if (method == "PATCH") {
    return answer(client.Patch(path.c_str(), headers, body, "application/json"));
  }
  if (method == "DELETE") {
    return answer(client.Delete(path.c_str(), headers, body, "application/json"));
  }
  // Any other method name sends nothing and gives status 0 with an empty body.
  return Answer{};
}

Answer Put(const std::string& url, const std::string& body) {
  // "http://127.0.0.1:<port><path>"
  const std::string scheme = "http://";
  size_t host_end = url.find('/', scheme.size());
  httplib::Client client(url.substr(0, host_end));
  client.set_read_timeout(30, 0);
  return answer(client.Put(url.substr(host_end).c_str(), body, "application/x-ndjson"));
}

int SendRaw(int port, const std::string& text) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Empty text only connects. Otherwise one send must take the whole text, or the socket is closed
  // and -1 returned.
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (!text.empty() &&
       send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))) {
    if (fd >= 0) {
      close(fd);
    }
    return -1;
  }
  return fd;
}

std::string SendAndRead(int fd, const std::string& text, int quiet_ms) {
  std::string received;
  char buf[16384];
  auto readable = [&](int timeout_ms) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // A close by the server also makes poll return above 0; recv then returns 0 and ends the read
    // loop.
    return poll(&p, 1, timeout_ms) > 0;
  };
  // A server that refuses the request may answer and close before it has all of it; what it
  // sent must still be read, not lost to a reset from writing on.
  for (size_t at = 0; at < text.size() && !readable(0);) {
    // 40000 bytes go out as at most 16384, 16384 and 7232, with a poll that doesn't wait before
    // each piece.
    size_t n = std::min(text.size() - at, sizeof buf);
    ssize_t sent = send(fd, text.data() + at, n, MSG_NOSIGNAL);
    if (sent <= 0) {
      break;
    }
    at += static_cast<size_t>(sent);
  }
  // The quiet time starts again after each piece received, so the whole read can last longer than
  // quiet_ms.
  while (readable(quiet_ms)) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      break;
    }
    received.append(buf, static_cast<size_t>(n));
  }
  return received;
}

std::string ExchangeRaw(int port, const std::string& text, int quiet_ms) {
  int fd = SendRaw(port, "");
  if (fd < 0) {
    return "no connection";
  }
  std::string received = SendAndRead(fd, text, quiet_ms);
  close(fd);
  return received;
}

std::string Text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m != nullptr && m->is_string() ? m->as_string() : "";
}

}  // namespace wendry::server::testing
