/*
 * Builds small archives in memory, extracts them into a fresh target directory and looks at the
 * files, modes and errors that result. The fixture keeps both the archive and the target under one
 * temporary home, so an entry that climbed out of the target would show up there. The last test
 * goes the other way: it writes an archive with TarGzWriter and passes it through the same
 * extraction.
 */
#include "base/tar_gz.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "support/archives.h"
#include "support/cli.h"
#include "support/temp_home.h"

namespace wendry {
namespace {

using testing::MakeRawTarGz;
using testing::MakeTarGz;
using testing::TarEntry;
using testing::TarFormat;
using testing::TempHome;

// The limit on extracted data handed to each extraction, 1 MiB.
constexpr int64_t kLimit = int64_t{1} << 20;

class TarGzTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = home_.path() + "/target";
    ASSERT_EQ(mkdir(target_.c_str(), 0700), 0);
  }

  // Each call replaces the archive file but leaves the target as it is, so later extractions in
  // one test write over the results of earlier ones.
  Result<void> Extract(const std::string& archive) {
    return ExtractTarGz(home_.WriteFile("archive.tar.gz", archive), target_, kLimit);
  }

  std::string Content(const std::string& relative) { return testing::ReadAll(target_ + "/" + relative); }

  // lstat reports a symbolic link itself and not what it points to. 0 stands for "nothing there",
  // which no existing entry can give, because its type bits are set.
  mode_t Mode(const std::string& relative) {
    struct stat st {};
    if (lstat((target_ + "/" + relative).c_str(), &st) != 0) {
      return 0;
    }
    return st.st_mode;
  }

  TempHome home_;
  std::string target_;
};

TEST_F(TarGzTest, ReadsEveryTarForm) {
  // ustar has 100 bytes for the name and 155 for the prefix. The 127 characters up to the slash
  // fit the prefix, but the last part of long_name is 113 characters long, so ustar gets a shorter
  // one.
  const std::string long_dir(120, 'd');
  const std::string long_name = "wendry/" + long_dir + "/" + std::string(110, 'f') + ".md";
  for (TarFormat format : {TarFormat::kUstar, TarFormat::kPax, TarFormat::kGnu}) {
    SCOPED_TRACE(static_cast<int>(format));
    // ustar stores a long name in its prefix field; PAX and GNU in extra records.
    std::string name = format == TarFormat::kUstar ? "wendry/" + long_dir + "/short.md" : long_name;
    ASSERT_TRUE(Extract(MakeTarGz({{"wendry/", '5', "", 0700},
                                   {"wendry/a.sh", '0', "#!/bin/sh\n", 0750},
                                   {"wendry/b.md", '0', "bee", 0},
                                   {name, '0', "long"}},
                                  format)));
    EXPECT_EQ(Mode("wendry") & 07777, 0755u) << "directories get 0755 whatever the entry says";
    EXPECT_EQ(Content("wendry/a.sh"), "#!/bin/sh\n");
    EXPECT_EQ(Mode("wendry/a.sh") & 0777, 0750u);
    EXPECT_EQ(Mode("wendry/b.md") & 0777, 0644u) << "a zero mode is written 0644";
    EXPECT_EQ(Content(name), "long");
  }
}

TEST_F(TarGzTest, OldStyleEntriesAreFilesOrDirectoriesByName) {
  // These entries have a zero byte as their type, which does not tell files from directories. The
  // trailing slash alone makes the first one a directory.
  ASSERT_TRUE(Extract(MakeRawTarGz({{"wendry/old/", '\0'}, {"wendry/old/file.md", '\0', "v7"}},
                                   /*v7=*/true)));
  EXPECT_TRUE(S_ISDIR(Mode("wendry/old")));
  EXPECT_EQ(Content("wendry/old/file.md"), "v7");
}

TEST_F(TarGzTest, LinksDevicesAndFifosAreSkipped) {
  // Types 2, 1 and 6 are a symbolic link, a hard link and a FIFO. They are passed over without
  // failing the archive, so the regular file is still written.
  ASSERT_TRUE(Extract(MakeTarGz({{"wendry/real.md", '0', "real"},
                                 {"wendry/sym", '2', "", 0777, "/etc/passwd"},
                                 {"wendry/hard", '1', "", 0644, "wendry/real.md"},
                                 {"wendry/fifo", '6'}})));
  EXPECT_EQ(Content("wendry/real.md"), "real");
  for (const char* skipped : {"wendry/sym", "wendry/hard", "wendry/fifo"}) {
    EXPECT_EQ(Mode(skipped), 0u) << skipped;
  }
}

TEST_F(TarGzTest, NamesThatLeaveTheTargetFailBeforeAnythingIsWritten) {
  for (const char* name : {"./", "../x", "wendry/../../x", "..", "wendry/../.."}) {
    SCOPED_TRACE(name);
    // The bad name comes first, so the absence of after.md shows that extraction stopped there and
    // did not merely skip the entry.
    auto r = Extract(MakeRawTarGz({{name, '0', "x"}, {"wendry/after.md", '0', "after"}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, std::string("invalid tar path: ") + name);
    EXPECT_EQ(Mode("wendry/after.md"), 0u);
  }
  // A link entry with a climbing name fails just the same, though it would be skipped.
  auto link = Extract(MakeRawTarGz({{"../evil", '2', "", 0777, "/"}}));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message, "invalid tar path: ../evil");
  // Seen from the target this path lies in the temporary home, where the link would have appeared.
  EXPECT_EQ(Mode("../evil"), 0u);

  // A leading slash is taken as relative to the target.
  ASSERT_TRUE(Extract(MakeRawTarGz({{"/wendry/abs.md", '0', "inside"}})));
  EXPECT_EQ(Content("wendry/abs.md"), "inside");
}

TEST_F(TarGzTest, BrokenArchivesFailWithTheirCause) {
  std::string good = MakeTarGz({{"wendry/a.md", '0', std::string(4096, 'a')}});
  std::string corrupt = good;
  // A gzip header without optional fields takes 10 bytes, so byte 12 belongs to the compressed
  // data. The header still reads well, and the failure comes from decompression instead.
  corrupt[12] ^= 0x55;  // early in the compressed data, where the first header is
  struct Case {
    const char* name;
    std::string archive;
    const char* prefix;
  };
  // The first three fail while the gzip header is read, the rest once tar data is wanted. Cutting
  // at 30 bytes keeps the header whole, so that case belongs to the second group.
  const std::vector<Case> cases = {
      {"empty", "", "failed to create gzip reader: EOF"},
      {"not gzip", "plain text, not gzip", "failed to create gzip reader: gzip: invalid header"},
      {"plain tar", "ustar\0", "failed to create gzip reader: gzip: invalid header"},
      {"truncated", good.substr(0, 30), "tar read error: truncated gzip input"},
      {"corrupt", corrupt, "tar read error: gzip decompression failed"},
      {"gzip of garbage", testing::Gzip(std::string(600, 'x')),
       "tar read error: unrecognized archive format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Extract(c.archive);
    ASSERT_FALSE(r);
    // rfind from position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(r.error().message.rfind(c.prefix, 0), 0u) << r.error().message;
  }
}

TEST_F(TarGzTest, ArchivesOverTheLimitFail) {
  // The entry is one byte over the limit. A run of one letter packs into far less, so the limit
  // must apply to unpacked data.
  auto r = Extract(MakeTarGz({{"wendry/big", '0', std::string(kLimit + 1, 'b')}}));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("archive holds more data than allowed"), std::string::npos);
}

// What the writer stores reads back the same: names long and not ASCII, a file larger than
// its buffer, an empty one. A file shorter than announced fails instead of being padded.
TEST_F(TarGzTest, WrittenArchivesReadBack) {
  // Counting up gives content that hardly repeats, so a lost, doubled or misplaced block would
  // show. The size stays well under kLimit.
  std::string big;
  for (int i = 0; big.size() < 200'000; ++i) {
    big += std::to_string(i) + "\n";
  }
  const std::string source = home_.WriteFile("source.jsonl", big);
  const std::string long_name = "sessions/" + std::string(120, 'p') + "/été-ñ.jsonl";
  const std::string archive = home_.path() + "/written.tar.gz";
  {
    UniqueFd out(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    UniqueFd in(::open(source.c_str(), O_RDONLY));
    UniqueFd other(::open((home_.path() + "/cut.tar.gz").c_str(), O_WRONLY | O_CREAT, 0600));
    auto w = TarGzWriter::Open(out.get());
    ASSERT_TRUE(w) << w.error().message;
    ASSERT_TRUE(w->AddData("account.json", "{}", 1'700'000'000));
    ASSERT_TRUE(w->AddData("empty", "", 0));
    ASSERT_TRUE(w->AddFile(long_name, in.get(), static_cast<int64_t>(big.size()), 0));
    ASSERT_TRUE(w->Finish());

    auto cut = TarGzWriter::Open(other.get());
    ASSERT_TRUE(cut);
    // A tar header states the size ahead of the data and cannot be corrected afterwards.
    // Announcing one byte more than the file holds stands in for a file that shrinks during the
    // write.
    auto shrank = cut->AddFile("x.jsonl", in.get(), static_cast<int64_t>(big.size()) + 1, 0);
    ASSERT_FALSE(shrank);
    EXPECT_EQ(shrank.error().message, "x.jsonl: file shrank while archived");
  }
  ASSERT_TRUE(ExtractTarGz(archive, target_, kLimit));
  EXPECT_EQ(Content("account.json"), "{}");
  EXPECT_EQ(Content("empty"), "");
  EXPECT_EQ(Content(long_name), big);
  EXPECT_EQ(Mode("account.json") & 0777, 0644u);
}

}  // namespace
}  // namespace wendry
