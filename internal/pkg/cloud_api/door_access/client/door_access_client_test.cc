/*
 * Checks the typed client from both ends: against an HTTP peer on loopback, which shows the bytes
 * sent and feeds answers back, and through a transport that captures a request and stops it before
 * sending. A table of rows gives every operation's method, path, body, query and answer, and one
 * test runs the whole table under several base paths, with a 204 answer and without a parameter
 * record. The other tests use mainly SyncUserRadidiNfc to pin down answers, time-outs, added
 * headers and the process-wide client. The peer's threads read the canned reply while the test
 * thread changes it, so both go through the fixture's mutex.
 */
#include "internal/pkg/cloud_api/door_access/client/door_access_client.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>

#include "testing/http_peer.h"

namespace pkg::cloud_api::door_access::client {
namespace {

using namespace std::chrono_literals;
using testing_support::HttpPeer;
using testing_support::PeerReply;
using testing_support::PeerRequest;
namespace models = pkg::cloud_api::door_access::models;
namespace urs = user_radidi_sync;

// The client's base path; the peer sees it in front of each operation's own path.
constexpr char kBase[] = "/agent/data_sync/sync_proxy/door-access";
constexpr char kNfcPath[] = "/api/v2/agent/zelvo-access/user_radidi/nfc/sync";

// Gives an error in either case: an unexpected success becomes an error with a telling text, so
// the checks on the error fail readably instead of asking a successful result for its error.
template <class R>
lib::Error ErrOf(const R& result) {
  return result ? lib::NewError("the call succeeded") : result.error();
}

std::string HostOf(const HttpPeer& peer) { return "127.0.0.1:" + std::to_string(peer.Port()); }

// A one-assignment upload bound to ctx. The record is made directly and not by
// NewSyncUserRadidiNfcParams, so it has no time-out and the context alone bounds the call; the
// TimeOuts test depends on that.
std::shared_ptr<urs::SyncUserRadidiNfcParams> NfcUpload(lib::Context ctx) {
  auto payload = std::make_shared<models::UserRadidiPayload>();
  // The list is optional and starts absent; emplace makes it present before an element can be
  // added.
  payload->UserRadidi.emplace().push_back(models::UserAsset{.AssetID = "a", .UserType = "USER"});
  auto p = std::make_shared<urs::SyncUserRadidiNfcParams>();
  p->WithPayload(std::move(payload)).WithContext(std::move(ctx));
  return p;
}

// The agent's data-sync proxy on loopback: answers with `reply`, which the
// peer's threads read under the lock.
class DoorAccessClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler looks at reply on each request, so a test can change the answer between calls
    // without installing a new handler. The returned copy is made while the lock is still held.
    peer.Handle([this](const PeerRequest&) {
      std::lock_guard lock(mu);
      return reply;
    });
  }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu);
    reply = PeerReply::Json(status, std::move(body));
  }
  // Takes a whole reply where Answer is not enough, as for one with a delay.
  void Reply(PeerReply r) {
    std::lock_guard lock(mu);
    reply = std::move(r);
  }
  // A client for this peer under the given base path. The runtime options stay at their default,
  // so there is no fallback deadline.
  NexilDoorAccessPtr ClientAt(std::string base) {
    return NewHTTPClientWithConfig(nullptr, TransportConfig{HostOf(peer), std::move(base), DefaultSchemes()});
  }

  // Declared before agent, whose initializer reads the peer's port; members are initialized in the
  // order of declaration.
  HttpPeer peer;
  std::mutex mu;
  // The answer in force until a test calls Answer or Reply.
  PeerReply reply = PeerReply::Json(200, R"({"code":"CODE_SUCCESS"})");
  NexilDoorAccessPtr agent = ClientAt(kBase);
  lib::Context ctx;
};

// Captures what an operation writes into the request, without sending it.
class CapturingTransport final : public oa::ClientTransport {
 public:
  // Ends every call in an error. The text "captured" tells a test that the parameters were written
  // without trouble, since a failure to write them is returned in its place.
  lib::Result<oa::AnswerPtr> Submit(const oa::ClientOperation& op) override {
    op_ = op;
    // Starts from an empty request, so that a body or a query of the previous call cannot show up
    // in this one when many rows share the transport.
    request = oa::ClientRequest();
    if (auto e = op.Params->WriteToRequest(request, oa::Formats::Default())) return lib::Fail(e);
    return lib::Fail(lib::NewError("captured"));
  }
  // The operation and the request of the latest Submit; the next one overwrites both.
  oa::ClientOperation op_;
  oa::ClientRequest request;
};

// A row's call: the group, its operation and how the parameter record is
// filled. Called bare, it passes no record at all; otherwise a record made
// without the constructor (no time-out), filled. Gives the success text.
using RowCall = std::function<lib::Result<std::string>(NexilDoorAccess&, bool bare)>;
// Svc, P and OK are deduced from the two member pointers. type_identity_t keeps fill out of the
// deduction: a generic lambda could not be matched against std::function<void(P&)>, but once P is
// known it converts to it.
template <class Svc, class P, class OK>
RowCall Op(std::shared_ptr<Svc> NexilDoorAccess::*group,
           oa::ResultOf<OK> (Svc::*op)(std::shared_ptr<P>, const std::vector<oa::ClientOption>&),
           std::type_identity_t<std::function<void(P&)>> fill = {}) {
  // Captures group, op and fill by value, since the row outlives this call.
  return [=](NexilDoorAccess& a, bool bare) -> lib::Result<std::string> {
    // Stays null for a bare call, which leaves it to the operation to supply its own record.
    std::shared_ptr<P> p;
    if (!bare) {
      p = std::make_shared<P>();
      if (fill) fill(*p);
    }
    // Two member pointers in turn: a.*group selects the group's shared pointer, and .*op calls the
    // operation on the service it points to, with no client options.
    auto r = ((*(a.*group)).*op)(p, {});
    if (!r) return lib::Fail(r.error());
    return (*r)->String();
  };
}

// Moves a record into the shared pointer that a parameter record holds; T is deduced, so a row
// names the type once.
template <class T>
std::shared_ptr<T> Body(T v) {
  return std::make_shared<T>(std::move(v));
}

// The agent's paths, and the answers of each kind of answer record (each
// written back as read).
const std::string kAgent = "/api/v2/agent/zelvo-access/";
// The answer of rows that give none of their own. Its nested list and object have to survive
// decoding and encoding, since the test compares the text written back with this one.
constexpr char kStandard[] = R"({"code":1,"data":{"mapping":[{"id":"m","type":2}]},"msg":"ok"})";
constexpr char kOnline[] = R"({"code":0,"msg":"m","data":{"result":[{"err_code":"E","unique_id":"d"}],"success":true}})";

// One request as it must appear on the wire. An operation may have several rows, one for each
// shape of its parameters. The id is checked in three places: the operation's ID, the name in an
// API error and, through OKName, the success text.
struct Row {
  std::string id, method, path;
  RowCall call;
  std::string body;   // as sent; empty: none
  std::string query;  // as sent; empty: none
  std::string answer = kStandard;
};

std::vector<Row> Rows() {
  namespace m = models;
  using A = NexilDoorAccess;
  using DevList = std::vector<std::optional<m::UpdateCompanyDeviceSyncObject>>;
  // Bodies are compared byte for byte, so the order of the keys counts. An absent list such as
  // nfcs goes out as null and a present but empty one as [], while an unset flag such as
  // emergency_lockdown is left out altogether.
  return {
      {"CheckCredentialKeyMatch", "POST", kAgent + "check_credential_key",
       Op(&A::Credentials, &credentials::ClientService::CheckCredentialKeyMatch,
          [](auto& p) { p.Payload = Body(m::CheckZelvoAccessKeysParams{.CredentialKey = "k"}); }),
       R"({"credential_key":"k"})", "", R"({"code":"C","data":{"accept":true}})"},
      {"FetchApplePassSettings", "POST", kAgent + "apple-pass/settings",
       Op(&A::Credentials, &credentials::ClientService::FetchApplePassSettings), "", "",
       R"({"code":1,"msg":"ok","tci":"t"})"},
      {"SyncCredential", "POST", kAgent + "credentials/sync",
       Op(&A::Credentials, &credentials::ClientService::SyncCredential,
          [](auto& p) {
            p.Payload = Body(m::CredentialsSyncPayload{});
            p.Payload->Credentials.emplace().push_back(m::UserCredential{.Credential = "AB<1>&"});
          }),
       R"({"credentials":[{"credential":"AB<1>&"}]})"},
      {"FetchFaceSignedCookie", "POST", kAgent + "face/cf_cookie",
       Op(&A::Face, &face::ClientService::FetchFaceSignedCookie), "", "",
       R"({"code":1,"msg":"ok","data":{"domain":"d","path":null}})"},
      {"SyncUserListFace", "POST", kAgent + "face_list/sync",
       Op(&A::Face, &face::ClientService::SyncUserListFace,
          [](auto& p) { p.SetPayload(Body(m::UsersFaceSyncPayload{.UserIDProxy = true})); }),
       R"({"list":null,"user_id_proxy":true})"},
      {"PostReadFingerprintResult", "POST", kAgent + "fingerprint/result",
       Op(&A::Fingerprint, &fingerprint::ClientService::PostReadFingerprintResult,
          [](auto& p) { p.WithReadFingerprintResult(Body(m::ReadFingerprintResult{.Progress = 40})); }),
       R"({"progress":40})"},
      {"SyncQrCode", "POST", kAgent + "qr_code/sync",
       Op(&A::QrCodeSync, &qr_code_sync::ClientService::SyncQrCode,
          [](auto& p) { p.SetPayload(Body(m::QrCodeSyncPayload{})); }),
       R"({"qr_codes":null})"},
      {"SyncUserRadidiFingerprint", "POST", kAgent + "user_radidi/fingerprint/sync",
       Op(&A::UserRadidiSync, &urs::ClientService::SyncUserRadidiFingerprint,
          [](auto& p) {
            // List is the optional member here, so it too has to be made present before the push.
            p.Payload = Body(m::UserFingerprintSyncPayload{});
            p.Payload->List.emplace().push_back(m::UserFingerprintSyncObject{.DataHash = "ab", .IsDelete = true});
          }),
       R"({"list":[{"data_hash":"ab","is_delete":true}]})"},
      {"SyncUserRadidiNfc", "POST", kNfcPath,
       Op(&A::UserRadidiSync, &urs::ClientService::SyncUserRadidiNfc,
          [](auto& p) { p.Payload = NfcUpload(lib::Context())->Payload; }),
       // The assignment's type goes out unvalidated.
       R"({"user_asset_nfcs":null,"user_radidi":[{"asset_id":"a","user_type":"USER"}]})"},
      {"SyncUserRadidiPincode", "POST", kAgent + "user_radidi/pin_code/sync",
       Op(&A::UserRadidiSync, &urs::ClientService::SyncUserRadidiPincode,
          [](auto& p) {
            // The same element type, PinCodeSyncPayload, is the whole body of SyncPinCodeCreate
            // further down; here it travels inside a list.
            p.Payload = Body(m::PinCodes{});
            p.Payload->PinCodeList.emplace().push_back(m::PinCodeSyncPayload{.Status = 1, .UserType = "user"});
          }),
       R"({"pin_codes":[{"status":1,"user_type":"user"}]})"},

      // Cards, PIN codes, visitors, pairings, remote calls, door guards. The
      // sync paths of a card, a PIN code and a visitor take POST and PUT.
      {"SyncNFCCreate", "POST", kAgent + "nfc/sync",
       Op(&A::NfcSync, &nfc_sync::ClientService::SyncNFCCreate,
          // Sent unvalidated: a status and a type outside their values.
          [](auto& p) { p.Payload = Body(m::NfcSyncPayload{.NfcStatus = 9, .UniqueID = "u", .UserType = "user"}); }),
       R"({"nfc_status":9,"unique_id":"u","user_type":"user"})"},
      {"SyncNFCListCreate", "POST", kAgent + "nfcs/sync",
       Op(&A::NfcSync, &nfc_sync::ClientService::SyncNFCListCreate,
          [](auto& p) { p.Payload = Body(m::NfcList{.Force = true}); }),
       R"({"force":true,"nfcs":null})"},
      {"SyncNfcUpdate", "PUT", kAgent + "nfc/sync",
       Op(&A::NfcSync, &nfc_sync::ClientService::SyncNfcUpdate,
          [](auto& p) {
            // An update wraps its cards in a list even when there is one, while the POST on the
            // same path sends the bare card.
            p.Payload = Body(m::NfcUpdateSyncPayload{});
            p.Payload->Nfcs.emplace().push_back(m::NfcSyncPayload{.NfcID = "n"});
          }),
       R"({"nfcs":[{"nfc_id":"n"}]})"},
      {"SyncProvisionNFCListCreate", "POST", kAgent + "provision-nfcs/sync",
       Op(&A::NfcSync, &nfc_sync::ClientService::SyncProvisionNFCListCreate,
          [](auto& p) {
            p.Payload = Body(m::NfcList{});
            // Makes the list without adding to it, which gives [] where the SyncNFCListCreate row,
            // with the list untouched, gives null.
            p.Payload->Nfcs.emplace();
          }),
       R"({"nfcs":[]})"},
      {"UploadNfcResultReport", "POST", kAgent + "nfc/result_report",
       Op(&A::NfcSync, &nfc_sync::ClientService::UploadNfcResultReport,
          [](auto& p) { p.Payload = Body(m::RegisterNfcResultReport{.Result = "ok", .SessionID = "s"}); }),
       R"({"result":"ok","session_id":"s"})"},
      {"SyncPinCodeCreate", "POST", kAgent + "pin_code/sync",
       Op(&A::PinCodeSync, &pin_code_sync::ClientService::SyncPinCodeCreate,
          [](auto& p) { p.Payload = Body(m::PinCodeSyncPayload{.Token = "t"}); }),
       R"({"token":"t"})"},
      {"SyncPinCodeListCreate", "POST", kAgent + "pin_codes/sync",
       Op(&A::PinCodeSync, &pin_code_sync::ClientService::SyncPinCodeListCreate,
          [](auto& p) { p.Payload = Body(m::PinCodes{.Force = true}); }),
       R"({"force":true,"pin_codes":null})"},
      {"SyncPinCodeUpdate", "PUT", kAgent + "pin_code/sync",
       Op(&A::PinCodeSync, &pin_code_sync::ClientService::SyncPinCodeUpdate,
          [](auto& p) {
            p.Payload = Body(m::PinCodeSyncUpdatePayload{});
            // The elements are optional as well: a missing one keeps its place in the array as
            // null instead of being dropped.
            p.Payload->PinCode.emplace().push_back(std::nullopt);
          }),
       R"({"pin_code":[null]})"},
      {"SyncVisitorCreate", "POST", kAgent + "visitor/sync",
       Op(&A::VisitorSync, &visitor_sync::ClientService::SyncVisitorCreate,
          [](auto& p) { p.Payload = Body(m::VisitorSyncPayload{.StartTme = 5}); }),
       R"({"inform_user_id":null,"resources":null,"start_tme":5})"},
      {"SyncVisitorUpdate", "PUT", kAgent + "visitor/sync",
       Op(&A::VisitorSync, &visitor_sync::ClientService::SyncVisitorUpdate,
          [](auto& p) {
            p.Payload = Body(m::VisitorUpdateSyncPayload{});
            // The column names go out although no visitor is given; the untouched visitors member
            // is sent as null.
            p.Payload->UpdateColumn.emplace().push_back("status");
          }),
       R"({"update_column":["status"],"visitors":null})"},
      {"TransferVisitorCreate", "POST", kAgent + "visitors/transfer",
       Op(&A::VisitorSync, &visitor_sync::ClientService::TransferVisitorCreate,
          [](auto& p) { p.Payload = Body(m::VisitorTransferPayload{}); }),
       R"({"visitor":null})"},
      {"SyncGenericResource", "POST", kAgent + "pair_resource/generic/sync",
       Op(&A::PairResource, &pair_resource::ClientService::SyncGenericResource,
          [](auto& p) {
            p.Payload = Body(m::GenericResourceSyncPayload{});
            // Data holds any JSON value, so the integer appears as a bare 3, without quotes.
            p.Payload->Resources.emplace().push_back(
                m::GenericResourceObject{.Data = lib::records::JsonValue::Int(3), .ID = "g"});
          }),
       R"({"resources":[{"data":3,"id":"g"}]})"},
      {"SyncPairResource", "POST", kAgent + "pair_resource/sync",
       Op(&A::PairResource, &pair_resource::ClientService::SyncPairResource,
          [](auto& p) {
            p.Payload = Body(m::PairResourceSyncPayload{});
            // The status is sent as the number given.
            p.Payload->Resources.emplace().push_back(m::PairResourceObject{.Status = 7, .TargetID = "t"});
          }),
       R"({"resources":[{"status":7,"target_id":"t"}]})"},
      {"FinishRemoteCall", "POST", kAgent + "remote_call/finish",
       Op(&A::RemoteCall, &remote_call::ClientService::FinishRemoteCall,
          [](auto& p) { p.Payload = Body(m::FinishRemoteCallPayload{.RequestID = "r1"}); }),
       R"({"request_id":"r1"})"},
      {"SyncDoorGuard", "POST", kAgent + "door-guard/sync",
       Op(&A::DoorGuardSync, &door_guard_sync::ClientService::SyncDoorGuard,
          [](auto& p) {
            p.Payload = Body(m::DoorGuardSyncPayload{});
            p.Payload->Guards.emplace().push_back(m::DoorGuardSyncObject{.DoorID = "d", .Status = 2});
          }),
       R"({"guards":[{"door_id":"d","status":2}]})"},

      // Devices and the site.
      {"SyncCallerExtension", "POST", kAgent + "caller_extension/sync",
       Op(&A::DeviceSync, &device_sync::ClientService::SyncCallerExtension,
          [](auto& p) {
            p.Payload = Body(m::CallerExtensionSyncPayload{});
            // extras is not set here and still goes out, as null.
            p.Payload->Extensions.emplace().push_back(m::CallerExtension{.TargetType = "caller_room"});
          }),
       R"({"extensions":[{"extras":null,"target_type":"caller_room"}]})"},
      {"SyncDeviceConfigData", "POST", kAgent + "device-config/sync",
       Op(&A::DeviceSync, &device_sync::ClientService::SyncDeviceConfigData,
          [](auto& p) { p.Payload = Body(m::QXDeviceConfigSyncPayload{}); }),
       R"({"configs":null})"},
      {"SyncDeviceData", "POST", kAgent + "device/sync",
       Op(&A::DeviceSync, &device_sync::ClientService::SyncDeviceData,
          [](auto& p) {
            p.Payload = Body(m::QXDeviceSyncPayload{});
            p.Payload->Devices.emplace().push_back(m::QXDeviceSyncObject{.GUID = "g", .IP = "10.0.0.2"});
          }),
       R"({"devices":[{"guid":"g","ip":"10.0.0.2"}]})"},
      {"SyncDeviceExtensionData", "POST", kAgent + "device-extension/sync",
       Op(&A::DeviceSync, &device_sync::ClientService::SyncDeviceExtensionData,
          [](auto& p) { p.Payload = Body(m::QXDeviceExtensionSyncPayload{}); }),
       R"({"device_extensions":null})"},
      // A bare array: absent sends no body, empty sends [].
      {"SyncDeviceOnlineInfo", "PUT", "/api/v2/agent/device/online_info/sync",
       Op(&A::DeviceSync, &device_sync::ClientService::SyncDeviceOnlineInfo), "", "", kOnline},
      {"SyncDeviceOnlineInfo", "PUT", "/api/v2/agent/device/online_info/sync",
       Op(&A::DeviceSync, &device_sync::ClientService::SyncDeviceOnlineInfo,
          [](auto& p) { p.WithUpdateCompanyDeviceParams(Body(DevList{})); }),
       "[]", "", kOnline},
      {"SyncDeviceOnlineInfo", "PUT", "/api/v2/agent/device/online_info/sync",
       Op(&A::DeviceSync, &device_sync::ClientService::SyncDeviceOnlineInfo,
          [](auto& p) {
            // Set and unset differ: the first device has Online false and Uptime 0, and both are
            // sent because they are present; the second has no Uptime, so its object has no such
            // key. Dropping zero values would lose the report that a device is offline.
            p.SetUpdateCompanyDeviceParams(Body(DevList{
                m::UpdateCompanyDeviceSyncObject{.DeviceID = "a", .Online = false, .Uptime = 0},
                m::UpdateCompanyDeviceSyncObject{.DeviceID = "b", .Online = true}}));
          }),
       R"([{"device_id":"a","online":false,"uptime":0},{"device_id":"b","online":true}])", "", kOnline},
      {"SyncDeviceVersionData", "POST", kAgent + "device-version/sync",
       Op(&A::DeviceSync, &device_sync::ClientService::SyncDeviceVersionData,
          [](auto& p) {
            p.Payload = Body(m::QXDeviceVersionSyncPayload{});
            p.Payload->DeviceVersions.emplace().push_back(m::QXDeviceVersionSyncObject{.Status = 7});
          }),
       R"({"device_versions":[{"status":7}]})"},
      {"SyncStatBitmapData", "PUT", kAgent + "stat-bitmap/sync",
       Op(&A::DeviceSync, &device_sync::ClientService::SyncStatBitmapData,
          [](auto& p) {
            p.Payload = Body(m::QXDeviceStatBitmapSyncPayload{});
            p.Payload->DeviceBitmaps.emplace().push_back(m::QXDeviceStatBitmapSyncObject{.WireBitmapRaw = {1, 2, 3}});
          }),
       R"({"device_bitmaps":[{"wire_bitmap_raw":"AQID"}]})"},
      // The flag only when present, as "true" or "false".
      {"SyncAccessSettings", "POST", kAgent + "settings/sync",
       Op(&A::AccessSettingsSync, &access_settings_sync::ClientService::SyncAccessSettings,
          [](auto& p) { p.WithIsInit(false).WithPayload(Body(m::AccessSettings{.EmergencyLockdown = false})); }),
       R"({"emergency_lockdown":false})", "?is_init=false"},
      {"SyncAccessSettings", "POST", kAgent + "settings/sync",
       Op(&A::AccessSettingsSync, &access_settings_sync::ClientService::SyncAccessSettings,
          [](auto& p) { p.SetPayload(Body(m::AccessSettings{})); }),
       "{}"},
      {"SyncAccessSettings", "POST", kAgent + "settings/sync",
       Op(&A::AccessSettingsSync, &access_settings_sync::ClientService::SyncAccessSettings,
          [](auto& p) { p.SetIsInit(true); }),
       "", "?is_init=true"},
      {"SyncUnlockScheduleData", "POST", kAgent + "unlock_schedule/sync",
       Op(&A::UnlockScheduleSync, &unlock_schedule_sync::ClientService::SyncUnlockScheduleData,
          [](auto& p) { p.Payload = Body(m::UnlockScheduleSyncPayload{}); }),
       R"({"unlock_schedules":null})"},
      {"SyncViewerDoorAttendant", "POST", kAgent + "viewer-door-attendant/sync",
       Op(&A::ViewerAttendantSync, &viewer_attendant_sync::ClientService::SyncViewerDoorAttendant,
          [](auto& p) {
            p.Payload = Body(m::ViewerAttendantSyncPayload{});
            p.Payload->Guards.emplace().push_back(m::ViewerAttendantSyncObject{.IsDelete = true, .ViewerID = "v"});
          }),
       R"({"guards":[{"is_delete":true,"viewer_id":"v"}]})"},
  };
}

// The record name in a success text: the id with its first letter alone lowered, then OK, so
// "SyncNFCCreate" gives "syncNFCCreateOK". The id must not be empty.
std::string OKName(const std::string& id) { return std::string(1, char(std::tolower(id[0]))) + id.substr(1) + "OK"; }

// Runs the table three times over: sent to the peer under each base path and answered with 200,
// then answered with 204, then captured without a parameter record.
TEST_F(DoorAccessClientTest, EveryOperationSendsItsRow) {
  const std::vector<Row> rows = Rows();
  std::set<std::string> ids;
  for (const auto& r : rows) ids.insert(r.id);
  // Counts distinct operations, not rows: SyncDeviceOnlineInfo and SyncAccessSettings have three
  // rows each, so 39 rows give 35 ids. The figure changes when an operation is added or removed.
  EXPECT_EQ(ids.size(), 35u);

  // The base path and the operation's path meet at one slash, whatever the
  // base path ends with.
  for (std::string base : {std::string(kBase), std::string(kBase) + "/", std::string("/")}) {
    auto a = ClientAt(base);
    // What must precede the operation's path in the target. Both spellings of kBase expect the
    // same prefix, and the base "/" expects none, because the path brings its own leading slash; a
    // plain concatenation would give two slashes.
    const std::string prefix = base == "/" ? "" : std::string(kBase);
    for (const auto& c : rows) {
      SCOPED_TRACE(c.id + " " + c.body + c.query + " under " + base);
      // Forgets the requests of earlier rows, so that the count of one below belongs to this call.
      peer.Reset();
      Answer(200, c.answer);
      auto ok = c.call(*a, false);
      // Stops here on failure, because *ok below may be read only when there is a value.
      ASSERT_TRUE(ok) << ok.error().Text();
      // Read into the row's answer record: written back, it is the answer.
      EXPECT_EQ(*ok, "[" + c.method + " " + c.path + "][200] " + OKName(c.id) + " " + c.answer);
      // One call must make one request: a repeated send would show here.
      ASSERT_EQ(peer.Requests().size(), 1u);
      PeerRequest got = peer.Last();
      EXPECT_EQ(got.method, c.method);
      EXPECT_EQ(got.target, prefix + c.path + c.query);
      EXPECT_EQ(got.Header("Accept"), "application/json");
      // Without a body there must be no Content-Type either, whereas Accept is sent in both cases.
      if (c.body.empty()) {
        EXPECT_EQ(got.body, "");
        EXPECT_FALSE(got.HasHeader("Content-Type"));
      } else {
        // The encoded body ends with a newline, which the rows leave out.
        EXPECT_EQ(got.body, c.body + "\n");
        EXPECT_EQ(got.Header("Content-Type"), "application/json");
      }
    }
  }

  // 204 is the API error naming the row.
  Answer(204, "");
  for (const auto& c : rows) {
    SCOPED_TRACE(c.id);
    // Only 200 is read into the answer record. A 204 counts as success in HTTP but comes back as
    // an error here, so callers cannot take it for an answer.
    auto got = c.call(*agent, false);
    ASSERT_FALSE(got);
    // Finds the API error by its type; null would mean that the call failed in some other way, for
    // example while decoding.
    auto api = lib::As<oa::APIError>(got.error());
    ASSERT_NE(api, nullptr) << got.error().Text();
    EXPECT_EQ(api->Code, 204);
    EXPECT_EQ(api->OperationName, "[" + c.method + " " + c.path + "] " + c.id);
  }

  // Without a parameter record: the default time-out and no body.
  auto capture = std::make_shared<CapturingTransport>();
  // Null formats select the runtime's default registry.
  auto captured = New(capture, nullptr);
  for (const auto& c : rows) {
    SCOPED_TRACE(c.id);
    // The text shows that the call got as far as the transport and that its parameters were
    // written; any other error would differ.
    EXPECT_EQ(ErrOf(c.call(*captured, true)).Text(), "captured");
    EXPECT_EQ(capture->op_.ID, c.id);
    EXPECT_EQ(capture->op_.Method, c.method);
    EXPECT_EQ(capture->op_.PathPattern, c.path);
    // Comes from the record that the operation makes for itself when it is passed none. The
    // records made by Op have no such time-out.
    EXPECT_EQ(capture->request.Timeout(), 30s);
    EXPECT_FALSE(capture->request.Body());
    // An optional flag such as is_init must stay out of the query when nothing sets it.
    EXPECT_TRUE(capture->request.QueryParams().empty());
  }
}

// Sends one operation through each kind of answer: a 200 that decodes, a 200 with no body, a 200
// that is not JSON, and other statuses. The last part checks answer records of a different shape.
TEST_F(DoorAccessClientTest, Answers) {
  using Kind = lib::records::JsonValue::Kind;
  const std::string name = std::string("[POST ") + kNfcPath + "] SyncUserRadidiNfc";
  struct Case {
    int status;
    std::string body;
    std::optional<Kind> code;  // the payload's code on success
    // Selects the branch of the loop: 0 expects success, a positive value an API error with that
    // status, and -1 an error that is not an API error.
    int api_status = 0;        // the API error's status; 0: none
  };
  // The code may be a number or a text, and both must decode. The 502 carries a token in its body
  // so that the text check below can show that it does not leak into the error.
  const Case cases[] = {
      {200, R"({"code":1,"msg":"ok"})", Kind::kNumber},
      {200, R"({"code":"CODE_SUCCESS"})", Kind::kString},
      {200, "", std::nullopt},
      {200, "<html>bad gateway</html>", std::nullopt, -1},
      {201, R"({"code":1})", std::nullopt, 201},
      {204, "", std::nullopt, 204},
      {502, R"({"code":1,"token":"secret"})", std::nullopt, 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    Answer(c.status, c.body);
    auto got = agent->UserRadidiSync->SyncUserRadidiNfc(NfcUpload(ctx));
    if (c.api_status == 0) {
      ASSERT_TRUE(got) << got.error().Text();
      // Unwraps twice: the result, then the pointer it holds.
      const auto& ok = **got;
      ASSERT_NE(ok.GetPayload(), nullptr);
      EXPECT_TRUE(ok.IsSuccess() && ok.IsCode(200) && !ok.IsCode(201) && !ok.IsRedirect() && !ok.IsClientError() &&
                  !ok.IsServerError());
      EXPECT_EQ(ok.Code(), 200);
      // An empty body is a success with a blank record, not a null payload, so callers may read
      // the payload without a check.
      if (!c.code) {
        EXPECT_EQ(*ok.GetPayload(), models::StandardAPIResponse{});
        EXPECT_EQ(ok.Error(), std::string("[POST ") + kNfcPath + "][200] syncUserRadidiNfcOK {}");
        // A blank record has no Code, so the checks below, which need one, are skipped.
        continue;
      }
      ASSERT_TRUE(ok.GetPayload()->Code);
      EXPECT_EQ(ok.GetPayload()->Code->kind(), *c.code);
      if (*c.code == Kind::kNumber) {
        // The number is compared as the text it was read from, so 1 must not turn into 1.0.
        EXPECT_EQ(ok.GetPayload()->Code->number_text(), "1");
        EXPECT_EQ(ok.String(), std::string("[POST ") + kNfcPath + R"(][200] syncUserRadidiNfcOK {"code":1,"msg":"ok"})");
      } else {
        EXPECT_EQ(ok.GetPayload()->Code->string_value(), "CODE_SUCCESS");
      }
      continue;
    }
    lib::Error err = ErrOf(got);
    // A decoding failure must stay apart from an API error: the status was 200, so there is no
    // failing status to report.
    if (c.api_status < 0) {
      EXPECT_EQ(lib::As<oa::APIError>(err), nullptr) << err.Text();
      EXPECT_NE(err.Text().find("invalid JSON"), std::string::npos) << err.Text();
      continue;
    }
    auto api = lib::As<oa::APIError>(err);
    ASSERT_NE(api, nullptr) << err.Text();
    EXPECT_EQ(api->Code, c.api_status);
    EXPECT_EQ(api->OperationName, name);
    // The answer body never reaches the text.
    EXPECT_EQ(err.Text(), name + " (status " + std::to_string(c.status) + "): {}");
    // The status class is judged by the number alone: for 201 and 204 IsSuccess is true although
    // the call returned an error, so a caller must not read it as the call's outcome.
    EXPECT_EQ(api->IsSuccess(), c.status < 300);
    EXPECT_EQ(api->IsServerError(), c.status >= 500);
    EXPECT_TRUE(api->IsCode(c.status));
    // Response is held through a base type; the cast recovers the answer object to read its
    // status.
    auto answer = std::dynamic_pointer_cast<const oa::ResponseObject>(api->Response);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->Code, c.status);
  }

  // The key check's code is a text: a number fails to decode.
  Answer(200, R"({"code":1})");
  // The same numeric code that the standard answer accepts is refused here, because each answer
  // record has its own type for it.
  lib::Error err = ErrOf(agent->Credentials->CheckCredentialKeyMatch(nullptr));
  EXPECT_EQ(lib::As<oa::APIError>(err), nullptr);
  EXPECT_NE(err.Text().find("cannot unmarshal number"), std::string::npos) << err.Text();
  // The composite answers read every part from the one object.
  Answer(200, R"({"code":1,"msg":"m","tci":"t","terminal_type":"x"})");
  // msg and terminal_type come from different parts of the record but stand side by side in the
  // JSON.
  auto pass = agent->Credentials->FetchApplePassSettings(nullptr);
  ASSERT_TRUE(pass) << pass.error().Text();
  EXPECT_EQ((*pass)->GetPayload()->Msg, "m");
  EXPECT_EQ((*pass)->GetPayload()->TerminalType, "x");
}

// Shows what bounds a call: the record's time-out, the context, or whichever ends first. The first
// half reads the captured values, the second half times real calls against a slow peer.
TEST_F(DoorAccessClientTest, TimeOuts) {
  auto capture = std::make_shared<CapturingTransport>();
  auto captured = New(capture, nullptr);

  // No record: the constructor's, 30 s and no body; the runtime's own context.
  EXPECT_TRUE(captured->UserRadidiSync->SyncUserRadidiNfc(nullptr).error().Text() == "captured");
  EXPECT_EQ(capture->request.Timeout(), 30s);
  EXPECT_FALSE(capture->request.Body());
  // With no record there is no caller's context to pass on, so the operation leaves it unset.
  EXPECT_FALSE(capture->op_.Context);
  EXPECT_EQ(capture->op_.ID, "SyncUserRadidiNfc");
  EXPECT_EQ(capture->op_.Schemes, std::vector<std::string>{"http"});
  // No operation sets an authentication writer of its own here; HeaderTransport fills this field.
  EXPECT_FALSE(capture->op_.AuthInfo);
  // A record of the caller's own: no time-out, the caller's context.
  EXPECT_FALSE(captured->UserRadidiSync->SyncUserRadidiNfc(NfcUpload(ctx)));
  // Zero, as NfcUpload skips the constructor. The client adds no fallback deadline, so such a call
  // could wait without limit if its context had none.
  EXPECT_EQ(capture->request.Timeout(), oa::Duration::zero());
  EXPECT_TRUE(capture->request.Body());
  EXPECT_TRUE(capture->op_.Context);

  Answer(200, "");
  ASSERT_TRUE(agent->UserRadidiSync->SyncUserRadidiNfc(nullptr));
  EXPECT_EQ(peer.Last().body, "");

  // Far longer than the waits below, so a call that returns early was ended by its context and not
  // by the answer.
  Reply(PeerReply{.status = 200, .delay = 20s});
  auto started = std::chrono::steady_clock::now();
  // Without a time-out of its own the call ends with its context.
  auto [cancel_ctx, cancel] = ctx.WithCancel();
  // The cancel function is copied into the thread. The pause gives the call time to start, so that
  // the cancel meets a request already waiting for its answer.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  lib::Error err = ErrOf(agent->UserRadidiSync->SyncUserRadidiNfc(NfcUpload(cancel_ctx)));
  // The thread must be joined before its object is destroyed, or the program terminates.
  canceller.join();
  EXPECT_TRUE(lib::Is(err, lib::Canceled())) << err.Text();
  // A deadline shorter than the 30 s time-out ends the call with the context's error.
  auto [short_ctx, cancel_short] = ctx.WithTimeout(150ms);
  // Unlike NfcUpload, the constructor sets the 30 s time-out, so two limits apply and the 150 ms
  // of the context must win.
  auto timed = urs::NewSyncUserRadidiNfcParams();
  timed->WithPayload(NfcUpload(ctx)->Payload).WithContext(short_ctx);
  err = ErrOf(agent->UserRadidiSync->SyncUserRadidiNfc(timed));
  // Comes after the call has returned, so the error seen is the deadline's and not a cancellation.
  cancel_short();
  EXPECT_TRUE(lib::Is(err, lib::DeadlineExceeded())) << err.Text();
  // Covers both calls together: had either waited for the 20 s answer, the sum would exceed this
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// Adds the headers of the change capture's transport to every request.
class HeaderTransport final : public oa::ClientTransport {
 public:
  // Carries the values of one call. The runtime invokes it while it builds the request, and the
  // first header refused ends the call with that error.
  struct Writer final : oa::ClientAuthInfoWriter {
    std::string op, channel;
    lib::Error AuthenticateRequest(oa::ClientRequest& r, const oa::Formats&) const override {
      if (auto e = r.SetHeaderParam("x-zos-channel", {channel})) return e;
      if (auto e = r.SetHeaderParam("x-zos-features", {R"(["unassigned_nfc_sync"])"})) return e;
      return r.SetHeaderParam("x-nexil-sync-op", {op});
    }
  };
  explicit HeaderTransport(oa::ClientTransportPtr inner, std::string channel)
      : inner_(std::move(inner)), channel_(std::move(channel)) {}
  lib::Result<oa::AnswerPtr> Submit(const oa::ClientOperation& op) override {
    // The operation arrives as const, so the writer is put on a copy. It takes the place of any
    // writer the operation already had.
    oa::ClientOperation with = op;
    auto w = std::make_shared<Writer>();
    // The id differs from call to call, which is why each Submit makes a writer of its own.
    w->op = op.ID;
    w->channel = channel_;
    with.AuthInfo = std::move(w);
    return inner_->Submit(with);
  }

 private:
  oa::ClientTransportPtr inner_;
  std::string channel_;
};

TEST_F(DoorAccessClientTest, AuthenticationWriterAddsHeaders) {
  // The runtime is made separately so that it can be wrapped; the same one serves the clients with
  // bad headers below.
  auto runtime = oa::New(HostOf(peer), kBase, DefaultSchemes(), {.FallbackTimeout = oa::Duration::zero()});
  auto with_headers = New(std::make_shared<HeaderTransport>(runtime, "2.1.0"), nullptr);
  ASSERT_TRUE(with_headers->UserRadidiSync->SyncUserRadidiNfc(NfcUpload(ctx)));
  PeerRequest got = peer.Last();
  EXPECT_EQ(got.Header("x-zos-channel"), "2.1.0");
  EXPECT_EQ(got.Header("x-zos-features"), R"(["unassigned_nfc_sync"])");
  EXPECT_EQ(got.Header("x-nexil-sync-op"), "SyncUserRadidiNfc");
  EXPECT_EQ(got.target, std::string(kBase) + kNfcPath);

  // A value that would start another header is refused before anything is sent.
  peer.Reset();
  // Three forms: a full line break, a bare newline and a NUL byte. The last needs the explicit
  // length of 4, since a plain literal would end at the NUL and leave the valid value "2.1".
  for (const std::string& bad : std::vector<std::string>{"2.1\r\nX-Evil: 1", "2.1\n", std::string("2.1\0", 4)}) {
    auto injected = New(std::make_shared<HeaderTransport>(runtime, bad), nullptr);
    lib::Error err = ErrOf(injected->UserRadidiSync->SyncUserRadidiNfc(NfcUpload(ctx)));
    // The runtime reports the refusal as the call's own error, so the caller learns which kind of
    // value was wrong.
    EXPECT_NE(err.Text().find("invalid value of header"), std::string::npos) << err.Text();
  }
  // Shows that the refusal came before sending: not one of the three calls reached the peer.
  EXPECT_TRUE(peer.Requests().empty());
}

TEST_F(DoorAccessClientTest, TopLevelClientAndDefault) {
  auto cfg = DefaultTransportConfig();
  EXPECT_EQ(cfg.Host, "localhost");
  EXPECT_EQ(cfg.BasePath, "/");
  EXPECT_EQ(cfg.Schemes, std::vector<std::string>{"http"});
  // Default must still hold the client it was first built with, so a test that replaces it has to
  // put it back.
  auto rt = std::dynamic_pointer_cast<oa::Runtime>(Default().Transport);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->Host, "localhost");
  EXPECT_EQ(rt->BasePath, "/");
  // A zero time-out leaves the context alone to bound a call: no fallback deadline.
  EXPECT_EQ(rt->Options.FallbackTimeout, oa::Duration::zero());

  // Every group holds the one transport; SetTransport replaces it in all.
  auto a = New(nullptr, nullptr);
  // The groups have unrelated types, so their addresses are compared as plain pointers in one
  // list.
  for (const void* g : {(const void*)a->AccessSettingsSync.get(), (const void*)a->Credentials.get(),
                        (const void*)a->DeviceSync.get(), (const void*)a->DoorGuardSync.get(),
                        (const void*)a->Face.get(), (const void*)a->Fingerprint.get(), (const void*)a->NfcSync.get(),
                        (const void*)a->PairResource.get(), (const void*)a->PinCodeSync.get(),
                        (const void*)a->QrCodeSync.get(), (const void*)a->RemoteCall.get(),
                        (const void*)a->UnlockScheduleSync.get(), (const void*)a->UserRadidiSync.get(),
                        (const void*)a->ViewerAttendantSync.get(), (const void*)a->VisitorSync.get()})
    EXPECT_NE(g, nullptr);
  EXPECT_NE(ErrOf(a->UserRadidiSync->SyncUserRadidiNfc(nullptr)).Text().find("no transport"), std::string::npos);
  a->SetTransport(agent->Transport);
  // The same call failed a moment ago, so SetTransport must have reached the group itself and not
  // just the client's own Transport field. The next line tries a second group.
  EXPECT_TRUE(a->UserRadidiSync->SyncUserRadidiNfc(nullptr));
  EXPECT_TRUE(a->Face->FetchFaceSignedCookie(nullptr));

  // Callers reach the agent through Default once it is replaced.
  NexilDoorAccessPtr before = SetDefault(agent);
  peer.Reset();
  auto got = Default().UserRadidiSync->SyncUserRadidiNfc(NfcUpload(ctx));
  // Restores the old client before any assertion: a failed ASSERT returns at once and would leave
  // later tests with a client for a peer that is gone. The pointer is passed by copy, so before
  // can still be compared below.
  SetDefault(before);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(peer.Requests().size(), 1u);
  EXPECT_EQ(&Default(), before.get());
}

}  // namespace
}  // namespace pkg::cloud_api::door_access::client
