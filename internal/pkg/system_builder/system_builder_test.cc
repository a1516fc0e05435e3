/*
 * Drives the builder against a FakeLogs that records what Post sends, then checks the recorded
 * entries, partly as JSON. BundleTarget is static and is checked alone through a table, and the
 * last test takes an entry through JSON and back. Some tests compare exact JSON text, so key order
 * and the omission of empty fields are part of what they fix.
 */
#include "internal/pkg/system_builder/system_builder.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "lib/utils/json.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"

namespace pkg::system_builder {
namespace {

class FakeLogs final : public logs_bo::LogsRPCInterface {
 public:
  // The entry is copied before fail is returned, so sent counts failed calls too; the retry check
  // relies on that.
  lib::Error Publish(const lib::Context&, const logs_bo::SystemLog& entry) override {
    sent.push_back(entry);
    return fail;
  }
  std::vector<logs_bo::SystemLog> sent;
  // Empty means success; a test sets it to make Publish fail.
  lib::Error fail;
};

// Carries the four fields TargetWithBundle reads. DeviceType is a plain int here, which the
// template casts to int64_t.
struct Bundle {
  std::string Source;
  int DeviceType = 0;
  std::string DeviceName;
  std::string DeviceId;
};

// Meets TargetWithEnity's need for GetSystemlogEntity(); an empty entity makes an object that is
// present but gives no target.
struct Card {
  std::optional<logs_bo::Entity> entity;
  std::optional<logs_bo::Entity> GetSystemlogEntity() const { return entity; }
};

TEST(SystemBuilderTest, EntryWithoutTargets) {
  // The odd 123 ms separates the two time fields: the stamp must drop them, while published must
  // keep them.
  auto clock = std::make_shared<testing_support::FakeClock>(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123)));
  auto logs = std::make_shared<FakeLogs>();
  Builder b = NewBuilder(logs, clock);
  b.Data().Tag = "access";
  b.Source().Event.Type = "keyvane.update";
  b.Source().Event.DisplayMessage = "pass updated";
  b.Post(lib::Context());
  ASSERT_EQ(logs->sent.size(), 1u);
  // The time stamp is local time with its offset, whole seconds.
  std::string stamp = logs->sent[0].TimeStamp;
  // The offset depends on the machine's time zone, so only the shape of the stamp is matched.
  EXPECT_TRUE(RE2::FullMatch(stamp, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")) << stamp;
  // Parsing back to Unix seconds takes the zone out of the comparison.
  auto parsed = lib::records::DateTime::Parse(stamp);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->Unix(), 1700000000);
  // The stamp is spliced in because its offset varies. An empty reason leaves no key at all, while
  // an absent actor and an empty target list are written as null.
  EXPECT_EQ(lib::utils::ToJsonOrFatalS(logs->sent[0]),
            R"({"_id":"","@timestamp":")" + stamp +
                R"(","_source":{"actor":null,)"
                R"("event":{"type":"keyvane.update","display_message":"pass updated","result":"SUCCESS",)"
                R"("published":1700000000123,"log_key":"","log_category":"","level":0,"event":""},)"
                R"("target":null},"tag":"access"})");
}

TEST(SystemBuilderTest, ResultsAndTargets) {
  auto logs = std::make_shared<FakeLogs>();
  Builder b = NewBuilder(logs);
  // Wrapping puts the outer text first, so "cloud" around "timeout" reads "cloud: timeout".
  b.EventResultByError(lib::Wrap(lib::NewError("timeout"), "cloud"));
  EXPECT_EQ(b.Source().Event.Result, "FAILURE");
  EXPECT_EQ(b.Source().Event.Reason, "cloud: timeout");
  b.EventResultByError(lib::Error());
  EXPECT_EQ(b.Source().Event.Result, "SUCCESS");
  EXPECT_EQ(b.Source().Event.Reason, "");

  Card card{logs_bo::Entity{"nfc", "c1", "Card 1", "alt", "", "co"}};
  Card none;
  const Card* missing = nullptr;
  // Three arguments give one target: card has an entity, none has an empty one and missing is
  // null.
  b.TargetWithEnity(&card, &none, missing);
  // The source says "apple", yet type 20 forces "google_pass" in the JSON expected below.
  Bundle android{"apple", 20, "", "dev-20"};
  const Bundle* no_bundle = nullptr;
  b.TargetWithBundle(&android).TargetWithBundle(no_bundle);
  b.Post(lib::Context());
  ASSERT_EQ(logs->sent.size(), 1u);
  EXPECT_EQ(lib::utils::ToJsonOrFatalS(logs->sent[0].Source->Target),
            R"([{"type":"nfc","id":"c1","display_name":"Card 1","alternate_id":"alt"},)"
            R"({"type":"bundle","id":"dev-20","display_name":"Android Phone","alternate_id":"20",)"
            R"("alternate_name":"google_pass"}])");
  // The last result was a success, so the reason of the earlier failure must be gone, key
  // included.
  EXPECT_EQ(lib::utils::ToJsonOrFatalS(logs->sent[0].Source->Event).find("\"reason\""), std::string::npos);
}

TEST(SystemBuilderTest, BundleTargets) {
  struct Case {
    std::string source;
    int64_t type;
    std::string name, want_name, want_alt;
  };
  // Types 1 and 7 appear with both sources to show that the source decides there. The iPad row
  // passes the name "x" to show that only type 20 adds the device name.
  std::vector<Case> cases = {
      {"apple", 1, "", "iPhone", "apple_pass"},
      {"google", 1, "", "iPhone", "google_pass"},
      {"", 2, "x", "iPad", "apple_pass"},
      {"apple", 3, "", "Apple Watch", "apple_pass"},
      {"apple", 20, "", "Android Phone", "google_pass"},
      {"", 20, "Pixel 8", "Android Phone Pixel 8", "google_pass"},
      {"apple", 21, "", "Android tablet", "google_pass"},
      {"", 22, "", "smartwatch", "google_pass"},
      {"google", 7, "", "Unknown Device", "google_pass"},
      {"apple", 7, "", "Unknown Device", "apple_pass"},
  };
  for (const auto& c : cases) {
    auto t = Builder::BundleTarget(c.source, c.type, c.name, "d");
    EXPECT_EQ(t.DisplayName, c.want_name) << c.type;
    EXPECT_EQ(t.AlternateName, c.want_alt) << c.type << c.source;
    EXPECT_EQ(t.AlternateId, std::to_string(c.type));
    EXPECT_EQ(t.Type, "bundle");
    EXPECT_EQ(t.TargetId, "d");
  }
}

TEST(SystemBuilderTest, FailedPublishIsLogged) {
  testing_support::LogCapture capture;
  auto logs = std::make_shared<FakeLogs>();
  logs->fail = lib::NewError("socket closed");
  // The temporary builder lives to the end of the full expression, so Post can be called on it
  // directly.
  NewBuilder(logs).Post(lib::Context());
  EXPECT_EQ(logs->sent.size(), 1u);  // no retry
  EXPECT_TRUE(capture.Has("publish systemlog failed: socket closed"));
}

TEST(SystemBuilderTest, RecordsReadBack) {
  logs_bo::SystemLog in;
  in.TimeStamp = logs_bo::Timestamp();
  in.Tag = "access";
  // This entry is made without a Builder, so Source has to be created before its fields are set.
  in.Source.emplace();
  in.Source->Actor = logs_bo::Actor{"u1", "user", "Ann", "", "ann@x"};
  in.Source->Authentication = logs_bo::Authentication{"", "cloud"};
  in.Source->Target.push_back(logs_bo::Target{"bundle", "d", "iPad", "2", "apple_pass"});
  auto text = lib::utils::MarshalJSON(in);
  ASSERT_TRUE(text.has_value());
  logs_bo::SystemLog out;
  // Unmarshal returns an error that is empty on success, hence the check for false.
  ASSERT_FALSE(lib::records::Unmarshal(*text, out));
  EXPECT_EQ(out, in);
  // The first field of Authentication was left empty and must leave no key beside issuer.
  EXPECT_NE(text->find(R"("authentication":{"issuer":"cloud"})"), std::string::npos);
}

}  // namespace
}  // namespace pkg::system_builder
