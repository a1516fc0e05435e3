// The card records' small methods and their conversions to and from the API.
#include "internal/model/co/nfc_co/nfc_co.h"

#include <gtest/gtest.h>

namespace model::co::nfc_co {
namespace nfc_co_test {

using model::bo::nfc_bo::NfcData;
using model::bo::nfc_bo::NfcRecord;
using model::bo::nfc_bo::UserNfc;

TEST(NfcRecords, DisplayIdsAndStates) {
  // A shown id is 100000 plus the number, so "100007" gives 7. Anything else gives 0: a value at
  // or below the base, an empty text, or one with a stray character, even a trailing blank.
  const std::pair<std::string, int64_t> cases[] = {
      {"100001", 1}, {"100007", 7}, {"100000", 0}, {"42", 0}, {"", 0}, {"10000x", 0}, {"-5", 0}, {"100001 ", 0}};
  for (const auto& [text, want] : cases) {
    UserNfc n;
    n.DisplayId = text;
    EXPECT_EQ(n.GetDisplayId(), want) << text;
  }
  EXPECT_EQ(model::bo::nfc_bo::ShownDisplayId(7), "100007");
  EXPECT_EQ(data::model::NFCStatusStr("pending").Int(), 5);
  // Status names are matched by exact case; an unknown name gives 0 instead of an error.
  EXPECT_EQ(data::model::NFCStatusStr("Pending").Int(), 0);
  // With only the token set, GetID gives the token.
  UserNfc byToken;
  byToken.Token = "t1";
  EXPECT_EQ(byToken.GetID(), "t1");
}

// The two cards differ in user, type and status, so each expectation shows which side a value was
// taken from.
TEST(NfcRecords, ChangeRecordsNameTheRightSubject) {
  NfcData from, to;
  from.UserID = "old";
  from.UserType = "VISITOR";
  from.SiteID = "s1";
  from.Status = "assigned";
  from.Source = "reader";
  to.UserID = "new";
  to.UserType = "USER";
  to.Status = "pending";
  to.Token = "tok";
  to.UniqueId = "card-1";
  to.Alias = "Front";
  NfcRecord unbind;
  // Unbinding is recorded for the user who loses the card, so the user and the site come from the
  // card before the change. The statuses "assigned" and "pending" are stored as 1 and 5.
  unbind.SetChanges("actor", "unbind", from, to);
  EXPECT_EQ(unbind.UserId, "old");
  EXPECT_EQ(unbind.SiteID, "s1");
  EXPECT_EQ(unbind.FromStatus, 1);
  EXPECT_EQ(unbind.ToStatus, 5);
  EXPECT_EQ(unbind.Source, "reader");
  // Registering is recorded for the user who gets the card, so the user comes from the card after
  // the change. That card has no site, and the "s1" of the card before is not used.
  NfcRecord reg;
  reg.SetChanges("actor", "register", from, to);
  EXPECT_EQ(reg.UserId, "new");
  EXPECT_EQ(reg.UniqueId, "card-1");

  auto row = reg.ToModel();
  EXPECT_EQ(row.Type, "nfc");
  EXPECT_EQ(row.AssetID, "card-1");
  EXPECT_EQ(row.ActorID, "actor");
  EXPECT_EQ(row.Action.String(), "register");
  // Empty site and device stay out; source comes from the card before.
  EXPECT_EQ(row.AdditionalAttributes.String(), R"({"alias":"Front","user_type":"USER","source":"reader"})");
  // With an empty card before the change there is no source, so that key is left out too.
  NfcRecord bare;
  bare.SetChanges("a", "add", NfcData{}, to);
  EXPECT_EQ(bare.ToModel().AdditionalAttributes.String(), R"({"alias":"Front","user_type":"USER"})");
}

// Follows one card through the event JSON and the API record, then checks the request conversions
// and the time helper.
TEST(NfcConversions, EventJsonAndApiRecords) {
  NfcData n;
  n.UniqueId = "u1";
  n.QxCardPubKey = "pub";
  n.Status = "assigned";
  n.LastActivity = 1700000000;
  auto json = n.MarshalJSON();
  ASSERT_TRUE(json);
  // Empty members are left out, but both times are written even when unset, as the zero date-time.
  // The last activity stays a plain number.
  EXPECT_EQ(*json, R"({"unique_id":"u1","create_time":"0001-01-01T00:00:00.000Z","last_activity":1700000000,)"
                   R"("qx_card_pub_key":"pub","status":"assigned","update_time":"0001-01-01T00:00:00.000Z"})");
  // This card has a QxCardPubKey but no QxCardID.
  EXPECT_TRUE(n.IsEasyProvisionMode());
  auto api = FromNfcData(n);
  EXPECT_EQ(api.CardType, "id_card");
  EXPECT_FALSE(api.User);
  model::bo::tovel_bo::User user;
  user.UserId = "person-1";
  user.SsoUuid = "sso";
  n.User = user;
  // Setting this id is what turns the card type from "id_card" above into "qx_card" below.
  n.QxCardID = "qx";
  api = FromNfcData(n);
  ASSERT_TRUE(api.User);
  EXPECT_EQ(api.User->UserID, "person-1");
  EXPECT_EQ(api.User->WorkerID, "person-1");
  EXPECT_EQ(api.User->SsoID, "sso");
  EXPECT_EQ(api.CardType, "qx_card");

  spec::models::CreateNfcRequest c;
  c.Token = "t";
  c.DisplayID = 0;
  c.UserID = "not carried";
  EXPECT_FALSE(FromCreateNfcRequest(c).DisplayID);
  c.DisplayID = 12;
  EXPECT_EQ(FromCreateNfcRequest(c).DisplayID, 12);
  spec::models::UpdateNfcRequest u;
  u.Alias = "a";
  auto params = FromUpdateRequest(u);
  EXPECT_EQ(params.Alias, "a");
  // Only Alias was set in the request, so members that were not sent must stay absent.
  EXPECT_FALSE(params.UserId);
  EXPECT_FALSE(params.AssetId);

  EXPECT_TRUE(nfcUnixToStrfmtDateTime(0).IsZero());
  EXPECT_TRUE(nfcUnixToStrfmtDateTime(-1).IsZero());
  EXPECT_EQ(nfcUnixToStrfmtDateTime(1).Unix(), 1);
}

}  // namespace nfc_co_test
}  // namespace model::co::nfc_co
