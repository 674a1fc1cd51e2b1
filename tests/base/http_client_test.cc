#include "base/http_client.h"

#include "support/env.h"
#include "support/local_server.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace wendry {
namespace {

using testing::LocalServer;
using testing::TempHome;

constexpr char kSecret[] = "sk-test-secret-4711";

// Return a port on 127.0.0.1 that nothing listens on.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

HttpRequest makeRequest(std::string method, std::string url) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = {{"X-API-Key", kSecret}};
  return request;
}

void expectNoSecret(const Error& error) {
  EXPECT_EQ(error.message.find(kSecret), std::string::npos) << error.message;
}


TEST(HttpDoTest, RequestShapes) {
  LocalServer server;
  server.Respond("GET", "//api/./projects", 200, R"({"projects":[]})");
  server.Respond("POST", "/api/sync", 201, "created");
  server.Respond("PUT", "/upload", 204, "");

  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::optional<std::string> body;
    std::string content_type;  // sent by the caller; "" for none
    long want_status;
  };
  const std::string big(2 << 20, 'x');
  const Case cases[] = {
      {"get keeps double slash and dot", "GET", "//api/./projects?limit=5&q=a%2Fb", std::nullopt,
       "", 200},
      {"post json", "POST", "/api/sync", R"({"files":[]})", "application/json", 201},
      {"post without body", "POST", "/api/sync", std::nullopt, "", 201},
      {"put from memory", "PUT", "/upload", "data", "", 204},
      {"large put has no expect round trip", "PUT", "/upload", big, "", 204},
      {"large post", "POST", "/api/sync", big, "application/json", 201},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request = makeRequest(c.method, server.url() + c.target);
    request.body = c.body;
    if (!c.content_type.empty()) {
      request.headers.emplace_back("Content-Type", c.content_type);
    }
    size_t before = server.requests().size();
    auto response = HttpDo(request);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, c.want_status);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& got = requests.back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.path, c.target);
    EXPECT_EQ(got.Header("X-API-Key"), kSecret);
    EXPECT_EQ(got.body, c.body.value_or(""));
    EXPECT_FALSE(got.HasHeader("Expect"));
    EXPECT_FALSE(got.HasHeader("Transfer-Encoding"));
    if (c.content_type.empty()) {
      EXPECT_FALSE(got.HasHeader("Content-Type")) << got.Header("Content-Type");
    } else {
      EXPECT_EQ(got.Header("Content-Type"), c.content_type);
    }
    if (c.method != "GET") {
      EXPECT_EQ(got.Header("Content-Length"), std::to_string(c.body.value_or("").size()));
    }
  }
  auto first = HttpDo(makeRequest("GET", server.url() + "//api/./projects"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, R"({"projects":[]})");
}

TEST(HttpDoTest, UploadStreamsFileWithContentLength) {
  TempHome home;
  LocalServer server;
  server.Respond("PUT", "/bucket/s.jsonl", 200, "");
  std::string content;
  for (int i = 0; content.size() < (3 << 20); ++i) {
    content += "{\"line\":" + std::to_string(i) + "}\n";
  }
  struct Case {
    std::string name;
    std::string content;
  };
  for (const Case& c : {Case{"large file", content}, Case{"empty file", ""}}) {
    SCOPED_TRACE(c.name);
    std::string path = home.WriteFile("s.jsonl", c.content);
    HttpRequest request = makeRequest("PUT", server.url() + "/bucket/s.jsonl?X-Sig=abc");
    request.headers = {{"Content-Type", "application/x-ndjson"}};
    request.upload_file = path;
    request.timeout_seconds = 300;
    auto response = HttpDo(request);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    const auto got = server.requests().back();
    EXPECT_EQ(got.method, "PUT");
    EXPECT_EQ(got.path, "/bucket/s.jsonl?X-Sig=abc");
    EXPECT_EQ(got.Header("Content-Length"), std::to_string(c.content.size()));
    EXPECT_FALSE(got.HasHeader("Transfer-Encoding"));
    EXPECT_FALSE(got.HasHeader("Expect"));
    EXPECT_EQ(got.Header("Content-Type"), "application/x-ndjson");
    EXPECT_TRUE(got.body == c.content) << "body of " << got.body.size() << " bytes";
  }
}

TEST(HttpDoTest, UploadFileErrors) {
  TempHome home;
  LocalServer server;
  HttpRequest request = makeRequest("PUT", server.url() + "/up");
  request.upload_file = home.path() + "/missing.jsonl";
  auto missing = HttpDo(request);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
  EXPECT_EQ(missing.error().message,
            "open " + home.path() + "/missing.jsonl: no such file or directory");
  // The file is opened first: a vanished file is reported even when the address is unusable.
  HttpRequest no_address = request;
  no_address.url = "";
  auto missing_first = HttpDo(no_address);
  ASSERT_FALSE(missing_first);
  EXPECT_EQ(missing_first.error().message, missing.error().message);

  // A directory opens and has a size, but its reads fail: the request must fail, not send
  // a short body or hang.
  request.upload_file = home.path();
  auto unreadable = HttpDo(request);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message.starts_with("Put \"" + server.url() + "/up\": "))
      << unreadable.error().message;
  expectNoSecret(unreadable.error());
  EXPECT_TRUE(server.requests_for("/up").empty());
}

// The receiver changes the file after the request's headers arrive and before it reads the
// body; the file is far larger than the socket buffers, so most of it is still unsent.
TEST(HttpDoTest, UploadFailsWhenTheFileChangesLengthWhileSent) {
  TempHome home;
  const std::string content(32 << 20, 'x');
  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;
  };
  const Case cases[] = {
      {"grown", [](const std::string& path) { std::ofstream(path, std::ios::app) << "{}\n"; }},
      {"shrunk", [&](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 1 << 20), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = home.WriteFile("s.jsonl", content);
    httplib::Server server;
    size_t received = 0;
    server.Put("/up", [&](const httplib::Request&, httplib::Response& res,
                          const httplib::ContentReader& read) {
      c.change(path);
      read([&](const char*, size_t n) {
        received += n;
        return true;
      });
      res.status = 200;
    });
    int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    HttpRequest request = makeRequest("PUT", "http://127.0.0.1:" + std::to_string(port) + "/up");
    request.upload_file = path;
    auto response = HttpDo(request);
    server.stop();
    thread.join();
    ASSERT_FALSE(response) << "status " << response->status << " after " << received << " bytes";
    EXPECT_NE(response.error().message.find(path), std::string::npos) << response.error().message;
  }
}

TEST(HttpDoTest, FollowsRedirects) {
  TempHome home;
  LocalServer server;
  server.Handle("GET", "/old", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/new", 302);
  });
  server.Handle("PUT", "/old-upload", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/new-upload", 307);
  });
  server.Handle("GET", "/loop", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/loop", 302);
  });
  server.Respond("GET", "/new", 200, "moved here");
  server.Respond("PUT", "/new-upload", 200, "stored");

  auto get = HttpDo(makeRequest("GET", server.url() + "/old"));
  ASSERT_TRUE(get) << get.error().message;
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "moved here");

  // A 307 sends the body again, so the file is read a second time from its start.
  std::string path = home.WriteFile("f.jsonl", "file body\n");
  HttpRequest upload = makeRequest("PUT", server.url() + "/old-upload");
  upload.upload_file = path;
  auto put = HttpDo(upload);
  ASSERT_TRUE(put) << put.error().message;
  EXPECT_EQ(put->body, "stored");
  auto uploads = server.requests_for("/new-upload");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].body, "file body\n");

  auto loop = HttpDo(makeRequest("GET", server.url() + "/loop"));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().kind, ErrorKind::kOther);
  expectNoSecret(loop.error());
}

TEST(HttpDoTest, CredentialsNeverFollowARedirectOffTheirOrigin) {
  LocalServer service;
  LocalServer elsewhere;
  elsewhere.Respond("GET", "/steal", 200, "got it");
  elsewhere.Respond("POST", "/steal", 200, "got it");
  // The same host by another name is another origin too, and so is another port.
  const std::string other_port = elsewhere.url() + "/steal";
  const std::string other_name = "http://localhost:" +
                                 elsewhere.url().substr(elsewhere.url().rfind(':') + 1) + "/steal";
  for (const std::string& target : {other_port, other_name}) {
    SCOPED_TRACE(target);
    for (int status : {301, 302, 303, 307, 308}) {
      auto redirect = [target, status](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(target, status);
      };
      service.Handle("GET", "/away", redirect);
      service.Handle("POST", "/away", redirect);
      HttpRequest post = makeRequest("POST", service.url() + "/away");
      post.body = R"({"files":[]})";
      for (const HttpRequest& request : {makeRequest("GET", service.url() + "/away"), post}) {
        auto response = HttpDo(request);
        ASSERT_FALSE(response) << status;
        EXPECT_NE(response.error().message.find(
                      "refused to follow a redirect to another origin with credentials: " + target),
                  std::string::npos)
            << response.error().message;
        expectNoSecret(response.error());
      }
    }
  }
  EXPECT_EQ(elsewhere.requests().size(), 0u) << "the other origin heard from us";

  // Without credentials (uploads, downloads) redirects go anywhere, as before; with them,
  // within the origin.
  HttpRequest plain = makeRequest("GET", service.url() + "/away");
  plain.headers.clear();
  auto followed = HttpDo(plain);
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->body, "got it");
  service.Handle("GET", "/here", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/there", 302);
  });
  service.Respond("GET", "/there", 200, "same origin");
  auto same = HttpDo(makeRequest("GET", service.url() + "/here"));
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(same->body, "same origin");
}

// Requests to a bucket: signed by libcurl with the key id and region in the Authorization
// header and the secret nowhere; the answer's headers read back, HEAD's among them, whose
// body is never waited for; a signed request stays on its origin.
TEST(HttpDoTest, SignedRequestsAndTheAnswersHeaders) {
  LocalServer bucket;
  LocalServer elsewhere;
  bucket.Handle("HEAD", "/b/k", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("ETag", "\"abc\"");
    res.set_header("Content-Length", "12345");
    res.status = 200;
  });
  bucket.Handle("DELETE", "/b/k", [](const httplib::Request&, httplib::Response& res) {
    res.status = 204;
  });
  bucket.Handle("GET", "/b/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(elsewhere.url() + "/b/k", 307);
  });
  auto signedRequest = [&](std::string method, std::string path) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = bucket.url() + path;
    request.aws_sigv4 = AWSSigning{.scope = "aws:amz:eu-west-3:s3", .key_id = "AKIDTEST",
                                   .secret = kSecret};
    request.headers = {{"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}};
    return request;
  };

  auto head = HttpDo(signedRequest("HEAD", "/b/k"));
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("etag"), "\"abc\"");
  EXPECT_EQ(head->Header("Content-Length"), "12345");
  EXPECT_EQ(head->Header("X-None"), "");
  auto removed = HttpDo(signedRequest("DELETE", "/b/k"));
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(removed->status, 204);

  auto requests = bucket.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    SCOPED_TRACE(r.method);
    const std::string auth = r.Header("Authorization");
    EXPECT_EQ(auth.rfind("AWS4-HMAC-SHA256 Credential=AKIDTEST/", 0), 0u) << auth;
    EXPECT_NE(auth.find("/eu-west-3/s3/aws4_request"), std::string::npos) << auth;
    EXPECT_NE(auth.find("x-amz-content-sha256"), std::string::npos) << auth;
    EXPECT_FALSE(r.Header("X-Amz-Date").empty());
    for (const auto& [name, value] : r.headers) {
      EXPECT_EQ(value.find(kSecret), std::string::npos) << name;
    }
  }

  auto away = HttpDo(signedRequest("GET", "/b/away"));
  ASSERT_FALSE(away);
  expectNoSecret(away.error());
  EXPECT_EQ(elsewhere.requests().size(), 0u);
}

TEST(HttpDoTest, AnswersOverTheLimitFail) {
  LocalServer server;
  server.Handle("GET", "/endless", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      static const std::string block(1 << 16, 'x');
      return sink.write(block.data(), block.size());
    });
  });
  HttpRequest request = makeRequest("GET", server.url() + "/endless");
  request.max_body_bytes = 1 << 20;
  auto response = HttpDo(request);
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().message.find("answer exceeds 1048576 bytes"), std::string::npos)
      << response.error().message;
}

TEST(HttpDoTest, TimeLimitCoversWaitingForTheAnswer) {
  LocalServer server;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  server.Handle("POST", "/slow", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
    res.set_content("late", "text/plain");
  });
  HttpRequest request = makeRequest("POST", server.url() + "/slow");
  request.body = "{}";
  request.timeout_seconds = 1;
  auto response = HttpDo(request);
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::kTimeout);
  EXPECT_TRUE(response.error().message.starts_with("Post \"" + server.url() + "/slow\": "))
      << response.error().message;
  expectNoSecret(response.error());
}

TEST(HttpDoTest, TellsABrokenAnswerFromNoAnswer) {
  LocalServer server;
  // The declared length is never reached: the answer breaks off inside its body.
  auto broken = [](int status) {
    return [status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content_provider(100, "application/json",
                               [](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write("[", 1);
                                 return false;
                               });
    };
  };
  server.Handle("GET", "/broken", broken(200));
  server.Handle("GET", "/broken-401", broken(401));
  const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort()) + "/x";
  server.Handle("GET", "/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(refused, 302);
  });
  struct Case {
    std::string target;
    long want_status;
  };
  const Case cases[] = {{"/broken", 200}, {"/broken-401", 401}, {"/away", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    long status = -1;
    auto response = HttpDo(makeRequest("GET", server.url() + c.target), &status);
    ASSERT_FALSE(response);
    EXPECT_EQ(status, c.want_status) << response.error().message;
  }
  long status = -1;
  ASSERT_TRUE(HttpDo(makeRequest("GET", server.url() + "/none"), &status));
  EXPECT_EQ(status, 0);
}

TEST(HttpDoTest, ConnectionRefused) {
  std::string url = "http://user:pw-4711@127.0.0.1:" + std::to_string(closedPort()) + "/api/sync";
  HttpRequest request = makeRequest("POST", url);
  request.body = "{}";
  auto response = HttpDo(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::kOther);
  const std::string& message = response.error().message;
  EXPECT_TRUE(message.starts_with("Post \"http://user:***@127.0.0.1:")) << message;
  EXPECT_NE(message.find("connection refused"), std::string::npos) << message;
  EXPECT_EQ(message.find("pw-4711"), std::string::npos) << message;
  expectNoSecret(response.error());
}

TEST(HttpDoTest, RejectsUnusableURLs) {
  struct Case {
    std::string url;
    std::string want;  // exact text, or "" to check only the kind
  };
  const Case cases[] = {
      {"", "parse \"\": empty url"},
      {"ftp://example.com/x", "Get \"ftp://example.com/x\": unsupported protocol scheme \"ftp\""},
      {"file:///etc/passwd", "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
      {"127.0.0.1:8080/api/x", ""},
      {"http://", ""},
      {"http://exa mple.com/", ""},
      {"://missing-scheme", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto response = HttpDo(makeRequest("GET", c.url));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ErrorKind::kBadInput) << response.error().message;
    if (!c.want.empty()) {
      EXPECT_EQ(response.error().message, c.want);
    }
    expectNoSecret(response.error());
  }
}

TEST(HttpDoTest, ProxyFromEnvironment) {
  LocalServer proxy;
  LocalServer direct;
  direct.Respond("GET", "/here", 200, "direct");
  for (const char* variable : {"http_proxy", "HTTP_PROXY"}) {
    SCOPED_TRACE(variable);
    testing::ScopedEnv set(variable, proxy.url());
    testing::ScopedEnv no_proxy("no_proxy", "skip.invalid");

    auto proxied = HttpDo(makeRequest("GET", "http://wendry.invalid/api/x"));
    ASSERT_TRUE(proxied) << proxied.error().message;
    EXPECT_EQ(proxied->status, 404);
    ASSERT_FALSE(proxy.requests().empty());
    EXPECT_EQ(proxy.requests().back().path, "http://wendry.invalid/api/x");

    // Loopback addresses bypass the proxy; no_proxy hosts too.
    auto local = HttpDo(makeRequest("GET", direct.url() + "/here"));
    ASSERT_TRUE(local) << local.error().message;
    EXPECT_EQ(local->body, "direct");
    size_t seen = proxy.requests().size();
    HttpRequest skip = makeRequest("GET", "http://skip.invalid/x");
    skip.timeout_seconds = 5;
    auto skipped = HttpDo(skip);
    EXPECT_FALSE(skipped);
    EXPECT_EQ(proxy.requests().size(), seen);
  }
}

// A libcurl older than 7.85 would silently ignore the option that keeps requests to http and
// https, so it is refused when loaded.
TEST(HttpDoTest, RefusesALibcurlTooOldForTheProtocolRestriction) {
  EXPECT_TRUE(CheckCurlVersion(0x075500, "7.85.0"));
  EXPECT_TRUE(CheckCurlVersion(0x080e01, "8.14.1"));
  auto old = CheckCurlVersion(0x075400, "7.84.0");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message, "cannot use libcurl 7.84.0: version 7.85.0 or newer is needed");
}

}  // namespace
}  // namespace wendry
