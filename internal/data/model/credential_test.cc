/*
 * Pins down how the credential models turn stored values into text and back: status codes, card
 * type, provisioning mode and JSON metadata. The tests build the model objects in memory and need
 * no database. Most are tables of cases that put unknown, empty or malformed input beside the
 * valid values, because the fallback results are part of what is checked.
 */
#include <gtest/gtest.h>

#include "internal/data/model/user_asset_common.h"
#include "internal/data/model/user_asset_config.h"
#include "internal/data/model/user_asset_nfc.h"

namespace data::model {
namespace {

TEST(CredentialTest, NfcStatusTexts) {
  struct Case {
    int64_t status;
    const char* text;
  };
  // 0, 6 and -1 stand for values outside 1 to 5, which must all read as "non". The three ways of
  // getting the text have to agree.
  for (Case c : {Case{0, "non"}, Case{1, "assigned"}, Case{2, "deleted"}, Case{3, "loss"}, Case{4, "disabled"},
                 Case{5, "pending"}, Case{6, "non"}, Case{-1, "non"}}) {
    EXPECT_EQ(NFCStatus(c.status).String(), c.text) << c.status;
    EXPECT_EQ(ConvertNFCStatusToString(c.status), c.text) << c.status;
    UserAssetNfcData d;
    d.Status = c.status;
    // Without a subject, status 1 would read as "pending" here instead of "assigned".
    d.UserID = "u";
    EXPECT_EQ(d.GetNfcStatus(), c.text) << c.status;
  }
  // An assigned card without a subject reads as pending.
  UserAssetNfcData lone;
  lone.Status = NFCStatusAssigned;
  EXPECT_EQ(lone.GetNfcStatus(), "pending");
  // Only the derived text changes; the stored status keeps its value.
  EXPECT_EQ(lone.Status.String(), "assigned");
}

// Case and surrounding spaces count, and text that isn't recognised gives 0, the same as "non".
TEST(CredentialTest, NfcStatusParsesExactTextOnly) {
  struct Case {
    const char* text;
    int64_t status;
  };
  for (Case c : {Case{"assigned", 1}, Case{"deleted", 2}, Case{"loss", 3}, Case{"disabled", 4}, Case{"pending", 5},
                 Case{"Pending", 0}, Case{" pending", 0}, Case{"non", 0}, Case{"", 0}}) {
    EXPECT_EQ(NFCStatusStr(c.text).NFCStatus(), c.status) << c.text;
    EXPECT_EQ(NFCStatusStr(c.text).Int(), c.status) << c.text;
  }
}

// Unlike the NFC status, parsing here ignores case, but a leading space or a cut-off word still
// gives 0.
TEST(CredentialTest, CommonStatusTextAndParse) {
  EXPECT_EQ(CommonStatus(1).String(), "active");
  for (int64_t n : {0, 2, -1}) EXPECT_EQ(CommonStatus(n).String(), "non") << n;
  for (const char* t : {"active", "ACTIVE", "Active"}) EXPECT_EQ(ParseCommonStatus(t), CommonStatusActive) << t;
  for (const char* t : {" active", "inactive", "", "activ"}) EXPECT_EQ(ParseCommonStatus(t), 0) << t;
}

TEST(CredentialTest, CardTypeAndEasyProvisioning) {
  UserAssetNFC c;
  EXPECT_EQ(c.GetCardType(), "id_card");
  EXPECT_FALSE(c.IsEasyProvisionMode());
  c.QxCardPubKey = "pk";
  EXPECT_EQ(c.GetCardType(), "id_card");
  EXPECT_TRUE(c.IsEasyProvisionMode());
  // Cleared so that the next check depends on NeedProvision alone; either one is enough for easy
  // provisioning.
  c.QxCardPubKey.clear();
  c.NeedProvision = true;
  EXPECT_TRUE(c.IsEasyProvisionMode());
  c.QxCardID = "q1";
  EXPECT_EQ(c.GetCardType(), "qx_card");
  UserAssetNfcData d;
  d.QxCardID = "q1";
  EXPECT_EQ(d.GetCardType(), "qx_card");
  EXPECT_STREQ(UserAssetNfcData::TableName(), "user_asset_nfc");
  EXPECT_STREQ(UserAssetCommonData::TableName(), "user_asset_common");
}

TEST(CredentialTest, ConfigMetadataDecoding) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> app_key;  // nothing: no metadata
  };
  // An object without app_key still counts as metadata, with an empty key. Missing, empty or
  // invalid JSON, or an app_key that isn't a string, gives no metadata at all.
  for (const Case& c : {Case{std::nullopt, std::nullopt}, Case{std::string(R"({"app_key":"k1"})"), "k1"},
                        Case{std::string(R"({"other":1})"), ""}, Case{std::string("{}"), ""},
                        Case{std::string("not json"), std::nullopt}, Case{std::string(""), std::nullopt},
                        Case{std::string(R"({"app_key":5})"), std::nullopt}}) {
    UserAssetConfig cfg;
    if (c.stored) cfg.Metadata.Data = std::vector<uint8_t>(c.stored->begin(), c.stored->end());
    auto m = cfg.GetConfigMetadata();
    ASSERT_EQ(m.has_value(), c.app_key.has_value()) << c.stored.value_or("<null>");
    if (m) {
      EXPECT_EQ(m->AppKey, *c.app_key);
    }
  }
}

// A stored null reads without error and still counts as present. Text and bytes are both accepted,
// while an integer is refused as a stored form.
TEST(CredentialTest, MetadataReadErrors) {
  struct Case {
    const char* what;
    lib::pg::Value stored;
    std::string error;  // "" when it reads
  };
  Case cases[] = {
      {"null", lib::pg::Null{}, ""},
      {"object text", std::string(R"({"site_id":"s"})"), ""},
      {"object bytes", lib::pg::Bytes{'{', '}'}, ""},
      {"not json", std::string("{oops"), "decode metadata: syntax error"},
      {"an array", std::string("[1]"), "decode metadata: a JSON array is not an object"},
      {"another stored form", int64_t{5}, "failed to unmarshal JSONB value"},
  };
  for (const auto& c : cases) {
    Metadata m;
    lib::Error err = m.Scan(c.stored);
    EXPECT_EQ(err ? err.Text() : "", c.error) << c.what;
    if (!err) {
      EXPECT_TRUE(m.present()) << c.what;
    }
  }
  Metadata site;
  ASSERT_FALSE(site.Scan(std::string(R"({"site_id":"s"})")));
  EXPECT_EQ(site.GetSiteID(), "s");
}

}  // namespace
}  // namespace data::model
