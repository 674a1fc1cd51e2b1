// Building signed downloads for tests: gzip-compressed tar archives, made with libarchive
// or header by header, and minisign keys and signatures made by Debian's minisign program.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/local_server.h"

namespace wendry::testing {

struct TarEntry {
  std::string name;
  char type = '0';    // '0' file, '5' directory, '1' hard link, '2' symbolic link, '6' FIFO,
                      // '\0' the old form of a regular file
  std::string data;   // a file's content
  int mode = 0644;
  std::string link;   // a link's target
};

enum class TarFormat { kUstar, kPax, kGnu };

// Return a .tar.gz holding `entries`, written by libarchive in `format`.
std::string MakeTarGz(const std::vector<TarEntry>& entries, TarFormat format = TarFormat::kPax);

// Return a .tar.gz whose headers are written here byte by byte (names up to 100 bytes), so
// that any type byte and any name, however hostile, can be stored; `v7` leaves out the
// ustar magic, as the oldest archives do.
std::string MakeRawTarGz(const std::vector<TarEntry>& entries, bool v7 = false);

// Return `data` gzip-compressed.
std::string Gzip(const std::string& data);

// A minisign key pair in `dir`, made with `minisign -G -W`.
class MinisignTool {
 public:
  explicit MinisignTool(const std::string& dir);
  // The public key's base64 line ("RW...").
  const std::string& public_key() const { return public_key_; }
  // Sign the file at `path` (prehashed unless `legacy`); return the .minisig text, which is
  // also written to path + ".minisig".
  std::string Sign(const std::string& path, bool legacy = false) const;
  // Return whether `minisign -V` accepts `signature` for the file at `path`.
  bool Verify(const std::string& path, const std::string& signature) const;

 private:
  std::string dir_;
  std::string public_key_;
};

// A download server on 127.0.0.1 publishing files with their minisign signatures, made
// with a key of its own in `dir`.
class DownloadServer {
 public:
  explicit DownloadServer(const std::string& dir);
  // Serve `content` at `path`, and its signature at path + ".minisig" unless `signed_` is
  // false; return the signature text.
  std::string Publish(const std::string& path, const std::string& content, bool signed_ = true);
  // The environment that points the program at this server and trusts its key.
  std::vector<std::pair<std::string, std::string>> Env() const;
  LocalServer& server() { return server_; }
  const MinisignTool& key() const { return key_; }

 private:
  std::string dir_;
  MinisignTool key_;
  LocalServer server_;
  int published_ = 0;
};

// The plugin archive tests install: commands, a skill, two hook scripts (one more in a
// sub-directory, one not ending in .sh) and an .mcp.json registering `wendry mcp`.
std::vector<TarEntry> SamplePlugin();

}  // namespace wendry::testing
