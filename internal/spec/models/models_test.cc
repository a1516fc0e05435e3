// The records of the envelopes, the enumerations and the asset, subject and
// assignment bodies: their validation, reading and writing edge cases.
#include "internal/spec/models/models.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/spec/models/record_check.h"
#include "lib/records/errors.h"
#include "lib/context.h"
#include "lib/format.h"

namespace spec::models {
namespace {

namespace rt = ::lib::records;

using record_check::Check;

// A want entry is a failure code and the property it names: 602 for a missing required property,
// 606 for a text outside an enumeration, 609 for a number below its minimum. An empty list means
// the record passed.
TEST(ModelsTest, Validation) {
  using V = std::vector<std::string>;
  // Both lists are compared as vectors, so the order and the number of the failures count as well
  // as their texts.
  struct Case {
    const char* what;
    V got;
    V want;
  };
  // The calls to Check run while this table is built, before the loop starts. The row "listing
  // order" gives its JSON from user_type back to page, yet wants page first: failures follow the
  // record's own order of properties, not that of the document.
  const Case cases[] = {
      // Required: "" is present, absent and null are not.
      {"required text empty", Check<UpdateAccDataRequest>(R"({"status":""})"), {}},
      {"required text absent", Check<UpdateAccDataRequest>(R"({})"), {"602 status"}},
      {"required text null", Check<UpdateAccDataRequest>(R"({"status":null})"), {"602 status"}},
      {"required list empty", Check<AssetActionRequest>(R"({"asset_ids":[],"asset_type":"face"})"), {}},
      {"required list absent", Check<AssetActionRequest>(R"({"asset_type":"face"})"), {"602 asset_ids"}},
      {"required list null", Check<AssetActionRequest>(R"({"asset_ids":null,"asset_type":"face"})"),
       {"602 asset_ids"}},
      // A required enumeration sent as "" is present but not a value.
      {"required enum empty", Check<AssetActionRequest>(R"({"asset_ids":[],"asset_type":""})"),
       {"606 asset_type"}},
      {"enum case", Check<AssetActionRequest>(R"({"asset_ids":["a"],"asset_type":"Face"})"),
       {"606 asset_type"}},
      // Two failing properties: one composite, in key order.
      {"two failures", Check<AssetActionRequest>(R"({"asset_type":"bogus"})"),
       {"602 asset_ids", "606 asset_type"}},
      {"nothing", Check<AssetActionRequest>("{}"), {"602 asset_ids", "602 asset_type"}},
      // An optional plain enumeration: "" passes, other texts fail.
      {"optional enum empty", Check<AssetQueryParam>(R"({"asset_type":""})"), {}},
      {"optional enum other", Check<AssetQueryParam>(R"({"asset_type":"qr"})"), {"606 asset_type"}},
      {"subject case", Check<UserAsset>(R"({"subject_id":"","subject_type":"user","type":"nfc","unique_id":"u"})"),
       {"606 subject_type"}},
      {"user asset", Check<UserAsset>(R"({"subject_id":"","subject_type":"USER","type":"nfc","unique_id":"u",
                                          "created_at":"2024-05-01T08:30:00Z","metadata":{"token":"t"}})"),
       {}},
      {"user asset empty", Check<UserAsset>("{}"),
       {"602 subject_id", "602 subject_type", "602 type", "602 unique_id"}},
      // Minimums: 0 counts as not given.
      {"page zero", Check<ListRadidiRequest>(R"({"page":0,"size":0})"), {}},
      {"page below", Check<ListRadidiRequest>(R"({"page":-1})"), {"609 page"}},
      {"size below", Check<ListRadidiRequest>(R"({"page":1,"size":-5})"), {"609 size"}},
      // A present-or-absent enumeration is checked whenever present.
      {"sort_by empty", Check<ListRadidiRequest>(R"({"sort_by":""})"), {"606 sort_by"}},
      {"sort_by absent", Check<ListRadidiRequest>("{}"), {}},
      {"sort_by null", Check<ListRadidiRequest>(R"({"sort_by":null})"), {}},
      {"sort_order case", Check<ListRadidiRequest>(R"({"sort_order":"DESC"})"), {"606 sort_order"}},
      {"listing order",
       Check<ListRadidiRequest>(R"({"user_type":"x","type":"x","sort_order":"x","sort_by":"x","size":-1,"page":-1})"),
       {"609 page", "609 size", "606 sort_by", "606 sort_order", "606 type", "606 user_type"}},
      {"listing plain enums empty", Check<ListRadidiRequest>(R"({"type":"","user_type":""})"), {}},
      {"assign common", Check<AssignCommonAssetRequest>(R"({"user_id":"","user_type":"VISITOR","site_id":null})"), {}},
      {"assign common empty", Check<AssignCommonAssetRequest>("{}"), {"602 user_id", "602 user_type"}},
      {"credential type", Check<UpdateCommonRadidiCredentialsRequest>(R"({"credential_type":"pin_code"})"),
       {"606 credential_type"}},
      {"credential type empty", Check<UpdateCommonRadidiCredentialsRequest>(R"({"credential_type":""})"), {}},
      {"visitor empty site", Check<VisitorInfo>(R"({"site":{}})"), {}},
      {"visitor site times", Check<VisitorInfo>(R"({"site":{"created_at":"2024-05-01","updated_at":""}})"), {}},
      // Unknown keys are ignored.
      {"unknown keys", Check<UpdateAccDataRequest>(R"({"status":"s","bogus":[1,{"x":2}],"Status":5})"), {}},
      {"envelope", Check<CredentialsMigrationResponse>(R"({"code":"CODE_SUCCESS","data":{}})"), {}},
      {"metric", Check<GetAssetCountResponse>(R"({"data":{"count":2}})"), {}},
  };
  // EXPECT rather than ASSERT lets the remaining rows report after one fails, and the label tells
  // which row it was.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(ModelsTest, ValidationErrorsAsServed) {
  AssetActionRequest r;
  // An error converts to true, so ASSERT_FALSE means the read succeeded. A text outside the
  // enumeration is still a text, so reading accepts "bogus" and Validate is what refuses it.
  ASSERT_FALSE(r.UnmarshalBinary(R"({"asset_type":"bogus"})"));
  auto err = r.Validate();
  auto c = lib::As<rt::CompositeError>(err);
  // The checks below dereference c and index its errors, so the test has to stop here if the error
  // is not a composite or has another size.
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->errors().size(), 2u);
  // Index 1 is the enumeration failure, because the missing asset_ids comes before asset_type in
  // key order.
  EXPECT_EQ(c->errors()[1].Text(),
            "asset_type in body should be one of [nfc pin_code face license qr_code "
            "visitor_credential_google_pass visitor_credential_apple_pass fingerprint]");
  EXPECT_EQ(lib::As<rt::ValidationError>(c->errors()[1])->value(), "bogus");
  // Serving a composite answers with its first failure: the body carries code 602 and the message
  // for asset_ids, while the bogus asset_type goes unmentioned. The status is 422, separate from
  // the code in the body.
  auto served = rt::Serve(err);
  EXPECT_EQ(served.status, 422);
  EXPECT_EQ(served.Body(), R"({"code":602,"message":"asset_ids in body is required"})");
}

// Here the enumeration types are validated on their own, outside a record. No property name is
// known then, so the error's name is empty while its place is still "body".
TEST(ModelsTest, Enumerations) {
  UserAssetType t("bogus");
  auto err = t.Validate();
  auto v = lib::As<rt::ValidationError>(err);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->name(), "");
  EXPECT_EQ(v->in(), "body");
  // Eight matches the values listed in the asset_type message of the test above, from nfc to
  // fingerprint.
  EXPECT_EQ(v->values().size(), 8u);
  EXPECT_FALSE(UserAssetType(kUserAssetTypeVisitorCredentialApplePass).Validate());
  // The type itself refuses "", whereas the optional asset_type of AssetQueryParam lets it pass in
  // the Validation test. Code that validates a bare value must therefore handle an unset one
  // first.
  EXPECT_TRUE(UserAssetType("").Validate());
  // t still holds "bogus", which Validate refused above; ContextValidate does not look at the set
  // of values and returns no error.
  EXPECT_FALSE(t.ContextValidate(lib::Context()));
  std::optional<UserAssetType> p = UserAssetType(kUserAssetTypeFace).Pointer();
  EXPECT_EQ(p, UserAssetType("face"));
  // Formatting with %v gives the bare text, without quotes or a type name.
  EXPECT_EQ(lib::Sprintf("%v", *p), "face");
  for (auto value : {"raw", "wiegand-26", "wiegand-26-without-fc", "wiegand-34", "wiegand-34-without-fc"})
    EXPECT_FALSE(CardFormat(value).Validate()) << value;
  // Values are compared exactly: "raw" passed in the loop above and "Raw" fails.
  EXPECT_TRUE(CardFormat("Raw").Validate());
  for (auto value : {"license", "qr_code", "fingerprint"}) EXPECT_FALSE(CredentialType(value).Validate());
  EXPECT_TRUE(CredentialType("pin").Validate());
  for (auto value : {"access", "camera", "sentrel", "generic"}) EXPECT_FALSE(DeviceType(value).Validate());
  for (auto value : {"local", "vyrne", "nexil"}) EXPECT_FALSE(RequestOrigin(value).Validate());
  EXPECT_TRUE(RequestOrigin("Local").Validate());
}

// The rows pin down which unset members are left out and which are still written. Optional texts
// and counts disappear when empty or zero, required members appear as null, and the dates of
// UserAsset and Site are written even when unset.
TEST(ModelsTest, Writing) {
  struct Case {
    const char* what;
    // The whole Result is kept, so that a failed write is reported by its row in the loop instead
    // of being dereferenced here.
    lib::Result<std::string> got;
    std::string want;
  };
  BaseResponse base;
  base.Code = "CODE_SUCCESS";
  GetAssetCountResponse metric;
  metric.Code = "CODE_SUCCESS";
  // The copy is taken before Data is set, so metric stays without data and the two rows show an
  // absent and a present data object side by side.
  GetAssetCountResponse metric_data = metric;
  // Count 0 is dropped and 17 is kept, giving "data":{"last_update_second":17}. The data object is
  // written because it is present, whatever its members hold.
  metric_data.Data = AssetMetric{.Count = 0, .LastUpdateSecond = 17};
  CredentialsMigrationResponse migration;
  migration.Code = "CODE_SUCCESS";
  // Present but untouched data writes six false flags: unlike the counts, these flags are not
  // dropped at their zero value.
  migration.Data = CredentialsMigrationResponseAO1Data{};
  CredentialsMigrationResponseAO1Data flags{.FaceMigratedStatus = true, .KeyvaneMigratedStatus = true};
  AssetQueryParam lists;
  // UniqueIds now holds an empty list and is written as []; SubjectIds was not set and is written
  // as null.
  lists.UniqueIds = std::vector<std::string>{};
  // CredentialValue is present though empty, so it is written as ""; the members not named here
  // are absent and leave no key.
  UpdateCommonRadidiCredentialsRequest update{.CredentialID = "c", .CredentialValue = ""};
  PageAPIResponse page{.Code = "C", .Num = 0, .Page = 2, .Total = 0};
  UserAsset qr{.SubjectID = "s", .SubjectType = "USER", .Type = UserAssetType(kUserAssetTypeQrCode),
               .UniqueID = "u"};
  // 1714552200 seconds after the Unix epoch is 2024-05-01T08:30:00Z. Of the 123456789 nanoseconds
  // only the milliseconds are written, hence .123Z in the row.
  qr.CreatedAt = rt::DateTime::FromUnix(1714552200, 123456789);
  const Case cases[] = {
      {"base", base.MarshalJSON(), R"({"code":"CODE_SUCCESS"})"},
      {"standard empty", StandardAPIResponse{}.MarshalBinary(), "{}"},
      {"error response", ErrorResponse{.Code = "E", .Msg = ""}.MarshalBinary(), R"({"code":"E"})"},
      {"envelope without data", metric.MarshalJSON(), R"({"code":"CODE_SUCCESS"})"},
      {"metric count 0", metric_data.MarshalJSON(), R"({"code":"CODE_SUCCESS","data":{"last_update_second":17}})"},
      {"six flags", migration.MarshalJSON(),
       R"({"code":"CODE_SUCCESS","data":{"credential_migrated_status":false,"face_migrated_status":false,)"
       R"("nfc_migarted_status":false,"pin_code_migrated_status":false,"keyvane_migrated_status":false,)"
       R"("user_bt_migrated_status":false}})"},
      {"flags", flags.MarshalBinary(),
       R"({"credential_migrated_status":false,"face_migrated_status":true,"nfc_migarted_status":false,)"
       R"("pin_code_migrated_status":false,"keyvane_migrated_status":true,"user_bt_migrated_status":false})"},
      {"lists", lists.MarshalBinary(), R"({"subject_ids":null,"unique_ids":[]})"},
      {"nullable present empty", update.MarshalBinary(), R"({"credential_id":"c","credential_value":""})"},
      {"page", page.MarshalBinary(), R"({"code":"C","page":2})"},
      {"user asset unset", UserAsset{}.MarshalBinary(),
       R"({"created_at":"0001-01-01T00:00:00.000Z","last_activity_time":"0001-01-01T00:00:00.000Z",)"
       R"("subject_id":null,"subject_type":null,"type":null,"unique_id":null,"updated_at":"0001-01-01T00:00:00.000Z"})"},
      {"qr code", qr.MarshalBinary(),
       R"({"created_at":"2024-05-01T08:30:00.123Z","last_activity_time":"0001-01-01T00:00:00.000Z",)"
       R"("subject_id":"s","subject_type":"USER","type":"qr_code","unique_id":"u","updated_at":"0001-01-01T00:00:00.000Z"})"},
      {"visitor", VisitorInfo{.Email = "<a&b>", .EndTime = 0, .Site = Site{}}.MarshalBinary(),
       R"({"email":"<a&b>","site":{"created_at":"0001-01-01T00:00:00.000Z","updated_at":"0001-01-01T00:00:00.000Z"}})"},
  };
  for (const auto& c : cases) {
    // The next line dereferences the result, so a failed write ends the test here with the row's
    // label.
    ASSERT_TRUE(c.got.has_value()) << c.what;
    EXPECT_EQ(*c.got, c.want) << c.what;
  }
}

TEST(ModelsTest, Reading) {
  UserAsset a;
  ASSERT_FALSE(a.UnmarshalBinary(
      R"({"created_at":"","updated_at":"2024-05-01T10:30:00.5+02:00","last_activity_time":null,)"
      R"("metadata":{"n":123456789012345678901234567890,"token":"t"},"status":2,"subject_id":"",)"
      R"("subject_type":"USER","type":"face","unique_id":"u"})"));
  // An empty date text reads as the Unix epoch of 1970, whereas the null last_activity_time stays
  // at the zero time, which is written as year 1. The two must not be mixed up when testing
  // whether a date was given.
  EXPECT_EQ(a.CreatedAt, rt::DateTime::Epoch());
  EXPECT_EQ(a.CreatedAt.String(), "1970-01-01T00:00:00.000Z");
  EXPECT_TRUE(a.LastActivityTime.IsZero());
  // The offset of the input is kept instead of being converted to UTC, and the fraction .5 is
  // written out to three digits as .500.
  EXPECT_EQ(a.UpdatedAt.String(), "2024-05-01T10:30:00.500+02:00");
  EXPECT_EQ(a.SubjectID, "");
  ASSERT_TRUE(a.Metadata.has_value());
  // The number has 30 digits, more than a 64-bit integer or a double can hold exactly. Getting it
  // back unchanged shows that metadata numbers are not forced through either type.
  EXPECT_EQ(a.Metadata->Dump(), R"({"n":123456789012345678901234567890,"token":"t"})");
  auto text = a.MarshalBinary();
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(R"("metadata":{"n":123456789012345678901234567890,"token":"t"})"), std::string::npos);
  UserAsset back;
  ASSERT_FALSE(back.UnmarshalBinary(*text));
  // Writing and reading again gives an equal record, including the epoch, the zero time and the
  // +02:00 offset.
  EXPECT_EQ(back, a);

  // Documented defaults are not applied.
  ListRadidiRequest l;
  ASSERT_FALSE(l.UnmarshalBinary("{}"));
  EXPECT_EQ(l.Page, 0);
  EXPECT_EQ(l.Size, 0);
  EXPECT_FALSE(l.SortBy.has_value());
  EXPECT_FALSE(l.EnablePagination.has_value());
  ASSERT_FALSE(l.UnmarshalBinary(R"({"enable_pagination":false,"sort_by":""})"));
  // Comparing the optional itself with false fails if it is empty, so this line checks both that
  // the flag is present and that it is false.
  EXPECT_EQ(l.EnablePagination, false);
  EXPECT_EQ(l.SortBy, "");

  // Present and absent nullable texts stay apart; null is absent.
  UpdateCommonRadidiCredentialsRequest u;
  ASSERT_FALSE(u.UnmarshalBinary(R"({"credential_value":"","credential_token":null})"));
  EXPECT_EQ(u.CredentialValue, "");
  EXPECT_FALSE(u.CredentialToken.has_value());

  // Reading replaces the whole record.
  ErrorResponse e{.Code = "old", .Msg = "kept?"};
  ASSERT_FALSE(e.UnmarshalBinary(R"({"code":"X"})"));
  // The JSON has no msg, so the old text "kept?" is cleared instead of surviving from before the
  // read.
  EXPECT_EQ(e, (ErrorResponse{.Code = "X", .Msg = ""}));
  // A null document is not an error; it resets the record to its default state.
  ASSERT_FALSE(e.UnmarshalBinary("null"));
  EXPECT_EQ(e, ErrorResponse{});

  // A composed record reads its parts from one flat object.
  GetAssetCountResponse g;
  ASSERT_FALSE(g.UnmarshalJSON(R"({"code":"C","msg":"m","data":{"count":2},"other":1})"));
  // Code and Msg come from the base part and Data from the record's own part, all out of one
  // object; the unknown key "other" disturbs neither.
  EXPECT_EQ(g.Code, "C");
  EXPECT_EQ(g.Msg, "m");
  ASSERT_TRUE(g.Data.has_value());
  EXPECT_EQ(g.Data->Count, 2);
}

TEST(ModelsTest, WrongTypesFailTheRead) {
  struct Case {
    const char* what;
    // The row stores a call rather than its result, so the reads run in the loop below.
    std::function<lib::Error()> read;
  };
  // The record is captured by value and the inner lambda is mutable because reading changes that
  // copy. A row thus works on its own fresh record and cannot affect another.
  auto read = [](auto rec, std::string json) {
    return [rec, json]() mutable { return rec.UnmarshalBinary(json); };
  };
  const Case cases[] = {
      {"text for number", read(ListRadidiRequest{}, R"({"page":"1"})")},
      {"fraction", read(ListRadidiRequest{}, R"({"page":1.5})")},
      {"exponent", read(ListRadidiRequest{}, R"({"page":1e2})")},
      {"int64 overflow", read(ListRadidiRequest{}, R"({"page":9223372036854775808})")},
      {"int32 overflow", read(PageAPIResponse{}, R"({"num":3000000000})")},
      {"number for text", read(UpdateAccDataRequest{}, R"({"status":5})")},
      {"text for flag", read(AssetActionRequest{}, R"({"force_transfer":"true"})")},
      {"text for list", read(AssetActionRequest{}, R"({"asset_ids":"a"})")},
      {"number in list", read(AssetActionRequest{}, R"({"asset_ids":["a",1]})")},
      {"number for enum", read(AssetActionRequest{}, R"({"asset_type":1})")},
      {"bad date-time", read(UserAsset{}, R"({"created_at":"yesterday"})")},
      {"number for date-time", read(UserAsset{}, R"({"created_at":5})")},
      {"list for record", read(VisitorInfo{}, R"({"site":[]})")},
      {"nested wrong type", read(VisitorInfo{}, R"({"site":{"created_at":true}})")},
      {"base part", read(GetAssetCountResponse{}, R"({"code":1})")},
      {"own part", read(GetAssetCountResponse{}, R"({"data":{"count":"2"}})")},
      {"list document", read(UserAsset{}, "[]")},
      {"text document", read(UserAsset{}, R"("x")")},
      {"not JSON", read(UserAsset{}, "{")},
      {"empty", read(UserAsset{}, "")},
  };
  // EXPECT_TRUE asks for an error. Validation is not involved: these values have the wrong JSON
  // type or do not fit the member, such as 3000000000 for the 32-bit num.
  for (const auto& c : cases) EXPECT_TRUE(c.read()) << c.what;

  // size comes before the faulty page in the text, yet Size stays 0 and Page keeps its 3, so a
  // failed read stores nothing, not even the members that were fine.
  ListRadidiRequest l{.Page = 3};
  auto err = l.UnmarshalBinary(R"({"size":2,"page":1.5})");
  // The message quotes the literal and names the record, the key and the expected type, so
  // renaming a record or key changes this text.
  EXPECT_EQ(err.Text(), "json: cannot unmarshal number 1.5 into field ListRadidiRequest.page of type int64");
  EXPECT_EQ(l.Page, 3);
  EXPECT_EQ(l.Size, 0);
  // When the document itself has the wrong type there is no key to name, and the message gives
  // just the record.
  EXPECT_EQ(UserAsset{}.UnmarshalBinary("[]").Text(), "json: cannot unmarshal array into value of type UserAsset");

  // UnmarshalJSON of a composed record may have read its base part when the
  // own members fail; UnmarshalBinary leaves the record as it was.
  GetAssetCountResponse g;
  EXPECT_TRUE(g.UnmarshalJSON(R"({"code":"X","data":5})"));
  EXPECT_EQ(g.Code, "X");
  GetAssetCountResponse h;
  // The same JSON as above, but Code stays empty here, so callers that need all or nothing should
  // read through UnmarshalBinary.
  EXPECT_TRUE(h.UnmarshalBinary(R"({"code":"X","data":5})"));
  EXPECT_EQ(h.Code, "");
}

}  // namespace
}  // namespace spec::models
