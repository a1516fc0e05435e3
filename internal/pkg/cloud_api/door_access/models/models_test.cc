/*
 * Checks how the door access records are written as JSON, read back and validated. The first tests
 * hold fixed tables of input and wanted text, for the cases where absent, null, empty and zero
 * values must be told apart. The later ones read a full JSON text into a record, write it again
 * and demand the same text and an equal record. For the last test, a sampler builds such texts
 * from the schemas in agent_api.json, and a map from schema name to test function picks the record
 * type for each. That test needs the environment variable UR_SOURCE_DIR to find the description.
 */
#include "internal/pkg/cloud_api/door_access/models/models.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/spec/models/record_check.h"
#include "lib/openapi/client_frame.h"
#include "lib/records/codec.h"
#include "lib/records/datetime.h"
#include "lib/records/errors.h"

namespace pkg::cloud_api::door_access::models {
namespace {

namespace rec = ::lib::records;
using ::spec::record_check::Check;

// A failed write becomes text starting with "error: ", so a table case that compares the result
// fails with the reason shown instead of dereferencing an empty result.
template <class T>
std::string Text(const T& r) {
  auto text = rec::Marshal(r);
  return text ? *text : "error: " + text.error().Text();
}

// Covers which members are left out, which are written as null and in which order they appear. The
// records that a designated initializer can't build in one expression are prepared first, then all
// are compared as text in one table.
TEST(DoorAccessModelsTest, WritingFollowsTheMemberRules) {
  // The two payloads each fill one list and leave the other unset. An unset list is written as
  // null and an emplaced but empty one as [], so the pair shows both forms for the card list.
  UserRadidiPayload no_cards;
  no_cards.UserRadidi.emplace();
  no_cards.UserRadidi->push_back(UserAsset{.AssetID = "a1", .Status = 2, .UserID = "u1", .UserType = "user"});
  UserRadidiPayload empty_cards;
  empty_cards.UserAssetNfcs.emplace();

  UserAssetNfc card{.ID = "c1", .Token = "t"};
  UsersFaceSyncPayload faces;
  faces.List.emplace();
  faces.List->push_back(UserFaceSyncObject{.Feature = "f", .UserID = "u"});
  UserFingerprintSyncPayload prints;
  prints.List.emplace().push_back(UserFingerprintSyncObject{.Data = "<&>", .IsDelete = false});

  FetchApplePassSettingsResponse pass;
  // Number takes the decimal text, so the member is written as a bare 1. A String value, as in
  // ErrorParams below, is written in quotes.
  pass.Code = rec::JsonValue::Number("1");
  pass.Data.emplace();
  pass.ErrorParams = rec::JsonValue::String("e");
  pass.Msg = "m";
  pass.Tci = "tci";
  pass.TerminalType = "tt";
  CfCookieResponse msg_only;
  msg_only.Msg = "only";

  NfcList empty_nfcs;
  empty_nfcs.Nfcs.emplace();
  QXDeviceStatBitmapSyncObject bitmap{.InputBitmapRaw = {0x01, 0x02, 0x03}};
  QXDeviceVersionSyncObject version;
  // The input has six fraction digits on purpose: the output keeps three, so .123456 becomes .123.
  // The offset +02:00 must stay and not be turned into UTC.
  version.LastUpgradeStartTime = *rec::DateTime::Parse("2024-05-01T08:30:00.123456+02:00");
  SyncOnlineInfoResponse online;
  online.Code = rec::JsonValue::Int(1);
  online.ErrorParams = rec::JsonValue::String("e");
  // Each emplace returns a reference to the new value, so one chain creates the data, then its
  // list, then the element. Without the emplace calls there would be no list to push to.
  online.Data.emplace().Result.emplace().push_back(SyncOnlineInfoObject{.UniqueID = "d"});
  UnlockScheduleSyncObject empty_lists;
  // Emplacing without adding anything makes the three lists present and empty. The same record
  // left at its defaults is in the table too and gives null for each of them.
  empty_lists.FloorIds.emplace();
  empty_lists.UserGroupID.emplace();
  empty_lists.UserID.emplace();
  DoorGuardSyncPayload guards;
  // List elements are optional as well. The nullopt must be written as null and keep its place, so
  // the real guard stays second in the list.
  guards.Guards.emplace().push_back(std::nullopt);
  guards.Guards->push_back(DoorGuardSyncObject{.DoorID = "d"});

  // The text in got is produced while the table is built, so all writing is done before the first
  // comparison runs.
  struct Case {
    std::string name, got, want;
  };
  // Two kinds of member meet here. A plain one is left out at its zero value: Status 0 next to
  // Name "n" gives only {"name":"n"}. A present-or-absent one is written whenever it is set, so
  // Online false gives {"online":false} and Uptime 0 gives {"uptime":0}. Lists are not left out
  // but become null. Member order belongs to the record and need not be alphabetical, as token
  // before qx_card_id shows.
  const Case cases[] = {
      {"absent card list is null", Text(no_cards),
       R"({"user_asset_nfcs":null,"user_radidi":[{"asset_id":"a1","status":2,"user_id":"u1","user_type":"user"}]})"},
      {"empty card list is []", Text(empty_cards), R"({"user_asset_nfcs":[],"user_radidi":null})"},
      {"card without status, alias, provision", Text(card), R"({"id":"c1","token":"t"})"},
      {"no deletion or proxy member", Text(faces), R"({"list":[{"feature":"f","user_id":"u"}]})"},
      {"texts not escaped for HTML", Text(prints), R"({"list":[{"data":"<&>"}]})"},
      {"empty composite", Text(CfCookieResponse{}), "{}"},
      {"composite with a message", Text(msg_only), R"({"msg":"only"})"},
      {"two parts in part order", Text(pass),
       R"({"code":1,"data":{"mapping":null},"error_params":"e","msg":"m","tci":"tci","terminal_type":"tt"})"},
      {"force left out", Text(PinCodes{}), R"({"pin_codes":null})"},
      {"card without status and type", Text(NfcSyncPayload{.NfcStatus = 0, .UserType = ""}), "{}"},
      {"card members in their own order", Text(NfcSyncPayload{.Token = "t", .QxCardID = "q", .UniqueID = "u"}),
       R"({"token":"t","qx_card_id":"q","unique_id":"u"})"},
      {"report members in their own order", Text(RegisterNfcResultReport{.Token = "t", .QxCardID = "q", .UserID = "u"}),
       R"({"token":"t","qx_card_id":"q","user_id":"u"})"},
      {"card list without force or list", Text(NfcList{}), R"({"nfcs":null})"},
      {"card list empty", Text(empty_nfcs), R"({"nfcs":[]})"},
      {"device without status", Text(QXDeviceSyncObject{.Name = "n", .Status = 0}), R"({"name":"n"})"},
      {"online present and false", Text(UpdateCompanyDeviceSyncObject{.Online = false}), R"({"online":false})"},
      {"online absent", Text(UpdateCompanyDeviceSyncObject{.DeviceID = "d"}), R"({"device_id":"d"})"},
      {"uptime present and 0", Text(UpdateCompanyDeviceSyncObject{.Uptime = 0}), R"({"uptime":0})"},
      {"bitmap bytes", Text(bitmap), R"({"input_bitmap_raw":"AQID"})"},
      {"bitmap empty bytes", Text(QXDeviceStatBitmapSyncObject{.DeviceID = "d"}), R"({"device_id":"d"})"},
      {"upgrade start in milliseconds", Text(version), R"({"last_upgrade_start_time":"2024-05-01T08:30:00.123+02:00"})"},
      {"online answer: code first, data last", Text(online), R"({"code":1,"error_params":"e","data":{"result":[{"unique_id":"d"}]}})"},
      {"online result without success", Text(StandCloudSyncOnlineResponse{.Success = false}), R"({"result":null})"},
      {"only lockdown, false", Text(AccessSettings{.EmergencyLockdown = false}), R"({"emergency_lockdown":false})"},
      {"present empty settings", Text(AccessSettings{.BroadcastName = "", .CaptureDuration = 0, .UpgradeChannel = ""}),
       R"({"broadcast_name":"","capture_duration":0,"upgrade_channel":""})"},
      {"schedule without lists", Text(UnlockScheduleSyncObject{}), R"({"floor_ids":null,"user_group_id":null,"user_id":null})"},
      {"schedule with empty lists", Text(empty_lists), R"({"floor_ids":[],"user_group_id":[],"user_id":[]})"},
      {"attendant not deleted", Text(ViewerAttendantSyncObject{.IsDelete = false, .UserID = "u"}), R"({"user_id":"u"})"},
      {"guard list with a null", Text(guards), R"({"guards":[null,{"door_id":"d"}]})"},
      {"visitor keeps start_tme", Text(VisitorSyncPayload{.StartTme = 1}),
       R"({"inform_user_id":null,"resources":null,"start_tme":1})"},
      {"resource type", Text(AccessPolicySubResource{.Type = kAccessPolicyResourceTypeDoorGroup}), R"({"type":"door_group"})"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every wrong case by its
  // name.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // Bytes and the online answer read back.
  QXDeviceStatBitmapSyncObject bits;
  // An error object counts as true when something failed, hence ASSERT_FALSE for a call that must
  // succeed. This pattern is used for all reads and validations here.
  ASSERT_FALSE(bits.UnmarshalBinary(*bitmap.MarshalBinary()));
  EXPECT_EQ(bits, bitmap);
  SyncOnlineInfoResponse read;
  ASSERT_FALSE(read.UnmarshalJSON(R"({"code":0,"data":{"result":[],"success":true}})"));
  // Guards the dereferences below. It also proves that [] is read as a present, empty list and not
  // as an absent one.
  ASSERT_TRUE(read.Code && read.Data && read.Data->Result);
  EXPECT_EQ(read.Code->number_text(), "0");
  EXPECT_TRUE(read.Data->Result->empty());
  EXPECT_TRUE(read.Data->Success);
  // A value of any JSON kind; null is absent.
  QXDeviceExtensionTargetConfig cfg;
  // A null is read as no value at all, so writing the record again drops the member instead of
  // giving back "config_value":null.
  ASSERT_FALSE(cfg.UnmarshalBinary(R"({"config_key":"k","config_value":null})"));
  EXPECT_FALSE(cfg.ConfigValue);
  EXPECT_EQ(Text(cfg), R"({"config_key":"k"})");
  // The enumerated text types: a present-or-absent copy.
  std::optional<GreetOptions> hi = GreetOptions(kGreetOptionsHi).Pointer();
  ASSERT_TRUE(hi);
  EXPECT_EQ(hi->str(), "hi");
  EXPECT_FALSE(hi->ContextValidate(lib::Context()));
}

// The code member accepts a number, a text or a flag, and must remember which it was. Reading and
// writing again has to give the same characters.
TEST(DoorAccessModelsTest, FreeMembersKeepTheirJSONKind) {
  struct Case {
    std::string json;
    rec::JsonValue::Kind kind;
    // Stays empty for the flag case, where it is not compared; the write-back at the end of the
    // loop covers the flag's value.
    std::string text;  // number text or string value
  };
  // 1.50 is the telling case: a number held as a double would come back as 1.5, while one held as
  // its decimal text keeps the last zero.
  const Case cases[] = {
      {R"({"code":1})", rec::JsonValue::Kind::kNumber, "1"},
      {R"({"code":1.50})", rec::JsonValue::Kind::kNumber, "1.50"},
      {R"({"code":"CODE_SUCCESS"})", rec::JsonValue::Kind::kString, "CODE_SUCCESS"},
      {R"({"code":true})", rec::JsonValue::Kind::kBool, ""},
  };
  for (const auto& c : cases) {
    StandardAPIResponse r;
    ASSERT_FALSE(r.UnmarshalBinary(c.json)) << c.json;
    ASSERT_TRUE(r.Code) << c.json;
    EXPECT_EQ(r.Code->kind(), c.kind) << c.json;
    // The accessor must fit the kind, so each is called only after the kind is known. The flag
    // case takes neither branch.
    if (c.kind == rec::JsonValue::Kind::kNumber) {
      EXPECT_EQ(r.Code->number_text(), c.text);
    } else if (c.kind == rec::JsonValue::Kind::kString) {
      EXPECT_EQ(r.Code->string_value(), c.text);
    }
    // The input names only code, so this also shows that the other members of the answer are left
    // out when they were not read.
    EXPECT_EQ(Text(r), c.json);
  }
  // A number in a composite answer is the same decimal text, not a float.
  CfCookieResponse cookie;
  // A composite joins several parts in one object. Its error_params may be any JSON value, here an
  // object with a list, and Dump has to return it in the same compact form.
  ASSERT_FALSE(cookie.UnmarshalJSON(R"({"code":1,"error_params":{"a":[2]},"data":{"path":["/a"]}})"));
  ASSERT_TRUE(cookie.Code);
  EXPECT_EQ(cookie.Code->number_text(), "1");
  EXPECT_EQ(cookie.ErrorParams->Dump(), R"({"a":[2]})");
  // null is absent.
  StandardAPIResponse null_code;
  ASSERT_FALSE(null_code.UnmarshalBinary(R"({"code":null})"));
  EXPECT_FALSE(null_code.Code);
}

// Each case reads into a fresh temporary record and hands back the error. The lambdas put off the
// reading until the loop, so a failure is reported under the name of its case.
TEST(DoorAccessModelsTest, DecodingFailures) {
  struct Case {
    std::string name;
    std::function<lib::Error()> read;
  };
  // Wrong kinds are refused rather than converted. 9223372036854775808 is 2^63, one more than a
  // signed 64-bit integer can hold. "AQI" has three characters where padded Base64 needs a
  // multiple of four, and "-_8=" uses the URL-safe letters where the standard alphabet has + and
  // /. The key check declares its code as text, so the 1 that a StandardAPIResponse accepts fails
  // here.
  const Case cases[] = {
      {"numeric code of the key check",
       [] { return CheckZelvoAccessKeysResponse().UnmarshalBinary(R"({"code":1})"); }},
      {"flag code of the key check",
       [] { return CheckZelvoAccessKeysResponse().UnmarshalJSON(R"({"code":true})"); }},
      {"integer beyond 64 bits",
       [] { return UserAssetNfc().UnmarshalBinary(R"({"status":9223372036854775808})"); }},
      {"fraction in an integer", [] { return DataMapping().UnmarshalBinary(R"({"type":1.5})"); }},
      {"text in a flag", [] { return UserAssetNfc().UnmarshalBinary(R"({"need_provision":"true"})"); }},
      {"part of a composite", [] { return FetchApplePassSettingsResponse().UnmarshalJSON(R"({"tci":1})"); }},
      {"bytes not Base64", [] { return QXDeviceStatBitmapSyncObject().UnmarshalBinary(R"({"wire_bitmap_raw":"AQI"})"); }},
      {"URL-safe Base64", [] { return QXDeviceStatBitmapSyncObject().UnmarshalBinary(R"({"wire_bitmap_raw":"-_8="})"); }},
      {"text for an integer", [] { return VisitorSyncPayload().UnmarshalBinary(R"({"start_tme":"1"})"); }},
      {"data of the online answer", [] { return SyncOnlineInfoResponse().UnmarshalJSON(R"({"data":{"success":1}})"); }},
      {"enumerated type not a text", [] { return AccessPolicySubResource().UnmarshalBinary(R"({"type":1})"); }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.read()) << c.name;

  CheckZelvoAccessKeysResponse keys;
  // For a plain text member null is not an error: it leaves the empty string, since the member has
  // no absent state.
  ASSERT_FALSE(keys.UnmarshalBinary(R"({"code":null,"data":{"accept":true}})"));
  EXPECT_EQ(keys.Code, "");
  EXPECT_TRUE(keys.Data->Accept);
  // This is -2^63, the lowest signed 64-bit value, and must still be accepted. It is the
  // counterpart of the value just above the range in the table.
  ASSERT_FALSE(UserAssetNfc().UnmarshalBinary(R"({"status":-9223372036854775808})"));
}

// Checks which values are refused and how the path to a failing member is built. An empty want
// list means that the record was read and passed.
TEST(DoorAccessModelsTest, Validation) {
  struct Case {
    std::string name;
    std::vector<std::string> got, want;
  };
  // A wanted entry is 606 and the dotted path to the member, with list positions counted from 0: a
  // bad third assignment is user_radidi.2.user_type. Null elements are skipped but keep their
  // position, so a bad guard after a null is guards.1.status. Failures follow the record's member
  // order, not that of the input. Plain members skip 0 and "", while a present setting is checked
  // even then: pin_code_length 0 fails. A text that can't be read as a date-time gives a "read: "
  // entry instead.
  const Case cases[] = {
      {"third assignment typed USER",
       Check<UserRadidiPayload>(
           R"({"user_radidi":[{"user_type":"user"},{"user_type":"visitor"},{"user_type":"USER"}]})"),
       {"606 user_radidi.2.user_type"}},
      {"absent elements skipped", Check<UserRadidiPayload>(R"({"user_asset_nfcs":[null,{}],"user_radidi":[null,{}]})"),
       {}},
      {"empty type skipped", Check<UserAsset>(R"({"user_type":""})"), {}},
      {"PIN code typed user", Check<PinCodeSyncPayload>(R"({"user_type":"user"})"), {"606 user_type"}},
      {"PIN code in the list", Check<PinCodes>(R"({"pin_codes":[{"user_type":"worker"},{"user_type":"Visitor"}]})"),
       {"606 pin_codes.1.user_type"}},
      {"answers never fail", Check<FetchApplePassSettingsResponse>(R"({"code":"x","data":{"mapping":[null,{}]}})"),
       {}},
      // Integer enumerations skip 0; text ones skip "" and compare with case.
      {"card status 4", Check<NfcSyncPayload>(R"({"nfc_status":4})"), {"606 nfc_status"}},
      {"card holder user", Check<NfcSyncPayload>(R"({"user_type":"user"})"), {"606 user_type"}},
      {"card status and holder, in member order", Check<NfcSyncPayload>(R"({"user_type":"Worker","nfc_status":4})"),
       {"606 nfc_status", "606 user_type"}},
      {"card status 0, no holder", Check<NfcSyncPayload>(R"({"nfc_status":0,"user_type":""})"), {}},
      {"card in the update list", Check<NfcUpdateSyncPayload>(R"({"nfcs":[{},{"nfc_status":9}]})"), {"606 nfcs.1.nfc_status"}},
      {"PIN code in the update", Check<PinCodeSyncUpdatePayload>(R"({"pin_code":[null,{"user_type":"x"}]})"),
       {"606 pin_code.1.user_type"}},
      {"visitor status 8", Check<VisitorSyncPayload>(R"({"status":8})"), {"606 status"}},
      {"visitor status 0 and 7", Check<VisitorSyncPayload>(R"({"status":0,"old_status":7})"), {}},
      {"visitor statuses, in member order", Check<VisitorSyncPayload>(R"({"status":8,"old_status":8})"),
       {"606 old_status", "606 status"}},
      {"third visitor", Check<VisitorUpdateSyncPayload>(R"({"visitors":[{},{},{"status":9}]})"), {"606 visitors.2.status"}},
      {"visitor's resource", Check<VisitorTransferPayload>(
                                 R"({"visitor":[{"resources":[{"type":"door","sub_resources":[{},{"type":"Door"}]}]}]})"),
       {"606 visitor.0.resources.0.sub_resources.1.type"}},
      {"second guard status 3", Check<DoorGuardSyncPayload>(R"({"guards":[null,{"status":3}]})"), {"606 guards.1.status"}},
      {"empty first guard", Check<DoorGuardSyncPayload>(R"({"guards":[{},{"status":1}]})"), {}},
      {"guard status 2", Check<DoorGuardSyncObject>(R"({"status":2})"), {}},
      {"pairing takes any status", Check<PairResourceSyncPayload>(R"({"resources":[{"status":99,"extras":[1]}]})"), {}},
      {"device status 3", Check<QXDeviceSyncObject>(R"({"status":3})"), {"606 status"}},
      {"second device status 3", Check<QXDeviceSyncPayload>(R"({"devices":[{"status":1},{"status":3}]})"),
       {"606 devices.1.status"}},
      {"config status", Check<QXDeviceConfigSyncPayload>(R"({"configs":[{"status":0},{"status":-1}]})"),
       {"606 configs.1.status"}},
      {"extension status", Check<QXDeviceExtensionSyncPayload>(R"({"device_extensions":[{"status":5}]})"),
       {"606 device_extensions.0.status"}},
      {"version status 7", Check<QXDeviceVersionSyncPayload>(R"({"device_versions":[{"status":7}]})"), {}},
      {"upgrade start", Check<QXDeviceVersionSyncObject>(R"({"last_upgrade_start_time":"2024-05-01T08:30:00Z"})"), {}},
      {"upgrade start not a date-time", Check<QXDeviceVersionSyncObject>(R"({"last_upgrade_start_time":"soon"})"),
       {"read: json: cannot unmarshal \"soon\" into field QXDeviceVersionSyncObject.last_upgrade_start_time of type date-time"}},
      {"only lockdown, false", Check<AccessSettings>(R"({"emergency_lockdown":false})"), {}},
      {"keypad and length, in member order", Check<AccessSettings>(R"({"pin_code_length":5,"pin_code_keypad":"random"})"),
       {"606 pin_code_keypad", "606 pin_code_length"}},
      {"present empty broadcast", Check<AccessSettings>(R"({"broadcast_name":""})"), {"606 broadcast_name"}},
      {"present length 0", Check<AccessSettings>(R"({"pin_code_length":0})"), {"606 pin_code_length"}},
      {"greeting with a capital", Check<AccessSettings>(R"({"greet_for_exit":"Hello","greet_for_entry":"hello"})"),
       {"606 greet_for_exit"}},
      {"every setting allowed",
       Check<AccessSettings>(R"({"broadcast_name":"none","broadcast_name_exit":"full_name","greet_for_entry":"see_you",)"
                             R"("greet_for_exit":"none","pin_code_keypad":"shuffle","pin_code_length":8,)"
                             R"("pin_code_length_type":"variable_length","upgrade_channel":""})"),
       {}},
      {"extension without target type or status", Check<CallerExtension>(R"({"target_type":"","status":0})"), {}},
      {"extension to a room", Check<CallerExtension>(R"({"target_type":"caller_room","status":2})"), {}},
      {"extension target type", Check<CallerExtension>(R"({"target_type":"room"})"), {"606 target_type"}},
      {"first extension status 3", Check<CallerExtensionSyncPayload>(R"({"extensions":[{"status":3}]})"),
       {"606 extensions.0.status"}},
      {"second sub-resource unknown",
       Check<AccessPolicyResourceSyncObject>(R"({"type":"door","sub_resources":[{"type":"door"},{"type":"gate"}]})"),
       {"606 sub_resources.1.type"}},
      {"sub-resources before the type",
       Check<AccessPolicyResourceSyncObject>(R"({"type":"Door","sub_resources":[{"type":"x"}]})"),
       {"606 sub_resources.0.type", "606 type"}},
      {"schedule status", Check<UnlockScheduleSyncPayload>(R"({"unlock_schedules":[null,{"status":3}]})"),
       {"606 unlock_schedules.1.status"}},
      {"online answer data", Check<SyncOnlineInfoResponse>(R"({"code":0,"data":{"result":[null,{}]}})"), {}},
  };
  // The whole list is compared, so an extra failure, a missing one or a different order counts as
  // a mismatch.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // The shape: one entry, the element's composite, holding the named failure
  // with the allowed values.
  UserRadidiPayload p;
  ASSERT_FALSE(p.UnmarshalBinary(R"({"user_radidi":[{},{},{"user_type":"USER"}]})"));
  // Kept to prove at the end that neither Validate nor ContextValidate changes the record.
  const UserRadidiPayload before = p;
  lib::Error err = p.Validate();
  // The cast yields null when the error is of another type. The ASSERT after each cast ends the
  // test before the pointer is used.
  auto top = lib::As<rec::CompositeError>(err);
  ASSERT_NE(top, nullptr) << err.Text();
  EXPECT_EQ(top->code(), 422);
  EXPECT_EQ(top->Message(), "validation failure list");
  ASSERT_EQ(top->errors().size(), 1u);
  // The outer list holds one error for the failing element, which is itself a list, so a second
  // cast is needed to reach the single failure inside.
  auto inner = lib::As<rec::CompositeError>(top->errors()[0]);
  ASSERT_NE(inner, nullptr);
  ASSERT_EQ(inner->errors().size(), 1u);
  auto one = lib::As<rec::ValidationError>(inner->errors()[0]);
  ASSERT_NE(one, nullptr);
  // The innermost error already carries the full path, so a caller need not put it together from
  // the levels above.
  EXPECT_EQ(one->name(), "user_radidi.2.user_type");
  EXPECT_EQ(one->in(), "body");
  EXPECT_EQ(one->value(), "USER");
  // The order of the allowed values is part of the check: visitor comes before user.
  EXPECT_EQ(one->values(), (std::vector<std::string>{"visitor", "user"}));
  // The same record has just failed Validate, yet passes here: this call does not look at the
  // enumerated values.
  EXPECT_FALSE(p.ContextValidate(lib::Context()));
  EXPECT_EQ(p, before);
}

// Covers the binary form at its edges: a null record, a read that fails and a read into a record
// that already holds data.
TEST(DoorAccessModelsTest, BinaryForm) {
  // A null record is not an error: writing it succeeds and gives an empty text, not the JSON null.
  const UserAssetNfc* none = nullptr;
  auto empty = lib::openapi::MarshalBinary(none);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  UserAssetNfc card{.ID = "keep"};
  EXPECT_TRUE(card.UnmarshalBinary("not json"));
  // The id is fine and comes before the bad status, so a reader that filled the record as it went
  // would leave "x" behind. The comparison below demands that a failed read changes nothing.
  EXPECT_TRUE(card.UnmarshalBinary(R"({"id":"x","status":"1"})"));
  EXPECT_EQ(card, UserAssetNfc{.ID = "keep"});
  // A successful read replaces the whole record. The old ID "keep" must be gone although the input
  // does not mention it, which is why the comparison is with a record holding only the alias.
  ASSERT_FALSE(card.UnmarshalBinary(R"({"alias":"a"})"));
  EXPECT_EQ(card, UserAssetNfc{.Alias = "a"});
  EXPECT_EQ(*lib::openapi::MarshalBinary(&card), R"({"alias":"a"})");
}

// Every record with every member set: read, written back to the same text.
template <class T>
void RoundTrip(const char* name, std::string_view json) {
  T r;
  // A failed ASSERT leaves only this function, not the calling test, so the records after this one
  // are still tried.
  ASSERT_FALSE(r.UnmarshalBinary(json)) << name;
  // The input must already be in the form the writer uses: compact, in the record's member order
  // and without zero values that would be left out.
  EXPECT_EQ(Text(r), json) << name;
  T back;
  ASSERT_FALSE(back.UnmarshalBinary(*r.MarshalBinary())) << name;
  EXPECT_EQ(back, r) << name;
}

TEST(DoorAccessModelsTest, EveryRecordRoundTrips) {
  // The JSON of the inner records is kept in variables, so the same text serves alone and as an
  // element of the payloads that contain it.
  const std::string nfc =
      R"({"alias":"a","id":"i","need_provision":true,"nfc_id":"n","status":1,"sys_id":"s","token":"t",)"
      R"("qx_card_id":"q","qx_card_pub_key":"k"})";
  const std::string asset = R"({"asset_id":"a","status":2,"user_id":"u","user_type":"visitor"})";
  const std::string pin = R"({"status":1,"token":"t","unique_id":"q","user_id":"u","user_type":"worker"})";
  const std::string print = R"({"data":"d","data_hash":"h","is_delete":true,"user_id":"u","user_type":"user"})";
  const std::string face = R"({"feature":"f","is_delete":true,"resource_path":"p","token":"t","user_id":"u"})";
  const std::string cred =
      R"({"credential":"c","credential_id":"i","credential_status":"active","credential_token":"t",)"
      R"("credential_type":"license","is_deleted":true,"user_id":"u","user_type":"user"})";
  // The closing null checks that a missing element survives both directions inside a mapping.
  const std::string mapping = R"({"mapping":[{"id":"i","local_id":"l","type":3},null]})";
  const std::string cookie =
      R"({"cloudfront_key_pair_id":"k","cloudfront_policy":"p","cloudfront_signature":"s","domain":"d",)"
      R"("expired_at":-7,"path":["/a","/b"],"s3_domain":"s3"})";

  RoundTrip<UserRadidiPayload>("UserRadidiPayload", R"({"user_asset_nfcs":[)" + nfc + R"(,null],"user_radidi":[)" +
                                                        asset + "]}");
  RoundTrip<UserAssetNfc>("UserAssetNfc", nfc);
  RoundTrip<UserAsset>("UserAsset", asset);
  RoundTrip<PinCodes>("PinCodes", R"({"force":true,"pin_codes":[)" + pin + "]}");
  RoundTrip<PinCodeSyncPayload>("PinCodeSyncPayload", pin);
  RoundTrip<UserFingerprintSyncPayload>("UserFingerprintSyncPayload",
                                        R"({"list":[)" + print + R"(],"user_id_proxy":true})");
  RoundTrip<UserFingerprintSyncObject>("UserFingerprintSyncObject", print);
  RoundTrip<UsersFaceSyncPayload>("UsersFaceSyncPayload", R"({"list":[)" + face + R"(],"user_id_proxy":true})");
  RoundTrip<UserFaceSyncObject>("UserFaceSyncObject", face);
  RoundTrip<CredentialsSyncPayload>("CredentialsSyncPayload",
                                    R"({"credentials":[)" + cred + R"(],"user_id_proxy":true})");
  RoundTrip<QrCodeSyncPayload>("QrCodeSyncPayload", R"({"qr_codes":[)" + cred + R"(],"user_id_proxy":true})");
  RoundTrip<UserCredential>("UserCredential", cred);
  RoundTrip<CheckZelvoAccessKeysParams>(
      "CheckZelvoAccessKeysParams",
      R"({"credential_key":"k","nfc_salt":"n","pin_code_salt":"p","user_credential_salt":"u"})");
  RoundTrip<ReadFingerprintResult>(
      "ReadFingerprintResult",
      R"({"data":"d","message":"m","progress":50,"result":"r","session_id":"s","status":"reading"})");
  RoundTrip<StandardAPIBasicResponse>("StandardAPIBasicResponse",
                                      R"({"code":"1","error_params":[1,"a",null],"msg":"m"})");
  // 12.5e3 must come back with its exponent. Written as 12500 it would be the same number but a
  // different text, and the comparison would fail.
  RoundTrip<StandardAPIResponse>("StandardAPIResponse",
                                 R"({"code":12.5e3,"data":)" + mapping + R"(,"error_params":{"k":false},"msg":"m"})");
  RoundTrip<StandCloudSyncMapping>("StandCloudSyncMapping", mapping);
  // The type is 2^63 - 1, the largest signed 64-bit value. Passing through a double would round
  // it.
  RoundTrip<DataMapping>("DataMapping", R"({"id":"i","local_id":"l","type":9223372036854775807})");
  RoundTrip<CheckZelvoAccessKeysResponse>(
      "CheckZelvoAccessKeysResponse",
      R"({"code":"CODE_SUCCESS","data":{"accept":true,"first_host_device_id":"h"},"error_params":0,"msg":"m"})");
  RoundTrip<CheckZelvoAccessResult>("CheckZelvoAccessResult", R"({"accept":true,"first_host_device_id":"h"})");
  RoundTrip<FetchApplePassSettings>("FetchApplePassSettings", R"({"tci":"t","terminal_type":"x"})");
  RoundTrip<FetchApplePassSettingsResponse>(
      "FetchApplePassSettingsResponse",
      R"({"code":1,"data":)" + mapping + R"(,"error_params":"e","msg":"m","tci":"t","terminal_type":"x"})");
  // Here data comes after msg, while in the answer above it follows code directly. The member
  // order differs between the composites, so each needs its own expected text.
  RoundTrip<CfCookieResponse>("CfCookieResponse", R"({"code":1,"error_params":"e","msg":"m","data":)" + cookie + "}");
  RoundTrip<CloudFrontSignedCookie>("CloudFrontSignedCookie", cookie);

  // The answer's mapping keeps the order of the answer.
  StandardAPIResponse r;
  // The ids are in reverse alphabetical order, so a reader that sorted the elements would be
  // noticed.
  ASSERT_FALSE(r.UnmarshalBinary(R"({"data":{"mapping":[{"id":"b"},{"id":"a"}]}})"));
  ASSERT_EQ(r.Data->Mapping->size(), 2u);
  EXPECT_EQ((*r.Data->Mapping)[0]->ID, "b");
  EXPECT_EQ((*r.Data->Mapping)[1]->ID, "a");
}

// A sample of a schema of the agent API description with every member set
// (a list of records holds a null too), written in the description's order.
class Sampler {
 public:
  // Keeps only a reference to the definitions, so the parsed document has to outlive the sampler.
  explicit Sampler(const rec::JsonValue& defs) : defs_(defs) {}

  // Writes one sample value for a schema, calling itself for references, list items and members.
  // The order of the tests matters: references and allOf come first because they may have no type,
  // and enumerations come before the plain types. The references must not form a cycle, since
  // nothing here would stop the recursion.
  void Value(const rec::JsonValue& s, rec::JsonWriter& w) const {
    if (const auto* ref = s.Find("$ref")) return Value(Def(*ref), w);
    // The braces are written once here and Members adds the content of every part, so the parts
    // merge into one flat object.
    if (s.Find("allOf")) {
      w.BeginObject();
      Members(s, w);
      w.EndObject();
      return;
    }
    const rec::JsonValue* type = s.Find("type");
    // A schema without a type gets "", matches none of the types below and ends at the sample for
    // any JSON value.
    const std::string t = type ? type->string_value() : "";
    // Full expects the sample to pass Validate, so an enumerated member needs one of its listed
    // values. The plain samples further down, such as -9, could lie outside the list.
    if (const auto* values = s.Find("enum")) {
      const auto& last = values->array().back();
      if (last.is_number()) return w.Int(std::stoll(last.number_text()));
      return w.String(last.string_value());
    }
    const rec::JsonValue* format = s.Find("format");
    const std::string f = format && format->is_string() ? format->string_value() : "";
    if (t == "string" && f == "byte") return w.String("AQID");
    // Three fraction digits are what the writer keeps, so this text can come back unchanged; more
    // digits would be shortened.
    if (t == "string" && f == "date-time") return w.String("2024-05-01T08:30:00.123Z");
    // The characters <, & and > would reveal a writer that escapes texts for HTML.
    if (t == "string") return w.String("x<&>");
    // Not zero, because a plain integer member at 0 is left out and the text would no longer
    // match. The flag below is true for the same reason.
    if (t == "integer") return w.Int(-9);
    if (t == "boolean") return w.Bool(true);
    if (t == "array") {
      w.BeginArray();
      Value(*s.Find("items"), w);
      // Lists of records can hold null, so one is added after the sample element. Lists of plain
      // values get a single element and no null.
      if (s.Find("items")->Find("$ref")) w.Null();
      w.EndArray();
      return;
    }
    if (t == "object") {
      w.BeginObject();
      Members(s, w);
      w.EndObject();
      return;
    }
    // Any JSON value.
    w.Value(*rec::ParseJSON(R"({"k":[1.50,"x",{"n":null}]})"));
  }

 private:
  // Cuts off the prefix by its length: "#/definitions/DataMapping" becomes "DataMapping". The name
  // must exist among the definitions, as the result is dereferenced at once.
  const rec::JsonValue& Def(const rec::JsonValue& ref) const {
    return *defs_.Find(ref.string_value().substr(std::string_view("#/definitions/").size()));
  }
  // Writes keys and values into an object that the caller has opened and will close. It adds no
  // braces itself, which lets several parts share one object.
  void Members(const rec::JsonValue& s, rec::JsonWriter& w) const {
    if (const auto* ref = s.Find("$ref")) return Members(Def(*ref), w);
    if (const auto* parts = s.Find("allOf")) {
      // The parts are written in the order of the list, which must be the order in which the
      // composite record writes its members.
      for (const auto& part : parts->array()) Members(part, w);
      return;
    }
    const rec::JsonValue* props = s.Find("properties");
    std::vector<std::string> keys;
    // The parsed object is held in key order, so a record whose members are not written
    // alphabetically needs this list. Without it the sample could be read, but would not match the
    // text written back.
    if (const auto* order = s.Find("x-property-order")) {
      for (const auto& k : order->array()) keys.push_back(k.string_value());
    } else {
      for (const auto& [k, v] : props->object()) keys.push_back(k);  // held in key order
    }
    for (const auto& k : keys) {
      w.Key(k);
      Value(*props->Find(k), w);
    }
  }

  const rec::JsonValue& defs_;
};

// Read from the full sample, written back to the same text, valid, and read
// back from its binary form to an equal record.
template <class T>
void Full(const std::string& name, const std::string& json) {
  // Adds the record's name and the sample to each failure in this function, so the checks below
  // need no message of their own.
  SCOPED_TRACE(name + " " + json);
  T r;
  ASSERT_FALSE(r.UnmarshalBinary(json));
  EXPECT_EQ(Text(r), json);
  EXPECT_FALSE(r.Validate());
  EXPECT_FALSE(r.ContextValidate(lib::Context()));
  T back;
  ASSERT_FALSE(back.UnmarshalBinary(*r.MarshalBinary()));
  EXPECT_EQ(back, r);
}

// Ties the record types to the API description in both directions: each described record needs an
// entry in the map, and each entry needs a schema.
TEST(DoorAccessModelsTest, EveryDescribedRecordRoundTrips) {
  // Every Full<T> has the same signature, so the functions for different record types fit in one
  // map and the type can be chosen by a name known only at run time.
  const std::map<std::string, void (*)(const std::string&, const std::string&)> records = {
      {"AccessPolicyResourceSyncObject", &Full<AccessPolicyResourceSyncObject>},
      {"AccessPolicySubResource", &Full<AccessPolicySubResource>},
      {"AccessSettings", &Full<AccessSettings>},
      {"CallerExtension", &Full<CallerExtension>},
      {"CallerExtensionSyncPayload", &Full<CallerExtensionSyncPayload>},
      {"CallerRoomInfo", &Full<CallerRoomInfo>},
      {"CfCookieResponse", &Full<CfCookieResponse>},
      {"CheckZelvoAccessKeysParams", &Full<CheckZelvoAccessKeysParams>},
      {"CheckZelvoAccessKeysResponse", &Full<CheckZelvoAccessKeysResponse>},
      {"CheckZelvoAccessResult", &Full<CheckZelvoAccessResult>},
      {"CloudFrontSignedCookie", &Full<CloudFrontSignedCookie>},
      {"CredentialsSyncPayload", &Full<CredentialsSyncPayload>},
      {"DataMapping", &Full<DataMapping>},
      {"DoorGuardSyncObject", &Full<DoorGuardSyncObject>},
      {"DoorGuardSyncPayload", &Full<DoorGuardSyncPayload>},
      {"FetchApplePassSettings", &Full<FetchApplePassSettings>},
      {"FetchApplePassSettingsResponse", &Full<FetchApplePassSettingsResponse>},
      {"FinishRemoteCallPayload", &Full<FinishRemoteCallPayload>},
      {"GenericResourceObject", &Full<GenericResourceObject>},
      {"GenericResourceSyncPayload", &Full<GenericResourceSyncPayload>},
      {"NfcList", &Full<NfcList>},
      {"NfcSyncPayload", &Full<NfcSyncPayload>},
      {"NfcUpdateSyncPayload", &Full<NfcUpdateSyncPayload>},
      {"PairResourceObject", &Full<PairResourceObject>},
      {"PairResourceSyncPayload", &Full<PairResourceSyncPayload>},
      {"PinCodeSyncPayload", &Full<PinCodeSyncPayload>},
      {"PinCodeSyncUpdatePayload", &Full<PinCodeSyncUpdatePayload>},
      {"PinCodes", &Full<PinCodes>},
      {"QXDeviceConfigSyncObject", &Full<QXDeviceConfigSyncObject>},
      {"QXDeviceConfigSyncPayload", &Full<QXDeviceConfigSyncPayload>},
      {"QXDeviceExtensionSyncObject", &Full<QXDeviceExtensionSyncObject>},
      {"QXDeviceExtensionSyncPayload", &Full<QXDeviceExtensionSyncPayload>},
      {"QXDeviceExtensionTargetConfig", &Full<QXDeviceExtensionTargetConfig>},
      {"QXDeviceStatBitmapSyncObject", &Full<QXDeviceStatBitmapSyncObject>},
      {"QXDeviceStatBitmapSyncPayload", &Full<QXDeviceStatBitmapSyncPayload>},
      {"QXDeviceSyncObject", &Full<QXDeviceSyncObject>},
      {"QXDeviceSyncPayload", &Full<QXDeviceSyncPayload>},
      {"QXDeviceVersionSyncObject", &Full<QXDeviceVersionSyncObject>},
      {"QXDeviceVersionSyncPayload", &Full<QXDeviceVersionSyncPayload>},
      {"QrCodeSyncPayload", &Full<QrCodeSyncPayload>},
      {"ReadFingerprintResult", &Full<ReadFingerprintResult>},
      {"RegisterNfcResultReport", &Full<RegisterNfcResultReport>},
      {"StandCloudSyncMapping", &Full<StandCloudSyncMapping>},
      {"StandCloudSyncOnlineResponse", &Full<StandCloudSyncOnlineResponse>},
      {"StandardAPIBasicResponse", &Full<StandardAPIBasicResponse>},
      {"StandardAPIResponse", &Full<StandardAPIResponse>},
      {"SyncOnlineInfoObject", &Full<SyncOnlineInfoObject>},
      {"SyncOnlineInfoResponse", &Full<SyncOnlineInfoResponse>},
      {"UnlockScheduleSyncObject", &Full<UnlockScheduleSyncObject>},
      {"UnlockScheduleSyncPayload", &Full<UnlockScheduleSyncPayload>},
      {"UpdateCompanyDeviceSyncObject", &Full<UpdateCompanyDeviceSyncObject>},
      {"UserAsset", &Full<UserAsset>},
      {"UserAssetNfc", &Full<UserAssetNfc>},
      {"UserCredential", &Full<UserCredential>},
      {"UserFaceSyncObject", &Full<UserFaceSyncObject>},
      {"UserFingerprintSyncObject", &Full<UserFingerprintSyncObject>},
      {"UserFingerprintSyncPayload", &Full<UserFingerprintSyncPayload>},
      {"UserRadidiPayload", &Full<UserRadidiPayload>},
      {"UsersFaceSyncPayload", &Full<UsersFaceSyncPayload>},
      {"ViewerAttendantSyncObject", &Full<ViewerAttendantSyncObject>},
      {"ViewerAttendantSyncPayload", &Full<ViewerAttendantSyncPayload>},
      {"VisitorSyncPayload", &Full<VisitorSyncPayload>},
      {"VisitorTransferPayload", &Full<VisitorTransferPayload>},
      {"VisitorUpdateSyncPayload", &Full<VisitorUpdateSyncPayload>},
  };
  const char* src = std::getenv("UR_SOURCE_DIR");
  // Has to come before the path is built, because making a std::string from a null pointer is
  // undefined.
  ASSERT_TRUE(src) << "UR_SOURCE_DIR unset";
  std::ifstream in(std::string(src) + "/internal/pkg/cloud_api/door_access/agent_api.json");
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  auto doc = rec::ParseJSON(text.str());
  ASSERT_TRUE(doc) << doc.error().Text();
  // Points into doc, as does the reference in the sampler, so doc must stay alive until the loop
  // is done.
  const rec::JsonValue& defs = *doc->Find("definitions");
  Sampler sampler(defs);
  size_t seen = 0;
  for (const auto& [name, schema] : defs.object()) {
    const auto* type = schema.Find("type");
    // A composite schema may have allOf and no type, so a missing type must not lead to a skip;
    // only a schema that says "string" is passed over.
    if (type && type->string_value() == "string") continue;  // the enumerated text types
    // Counted before the lookup, so a described record without a case is included in the total
    // too.
    ++seen;
    auto it = records.find(name);
    if (it == records.end()) {
      // Marks the test as failed but goes on, so all records without a case are listed in one run.
      ADD_FAILURE() << name << " has no case";
      continue;
    }
    rec::JsonWriter w;
    sampler.Value(schema, w);
    // Calls Full for the record type behind the name. An ASSERT that fails there returns to this
    // loop and the next schema is still tried.
    it->second(name, *w.Finish());
  }
  // Finds map entries that the description no longer has: with one such entry, seen is one short
  // of the map's size. If a record without a case evens out the count, it has already been
  // reported above.
  EXPECT_EQ(seen, records.size());
}

}  // namespace
}  // namespace pkg::cloud_api::door_access::models
