/*
 * Builds archives, signatures and served downloads for tests. MakeTarGz lets libarchive write the
 * tar headers, while MakeRawTarGz lays them out itself and passes the result to Gzip; both collect
 * their output in a string through appendOut. MinisignTool runs the minisign program on files in
 * its directory, and DownloadServer uses it to sign what it serves. Most failures are reported as
 * non-fatal test failures, so the helpers still return a value.
 */
#include "support/archives.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/cli.h"

namespace wendry::testing {
namespace {

// libarchive's write callback. Returning the full length says the whole block was taken; a smaller
// number would mean a short write.
la_ssize_t appendOut(archive*, void* userdata, const void* buffer, size_t length) {
  static_cast<std::string*>(userdata)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

// libarchive's codes are negative and fall with severity, so warnings pass and only worse results
// fail the test.
void check(archive* a, int rc) {
  if (rc < ARCHIVE_WARN) {
    ADD_FAILURE() << "libarchive: " << archive_error_string(a);
  }
}

// Gives width - 1 zero-padded digits and a NUL: octal(8, 0644) is "0000644" plus the NUL. The
// value must fit those digits.
std::string octal(size_t width, unsigned long value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*lo", static_cast<int>(width - 1), value);
  return std::string(buf, width - 1) + '\0';
}

std::string readAll(const std::string& path) { return ReadAll(path); }

}  // namespace

std::string MakeTarGz(const std::vector<TarEntry>& entries, TarFormat format) {
  std::string out;
  archive* a = archive_write_new();
  check(a, archive_write_add_filter_gzip(a));
  switch (format) {
    case TarFormat::kUstar:
      check(a, archive_write_set_format_ustar(a));
      break;
    case TarFormat::kPax:
      check(a, archive_write_set_format_pax_restricted(a));
      break;
    case TarFormat::kGnu:
      check(a, archive_write_set_format_gnutar(a));
      break;
  }
  check(a, archive_write_open(a, &out, nullptr, appendOut, nullptr));
  for (const TarEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.type) {
      case '5':
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case '1':
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
      case '2':
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case '6':
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
      // Other type bytes, '\0' included, become regular files here. The size must be set before
      // the header is written, because the header stores it.
      default:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    }
    check(a, archive_write_header(a, entry));
    if (!e.data.empty()) {
      archive_write_data(a, e.data.data(), e.data.size());
    }
    archive_entry_free(entry);
  }
  // Closing flushes what the gzip filter still holds into `out`, so the string is complete only
  // after this.
  check(a, archive_write_close(a));
  archive_write_free(a);
  return out;
}

std::string MakeRawTarGz(const std::vector<TarEntry>& entries, bool v7) {
  std::string tar;
  for (const TarEntry& e : entries) {
    std::string header(512, '\0');
    std::memcpy(header.data(), e.name.data(), std::min<size_t>(e.name.size(), 100));
    // Mode, owner, group, size and time take 8 + 8 + 8 + 12 + 12 = 48 bytes, filling offsets 100
    // to 147, right up to the checksum. Only regular files get a size, matching the data appended
    // below.
    std::string fields = octal(8, static_cast<unsigned long>(e.mode)) + octal(8, 0) + octal(8, 0) +
                         octal(12, e.type == '0' || e.type == '\0' ? e.data.size() : 0) +
                         octal(12, 1700000000);
    std::memcpy(header.data() + 100, fields.data(), fields.size());
    // The tar checksum is taken with its own field read as eight spaces, so they must be in place
    // before the sum.
    std::memset(header.data() + 148, ' ', 8);
    header[156] = e.type;
    std::memcpy(header.data() + 157, e.link.data(), std::min<size_t>(e.link.size(), 100));
    if (!v7) {
      // The literal is split because "\000" would be read as one NUL instead of a NUL and two
      // zeros.
      std::memcpy(header.data() + 257, "ustar\0" "00", 8);
    }
    unsigned long sum = 0;
    for (unsigned char c : header) {
      sum += c;
    }
    std::string chksum = octal(7, sum) + ' ';
    std::memcpy(header.data() + 148, chksum.data(), chksum.size());
    tar += header;
    if (e.type == '0' || e.type == '\0') {
      tar += e.data;
      // Pads data to whole 512-byte blocks: 5 bytes get 507 more, and the outer remainder makes
      // 512 bytes get none.
      tar.append((512 - e.data.size() % 512) % 512, '\0');
    }
  }
  // Two zero blocks mark the end of a tar archive.
  tar.append(1024, '\0');
  return Gzip(tar);
}

std::string Gzip(const std::string& data) {
  std::string out;
  archive* a = archive_write_new();
  check(a, archive_write_add_filter_gzip(a));
  // The raw format stores one regular file's bytes without headers, leaving only the gzip layer
  // around them.
  check(a, archive_write_set_format_raw(a));
  check(a, archive_write_open(a, &out, nullptr, appendOut, nullptr));
  archive_entry* entry = archive_entry_new();
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
  check(a, archive_write_header(a, entry));
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(entry);
  check(a, archive_write_close(a));
  archive_write_free(a);
  return out;
}

MinisignTool::MinisignTool(const std::string& dir) : dir_(dir) {
  auto made = RunProgram("/usr/bin/minisign",
                         {"-G", "-W", "-f", "-p", dir + "/key.pub", "-s", dir + "/key.sec"});
  if (made.status != 0) {
    ADD_FAILURE() << "minisign -G failed: " << made.err;
    return;
  }
  std::istringstream pub(readAll(dir + "/key.pub"));
  std::string line;
  while (std::getline(pub, line)) {
    if (line.rfind("RW", 0) == 0) {
      public_key_ = line;
    }
  }
}

std::string MinisignTool::Sign(const std::string& path, bool legacy) const {
  // The trusted comment names the file without its directory: "/tmp/a/b" gives "file:b". Without a
  // slash, rfind's npos + 1 wraps to 0 and the whole path is kept.
  std::vector<std::string> args = {"-S", "-s", dir_ + "/key.sec", "-m", path, "-t",
                                   "file:" + path.substr(path.rfind('/') + 1)};
  if (legacy) {
    args.insert(args.begin() + 1, "-l");
  }
  auto signed_ = RunProgram("/usr/bin/minisign", args);
  if (signed_.status != 0) {
    ADD_FAILURE() << "minisign -S failed: " << signed_.err;
  }
  return readAll(path + ".minisig");
}

bool MinisignTool::Verify(const std::string& path, const std::string& signature) const {
  std::string sig_path = dir_ + "/check.minisig";
  // The temporary stream closes at the end of this statement, so the signature is on disk before
  // minisign reads it.
  std::ofstream(sig_path, std::ios::binary | std::ios::trunc) << signature;
  auto r = RunProgram("/usr/bin/minisign",
                      {"-V", "-q", "-P", public_key_, "-x", sig_path, "-m", path});
  return r.status == 0;
}

DownloadServer::DownloadServer(const std::string& dir) : dir_(dir), key_(dir) {}

std::string DownloadServer::Publish(const std::string& path, const std::string& content,
                                    bool signed_) {
  // The numbered copy exists to be signed, so the trusted comment says "file:published-1" and not
  // the served path. The server answers from `content`.
  std::string file = dir_ + "/published-" + std::to_string(++published_);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  server_.Respond("GET", path, 200, content, "application/octet-stream");
  if (!signed_) {
    return "";
  }
  std::string signature = key_.Sign(file);
  server_.Respond("GET", path + ".minisig", 200, signature, "text/plain");
  return signature;
}

std::vector<std::pair<std::string, std::string>> DownloadServer::Env() const {
  return {{"WENDRY_DOWNLOAD_URL", server_.url()}, {"WENDRY_DOWNLOAD_PUBKEY", key_.public_key()}};
}

// The skills and scripts directories have no entries of their own, so unpacking must create
// parents. The scripts carry mode 0644, without execute bits.
std::vector<TarEntry> SamplePlugin() {
  return {
      {"wendry/", '5'},
      {"wendry/.mcp.json", '0', R"({"mcpServers":{"wendry":{"command":"wendry","args":["mcp"]}}})"},
      {"wendry/commands/", '5'},
      {"wendry/commands/wendry-rules.md", '0', "Show the rules\n"},
      {"wendry/skills/wendry/SKILL.md", '0', "---\nname: wendry\n---\n"},
      {"wendry/scripts/wendry-start.sh", '0', "#!/bin/sh\nexit 0\n", 0644},
      {"wendry/scripts/wendry-stop.sh", '0', "#!/bin/sh\nexit 0\n", 0644},
      {"wendry/scripts/notes.sh.bak", '0', "old\n", 0644},
      {"wendry/scripts/lib/x.sh", '0', "#!/bin/sh\n", 0644},
  };
}

}  // namespace wendry::testing
