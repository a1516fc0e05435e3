#include "internal/model/co/fingerprint_co/fingerprint_co.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace model::co::fingerprint_co {
namespace fingerprint_co_test {

// Sets the process's time zone for the test and puts the old one back.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (saved) {
      setenv("TZ", saved->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved;
};

TEST(FingerprintCoTest, SessionViewInUtcWhateverTheZone) {
  ZoneGuard zone("Asia/Tokyo");
  model::bo::fingerprint_bo::FingerprintSessionResult r;
  r.AssetId = "a1";
  r.SessionId = "s1";
  r.Status = "CAPTURING";
  r.Progress = 40;
  r.Message = "m";
  // 2023-11-14T22:13:20.750Z: the fraction is dropped, not rounded.
  r.LastUpdate = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000750));
  auto out = FromFingerprintSessionResult(r);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->LastUpdate, "2023-11-14T22:13:20Z");
  EXPECT_EQ(out->AssetID, "a1");
  EXPECT_EQ(out->Progress, 40);
  // data is there before any template arrived.
  ASSERT_TRUE(out->Data.has_value());
  EXPECT_EQ(*out->Data, "");
  EXPECT_FALSE(FromFingerprintSessionResult(std::nullopt));
}

TEST(FingerprintCoTest, UnixSeconds) {
  EXPECT_EQ(fpUnixToStrfmtDateTime(0), lib::records::DateTime());
  EXPECT_EQ(fpUnixToStrfmtDateTime(-5), lib::records::DateTime());
  EXPECT_EQ(fpUnixToStrfmtDateTime(1700000000), lib::records::DateTime::FromUnix(1700000000));
}

}  // namespace fingerprint_co_test
}  // namespace model::co::fingerprint_co
