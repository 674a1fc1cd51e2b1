#include "http_helpers.h"

namespace wendry::server::testing {
namespace {

Answer answer(const httplib::Result& r) {
  Answer a;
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
  if (method == "DELETE") {
    return answer(client.Delete(path.c_str(), headers, body, "application/json"));
  }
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

std::string Text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m != nullptr && m->is_string() ? m->as_string() : "";
}

}  // namespace wendry::server::testing
