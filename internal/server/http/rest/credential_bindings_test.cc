// The bindings of the NFC, IPC, device, face and fingerprint operations as the
// assembled front serves them on loopback: what a malformed request is
// answered with before any controller runs, and what a well-formed one hands
// the controller, recorded by a fake per group.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/server/http/rest/rest.h"
#include "internal/server/http/rest/test_front.h"
#include "internal/server/http/testutil.h"
#include "internal/spec/restapi/operations/operations.h"
#include "internal/spec/restapi/operations/zelvo_user_radidi_api.h"
#include "internal/spec/runtime/binder.h"
#include "internal/spec/runtime/form.h"
#include "lib/records/json.h"

namespace server::http::rest {
namespace credential_bindings {

namespace rt = ::spec::runtime;
namespace rec = ::lib::records;
namespace ops = ::spec::restapi::operations;
namespace ctl = ::controller::http;
using testutil::RawResponse;
using testfront::Answer;
using testfront::Case;
using testfront::Expect;
using testfront::Request;
using testfront::kJSON;

// ---- what the fakes received, as text

std::string Opt(const std::optional<std::string>& v) { return v ? *v : "-"; }
// A dash marks a value the binder left unset, which lets a row tell it from false; a default set
// by the binder shows as the value itself, as in TriggerFeatureMigration false true.
std::string Opt(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "-"; }
std::string Opt(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "-"; }

template <class T>
std::string Json(const T& v) {
  rec::JsonWriter w;
  rec::Write(w, v);
  auto text = w.Finish();
  // A value that cannot be written yields the writer's error text, so the failing row shows the
  // reason.
  return text ? *text : "unwritable: " + text.error().Text();
}
// Overload resolution prefers this one for an optional, being the more specialised. It keeps a
// missing body apart from one that bound to an empty value: absent against {}.
template <class T>
std::string Json(const std::optional<T>& v) {
  return v ? Json(*v) : "absent";
}

// Shows an uploaded part as file name, colon, content, for example one.jpg:first, so a row proves
// both which part was bound and that its bytes can be read.
std::string File(const rt::FormFilePtr& f) {
  if (!f) return "no file";
  auto reader = f->Open();
  // The limit is 1 << 20, that is 1048576 bytes; a longer part fails to read and shows as
  // unreadable.
  auto content = ReadAll(*reader, 1 << 20);
  return f->Filename() + ":" + (content ? *content : "unreadable");
}

// The calls the fakes took, each as "Method what-it-received".
class Calls {
 public:
  // Records the call and builds the responder under one lock, so the list that Take returns is in
  // the order in which the calls got here.
  rt::ResponderPtr Reached(std::string call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(call);
    return std::make_unique<Named>(std::move(call));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    // Leaves an empty list behind, so the next Take holds later calls only.
    return std::exchange(calls_, {});
  }

 private:
  // 200 with the call's text as a JSON string.
  class Named final : public rt::Responder {
   public:
    explicit Named(std::string text) : text_(std::move(text)) {}
    void WriteResponse(ResponseWriter& w, const rec::Producer& producer) override {
      rt::WritePayload(w, 200, producer, rt::TextPayload(text_));
    }

   private:
    std::string text_;
  };

  // Guards calls_, as controllers may run on the server's threads while the test calls Take.
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Each override turns the parameters its binder filled into one line of text and does nothing
// else. There is none for the operations behind /session and /session/s1/result, whose rows are
// refused for want of a body.
struct FakeNfc final : ctl::NfcController {
  explicit FakeNfc(Calls& c) : calls(c) {}
  // The site comes from the x-siteid header; sent twice, as a and then s2, the last one is bound.
  rt::ResponderPtr AssignNfcCard(ops::nfc::AssignNfcCardParams p) override {
    return calls.Reached("AssignNfcCard " + p.Token + " site=" + Opt(p.XSiteid) + " " + Json(p.AssignNfcRequest));
  }
  // A body of null shows as the empty list [], while a null entry inside a list stays null.
  rt::ResponderPtr BatchAssignNfcCards(ops::nfc::BatchAssignNfcCardsParams p) override {
    return calls.Reached("BatchAssignNfcCards all_new=" + Opt(p.AllNew) + " " + Json(p.BatchAssignParam));
  }
  rt::ResponderPtr BatchDeassignNfcCards(ops::nfc::BatchDeassignNfcCardsParams p) override {
    return calls.Reached("BatchDeassignNfcCards " + Json(p.UserIds));
  }
  rt::ResponderPtr CountNfcCards(ops::nfc::CountNfcCardsParams p) override {
    return calls.Reached("CountNfcCards " + Opt(p.CardType) + " " + Opt(p.Status));
  }
  rt::ResponderPtr GetNfcCard(ops::nfc::GetNfcCardParams p) override {
    // Prints ten optionals by position, so a value bound to the wrong field moves in the text.
    // With md5_token=m, sha256_token=s, include_restore_token=0 and user_type=USER the third,
    // fourth, seventh and tenth places are filled: - - false m - - s - - USER.
    return calls.Reached("GetNfcCard " + Opt(p.AssetID) + " " + Opt(p.IncludeAccData) + " " +
                         Opt(p.IncludeRestoreToken) + " " + Opt(p.Md5Token) + " " + Opt(p.NfcID) + " " +
                         Opt(p.QxCardID) + " " + Opt(p.Sha256Token) + " " + Opt(p.Token) + " " + Opt(p.UserID) +
                         " " + Opt(p.UserType));
  }
  rt::ResponderPtr GetUserNfcCards(ops::nfc::GetUserNfcCardsParams p) override {
    return calls.Reached("GetUserNfcCards " + p.UserID + " " + Opt(p.UserType) + " acc=" + Opt(p.IncludeAccData));
  }
  rt::ResponderPtr ListNfcCards(ops::nfc::ListNfcCardsParams p) override {
    return calls.Reached("ListNfcCards " + Json(p.ListNfcRequest));
  }
  // A device operation served by the NFC controller, which is why its parameters come from another
  // group.
  rt::ResponderPtr LocateDevice(ops::device::LocateDeviceParams p) override {
    return calls.Reached("LocateDevice " + p.DeviceID);
  }
  rt::ResponderPtr OnNfcReaderResultEvent(ops::ipc::OnNfcReaderResultEventParams p) override {
    return calls.Reached("OnNfcReaderResultEvent " + p.SessionID + " " + Json(p.NfcReaderReportParam));
  }
  rt::ResponderPtr ProvisionNfcKeys(ops::nfc::ProvisionNfcKeysParams p) override {
    return calls.Reached("ProvisionNfcKeys " + Json(p.ProvisionPayload));
  }
  // The token is printed after decoding: the path a%2Fb%20c shows as a/b c, so an escaped slash
  // does not split the segment.
  rt::ResponderPtr UpdateNfcCard(ops::nfc::UpdateNfcCardParams p) override {
    return calls.Reached("UpdateNfcCard " + p.Token + " " + Json(p.UpdateNfcRequest));
  }
  // An empty status shows as {}, the same as none, because the JSON leaves an empty one out.
  rt::ResponderPtr UpdateNfcCardStatus(ops::nfc::UpdateNfcCardStatusParams p) override {
    return calls.Reached("UpdateNfcCardStatus " + p.Token + " " + Json(p.Status));
  }
  // A reference, so the Calls object must outlive the fake and the front that holds it.
  Calls& calls;
};

struct FakeUserAsset final : ctl::UserAssetController {
  explicit FakeUserAsset(Calls& c) : calls(c) {}
  rt::ResponderPtr RemoveUserAssignmentRadidi(ops::ipc::IPCRemoveUserCredentialsParams p) override {
    return calls.Reached("RemoveUserAssignmentRadidi " + p.UserID);
  }
  Calls& calls;
};

struct FakeFace final : ctl::FaceController {
  explicit FakeFace(Calls& c) : calls(c) {}
  rt::ResponderPtr CheckFaceImageQuality(ops::face::CheckFaceImageQualityParams p) override {
    return calls.Reached("CheckFaceImageQuality " + Opt(p.Checksum) + " " + File(p.FaceImage) +
                         " quality=" + Opt(p.IsQualityCheck));
  }
  rt::ResponderPtr ListAllFace(ops::face::ListAllFaceParams p) override {
    return calls.Reached("ListAllFace " + Opt(p.IgnoreFaceFeature) + " " + Opt(p.LastUpdateTime));
  }
  rt::ResponderPtr ProvisionUserRadidiFace(ops::face::ProvisionUserRadidiFaceParams p) override {
    return calls.Reached("ProvisionUserRadidiFace " + Json(p.ProvisionPayload));
  }
  rt::ResponderPtr RegisterFace(ops::face::RegisterFaceParams p) override {
    return calls.Reached("RegisterFace " + File(p.FaceImage) + " user=" + Opt(p.UserID));
  }
  rt::ResponderPtr ReportFaceSettings(ops::face::ReportFaceSettingsParams p) override {
    return calls.Reached("ReportFaceSettings " + Json(p.Settings));
  }
  // Without a query the two flags show false and true, so their defaults differ and a swap of the
  // two would be seen.
  rt::ResponderPtr TriggerFeatureMigration(ops::face::TriggerFeatureMigrationParams p) override {
    return calls.Reached("TriggerFeatureMigration " + Opt(p.OnlyErrorPhotos) + " " + Opt(p.RefreshCache));
  }
  // Two names appear: the one in the part's own header and the text field filename. They are bound
  // apart, so m.jpg comes out twice.
  rt::ResponderPtr UploadMigrationFaceFile(ops::face::UploadMigrationFaceFileParams p) override {
    return calls.Reached("UploadMigrationFaceFile " + File(p.FaceFile) + " " + Opt(p.Filename));
  }
  Calls& calls;
};

struct FakeFingerprint final : ctl::FingerprintController {
  explicit FakeFingerprint(Calls& c) : calls(c) {}
  rt::ResponderPtr CreateFingerprintSession(ops::fingerprint::CreateFingerprintSessionParams p) override {
    return calls.Reached("CreateFingerprintSession " + Json(p.FingerprintSessionRequest));
  }
  rt::ResponderPtr ListFingerprint(ops::fingerprint::ListFingerprintParams p) override {
    return calls.Reached("ListFingerprint " + Opt(p.IncludeData));
  }
  rt::ResponderPtr ListFingerprintsByUserIds(ops::fingerprint::ListFingerprintsByUserIdsParams p) override {
    return calls.Reached("ListFingerprintsByUserIds " + Json(p.ListFingerprintsByUserIdsRequest));
  }
  rt::ResponderPtr NexilFingerprintProvision(ops::fingerprint::NexilFingerprintProvisionParams p) override {
    return calls.Reached("NexilFingerprintProvision " + Json(p.Param));
  }
  rt::ResponderPtr ProvisionUserRadidiFingerprint(ops::fingerprint::ProvisionUserRadidiFingerprintParams p) override {
    return calls.Reached("ProvisionUserRadidiFingerprint " + Json(p.ProvisionPayload));
  }
  rt::ResponderPtr PullFingerprint(ops::fingerprint::PullFingerprintParams p) override {
    return calls.Reached("PullFingerprint " + Opt(p.Count) + " " + Json(p.PullFingerprintRequest));
  }
  // Declared in the ipc group but served here; a progress of 0 is a value and satisfies the
  // required check.
  rt::ResponderPtr ReportFingerprintRegistrationResult(
      ops::ipc::ReportFingerprintRegistrationResultParams p) override {
    return calls.Reached("ReportFingerprintRegistrationResult " + p.SessionID + " " + Json(p.FingerprintResultReport));
  }
  Calls& calls;
};

// The assembled front on loopback, with the four recording fakes bound or
// with the controllers given.
class Front {
 public:
  // calls is already constructed here, as members are built in the order of their declaration.
  Front() : rest_(Fakes(calls)) {}
  explicit Front(ctl::Controllers c) : rest_(std::move(c)) {}
  RawResponse Do(const std::string& request) { return rest_.Do(request); }

  Calls calls;  // before rest_: the fakes hold it

 private:
  // Static, since it runs while the front is still being built and may use its argument only.
  static ctl::Controllers Fakes(Calls& calls) {
    ctl::Controllers c;
    c.NfcController = std::make_shared<FakeNfc>(calls);
    c.UserAssetController = std::make_shared<FakeUserAsset>(calls);
    c.FaceController = std::make_shared<FakeFace>(calls);
    c.FingerprintController = std::make_shared<FakeFingerprint>(calls);
    return c;
  }

  testfront::RestFront rest_;
};

// Must not turn up as a delimiter inside a part's content, or the parser would end the part there.
const std::string kBoundary = "b0undary";

// A multipart body of (name, file name, content) parts; a part without a file
// name is a text field. Without the closing boundary when cut is set.
std::string Multipart(const std::vector<std::array<std::string, 3>>& parts, bool cut = false) {
  std::string b;
  for (const auto& [name, filename, content] : parts) {
    // In the body the delimiter is the boundary with two dashes in front; the header names it
    // without them.
    b += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    // An empty file name means a text field, so an uploaded file with an empty name cannot be
    // built with this helper.
    if (!filename.empty()) b += "; filename=\"" + filename + "\"\r\nContent-Type: image/jpeg";
    // The blank line ends the part's headers. The line break after the content belongs to the next
    // delimiter, so a part given as x is one byte long.
    b += "\r\n\r\n" + content + "\r\n";
  }
  // The two dashes after the boundary mark the end of the form; leaving the line out makes the
  // body look cut off in transit.
  if (!cut) b += "--" + kBoundary + "--\r\n";
  return b;
}
// Must stand below kBoundary: both are built at start-up in the order of their definition, and
// this one reads the other.
const std::string kMultipart = "Content-Type: multipart/form-data; boundary=" + kBoundary + "\r\n";

// A row gives method, target, header lines, body, status and the expected answer. For a 200 the
// answer is the recorded call, otherwise the body, which Answer builds from a code and a message
// in plain, unescaped text.
TEST(CredentialBindingsTest, Nfc) {
  Front front;
  const std::string n = "/api/v1/user_radidi/nfc";
  // Choices heed letter case: Pending is refused where pending is listed, visitor where VISITOR
  // is. With a bad status and a bad cardType the answer names cardType, although status comes
  // first in the query, as the binder's order decides. A search page of -1 fails its minimum of 1,
  // while 0 counts as not given and passes. An entry of a list is named by its index, so a bad
  // user_type in the second card gives 1.user_type.
  Expect(front, {
      // Query enumerations: the document's order in the message; the first bound parameter answers.
      {"GET", n + "/count?status=Pending", "", "", 422,
       Answer(606, "status in query should be one of [assigned deleted disabled loss pending]")},
      {"GET", n + "/count?status=Pending&cardType=idcard", "", "", 422,
       Answer(606, "cardType in query should be one of [id_card qx_card]")},
      {"GET", n + "/count?cardType=qx_card&status=loss", "", "", 200, "CountNfcCards qx_card loss"},
      {"GET", n + "/count", "Content-Type: text/plain\r\n", "x", 415,
       Answer(415, "unsupported media type \"text/plain\", only [application/json] are allowed")},
      {"GET", n + "/count", kJSON, "{\"ignored\":1}", 200, "CountNfcCards - -"},
      {"GET", n + "/user/u1?user_type=visitor", "", "", 422,
       Answer(606, "user_type in query should be one of [USER VISITOR]")},
      {"GET", n + "/user/u1?user_type=VISITOR&include_acc_data=yes", "", "", 200,
       "GetUserNfcCards u1 VISITOR acc=true"},
      {"GET", n, "", "", 200, "GetNfcCard - - - - - - - - - -"},
      {"GET", n + "?md5_token=m&sha256_token=s&include_restore_token=0&user_type=USER", "", "", 200,
       "GetNfcCard - - false m - - s - - USER"},
      // The optional search body: absent reaches the handler; its defaults stay unapplied.
      {"POST", n + "/search", "", "", 200, "ListNfcCards absent"},
      {"POST", n + "/search", kJSON, "{\"page\":-1}", 422,
       Answer(609, "page in body should be greater than or equal to 1")},
      {"POST", n + "/search", kJSON, "{\"page\":0,\"status\":\"loss\"}", 200,
       "ListNfcCards {\"nfc_ids\":null,\"status\":\"loss\",\"tokens\":null,\"unique_ids\":null,\"user_ids\":null}"},
      {"POST", n + "/search", kJSON, "{", 400,
       Answer(400, "parsing listNfcRequest body from \"\" failed, because unexpected end of JSON input")},
      // Bodies named with an upper-case first letter or a snake-case name answer under their lower-camel name.
      {"POST", n + "/batch/assign", "", "", 422, Answer(602, "batchAssignParam in body is required")},
      {"POST", n + "/batch/assign", kJSON, "null", 200, "BatchAssignNfcCards all_new=- []"},
      {"POST", n + "/batch/assign?all_new=on", kJSON, "[null,{\"token\":\"t1\",\"user_type\":\"USER\"}]", 200,
       "BatchAssignNfcCards all_new=true [null,{\"user_type\":\"USER\",\"token\":\"t1\"}]"},
      {"POST", n + "/batch/assign", kJSON, "[{\"token\":\"t1\"},{\"user_type\":\"user\"}]", 422,
       Answer(606, "1.user_type in body should be one of [USER VISITOR]")},
      {"POST", n + "/batch/deassign", "", "", 422, Answer(602, "userIds in body is required")},
      {"POST", n + "/batch/deassign", kJSON, "{\"user_ids\":[\"u1\",\"u2\"]}", 200,
       "BatchDeassignNfcCards {\"user_ids\":[\"u1\",\"u2\"]}"},
      {"POST", n + "/session", "", "", 422, Answer(602, "initNfcEnvParams in body is required")},
      {"POST", n + "/session/s1/result", kJSON, "  ", 422,
       Answer(602, "reportNfcReaderResultParam in body is required")},
      {"POST", n + "/t1/assign", "", "", 422, Answer(602, "assignNfcRequest in body is required")},
      {"POST", n + "/t1/assign", kJSON + std::string("x-siteid: a\r\nx-siteid: s2\r\n"),
       "{\"user_id\":\"u1\",\"user_type\":\"VISITOR\"}", 200,
       "AssignNfcCard t1 site=s2 {\"user_id\":\"u1\",\"user_type\":\"VISITOR\"}"},
      {"POST", "/api/v1/user_radidi/nfc_keys/provision", kJSON, "{}", 200, "ProvisionNfcKeys {}"},
      // The path token arrives decoded.
      {"PUT", n + "/a%2Fb%20c", kJSON, "{}", 200, "UpdateNfcCard a/b c {}"},
      {"PUT", n + "/t1/status", kJSON, "{}", 200, "UpdateNfcCardStatus t1 {}"},
      {"PUT", n + "/t1/status", kJSON, "{\"status\":\"\"}", 200, "UpdateNfcCardStatus t1 {}"},
      {"PUT", n + "/t1/status", kJSON, "{\"status\":\"loss\"}", 200,
       "UpdateNfcCardStatus t1 {\"status\":\"loss\"}"},
      {"PUT", n + "/t1/status", kJSON, "{\"status\":\"deleted\"}", 422,
       Answer(606, "status.status in body should be one of [pending assigned disabled loss]")},
  });
}

TEST(CredentialBindingsTest, IpcAndDevice) {
  Front front;
  const std::string result = "/api/v1/user_radidi/fingerprint/session/s1/result";
  const std::string removal = "/ipc/api/v1/user_radidi/assignments";
  // Required means present, not different from zero: a progress of 0 passes and is written back,
  // and a body without it is refused. For a query value empty counts as missing, so user_id= gets
  // the same 602 as no user_id. The PUT passes with {} but is refused with no body.
  Expect(front, {
      {"POST", result, kJSON, "{\"status\":\"CAPTURING\"}", 422, Answer(602, "progress in body is required")},
      {"POST", result, kJSON, "{\"progress\":0}", 200,
       "ReportFingerprintRegistrationResult s1 {\"progress\":0}"},
      {"POST", result, "", "", 422, Answer(602, "fingerprintResultReport in body is required")},
      {"DELETE", removal, "", "", 422, Answer(602, "user_id in query is required")},
      {"DELETE", removal + "?user_id=", "", "", 422, Answer(602, "user_id in query is required")},
      {"DELETE", removal + "?user_id=u1&user_id=u2", "", "", 200, "RemoveUserAssignmentRadidi u2"},
      {"PUT", "/api/v1/nfc/session/s1", kJSON, "{}", 200, "OnNfcReaderResultEvent s1 {}"},
      {"PUT", "/api/v1/nfc/session/s1", "", "", 422, Answer(602, "nfcReaderReportParam in body is required")},
      {"POST", "/api/v1/user_radidi/device/d1/locate", "", "", 200, "LocateDevice d1"},
  });
}

TEST(CredentialBindingsTest, Face) {
  Front front;
  const std::string f = "/api/v1/user_radidi/face";
  // The message names the file parameter faceImage, although the form's field is face_image, and
  // it is the same for a JSON body, no body and a form without the part.
  const std::string no_image = Answer(400, "reading file \"faceImage\" failed: no such file");
  // With user_id=q in the query and f1, then f2 in the form, f2 is bound. An empty form field
  // counts as absent, and so does last_update_time=, whereas last_update_time=abc is refused with
  // 601. In a provisioned list one real entry is enough to let a null pass: a list of {}, null and
  // a visitor reaches the controller, [null] does not.
  Expect(front, {
      // A request that is not multipart has no file part; neither has a form without it.
      {"POST", f + "/register", kJSON, "{}", 400, no_image},
      {"POST", f + "/register", "", "", 400, no_image},
      {"POST", f + "/register", kMultipart, Multipart({{"user_id", "", "u1"}}), 400, no_image},
      {"POST", f + "/migration/file", kMultipart, Multipart({{"filename", "", "a.jpg"}}), 400,
       Answer(400, "reading file \"faceFile\" failed: no such file")},
      // Of two image parts the first is taken; the form's text wins over the query's, the last over the first.
      {"POST", f + "/register?user_id=q", kMultipart,
       Multipart({{"face_image", "one.jpg", "first"}, {"face_image", "two.jpg", "second"}, {"user_id", "", "f1"},
                  {"user_id", "", "f2"}}),
       200, "RegisterFace one.jpg:first user=f2"},
      {"POST", f + "/register", kMultipart, Multipart({{"face_image", "a.jpg", "x"}, {"user_id", "", ""}}), 200,
       "RegisterFace a.jpg:x user=-"},
      {"POST", f + "/migration/file", kMultipart,
       Multipart({{"face_file", "m.jpg", "photo"}, {"filename", "", "m.jpg"}}), 200,
       "UploadMigrationFaceFile m.jpg:photo m.jpg"},
      // The quality flag: a true word in any case binds true, anything else false, absent the default.
      {"POST", f + "/quality/check?is_quality_check=YES", kMultipart, Multipart({{"face_image", "a.jpg", "x"}}),
       200, "CheckFaceImageQuality - a.jpg:x quality=true"},
      {"POST", f + "/quality/check?is_quality_check=1", kMultipart,
       Multipart({{"checksum", "", "c1"}, {"face_image", "a.jpg", "x"}}), 200,
       "CheckFaceImageQuality c1 a.jpg:x quality=true"},
      {"POST", f + "/quality/check?is_quality_check=maybe", kMultipart, Multipart({{"face_image", "a.jpg", "x"}}),
       200, "CheckFaceImageQuality - a.jpg:x quality=false"},
      {"POST", f + "/quality/check", kMultipart, Multipart({{"face_image", "a.jpg", "x"}}), 200,
       "CheckFaceImageQuality - a.jpg:x quality=false"},
      {"POST", f + "/feature_migration", "", "", 200, "TriggerFeatureMigration false true"},
      {"POST", f + "/feature_migration?only_error_photos=t&refresh_cache=0", "", "", 200,
       "TriggerFeatureMigration true false"},
      {"GET", f + "/reader_list?last_update_time=abc", "", "", 422,
       Answer(601, "last_update_time in query must be of type int64: \"abc\"")},
      {"GET", f + "/reader_list?last_update_time=", "", "", 200, "ListAllFace - -"},
      {"GET", f + "/reader_list?last_update_time=17&ignore_face_feature=no", "", "", 200, "ListAllFace false 17"},
      {"POST", f + "/provision", kJSON, "{\"faces\":[{\"user_type\":\"user\"}]}", 422,
       Answer(606, "faces.0.user_type in body should be one of [USER VISITOR]")},
      {"POST", f + "/provision", kJSON, "{\"faces\":[{},null,{\"user_type\":\"VISITOR\"}]}", 200,
       "ProvisionUserRadidiFace {\"faces\":[{},null,{\"user_type\":\"VISITOR\"}]}"},
      {"POST", f + "/provision", "", "", 422, Answer(602, "provisionPayload in body is required")},
      // A full set that names none is refused; [] is the empty set.
      {"POST", f + "/provision", kJSON, "null", 422, Answer(602, "provisionPayload in body is required")},
      {"POST", f + "/provision", kJSON, "{}", 422, Answer(602, "faces in body is required")},
      {"POST", f + "/provision", kJSON, "{\"faces\":null}", 422, Answer(602, "faces in body is required")},
      {"POST", f + "/provision", kJSON, "{\"faces\":[null]}", 422, Answer(602, "faces in body is required")},
      {"POST", f + "/provision", kJSON, "{\"faces\":[]}", 200, "ProvisionUserRadidiFace {\"faces\":[]}"},
      {"POST", f + "/settings", kJSON, "{}", 200, "ReportFaceSettings {}"},
      // No controller serves it: the registry's default answer.
      {"GET", f + "/get_by_token/t1", "", "", 501,
       "\"operation face.GetUserFaceByToken has not yet been implemented\"\n"},
      {"POST", f + "/settings", kJSON, "[]", 400,
       Answer(400, "parsing settings body from \"\" failed, because json: cannot unmarshal array into value of type "
                   "FaceSettings")},
  });
}

// A form cut before its closing boundary is refused at once with the
// parser's own text, not wrapped in the composite.
TEST(CredentialBindingsTest, CutMultipartBodyIsRefusedWithTheParsersText) {
  Front front;
  // The 0 and the empty text fill the status and answer columns, which are checked by hand below;
  // true leaves out the closing boundary.
  RawResponse res = front.Do(Request({"POST", "/api/v1/user_radidi/face/register", kMultipart,
                                      Multipart({{"face_image", "a.jpg", "x"}}, true), 0, ""}));
  EXPECT_EQ(res.status, 400);
  // rfind with position 0 tests for a prefix. Only the beginning is fixed, since the rest is the
  // parser's wording.
  EXPECT_EQ(res.body.rfind("{\"code\":400,\"message\":\"multipart: ", 0), 0u) << res.body;
  // A form that ends early must not be bound in part, even though its file content is there.
  EXPECT_TRUE(front.calls.Take().empty());
}

TEST(CredentialBindingsTest, Fingerprint) {
  Front front;
  const std::string p = "/api/v1/user_radidi/fingerprint";
  // An empty string satisfies the required check of a session's device_mac and device_type, but
  // null does not; the fields are checked in order, so {} and null name device_mac. A missing
  // user_ids is written back as null and an empty one as [], so the controller can tell them
  // apart. For a provisioned list [] is accepted and null refused. A bad count is answered before
  // the missing body, and count=-3 is bound as it is.
  Expect(front, {
      // A GET whose body is required.
      {"GET", p + "/users", "", "", 422, Answer(602, "listFingerprintsByUserIdsRequest in body is required")},
      {"GET", p + "/users", kJSON, "{}", 200, "ListFingerprintsByUserIds {\"user_ids\":null}"},
      {"GET", p + "/users", kJSON, "{\"user_ids\":[]}", 200, "ListFingerprintsByUserIds {\"user_ids\":[]}"},
      // Both errors are recorded; the query's is answered.
      {"POST", p + "/pull?count=abc", "", "", 422, Answer(601, "count in query must be of type int64: \"abc\"")},
      {"POST", p + "/pull", "", "", 422, Answer(602, "pullFingerprintRequest in body is required")},
      {"POST", p + "/pull", kJSON, "{\"fp_ids\":[1,2]}", 200, "PullFingerprint - {\"fp_ids\":[1,2]}"},
      {"POST", p + "/pull?count=-3", kJSON, "{}", 200, "PullFingerprint -3 {\"fp_ids\":null}"},
      {"POST", "/api/v1/user_radidi/nexil_fingerprint/provision", kJSON, "[]", 200,
       "NexilFingerprintProvision []"},
      {"POST", "/api/v1/user_radidi/nexil_fingerprint/provision", kJSON, "null", 422,
       Answer(602, "param in body is required")},
      {"POST", "/api/v1/user_radidi/nexil_fingerprint/provision", kJSON, "[null]", 422,
       Answer(602, "param in body is required")},
      {"POST", p + "/provision", kJSON, "{}", 422, Answer(602, "fingerprints in body is required")},
      {"POST", p + "/provision", kJSON, "{\"fingerprints\":[null]}", 422,
       Answer(602, "fingerprints in body is required")},
      {"POST", "/api/v1/user_radidi/nexil_fingerprint/provision", kJSON, "{}", 400,
       Answer(400, "parsing param body from \"\" failed, because json: cannot unmarshal object into value of type "
                   "NexilFingerprintProvisionParam")},
      {"POST", p + "/session", kJSON, "{}", 422, Answer(602, "device_mac in body is required")},
      {"POST", p + "/session", kJSON, "null", 422, Answer(602, "device_mac in body is required")},
      {"POST", p + "/session", kJSON, "{\"device_mac\":\"\",\"device_type\":null}", 422,
       Answer(602, "device_type in body is required")},
      {"POST", p + "/session", kJSON, "{\"device_mac\":\"\",\"device_type\":\"\"}", 200,
       "CreateFingerprintSession {\"device_mac\":\"\",\"device_type\":\"\"}"},
      {"POST", p + "/session", kJSON, "{\"device_mac\":\"m\",\"device_type\":\"d\",\"user_type\":\"visitor\"}",
       422, Answer(606, "user_type in body should be one of [USER VISITOR]")},
      {"POST", p + "/provision", kJSON, "{\"fingerprints\":[{\"user_type\":\"user\"}]}", 422,
       Answer(606, "fingerprints.0.user_type in body should be one of [USER VISITOR]")},
      {"GET", p, "", "", 200, "ListFingerprint false"},
      {"GET", p + "?include_data=on", "", "", 200, "ListFingerprint true"},
      {"GET", p + "?include_data=no", "", "", 200, "ListFingerprint false"},
  });
}

// ---- responders that another operation or group owns

// Controllers that answer as the real ones will: with the responder the
// operation shares.
struct SharingNfc final : ctl::NfcController {
  // Answers with the responder of the deassign operation, as both write the same thing: an
  // envelope with a code.
  rt::ResponderPtr BatchAssignNfcCards(ops::nfc::BatchAssignNfcCardsParams) override {
    ::spec::models::BaseResponse payload;
    payload.Code = "CODE_SUCCESS";
    auto ok = std::make_unique<ops::nfc::BatchDeassignNfcCardsOK>();
    ok->WithPayload(std::move(payload));
    return ok;
  }
  rt::ResponderPtr LocateDevice(ops::device::LocateDeviceParams p) override {
    ::spec::models::StandardAPIResponse payload;
    payload.Code = "CODE_SUCCESS";
    // The device ID is echoed in msg, which lets the test see that the path value reached the
    // controller.
    payload.Msg = p.DeviceID;
    auto ok = std::make_unique<ops::nfc::LocateDeviceOK>();
    ok->WithPayload(std::move(payload));
    return ok;
  }
};
struct SharingFingerprint final : ctl::FingerprintController {
  // Borrows the responder GetFingerprintsByUserIDOK. The payload's list is left unset, so the
  // answer must carry "data":null.
  rt::ResponderPtr ListFingerprintsByUserIds(ops::fingerprint::ListFingerprintsByUserIdsParams) override {
    ::spec::models::FingerprintListResponse payload;
    payload.Code = "CODE_SUCCESS";
    auto ok = std::make_unique<ops::fingerprint::GetFingerprintsByUserIDOK>();
    ok->WithPayload(std::move(payload));
    return ok;
  }
};

TEST(CredentialBindingsTest, SharedRespondersWriteTheDeclaredAnswers) {
  ctl::Controllers c;
  c.NfcController = std::make_shared<SharingNfc>();
  c.FingerprintController = std::make_shared<SharingFingerprint>();
  Front front(std::move(c));
  // Adds the exact body to a request; the answer column inside Case stays empty, as the body is
  // compared here and not by Expect.
  struct Answered {
    Case request;
    std::string body;
  };
  const Answered cases[] = {
      {{"POST", "/api/v1/user_radidi/nfc/batch/assign", kJSON, "[]", 200, ""}, R"({"code":"CODE_SUCCESS"})"},
      {{"POST", "/api/v1/user_radidi/device/d1/locate", "", "", 200, ""}, R"({"code":"CODE_SUCCESS","msg":"d1"})"},
      {{"GET", "/api/v1/user_radidi/fingerprint/users", kJSON, "{}", 200, ""}, R"({"code":"CODE_SUCCESS","data":null})"},
  };
  for (const auto& [request, body] : cases) {
    SCOPED_TRACE(request.target);
    RawResponse res = front.Do(Request(request));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.Get("Content-Type"), "application/json");
    // Drops line breaks at the end before comparing, so {"code":"CODE_SUCCESS"} and the same with
    // a newline are equal. A body of nothing but newlines gives npos, and npos + 1 is 0, hence an
    // empty text.
    EXPECT_EQ(res.body.substr(0, res.body.find_last_not_of('\n') + 1), body);
  }
}

// The generated groups hold exactly the responders the operations answer
// with: none for an operation that shares another's, none in the device
// group, and an error responder only where a controller writes that answer.
TEST(CredentialBindingsTest, GeneratedGroupsHoldOnlyTheRespondersInUse) {
  // The build directory holding the generated headers; the test can run only where the environment
  // names it.
  const char* dir = std::getenv("UR_BINARY_DIR");
  // Stops here, because building a std::string from a null pointer below is undefined.
  ASSERT_NE(dir, nullptr);
  // Reads the headers as text. The class head has to stand on one line with exactly this spacing
  // and base name to be counted; the group in brackets captures the class name.
  const std::regex responder(R"(class (\w+) final : public ::spec::runtime::Responder)");
  std::set<std::string> ok, errors;
  for (const char* group : {"nfc", "ipc", "device", "face", "fingerprint"}) {
    std::string path = std::string(dir) + "/gen/internal/spec/restapi/operations/" + group + "/" + group + ".h";
    std::ifstream in(path);
    // Without this stop a header that cannot be opened would read as empty, and the device check
    // would pass for the wrong reason.
    ASSERT_TRUE(in) << path;
    std::string text((std::istreambuf_iterator<char>(in)), {});
    int in_group = 0;
    // The default-built iterator marks the end. The matches point into text, so text must stay
    // unchanged during the loop.
    for (std::sregex_iterator it(text.begin(), text.end(), responder), end; it != end; ++it, ++in_group) {
      // Sorted by its ending: LocateDeviceOK goes to ok, ReportFaceSettingsBadRequest to errors.
      std::string name = (*it)[1];
      (name.ends_with("OK") ? ok : errors).insert(name);
    }
    // Wrapped in a view to compare characters; two char pointers would compare addresses.
    if (std::string_view(group) == "device") {
      EXPECT_EQ(in_group, 0) << path;
    }
  }
  // Compared as a whole set, so a new error responder in these groups fails the test until it is
  // listed.
  EXPECT_EQ(errors, (std::set<std::string>{"ReportFaceSettingsBadRequest", "UploadMigrationFaceFileBadRequest"}));
  for (const char* shared : {"BatchAssignNfcCardsOK", "ListFingerprintsByUserIdsOK"}) EXPECT_EQ(ok.count(shared), 0u);
  // The responders borrowed in their place, plus the one for the locate operation, which is
  // declared in the nfc group.
  for (const char* kept : {"BatchDeassignNfcCardsOK", "GetFingerprintsByUserIDOK", "LocateDeviceOK"})
    EXPECT_EQ(ok.count(kept), 1u) << kept;
  // Every other operation of the five groups keeps its own: 60 in all, less the two sharing ones.
  EXPECT_EQ(ok.size(), 58u);
}

}  // namespace credential_bindings
}  // namespace server::http::rest
