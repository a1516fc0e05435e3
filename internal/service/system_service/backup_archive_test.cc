/*
 * Builds small tar archives in memory, compresses them and compares the text of the error
 * CheckBackupArchive returns with the expected text. With and Without derive variants from the
 * member list of Complete, Tar and Gzip turn them into bytes, and Check feeds those bytes to the
 * checker through an in-memory reader. Inputs is shared: the table test looks its entries up by
 * name, and the seed writer saves the same entries as files. Separate tests cover the warning
 * line, the limits, damaged headers and the path rule alone.
 */
#include "internal/service/system_service/backup_archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "internal/service/system_service/raw_tar_for_test.h"
#include "testing/log_capture.h"

namespace service::system_service {
namespace {

using raw_tar::Complete;
using raw_tar::Gzip;
using raw_tar::Member;
using raw_tar::Pax;
using raw_tar::Tar;

// Reads from memory at most chunk bytes a call, as a pipe or a slow disk might.
lib::Error Check(const std::string& bytes, ArchiveLimits limits = {}, size_t chunk = 1 << 20,
                 const lib::log::Logger* log = nullptr) {
  // Captured by reference, so the position carries over from one reader call to the next.
  size_t at = 0;
  ArchiveReader read = [&](char* buf, size_t size) -> lib::Result<size_t> {
    // At the end bytes.size() - at is 0, so the reader returns 0, which the checker takes as the
    // end of the input.
    const size_t n = std::min({size, chunk, bytes.size() - at});
    std::memcpy(buf, bytes.data() + at, n);
    at += n;
    return n;
  };
  return CheckBackupArchive(read, limits, log);
}

// Order matters to callers: With({header}, Complete()) puts the header ahead of the complete set,
// With(Complete(), {extra}) puts the extra member last.
std::vector<Member> With(std::vector<Member> members, std::vector<Member> more) {
  members.insert(members.end(), more.begin(), more.end());
  return members;
}

// Removes every member of that name; a name that is not in the list leaves it unchanged.
std::vector<Member> Without(std::vector<Member> members, std::string_view name) {
  std::erase_if(members, [&](const Member& m) { return m.name == name; });
  return members;
}

// The inputs of the table, by name; the fuzz seeds are written from them too.
std::vector<std::pair<std::string, std::string>> Inputs() {
  // Swaps the .sql member for the .dump one, the other name that satisfies the first required
  // group.
  std::vector<Member> dump = Without(Complete(), "backup/zelvo-user-radidi.sql");
  dump.push_back({"backup/zelvo-user-radidi.dump", '0', "PGDMP"});
  const std::string complete = Tar(Complete());
  // The tar split over two gzip members, as concatenated files are.
  const std::string twoMembers = Gzip(complete.substr(0, 1024)) + Gzip(complete.substr(1024));
  // Each entry is meant to reach one particular outcome. "truncated gzip" loses 10 bytes, more
  // than the 8-byte gzip trailer, so inflating cannot finish. "truncated tar" is cut before
  // compression, so its gzip stream is whole and the tar reader reports the fault. In "global
  // malformed" the record claims 9 bytes but only 4 are there.
  return {
      {"complete", Gzip(complete)},
      {"dump instead of sql", Gzip(Tar(dump))},
      {"two gzip members", twoMembers},
      {"prefix field", Gzip(Tar(With(Without(Complete(), "backup/zelvo-user-radidi.sql"),
                                     {{"zelvo-user-radidi.sql", '0', "x", "", "backup"}})))},
      {"no key", Gzip(Tar(Without(Complete(), "backup/ws/zelvo-user-radidi.vlt.uuid")))},
      {"empty", Gzip(Tar({}))},
      {"symlink", Gzip(Tar(With(Complete(), {{"backup/link", '2', "", "/etc/shadow"}})))},
      {"hard link", Gzip(Tar(With(Complete(), {{"backup/hard", '1', "", "backup/ws/zelvo-user-radidi.vlt"}})))},
      {"fifo", Gzip(Tar(With(Complete(), {{"backup/fifo", '6'}})))},
      {"old regular type", Gzip(Tar(With(Complete(), {{"backup/old", '\0', "x"}})))},
      {"pax local header", Gzip(Tar(With({{"PaxHeaders/x", 'x', Pax({{"path", "/etc/passwd"}})}}, Complete())))},
      {"gnu long name", Gzip(Tar(With({{"././@LongLink", 'L', "backup/long\n"}}, Complete())))},
      {"dot dot", Gzip(Tar(With(Complete(), {{"backup/../../etc/cron.d/x", '0', "x"}})))},
      {"dot first", Gzip(Tar(With(Complete(), {{"./a", '0', "x"}})))},
      {"absolute", Gzip(Tar(With(Complete(), {{"/abs", '0', "x"}})))},
      {"prefix dot dot", Gzip(Tar(With(Complete(), {{"x", '0', "x", "", ".."}})))},
      {"global path", Gzip(Tar(With({{"pax_global_header", 'g', Pax({{"path", "../../x"}})}}, Complete())))},
      {"global linkpath", Gzip(Tar(With({{"pax_global_header", 'g', Pax({{"linkpath", "/x"}})}}, Complete())))},
      {"global comment", Gzip(Tar(With({{"pax_global_header", 'g', Pax({{"comment", "made by a test"}})}}, Complete())))},
      {"global malformed", Gzip(Tar(With({{"pax_global_header", 'g', "9 x\n"}}, Complete())))},
      {"truncated gzip", Gzip(complete).substr(0, Gzip(complete).size() - 10)},
      {"truncated tar", Gzip(complete.substr(0, complete.size() - 1024 - 100))},
      {"not gzip", complete},
      {"nothing", ""},
  };
}

// The table pairs an input name with the exact error text, so rewording a message in the checker
// means changing it here too.
TEST(BackupArchive, Check) {
  struct Case {
    std::string input;
    std::string err;  // "" for a valid archive
  };
  const std::string missingKey = "backup is missing a required file (one of: [backup/ws/zelvo-user-radidi.vlt.uuid])";
  // The groups are checked in order and the first missing one is reported, so "empty" names this
  // group although all three are absent.
  const std::string missingDump =
      "backup is missing a required file (one of: [backup/zelvo-user-radidi.dump backup/zelvo-user-radidi.sql])";
  // "gnu long name" expects the path error, not the type error, because the name is checked before
  // the type and "././@LongLink" has "." elements.
  const std::vector<Case> cases = {
      {"complete", ""},
      {"dump instead of sql", ""},
      {"two gzip members", ""},
      {"prefix field", ""},
      {"global comment", ""},
      {"no key", missingKey},
      {"empty", missingDump},
      {"symlink", R"(backup archive has unsupported entry type '2' for "backup/link")"},
      {"hard link", R"(backup archive has unsupported entry type '1' for "backup/hard")"},
      {"fifo", R"(backup archive has unsupported entry type '6' for "backup/fifo")"},
      {"old regular type", R"(backup archive has unsupported entry type '\x00' for "backup/old")"},
      {"pax local header", R"(backup archive has unsupported entry type 'x' for "PaxHeaders/x")"},
      {"gnu long name", R"(backup archive has unsafe path entry: "././@LongLink")"},
      {"dot dot", R"(backup archive has unsafe path entry: "backup/../../etc/cron.d/x")"},
      {"dot first", R"(backup archive has unsafe path entry: "./a")"},
      {"absolute", R"(backup archive has unsafe path entry: "/abs")"},
      {"prefix dot dot", R"(backup archive has unsafe path entry: "../x")"},
      {"global path", "backup archive has unsafe pax header"},
      {"global linkpath", "backup archive has unsafe pax header"},
      {"global malformed", "tar: invalid pax header"},
      {"truncated gzip", "gzip: unexpected end of input"},
      {"truncated tar", "tar: unexpected end of input"},
      {"not gzip", "gzip: incorrect header check"},
      {"nothing", "gzip: unexpected end of input"},
  };
  std::map<std::string, std::string> inputs;
  for (auto& [name, bytes] : Inputs()) inputs[name] = bytes;
  // Together with the lookup below, this catches an input added without an expected result. Inputs
  // sharing a name would collapse into one map entry and lower the count.
  ASSERT_EQ(inputs.size(), cases.size());
  for (const auto& c : cases) {
    ASSERT_TRUE(inputs.count(c.input)) << c.input;
    // Read whole and a byte at a time: the answer may not depend on how the input arrives.
    for (size_t chunk : {size_t{1} << 20, size_t{1}}) {
      EXPECT_EQ(Check(inputs[c.input], {}, chunk).Text(), c.err) << c.input << ", chunk " << chunk;
    }
  }
}

TEST(BackupArchive, RefusedTypeIsLoggedWithItsLinkTarget) {
  testing_support::LogCapture logs;
  auto log = lib::log::NewForSubModule("service/SystemService");
  auto err = Check(Gzip(Tar(With(Complete(), {{"backup/link", '2', "", "/etc/shadow"}}))), {}, 1 << 20, log.get());
  ASSERT_TRUE(err);
  // The link target appears only in the log line; the returned error gives just the type and the
  // name.
  EXPECT_EQ(logs.Count(R"(rejected backup archive member "backup/link" with disallowed type '2' (link target "/etc/shadow"))"),
            1u)
      << testing::PrintToString(logs.Messages());
}

TEST(BackupArchive, Limits) {
  // Five members, 1 KiB of headers each with the data.
  const std::string complete = Gzip(Tar(Complete()));
  // The limit is inclusive: the fifth member passes at 5 and is refused at 4. Limits not named in
  // the braces keep their defaults.
  EXPECT_FALSE(Check(complete, {.maxMembers = 5}));
  EXPECT_EQ(Check(complete, {.maxMembers = 4}).Text(), "backup archive too large");
  // A small gzip of a large zero member inflates past a lowered limit.
  const std::string big = Gzip(Tar(With(Complete(), {{"backup/big", '0', std::string(1 << 20, '\0')}})));
  // Under 8 KiB compressed, the input would fit the 512 KiB limit below if compressed bytes were
  // counted, so the refusal shows that inflated bytes are.
  EXPECT_LT(big.size(), 8u << 10);
  EXPECT_EQ(Check(big, {.maxBytes = 512 << 10}).Text(), "backup archive too large");
  EXPECT_FALSE(Check(big, {.maxBytes = 2 << 20}));
}

TEST(BackupArchive, HeaderFaults) {
  std::string tar = Tar(Complete());
  std::string badSum = tar;
  badSum[0] ^= 1;  // the name changes, the stored checksum does not
  // Flipping the lowest bit shifts the byte sum by one, so neither the unsigned nor the signed sum
  // matches. The checksum is tested before the name is looked at.
  EXPECT_EQ(Check(Gzip(badSum)).Text(), "tar: invalid header checksum");
  // A non-zero block after the first end block.
  std::string afterEnd = tar;
  // The last byte belongs to the second end block, which the checker requires to be all zero once
  // it has seen the first.
  afterEnd[afterEnd.size() - 1] = 'x';
  EXPECT_EQ(Check(Gzip(afterEnd)).Text(), "tar: invalid header");
}

TEST(BackupArchive, UnsafeNames) {
  for (const char* name : {"/a", "..", ".", "a/..", "a/./b", "../a"}) EXPECT_TRUE(hasUnsafePathEntry(name)) << name;
  // Only a whole element equal to "." or ".." counts, so "..a" and "a.." pass, as does the empty
  // element after the slash in "backup/".
  for (const char* name : {"a", "a/b", "backup/", "..a", "a..", ".hidden/x", ""})
    EXPECT_FALSE(hasUnsafePathEntry(name)) << name;
}

// Writes the table's inputs as the archive fuzz driver's seeds when
// UR_WRITE_FUZZ_SEEDS names a folder (fuzz/corpus/backup_archive).
TEST(BackupArchive, WriteFuzzSeeds) {
  const char* dir = std::getenv("UR_WRITE_FUZZ_SEEDS");
  // Without the variable the test is skipped, so ordinary runs write no files.
  if (!dir) GTEST_SKIP() << "UR_WRITE_FUZZ_SEEDS is not set";
  for (const auto& [name, bytes] : Inputs()) {
    std::string file = name;
    // Input names contain spaces: "two gzip members" becomes two_gzip_members.tgz.
    std::replace(file.begin(), file.end(), ' ', '_');
    // Binary mode keeps the bytes unaltered. The folder has to exist already, since ofstream
    // creates files but not directories.
    std::ofstream(std::filesystem::path(dir) / (file + ".tgz"), std::ios::binary) << bytes;
  }
}

}  // namespace
}  // namespace service::system_service
