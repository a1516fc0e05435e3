#include "internal/pkg/cloud_api/door_access/models/models.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/spec/models/record_check.h"
#include "lib/openapi/client_frame.h"
#include "lib/records/codec.h"
#include "lib/records/errors.h"

namespace pkg::cloud_api::door_access::models {
namespace {

namespace rec = ::lib::records;
using ::spec::record_check::Check;

template <class T>
std::string Text(const T& r) {
  auto text = rec::Marshal(r);
  return text ? *text : "error: " + text.error().Text();
}

TEST(DoorAccessModelsTest, WritingFollowsTheMemberRules) {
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
  pass.Code = rec::JsonValue::Number("1");
  pass.Data.emplace();
  pass.ErrorParams = rec::JsonValue::String("e");
  pass.Msg = "m";
  pass.Tci = "tci";
  pass.TerminalType = "tt";
  CfCookieResponse msg_only;
  msg_only.Msg = "only";

  struct Case {
    std::string name, got, want;
  };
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
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(DoorAccessModelsTest, FreeMembersKeepTheirJSONKind) {
  struct Case {
    std::string json;
    rec::JsonValue::Kind kind;
    std::string text;  // number text or string value
  };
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
    if (c.kind == rec::JsonValue::Kind::kNumber) {
      EXPECT_EQ(r.Code->number_text(), c.text);
    } else if (c.kind == rec::JsonValue::Kind::kString) {
      EXPECT_EQ(r.Code->string_value(), c.text);
    }
    EXPECT_EQ(Text(r), c.json);
  }
  // A number in a composite answer is the same decimal text, not a float.
  CfCookieResponse cookie;
  ASSERT_FALSE(cookie.UnmarshalJSON(R"({"code":1,"error_params":{"a":[2]},"data":{"path":["/a"]}})"));
  ASSERT_TRUE(cookie.Code);
  EXPECT_EQ(cookie.Code->number_text(), "1");
  EXPECT_EQ(cookie.ErrorParams->Dump(), R"({"a":[2]})");
  // null is absent.
  StandardAPIResponse null_code;
  ASSERT_FALSE(null_code.UnmarshalBinary(R"({"code":null})"));
  EXPECT_FALSE(null_code.Code);
}

TEST(DoorAccessModelsTest, DecodingFailures) {
  struct Case {
    std::string name;
    std::function<lib::Error()> read;
  };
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
  };
  for (const auto& c : cases) EXPECT_TRUE(c.read()) << c.name;

  CheckZelvoAccessKeysResponse keys;
  ASSERT_FALSE(keys.UnmarshalBinary(R"({"code":null,"data":{"accept":true}})"));
  EXPECT_EQ(keys.Code, "");
  EXPECT_TRUE(keys.Data->Accept);
  ASSERT_FALSE(UserAssetNfc().UnmarshalBinary(R"({"status":-9223372036854775808})"));
}

TEST(DoorAccessModelsTest, Validation) {
  struct Case {
    std::string name;
    std::vector<std::string> got, want;
  };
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
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // The shape: one entry, the element's composite, holding the named failure
  // with the allowed values.
  UserRadidiPayload p;
  ASSERT_FALSE(p.UnmarshalBinary(R"({"user_radidi":[{},{},{"user_type":"USER"}]})"));
  const UserRadidiPayload before = p;
  lib::Error err = p.Validate();
  auto top = lib::As<rec::CompositeError>(err);
  ASSERT_NE(top, nullptr) << err.Text();
  EXPECT_EQ(top->code(), 422);
  EXPECT_EQ(top->Message(), "validation failure list");
  ASSERT_EQ(top->errors().size(), 1u);
  auto inner = lib::As<rec::CompositeError>(top->errors()[0]);
  ASSERT_NE(inner, nullptr);
  ASSERT_EQ(inner->errors().size(), 1u);
  auto one = lib::As<rec::ValidationError>(inner->errors()[0]);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->name(), "user_radidi.2.user_type");
  EXPECT_EQ(one->in(), "body");
  EXPECT_EQ(one->value(), "USER");
  EXPECT_EQ(one->values(), (std::vector<std::string>{"visitor", "user"}));
  EXPECT_FALSE(p.ContextValidate(lib::Context()));
  EXPECT_EQ(p, before);
}

TEST(DoorAccessModelsTest, BinaryForm) {
  const UserAssetNfc* none = nullptr;
  auto empty = lib::openapi::MarshalBinary(none);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  UserAssetNfc card{.ID = "keep"};
  EXPECT_TRUE(card.UnmarshalBinary("not json"));
  EXPECT_TRUE(card.UnmarshalBinary(R"({"id":"x","status":"1"})"));
  EXPECT_EQ(card, UserAssetNfc{.ID = "keep"});
  ASSERT_FALSE(card.UnmarshalBinary(R"({"alias":"a"})"));
  EXPECT_EQ(card, UserAssetNfc{.Alias = "a"});
  EXPECT_EQ(*lib::openapi::MarshalBinary(&card), R"({"alias":"a"})");
}

// Every record with every member set: read, written back to the same text.
template <class T>
void RoundTrip(const char* name, std::string_view json) {
  T r;
  ASSERT_FALSE(r.UnmarshalBinary(json)) << name;
  EXPECT_EQ(Text(r), json) << name;
  T back;
  ASSERT_FALSE(back.UnmarshalBinary(*r.MarshalBinary())) << name;
  EXPECT_EQ(back, r) << name;
}

TEST(DoorAccessModelsTest, EveryRecordRoundTrips) {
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
  RoundTrip<StandardAPIResponse>("StandardAPIResponse",
                                 R"({"code":12.5e3,"data":)" + mapping + R"(,"error_params":{"k":false},"msg":"m"})");
  RoundTrip<StandCloudSyncMapping>("StandCloudSyncMapping", mapping);
  RoundTrip<DataMapping>("DataMapping", R"({"id":"i","local_id":"l","type":9223372036854775807})");
  RoundTrip<CheckZelvoAccessKeysResponse>(
      "CheckZelvoAccessKeysResponse",
      R"({"code":"CODE_SUCCESS","data":{"accept":true,"first_host_device_id":"h"},"error_params":0,"msg":"m"})");
  RoundTrip<CheckZelvoAccessResult>("CheckZelvoAccessResult", R"({"accept":true,"first_host_device_id":"h"})");
  RoundTrip<FetchApplePassSettings>("FetchApplePassSettings", R"({"tci":"t","terminal_type":"x"})");
  RoundTrip<FetchApplePassSettingsResponse>(
      "FetchApplePassSettingsResponse",
      R"({"code":1,"data":)" + mapping + R"(,"error_params":"e","msg":"m","tci":"t","terminal_type":"x"})");
  RoundTrip<CfCookieResponse>("CfCookieResponse", R"({"code":1,"error_params":"e","msg":"m","data":)" + cookie + "}");
  RoundTrip<CloudFrontSignedCookie>("CloudFrontSignedCookie", cookie);

  // The answer's mapping keeps the order of the answer.
  StandardAPIResponse r;
  ASSERT_FALSE(r.UnmarshalBinary(R"({"data":{"mapping":[{"id":"b"},{"id":"a"}]}})"));
  ASSERT_EQ(r.Data->Mapping->size(), 2u);
  EXPECT_EQ((*r.Data->Mapping)[0]->ID, "b");
  EXPECT_EQ((*r.Data->Mapping)[1]->ID, "a");
}

}  // namespace
}  // namespace pkg::cloud_api::door_access::models
