/*
 * Checks the wallet-pass conversions by building records field by field, converting them and
 * comparing the result with exact JSON or with an expected record. Results in API form go through
 * MarshalBinary, so the tests pin key names, key order and which empty members are left out, as
 * well as the values. The provisioning push runs the other way and is compared record by record.
 * Absent entries are mixed into the optional lists to show that they are dropped while the order
 * of the rest stays.
 */
#include "internal/model/co/keyvane_co/keyvane_co.h"

#include <gtest/gtest.h>

#include <string>

namespace model::co::keyvane_co {
namespace {

namespace kbo = model::bo::keyvane_bo;
using lib::records::DateTime;

// A failed marshal is reported with its error text and gives an empty string, so the calling test
// goes on and its comparison fails as well.
std::string Json(const spec::models::Keyvane& k) {
  auto j = k.MarshalBinary();
  EXPECT_TRUE(j) << j.error().Text();
  return j ? *j : "";
}

// Searches the text for the quoted key with its colon, so a value that equals the key's name does
// not count. It would also find the key inside a nested object.
bool HasKey(const std::string& json, const std::string& key) {
  return json.find("\"" + key + "\":") != std::string::npos;
}

// Pins the two extremes, a pass with next to nothing set and one with nearly everything. A field
// added to the API form changes the second text once it is filled here.
TEST(KeyvaneCoTest, PassesInApiForm) {
  kbo::WalletNfc bare;
  bare.UniqueId = "p-bare";
  bare.Status = "INACTIVE";
  kbo::WalletNfc full;
  full.UniqueId = "p-full";
  full.CredentialId = "cred";
  full.UserId = "u1";
  full.UserStatus = "ACTIVE";
  full.UserName = "Ann";
  full.UserAvatar = "/a.png";
  full.Email = "ann@dir";
  full.UserEmail = "ann@pass";
  full.OrganizationType = "ENTERPRISE";
  full.CardName = "Ann's card";
  full.CardId = "C-1";
  full.CardType = "EMPLOYEE";
  full.Status = "EXPIRED";
  full.PreviousStatus = "ACTIVE";
  full.CardConfigurationId = "cc";
  full.CardTemplateId = "ct";
  full.SharingInstanceId = "si";
  full.ProvisioningCredentialId = "pc";
  full.EnvironmentId = "env";
  full.GooglePassId = "gp";
  full.GooglePassSignedUrl = "https://g/x";
  // Set only to show that it is dropped: the expected JSON has no access_instance_id.
  full.AccessInstanceId = "not-carried";
  // Given at +02:00 with six fraction digits. The output keeps the offset instead of turning to
  // UTC, and cuts .123456 to .123.
  full.ActivatedAt = *DateTime::Parse("2024-05-01T10:30:00.123456+02:00");
  full.ExpiredAt = DateTime::FromUnix(1714552200);
  // Sixty seconds after ExpiredAt plus 5,000,000 nanoseconds, which is 5 milliseconds, so it is
  // written as 08:31:00.005Z.
  full.LastActivity = DateTime::FromUnix(1714552260, 5000000);
  data::model::Bundle b;
  b.BundleId = "b1";
  b.DeviceId = "d1";
  b.DeviceType = 3;
  b.DeviceName = "Watch";
  b.BundleStatus = "ACTIVE";
  b.Reason = "R";
  b.AccessToken = "tok";
  b.AccessTokenHash = "h1";
  b.Source = "apple";
  b.UserId = "u1";
  // The second bundle has an id alone, so its JSON shows that empty texts and a device type of 0
  // are left out of a bundle.
  full.Bundles = {b, data::model::Bundle{.BundleId = "b2"}};
  full.ButtonSettings.SupportSuspended = true;
  full.ButtonSettings.SupportResuming = true;

  auto api = FromKeyvane({bare, full});
  ASSERT_EQ(api.size(), 2u);
  // Both entries are optionals and are dereferenced below, so the test must stop here if either is
  // absent.
  ASSERT_TRUE(api[0] && api[1]);
  // The pass without anything optional: empty bundles and buttons, no times, no previous status.
  EXPECT_EQ(Json(*api[0]),
            R"({"bundles":[],"button_settings":{},"status":"INACTIVE","unique_id":"p-bare"})");
  // The stored form of every field, pinned: times in their own offset with three fraction digits.
  EXPECT_EQ(Json(*api[1]),
            R"({"activated_at":"2024-05-01T10:30:00.123+02:00","bundles":[{"access_token":"tok",)"
            R"("access_token_hash":"h1","bundle_id":"b1","bundle_status":"ACTIVE","device_id":"d1",)"
            R"("device_name":"Watch","device_type":3,"reason":"R","source":"apple","user_id":"u1"},)"
            R"({"bundle_id":"b2"}],"button_settings":{"support_resuming":true,"support_suspended":true},)"
            R"("card_configuration_id":"cc","card_id":"C-1","card_name":"Ann's card","card_template_id":"ct",)"
            R"("card_type":"EMPLOYEE","credential_id":"cred","email":"ann@dir","environment_id":"env",)"
            R"("expired_at":"2024-05-01T08:30:00.000Z","google_pass_id":"gp","google_pass_signed_url":"https://g/x",)"
            R"("last_activity":"2024-05-01T08:31:00.005Z","organization_type":"ENTERPRISE",)"
            R"("previous_status":"ACTIVE","provisioning_credential_id":"pc","sharing_instance_id":"si",)"
            R"("status":"EXPIRED","unique_id":"p-full","user_avatar":"/a.png","user_email":"ann@pass",)"
            R"("user_id":"u1","user_name":"Ann","user_status":"ACTIVE"})");
}

// Walks the boundary of the time rule with the same value in all three time fields, since each
// must follow it. Half a second after the epoch still has 0 whole seconds and is left out; 1
// second is written.
TEST(KeyvaneCoTest, PassTimesAtOrBeforeTheEpochAreLeftOut) {
  struct Case {
    const char* name;
    std::optional<DateTime> t;
    bool written;
  } cases[] = {
      {"absent", std::nullopt, false},
      {"zero time", DateTime(), false},
      {"before the epoch", DateTime::FromUnix(-86400), false},
      {"the epoch", DateTime::Epoch(), false},
      {"half a second after the epoch", DateTime::FromUnix(0, 500000000), false},
      {"one second after the epoch", DateTime::FromUnix(1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kbo::WalletNfc n;
    n.ActivatedAt = c.t;
    n.ExpiredAt = c.t;
    // LastActivity is not optional, so the absent case uses the zero time here and must be left
    // out just the same.
    n.LastActivity = c.t.value_or(DateTime());
    const std::string j = Json(*FromKeyvane({n}).at(0));
    EXPECT_EQ(HasKey(j, "activated_at"), c.written) << j;
    EXPECT_EQ(HasKey(j, "expired_at"), c.written) << j;
    EXPECT_EQ(HasKey(j, "last_activity"), c.written) << j;
  }
}

TEST(KeyvaneCoTest, SettingsWriteTheExpiryFiguresAlsoAtZero) {
  // An all-default setting: the three figures appear as 0, while the empty texts, the false flags
  // and the zero assignable_cards are left out.
  auto zero = FromKeyvaneSetting({}).MarshalBinary();
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, R"({"expired_pass_count":0,"expiring_pass_count":0,"expiring_soon_time":0})");

  kbo::WalletNfcSetting s;
  s.AccessInstanceId = "inst";
  s.OrganizationType = "ENTERPRISE";
  s.ServiceOwner = "owner";
  s.ShowInstallTip = true;
  s.AgreedTerms = true;
  s.ExpressMode = true;
  s.AssignableCards = 4;
  s.ExpiringSoonTime = 1714552200;
  s.ExpiredPassCount = 2;
  s.ExpiringPassCount = 3;
  auto full = FromKeyvaneSetting(s).MarshalBinary();
  ASSERT_TRUE(full);
  EXPECT_EQ(*full,
            R"({"access_instance_id":"inst","agreed_terms":true,"assignable_cards":4,"expired_pass_count":2,)"
            R"("expiring_pass_count":3,"expiring_soon_time":1714552200,"express_mode":true,)"
            R"("organization_type":"ENTERPRISE","service_owner":"owner"})");
}

// A bare and a full pass with an absent one between them: three go in, two come out, and the full
// one moves up to index 1.
TEST(KeyvaneCoTest, ProvisioningPush) {
  spec::models::KeyvaneProvision bare;
  bare.UniqueID = "p1";
  spec::models::KeyvaneProvision full;
  full.UniqueID = "p2";
  full.UserID = "u2";
  full.CardID = "C-2";
  full.CardName = "Bo";
  full.CardType = "EMPLOYEE";
  full.Status = "ACTIVE";
  full.AccessInstanceID = "inst";
  full.CardConfigurationID = "cc";
  full.CardTemplateID = "ct";
  full.SharingInstanceID = "si";
  full.ProvisioningCredentialID = "pc";
  full.EnvironmentID = "env";
  full.GooglePassID = "gp";
  full.GooglePassSignedURL = "url";
  spec::models::Bundle b;
  b.BundleID = "b1";
  b.DeviceID = "d1";
  b.DeviceType = 1;
  b.DeviceName = "Phone";
  b.BundleStatus = "ACTIVE";
  b.Reason = "R";
  b.AccessToken = "tok";
  b.AccessTokenHash = "h";
  b.Source = "google";
  // Differs from the pass's own user u2, so the expected empty user id shows that the bundle's
  // value is dropped and not replaced by the pass's.
  b.UserID = "someone-else";
  // The absent second bundle must vanish, leaving the single bundle expected in want2.
  full.Bundles = std::vector<std::optional<spec::models::Bundle>>{b, std::nullopt};

  auto got = FromProvsionRequest({bare, std::nullopt, full});
  ASSERT_EQ(got.size(), 2u);
  kbo::ProvisionKeyvane want1;
  want1.UniqueId = "p1";
  EXPECT_EQ(got[0], want1);  // a configuration of empty texts, no bundles
  kbo::ProvisionKeyvane want2;
  want2.UniqueId = "p2";
  want2.UserId = "u2";
  want2.CardId = "C-2";
  want2.CardName = "Bo";
  want2.CardType = "EMPLOYEE";
  want2.Status = "ACTIVE";
  want2.AccessInstanceId = "inst";
  // Filled by position, so the order must follow the member order of the configuration type. Each
  // text differs, which makes two swapped ids fail the comparison.
  want2.CardConfig = {"cc", "ct", "si", "pc", "env", "gp", "url"};
  // The last, empty text is the bundle's user id, which was pushed as "someone-else".
  want2.Bundles = {{"b1", "d1", 1, "Phone", "ACTIVE", "R", "tok", "h", "google", ""}};
  EXPECT_EQ(got[1], want2);
}

// Covers an entry with operator and target, one whose operator has no time, and one with neither,
// where both objects are left out of the JSON.
TEST(KeyvaneCoTest, ChangeLog) {
  kbo::WalletNfcLog timed;
  timed.WalletNfcId = "p1";
  timed.Operator = kbo::WalletNfcOperator{"ASSIGN", DateTime::FromUnix(1714552200), "admin", "Admin", "/ad.png"};
  // The device type is the number 3 here but is written as the text "3" in the API form.
  timed.Target = kbo::WalletNfcTarget{"u1", "Ann", "Ann's card", 3};
  kbo::WalletNfcLog untimed;
  untimed.WalletNfcId = "p1";
  untimed.Operator = kbo::WalletNfcOperator{.Action = "SUSPEND"};
  kbo::WalletNfcLog bare;
  bare.WalletNfcId = "p1";

  // The vector type is spelled out to choose the overload that takes optional entries. Of the four
  // entries the absent one is skipped, so three remain.
  auto got = FromWalletNfcLogs(std::vector<std::optional<kbo::WalletNfcLog>>{timed, std::nullopt, untimed, bare});
  ASSERT_EQ(got.size(), 3u);
  std::vector<std::string> json;
  // An absent entry or a failed marshal becomes a marker text, so it shows up as a mismatch in the
  // comparison below instead of being dereferenced.
  for (const auto& l : got) json.push_back(l ? l->MarshalBinary().value_or("?") : "absent");
  EXPECT_EQ(json, (std::vector<std::string>{
                      R"({"operator":{"action":"ASSIGN","time":"2024-05-01T08:30:00.000Z","user_avatar":"/ad.png",)"
                      R"("user_id":"admin","user_name":"Admin"},"target":{"bundle_device_type":"3","card_name":"Ann's card","user_id":"u1",)"
                      R"("user_name":"Ann"},"wallet_nfc_id":"p1"})",
                      R"({"operator":{"action":"SUSPEND","time":"0001-01-01T00:00:00.000Z"},"wallet_nfc_id":"p1"})",
                      R"({"wallet_nfc_id":"p1"})",
                  }));
  // The service's own list holds no absent entry.
  EXPECT_EQ(FromWalletNfcLogs(std::vector<kbo::WalletNfcLog>{timed, untimed}).size(), 2u);
}

}  // namespace
}  // namespace model::co::keyvane_co
