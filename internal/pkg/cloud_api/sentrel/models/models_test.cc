/*
 * Tests the records by encoding, decoding and validating them and comparing the exact JSON and
 * error texts. A lib::Error converts to true on failure, so EXPECT_FALSE around a read or Validate
 * means that it succeeded. Failures are mostly compared by name through Names, which flattens an
 * error into its parts. The expected strings fix key order, the null or omitted form of absent
 * fields, and number spelling.
 */
#include "internal/pkg/cloud_api/sentrel/models/models.h"

#include <gtest/gtest.h>

#include "lib/records/errors.h"
#include "lib/context.h"

namespace pkg::cloud_api::sentrel::models {
namespace {

namespace rt = lib::records;

const Formats& F() { return Formats::Default(); }

// The names of the failures of a composite, in order ("" when err is no composite).
std::vector<std::string> Names(const lib::Error& err) {
  std::vector<std::string> out;
  for (const auto& e : rt::Flatten(err)) {
    auto ve = lib::As<rt::ValidationError>(e);
    // A failure of another type shows up as its text behind a question mark, so it makes the
    // comparison fail visibly instead of being lost.
    out.push_back(ve ? ve->name() : "?" + e.Text());
  }
  return out;
}

TEST(SentrelModelsTest, CardBodyKeepsItsAdditionalProperties) {
  PostIdentityNfcRegisterParamsBodyP0 body;
  body.DeviceMac = "aa:bb";
  EXPECT_EQ(*body.MarshalBinary(), R"({"device_mac":"aa:bb"})");
  // An absent required field is still encoded, as null.
  EXPECT_EQ(*PostIdentityNfcRegisterParamsBodyP0{}.MarshalBinary(), R"({"device_mac":null})");

  // 1.50 is chosen for its trailing zero, which would vanish if the number were converted and
  // printed again.
  auto extra = rt::ParseJSON(R"({"z":1.50,"a":{"k":[true,null]},"m":"x","device_mac":"shadow"})");
  ASSERT_TRUE(extra);
  // This also puts "shadow" under device_mac in the map, a clash that ReadJSON itself does not
  // create because it filters that key out.
  for (const auto& [k, v] : extra->object()) body.AdditionalProperties[k] = v;
  // The known key first, the others sorted; a second device_mac is not written.
  const std::string text = R"({"device_mac":"aa:bb","a":{"k":[true,null]},"m":"x","z":1.50})";
  EXPECT_EQ(*body.MarshalBinary(), text);

  PostIdentityNfcRegisterParamsBodyP0 back;
  // The same content in another key order must lead back to the same text.
  ASSERT_FALSE(back.UnmarshalBinary(R"({"z":1.50,"device_mac":"aa:bb","m":"x","a":{"k":[true,null]}})"));
  EXPECT_EQ(back.DeviceMac, "aa:bb");
  // Three and not four, as device_mac goes to its own field.
  ASSERT_EQ(back.AdditionalProperties.size(), 3u);
  EXPECT_EQ(back.AdditionalProperties.at("z").number_text(), "1.50");
  EXPECT_EQ(*back.MarshalBinary(), text);

  PostIdentityNfcRegisterParamsBodyP0 plain;
  ASSERT_FALSE(plain.UnmarshalBinary(R"({"device_mac":"m"})"));
  EXPECT_TRUE(plain.AdditionalProperties.empty());

  // A failed read leaves the record as it was.
  EXPECT_TRUE(back.UnmarshalBinary(R"({"device_mac":5,"q":1})"));
  // An array is not an object, and the next case has stray text after a complete object; both must
  // fail.
  EXPECT_TRUE(back.UnmarshalBinary(R"([1])"));
  EXPECT_TRUE(back.UnmarshalBinary(R"({"device_mac":"m"} x)"));
  EXPECT_EQ(*back.MarshalBinary(), text);

  EXPECT_EQ(Names(PostIdentityNfcRegisterParamsBodyP0{}.Validate(F())), std::vector<std::string>{"device_mac"});
  EXPECT_FALSE(body.Validate(F()));
}

TEST(SentrelModelsTest, ValidateGathersEveryFailureInOneComposite) {
  lib::Error err = PostIdentityFingerprintRegisterBody{}.Validate(F());
  auto composite = lib::As<rt::CompositeError>(err);
  // Stops the test here on a null pointer, because the next lines dereference it.
  ASSERT_NE(composite, nullptr) << err.Text();
  EXPECT_EQ(composite->errors().size(), 5u);
  EXPECT_EQ(composite->message(), "validation failure list");
  EXPECT_EQ(Names(err), (std::vector<std::string>{"deviceMac", "fpId", "sessionId", "timeoutSeconds", "userId"}));
  EXPECT_EQ(err.Text(),
            "validation failure list:\n"
            "deviceMac in body is required\n"
            "fpId in body is required\n"
            "sessionId in body is required\n"
            "timeoutSeconds in body is required\n"
            "userId in body is required");

  // The integer bounds, both ends; the limits themselves pass.
  PostIdentityFingerprintRegisterBody b;
  b.DeviceMac = "m";
  b.SessionID = "s";
  b.UserID = "u";
  b.FpID = kMaxInteger;
  b.TimeoutSeconds = kMinInteger;
  EXPECT_FALSE(b.Validate(F()));
  // One past each limit, 9007199254740992 and its negative, still fits easily in int64_t, so the
  // additions do not overflow.
  b.FpID = kMaxInteger + 1;
  b.TimeoutSeconds = kMinInteger - 1;
  err = b.Validate(F());
  EXPECT_EQ(err.Text(),
            "validation failure list:\n"
            "fpId in body should be less than or equal to 9007199254740991\n"
            "timeoutSeconds in body should be greater than or equal to -9007199254740991");

  EXPECT_EQ(Names(PostIdentityFingerprintQuitBody{}.Validate(F())),
            (std::vector<std::string>{"deviceMac", "sessionId"}));
  EXPECT_EQ(Names(GenericError{}.Validate(F())), (std::vector<std::string>{"error", "name"}));
  EXPECT_EQ(Names(PostIdentityNfcRegisterOKBody{}.Validate(F())), std::vector<std::string>{"session_id"});
  // The same empty record that fails Validate passes ContextValidate.
  EXPECT_FALSE(PostIdentityFingerprintRegisterBody{}.ContextValidate(lib::Context(), F()));
}

TEST(SentrelModelsTest, NestedFailuresAreNamedByTheirPath) {
  PostIdentityDeviceConfigsBody configs;
  EXPECT_EQ(Names(configs.Validate(F())), std::vector<std::string>{"devices"});
  // The null takes index 0, so the item with the incomplete beacon is devices.1. The item at index
  // 2 has no beacon either, but is not reported because the walk has already ended.
  ASSERT_FALSE(configs.UnmarshalBinary(R"({"devices":[null,{"ibeacon":{"major":1},"mac":"m"},{"mac":"n"}]})"));
  ASSERT_TRUE(configs.Devices);
  ASSERT_EQ(configs.Devices->size(), 3u);
  EXPECT_FALSE((*configs.Devices)[0].has_value());
  // Absent items are skipped; the first failing item ends the walk.
  EXPECT_EQ(Names(configs.Validate(F())),
            (std::vector<std::string>{"devices.1.ibeacon.minor", "devices.1.ibeacon.uuid"}));
  // Validation changed nothing: the null item is still there, and absent fields inside the items
  // are written as null.
  EXPECT_EQ(
      *configs.MarshalBinary(),
      R"({"devices":[null,{"ibeacon":{"major":1,"minor":null,"uuid":null},"mac":"m"},{"ibeacon":null,"mac":"n"}]})");
  // A successful read replaces the earlier three items, and a present but empty list is valid.
  ASSERT_FALSE(configs.UnmarshalBinary(R"({"devices":[]})"));
  EXPECT_FALSE(configs.Validate(F()));

  PostIdentityDeviceMacConfigsBody one;
  EXPECT_EQ(Names(one.Validate(F())), std::vector<std::string>{"ibeacon"});
  one.Ibeacon.emplace();
  // Only major is out of range, so exactly one path is expected.
  one.Ibeacon->Major = kMaxInteger + 1;
  one.Ibeacon->Minor = 2;
  one.Ibeacon->UUID = "u";
  EXPECT_EQ(Names(one.Validate(F())), std::vector<std::string>{"ibeacon.major"});
}

TEST(SentrelModelsTest, EnrolmentResultIsCheckedOnlyByValidate) {
  GetIdentityNfcSessionSessionIDOKBody body;
  // "Success" differs from the allowed value by its capital alone; reading accepts it and the text
  // is kept.
  ASSERT_FALSE(body.UnmarshalBinary(
      R"({"deviceMac":"m","nfcId":"n","result":"Success","sessionId":"s","token":"t","sysId":"y"})"));
  EXPECT_EQ(body.Result, "Success");
  EXPECT_EQ(body.Validate(F()).Text(),
            "validation failure list:\nresult in body should be one of [success provision_failed invalid_card]");
  // The loop leaves Result at its last value, invalid_card, which the encoding compared below
  // relies on.
  for (std::string_view ok : {kResultSuccess, kResultProvisionFailed, kResultInvalidCard}) {
    body.Result = std::string(ok);
    EXPECT_FALSE(body.Validate(F())) << ok;
  }
  // Fields that are not required are left out when empty.
  EXPECT_EQ(*body.MarshalBinary(),
            R"({"deviceMac":"m","nfcId":"n","result":"invalid_card","sessionId":"s","sysId":"y","token":"t"})");
  // cardV2PubKey, sysId and qxCardId are empty here too, yet are not reported because they are not
  // required.
  EXPECT_EQ(Names(GetIdentityNfcSessionSessionIDOKBody{}.Validate(F())),
            (std::vector<std::string>{"deviceMac", "nfcId", "result", "sessionId", "token"}));
}

TEST(SentrelModelsTest, ErrorBodyKeepsItsCauseAsSent) {
  GenericError e;
  // The 23-digit number is too large for int64_t and too long for a double to hold exactly, so it
  // survives only if the text is kept. The keys of cause come back sorted, a before b.
  ASSERT_FALSE(e.UnmarshalBinary(R"({"name":"N","cause":{"b":12345678901234567890123,"a":[0.10]},"error":"E"})"));
  EXPECT_EQ(*e.MarshalBinary(), R"({"cause":{"a":[0.10],"b":12345678901234567890123},"error":"E","name":"N"})");
  EXPECT_EQ(*GenericError{}.MarshalBinary(), R"({"error":null,"name":null})");
  // A text as cause fails the read, and the name from the earlier read must remain.
  EXPECT_TRUE(e.UnmarshalBinary(R"({"cause":"text"})"));
  EXPECT_EQ(e.Name, "N");
  // The type is spelled out because it cannot be deduced from nullptr.
  EXPECT_EQ(*MarshalBinary<GenericError>(nullptr), "");
  EXPECT_EQ(*MarshalBinary(&e), *e.MarshalBinary());
}

}  // namespace
}  // namespace pkg::cloud_api::sentrel::models
