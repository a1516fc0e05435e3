// The records of PIN codes, licence plates, QR codes, Bluetooth keys and NFC
// cards: their written forms, their validation and the texts of their
// enumeration errors.
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "internal/spec/models/models.h"
#include "internal/spec/models/record_check.h"
#include "lib/records/codec.h"
#include "lib/records/errors.h"
#include "lib/format.h"

namespace spec::models {
namespace {

namespace rt = ::lib::records;
using record_check::Check;
using record_check::Enum;
using record_check::EnumCase;
using record_check::RoundTrip;
using V = std::vector<std::string>;

// Pairs the NFC records with the exact JSON expected for them, key order included. Much of it is
// about unset fields, which differ by field: some lose their key, some are written as null, and
// the times are written as a year-one value.
TEST(CredentialRecordsTest, NfcCardForms) {
  NfcData card;
  card.Alias = "Front door";
  card.CardFormat = CardFormat(kCardFormatWiegand26);
  // 1714552200 seconds is 2024-05-01 08:30:00 UTC, and 5000000 nanoseconds are 5 milliseconds,
  // which gives the ".005Z" in the text below.
  card.CreateTime = rt::DateTime::FromUnix(1714552200, 5000000);
  card.DisplayID = "100001";
  card.Status = "assigned";
  card.Token = "tok";
  card.QxCardID = "qx-1";
  card.QxCardPubKey = "pk";
  card.User = UserInfo{.Name = "Ann"};
  card.UserType = "USER";
  // UpdateTime was not set, and its key is written all the same, with the year-one time. The unset
  // visitor has no key at all.
  RoundTrip("card", card,
            R"({"alias":"Front door","card_format":"wiegand-26","create_time":"2024-05-01T08:30:00.005Z",)"
            R"("display_id":"100001","status":"assigned","token":"tok","qx_card_id":"qx-1","qx_card_pub_key":"pk",)"
            R"("update_time":"0001-01-01T00:00:00.000Z","user":{"name":"Ann"},"user_type":"USER"})");

  NfcMetadata meta{.NeedProvision = true, .Token = "tok", .QxCardPubKey = "pk"};
  RoundTrip("metadata", meta, R"({"need_provision":true,"token":"tok","qx_card_pub_key":"pk"})");

  // With just the token set, the other fields have no value and lose their keys; the next form
  // gives three of them a zero value instead.
  AccessUserNfc pushed{.Token = "tok"};
  RoundTrip("pushed without display id", pushed, R"({"token":"tok"})");
  // 0, false and "" are values here, not absence: once assigned, their keys are written. Dropping
  // them would make "display id 0" look the same as "no display id".
  pushed.DisplayID = 0;
  pushed.NeedProvision = false;
  pushed.QxCardPubKey = "";
  RoundTrip("pushed with display id 0", pushed,
            R"({"display_id":0,"need_provision":false,"token":"tok","qx_card_pub_key":""})");

  // An alias set to "" is written and an unset field is not, so a reader can tell a change to
  // empty from no change. The keys mix two spellings, accDataStatus beside sys_id, and have to
  // stay that way.
  UpdateNfcRequest update{.AccDataStatus = "ok", .Alias = "", .Status = "loss", .SysID = "s", .QxCardID = ""};
  RoundTrip("update", update, R"({"accDataStatus":"ok","alias":"","status":"loss","sys_id":"s","qx_card_id":""})");
  // With no field set, an update is an empty object and not a row of nulls.
  RoundTrip("empty update", UpdateNfcRequest{}, "{}");

  // NeedProvision is set to false, so its key appears, unlike in the unset item that follows.
  BatchSaveNfcItem item{.NeedProvision = false, .NfcID = "04A1", .Token = "tok", .QxCardPubKey = "pk"};
  RoundTrip("save item", item, R"({"need_provision":false,"nfc_id":"04A1","token":"tok","qx_card_pub_key":"pk"})");
  // nfc_id is written as null when unset, where the other unset fields vanish. It is also the
  // field that validation requires of an item.
  RoundTrip("save item unset", BatchSaveNfcItem{}, R"({"nfc_id":null})");

  // The text has the fields in the record's own order, with name after user_type, whatever order
  // they are assigned in.
  BatchAssignNfcParamItems0 assign;
  assign.SiteID = "site-1";
  assign.UserID = "u-1";
  assign.UserName = "Ann";
  assign.UserType = "VISITOR";
  assign.Name = "Desk";
  assign.Token = "tok";
  RoundTrip("assign element", assign,
            R"({"site_id":"site-1","user_id":"u-1","user_name":"Ann","user_type":"VISITOR",)"
            R"("name":"Desk","token":"tok"})");
  // Both ways of writing the element must give the same bytes.
  EXPECT_EQ(*assign.MarshalJSON(), *assign.MarshalBinary());
  // An absent element is written as null and a default one as {}, so the elements keep their
  // positions in the list.
  RoundTrip("assign list", BatchAssignNfcParam{std::nullopt, BatchAssignNfcParamItems0{}}, "[null,{}]");

  BatchSaveNfcResult result{.DisplayID = 1, .NfcID = "04A1", .Operation = "created", .Token = "tok", .QxCardID = "qx"};
  RoundTrip("save result", result,
            R"({"display_id":1,"nfc_id":"04A1","operation":"created","token":"tok","qx_card_id":"qx"})");

  // The unset lists are written as null and the set but empty user_ids as []. Scalars follow
  // another rule: the unset size has no key, while sort_by, set to "", keeps its own.
  ListNfcRequest search{.Page = 2, .SortBy = "", .Token = "t", .QxCardID = "qx", .UserIds = std::vector<std::string>{}};
  RoundTrip("search", search,
            R"({"nfc_ids":null,"page":2,"sort_by":"","token":"t","tokens":null,"qx_card_id":"qx",)"
            R"("unique_ids":null,"user_ids":[]})");

  // This record has camel-case keys, userId and not user_id as in the records around it.
  NfcUserInfo holder{.FirstName = "Ann", .HasLock = true, .UserID = "u-1"};
  RoundTrip("document-only holder", holder, R"({"firstName":"Ann","hasLock":true,"userId":"u-1"})");
}

TEST(CredentialRecordsTest, CommonCredentialAndKeyForms) {
  UserPinCodeMetadata stored{};
  stored.PinCodeLength = 6;
  RoundTrip("stored PIN metadata", stored, R"({"pin_code_length":6})");
  // The listed form starts as a copy of the stored one and adds the two tokens, so the texts
  // differ in those keys alone. The length keeps its place at the end although it was set first.
  UserPinCodeMetadata listed = stored;
  listed.PlainToken = "123456";
  listed.Token = "abc";
  RoundTrip("listed PIN metadata", listed, R"({"plain_token":"123456","token":"abc","pin_code_length":6})");
  EXPECT_EQ(*listed.MarshalJSON(), *listed.MarshalBinary());
  UserPinCodeMetadata from_store;
  // UnmarshalJSON returns an error that tests true on failure, so ASSERT_FALSE means the read
  // succeeded.
  ASSERT_FALSE(from_store.UnmarshalJSON(R"({"pin_code_length":6})"));
  // Equality also shows that keys missing from the text leave the tokens as unset as they are in
  // the stored record.
  EXPECT_EQ(from_store, stored);

  // exists is written even when false, so a miss is stated outright; the user has no key until
  // there is one.
  RoundTrip("check miss", CommonAssetCheckData{}, R"({"exists":false})");
  CommonAssetCheckData hit{.ExistUser = UserInfo{.UserID = "u-1"}, .Exists = true};
  RoundTrip("check hit", hit, R"({"exist_user":{"user_id":"u-1"},"exists":true})");

  CreateCommonAssetResponse plate;
  plate.Code = "CODE_SUCCESS";
  plate.Data = CreateCommonAssetResponseAO1Data{.AssetID = "a-1"};
  RoundTrip("plate created", plate, R"({"code":"CODE_SUCCESS","data":{"asset_id":"a-1"}})");

  // The revision is written as 0 here, but the update record beside it leaves an unset revision
  // out.
  RoundTrip("bt configs", UserBtConfigs{}, R"({"bt_config_revision":0})");
  RoundTrip("bt configs update", UserBtConfigsUpdate{}, "{}");
  // The elements of the list are optional, so a list of keys can hold absent entries.
  AccessUserBt keys{.Revision = 3, .Users = std::vector<std::optional<UserBtInfo>>{UserBtInfo{.Token = "t"}}};
  RoundTrip("bt keys", keys, R"({"revision":3,"users":[{"token":"t"}]})");
  // The unset list is written as null while the unset revision loses its key.
  RoundTrip("bt keys unset", AccessUserBt{}, R"({"users":null})");
  // None of the three times is set, and all three are written with the year-one value, deleted_at
  // included. A reader must therefore not take the presence of deleted_at as a sign of deletion.
  RoundTrip("bt import key", UserBt{.Token = "t"},
            R"({"created_at":"0001-01-01T00:00:00.000Z","deleted_at":"0001-01-01T00:00:00.000Z","token":"t",)"
            R"("updated_at":"0001-01-01T00:00:00.000Z"})");
  RoundTrip("pushed PIN code", PinCodeProvision{.Token = "t", .NexilID = "n", .UserType = "USER"},
            R"({"token":"t","nexil_id":"n","user_type":"USER"})");
  RoundTrip("salt", Salt{.PinCode = "s"}, R"({"pin_code":"s"})");
}

TEST(CredentialRecordsTest, Envelopes) {
  // Flag answers leave false out; the migration state writes it.
  auto flag = [](auto env, bool data, std::string_view golden) {
    // env is the lambda's own copy, so one call's code and flag do not carry over to another.
    env.Code = "CODE_SUCCESS";
    env.Data = data;
    // The type name serves as a label for failures; its spelling depends on the compiler, so
    // nothing compares it.
    RoundTrip(typeid(env).name(), env, golden);
  };
  // The same text is expected further down for a count of 0 and for an answer without a card,
  // since those leave data out as well.
  constexpr std::string_view kFalse = R"({"code":"CODE_SUCCESS"})";
  constexpr std::string_view kTrue = R"({"code":"CODE_SUCCESS","data":true})";
  flag(LprProvisionResult{}, false, kFalse);
  flag(QrCodeProvisionResult{}, false, kFalse);
  flag(PinCodeProvisionResult{}, false, kFalse);
  flag(AssetProvisionResult{}, false, kFalse);
  flag(UserBtProvisionResult{}, false, kFalse);
  flag(NfcProvisionResult{}, false, kFalse);
  flag(NfcProvisionResult{}, true, kTrue);
  flag(NfcMigrationResponse{}, false, R"({"code":"CODE_SUCCESS","data":false})");
  flag(NfcMigrationResponse{}, true, kTrue);

  NfcCountResponse count;
  count.Code = "CODE_SUCCESS";
  // A count of 0 loses its key, so a reader has to take missing data as zero.
  RoundTrip("count 0", count, kFalse);
  count.Data = 4;
  RoundTrip("count", count, R"({"code":"CODE_SUCCESS","data":4})");

  NfcCheckResponse check;
  check.Code = "CODE_SUCCESS";
  // Data is present but empty, which gives "data":{}; the miss is an object without content, not a
  // missing key.
  check.Data = NfcCheckData{};
  RoundTrip("card check miss", check, R"({"code":"CODE_SUCCESS","data":{}})");
  CommonAssetCheckResponse common;
  common.Code = "CODE_SUCCESS";
  common.Data = CommonAssetCheckData{};
  // The same kind of miss as above, but this inner record writes its false flag, so the object is
  // not empty.
  RoundTrip("common check miss", common, R"({"code":"CODE_SUCCESS","data":{"exists":false}})");

  NfcListResponse page;
  page.Code = "CODE_SUCCESS";
  page.Page = 3;
  page.Total = 25;
  // Page and total are written although there is no card, while the zero num and the empty list
  // lose their keys.
  RoundTrip("search without cards", page, R"({"code":"CODE_SUCCESS","page":3,"total":25})");
  page.Num = 1;
  // One token is enough to bring three keys into the element, as the card's two times are written
  // even when unset.
  page.Data.emplace_back(NfcData{.Token = "t"});
  RoundTrip("search with a card", page,
            R"({"code":"CODE_SUCCESS","num":1,"page":3,"total":25,"data":[{"create_time":"0001-01-01T00:00:00.000Z",)"
            R"("token":"t","update_time":"0001-01-01T00:00:00.000Z"}]})");
  // Here unset data has no key, unlike in the record lists below, where it is written as null.
  NfcResponse none;
  none.Code = "CODE_SUCCESS";
  RoundTrip("no card", none, kFalse);

  // Record lists are always written: [] when empty, null when never set.
  NfcRecordResponse records;
  records.Code = "CODE_SUCCESS";
  RoundTrip("records unset", records, R"({"code":"CODE_SUCCESS","data":null})");
  // emplace() without arguments makes the list present and empty, which is the whole step from
  // null to [].
  records.Data.emplace();
  RoundTrip("no records", records, R"({"code":"CODE_SUCCESS","data":[]})");
  BatchSaveNfcResponse saved;
  saved.Code = "CODE_SUCCESS";
  RoundTrip("save results unset", saved, R"({"code":"CODE_SUCCESS","data":null})");
  saved.Data.emplace();
  RoundTrip("no save results", saved, R"({"code":"CODE_SUCCESS","data":[]})");
}

// Each row reads a JSON text as one record type and lists the failures as a code and a key; an
// empty list means the record passes. In these rows 602 goes with a missing required field, 606
// with a value outside its enumeration and 609 with a number below the minimum.
TEST(CredentialRecordsTest, Validation) {
  struct Case {
    const char* what;
    // Filled while the table is built, so the checks have all run before the loop compares the
    // first row.
    V got;
    // Order counts. Several failures of one record come sorted by key, not in the order of the
    // input: the "search order" row sends user_type first and card_type last and expects the
    // reverse.
    V want;
  };
  // Nested keys are joined with dots, and list elements add their zero-based position, nulls
  // counted: in "push third card" the bad element follows a null and is nfcs.2. A list stops at
  // its first bad element but reports that element in full, so one item can give both
  // nfc_cards.0.card_format and nfc_cards.0.nfc_id. The same key can follow different rules in
  // different records: an empty card_format passes in NfcData and fails in CreateNfcRequest.
  const Case cases[] = {
      // Required: absent and null fail; "" and [] are present.
      {"create card present empty", Check<CreateNfcRequest>(R"({"plain_token":"","token":""})"), {}},
      {"create card without token", Check<CreateNfcRequest>(R"({"plain_token":"p"})"), {"602 token"}},
      {"create card null", Check<CreateNfcRequest>(R"({"plain_token":null,"token":null})"),
       {"602 plain_token", "602 token"}},
      {"save empty list", Check<BatchSaveNfcRequest>(R"({"nfc_cards":[]})"), {}},
      {"save absent list", Check<BatchSaveNfcRequest>("{}"), {"602 nfc_cards"}},
      {"save null list", Check<BatchSaveNfcRequest>(R"({"nfc_cards":null})"), {"602 nfc_cards"}},
      {"change record empty", Check<CreateNfcRecordRequest>("{}"),
       {"602 action", "602 operator_id", "602 token", "602 user_id"}},
      {"common asset empty", Check<CreateCommonAssetRequest>("{}"), {"602 asset_type", "602 asset_value"}},
      {"common asset empty value", Check<CreateCommonAssetRequest>(R"({"asset_type":"license","asset_value":""})"),
       {}},
      // A required enumeration sent as "" is present but not a value.
      {"change record empty action",
       Check<CreateNfcRecordRequest>(R"({"action":"","operator_id":"","token":"","user_id":""})"), {"606 action"}},
      {"change record statuses",
       Check<CreateNfcRecordRequest>(
           R"({"action":"unbind","operator_id":"o","token":"t","user_id":"u","from_status":"non","to_status":"non"})"),
       {"606 to_status"}},
      // Plain enumerations: "" passes, the comparison is exact.
      {"search plain enums empty", Check<ListNfcRequest>(R"({"card_type":"","status":"","user_type":""})"), {}},
      {"card type", Check<ListNfcRequest>(R"({"card_type":"qx_card"})"), {}},
      {"card type case", Check<ListNfcRequest>(R"({"card_type":"QX_CARD"})"), {"606 card_type"}},
      {"card status and subject", Check<NfcData>(R"({"status":"non","user_type":"user"})"),
       {"606 status", "606 user_type"}},
      {"metadata status", Check<NfcMetadata>(R"({"status":"non"})"), {"606 status"}},
      {"pushed card subject", Check<AccessUserNfc>(R"({"user_type":"visitor","status":9})"), {"606 user_type"}},
      {"save result operation", Check<BatchSaveNfcResult>(R"({"operation":"skipped","status":"non"})"),
       {"606 operation"}},
      {"push mode", Check<ProvisionUserRadidiNfcParam>(R"({"mode":"nexil","nfcs":[]})"), {}},
      {"push mode case", Check<ProvisionUserRadidiNfcParam>(R"({"mode":"VYRNE","nfcs":[]})"), {"606 mode"}},
      // A full set: absent, null or nulls only is no set; [] is the empty one.
      {"push set absent", Check<ProvisionUserRadidiNfcParam>(R"({"mode":"vyrne"})"), {"602 nfcs"}},
      {"push set nulls only", Check<ProvisionUserRadidiNfcParam>(R"({"nfcs":[null,null]})"), {"602 nfcs"}},
      {"history action", Check<NfcRecordData>(R"({"action":"lost","to_status":"non","user_type":"x"})"),
       {"606 action"}},
      // Nullable enumerations: checked whenever present.
      {"create card format empty", Check<CreateNfcRequest>(R"({"card_format":"","plain_token":"","token":""})"),
       {"606 card_format"}},
      {"create card format null", Check<CreateNfcRequest>(R"({"card_format":null,"plain_token":"","token":""})"),
       {}},
      {"create card format case", Check<CreateNfcRequest>(R"({"card_format":"Raw","plain_token":"","token":""})"),
       {"606 card_format"}},
      {"update nothing", Check<UpdateNfcRequest>("{}"), {}},
      {"update deleted", Check<UpdateNfcRequest>(R"({"status":"deleted"})"), {"606 status"}},
      {"update empties", Check<UpdateNfcRequest>(R"({"card_format":"","status":"","user_type":"","alias":""})"),
       {"606 card_format", "606 status", "606 user_type"}},
      {"update values",
       Check<UpdateNfcRequest>(R"({"card_format":"raw","status":"loss","user_type":"VISITOR","accDataStatus":""})"),
       {}},
      {"save item format empty", Check<BatchSaveNfcItem>(R"({"card_format":"","nfc_id":"a"})"),
       {"606 card_format"}},
      {"sort empty", Check<ListNfcRequest>(R"({"sort_by":"","sort_order":"DESC"})"),
       {"606 sort_by", "606 sort_order"}},
      // Named enumerations take the property's name.
      {"card format named", Check<NfcData>(R"({"card_format":"wiegand-36"})"), {"606 card_format"}},
      {"card format named empty", Check<NfcData>(R"({"card_format":""})"), {}},
      {"credential type", Check<UserCredentialCO>(R"({"credential_type":"Fingerprint"})"), {"606 credential_type"}},
      {"credential type empty", Check<UserCredentialCO>(R"({"credential_type":""})"), {}},
      {"asset type", Check<CreateCommonAssetRequest>(R"({"asset_type":"bluetooth","asset_value":"1"})"),
       {"606 asset_type"}},
      // Minimum 1: 0 counts as not given.
      {"page zero", Check<ListNfcRequest>(R"({"page":0,"size":0})"), {}},
      {"page below", Check<ListNfcRequest>(R"({"page":-1,"size":-1})"), {"609 page", "609 size"}},
      {"search order",
       Check<ListNfcRequest>(
           R"({"user_type":"x","status":"x","sort_order":"x","sort_by":"x","size":-1,"page":-1,"card_type":"x"})"),
       {"606 card_type", "609 page", "609 size", "606 sort_by", "606 sort_order", "606 status", "606 user_type"}},
      // Nested records.
      {"bt key asset", Check<UserBt>(R"({"user_asset":{"subject_id":"","subject_type":"USER","type":"nfc"}})"),
       {"602 user_asset.unique_id"}},
      {"bt key asset absent", Check<UserBt>(R"({"user_asset":null,"created_at":""})"), {}},
      {"card visitor", Check<NfcData>(R"({"visitor":{"site":{}},"user":{}})"), {}},
      {"card answer", Check<NfcResponse>(R"({"code":"C","data":{"status":"non"}})"), {"606 data.status"}},
      {"card check", Check<NfcCheckResponse>(R"({"data":{}})"), {}},
      {"common check", Check<CommonAssetCheckResponse>(R"({"data":{"exists":false,"exist_user":{}}})"), {}},
      // Lists of records: null skipped, {} validated, the first failure only.
      {"save second empty", Check<BatchSaveNfcRequest>(R"({"nfc_cards":[{"nfc_id":"a"},{}]})"),
       {"602 nfc_cards.1.nfc_id"}},
      {"save one bad element", Check<BatchSaveNfcRequest>(R"({"nfc_cards":[{"card_format":"x"}]})"),
       {"606 nfc_cards.0.card_format", "602 nfc_cards.0.nfc_id"}},
      {"save null element", Check<BatchSaveNfcRequest>(R"({"nfc_cards":[null,{"nfc_id":""}]})"), {}},
      {"save first failure only", Check<BatchSaveNfcRequest>(R"({"nfc_cards":[{"nfc_id":"a","card_format":""},{}]})"),
       {"606 nfc_cards.0.card_format"}},
      {"push third card",
       Check<ProvisionUserRadidiNfcParam>(R"({"nfcs":[{"user_type":"USER"},null,{"user_type":"user"}]})"),
       {"606 nfcs.2.user_type"}},
      {"history list", Check<NfcRecordResponse>(R"({"data":[{"action":"add"},{"action":"x"}]})"),
       {"606 data.1.action"}},
      {"save results", Check<BatchSaveNfcResponse>(R"({"data":[null,{"operation":"x"}]})"), {"606 data.1.operation"}},
      {"bt keys any", Check<AccessUserBt>(R"({"users":[{},null]})"), {}},
      // List records name their elements by the bare index.
      {"credential set",
       Check<CredentialProvisionParam>(R"([{"credential_type":"license"},{"credential_type":"pin_code"}])"),
       {"606 1.credential_type"}},
      {"assign list", Check<BatchAssignNfcParam>(R"([{"user_type":"user"},{"user_type":"bad"}])"),
       {"606 0.user_type"}},
      {"assign list fine", Check<BatchAssignNfcParam>(R"([null,{"user_type":"USER","site_id":null,"token":"t"}])"), {}},
      {"card list", Check<NfcListData>(R"([{"status":"assigned"},{"status":"non"},{"status":"x"}])"), {"606 1.status"}},
      {"card page", Check<NfcListResponse>(R"({"page":1,"data":[{},{"status":"non"}]})"), {"606 data.1.status"}},
      {"PIN code set", Check<PinCodeProvisionParam>(R"([{"token":"t","user_type":"x"},{},null])"), {}},
      // Records without rules.
      {"keys", Check<ProvisionNfcKeys>(R"({"nfc_salt":""})"), {}},
      {"last activity", Check<UpdateNfcLastActivityParams>(R"({"token":"","last_activity":-1})"), {}},
  };
  // EXPECT lets the loop go on after a mismatch, and c.what tells which row it was.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  // The list record returns its element's composite as the element made it.
  CredentialProvisionParam set;
  // The read itself must succeed: "pin" is a well-formed string, and its value is judged by
  // Validate alone.
  ASSERT_FALSE(rt::Unmarshal(R"([{"credential_type":"pin"}])", set));
  auto err = set.Validate();
  // As gives null when the error holds no composite, so this checks the kind of the error before
  // its text is compared.
  ASSERT_NE(lib::As<rt::CompositeError>(err), nullptr);
  // The heading stands once, followed by the one failure with the element's index 0 in front of
  // the key.
  EXPECT_EQ(err.Text(),
            "validation failure list:\n0.credential_type in body should be one of [license qr_code fingerprint]");
}

// Checks the list of allowed values that each enumeration error prints. The lists are compared as
// text, so reordering the values of a record breaks a row just as adding or removing one does.
TEST(CredentialRecordsTest, EnumerationMessages) {
  // Shared by the records that accept all five statuses. UpdateNfcRequest has its own shorter list
  // without "deleted", in line with the validation row in which an update to "deleted" fails.
  constexpr std::string_view kStatus5 = "[pending assigned disabled loss deleted]";
  constexpr std::string_view kSubject = "[USER VISITOR]";
  constexpr std::string_view kFormats = "[raw wiegand-26 wiegand-26-without-fc wiegand-34 wiegand-34-without-fc]";
  constexpr std::string_view kActions = "[add register report_loss disable unbind recover update delete]";
  // Similar looking enumerations are not interchangeable: "pin_code" and "nfc" are asset types of
  // CreateCommonAssetRequest but not credential types of UserCredentialCO. The sort orders are
  // lower-case, which is why "DESC" fails in the validation table.
  const EnumCase cases[] = {
      Enum<NfcData>("NfcData", "card_format", kFormats),
      Enum<NfcData>("NfcData", "status", kStatus5),
      Enum<NfcData>("NfcData", "user_type", kSubject),
      Enum<NfcMetadata>("NfcMetadata", "status", kStatus5),
      Enum<AccessUserNfc>("AccessUserNfc", "user_type", kSubject),
      Enum<GetNfcRequest>("GetNfcRequest", "user_type", kSubject),
      Enum<ProvisionUserRadidiNfcParam>("ProvisionUserRadidiNfcParam", "mode", "[vyrne nexil]"),
      Enum<CreateNfcRecordRequest>("CreateNfcRecordRequest", "action", kActions),
      Enum<CreateNfcRecordRequest>("CreateNfcRecordRequest", "to_status", kStatus5),
      Enum<CreateNfcRecordRequest>("CreateNfcRecordRequest", "user_type", kSubject),
      Enum<NfcRecordData>("NfcRecordData", "action", kActions),
      Enum<CreateNfcRequest>("CreateNfcRequest", "card_format", kFormats),
      Enum<UpdateNfcRequest>("UpdateNfcRequest", "card_format", kFormats),
      Enum<UpdateNfcRequest>("UpdateNfcRequest", "status", "[pending assigned disabled loss]"),
      Enum<UpdateNfcRequest>("UpdateNfcRequest", "user_type", kSubject),
      Enum<AssignNfcRequest>("AssignNfcRequest", "user_type", kSubject),
      Enum<BatchAssignNfcParamItems0>("BatchAssignNfcParamItems0", "user_type", kSubject),
      Enum<BatchSaveNfcItem>("BatchSaveNfcItem", "card_format", kFormats),
      Enum<ListNfcRequest>("ListNfcRequest", "card_type", "[qx_card id_card]"),
      Enum<ListNfcRequest>("ListNfcRequest", "sort_by", "[create_time update_time last_activity]"),
      Enum<ListNfcRequest>("ListNfcRequest", "sort_order", "[asc desc]"),
      Enum<ListNfcRequest>("ListNfcRequest", "status", kStatus5),
      Enum<ListNfcRequest>("ListNfcRequest", "user_type", kSubject),
      Enum<BatchSaveNfcResult>("BatchSaveNfcResult", "operation", "[created updated unchanged]"),
      Enum<UserCredentialCO>("UserCredentialCO", "credential_type", "[license qr_code fingerprint]"),
      Enum<CreateCommonAssetRequest>("CreateCommonAssetRequest", "asset_type",
                                     "[nfc pin_code face license qr_code visitor_credential_google_pass "
                                     "visitor_credential_apple_pass fingerprint]"),
  };
  // Record and key together name the row, since keys such as user_type occur in many records.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.record << "." << c.key;
}

// A value of the wrong JSON type must make the read fail; it is neither converted nor skipped. The
// reads return an error that tests true on failure, hence EXPECT_TRUE.
TEST(CredentialRecordsTest, WrongTypesFailTheRead) {
  // Alias is set beforehand, and the input does not mention it, to see what a failed read does to
  // a field that already has a value.
  AccessUserNfc pushed{.Alias = "kept"};
  // The string "7" is not taken as the number 7. The message names the record, the key and the
  // expected type, so a sender can find the field.
  EXPECT_EQ(pushed.UnmarshalBinary(R"({"display_id":"7"})").Text(),
            "json: cannot unmarshal string into field AccessUserNfc.display_id of type int64");
  // The failed read has not reset the record.
  EXPECT_EQ(pushed.Alias, "kept");
  ListNfcRequest search;
  // One number among the strings is enough to fail the whole list.
  EXPECT_TRUE(search.UnmarshalBinary(R"({"nfc_ids":["a",1]})"));
  BatchSaveNfcItem item;
  // The text "true" is not accepted as a boolean.
  EXPECT_TRUE(item.UnmarshalBinary(R"({"need_provision":"true","nfc_id":"a"})"));
  BatchSaveNfcRequest batch;
  // The wrong type sits in an element of the list, and the error has to come up through the outer
  // record. The number 1 does not count as true.
  EXPECT_TRUE(batch.UnmarshalBinary(R"({"nfc_cards":[{"need_provision":1}]})"));
  NfcData card;
  // The reverse of the first check: display_id is text in NfcData, so here it is the number that
  // fails, while AccessUserNfc wants a number under the same key.
  EXPECT_TRUE(card.UnmarshalBinary(R"({"display_id":100001})"));
  UpdateNfcRequest update;
  // A number in quotes is refused for last_activity too.
  EXPECT_TRUE(update.UnmarshalBinary(R"({"last_activity":"1"})"));
  BatchAssignNfcParam list;
  // A single object is not taken as a list of one, even though it would be a valid element.
  EXPECT_TRUE(rt::Unmarshal(R"({"user_type":"USER"})", list));
  // Here the outer shape is right and the element's token has the wrong type; the list has to pass
  // that error on.
  EXPECT_TRUE(rt::Unmarshal(R"([{"token":5}])", list));
}

}  // namespace
}  // namespace spec::models
