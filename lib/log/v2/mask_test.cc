/*
 * Runs texts through log protectors built with known salts and compares the results with literal
 * masks, or with salted SHA-256 prefixes that the tests work out themselves through OpenSSL. The
 * fixture's tests share one protector setup, and one of them wraps it in a formatter to see which
 * parts of an entry are masked. The hash pool tests skip the protector and drive the cache
 * directly: a fake clock decides how old an entry is, and a manual sleeper decides when the sweep
 * may run.
 */
#include "lib/log/v2/mask.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "lib/log/v2/formatters.h"
#include "lib/log/v2/test_util.h"
#include "testing/fake_clock.h"

namespace lib::log::v2 {
namespace {

// Computes the digest apart from the pool under test, so an error in the pool's hashing can't hide
// in the expected value. SHA-256 gives 32 bytes, hence 64 hex digits.
std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  // Two hex digits and the terminating NUL of snprintf.
  char buf[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    out += buf;
  }
  return out;
}

// The salt goes in front of the text with nothing between them: "salt" and "x" are hashed as
// "saltx".
std::string ShortHash(const std::string& salt, const std::string& text) {
  return Sha256Hex(salt + text).substr(0, 8);
}

class MaskTest : public ::testing::Test {
 protected:
  std::shared_ptr<testutil::ManualSleeper> sleeper_ = std::make_shared<testutil::ManualSleeper>();
  // Must stay below sleeper_: members are initialized in declaration order, and this initializer
  // copies that pointer.
  SensitiveProtectorPtr p_ = NewSensitiveProtecter(std::string(kSalt), MaskTiming{nullptr, sleeper_});
  static constexpr const char* kSalt = "QWX7M2KT5";
};

TEST_F(MaskTest, ShortensAndHashesByRule) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string mac = "AA:bb:CC:dd:EE:ff";
  const std::string query = "?access_token=abc123&x=1";
  // Masks keep a few outer characters of the key: "abcdef012345" becomes "abcdef***45", six in
  // front and two behind. At the end of a text the key is "bcdef012345", so the "a" stays outside
  // it and the result reads "a" + "bcdef0***45". The access token rule takes the text from "?" to
  // the end of the line, which is why "/api" runs straight into "ac_tk-" and the newline survives.
  const Case cases[] = {
      {"user 123e4567-e89b-12d3-a456-426614174000 again 123e4567-e89b-12d3-a456-426614174000",
       "user 123e***4000 again 123e***4000"},
      {"ip 192.168.1.10", "ip ***1.10"},
      {"10.0.0.1 first", "***.0.1 first"},    // at the start, two digits
      {"192.168.0.1 first", "***.0.1 first"}, // three digits
      {"1.2.3.4 first", "1.2.3.4 first"},     // one digit at the start: no character before it
      {"version v1.2.3.4", "version v1.2.3.4"},
      {"mac " + mac + " seen", "mac mac-" + ShortHash(kSalt, mac) + " seen"},
      {"mail john.doe@example.com now", "mail john*** now"},
      {"dev /abcdef012345, ok", "dev /abcdef***45, ok"},
      {"dev /ABCDEF012345, ok", "dev /ABCDEF012345, ok"},
      {"device abcdef012345", "device abcdef0***45"},  // at the end: the last eleven digits
      {"reader QX-Pro-1A2B online", "reader QX-Pro***2B online"},
      {"reader QX-Pro-1a2b online", "reader QX-Pro-1a2b online"},
      {"GET /api" + query, "GET /apiac_tk-" + ShortHash(kSalt, query)},
      {"GET /a?access_token=zz\nnext line",
       "GET /aac_tk-" + ShortHash(kSalt, "?access_token=zz") + "\nnext line"},
      {"nothing to see here: 42 items", "nothing to see here: 42 items"},
      // Several rules in one text, each over what the rules before it left.
      {"user 123e4567-e89b-12d3-a456-426614174000 from 192.168.1.10 mail john.doe@example.com on QX-Pro-1A2B",
       "user 123e***4000 from ***1.10 mail john*** on QX-Pro***2B"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(p_->ProtectLog(c.in), c.want) << c.in;
}

TEST_F(MaskTest, HandlersInFixedOrder) {
  std::vector<std::string> tags;
  for (const auto& h : p_->Handlers()) tags.emplace_back(h->GetTag());
  EXPECT_EQ(tags, (std::vector<std::string>{"uuid", "ipv4", "mac", "email", "dev_id", "qx_name", "ac_tk"}));
  // The handlers are picked by position here and below, which holds because the tag list above has
  // just been compared.
  const auto& ip = *p_->Handlers()[1];
  EXPECT_EQ(ip.ExtractKeyString(" 1.2.3.4"), "1.2.3.4");
  EXPECT_EQ(ip.ExtractKeyString("10.2.3.4"), "10.2.3.4");
  EXPECT_EQ(ip.ExtractKeyString("\xc3\xa9" "1.2.3.4"), "1.2.3.4");  // a whole character is dropped
  const auto& dev = *p_->Handlers()[4];
  EXPECT_EQ(dev.ExtractKeyString("/abcdef012345,"), "abcdef012345");
  // Without a delimiter in front, the first character is dropped in its place, leaving eleven.
  EXPECT_EQ(dev.ExtractKeyString("abcdef012345"), "bcdef012345");
}

TEST_F(MaskTest, SameValueSameHashPerSalt) {
  const std::string mac = "01:23:45:67:89:ab";
  std::string a1 = p_->ProtectLog("x " + mac);
  std::string a2 = p_->ProtectLog("y " + mac);
  // Both inputs have a two-character lead, so substr(2) compares the masks alone.
  EXPECT_EQ(a1.substr(2), a2.substr(2));
  auto other = NewSensitiveProtecter("another-salt", MaskTiming{nullptr, sleeper_});
  std::string b = other->ProtectLog("x " + mac);
  EXPECT_NE(a1, b);
  EXPECT_EQ(b, "x mac-" + ShortHash("another-salt", mac));
}

TEST_F(MaskTest, EveryOccurrenceOfAKeyIsReplaced) {
  // The second run of digits has no delimiters, so it is not matched itself;
  // it is the same text as the matched key, so it is replaced too.
  EXPECT_EQ(p_->ProtectLog("dev /abcdef012345, raw xabcdef012345y"),
            "dev /abcdef***45, raw xabcdef***45y");
}

TEST_F(MaskTest, FormatterMasksOnlyTheMessage) {
  ProtectSensitiveJsonFormatter f(std::make_shared<JsonFormatter>(), p_);
  Entry e;
  e.message = "login john.doe@example.com from 192.168.1.10";
  e.data = {{"email", std::string("john.doe@example.com")}, {"ip", std::string("192.168.1.10")}};
  std::string line = *f.Format(e);
  // Formatting writes the masked message back into the entry, so whoever reads the entry
  // afterwards sees the masked text, while the data fields keep their values.
  EXPECT_EQ(e.message, "login john*** from ***1.10");
  EXPECT_NE(line.find("\"message\":\"login john*** from ***1.10\""), std::string::npos);
  EXPECT_NE(line.find("\"email\":\"john.doe@example.com\""), std::string::npos);
  EXPECT_NE(line.find("\"ip\":\"192.168.1.10\""), std::string::npos);
}

TEST_F(MaskTest, LargeAdversarialMessagesStayFast) {
  // Long runs that make backtracking matchers explode; RE2 stays linear.
  std::vector<std::string> inputs = {std::string(1 << 20, 'a')};
  std::string dashes;
  while (dashes.size() < (1u << 20)) dashes += "a-";
  inputs.push_back(dashes + "!");
  std::string digits;
  while (digits.size() < (1u << 20)) digits += "1.";
  inputs.push_back(digits);
  for (const auto& in : inputs) {
    auto t0 = std::chrono::steady_clock::now();
    std::string out = p_->ProtectLog(in);
    auto took = std::chrono::steady_clock::now() - t0;
    // An unchanged length stands for "nothing was masked"; comparing sizes also keeps a failure
    // from printing a megabyte of text.
    EXPECT_EQ(out.size(), in.size());
    // A backtracking matcher takes hours on these; a linear one a fraction of a
    // second alone. The bound is loose so sanitizers and a busy machine pass.
    EXPECT_LT(took, std::chrono::seconds(30)) << in.substr(0, 8);
  }
}

// The entry for x is stored at minute 0 and the one for y at minute 9. The sweep at minute 10
// therefore drops x, aged exactly ten minutes, and keeps y, aged one.
TEST(HashPoolTest, EntriesExpireAndAreSwept) {
  auto clock = std::make_shared<testing_support::FakeClock>();
  auto sleeper = std::make_shared<testutil::ManualSleeper>();
  CachingHashPool pool("salt", MaskTiming{clock, sleeper});
  EXPECT_EQ(pool.Get("x"), Sha256Hex("saltx"));
  EXPECT_EQ(pool.Short("x"), Sha256Hex("saltx").substr(0, 8));
  // Short for the same text adds no second entry.
  EXPECT_EQ(pool.CacheSize(), 1u);
  ASSERT_TRUE(sleeper->WaitForSleeps(1));
  EXPECT_EQ(sleeper->Sleeps()[0], std::chrono::minutes(10));

  clock->Advance(std::chrono::minutes(9));
  pool.Get("y");
  sleeper->Release();  // the sweep at 9 minutes keeps both
  // The sweeper's next sleep shows that its sweep is over; reading the size before that would race
  // with it.
  ASSERT_TRUE(sleeper->WaitForSleeps(2));
  EXPECT_EQ(pool.CacheSize(), 2u);

  clock->Advance(std::chrono::minutes(1));  // x is 10 minutes old
  sleeper->Release();
  ASSERT_TRUE(sleeper->WaitForSleeps(3));
  EXPECT_EQ(pool.CacheSize(), 1u);
  EXPECT_EQ(pool.Get("x"), Sha256Hex("saltx"));  // computed again
  EXPECT_EQ(pool.CacheSize(), 2u);
}

TEST(HashPoolTest, CacheStaysUnderItsCap) {
  auto clock = std::make_shared<testing_support::FakeClock>();
  CachingHashPool pool("salt", MaskTiming{clock, std::make_shared<testutil::ManualSleeper>()});
  // Nothing releases the sleeper in this test, so the cap has to hold through Get itself and not
  // through a sweep.
  for (size_t i = 0; i < CachingHashPool::kMaxEntries + 10; ++i) {
    pool.Get("v" + std::to_string(i));
    ASSERT_LE(pool.CacheSize(), CachingHashPool::kMaxEntries);
  }
  // Whether or not v1 is still cached, its digest has to be the same.
  EXPECT_EQ(pool.Get("v1"), Sha256Hex("saltv1"));
}

}  // namespace
}  // namespace lib::log::v2
