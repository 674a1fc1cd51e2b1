// The built wendry-server run for one test: `serve` on 127.0.0.1 with a port the system
// chooses and a fresh data directory, stopped with SIGTERM and its directory removed when
// the object dies.
#pragma once

#include "support/cli.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace wendry::server::testing {

// Paths of the regular files below `dir`, relative to it, in no particular order.
std::vector<std::string> FilesBelow(const std::string& dir);

// Run `sql` on the SQLite database at `database` from outside the service, as another program
// would.
void ExecSQL(const std::string& database, const std::string& sql);

class ServerProcess {
 public:
  // Start the server with `extra` options after `serve --listen 127.0.0.1:0 --data DIR`.
  explicit ServerProcess(std::vector<std::string> extra = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool running() const { return port_ > 0; }
  // End the server with SIGKILL, as a crash would, and wait for it.
  void Kill();
  // Send `sig` to the server.
  void Signal(int sig) const;
  // Start it again on the same data directory (after Kill), on a new port.
  void Restart();
  // The same, with `extra` options in place of the first start's.
  void Restart(std::vector<std::string> extra);
  std::string url() const;  // "http://127.0.0.1:<port>"
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& data_dir() const { return data_; }
  // What the server wrote to standard output and error so far.
  std::string output() const;

  // Run `wendry-server <words...> --data DIR <args...>`.
  wendry::testing::CliResult Admin(const std::vector<std::string>& words,
                                   const std::vector<std::string>& args = {}) const;
  // Add user `name` and return the API key printed on the last line ("" on failure).
  std::string AddUser(const std::string& name) const;

 private:
  void start();

  std::vector<std::string> extra_;
  std::string dir_;  // holds data/ and the server's output
  std::string data_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace wendry::server::testing
