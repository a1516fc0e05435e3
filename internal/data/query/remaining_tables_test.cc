// The face, fingerprint, change-record, wallet-pass and Bluetooth tables: their
// records, JSON columns and helpers, and their table objects on the shipped schema.
#include <gtest/gtest.h>

#include "internal/data/cfgs/test_schema.h"
#include "internal/data/query/leveldb.h"
#include "internal/data/query/user_asset.h"
#include "internal/data/query/user_asset_common.h"
#include "internal/data/query/user_asset_config.h"
#include "internal/data/query/user_asset_face.h"
#include "internal/data/query/user_asset_fingerprint.h"
#include "internal/data/query/user_asset_keyvane.h"
#include "internal/data/query/user_asset_nfc.h"
#include "internal/data/query/user_asset_record.h"
#include "internal/data/query/user_bt.h"
#include "lib/records/codec.h"

namespace data::query {
namespace {

using lib::pg::Bytes;
using model::Bundle;
using model::Bundles;
using model::CardConfig;
using model::KeyvaneStatus;
using pkg::valuer::CipherText;
using pkg::valuer::CipherTextByte;

// Text and B copy whole ranges, so bytes of value zero inside the data survive the conversion.
std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A failed Marshal yields its error text in angle brackets, so a comparison fails with the cause
// on view and no empty result is dereferenced.
template <class T>
std::string Json(const T& v) {
  auto text = lib::records::Marshal(v);
  return text ? *text : "<" + text.error().Text() + ">";
}

// Puts a cipher in place for one test and restores the pass-through one.
class CipherScope {
 public:
  // The cipher is shared by the whole process, not held per table. A null pointer is allowed and
  // leaves no cipher set, which tests below use to provoke ErrNeedSetCipher.
  explicit CipherScope(lib::ciphers::BlockPtr c) { lib::ciphers::SetCIPHER(std::move(c)); }
  // A fresh PlainCipher is set, not the one that was in place before. Scopes must therefore not be
  // nested: the end of an inner one would leave the rest of the outer one on the plain cipher.
  ~CipherScope() { lib::ciphers::SetCIPHER(std::make_shared<lib::ciphers::PlainCipher>()); }
};

// A 32-byte key selects AES-256, and the 16-byte second argument matches the AES block size. Key
// and second argument are constants, so values written in one scope can be read in another.
lib::ciphers::BlockPtr Aes() {
  auto b = std::make_shared<lib::ciphers::AesCBCBlock>(Bytes(32, 'p'), Bytes(16, 'q'));
  // An error object is true when it holds an error, so EXPECT_FALSE and ASSERT_FALSE around such
  // calls mean success here and in the tests below.
  EXPECT_FALSE(b->Prepare());
  return b;
}

// ---- records without the database

TEST(FaceRecord, FeatureDecodeTable) {
  struct Case {
    std::optional<std::string> feature;
    bool ok;
    model::FaceFeature want;
  };
  // Absent and empty text fail, yet the JSON text null decodes to an empty record. Unknown members
  // such as "other" are ignored and a null member stays empty. A member of the wrong type, a top
  // level that is not an object, cut-off text and a second value after the first are errors.
  const Case cases[] = {
      {std::nullopt, false, {}},
      {"", false, {}},
      {"null", true, {}},
      {R"({"feature_in_house":"aW4="})", true, {"", "", "aW4=", ""}},
      {R"({"feature_me":"bWU=","feature_arc":"YQ==","feature_in_house":"aQ==","feature_error":"E1","other":3})",
       true,
       {"bWU=", "YQ==", "aQ==", "E1"}},
      {R"({"feature_me":null,"feature_error":"E2"})", true, {"", "", "", "E2"}},
      {R"({"feature_me":5,"feature_in_house":"x"})", false, {}},
      {R"({"feature_error":true})", false, {}},
      {"[]", false, {}},
      {"\"text\"", false, {}},
      {"{", false, {}},
      {"{} {}", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feature.value_or("<absent>"));
    model::UserAssetFace f;
    // An absent feature skips the setter, so the state of a record whose feature was not set is
    // tested apart from an empty string.
    if (c.feature) f.SetFeature(*c.feature);
    auto got = f.DecodeFeture();
    // This must stop the case on a mismatch, because the lines below read either the value or the
    // error. The conditional keeps error() from being called on a success.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Text());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_TRUE(got.error().Text().starts_with(" decode face feature: ")) << got.error().Text();
    }
  }
  // Empty members are written out, not dropped, and their order is part of the expected text.
  EXPECT_EQ(Json(model::FaceFeature{}), R"({"feature_me":"","feature_arc":"","feature_in_house":"","feature_error":""})");

  // On a default record the getters return empty strings for unset encrypted fields, so callers
  // need no check of their own.
  model::UserAssetFaceData d;
  EXPECT_EQ(d.GetFeature(), "");
  EXPECT_EQ(d.GetResourcePath(), "");
  EXPECT_EQ(d.GetToken(), "");
  EXPECT_EQ(std::string(d.TableName()), "user_asset_face");
  EXPECT_EQ(d.UserType, "USER");
}

TEST(KeyvaneRecord, StatusRanksAndPredicates) {
  // The six upper-case names rank 1 to 6 and the other strings tried here share rank 7. The match
  // is case-sensitive: "ACTIVE" ranks 2 but "active" ranks 7.
  const std::pair<const char*, int> ranks[] = {{"PENDING", 1}, {"ACTIVE", 2},   {"SUSPENDED", 3}, {"INACTIVE", 4},
                                               {"EXPIRED", 5}, {"DISABLED", 6}, {"active", 7},    {"UNLINK", 7},
                                               {"DELETED", 7}, {"", 7}};
  for (auto [s, r] : ranks) EXPECT_EQ(KeyvaneStatus(s).Order(), r) << s;
  EXPECT_EQ(KeyvaneStatus("odd").String(), "odd");
  // The comparison is between vectors, so a change in the order of the statuses fails as well.
  EXPECT_EQ(model::RewriteKeyvaneStatusForUnlink,
            (std::vector<KeyvaneStatus>{"ACTIVE", "PENDING", "SUSPENDED", "EXPIRED"}));

  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // A pass counts as activated from one whole second after the epoch: 500 ms gives false, 1 s
  // gives true. An absent time, the epoch itself and times before it give false.
  const std::pair<std::optional<Timestamp>, bool> activation[] = {
      {std::nullopt, false},
      {Timestamp(std::chrono::duration_cast<std::chrono::microseconds>(seconds(-62135596800))), false},  // year 1
      {Timestamp{}, false},
      {Timestamp(milliseconds(500)), false},
      {Timestamp(seconds(1)), true},
      {Timestamp(seconds(-1)), false},
      {Timestamp(milliseconds(-500)), false},
  };
  for (const auto& [at, want] : activation) {
    model::UserAssetKeyvane k;
    k.ActivatedAt = at;
    EXPECT_EQ(k.IsActived(), want) << (at ? at->time_since_epoch().count() : -1);
  }

  // One record is changed step by step, so each expectation depends on the fields set before it.
  model::UserAssetKeyvane k;
  k.UserStatus = "DEACTIVATED";
  k.Status = "ACTIVE";
  EXPECT_FALSE(k.IsSuspendByUserDeactivated());
  k.Status = "SUSPENDED";
  // Both conditions are needed: user status "DEACTIVATED" and status "SUSPENDED". With status
  // "ACTIVE" above, or the lower-case user status below, the answer is false.
  EXPECT_TRUE(k.IsSuspendByUserDeactivated());
  k.UserStatus = "deactivated";
  EXPECT_FALSE(k.IsSuspendByUserDeactivated());
  // The status is still SUSPENDED and UserId is empty, which makes the pass assignable. Setting
  // UserId to "u1" is enough to turn the answer round.
  EXPECT_TRUE(k.CanAssignSuspendKeyvane());
  k.UserId = "u1";
  EXPECT_FALSE(k.CanAssignSuspendKeyvane());
  EXPECT_FALSE(k.IsUnlink());
  k.UserStatus = "UNLINK";
  // Unlinking is read from the user status; the pass status is still SUSPENDED at this point.
  EXPECT_TRUE(k.IsUnlink());
  EXPECT_EQ(std::string(k.TableName()), "user_radidi_keyvane");
}

// Reason and AccessToken stay empty, and the JSON leaves those two members out when empty. The
// exact texts compared below rely on that.
Bundle MakeBundle(std::string id, std::string hash = "h") {
  Bundle b;
  b.BundleId = std::move(id);
  b.DeviceId = "dev";
  b.DeviceType = 1;
  b.DeviceName = "phone";
  b.BundleStatus = "ACTIVE";
  b.AccessTokenHash = std::move(hash);
  b.Source = "apple";
  b.UserId = "u";
  return b;
}

TEST(KeyvaneRecord, BundleValuesScansAndEquality) {
  // An empty list is written as NULL, not as the text "[]".
  EXPECT_TRUE(std::holds_alternative<lib::pg::Null>(*Bundles().Value()));
  auto one = Bundles({MakeBundle("b1")}).Value();
  ASSERT_TRUE(one);
  ASSERT_TRUE(std::holds_alternative<std::string>(*one));
  EXPECT_EQ(std::get<std::string>(*one),
            R"([{"bundle_id":"b1","device_id":"dev","device_type":1,"device_name":"phone","bundle_status":"ACTIVE",)"
            R"("access_token_hash":"h","source":"apple","user_id":"u"}])");
  // Once filled, both optional members appear, with the reason directly before the token.
  Bundle full = MakeBundle("b2");
  full.Reason = "lost";
  full.AccessToken = "tok";
  EXPECT_NE(Json(Bundles({full})).find(R"("reason":"lost","access_token":"tok")"), std::string::npos);

  // Scanning empty text or empty bytes succeeds but keeps the old content, so it cannot serve as a
  // reset. The text "[]" does clear the list.
  Bundles held({MakeBundle("keep")});
  ASSERT_FALSE(held.Scan(std::string("")));
  ASSERT_FALSE(held.Scan(Bytes{}));
  EXPECT_EQ(held.size(), 1u);
  ASSERT_FALSE(held.Scan(std::string("[]")));
  EXPECT_TRUE(held.empty());
  ASSERT_FALSE(held.Scan(B(std::get<std::string>(*one))));
  EXPECT_EQ(held, Bundles({MakeBundle("b1")}));
  // A number and NULL are refused by type, with a fixed message; the two texts further down are
  // accepted by type and fail in the JSON decoding.
  EXPECT_EQ(held.Scan(int64_t{5}).Text(), "invalid data type");
  EXPECT_EQ(held.Scan(lib::pg::Null{}).Text(), "invalid data type");
  EXPECT_TRUE(held.Scan(std::string("[{")));
  EXPECT_TRUE(held.Scan(std::string(R"([{"device_type":"one"}])")));

  // Equal sorts both lists by bundle id.
  Bundles a({MakeBundle("c"), MakeBundle("a"), MakeBundle("b")});
  Bundles b({MakeBundle("b"), MakeBundle("c"), MakeBundle("a")});
  EXPECT_TRUE(a.Equal(b));
  // Equal rearranges its operands, so both lists come out in the order a, b, c. Code that depends
  // on the original order must not compare first.
  for (const auto* l : {&a, &b}) EXPECT_EQ(l->items()[0].BundleId + l->items()[1].BundleId + l->items()[2].BundleId, "abc");
  // The ids match and one token hash differs, which shows that the comparison goes beyond the ids.
  Bundles c({MakeBundle("a"), MakeBundle("b"), MakeBundle("c", "other")});
  EXPECT_FALSE(a.Equal(c));
  Bundles shorter({MakeBundle("z"), MakeBundle("y")});
  Bundles longer({MakeBundle("z"), MakeBundle("y"), MakeBundle("x")});
  // Lists of different length are told apart before any sorting: "z" is still first in both
  // afterwards.
  EXPECT_FALSE(shorter.Equal(longer));
  EXPECT_EQ(shorter.items()[0].BundleId, "z");
  EXPECT_EQ(longer.items()[0].BundleId, "z");
  Bundles empty1, empty2;
  EXPECT_TRUE(empty1.Equal(empty2));

  // Three bundles share the id "d". GetById returns the earliest of them in list order, the one
  // with hash "mid", and a null pointer for an unknown id.
  Bundles dup({MakeBundle("x", "first"), MakeBundle("d", "mid"), MakeBundle("d", "second"), MakeBundle("d", "third")});
  ASSERT_TRUE(dup.GetById("d"));
  EXPECT_EQ(dup.GetById("d")->AccessTokenHash, "mid");
  EXPECT_EQ(dup.GetById("nope"), nullptr);
}

// CardConfig is written as bytes, while Bundles above is written as text. Its Scan takes bytes
// alone and refuses the very same JSON as a string. Empty members are written out here, unlike the
// reason and token of a bundle.
TEST(KeyvaneRecord, CardConfigFromBytesNotText) {
  CardConfig c;
  c.CardConfigurationId = "cc";
  c.GooglePassSignedUrl = "https://pay.example/x";
  auto v = c.Value();
  ASSERT_TRUE(v);
  ASSERT_TRUE(std::holds_alternative<Bytes>(*v));
  std::string json = Text(std::get<Bytes>(*v));
  EXPECT_EQ(json,
            R"({"card_configuration_id":"cc","card_template_id":"","sharing_instance_id":"",)"
            R"("provisioning_credential_id":"","environment_id":"","google_pass_id":"",)"
            R"("google_pass_signed_url":"https://pay.example/x"})");
  CardConfig from_text;
  EXPECT_EQ(from_text.Scan(json).Text(), "type assertion to []byte failed");
  CardConfig from_bytes;
  ASSERT_FALSE(from_bytes.Scan(B(json)));
  EXPECT_EQ(from_bytes, c);
  // The type is right here, so the error comes from the malformed JSON.
  EXPECT_TRUE(from_bytes.Scan(B("{oops")));

  // Two absent configurations are equal, an absent one differs from a present one whichever side
  // it is on, and two present ones are compared by content.
  EXPECT_TRUE(model::Equal(std::nullopt, std::nullopt));
  EXPECT_FALSE(model::Equal(c, std::nullopt));
  EXPECT_FALSE(model::Equal(std::nullopt, c));
  EXPECT_TRUE(model::Equal(c, from_bytes));
  from_bytes.EnvironmentId = "e";
  EXPECT_FALSE(model::Equal(c, from_bytes));
}

// LoadEncryptData builds the search index of a card name: the name is put in upper case, Order
// takes its first letter, and Hexs takes the hex of each growing prefix after it has passed
// through the column cipher.
TEST(KeyvaneRecord, SearchableNameData) {
  model::UserAssetKeyvane k;
  // The name "ab" becomes "AB", so Order is "A" and the prefixes are "A" = 41 and "AB" = 4142. The
  // pass-through cipher leaves the letters readable in the hex.
  k.CardName.Data = "ab";
  ASSERT_FALSE(k.LoadEncryptData());
  ASSERT_TRUE(k.EncryptData);
  EXPECT_EQ(k.EncryptData->Order, "A");
  EXPECT_EQ(k.EncryptData->Hexs, (std::vector<std::string>{"41", "4142"}));
  EXPECT_EQ(Json(*k.EncryptData), R"({"order":"A","hexs":["41","4142"]})");

  // The literal is split because a hex escape takes in as many hex digits as follow it, and the
  // "c" of "clat" is one.
  k.CardName.Data = "\xc3\xa9" "clat";  // five letters, the first a lower-case e with acute accent
  ASSERT_FALSE(k.LoadEncryptData());
  EXPECT_EQ(k.EncryptData->Order, "\xc3\x89");
  // Order keeps the whole first letter, but the prefixes grow by bytes. The upper-case letter
  // takes two bytes, c3 89, and CLAT four, so there are six prefixes and the first one ends inside
  // a letter.
  ASSERT_EQ(k.EncryptData->Hexs.size(), 6u);
  EXPECT_EQ(k.EncryptData->Hexs[0], "c3");
  EXPECT_EQ(k.EncryptData->Hexs[1], "c389");
  EXPECT_EQ(k.EncryptData->Hexs[5], "c389434c4154");

  // The sharp s has no single upper-case letter in the simple mapping and stays as it is. The
  // Greek letters change, and the stray byte ff, which is not valid UTF-8, is copied through.
  EXPECT_EQ(model::ToUpperUTF8("stra\xc3\x9f" "e \xce\xb1\xcf\x89 ok\xff"), "STRA\xc3\x9f" "E \xce\x91\xce\xa9 OK\xff");

  // A name changed to empty or absent leaves no index of the old name.
  k.CardName.Data = "";
  ASSERT_FALSE(k.LoadEncryptData());
  EXPECT_FALSE(k.EncryptData);
  // The name is filled again so that the absent case also starts with an index in place; otherwise
  // the check below would pass without testing anything.
  k.CardName.Data = "x";
  ASSERT_FALSE(k.LoadEncryptData());
  k.CardName.Data.reset();
  ASSERT_FALSE(k.LoadEncryptData());
  EXPECT_FALSE(k.EncryptData);

  {
    // Each prefix is encrypted by itself. Prefixes of one, two and three bytes each pad to one
    // 16-byte block, which is 32 hex digits.
    CipherScope aes(Aes());
    k.CardName.Data = "abc";
    ASSERT_FALSE(k.LoadEncryptData());
    ASSERT_EQ(k.EncryptData->Hexs.size(), 3u);
    for (const auto& h : k.EncryptData->Hexs) EXPECT_EQ(h.size(), 32u);
  }
  {
    CipherScope none(nullptr);
    // A copy of the index is taken to show that a failed call leaves the former one in place,
    // although the name in the record has already changed to "zz".
    auto before = k.EncryptData;
    k.CardName.Data = "zz";
    EXPECT_TRUE(lib::Is(k.LoadEncryptData(), pkg::valuer::ErrNeedSetCipher()));
    EXPECT_EQ(k.EncryptData, before);
  }

  model::EncryptData e;
  ASSERT_FALSE(e.Scan(std::string(R"({"order":"Q","hexs":["51"]})")));
  EXPECT_EQ(e.Order, "Q");
  // As with Bundles, empty text succeeds and keeps the value scanned before it.
  ASSERT_FALSE(e.Scan(std::string("")));
  EXPECT_EQ(e.Order, "Q");
  EXPECT_EQ(e.Scan(true).Text(), "invalid data type");
}

// The alias and the user type are written even when empty, while the site, source and device
// members are dropped when empty.
TEST(ChangeRecord, AttributesJsonAndAction) {
  EXPECT_EQ(Text(model::AdditionalAttributes{}.ToJson()), R"({"alias":"","user_type":""})");
  model::AdditionalAttributes a{"Lobby", "VISITOR", "site-1", "S", "dev-9"};
  EXPECT_EQ(Text(a.ToJson()),
            R"({"alias":"Lobby","user_type":"VISITOR","site_id":"site-1","source":"S","device_id":"dev-9"})");
  model::AdditionalAttributes back;
  ASSERT_FALSE(lib::records::Unmarshal(Text(a.ToJson()), back));
  EXPECT_EQ(back, a);
  // An action is kept as free text, so a string outside the usual set passes through unchanged.
  EXPECT_EQ(model::NFCAction("add").String(), "add");
  EXPECT_EQ(model::NFCAction("imported: Whatever").String(), "imported: Whatever");
  EXPECT_EQ(std::string(model::UserAssetRecord::TableName()), "user_asset_record");
  EXPECT_EQ(std::string(model::UserAssetFingerprint::TableName()), "user_asset_fingerprint");
}

// Times are written in UTC with a trailing Z. The fraction is dropped when zero and otherwise
// loses its trailing zeros: 250000 microseconds give ".25". An absent deletion time is written as
// null, not left out.
TEST(BluetoothRecord, JsonForm) {
  model::UserBt k;
  k.ID = 7;
  k.PubKey = "pk";
  k.Token = "t";
  k.UniqueID = "u";
  k.BtType = "user_bt";
  k.CreatedAt = Timestamp(std::chrono::seconds(1700000000));
  k.UpdatedAt = Timestamp(std::chrono::seconds(1700000000) + std::chrono::microseconds(250000));
  EXPECT_EQ(Json(k),
            R"({"id":7,"pub_key":"pk","token":"t","unique_id":"u","bt_type":"user_bt","revision":"","user_bt_key":"",)"
            R"("created_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:20.25Z","deleted_at":null})");
  k.DeletedAt = k.CreatedAt;
  EXPECT_NE(Json(k).find(R"("deleted_at":"2023-11-14T22:13:20Z")"), std::string::npos);
  model::UserBt back;
  ASSERT_FALSE(lib::records::Unmarshal(Json(k), back));
  EXPECT_EQ(back, k);
}

// ---- the tables

class RemainingTablesTest : public ::testing::Test {
 protected:
  void SetUp() override { UR_OPEN_MIGRATED(db_, "remaining_tables_test"); }
  // Runs a statement past the table objects, so a test can look at what a column really holds
  // before decoding and decryption.
  lib::Result<lib::pg::ResultSet> Sql(const std::string& sql, lib::pg::Args args = {}) {
    return db_->Exec(lib::Context(), sql, args);
  }
  // The table objects receive a plain pointer from this member, so it has to outlive them.
  lib::pg::DBPtr db_;
};

TEST_F(RemainingTablesTest, BluetoothKeysKeepTheirDefaultsAndSoftDeletion) {
  userBt t(db_.get());
  model::UserBt k;
  k.PubKey = "pk";
  k.Token = "tok";
  k.UniqueID = "uid-1";
  k.BtType = "user_bt";
  ASSERT_FALSE(t.Create(k));
  // Create writes the generated id back into the record, which the delete below uses.
  EXPECT_GT(k.ID, 0u);
  auto got = t.Where(t.Token.Eq("tok")).First();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Revision, "");
  EXPECT_EQ(got->UserBtKey, "");
  EXPECT_NE(got->CreatedAt, Timestamp{});
  EXPECT_NE(got->UpdatedAt, Timestamp{});
  // Just the first character is compared: a qualified name opens with a double quote.
  EXPECT_EQ(*t.GetFieldByName("user_bt_key")->Qualified().data(), '"');
  EXPECT_FALSE(t.GetFieldByName("nope"));

  // Delete returns the number of rows affected. The row stays in the table with DeletedAt set;
  // Find hides it and Unscoped brings it back.
  ASSERT_EQ(*t.Where(t.ID.Eq(k.ID)).Delete(), 1);
  EXPECT_TRUE(t.Find()->empty());
  auto all = t.Unscoped().Find();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_TRUE((*all)[0].DeletedAt);
}

TEST_F(RemainingTablesTest, FingerprintsAreUniqueAmongLiveRowsAndEncrypted) {
  userAssetFingerprint t(db_.get());
  model::UserAssetFingerprint f;
  f.UniqueId = "fp-1";
  f.Data.Data = "template-bytes";
  // This is the largest unsigned 16-bit value, so a column or conversion that read it as signed
  // 16-bit would return a negative number.
  f.FpId = 65535;
  ASSERT_FALSE(t.Create(f));
  auto got = t.Where(t.UniqueId.Eq("fp-1")).First();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->LastActivity, 0);
  EXPECT_EQ(got->FpId, 65535);
  EXPECT_EQ(got->Data.String(), "template-bytes");

  model::UserAssetFingerprint again = f;
  // The id is cleared so that the violation comes from the unique id and not from the row id
  // copied from the first record.
  again.ID = 0;
  auto err = t.Create(again);
  ASSERT_TRUE(err);
  EXPECT_EQ(lib::pg::SqlState(err), lib::pg::kUniqueViolation);

  ASSERT_EQ(*t.Where(t.UniqueId.Eq("fp-1")).Delete(), 1);
  EXPECT_TRUE(t.Find()->empty());
  auto deleted = t.Unscoped().Where(t.UniqueId.Eq("fp-1")).First();
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(deleted->DeletedAt);
  again.ID = 0;
  EXPECT_FALSE(t.Create(again));  // the removed one no longer holds the id

  {
    // Rows written earlier in this test went through the pass-through cipher, so the reads in this
    // block ask for "fp-2" by id or by encrypted content.
    CipherScope aes(Aes());
    model::UserAssetFingerprint e;
    e.UniqueId = "fp-2";
    e.Data.Data = "abc";
    ASSERT_FALSE(t.Create(e));
    auto raw = Sql("SELECT data FROM user_asset_fingerprint WHERE unique_id = 'fp-2'");
    ASSERT_TRUE(raw);
    // Three bytes of clear text pad to one AES block of 16 bytes.
    EXPECT_EQ(raw->ByteA(0, 0)->size(), 16u);
    EXPECT_EQ(t.Where(t.UniqueId.Eq("fp-2")).First()->Data.String(), "abc");
    // The search value is encrypted and compared with the stored bytes. That works because equal
    // clear text gives equal cipher text under this cipher; one with a random part per value would
    // find nothing.
    EXPECT_EQ(t.Where(t.Data.Eq(CipherText{"abc"})).Count().value_or(-1), 1);
  }
  {
    // Without a column cipher nothing is written.
    CipherScope none(nullptr);
    model::UserAssetFingerprint e;
    e.UniqueId = "fp-3";
    e.Data.Data = "x";
    EXPECT_TRUE(lib::Is(t.Create(e), pkg::valuer::ErrNeedSetCipher()));
  }
  // The three are the removed "fp-1", its live successor and "fp-2". The refused duplicate and the
  // write without a cipher left no row behind.
  EXPECT_EQ(*t.Unscoped().Count(), 3);
}

TEST_F(RemainingTablesTest, ChangeRecordsNewestFirst) {
  userAssetRecord t(db_.get());
  model::UserAssetRecord r;
  r.Type = "nfc";
  r.AssetID = "card-1";
  r.UserID = "u1";
  r.FromStatus = model::NFCStatusNon;
  r.ToStatus = model::NFCStatusPending;
  r.Action = "add";
  r.ActorID = "admin";
  r.AdditionalAttributes.Data = model::AdditionalAttributes{"Lobby", "", "", "S", ""}.ToJson();
  ASSERT_FALSE(t.Create(r));
  model::UserAssetRecord u = r;
  // The copy carries the id that Create gave the first record, so it is cleared to get a row of
  // its own.
  u.ID = 0;
  u.Action = "update";
  u.FromStatus = u.ToStatus;
  u.AdditionalAttributes.Data.reset();  // as an imported row
  ASSERT_FALSE(t.Create(u));

  // The newest row comes first, so index 0 is the update and index 1 the add.
  auto rows = t.Where(t.AssetID.Eq("card-1")).Order(t.ID.Desc()).Find();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Action.String(), "update");
  EXPECT_EQ((*rows)[0].ToStatus, (*rows)[0].FromStatus);
  // Missing attributes are read back as absent, which is different from an empty JSON text.
  EXPECT_FALSE((*rows)[0].AdditionalAttributes.Data);
  EXPECT_EQ((*rows)[1].ToStatus.Int(), 5);
  ASSERT_TRUE((*rows)[1].AdditionalAttributes.Data);
  model::AdditionalAttributes attrs;
  ASSERT_FALSE(lib::records::Unmarshal((*rows)[1].AdditionalAttributes.String(), attrs));
  EXPECT_EQ(attrs.Alias, "Lobby");
  EXPECT_EQ(attrs.Source, "S");
  EXPECT_EQ(*t.Where(t.Action.Eq("add")).Count(), 1);
  // The raw read is in ascending order, so row 0 is the add: its target status is stored as the
  // number 5 and its former status as 0.
  auto raw = Sql("SELECT to_status, from_status FROM user_asset_record ORDER BY id");
  EXPECT_EQ(*raw->Int64(0, 0), 5);
  EXPECT_EQ(*raw->Int64(0, 1), 0);
}

TEST_F(RemainingTablesTest, FacesByTokenAndTheirAssignment) {
  // The cipher stays in place for the whole test, because writes, token searches and the joined
  // read must agree on it.
  CipherScope aes(Aes());
  userAssetFace t(db_.get());
  model::UserAssetFace f;
  f.UniqueID = "face-1";
  f.SetFeature(*lib::records::Marshal(model::FaceFeature{"", "", "aW4=", ""}));
  f.SetResourcePath("/faces/1.jpg");
  f.SetToken("tok-1");
  f.TokenHash = "sum";
  ASSERT_FALSE(t.Create(f));
  auto raw = Sql("SELECT token, token_hash, last_activity FROM user_asset_face");
  ASSERT_TRUE(raw);
  // The five bytes of "tok-1" pad to one 16-byte block, while the token hash next to it is stored
  // exactly as given.
  EXPECT_EQ(raw->ByteA(0, 0)->size(), 16u);
  EXPECT_EQ(raw->Text(0, 1), "sum");
  EXPECT_EQ(*raw->Int64(0, 2), 0);

  // The token is encrypted for the comparison, so the search works without decrypting the stored
  // rows.
  auto got = t.Where(t.Token.Eq(CipherText{"tok-1"})).First();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->GetResourcePath(), "/faces/1.jpg");
  EXPECT_EQ(got->DecodeFeture()->FeatureInHouse, "aW4=");
  EXPECT_TRUE(t.Where(t.Token.Eq(CipherText{"tok-2"})).Find()->empty());

  // The joined read: the face with its assignment row.
  userAsset ua(db_.get());
  model::UserAsset a;
  a.UniqueID = "ua-face";
  a.AssetId = "face-1";
  a.UserID = "u9";
  a.Type = "face";
  ASSERT_FALSE(ua.Create(a));
  // The face columns are listed from the schema, each qualified by its table, because the
  // assignment table has columns of the same names.
  std::vector<Expr> cols;
  for (const auto& c : model::UserAssetFace::Schema()->info.columns)
    cols.push_back(Expr{Field(t.TableName(), c.name).Qualified(), {}});
  cols.push_back(Expr{ua.UserID.Qualified(), {}});
  cols.push_back(Expr{ua.UserType.Qualified(), {}});
  // Both tables have a unique id. The alias keeps the assignment's one apart from the face's, and
  // it arrives in AssetUniqueID.
  cols.push_back(ua.UniqueID.As("asset_unique_id"));
  // This is an inner join, so a face without a live assignment is not returned, whereas the left
  // joins of the card and common credential views keep such rows.
  auto joined = Do<model::UserAssetFaceData>(model::UserAssetFaceData::Schema(), db_.get())
                    .Select(cols)
                    .Join(model::UserAsset::TableName(), And({ua.AssetId.EqCol(t.UniqueID), ua.DeletedAt.IsNull()}))
                    .Where(ua.UserID.Eq("u9"))
                    .Find();
  ASSERT_TRUE(joined) << joined.error().Text();
  ASSERT_EQ(joined->size(), 1u);
  EXPECT_EQ((*joined)[0].GetToken(), "tok-1");
  EXPECT_EQ((*joined)[0].UserID, "u9");
  // The assignment was created without a user type, so this value is a default.
  EXPECT_EQ((*joined)[0].UserType, "USER");
  EXPECT_EQ((*joined)[0].AssetUniqueID, "ua-face");
}

TEST_F(RemainingTablesTest, WalletPassesWithTheirJsonColumns) {
  userAssetKeyvane t(db_.get());
  model::UserAssetKeyvane k;
  k.UniqueID = "pass-1";
  k.UserStatus = "ACTIVE";
  k.Status = "PENDING";
  k.CardType = "EMPLOYEE";
  k.CardName.Data = "ab";
  k.UserEmail.Data = "a@example.com";
  // The index has to be loaded after the name is set and before Create, so that the name and its
  // index are written together.
  ASSERT_FALSE(k.LoadEncryptData());
  ASSERT_FALSE(t.Create(k));
  EXPECT_GT(k.ID, 0);
  EXPECT_EQ(k.PreviousStatus, "");

  // An absent configuration, an empty bundle list, an empty console id and an unset activation
  // time are stored as NULL.
  auto raw = Sql(
      "SELECT card_config IS NULL, bundles IS NULL, encrypt_data::text, assign_console_id IS NULL, "
      "activated_at IS NULL FROM user_radidi_keyvane");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Text(0, 0), "t");
  EXPECT_EQ(raw->Text(0, 1), "t");
  // PostgreSQL prints jsonb in its own layout, with shorter keys first and a space after each
  // colon and comma. That is why "hexs" stands before "order" here, unlike in the JSON text of the
  // record.
  EXPECT_EQ(raw->Text(0, 2), R"({"hexs": ["41", "4142"], "order": "A"})");
  EXPECT_EQ(raw->Text(0, 3), "t");
  EXPECT_EQ(raw->Text(0, 4), "t");

  auto got = t.Where(t.UniqueID.Eq("pass-1")).First();
  ASSERT_TRUE(got) << got.error().Text();
  // The NULL columns come back as an absent configuration, an empty list and an empty string, so a
  // reader of the record does not see NULL itself.
  EXPECT_FALSE(got->CardConfig);
  EXPECT_TRUE(got->Bundles.empty());
  ASSERT_TRUE(got->EncryptData);
  EXPECT_EQ(got->EncryptData->Hexs.size(), 2u);
  EXPECT_EQ(got->CardName.String(), "ab");
  EXPECT_EQ(got->UserEmail.String(), "a@example.com");
  EXPECT_EQ(got->AssignConsoleId, "");
  EXPECT_EQ(got->LastActivity, Timestamp{});
  EXPECT_FALSE(got->IsActived());

  // Filled JSON columns and times come back as written.
  model::UserAssetKeyvane full = *got;
  // The record was read from the first pass. Clearing its id makes Create insert a second row, and
  // the copied name and index give both rows the same search data.
  full.ID = 0;
  full.UniqueID = "pass-2";
  full.ActivatedAt = Timestamp(std::chrono::seconds(1700000000));
  full.CardConfig = CardConfig{"cfg", "tpl", "", "", "env", "", ""};
  full.Bundles = Bundles({MakeBundle("b1"), MakeBundle("b0")});
  full.AssignConsoleId = "console-7";
  ASSERT_FALSE(t.Create(full));
  auto back = t.Where(t.UniqueID.Eq("pass-2")).First();
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(model::Equal(back->CardConfig, full.CardConfig));
  EXPECT_EQ(back->Bundles, full.Bundles);
  EXPECT_EQ(back->AssignConsoleId, "console-7");
  EXPECT_TRUE(back->IsActived());

  // Lookups: by the encrypted name, and by a keyword's hex among the stored prefixes.
  EXPECT_EQ(*t.Where(t.CardName.Eq(CipherText{"ab"})).Count(), 2);
  // The first question mark is the jsonb operator that asks whether an array holds a string; the
  // "$?" after it is the placeholder for the argument. Both passes have "41" among their prefixes.
  auto by_prefix = t.Where(Raw(t.EncryptData.Qualified() + "->'hexs' ? $?", {std::string("41")})).Count();
  ASSERT_TRUE(by_prefix) << by_prefix.error().Text();
  EXPECT_EQ(*by_prefix, 2);

  // A renamed-to-empty pass drops its index when the two columns are written together.
  model::UserAssetKeyvane renamed = *back;
  renamed.CardName.Data = "";
  ASSERT_FALSE(renamed.LoadEncryptData());
  // UpdateSimple is given both columns on purpose. Writing the name alone would leave the old
  // prefixes in the row, and it would still be found under "41".
  ASSERT_TRUE(t.Where(t.ID.Eq(renamed.ID))
                  .UpdateSimple({t.CardName.Value(renamed.CardName), t.EncryptData.SetNull()}));
  EXPECT_EQ(*t.Where(Raw(t.EncryptData.Qualified() + "->'hexs' ? $?", {std::string("41")})).Count(), 1);

  ASSERT_EQ(*t.Where(t.UniqueID.Eq("pass-1")).Delete(), 1);
  EXPECT_EQ(*t.Count(), 1);
  EXPECT_EQ(*t.Unscoped().Count(), 2);
}

// With a column cipher set, the access token inside the bundles JSON is stored in wrapped form
// behind the prefix "enc1:", and reading through the table object unwraps it. The other members
// stay clear, so that JSON queries can still match on them.
TEST_F(RemainingTablesTest, WalletPassTokensRestWrappedUnderTheColumnCipher) {
  userAssetKeyvane t(db_.get());
  auto write = [&](const std::string& id, const std::string& token) {
    model::UserAssetKeyvane k;
    k.UniqueID = id;
    k.Status = "ACTIVE";
    Bundle b = MakeBundle("b-" + id, "hash-" + id);
    b.AccessToken = token;
    Bundle none = MakeBundle("n-" + id, "hash-n-" + id);  // no token: nothing to wrap
    k.Bundles = Bundles({b, none});
    EXPECT_FALSE(t.Create(k));
  };
  auto stored = [&](const std::string& id) {
    auto raw = Sql("SELECT bundles::text FROM user_radidi_keyvane WHERE unique_id = $1", {id});
    return raw && raw->Rows() == 1 ? std::string(raw->Text(0, 0)) : std::string("<none>");
  };
  // ASSERT needs a void function, so a failed read is reported by EXPECT and gives an empty
  // string. On success both tokens are joined by a bar: "tok-secret-1|" means that the second
  // bundle has none.
  auto read = [&](const std::string& id) {
    auto got = t.Where(t.UniqueID.Eq(id)).First();
    EXPECT_TRUE(got) << got.error().Text();
    return got ? got->Bundles.items()[0].AccessToken + "|" + got->Bundles.items()[1].AccessToken : std::string();
  };
  // The condition comes from the model, so the test counts with the same SQL text. The -1 on
  // failure cannot be taken for a real count.
  auto holdingClear = [&] {
    auto n = t.Where(Raw(std::string(model::kBundlesHoldClearTokenSql), {})).Count();
    EXPECT_TRUE(n) << n.error().Text();
    return n ? *n : -1;
  };

  {
    CipherScope aes(Aes());
    EXPECT_TRUE(model::ColumnCipherOn());
    write("p1", "tok-secret-1");
    const std::string json = stored("p1");
    EXPECT_NE(json.find(R"("access_token": "enc1:)"), std::string::npos) << json;
    EXPECT_EQ(json.find("tok-secret-1"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("access_token_hash": "hash-p1")"), std::string::npos) << json;  // stays clear
    EXPECT_EQ(read("p1"), "tok-secret-1|");

    // A row written before the wrap (or restored from an older dump) reads as stored.
    ASSERT_TRUE(Sql("INSERT INTO user_radidi_keyvane (unique_id, user_id, user_status, status, card_type, bundles) "
                    "VALUES ('old', '', '', 'ACTIVE', '', $1::jsonb)",
                    {std::string(R"([{"bundle_id":"b-old","access_token":"tok-clear","access_token_hash":"hash-old"},)"
                                 R"({"bundle_id":"n-old","access_token":"","access_token_hash":"x"}])")}));
    // A token without the prefix is returned unchanged, so clear and wrapped rows can stand in the
    // same table.
    EXPECT_EQ(read("old"), "tok-clear|");
    EXPECT_EQ(holdingClear(), 1);  // only the old row needs the start-up rewrite

    // Containment on the clear members still finds the rows.
    auto found = t.Where(Raw(t.Bundles.Qualified() + " @> $?::jsonb",
                             {std::string(R"([{"access_token_hash":"hash-p1","source":"apple","bundle_status":"ACTIVE"}])")}))
                     .Count();
    // Containment asks for one array element that has all three members. The hash belongs to the
    // first bundle of "p1" alone; its second bundle has "hash-n-p1".
    ASSERT_TRUE(found) << found.error().Text();
    EXPECT_EQ(*found, 1);

    // A wrapped value that does not decode stays as stored.
    ASSERT_TRUE(Sql("UPDATE user_radidi_keyvane SET bundles = $1::jsonb WHERE unique_id = 'old'",
                    {std::string(R"([{"bundle_id":"b","access_token":"enc1:zz"},{"bundle_id":"n"}])")}));
    // The undecodable value does not make the read fail. The second bundle has no token member at
    // all and reads as an empty token.
    EXPECT_EQ(read("old"), "enc1:zz|");
  }

  // With the cipher off the token is stored as received.
  EXPECT_FALSE(model::ColumnCipherOn());
  // The end of the scope has put the plain cipher back, and that one counts as off.
  write("p2", "tok-plain-2");
  EXPECT_NE(stored("p2").find(R"("access_token": "tok-plain-2")"), std::string::npos) << stored("p2");
  EXPECT_EQ(read("p2"), "tok-plain-2|");
}

TEST_F(RemainingTablesTest, KeyValueTableObject) {
  levelDB t(db_.get());
  model::LevelDB row;
  row.Key = "k";
  row.Value = B("v");
  ASSERT_FALSE(t.Create(row));
  // Create fills the default status and the times into the record itself, not just into the row.
  EXPECT_EQ(row.Status, 1);
  EXPECT_NE(row.CreateTime, Timestamp{});
  // The revision is the update time cut down to whole seconds since the epoch, so two updates
  // within one second share a revision.
  EXPECT_EQ(row.GetRevision(), std::chrono::floor<std::chrono::seconds>(row.UpdateTime).time_since_epoch().count());
  auto got = t.Where(t.Key.Eq("k")).First();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Value, B("v"));
  // No soft deletion on this table: a delete removes the row.
  ASSERT_EQ(*t.Where(t.Key.Eq("k")).Delete(), 1);
  EXPECT_EQ(*t.Unscoped().Count(), 0);
}

// The typed reads of every table (binary results) against the same rows read
// in the text form and decoded through the same schema, column by column.
template <class R>
void ExpectBinaryReadsMatchText(const Do<R>& q) {
  // The query is run twice, by Find and by Rows with Decode, and the results are compared through
  // the getters of one schema. Rows are matched by index without an explicit order, so nothing may
  // write to the table between the two reads.
  const auto& s = q.GetSchema();
  SCOPED_TRACE(s.info.name);
  auto bin = q.Find();
  ASSERT_TRUE(bin) << bin.error().Text();
  auto rs = q.Rows();
  ASSERT_TRUE(rs) << rs.error().Text();
  auto text = q.Decode(*rs);
  ASSERT_TRUE(text) << text.error().Text();
  ASSERT_EQ(bin->size(), text->size());
  // Each table is given a filled row and a sparse one; with fewer than two rows the comparison
  // would miss one of those cases.
  EXPECT_GE(bin->size(), 2u);
  for (size_t r = 0; r < bin->size(); ++r)
    for (size_t c = 0; c < s.info.columns.size(); ++c)
      EXPECT_TRUE(s.get[c]((*bin)[r]) == s.get[c]((*text)[r])) << s.info.columns[c].name << ", row " << r;
}

TEST_F(RemainingTablesTest, BinaryReadsOfEveryTableMatchTheTextForm) {
  CipherScope aes(Aes());
  // These 8192 bytes are not valid UTF-8, so they test large binary content as well as its
  // escaping in the text form.
  const Bytes big(8 << 10, 0xa5);
  // Per table a row with every column set and one with the defaults and NULLs.
  model::UserAssetNFC card;
  card.UniqueId = "card-1";
  card.Token.Data = "tok";
  card.PlainToken.Data = "plain";
  card.AccData.Data = big;
  card.NeedProvision = true;
  card.LastActivity = -1;
  card.Alias = "lobby";
  // The largest signed 64-bit number shows up any narrowing or rounding in either form.
  card.DisplayID = 9223372036854775807;
  // One microsecond before the epoch gives a negative time. It also marks the card as deleted,
  // which is why the card reads further down are unscoped.
  card.DeletedAt = Timestamp(std::chrono::microseconds(-1));
  model::UserAssetNFC bare_card;
  bare_card.UniqueId = "card-2";
  bare_card.Token.Data = "";
  userAssetNFC nfc(db_.get());
  ASSERT_FALSE(nfc.Create(bare_card));  // first: the largest display id ends the sequence
  ASSERT_FALSE(nfc.Create(card));

  model::UserAssetCommon pin;
  pin.UniqueID = "pin-1";
  pin.Type = "pin_code";
  pin.Value.Data = "1234";
  pin.Token.Data = "t1";
  pin.Metadata.Data = B(R"({"pin_code_length":4})");
  // The copy is taken before Create, so its id is still unset; the unique id and the token are
  // then changed to tell the two rows apart.
  model::UserAssetCommon bare_pin = pin;
  bare_pin.UniqueID = "pin-2";
  bare_pin.Token.Data = "t2";
  bare_pin.Metadata = CipherTextByte{};
  userAssetCommon common(db_.get());
  ASSERT_FALSE(common.Create(pin));
  ASSERT_FALSE(common.Create(bare_pin));

  userAsset ua(db_.get());
  model::UserAsset held;
  // The two assignments point at "card-1" and "pin-1". The cards and pins numbered 2 have none, so
  // the joined reads also cover rows whose assignment columns are NULL.
  held.UniqueID = "ua-1";
  held.AssetId = "card-1";
  held.UserID = "u1";
  held.Type = "nfc";
  ASSERT_FALSE(held.Metadata.Scan(lib::pg::Value(std::string(R"({"site_id": "s1", "n": [1, 2]})"))));
  model::UserAsset held_pin = held;
  held_pin.UniqueID = "ua-2";
  held_pin.AssetId = "pin-1";
  held_pin.Type = "pin_code";
  held_pin.Metadata = model::Metadata();
  ASSERT_FALSE(ua.Create(held));
  ASSERT_FALSE(ua.Create(held_pin));

  userAssetConfig config(db_.get());
  model::UserAssetConfig c1;
  c1.UniqueID = "cfg-1";
  c1.Type = "pin_code";
  c1.Salt.Data = "salt";
  c1.Metadata.Data = B("{}");
  model::UserAssetConfig c2 = c1;
  c2.UniqueID = "cfg-2";
  c2.Type = "license";
  // An empty value replaces the copied "{}", so the second row tests the metadata column without
  // content.
  c2.Metadata = CipherTextByte{};
  ASSERT_FALSE(config.Create(c1));
  ASSERT_FALSE(config.Create(c2));

  userAssetFingerprint fp(db_.get());
  model::UserAssetFingerprint f1;
  f1.UniqueId = "fp-1";
  f1.Data.Data = std::string(big.begin(), big.end());
  f1.FpId = 65535;
  f1.LastActivity = 1700000000;
  model::UserAssetFingerprint f2;
  f2.UniqueId = "fp-2";
  f2.Data.Data = "";
  ASSERT_FALSE(fp.Create(f1));
  ASSERT_FALSE(fp.Create(f2));

  userAssetKeyvane kv(db_.get());
  model::UserAssetKeyvane k1;
  k1.UniqueID = "pass-1";
  k1.UserStatus = "ACTIVE";
  k1.Status = "PENDING";
  k1.CardType = "EMPLOYEE";
  k1.CardName.Data = "ab";
  k1.UserEmail.Data = "a@example.com";
  // One day before the epoch plus 5 microseconds is -86399999995 microseconds: a negative time
  // with a fraction, where rounding towards zero would show.
  k1.ActivatedAt = Timestamp(std::chrono::seconds(-86400) + std::chrono::microseconds(5));
  k1.LastActivity = Timestamp(std::chrono::seconds(1700000000));
  k1.CardConfig = CardConfig{"cfg", "tpl", "", "", "", "", ""};
  k1.Bundles = Bundles(std::vector<Bundle>{Bundle{"b1", "d1", 1, "phone", "ACTIVE", "", "", "", "apple", "u1"}});
  ASSERT_FALSE(k1.LoadEncryptData());
  // The second pass leaves its name, configuration, bundles and activation time unset, to read
  // those columns without content.
  model::UserAssetKeyvane k2;
  k2.UniqueID = "pass-2";
  k2.UserStatus = "ACTIVE";
  k2.Status = "PENDING";
  k2.CardType = "EMPLOYEE";
  ASSERT_FALSE(kv.Create(k1));
  ASSERT_FALSE(kv.Create(k2));

  userAssetRecord rec(db_.get());
  model::UserAssetRecord r1;
  r1.Type = "nfc";
  r1.AssetID = "card-1";
  r1.ToStatus = model::NFCStatusPending;
  r1.Action = "add";
  r1.AdditionalAttributes.Data = model::AdditionalAttributes{"Lobby", "", "", "S", ""}.ToJson();
  // The second record has no attributes and keeps its default statuses, as a contrast to the
  // filled one.
  model::UserAssetRecord r2;
  r2.Type = "nfc";
  r2.AssetID = "card-2";
  ASSERT_FALSE(rec.Create(r1));
  ASSERT_FALSE(rec.Create(r2));

  userBt bt(db_.get());
  model::UserBt b1;
  b1.PubKey = "pk";
  b1.Token = "tok";
  b1.UniqueID = "bt-1";
  model::UserBt b2;
  b2.Token = "tok-2";
  ASSERT_FALSE(bt.Create(b1));
  ASSERT_FALSE(bt.Create(b2));

  levelDB kvs(db_.get());
  model::LevelDB l1;
  l1.Key = "k";
  l1.Value = big;
  model::LevelDB l2;
  l2.Key = "";
  ASSERT_FALSE(kvs.Create(l1));
  ASSERT_FALSE(kvs.Create(l2));

  userAssetFace face(db_.get());
  model::UserAssetFace face1;
  face1.UniqueID = "face-1";
  face1.SetFeature(*lib::records::Marshal(model::FaceFeature{"", "", "aW4=", ""}));
  face1.SetResourcePath("/faces/1.jpg");
  face1.SetToken("tok-1");
  // The copy is taken before Create, so no id comes along. Both faces keep the same token, and the
  // table accepts that.
  model::UserAssetFace face2 = face1;
  face2.UniqueID = "face-2";
  face2.TokenHash = "sum";
  ASSERT_FALSE(face.Create(face1));
  ASSERT_FALSE(face.Create(face2));

  // Without Unscoped the card with a deletion time would be hidden, leaving one row where the
  // helper expects at least two.
  ExpectBinaryReadsMatchText<model::UserAssetNFC>(nfc.Unscoped());
  ExpectBinaryReadsMatchText(common);
  ExpectBinaryReadsMatchText(ua);
  ExpectBinaryReadsMatchText(config);
  ExpectBinaryReadsMatchText(fp);
  ExpectBinaryReadsMatchText(kv);
  ExpectBinaryReadsMatchText(rec);
  ExpectBinaryReadsMatchText(bt);
  ExpectBinaryReadsMatchText(kvs);
  ExpectBinaryReadsMatchText(face);
  // The joined card view needs Unscoped for the same deleted card. Its second row has no
  // assignment and comes from the left join.
  ExpectBinaryReadsMatchText(UserAssetNfcDataDo(db_.get()).Unscoped());
  ExpectBinaryReadsMatchText(UserAssetCommonDataDo(db_.get()));
  // The reads that answer less than a row too.
  ExpectBinaryReadsMatchText(fp.SelectAllBut({fp.Data}));
}

}  // namespace
}  // namespace data::query
