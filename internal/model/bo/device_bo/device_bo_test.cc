/*
 * Pins the JSON forms of the device records by reading literal text and comparing what is written
 * back with the same text. Such a round trip catches a changed key order, a lost null or a key
 * that should have been left out. Further tests cover values of the wrong type and the lookup of
 * settings by key.
 */
#include "internal/model/bo/device_bo/device_bo.h"

#include <gtest/gtest.h>

#include "lib/records/codec.h"

namespace model::bo::device_bo {
namespace {

namespace rt = lib::records;

// Uses EXPECT because the ASSERT macros need a function that returns void. After a failure the
// caller still gets out, possibly half filled, and the test goes on.
template <class T>
T ReadOrFail(const std::string& text) {
  T out;
  auto err = rt::Unmarshal(text, out);
  EXPECT_FALSE(err) << err.Text() << " in " << text;
  return out;
}

// A failed write yields "", so the caller's comparison with the expected text fails as well.
template <class T>
std::string Write(const T& v) {
  auto text = rt::Marshal(v);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// The forms peers send and read, written back byte for byte.
TEST(DeviceRecordsTest, FixedFormsReadAndWriteBack) {
  // The start_time is 2^53 + 1, which a double cannot hold: passing through one would give
  // 9007199254740992.
  const std::string full =
      R"({"unique_id":"d1","name":"Front","alias":"","device_type":"access","model":"R2",)"
      R"("connected_qxh_id":"h1","location_id":"l1","location_name":"Door","firmware":"1.2","version":"3",)"
      R"("ip":"10.0.0.2","mac":"aa:bb","hw_type":"x","start_time":9007199254740993,"last_seen":5,)"
      R"("security_check":false,"source":"access","bom_rev":"B","guid":"g","need_advisory":true,)"
      R"("configs":[{"device_id":"d1","key":"door_entry_method","value":"in","tag":"t","name":"n","source":"s"}],)"
      R"("images":{"xs":"a","base":"b","animation":["c","d"]},"is_connected":true,"site_icon":"i","site_id":"s1"})";
  // The opposite case: optionals are null, while model, configs and the site keys are missing
  // altogether.
  const std::string bare =
      R"({"unique_id":"d2","name":"","alias":"","device_type":"camera","connected_qxh_id":"","location_id":"",)"
      R"("location_name":"","firmware":null,"version":null,"ip":null,"mac":null,"hw_type":null,"start_time":null,)"
      R"("last_seen":null,"security_check":null,"source":null,"bom_rev":null,"guid":null,"need_advisory":null,)"
      R"("images":{},"is_connected":false})";
  for (const auto& text : {full, bare}) EXPECT_EQ(Write(ReadOrFail<Device>(text)), text);

  Device d = ReadOrFail<Device>(full);
  ASSERT_TRUE(d.Site.has_value());
  EXPECT_EQ(d.Site->SiteID, "s1");
  EXPECT_EQ(d.Site->SiteName, "");
  EXPECT_EQ(d.StartTime, 9007199254740993);
  EXPECT_EQ(d.SecurityCheck, std::optional<bool>(false));
  EXPECT_FALSE(ReadOrFail<Device>(bare).Site.has_value());
  // One site key, even null, makes the site present.
  EXPECT_TRUE(ReadOrFail<Device>(R"({"site_name":null})").Site.has_value());

  // The 2.50 has to keep its trailing zero, so event_params must not reformat numbers on the way
  // through.
  const std::string push =
      R"({"event_type":"e","event_params":{"b":[1,2.50]},"user_ids":null,"mac_hash":"m","title":"t",)"
      R"("body":"b","click_action":"c","source":"s"})";
  EXPECT_EQ(Write(ReadOrFail<PushNotificationParam>(push)), push);
  const std::string mail = R"({"email":"a@b.c","template":"invite","args":null})";
  EXPECT_EQ(Write(ReadOrFail<SendEmailParam>(mail)), mail);
  const std::string link = R"({"id":"1","link":"https://x/y","standard_id_hash":"h","code":"c"})";
  EXPECT_EQ(Write(ReadOrFail<InvitationLink>(link)), link);
}

TEST(DeviceRecordsTest, WrongTypesFailTheRead) {
  // In turn: text for a flag, an object for a list, text for a number, a number for a site field,
  // which is caught in ReadFields, and an array in place of the device itself.
  for (const char* text : {R"({"is_connected":"yes"})", R"({"configs":{}})", R"({"start_time":"1"})",
                           R"({"site_id":7})", R"([])"}) {
    Device d;
    EXPECT_TRUE(rt::Unmarshal(text, d)) << text;
  }
}

TEST(DeviceRecordsTest, GetConfigByKeyTakesTheFirstExactMatch) {
  // The first entry differs only in its capital D, so getting "in" shows that case counts and that
  // the earlier of two equal keys wins.
  DeviceConfigs configs{{.Key = "Door_entry_method", .Value = "x"},
                        {.Key = kDoorEntryMethodKey, .Value = "in"},
                        {.Key = kDoorEntryMethodKey, .Value = "out"}};
  const DeviceConfig* c = configs.GetConfigByKey(kDoorEntryMethodKey);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Value, "in");
  // A mere prefix of a stored key is no match.
  EXPECT_EQ(configs.GetConfigByKey("door_entry"), nullptr);
  EXPECT_EQ(DeviceConfigs{}.GetConfigByKey(kDoorEntryMethodKey), nullptr);
}

}  // namespace
}  // namespace model::bo::device_bo
