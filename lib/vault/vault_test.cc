/*
 * Exercises the vault on real files in a directory of its own for each test, with the AES layer
 * over the file storage. Where exact or damaged bytes matter, the tests go around the vault:
 * WriteStream encrypts a hand-built record stream, and DecryptedStream turns a committed file back
 * into one, so a mistake shared by the vault's writer and reader would still show. An Error is
 * true when it holds a failure and a Result is true on success, which is why calls returning an
 * Error are wrapped in ASSERT_FALSE when they must succeed.
 */
#include "lib/vault/vault.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace lib::vault {
namespace {

namespace fs = std::filesystem;

const Bytes kKey(16, 0x42);
const Bytes kOtherKey(16, 0x43);

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// AES-128-CFB over the stream, done here independently of the code under test.
std::string Cfb(const Bytes& key, const std::string& iv, const std::string& in, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, key.data(),
                    reinterpret_cast<const uint8_t*>(iv.data()), encrypt ? 1 : 0);
  std::string out(in.size(), '\0');
  int n = 0;
  if (!in.empty())
    EVP_CipherUpdate(ctx, reinterpret_cast<uint8_t*>(out.data()), &n,
                     reinterpret_cast<const uint8_t*>(in.data()), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Big-endian like the vault's own lengths, but written separately so that the tests do not lean on
// the code they check.
std::string Len(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}
// 3 prefix and version bytes, 4 length bytes and 9 name bytes make 16 in all.
const std::string kHeader = std::string("\xAB\xCD\x01", 3) + Len(9) + "tlv-vault";
std::string Rec(const std::string& k, const std::string& v) { return Len(k.size()) + k + Len(v.size()) + v; }

class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's files.
    // The directory is cleared first in case an earlier run with the same id left one behind.
    dir_ = fs::temp_directory_path() / ("vault_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "app.vlt").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call builds new storages and an empty map over the same path, so a second vault sees only
  // what was committed to the file. Calling Prepare is left to the test.
  VaultPtr Open(const Bytes& key = kKey) {
    auto file = std::make_shared<FileVaultStorage>(path_);
    return NewTLVVault(std::make_shared<AesVaultStorage>(key, file));
  }
  // A vault file holding the stream in clear text form, encrypted as the format says.
  void WriteStream(const std::string& stream, const std::string& iv = "abcdefghijklmnop") {
    // The IV goes in clear before the ciphertext and must be 16 bytes long, as the default is.
    WriteFile(path_, iv + Cfb(kKey, iv, stream, true));
  }
  // The file must hold at least the 16 IV bytes, since substr throws when it starts past the end.
  std::string DecryptedStream(const Bytes& key = kKey) {
    std::string f = ReadFile(path_);
    return Cfb(key, f.substr(0, 16), f.substr(16), false);
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(VaultTest, MissingFileGivesEmptyMap) {
  auto v = Open();
  ASSERT_FALSE(v->Prepare());
  auto got = v->Get("pq");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrNotExits());
  EXPECT_EQ(got.error().Text(), "NotExits");
  EXPECT_TRUE(v->GetKeys().empty());
}

TEST_F(VaultTest, EmptyMapIs32BytesOfIVAndHeader) {
  auto v = Open();
  ASSERT_FALSE(v->Prepare());
  ASSERT_FALSE(v->Commit());
  // 16 bytes of IV and 16 of header; CFB adds no padding, so the ciphertext is as long as the
  // stream.
  EXPECT_EQ(fs::file_size(path_), 32u);
  EXPECT_EQ(DecryptedStream(), kHeader);
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto again = Open();
  ASSERT_FALSE(again->Prepare());
  EXPECT_TRUE(again->GetKeys().empty());
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

TEST_F(VaultTest, RoundTripsEveryKindOfEntry) {
  // Covers an empty key, an empty value, bytes that are not text, and a key and value of exactly
  // 10240 bytes, the largest the limits let through. The binary strings need explicit lengths
  // because a plain literal would end at its first zero byte.
  const std::map<std::string, std::string> entries = {
      {"", ""},
      {"empty-value", ""},
      {std::string("\x00\xFF\x00", 3), std::string("\xFF\x00\xFF\x01", 4)},
      {std::string(kMaxKeyLength, 'k'), std::string(kMaxValueLength, '\xFF')},
      {"pq", "0123456789abcdef0123456789abcdef"},
  };
  auto v = Open();
  ASSERT_FALSE(v->Prepare());
  for (const auto& [k, val] : entries) ASSERT_FALSE(v->Set(k, val));
  ASSERT_FALSE(v->Commit());
  auto again = Open();
  ASSERT_FALSE(again->Prepare());
  auto keys = again->GetKeys();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), entries.size());
  for (const auto& [k, val] : entries) {
    auto got = again->Get(k);
    // Prints the key's size, as the key itself may be 10240 bytes long or unprintable.
    ASSERT_TRUE(got) << k.size();
    EXPECT_EQ(*got, val) << k.size();
  }
}

TEST_F(VaultTest, OverLongEntriesAreRefusedOnCommitAndRejectedOnRead) {
  auto v = Open();
  ASSERT_FALSE(v->Prepare());
  ASSERT_FALSE(v->Set("ok", "1"));
  ASSERT_FALSE(v->Commit());
  // Comparing whole files also catches a rewrite with the same entries, because a new commit would
  // draw a new IV.
  const std::string before = ReadFile(path_);
  // 10241 bytes is the first length refused. Set takes it without complaint, and the entry stays
  // in the map.
  IgnoreError(v->Set(std::string(kMaxKeyLength + 1, 'k'), "v"), "the commit is what refuses the key");
  EXPECT_EQ(v->Commit().Text(), "Too big key length");
  EXPECT_EQ(ReadFile(path_), before);

  // These files are built by hand because Commit would refuse to write them.
  WriteStream(kHeader + Rec(std::string(kMaxKeyLength + 1, 'k'), "v"));
  EXPECT_EQ(Open()->Prepare().Text(), "Too big key length");
  WriteStream(kHeader + Rec("k", std::string(kMaxValueLength + 1, 'v')));
  EXPECT_EQ(Open()->Prepare().Text(), "Too big value length");
}

TEST_F(VaultTest, DamagedStreams) {
  struct Case {
    const char* name;
    std::string stream;
    std::string want_err;  // empty: success
    std::map<std::string, std::string> want;
  };
  // A record that stops right after its key, for the cuts that come later in an entry.
  const std::string key_rec = Len(3) + "abc";
  const std::vector<Case> cases = {
      {"empty stream", "", "WrongPrefix", {}},
      {"one byte", "\xAB", "WrongPrefix", {}},
      {"wrong prefix", "\xAB\xCE\x01", "WrongPrefix", {}},
      {"prefix only", "\xAB\xCD", "NoHeaderLength", {}},
      {"short name length", std::string("\xAB\xCD\x01\x00\x00", 5), "NoHeaderLength", {}},
      {"other version and name",
       std::string("\xAB\xCD\x07", 3) + Len(9) + "other-nam" + Rec("a", "1"), "", {{"a", "1"}}},
      {"name longer than the rest", std::string("\xAB\xCD\x01", 3) + Len(100) + "tlv", "", {}},
      {"three bytes left over", kHeader + Rec("a", "1") + "xyz", "", {{"a", "1"}}},
      {"cut inside a key", kHeader + Rec("a", "1") + Len(5) + "ab", "No enough data left", {{"a", "1"}}},
      {"cut before the value length", kHeader + key_rec + "\x00\x00", "no valid value length", {}},
      {"cut inside a value", kHeader + key_rec + Len(5) + "12", "No enough data left for value", {}},
      {"later record wins", kHeader + Rec("a", "1") + Rec("a", "2"), "", {{"a", "2"}}},
  };
  for (const auto& c : cases) {
    WriteStream(c.stream);
    auto v = Open();
    lib::Error err = v->Prepare();
    EXPECT_EQ(err.Text(), c.want_err) << c.name;
    // Checked for failing cases too: a stream cut inside its second key still leaves the first
    // entry, a = 1, in the map.
    EXPECT_EQ(v->GetKeys().size(), c.want.size()) << c.name;
    for (const auto& [k, val] : c.want) {
      auto got = v->Get(k);
      EXPECT_TRUE(got && *got == val) << c.name;
    }
  }
}

TEST_F(VaultTest, ShortFiles) {
  WriteFile(path_, "");
  lib::Error err = Open()->Prepare();
  EXPECT_EQ(err.Text(), "read iv failed: EOF");
  EXPECT_TRUE(Is(err, ErrEOF()));
  // Nothing follows the IV bytes in any of these files, so the vault gets an empty stream and
  // misses its prefix. Only the file with no bytes at all fails while the IV is read.
  for (size_t n : {1u, 5u, 16u}) {
    WriteFile(path_, std::string(n, 'a'));
    EXPECT_EQ(Open()->Prepare().Text(), "WrongPrefix") << n;
  }
}

TEST_F(VaultTest, EachCommitDrawsANewIV) {
  auto v = Open();
  ASSERT_FALSE(v->Prepare());
  ASSERT_FALSE(v->Set("ldb", "value"));
  ASSERT_FALSE(v->Commit());
  const std::string first = ReadFile(path_);
  ASSERT_FALSE(v->Commit());
  const std::string second = ReadFile(path_);
  // Two draws of 16 letters out of 52 agree by chance once in 52^16, so this does not fail at
  // random.
  EXPECT_NE(first.substr(0, 16), second.substr(0, 16));
  EXPECT_NE(first, second);
  for (const std::string& f : {first, second}) {
    for (char c : f.substr(0, 16)) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(c))) << f.substr(0, 16);
    // Puts each file back in turn, showing that either one can be read with the IV it carries
    // itself.
    WriteFile(path_, f);
    auto r = Open();
    ASSERT_FALSE(r->Prepare());
    EXPECT_EQ(*r->Get("ldb"), "value");
  }
}

TEST_F(VaultTest, WrongKeyReadsAsWrongPrefix) {
  // A fixed IV keeps the noise the same on every run.
  WriteStream(kHeader + Rec("pq", "secret"));
  EXPECT_FALSE(Open()->Prepare());
  // CFB has no check of its own and decrypts to noise under a wrong key, so the two prefix bytes
  // are what reveals it. Random noise would match them once in 65536 times, hence the fixed
  // inputs.
  EXPECT_EQ(Open(kOtherKey)->Prepare().Text(), "WrongPrefix");
  // Bad AES key sizes fail from the reader and from the writer.
  EXPECT_TRUE(Open(Bytes(5, 1))->Prepare());
  auto bad = Open(Bytes(5, 1));
  EXPECT_TRUE(bad->Commit());
  // The good file from above still reads, so the failed commit did not replace it.
  EXPECT_FALSE(Open()->Prepare());
}

TEST_F(VaultTest, CloseWritesNothing) {
  auto v = Open();
  ASSERT_FALSE(v->Prepare());
  ASSERT_FALSE(v->Set("a", "1"));
  EXPECT_FALSE(v->IsClosed());
  v->Close();
  // The second call must be harmless, as closing returns early once the flag is set.
  v->Close();
  EXPECT_TRUE(v->IsClosed());
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(VaultTest, FailedCommitKeepsTheFile) {
  auto v = Open();
  ASSERT_FALSE(v->Prepare());
  ASSERT_FALSE(v->Set("a", "1"));
  ASSERT_FALSE(v->Commit());
  const std::string before = ReadFile(path_);
  // The temporary file's place is taken by a directory that cannot be removed.
  fs::create_directories(path_ + ".tmp/blocked");
  ASSERT_FALSE(v->Set("b", "2"));
  // rfind with position 0 tests for a prefix; the system's own error text after it may differ
  // between platforms.
  EXPECT_EQ(v->Commit().Text().rfind("remove " + path_ + ".tmp: ", 0), 0u);
  EXPECT_EQ(ReadFile(path_), before);
}

// A commit whose process dies between its writes leaves the previous vault whole.
TEST_F(VaultTest, CommitKilledPartWayLeavesAReadableVault) {
  {
    auto v = Open();
    ASSERT_FALSE(v->Prepare());
    ASSERT_FALSE(v->Set("pq", "old-value"));
    ASSERT_FALSE(v->Commit());
  }
  // The stream is 16 + 19 + 4011 = 4046 bytes, so the child's half of 2023 ends inside the long
  // value. That half already holds the whole new "pq" record, so a reader that picked up the
  // partial file would see "new-value".
  const std::string stream = kHeader + Rec("pq", "new-value") + Rec("ldb", std::string(4000, 'x'));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit so that it does not run the parent's exit handlers or flush its
  // copied buffers. The codes 2 to 4 tell which step failed.
  if (pid == 0) {
    auto storage = std::make_shared<AesVaultStorage>(kKey, std::make_shared<FileVaultStorage>(path_));
    auto w = storage->NewWriter();  // the IV is written
    if (!w) ::_exit(2);
    auto half = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(stream.data()), stream.size() / 2);
    if (!(*w)->Write(half)) ::_exit(3);
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) ::_exit(4);
    // Keeps the writer open, neither closed nor destroyed, until the signal ends the process.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  // Blocks until the child has written its half. The parent's write end is closed first, so a
  // child that exits early gives 0 here instead of a hang.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Proves that the child was killed while waiting and did not leave through one of its error
  // codes.
  ASSERT_TRUE(WIFSIGNALED(status));

  auto v = Open();
  ASSERT_FALSE(v->Prepare());
  EXPECT_EQ(*v->Get("pq"), "old-value");
  // The next commit goes through despite the leftover temporary file.
  ASSERT_FALSE(v->Set("pq", "new-value"));
  ASSERT_FALSE(v->Commit());
  auto again = Open();
  ASSERT_FALSE(again->Prepare());
  EXPECT_EQ(*again->Get("pq"), "new-value");
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

}  // namespace
}  // namespace lib::vault
