/*
 * Runs the vault service against real files in a temporary workspace, from the first start to
 * lost, damaged and contested files. The fixture gives each test its own directory and one set of
 * options; starting again over the same directory stands for a restart. Results are checked
 * through the service's getters and also around it, by reading the files raw or by opening the
 * vault with a key derived from the key file's text. Captured log lines show which entries were
 * committed.
 */
#include "internal/data/vault/vault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "lib/utils/utils.h"
#include "lib/vault/vault.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace data::vault {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so two equal reads prove a file unchanged
// only where it is known to exist.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The length test is needed beside the search: an empty string has no wrong character either and
// would pass.
bool IsEntryValue(const std::string& v) {
  return v.size() == 32 && v.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class VaultServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // files.
    root_ = fs::temp_directory_path() / ("vault_service_test_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // Only the path is set. The directory is left unmade, so that a first start has to create it.
    ws_ = root_ / "ws";
    clock_ = std::make_shared<testing_support::FakeClock>();
  }
  void TearDown() override {
    // With an error code these calls report failure without throwing, also when the root was never
    // made. Owner rights come back first, since removing a tree needs write and search permission
    // on its directories.
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }

  // Vk and Salt keep their defaults; StoredKeys derives its key from the same two and could not
  // open the vault otherwise.
  VaultOptions Options() {
    VaultOptions o;
    o.Workspace = ws_.string();
    o.AppName = "user-radidi";
    o.VersionName = "1.2.3+45";
    o.Clock = clock_;
    return o;
  }
  std::string KeyPath() const { return (ws_ / "user-radidi.vlt.uuid").string(); }
  std::string VltPath() const { return (ws_ / "user-radidi.vlt").string(); }

  // The entries of the vault file as the key file opens it.
  std::set<std::string> StoredKeys() {
    // The key file is read at each call, so this follows a key file that a later start has
    // replaced.
    auto key = VaultFileKey(ReadFile(KeyPath()), DefaultVk(), DefaultSalt());
    auto v = lib::vault::NewTLVVault(std::make_shared<lib::vault::AesVaultStorage>(
        key, std::make_shared<lib::vault::FileVaultStorage>(VltPath())));
    // Prepare gives back an error, so false means that it succeeded.
    EXPECT_FALSE(v->Prepare());
    auto keys = v->GetKeys();
    return {keys.begin(), keys.end()};
  }

  struct Values {
    std::string pq, pq_iv, ldb, ldb_iv;
    bool operator==(const Values&) const = default;
  };
  // Asking for an entry makes it when it is missing, so on a new vault this call writes. The
  // braces fix the order of the four requests from left to right. The results are dereferenced
  // unchecked: call it only on a service that has started.
  static Values All(VaultService& s) {
    return {*s.GetPQKey(), *s.GetPQIV(), *s.GetLDBKey(), *s.GetLDBIV()};
  }

  fs::path root_, ws_;
  std::shared_ptr<testing_support::FakeClock> clock_;
};

TEST_F(VaultServiceTest, FirstStartMakesKeyFileAndEntries) {
  testing_support::LogCapture logs;
  auto s = NewVaultService(Options());
  ASSERT_TRUE(s) << s.error().Text();
  // The mask leaves only the nine permission bits, so an inherited set-group-id bit cannot fail
  // the check. The three expected modes are 0700 for the directory, 0400 for the key file and 0600
  // for the vault.
  EXPECT_EQ(fs::status(ws_).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(KeyPath()).permissions() & fs::perms::all, fs::perms::owner_read);
  EXPECT_EQ(fs::status(VltPath()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string key_text = ReadFile(KeyPath());
  // The whole text must match: name, "-v", version, "-" and a version 4 UUID, whose third group
  // starts with 4 and fourth with 8, 9, a or b. A trailing newline would fail as well.
  EXPECT_TRUE(std::regex_match(
      key_text, std::regex("user-radidi-v1\\.2\\.3\\+45-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << key_text;
  // The start itself commits one entry, before any getter is called; the other four appear only on
  // request.
  EXPECT_EQ(StoredKeys(), std::set<std::string>{"anything"});
  EXPECT_EQ(logs.Count("new vault commit: anything"), 1u);
  EXPECT_TRUE(logs.Has("init vault succeed"));

  Values v = All(**s);
  for (const auto& e : {v.pq, v.pq_iv, v.ldb, v.ldb_iv}) EXPECT_TRUE(IsEntryValue(e)) << e;
  EXPECT_EQ(std::set<std::string>({v.pq, v.pq_iv, v.ldb, v.ldb_iv}).size(), 4u);
  EXPECT_EQ(StoredKeys(), (std::set<std::string>{"anything", "pq", "pq-iv", "ldb", "ldb-iv"}));
  // Once made, an entry is read back without another commit.
  EXPECT_EQ(All(**s), v);
  // Whole messages are compared, because "new vault commit: pq" is also the beginning of the line
  // for "pq-iv".
  const auto messages = logs.Messages();
  for (const char* k : {"pq", "pq-iv", "ldb", "ldb-iv"})
    EXPECT_EQ(std::count(messages.begin(), messages.end(), std::string("new vault commit: ") + k), 1) << k;
  // The key-file text is the vault's secret: never logged.
  for (const auto& m : logs.Messages()) EXPECT_EQ(m.find(key_text.substr(key_text.size() - 12)), std::string::npos) << m;
}

TEST_F(VaultServiceTest, SecondStartReadsTheSameValuesAndWritesNothing) {
  Values first;
  {
    // The inner scope ends the first service before the files are read and the second one starts.
    auto s = NewVaultService(Options());
    ASSERT_TRUE(s);
    first = All(**s);
  }
  const std::string key_before = ReadFile(KeyPath()), vlt_before = ReadFile(VltPath());
  testing_support::LogCapture logs;
  auto s = NewVaultService(Options());
  ASSERT_TRUE(s);
  EXPECT_EQ(All(**s), first);
  EXPECT_EQ(ReadFile(KeyPath()), key_before);
  EXPECT_EQ(ReadFile(VltPath()), vlt_before);
  // A start that finds both files in order does not commit even its own "anything" entry again.
  EXPECT_FALSE(logs.Has("new vault commit"));
  EXPECT_FALSE(logs.Has("init uuid file"));
}

TEST_F(VaultServiceTest, LosingTheVaultFileKeepsTheKeyFile) {
  Values first;
  {
    auto s = NewVaultService(Options());
    ASSERT_TRUE(s);
    first = All(**s);
  }
  const std::string key_before = ReadFile(KeyPath());
  fs::remove(VltPath());
  auto s = NewVaultService(Options());
  ASSERT_TRUE(s);
  EXPECT_EQ(ReadFile(KeyPath()), key_before);
  // The key file only opens the vault and does not determine the entries, which are drawn at
  // random again.
  EXPECT_NE(All(**s).pq, first.pq);
}

TEST_F(VaultServiceTest, LosingTheKeyFileMovesBothAsideThenStartsAfresh) {
  Values first;
  {
    auto s = NewVaultService(Options());
    ASSERT_TRUE(s);
    first = All(**s);
  }
  const std::string vlt_before = ReadFile(VltPath());
  fs::remove(KeyPath());
  testing_support::LogCapture logs;
  auto failed = NewVaultService(Options());
  ASSERT_FALSE(failed);
  // Nothing in the test moves the fake clock, so the suffix worked out here equals the one the
  // failed start used.
  const std::string secs = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count());
  // The one failure line says where both files went.
  EXPECT_EQ(failed.error().Text(), "vault does not open under its key file; moved aside to " + KeyPath() + "." + secs +
                                       " and " + VltPath() + "." + secs +
                                       ", the next start makes a new vault: WrongPrefix");
  EXPECT_TRUE(logs.Has("decrypt vault failed, delete uuid/vlt file, to recreate"));
  EXPECT_FALSE(fs::exists(KeyPath()));
  EXPECT_FALSE(fs::exists(VltPath()));
  // The key file was removed above, yet one was moved aside: the start had already written a new
  // key file when it found that the vault did not open under it.
  EXPECT_TRUE(fs::exists(KeyPath() + "." + secs));
  EXPECT_EQ(ReadFile(VltPath() + "." + secs), vlt_before);

  auto s = NewVaultService(Options());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_NE(All(**s).pq, first.pq);
}

TEST_F(VaultServiceTest, TinyKeyFileIsWrittenAnew) {
  for (const char* tiny : {"", "abc"}) {
    // Clearing the workspace keeps the second round from meeting the first round's vault or its
    // moved-aside file, which would have the same time suffix.
    fs::remove_all(ws_);
    fs::create_directories(ws_);
    // The temporary stream closes at the end of the statement, so the bytes are on file before the
    // service starts.
    std::ofstream(KeyPath()) << tiny;
    auto s = NewVaultService(Options());
    ASSERT_TRUE(s) << s.error().Text();
    // A full text is well above the bound: with these options it is 22 characters up to the UUID
    // plus 36 for the UUID, 58 in all.
    EXPECT_GT(fs::file_size(KeyPath()), 30u) << tiny;
    EXPECT_EQ(fs::status(KeyPath()).permissions() & fs::perms::all, fs::perms::owner_read);
    // The old file is kept aside, not deleted.
    const std::string secs = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count());
    EXPECT_EQ(ReadFile(KeyPath() + "." + secs), tiny);
  }
}

// Pinned from the documented derivation, computed outside this code
// (python hashlib, openssl enc -aes-128-cfb): a change to the derivation or
// to its built-in constants must fail here, not make every console's vault
// unreadable.
TEST_F(VaultServiceTest, KeyDerivationAndACommittedVaultStayReadable) {
  EXPECT_EQ(DefaultVk(), "RHtUVQcDMpg0TMkxpdzPaEMM1ZA7V0Fh_HVJWDB-t2hWdQ*ZUm");
  EXPECT_EQ(DefaultSalt(), "14Qho^xhLPA*bQ=cEFUV+2f?sjGHb6HrlEOS47WgjKCu#0xxKh");
  // The version in this text differs from the one in Options(). An existing key file is used as it
  // was written, so a newer version still opens an older vault.
  const std::string text = "user-radidi-v0.6.6+756-5b1f6a3e-93c2-4d7e-8a41-0c2f9e7b6d15";
  auto key = VaultFileKey(text, DefaultVk(), DefaultSalt());
  EXPECT_EQ(lib::utils::HexEncode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())),
            "498aec6029dd508bd11840f09f28b7ae");

  const char* src = std::getenv("UR_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const fs::path fixture = fs::path(src) / "internal/data/vault/testdata";
  fs::create_directories(ws_);
  fs::copy_file(fixture / "user-radidi.vlt", VltPath());
  fs::copy_file(fixture / "user-radidi.vlt.uuid", KeyPath());
  // Compared to the byte, since one added newline in the fixture would give another MD5 and so
  // another key.
  ASSERT_EQ(ReadFile(KeyPath()), text);
  const std::string vlt_before = ReadFile(VltPath());
  auto s = NewVaultService(Options());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(*(*s)->GetPQKey(), "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(*(*s)->GetPQIV(), "e4d909c290d0fb1ca068ffaddf22cbd0");
  EXPECT_EQ(ReadFile(VltPath()), vlt_before) << "every entry asked for was there: nothing is written";
}

// Starts racing on one new workspace (each with its own descriptors, as two
// processes have) agree on one key file and never drop each other's entries.
TEST_F(VaultServiceTest, StartsAtOnceOnANewWorkspaceShareOneKeyFile) {
  // One round may miss the overlap, as thread timing varies; repeating it from an empty workspace
  // makes a hit likelier.
  for (int trial = 0; trial < 8; ++trial) {
    fs::remove_all(ws_);
    // Each slot begins as a failure, so a start that never ran cannot pass for a success. The
    // vectors have their full size before the threads begin and each thread writes only its own
    // index, so they need no lock.
    std::vector<lib::Result<VaultServicePtr>> made(2, lib::Fail(lib::NewError("not run")));
    std::vector<std::string> pq(2), ldb(2);
    std::vector<std::thread> ts;
    for (size_t i = 0; i < made.size(); ++i)
      ts.emplace_back([&, i] {
        made[i] = NewVaultService(Options());
        if (!made[i]) return;
        // Each asks for one entry first: neither commit may drop the other's.
        if (i == 0) {
          pq[i] = *(*made[i])->GetPQKey();
          ldb[i] = *(*made[i])->GetLDBKey();
        } else {
          ldb[i] = *(*made[i])->GetLDBKey();
          pq[i] = *(*made[i])->GetPQKey();
        }
      });
    // All threads are joined before the first ASSERT, which returns from the test: destroying a
    // thread that is still joinable would end the process.
    for (auto& t : ts) t.join();
    for (auto& m : made) ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(pq[0], pq[1]);
    EXPECT_EQ(ldb[0], ldb[1]);
    auto again = NewVaultService(Options());
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(*(*again)->GetPQKey(), pq[0]);
    EXPECT_EQ(*(*again)->GetLDBKey(), ldb[0]);
    // Two racing starts and a third one leave a single "anything"; no IV was asked for, so none is
    // stored.
    EXPECT_EQ(StoredKeys(), (std::set<std::string>{"anything", "pq", "ldb"}));
  }
}

TEST_F(VaultServiceTest, EmptyWorkspaceIsRefused) {
  VaultOptions o = Options();
  o.Workspace = "";
  auto s = NewVaultService(o);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "vault: path.workspace is empty");
}

TEST_F(VaultServiceTest, DamageAfterThePrefixStopsTheStartAndTouchesNothing) {
  {
    auto s = NewVaultService(Options());
    ASSERT_TRUE(s);
  }
  // A stream with a good header and a record cut short, under the right key.
  auto key = VaultFileKey(ReadFile(KeyPath()), DefaultVk(), DefaultSalt());
  lib::vault::AesVaultStorage storage(key, std::make_shared<lib::vault::FileVaultStorage>(VltPath()));
  auto w = storage.NewWriter();
  ASSERT_TRUE(w);
  // Seven bytes lead up to the nine letters of the name, the last four of them counting 9. Then a
  // count of 5 is followed by only two bytes. The length 22 (3+4+9+4+2) is given because the zero
  // bytes would otherwise end the string, and "ab" is a literal of its own because both letters
  // are hex digits and would join the \x05 escape.
  const std::string stream = std::string("\xAB\xCD\x01\x00\x00\x00\x09tlv-vault\x00\x00\x00\x05" "ab", 22);
  ASSERT_TRUE((*w)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(stream.data()), stream.size())));
  // The writer is closed before the file is read below, so the snapshot holds the complete damaged
  // stream.
  ASSERT_FALSE((*w)->Close());
  const std::string key_before = ReadFile(KeyPath()), vlt_before = ReadFile(VltPath());

  auto s = NewVaultService(Options());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "prepare vault failed: No enough data left");
  // The header decrypts properly, so this is not the WrongPrefix case: both files stay in place
  // with their bytes unchanged.
  EXPECT_EQ(ReadFile(KeyPath()), key_before);
  EXPECT_EQ(ReadFile(VltPath()), vlt_before);
}

TEST_F(VaultServiceTest, UnreadableKeyFileStopsTheStart) {
  // A directory in the key file's place: its status says it is large, reading it fails.
  fs::create_directories(KeyPath());
  testing_support::LogCapture logs;
  auto s = NewVaultService(Options());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "read " + KeyPath() + ": Is a directory");
  EXPECT_TRUE(logs.Has("read " + KeyPath() + " failed read "));
  EXPECT_TRUE(logs.Has("init uuid file failed"));
  // The key file is dealt with first, so its failure ends the start before a vault file is made.
  EXPECT_FALSE(fs::exists(VltPath()));
}

TEST_F(VaultServiceTest, ConcurrentFirstRequestsShareOneValue) {
  testing_support::LogCapture logs;
  auto s = NewVaultService(Options());
  ASSERT_TRUE(s);
  std::vector<std::string> got(8);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < got.size(); ++i) ts.emplace_back([&, i] { got[i] = *(*s)->GetLDBKey(); });
  for (auto& t : ts) t.join();
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  // Eight threads asked at once, but only one made the value; the others received that one.
  EXPECT_EQ(logs.Count("new vault commit: ldb"), 1u);
}

TEST_F(VaultServiceTest, ConstantsComeFromSettingsWithBuiltInDefaults) {
  EXPECT_EQ(DefaultVk().size(), 50u);
  EXPECT_EQ(DefaultSalt().size(), 50u);
  EXPECT_NE(DefaultVk(), DefaultSalt());
  // Only the workspace and the name are set at first, so the first options show the fallback to
  // the built-in constants.
  wrapper::prop::PropsImpl props;
  props.Set(wrapper::prop::keys::kPathWorkspace, ws_.string());
  props.Set(wrapper::prop::keys::kAppName, "app");
  VaultOptions d = VaultOptionsFromProps(props);
  EXPECT_EQ(d.Workspace, ws_.string());
  EXPECT_EQ(d.AppName, "app");
  EXPECT_EQ(d.Vk, DefaultVk());
  EXPECT_EQ(d.Salt, DefaultSalt());
  props.Set(kVaultVkSecret, "other-vk");
  props.Set(kVaultSaltSecret, "other-salt");
  VaultOptions o = VaultOptionsFromProps(props);
  EXPECT_EQ(o.Vk, "other-vk");
  EXPECT_EQ(o.Salt, "other-salt");
  EXPECT_NE(VaultFileKey("t", o.Vk, o.Salt), VaultFileKey("t", d.Vk, d.Salt));
  // An MD5 digest has 16 bytes, exactly the length of an AES-128 key.
  EXPECT_EQ(VaultFileKey("t", d.Vk, d.Salt).size(), 16u);
  // Settings with secret words stay out of the properties dump.
  EXPECT_EQ(props.Dump().find("other-vk"), std::string::npos);
}

}  // namespace
}  // namespace data::vault
