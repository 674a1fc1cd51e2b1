#include "postgres_cluster.h"

#include "support/cli.h"

#include <fmt/core.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wendry::server::testing {
namespace {

using wendry::testing::CliResult;
using wendry::testing::RunProgram;

bool isProgram(const std::string& path) {
  return access(path.c_str(), X_OK) == 0;
}

// The directory of initdb, pg_ctl and psql, which Debian keeps off PATH.
Result<std::string> findBinDir() {
  CliResult config = RunProgram("/bin/sh", {"-c", "pg_config --bindir"});
  if (config.status == 0) {
    std::string dir = config.out.substr(0, config.out.find('\n'));
    if (isProgram(dir + "/initdb") && isProgram(dir + "/pg_ctl")) {
      return dir;
    }
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string dir = entry.path().string() + "/bin";
    if (isProgram(dir + "/initdb") && isProgram(dir + "/pg_ctl") && isProgram(dir + "/psql")) {
      return dir;
    }
  }
  return Fail(
      "PostgreSQL's server programs (initdb, pg_ctl) are not installed: "
      "scripts/install-deps.sh --tests installs postgresql-15");
}

// A port no one listens on now.
Result<int> freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::unexpected(ErrnoError("socket", errno));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    close(fd);
    return std::unexpected(ErrnoError("bind", errno));
  }
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

Result<std::unique_ptr<PostgresCluster>> PostgresCluster::Start() {
  std::unique_ptr<PostgresCluster> c(new PostgresCluster());
  auto bin = findBinDir();
  if (!bin) {
    return std::unexpected(bin.error());
  }
  c->bin_ = *bin;
  // PostgreSQL refuses to run as root; its directory must be its user's.
  char pattern[] = "/tmp/wendry-pg-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    return std::unexpected(ErrnoError("/tmp", errno));
  }
  c->dir_ = pattern;
  if (geteuid() == 0) {
    for (const char* name : {"postgres", "nobody"}) {
      if (passwd* user = getpwnam(name); user != nullptr) {
        c->user_ = name;
        if (chown(c->dir_.c_str(), user->pw_uid, user->pw_gid) != 0) {
          return std::unexpected(ErrnoError(c->dir_, errno));
        }
        break;
      }
    }
    if (c->user_.empty()) {
      return Fail("running as root, and there is no user postgres or nobody to run PostgreSQL");
    }
  }
  auto run = [&](const std::string& program, std::vector<std::string> args) {
    if (c->user_.empty()) {
      return RunProgram(c->bin_ + "/" + program, args);
    }
    args.insert(args.begin(), {"-u", c->user_, "--", c->bin_ + "/" + program});
    return RunProgram("/usr/sbin/runuser", args);
  };
  const std::string data = c->dir_ + "/data";
  CliResult init = run("initdb", {"--no-sync", "--auth=trust", "--username=wendry",
                                  "--encoding=UTF8", "--locale=C", "-D", data});
  if (init.status != 0) {
    return Fail("initdb: " + init.out + init.err);
  }
  // A port taken between the look and the start makes the start fail: try another.
  for (int attempt = 0; attempt < 5 && !c->started_; ++attempt) {
    auto port = freePort();
    if (!port) {
      return std::unexpected(port.error());
    }
    c->port_ = *port;
    // Durability buys the tests nothing: no fsync, no waiting for the log at commit.
    const std::string options = fmt::format(
        "-p {} -k {} -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off "
        "-c full_page_writes=off -c max_connections=200",
        c->port_, c->dir_);
    CliResult start =
        run("pg_ctl", {"start", "-w", "-s", "-D", data, "-l", c->dir_ + "/log", "-o", options});
    c->started_ = start.status == 0;
  }
  if (!c->started_) {
    return Fail("pg_ctl start failed; see " + c->dir_ + "/log");
  }
  return c;
}

PostgresCluster::~PostgresCluster() {
  if (started_) {
    std::vector<std::string> args = {"stop", "-s", "-m", "immediate", "-D", dir_ + "/data"};
    if (user_.empty()) {
      RunProgram(bin_ + "/pg_ctl", args);
    } else {
      args.insert(args.begin(), {"-u", user_, "--", bin_ + "/pg_ctl"});
      RunProgram("/usr/sbin/runuser", args);
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string PostgresCluster::URL(const std::string& database) const {
  return fmt::format("postgres://wendry@127.0.0.1:{}/{}", port_, database);
}

std::string PostgresCluster::ConnInfo(const std::string& database,
                                      const std::string& schema) const {
  return fmt::format("host=127.0.0.1 port={} user=wendry dbname={} options='-c search_path={}'",
                     port_, database, schema);
}

Result<std::string> PostgresCluster::SQL(const std::string& database,
                                         const std::string& sql) const {
  CliResult r = RunProgram(
      bin_ + "/psql", {"-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p",
                       std::to_string(port_), "-U", "wendry", "-d", database, "-c", sql});
  if (r.status != 0) {
    return Fail("psql: " + sql + ": " + r.err);
  }
  return r.out;
}

}  // namespace wendry::server::testing
