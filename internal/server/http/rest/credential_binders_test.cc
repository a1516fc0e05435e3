// The Bluetooth key, PIN code, licence plate, QR code, salt and assignment
// operations through the assembled front on loopback: what each binder
// hands its controller, what it refuses before the controller is reached,
// and what their responders write.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/server/http/rest/rest.h"
#include "internal/server/http/rest/test_front.h"
#include "internal/server/http/testutil.h"
#include "internal/spec/restapi/configure_api.h"
#include "internal/spec/restapi/operations/operations.h"
#include "internal/spec/restapi/operations/zelvo_user_radidi_api.h"
#include "internal/spec/runtime/binder.h"
#include "lib/records/codec.h"

// The declared 400 answers go through the error path and the deprecated
// plate-key operation answers with the PIN code responder: none of these
// responders may exist, or its class would clash with the alias here.
namespace spec::restapi::operations {
namespace user_bt {
using GetUserBtsBadRequest = void;
using AddUserBtsBadRequest = void;
using DeleteUserBtBadRequest = void;
using ClearUserBtsBadRequest = void;
using GetUserBtConfigsBadRequest = void;
using UpdateUserBtConfigsBadRequest = void;
using GetUserBtRevisionBadRequest = void;
using SetUserBtRevisionBadRequest = void;
}  // namespace user_bt
namespace pin_code {
using CreatePinCodeBadRequest = void;
}
namespace lpr {
using CreateLprBadRequest = void;
using ProvisionLprKeysOK = void;
}  // namespace lpr
namespace user_radidi {
using AssignRadidiBadRequest = void;
using GetAssetMetricBadRequest = void;
using GetSubjectRadidiBadRequest = void;
using ListRadidiBadRequest = void;
using ListRadidiByIDsBadRequest = void;
using UnassignAllRadidiBadRequest = void;
using UnassignRadidiBadRequest = void;
using UnassignRadidiLegacyBadRequest = void;
}  // namespace user_radidi
}  // namespace spec::restapi::operations

namespace server::http::rest {
namespace credential_binders {

namespace rt = ::spec::runtime;
namespace rec = ::lib::records;
namespace ops = ::spec::restapi::operations;
namespace models = ::spec::models;
namespace ctl = ::controller::http;
using testutil::RawResponse;

// ---- what the fakes saw, written so that absent, empty and null differ

std::string Opt(const std::optional<std::string>& v) { return v ? "[" + *v + "]" : "-"; }
std::string Opt(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "-"; }
// The bar is not the comma the query uses, so the text shows where a value was split: nfc,,common
// must come out as [nfc|common], and an empty list as [].
std::string List(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "|" : "") + v[i];
  return out + "]";
}
template <class T>
std::string Json(const std::optional<T>& v) {
  // A value that cannot be marshalled becomes ?, which fails the row's comparison instead of
  // reading a failed result. An absent body shows as -, apart from one bound to a JSON object.
  return v ? rec::Marshal(*v).value_or("?") : "-";
}

// Answers 200 with the text as it is, so that a row can compare it whole.
class Seen final : public rt::Responder {
 public:
  explicit Seen(std::string text) : text_(std::move(text)) {}
  // The producer goes unused: encoding the text would put quotes round it and escape the JSON
  // inside, and the rows compare it bare.
  void WriteResponse(ResponseWriter& w, const rec::Producer&) override {
    w.WriteHeader(200);
    w.Write(text_);
  }

 private:
  std::string text_;
};

// Counts the calls; the answer tells what the call was given.
struct Recorder {
  // Keeps a reference, so the counter must outlive the fake; the fixture's member calls_ does, as
  // the fakes live in a front local to Run.
  explicit Recorder(std::atomic<int>& c) : calls(c) {}
  // Each fake method ends in Saw or Answer, so a request that got past its binder raises the
  // counter by one.
  rt::ResponderPtr Saw(std::string s) {
    ++calls;
    return std::make_unique<Seen>(std::move(s));
  }
  // A real responder: the call is counted, the answer is the responder's own.
  template <class R>
  rt::ResponderPtr Answer(std::unique_ptr<R> r) {
    ++calls;
    return r;
  }
  std::atomic<int>& calls;
};

// Sets the code alone. The real responders leave the envelope's other fields out of the JSON when
// they are unset, so the rows expect {"code":"CODE_SUCCESS"} plus whatever data the operation
// adds.
models::StandardAPIResponse Success() {
  models::StandardAPIResponse e;
  e.Code = "CODE_SUCCESS";
  return e;
}

// Puts a whole key request on one line. The body
// {"force":true,"revision":7,"users":[null,{"user_id":"u1"}]} becomes force=true revision=7
// users=[null,u1]; the body {} shows the defaults, force=false revision=0 users=-.
std::string Users(const models::AccessUserBt& b) {
  std::string out =
      "force=" + std::string(b.Force ? "true" : "false") + " revision=" + std::to_string(b.Revision) + " users=";
  // No list at all ends the text with - here, whereas an empty list goes on and yields [].
  if (!b.Users) return out + "-";
  out += "[";
  // An entry may be a null pointer, so it is tested before its UserID is read. The binder lets a
  // null stand among other entries.
  for (size_t i = 0; i < b.Users->size(); ++i)
    out += (i ? "," : "") + ((*b.Users)[i] ? (*b.Users)[i]->UserID : std::string("null"));
  return out + "]";
}

// Recorder's constructor is inherited, so the fake is built from the counter alone. The first four
// methods report what was bound; the last two answer with real responders, whose JSON is then
// under test too.
struct FakeUserBt final : ctl::UserBtController, Recorder {
  using Recorder::Recorder;
  rt::ResponderPtr GetUserBts(ops::user_bt::GetUserBtsParams) override { return Saw("GetUserBts"); }
  // Param is read without a test because the binder answers 602 for an absent or blank body before
  // the controller is called.
  rt::ResponderPtr AddUserBts(ops::user_bt::AddUserBtsParams p) override {
    return Saw("AddUserBts " + Users(*p.Param));
  }
  rt::ResponderPtr DeleteUserBt(ops::user_bt::DeleteUserBtParams p) override {
    return Saw("DeleteUserBt " + p.Param->UserID);
  }
  rt::ResponderPtr SetBtRevision(ops::user_bt::SetUserBtRevisionParams p) override {
    return Saw("SetBtRevision " + std::to_string(p.Revision));
  }
  rt::ResponderPtr GetBtRevision(ops::user_bt::GetUserBtRevisionParams) override {
    ops::user_bt::GetUserBtRevisionOKBody body;
    // The cast picks the envelope part of the body, so the assignment fills the code and leaves
    // the operation's own data untouched.
    static_cast<models::StandardAPIResponse&>(body) = Success();
    return Answer(
        std::make_unique<ops::user_bt::GetUserBtRevisionOK>(ops::user_bt::GetUserBtRevisionOK().WithPayload(body)));
  }
  rt::ResponderPtr UpdateUserBtConfigs(ops::user_bt::UpdateUserBtConfigsParams) override {
    ops::user_bt::UpdateUserBtConfigsOKBody body;
    static_cast<models::StandardAPIResponse&>(body) = Success();
    body.Data.emplace();  // nothing changed
    return Answer(
        std::make_unique<ops::user_bt::UpdateUserBtConfigsOK>(ops::user_bt::UpdateUserBtConfigsOK().WithPayload(body)));
  }
};

struct FakePinCode final : ctl::PinCodeController, Recorder {
  using Recorder::Recorder;
  rt::ResponderPtr CreatePinCode(ops::pin_code::CreatePinCodeParams p) override {
    return Saw("CreatePinCode " + Json(p.CreatePinCodeRequest));
  }
  rt::ResponderPtr CheckPinCodeExists(ops::pin_code::CheckPinCodeExistsParams p) override {
    return Saw("CheckPinCodeExists value=[" + p.Value + "] exclude_self=" + Opt(p.ExcludeSelf));
  }
  // Gives the number of entries, nulls included: [null,{}] shows 2 and [] shows 0.
  rt::ResponderPtr PinCodeProvision(ops::pin_code::PinCodeProvisionParams p) override {
    return Saw("PinCodeProvision " + std::to_string(p.Param.size()));
  }
};

struct FakeLpr final : ctl::LprController, Recorder {
  using Recorder::Recorder;
  rt::ResponderPtr CreateLpr(ops::lpr::CreateLprParams p) override {
    return Saw("CreateLpr " + Json(p.CreateLprRequest));
  }
  rt::ResponderPtr CheckLprExists(ops::lpr::CheckLprExistsParams p) override {
    return Saw("CheckLprExists value=[" + p.Value + "] exclude_self=" + Opt(p.ExcludeSelf));
  }
  rt::ResponderPtr CredentialProvision(ops::lpr::CredentialProvisionParams p) override {
    std::string out = "CredentialProvision";
    // Tells a null entry from one without a type: [null,{"credential_type":"qr_code"},{}] gives
    // null [qr_code] [], each with a space before it.
    for (const auto& e : p.Param) out += " " + (e ? "[" + e->CredentialType.String() + "]" : std::string("null"));
    return Saw(out);
  }
  // The plate-key operation has no responder of its own.
  rt::ResponderPtr ProvisionKeys(ops::lpr::ProvisionLprKeysParams) override {
    models::AssetProvisionResult result;
    static_cast<models::StandardAPIResponse&>(result) = Success();
    result.Data = true;
    return Answer(std::make_unique<ops::pin_code::ProvisionPinCodeKeysOK>(
        ops::pin_code::ProvisionPinCodeKeysOK().WithPayload(result)));
  }
  // The parameters come from the salt group although the method belongs to this controller, so the
  // row on user_credential_keys/provision tests that crossing.
  rt::ResponderPtr ProvisionCommonKeys(ops::salt::ProvisionUserCredentialKeyParams p) override {
    return Saw("ProvisionCommonKeys " + Json(p.ProvisionPayload));
  }
};

struct FakeQrCode final : ctl::QrCodeController, Recorder {
  using Recorder::Recorder;
  rt::ResponderPtr GetQrCodeAuthSecret(ops::qr_code::GetQrCodeAuthSecretParams) override {
    return Saw("GetQrCodeAuthSecret");
  }
};

struct FakeUserAsset final : ctl::UserAssetController, Recorder {
  using Recorder::Recorder;
  rt::ResponderPtr GetSalt(ops::salt::GetParams p) override { return Saw("GetSalt " + List(p.Types)); }
  // Subject type and ID come from the path, the site from the x-siteid header and the rest from
  // the body, so one line shows four bound values.
  rt::ResponderPtr AssignAsset(ops::user_radidi::AssignRadidiParams p) override {
    return Saw("AssignAsset " + p.SubjectType + " " + p.SubjectID + " site=" + Opt(p.XSiteid) + " " +
               Json(p.AssignRequest));
  }
  // The subject type is printed as it came: this operation takes the word unknown there and still
  // reaches the controller, while the binders of AssignAsset and UnassignAsset allow user and
  // visitor only.
  rt::ResponderPtr GetSubjectRadidi(ops::user_radidi::GetSubjectRadidiParams p) override {
    return Saw("GetSubjectRadidi " + p.SubjectType + " " + p.SubjectID + " body=" + Json(p.BodyParam));
  }
  // The same kind of filter can come in the body and in the query; both are printed, so it shows
  // that neither is merged into the other.
  rt::ResponderPtr ListAssignmentRadidi(ops::user_radidi::ListRadidiParams p) override {
    return Saw("ListAssignmentRadidi body=" + Json(p.BodyParam) + " subject_ids=" + List(p.SubjectIds) +
               " status=" + Opt(p.Status));
  }
  // A list envelope without a list.
  rt::ResponderPtr ListRadidiByIDs(ops::user_radidi::ListRadidiByIDsParams) override {
    ops::user_radidi::ListRadidiByIDsOKBody body;
    // Fills the code and leaves the list unset, which the responder must write as "data":null and
    // not leave out.
    static_cast<models::StandardAPIResponse&>(body) = Success();
    return Answer(
        std::make_unique<ops::user_radidi::ListRadidiByIDsOK>(ops::user_radidi::ListRadidiByIDsOK().WithPayload(body)));
  }
  rt::ResponderPtr UnassignAsset(ops::user_radidi::UnassignRadidiParams p) override {
    return Saw("UnassignAsset " + p.SubjectType + " " + Json(p.UnassignRequest));
  }
  rt::ResponderPtr GetRadidiMetric(ops::user_radidi::GetAssetMetricParams p) override {
    return Saw("GetRadidiMetric " + p.AssetType + " count=" + Opt(p.ReturnCount) +
               " last_update=" + Opt(p.ReturnLastUpdate));
  }
};

using testfront::RestFront;
using Case = testfront::BinderCase;
// Builds the whole error answer from code and message. Its message is already escaped JSON text,
// which is why the rows quote a bad value as \"4x\" with the backslashes kept.
constexpr auto Err = testfront::BinderErr;

// The list is compared as text, so its order counts as much as its members. Being a plain char
// pointer, it can only be joined with + to a message that is a std::string.
constexpr const char* kAssetKinds =
    "[nfc pin_code face license qr_code visitor_credential_google_pass visitor_credential_apple_pass fingerprint]";

class CredentialBindersTest : public ::testing::Test {
 protected:
  // Builds new fakes and a new front for each call, so no state but calls_ passes from one batch
  // of rows to the next.
  void Run(const std::vector<Case>& cases) {
    ctl::Controllers c;
    c.UserBtController = std::make_shared<FakeUserBt>(calls_);
    c.PinCodeController = std::make_shared<FakePinCode>(calls_);
    c.LprController = std::make_shared<FakeLpr>(calls_);
    c.QrCodeController = std::make_shared<FakeQrCode>(calls_);
    c.UserAssetController = std::make_shared<FakeUserAsset>(calls_);
    // c is moved from here on. The front is a local, so it is gone before the fixture's counter
    // is.
    RestFront front(std::move(c));
    testfront::RunBinderCases(front, calls_, cases);
  }
  std::atomic<int> calls_{0};
};

constexpr bool kReached = true, kRefused = false;

// A row gives method, target, body, extra header lines, status, answer and whether a controller
// ran. A nullptr body stands for none, which differs from an empty one. An answer that ends in *
// fixes only the beginning, for messages whose tail belongs to the JSON codec.
TEST_F(CredentialBindersTest, BluetoothKeys) {
  const std::string bt = "/api/v1/user_radidi/user_bt";
  // A required body that is missing, blank or null counts as not given and answers 422 with code
  // 602, while JSON of the wrong type, such as a revision of 1.5 or "3", answers 400. In the path
  // the whole text must be a number: 4x fails with 601, and so does 9223372036854775808, one above
  // the largest int64.
  Run({
      {"POST", "/api/v1/user_radidi/user_bt", "{}", "", 200, "AddUserBts force=false revision=0 users=-", kReached},
      {"POST", "/api/v1/user_radidi/user_bt", nullptr, "", 422, Err(602, "param in body is required"), kRefused},
      {"POST", "/api/v1/user_radidi/user_bt", "  ", "", 422, Err(602, "param in body is required"), kRefused},
      {"POST", "/api/v1/user_radidi/user_bt", R"({"revision":1.5})", "", 400,
       "{\"code\":400,\"message\":\"parsing param body from*", kRefused},
      {"POST", "/api/v1/user_radidi/user_bt", R"({"force":true,"revision":7,"users":[null,{"user_id":"u1"}]})", "", 200,
       "AddUserBts force=true revision=7 users=[null,u1]", kReached},
      {"DELETE", "/api/v1/user_radidi/user_bt", R"({"user_id":"u2"})", "", 200, "DeleteUserBt u2", kReached},
      {"POST", "/api/v1/user_radidi/user_bt/provision", "null", "", 422, Err(602, "param in body is required"),
       kRefused},
      {"POST", "/api/v1/user_radidi/user_bt/revision/42", "", "", 200, "SetBtRevision 42", kReached},
      {"POST", "/api/v1/user_radidi/user_bt/revision/-3", "", "", 200, "SetBtRevision -3", kReached},
      {"POST", "/api/v1/user_radidi/user_bt/revision/9223372036854775807", "", "", 200,
       "SetBtRevision 9223372036854775807", kReached},
      {"POST", "/api/v1/user_radidi/user_bt/revision/4x", "", "", 422,
       Err(601, R"(revision in path must be of type int64: \"4x\")"), kRefused},
      {"POST", "/api/v1/user_radidi/user_bt/revision/9223372036854775808", "", "", 422,
       Err(601, R"(revision in path must be of type int64: \"9223372036854775808\")"), kRefused},
      // A GET without parameters binds alike with a JSON body or a query; another media type is refused.
      {"GET", "/api/v1/user_radidi/user_bt", nullptr, "", 200, "GetUserBts", kReached},
      {"GET", "/api/v1/user_radidi/user_bt?force=1", R"({"users":"not read"})", "", 200, "GetUserBts", kReached},
      {"GET", "/api/v1/user_radidi/user_bt", "x", "Content-Type: text/plain\r\n", 415, "{\"code\":415,*", kRefused},
      // Responders: a revision of 0 is left out, an unchanged configuration answers an empty data.
      {"GET", "/api/v1/user_radidi/user_bt/revision", nullptr, "", 200, R"({"code":"CODE_SUCCESS"})", kReached},
      {"POST", "/api/v1/user_radidi/user_bt/configs", R"({"bt_config_revision":3})", "", 200,
       R"({"code":"CODE_SUCCESS","data":{}})", kReached},
      {"POST", "/api/v1/user_radidi/user_bt/configs", R"({"bt_config_revision":"3"})", "", 400,
       "{\"code\":400,\"message\":\"parsing configs body from*", kRefused},
  });
}

// Choices are matched with letter case: asset_type PIN_CODE is refused although pin_code is on the
// list. A required string in a body may be empty, as long as it is there, but a required query
// value may not: value= answers the same 602 as no value at all.
TEST_F(CredentialBindersTest, PinCodesPlatesAndQrCodes) {
  // Unknown words do not stop exclude_self from binding: YES and on give true, nope gives false,
  // nothing after the equals sign leaves it absent, and of no and on the last counts. In a
  // provisioned list the first bad entry answers with its index: license passes, {} has no type to
  // check, and nfc at index 2 gives 2.credential_type, before face is reached. Null entries are
  // tolerated beside a real one, so [null,{}] passes and [null,null] does not.
  Run({
      {"POST", "/api/v1/user_radidi/pin_code", R"({"asset_type":"PIN_CODE","asset_value":"1"})", "", 422,
       Err(606, std::string("asset_type in body should be one of ") + kAssetKinds), kRefused},
      {"POST", "/api/v1/user_radidi/pin_code", R"({"asset_type":"license","asset_value":""})", "", 200,
       R"(CreatePinCode {"asset_type":"license","asset_value":""})", kReached},
      {"POST", "/api/v1/user_radidi/lpr", "{}", "", 422, Err(602, "asset_type in body is required"), kRefused},
      {"POST", "/api/v1/user_radidi/lpr", R"({"asset_type":"license"})", "", 422,
       Err(602, "asset_value in body is required"), kRefused},
      {"POST", "/api/v1/user_radidi/lpr", nullptr, "", 422, Err(602, "createLprRequest in body is required"), kRefused},
      {"GET", "/api/v1/user_radidi/lpr/exists", nullptr, "", 422, Err(602, "value in query is required"), kRefused},
      {"GET", "/api/v1/user_radidi/lpr/exists?value=", nullptr, "", 422, Err(602, "value in query is required"),
       kRefused},
      {"GET", "/api/v1/user_radidi/lpr/exists?value=a%20b", nullptr, "", 200,
       "CheckLprExists value=[a b] exclude_self=-", kReached},
      {"GET", "/api/v1/user_radidi/pin_code/exists?value=1&exclude_self=YES", nullptr, "", 200,
       "CheckPinCodeExists value=[1] exclude_self=true", kReached},
      {"GET", "/api/v1/user_radidi/pin_code/exists?value=1&exclude_self=nope", nullptr, "", 200,
       "CheckPinCodeExists value=[1] exclude_self=false", kReached},
      {"GET", "/api/v1/user_radidi/pin_code/exists?exclude_self=no&value=1&exclude_self=on", nullptr, "", 200,
       "CheckPinCodeExists value=[1] exclude_self=true", kReached},
      {"GET", "/api/v1/user_radidi/pin_code/exists?value=1&exclude_self=", nullptr, "", 200,
       "CheckPinCodeExists value=[1] exclude_self=-", kReached},
      {"POST", "/api/v1/user_radidi/lpr/provision",
       R"([{"credential_type":"license"},{},{"credential_type":"nfc"},{"credential_type":"face"}])", "", 422,
       Err(606, "2.credential_type in body should be one of [license qr_code fingerprint]"), kRefused},
      {"POST", "/api/v1/user_radidi/lpr/provision", R"([null,{"credential_type":"qr_code"},{}])", "", 200,
       "CredentialProvision null [qr_code] []", kReached},
      {"POST", "/api/v1/user_radidi/pin_codes/provision", "{}", "", 400,
       "{\"code\":400,\"message\":\"parsing param body from*", kRefused},
      {"POST", "/api/v1/user_radidi/pin_codes/provision", "[]", "", 200, "PinCodeProvision 0", kReached},
      {"POST", "/api/v1/user_radidi/pin_codes/provision", "[null,{}]", "", 200, "PinCodeProvision 2", kReached},
      // A full set that names none is refused, never taken as the empty set.
      {"POST", "/api/v1/user_radidi/pin_codes/provision", "null", "", 422, Err(602, "param in body is required"),
       kRefused},
      {"POST", "/api/v1/user_radidi/pin_codes/provision", "[null,null]", "", 422,
       Err(602, "param in body is required"), kRefused},
      {"POST", "/api/v1/user_radidi/lpr/provision", "null", "", 422, Err(602, "param in body is required"), kRefused},
      {"POST", "/api/v1/user_radidi/lpr/provision", "[null]", "", 422, Err(602, "param in body is required"),
       kRefused},
      {"POST", "/api/v1/user_radidi/qr_code/provision", "[null]", "", 422, Err(602, "param in body is required"),
       kRefused},
      {"GET", "/api/v1/user_radidi/qr_code/auth_secret?x=1", "{}", "", 200, "GetQrCodeAuthSecret", kReached},
      // The plate-key operation answers with the PIN code responder.
      {"POST", "/api/v1/user_radidi/lpr_keys/provision", "{}", "", 200, R"({"code":"CODE_SUCCESS","data":true})",
       kReached},
      {"POST", "/api/v1/user_radidi/lpr_keys/provision", nullptr, "", 422,
       Err(602, "provisionPayload in body is required"), kRefused},
  });
}

// The types parameter is one comma-separated text. Given twice, the last one replaces the first,
// so nfc and then common binds [common]; the pieces are trimmed, empty ones dropped and repeats
// kept.
TEST_F(CredentialBindersTest, SaltTypes) {
  // The common tail of the messages; the rows put the failing position in front, as in types.1 in
  // query for the face in nfc,face.
  const std::string enumFail = "should be one of [common pin_code nfc user_bt]";
  // With ,%20,face the pieces are an empty text, a blank and face. The first two are dropped
  // before the choices are checked, so face fails as types.0. When nothing is left, as with ,%20,
  // the parameter counts as missing and answers 602, not 606. Matching heeds letter case, hence
  // NFC is refused.
  Run({
      {"GET", "/api/v1/user_radidi/salt?types=nfc%20,%20pin_code", nullptr, "", 200, "GetSalt [nfc|pin_code]",
       kReached},
      {"GET", "/api/v1/user_radidi/salt?types=nfc&types=common", nullptr, "", 200, "GetSalt [common]", kReached},
      {"GET", "/api/v1/user_radidi/salt?types=nfc,,common", nullptr, "", 200, "GetSalt [nfc|common]", kReached},
      {"GET", "/api/v1/user_radidi/salt?types=nfc,nfc", nullptr, "", 200, "GetSalt [nfc|nfc]", kReached},
      {"GET", "/api/v1/user_radidi/salt?types=nfc,face", nullptr, "", 422, Err(606, "types.1 in query " + enumFail),
       kRefused},
      {"GET", "/api/v1/user_radidi/salt?types=NFC", nullptr, "", 422, Err(606, "types.0 in query " + enumFail),
       kRefused},
      // The position counts the pieces left, not the commas.
      {"GET", "/api/v1/user_radidi/salt?types=,%20,face", nullptr, "", 422, Err(606, "types.0 in query " + enumFail),
       kRefused},
      {"GET", "/api/v1/user_radidi/salt?types=", nullptr, "", 422, Err(602, "types in query is required"), kRefused},
      {"GET", "/api/v1/user_radidi/salt?types=,%20,", nullptr, "", 422, Err(602, "types in query is required"),
       kRefused},
      {"GET", "/api/v1/user_radidi/salt", nullptr, "", 422, Err(602, "types in query is required"), kRefused},
      {"POST", "/api/v1/user_radidi/user_credential_keys/provision", R"({"salt":"s"})", "", 200,
       R"(ProvisionCommonKeys {"salt":"s"})", kReached},
  });
}

// The rows pin which error answers when several parts are bad. Binders differ in order: assigning
// reads the body before the path, unassigning the path before the body, so the same { with a bad
// subject type gives 400 in one and 422 in the other.
TEST_F(CredentialBindersTest, Assignments) {
  // An optional body is absent when it is missing or empty, but blanks alone are parsed and fail
  // with 400, unlike a required body, where blanks mean missing. Unset lists in a bound body print
  // as null, whereas subject_ids from the query prints as [] when its pieces are all empty. An
  // empty asset_ids satisfies the required check; a missing one does not. The bound
  // last_update_time is not printed by the fake, so its row tests the refusal alone.
  Run({
      {"POST", "/api/v1/user_radidi/user/u1/assignments", R"({"asset_type":"nfc"})", "", 422,
       Err(602, "asset_ids in body is required"), kRefused},
      {"POST", "/api/v1/user_radidi/user/u1/assignments", R"({"asset_ids":["a"],"asset_type":"card"})", "", 422,
       Err(606, std::string("asset_type in body should be one of ") + kAssetKinds), kRefused},
      {"POST", "/api/v1/user_radidi/visitor/v1/assignments", R"({"asset_ids":[],"asset_type":"nfc"})",
       "x-siteid: s1\r\n", 200, R"(AssignAsset visitor v1 site=[s1] {"asset_ids":[],"asset_type":"nfc"})", kReached},
      {"POST", "/api/v1/user_radidi/unknown/u1/assignments", R"({"asset_ids":[],"asset_type":"nfc"})", "", 422,
       Err(606, "subject_type in path should be one of [user visitor]"), kRefused},
      // The body binds first here: its error is the one answered.
      {"POST", "/api/v1/user_radidi/unknown/u1/assignments", "{", "", 400,
       "{\"code\":400,\"message\":\"parsing assignRequest body from*", kRefused},
      {"GET", "/api/v1/user_radidi/unknown/u1/assignments", nullptr, "", 200, "GetSubjectRadidi unknown u1 body=-",
       kReached},
      {"GET", "/api/v1/user_radidi/assignments", "   ", "", 400,
       "{\"code\":400,\"message\":\"parsing bodyParam body from*", kRefused},
      {"GET", "/api/v1/user_radidi/assignments", "", "", 200, "ListAssignmentRadidi body=- subject_ids=[] status=-",
       kReached},
      {"GET", "/api/v1/user_radidi/assignments?subject_ids=,%20,,&status=active", nullptr, "", 200,
       "ListAssignmentRadidi body=- subject_ids=[] status=[active]", kReached},
      {"GET", "/api/v1/user_radidi/assignments?subject_ids=a,b&subject_ids=c", R"({"asset_type":"face"})", "", 200,
       R"(ListAssignmentRadidi body={"asset_type":"face","subject_ids":null,"unique_ids":null} subject_ids=[c] status=-)",
       kReached},
      {"GET", "/api/v1/user_radidi/assignments?status=Active", nullptr, "", 422,
       Err(606, "status in query should be one of [active disabled deleted]"), kRefused},
      {"GET", "/api/v1/user_radidi/assignments?last_update_time=1x", nullptr, "", 422,
       Err(601, R"(last_update_time in query must be of type int64: \"1x\")"), kRefused},
      {"GET", "/api/v1/user_radidi/radidi", nullptr, "", 422, Err(602, "param in body is required"), kRefused},
      // A list envelope without a list writes null.
      {"GET", "/api/v1/user_radidi/radidi", "{}", "", 200, R"({"code":"CODE_SUCCESS","data":null})", kReached},
      // Here the path binds before the body: the subject type is answered.
      {"PUT", "/api/v1/user_radidi/group/u1/unassign", "{", "", 422,
       Err(606, "subject_type in path should be one of [user visitor]"), kRefused},
      {"PUT", "/api/v1/user_radidi/user/u1/unassign", R"({"asset_ids":["a"],"asset_type":"face"})", "", 200,
       R"(UnassignAsset user {"asset_ids":["a"],"asset_type":"face"})", kReached},
      {"GET", "/api/user_radidi/asset/any_kind/metric?return_count=on", nullptr, "", 200,
       "GetRadidiMetric any_kind count=true last_update=-", kReached},
      {"GET", "/api/user_radidi/asset/nfc/metric?return_count=2&return_last_update=TRUE", nullptr, "", 200,
       "GetRadidiMetric nfc count=false last_update=true", kReached},
  });
}

}  // namespace credential_binders
}  // namespace server::http::rest
