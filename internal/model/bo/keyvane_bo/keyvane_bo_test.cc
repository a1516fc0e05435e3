/*
 * Checks how a stored pass row and its holder's directory record become the service record, and
 * how that record is written as JSON, read back, sorted and turned into log entities. The small
 * builders below make rows and holders with just the fields a case needs; each test then passes
 * them through ToWalletNfcBo or fills a record by hand. The last test starts one step earlier,
 * with the cloud's pass, and follows it through the table row into the same conversion.
 */
#include "internal/model/bo/keyvane_bo/keyvane_bo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/model/bo/identity_cloud_bo/identity_cloud_bo.h"
#include "internal/model/bo/tovel_bo/tovel_bo.h"
#include "lib/records/codec.h"

namespace model::bo::keyvane_bo {
namespace {

using data::model::Bundle;
using data::model::UserAssetKeyvane;
using std::chrono::seconds;

// Takes whole seconds since the Unix epoch, so At(0) is the epoch itself and At(1) is one second
// into 1970.
lib::pg::Timestamp At(int64_t unix) { return lib::pg::Timestamp(seconds(unix)); }

// The row carries one ACTIVE bundle whatever its status, so a converted record without bundles
// shows that the conversion dropped them, not that there were none.
UserAssetKeyvane Row(std::string status, std::string userId = "", std::string userStatus = "") {
  UserAssetKeyvane r;
  r.UniqueID = "p1";
  r.Status = data::model::KeyvaneStatus(std::move(status));
  r.UserId = std::move(userId);
  r.UserStatus = std::move(userStatus);
  r.Bundles = data::model::Bundles(std::vector<Bundle>{Bundle{.BundleId = "b1", .BundleStatus = "ACTIVE"}});
  return r;
}

// The id is the "u1" that rows with a holder use; only the directory status varies, and the names
// and addresses stay empty.
tovel_bo::User Holder(std::string status) {
  tovel_bo::User u;
  u.UserId = "u1";
  u.UserStatus = std::move(status);
  return u;
}

// One row of the table below: the input row and optional holder, then the status, flags and
// bundles expected. The bundles field tells whether the single bundle made by Row survives.
struct FlagCase {
  const char* name;
  UserAssetKeyvane row;
  std::optional<tovel_bo::User> user;
  const char* shown;
  ButtonSettings flags;  // resuming, unassigned, suspended, assigned
  bool bundles;
};

TEST(WalletNfcRecord, ActionFlagsAndVisibleStatus) {
  const int64_t activated = 1700000000;
  // Takes the row by value and returns the changed copy, so a case can add an activation time
  // inside its initialiser.
  auto withActivation = [](UserAssetKeyvane r, std::optional<lib::pg::Timestamp> t) {
    r.ActivatedAt = t;
    return r;
  };
  // Flags that a case doesn't name stay false, so each comparison also proves that no other action
  // is offered. The first case pairs an UNLINK row with an ACTIVE directory record: the row's own
  // user status decides, and the pass shows DISABLED.
  const std::vector<FlagCase> cases = {
      {"unlinked active holder shows disabled, no bundles, no action", Row("ACTIVE", "u1", "UNLINK"), Holder("ACTIVE"),
       "DISABLED", {}, false},
      {"unlinked expired shows disabled", Row("EXPIRED", "u1", "UNLINK"), std::nullopt, "DISABLED", {}, false},
      {"unlinked inactive keeps its status but loses bundles", Row("INACTIVE", "", "UNLINK"), std::nullopt, "INACTIVE",
       {.SupportAssigned = true}, false},
      {"suspended without holder never activated is assignable", Row("SUSPENDED"), std::nullopt, "SUSPENDED",
       {.SupportAssigned = true}, true},
      {"suspended without holder once activated offers nothing",
       withActivation(Row("SUSPENDED"), At(activated)), std::nullopt, "SUSPENDED", {}, true},
      {"suspended of a deactivated holder offers no resume", Row("SUSPENDED", "u1"), Holder("DEACTIVATED"), "SUSPENDED",
       {}, true},
      {"suspended without a user record offers no resume", Row("SUSPENDED", "u1"), std::nullopt, "SUSPENDED", {}, true},
      {"suspended of an active holder resumes", Row("SUSPENDED", "u1"), Holder("ACTIVE"), "SUSPENDED",
       {.SupportResuming = true}, true},
      {"pending with holder unassignable until activated", Row("PENDING", "u1"), Holder("ACTIVE"), "PENDING",
       {.SupportUnassigned = true}, true},
      {"pending with holder once activated", withActivation(Row("PENDING", "u1"), At(activated)), Holder("ACTIVE"),
       "PENDING", {}, true},
      {"activation in 1970 counts as never", withActivation(Row("PENDING", "u1"), At(1)), Holder("ACTIVE"), "PENDING",
       {.SupportUnassigned = true}, true},
      {"activation at the zero instant counts as never", withActivation(Row("PENDING", "u1"), lib::pg::Timestamp{}),
       Holder("ACTIVE"), "PENDING", {.SupportUnassigned = true}, true},
      {"active suspends", Row("ACTIVE", "u1"), Holder("ACTIVE"), "ACTIVE", {.SupportSuspended = true}, true},
      {"inactive assignable", Row("INACTIVE"), std::nullopt, "INACTIVE", {.SupportAssigned = true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty when the case has no holder. Otherwise it points into the case itself, which
    // outlives the conversion, so nothing is copied or owned here.
    std::vector<const tovel_bo::User*> users;
    if (c.user) users.push_back(&*c.user);
    WalletNfc n = ToWalletNfcBo(&c.row, users);
    EXPECT_EQ(n.Status, c.shown);
    EXPECT_EQ(n.ButtonSettings, c.flags);
    EXPECT_EQ(n.Bundles.size(), c.bundles ? 1u : 0u);
  }
}

// Converts one row twice, changing the row and the holder in between, so that both sides of each
// fallback are seen.
TEST(WalletNfcRecord, ConversionCopiesTheRowAndTheHolder) {
  UserAssetKeyvane r = Row("ACTIVE", "u1");
  r.CardName.Data = "Front door";
  r.CardId = "0042";
  r.AccessInstanceId = "inst";
  r.ExpiredAt = At(1900000000);
  r.ActivatedAt = At(0);
  r.LastActivity = At(1800000000);
  r.CardConfig = data::model::CardConfig{.CardConfigurationId = "cc", .GooglePassSignedUrl = "url"};
  // Added behind the ACTIVE bundle from Row, so two bundles go in and the filter has to pick one
  // by status.
  r.Bundles.items().push_back(Bundle{.BundleId = "off", .BundleStatus = "DISABLED"});
  tovel_bo::User u = Holder("ACTIVE");
  u.Name = "Ann";
  u.AvatarRelativePath = "avatar.png";
  u.Email = "ann@example.com";
  u.UserEmail = "ann.alt@example.com";

  // The row has no address yet, so UserEmail falls back to the holder's UserEmail while Email
  // takes the holder's Email. The two differ on purpose: GetUserEmail must return the latter.
  WalletNfc n = ToWalletNfcBo(&r, {&u});
  EXPECT_EQ(n.CardName, "Front door");
  EXPECT_EQ(n.CardConfigurationId, "cc");
  EXPECT_EQ(n.GooglePassSignedUrl, "url");
  ASSERT_EQ(n.Bundles.size(), 1u);  // the disabled bundle is left out
  EXPECT_EQ(n.Bundles[0].BundleId, "b1");
  ASSERT_TRUE(n.ExpiredAt);
  EXPECT_EQ(n.ExpiredAt->Unix(), 1900000000);
  EXPECT_FALSE(n.ActivatedAt);  // the epoch is no activation
  EXPECT_EQ(n.LastActivity.Unix(), 1800000000);
  EXPECT_EQ(n.UserName, "Ann");
  EXPECT_EQ(n.UserAvatar, "avatar.png");
  EXPECT_EQ(n.UserEmail, "ann.alt@example.com");  // the row had none
  EXPECT_EQ(n.GetUserEmail(), "ann@example.com");

  // With an address on the row and an SSO picture on the holder, both choices flip: the row's
  // address beats the directory's, and the SSO picture beats the relative avatar path.
  r.UserEmail.Data = "own@example.com";
  u.SsoPicture = "sso.png";
  n = ToWalletNfcBo(&r, {&u});
  EXPECT_EQ(n.UserEmail, "own@example.com");
  EXPECT_EQ(n.UserAvatar, "sso.png");
  n.BuildUserInfo(u);  // the directory's address replaces the pass's here
  EXPECT_EQ(n.UserEmail, "ann.alt@example.com");

  // A missing row gives a default record, and a null pointer in the user list counts as no holder,
  // so callers may pass a failed lookup straight on.
  EXPECT_EQ(ToWalletNfcBo(nullptr), WalletNfc{});
  EXPECT_TRUE(ToWalletNfcBo(&r, {nullptr}).UserName.empty());
  // Removes "b1" and leaves only the disabled "off", so the filter now has nothing to keep.
  r.Bundles.items().erase(r.Bundles.items().begin());
  EXPECT_TRUE(ToWalletNfcBo(&r).Bundles.empty());  // only disabled ones: empty
}

// Compares the whole text, so a change in key order, a renamed key or a newly omitted empty value
// fails here.
TEST(WalletNfcRecord, JsonKeysInOrderAndReadBack) {
  WalletNfc n;
  n.UniqueId = "p1";
  n.Status = "ACTIVE";
  n.Bundles.push_back(Bundle{.BundleId = "b1", .DeviceType = 1, .BundleStatus = "ACTIVE", .Source = "apple"});
  n.ButtonSettings.SupportSuspended = true;
  n.LastActivity = DateTime::FromUnix(1800000000);
  std::string json = *n.MarshalJSON();
  // expired_at, activated_at and previous_status are unset and thus missing, while other empty
  // strings are written as "". The time 1800000000 comes out in UTC with three digits of
  // milliseconds.
  EXPECT_EQ(json,
            R"({"unique_id":"p1","credential_id":"","user_id":"","user_status":"","user_name":"","user_avatar":"",)"
            R"("email":"","user_email":"","organization_type":"","card_name":"","card_id":"","status":"ACTIVE",)"
            R"("last_activity":"2027-01-15T08:00:00.000Z","bundles":[{"bundle_id":"b1","device_id":"","device_type":1,)"
            R"("device_name":"","bundle_status":"ACTIVE","access_token_hash":"","source":"apple","user_id":""}],)"
            R"("card_type":"","card_configuration_id":"","card_template_id":"","sharing_instance_id":"",)"
            R"("provisioning_credential_id":"","environment_id":"","google_pass_id":"","google_pass_signed_url":"",)"
            R"("button_settings":{"support_resuming":false,"support_unassigned":false,"support_suspended":true,)"
            R"("support_assigned":false},"access_instance_id":""})");
  // Fills two of the keys left out above so that the round trip covers them; ExpiredAt stays
  // absent and must still be absent after reading.
  n.ActivatedAt = DateTime::FromUnix(1700000000);
  n.PreviousStatus = "PENDING";
  WalletNfc back;
  // Unmarshal returns an error that is true on failure, so false here means the text was read.
  ASSERT_FALSE(lib::records::Unmarshal(*n.MarshalJSON(), back));
  EXPECT_EQ(back, n);
  EXPECT_TRUE(back.IsActived());
}

TEST(WalletNfcRecord, SortByStatusRankThenNameWithoutCase) {
  auto pass = [](std::string status, std::string name, std::string id = "") {
    WalletNfc n;
    n.Status = std::move(status);
    n.CardName = std::move(name);
    n.CardId = std::move(id);
    return n;
  };
  // PENDING ranks before ACTIVE, and ACTIVE before INACTIVE. Within PENDING, "a" must precede "Z";
  // a plain byte comparison would reverse them, since 'Z' is 90 and 'a' is 97.
  WalletNfcs list = {pass("INACTIVE", "b"), pass("PENDING", "Z"), pass("PENDING", "a"), pass("ACTIVE", "", "0042")};
  Sort(list);
  std::vector<std::string> names;
  // Uses the same fallback as the sort key, so the pass without a card name appears as "0042".
  for (const auto& n : list) names.push_back(n.CardName.empty() ? n.CardId : n.CardName);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "Z", "0042", "b"}));

  // DISABLED comes first although its name "z" is the last of the three, which shows that rank
  // outweighs name. The order of the other two is not asserted.
  list = {pass("DELETED", "a"), pass("UNLINK", "b"), pass("DISABLED", "z")};
  Sort(list);
  EXPECT_EQ(list[0].Status, "DISABLED");

  // Entities follow the sorted list, so the first one belongs to the DISABLED pass named "z". The
  // size is asserted first because the lines after it index into the result.
  auto entities = GetSystemlogEntities(list);
  ASSERT_EQ(entities.size(), 3u);
  EXPECT_EQ(entities[0]->Type, "wallet_nfc");
  EXPECT_EQ(entities[0]->DisplayName, "z");
  EXPECT_EQ(GetSystemlogEntity(nullptr), std::nullopt);
  EXPECT_EQ(pass("ACTIVE", "", "0042").GetSystemlogEntity().DisplayName, "0042");
}

// A zero time from the cloud becomes an absent column, but a time of 1 is stored as it is. Hiding
// such an early activation is left to ToWalletNfcBo, as the end of the test shows.
TEST(CloudKeyvaneRecord, ToDBModelKeepsZeroTimesAbsent) {
  identity_cloud_bo::CloudKeyvane c;
  c.UniqueId = "p1";
  c.ExpiredAt = 0;
  c.ActivatedAt = 1;
  c.CardOrgType = "ENTERPRISE";
  c.CardName = "Front";
  c.Status = "PENDING";
  c.UserId = "u1";
  c.Bundles = {Bundle{.BundleId = "b1", .BundleStatus = "ACTIVE"}};
  UserAssetKeyvane row = c.ToDBModel("inst");
  EXPECT_FALSE(row.ExpiredAt);
  ASSERT_TRUE(row.ActivatedAt);
  EXPECT_EQ(*row.ActivatedAt, At(1));  // 1970-01-01T00:00:01Z
  EXPECT_EQ(row.OrganizationType, "ENTERPRISE");
  EXPECT_EQ(row.AccessInstanceId, "inst");
  // Data is itself optional: the row must hold an empty address rather than none, although the
  // cloud pass was given no address here.
  ASSERT_TRUE(row.UserEmail.Data);  // set, also when empty
  EXPECT_EQ(*row.UserEmail.Data, "");
  ASSERT_TRUE(row.EncryptData);
  EXPECT_EQ(row.EncryptData->Order, "F");
  // The record then hides the activation of 1970: still unassignable.
  WalletNfc n = ToWalletNfcBo(&row);
  EXPECT_FALSE(n.ActivatedAt);
  // No directory record was passed, so offering to unassign a pending pass rests on the row alone,
  // unlike resuming a suspended one, which needs an active holder's record.
  EXPECT_TRUE(n.ButtonSettings.SupportUnassigned);
}

}  // namespace
}  // namespace model::bo::keyvane_bo
