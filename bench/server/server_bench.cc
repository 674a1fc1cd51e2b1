// The service in-process on 127.0.0.1: a registration of 50 files (the client's batch), new
// and already held, and an upload of one log, each as one HTTP exchange; and the store's
// reads of one request on their own.
#include "base/json.h"
#include "server/accounts.h"
#include "server/crypto.h"
#include "server/http.h"
#include "server/http_server.h"
#include "server/router.h"
#include "server/server.h"
#include "server/store.h"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace wendry::server {
namespace {

// Holds the whole service for the run. The members stand in the order they build on each other
// (stores, service, router, server), so they are destroyed from the server back to the stores.
class Bench {
 public:
  Bench() {
    char pattern[] = "/tmp/wendry-server-bench.XXXXXX";
    root_ = mkdtemp(pattern);
    (void)InitCrypto();
    paths_ = *PrepareDataDir(root_);
    store_ = std::move(*OpenSQLiteStore(paths_.Database()));
    User user;
    (void)store_->CreateUser("bench", user);
    // The key, the project and the rules all belong to this user, so the user has to be created
    // first.
    key_ = IssueKey(*store_, user.ID)->Key;
    Project project;
    (void)store_->CreateProject(user.ID, "rules", project);
    project_id_ = project.ID;
    // Even numbers go into the project and odd ones in without a project, five of each.
    // BM_StoreRuleReads fails unless it reads all ten.
    for (int i = 0; i < 10; ++i) {
      Rule rule;
      (void)store_->AddRule(user.ID, i % 2 == 0 ? project.ID : "", "rule " + std::to_string(i),
                            rule);
    }
    blobs_ = NewFileBlobStore(paths_.Uploads());
    service_ = std::make_unique<Service>(*store_, UploadSigner(std::string(64, 's')), *blobs_,
                                         ServiceConfig{}, stderr);
    AddRoutes(router_, *service_);
    HttpLimits limits;
    limits.workers = 8;
    server_ = std::make_unique<HttpServer>(router_, limits, SendError, [](std::string_view) {});
    // Port 0 lets the system pick a free port; Start returns the one taken, which the clients
    // need.
    port_ = *server_->Start("127.0.0.1", 0);
  }
  ~Bench() {
    // The server has to stop before its directory goes, or a request could still be using the
    // database or the uploads.
    server_->Stop();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // The body depends only on the two arguments: a new prefix gives 50 new paths, and the same
  // prefix and size give the same registration again.
  std::string Registration(const std::string& prefix, int64_t size) const {
    json::Writer w;
    w.BeginObject().Key("files").BeginArray();
    for (int i = 0; i < 50; ++i) {
      w.BeginObject();
      w.Key("path").String("/home/u/.claude/projects/" + prefix + "/s" + std::to_string(i) +
                           ".jsonl");
      w.Key("size").Int(size).Key("title").String("Fix the login form");
      w.Key("excerpt").String(std::string(200, 'e')).Key("tool").String("claude-code");
      w.Key("duration_minutes").Int(12).Key("total_tokens").Int(900);
      w.Key("input_tokens").Int(600).Key("output_tokens").Int(300);
      w.Key("message_count").Int(8).Key("session_date").String("2025-01-15T10:30:00Z");
      w.EndObject();
    }
    w.EndArray().EndObject();
    return w.Take();
  }

  // The result is empty when no response came at all, so callers test it before they look at the
  // status.
  httplib::Result Post(httplib::Client& c, const std::string& body) {
    return c.Post("/api/sync", {{"X-API-Key", key_}}, body, "application/json");
  }

  int port() const { return port_; }
  Store& store() const { return *store_; }
  const std::string& key() const { return key_; }
  const std::string& project_id() const { return project_id_; }

 private:
  std::string root_;
  DataPaths paths_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<BlobStore> blobs_;
  std::string key_;
  std::string project_id_;
  std::unique_ptr<Service> service_;
  Router router_;
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
};

// Built on the first call and shared by all benchmarks in the process, so what one of them
// registers is still in the store when the next one runs.
Bench& bench() {
  static Bench b;
  return b;
}

void BM_RegisterNew50(benchmark::State& state) {
  httplib::Client client("127.0.0.1", bench().port());
  static int64_t round = 0;  // Google Benchmark calls this more than once: new paths each time
  for (auto _ : state) {
    state.PauseTiming();
    // The first bodies use the prefixes new0, new1 and so on. Building them happens while the
    // timer is paused, so only the exchange is measured.
    std::string body = bench().Registration("new" + std::to_string(round++), 2048);
    state.ResumeTiming();
    auto r = bench().Post(client, body);
    if (!r || r->status != 200) {
      // SkipWithError only marks the run as failed; the break is what leaves the loop.
      state.SkipWithError("registration failed");
      break;
    }
  }
}
// Real time, because the server works on its own threads while this one waits; this thread's CPU
// time would leave that work out.
BENCHMARK(BM_RegisterNew50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RegisterHeld50(benchmark::State& state) {
  httplib::Client client("127.0.0.1", bench().port());
  // Register and upload 50 empty logs once; every later registration skips them all.
  std::string body = bench().Registration("held", 0);
  // An untimed first registration, whose answer carries an upload URL for each file not yet held.
  auto first = bench().Post(client, body);
  auto value = json::Parse(first->body);
  for (const json::Value& r : value->Find("results")->as_array()) {
    if (r.Find("url") == nullptr) {
      continue;  // held from an earlier run of this benchmark
    }
    std::string url = r.Find("url")->as_string();
    httplib::Client up("127.0.0.1", bench().port());
    up.Put(url.substr(url.find("/upload/")).c_str(), "", "application/x-ndjson");
  }
  for (auto _ : state) {
    auto r = bench().Post(client, body);
    // A "url" in the answer means that some file was offered for upload instead of skipped, so the
    // loop would no longer measure the held case.
    if (!r || r->status != 200 || r->body.find("\"url\"") != std::string::npos) {
      state.SkipWithError("not all skipped");
      break;
    }
  }
}
BENCHMARK(BM_RegisterHeld50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Upload(benchmark::State& state) {
  const int64_t size = state.range(0);
  const std::string log(static_cast<size_t>(size), 'x');
  httplib::Client client("127.0.0.1", bench().port());
  static int64_t round = 0;  // Google Benchmark calls this more than once: new paths each time
  for (auto _ : state) {
    state.PauseTiming();
    // Each upload needs a URL of its own, so a new path is registered first, outside the timing.
    // The first body is {"files":[{"path":"up0","size":1048576}]} for the 1 MiB case, with the
    // size equal to the length of the log sent.
    auto reg = bench().Post(client, R"({"files":[{"path":"up)" + std::to_string(round++) +
                                        R"(","size":)" + std::to_string(size) + "}]}");
    std::string url =
        json::Parse(reg->body)->Find("results")->as_array()[0].Find("url")->as_string();
    state.ResumeTiming();
    auto r = client.Put(url.substr(url.find("/upload/")).c_str(), log, "application/x-ndjson");
    if (!r || r->status != 200) {
      state.SkipWithError("upload failed");
      break;
    }
  }
  // Counts only the log's bytes, so the reported rate is upload throughput without headers or the
  // registration.
  state.SetBytesProcessed(state.iterations() * size);
}
// The two arguments are log sizes in bytes, 1 MiB and 64 MiB.
BENCHMARK(BM_Upload)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The store's work for one request for a project's rules: the key's user, the project, its
// rules with the global ones (ten rules).
void BM_StoreRuleReads(benchmark::State& state) {
  Store& store = bench().store();
  for (auto _ : state) {
    // Each read feeds the next: the key gives the user, the user's ID finds the project, and both
    // IDs select the rules. No HTTP is involved.
    auto user = Authenticate(store, bench().key());
    auto project = store.GetProject((*user)->Owner.ID, bench().project_id());
    auto rules = store.ListRules((*user)->Owner.ID, (*project)->ID);
    if (!rules || rules->size() != 10) {
      state.SkipWithError("rules not read");
      break;
    }
  }
}
BENCHMARK(BM_StoreRuleReads)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace wendry::server
