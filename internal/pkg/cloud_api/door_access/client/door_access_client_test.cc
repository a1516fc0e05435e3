#include "internal/pkg/cloud_api/door_access/client/door_access_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "testing/http_peer.h"

namespace pkg::cloud_api::door_access::client {
namespace {

using namespace std::chrono_literals;
using testing_support::HttpPeer;
using testing_support::PeerReply;
using testing_support::PeerRequest;
namespace models = pkg::cloud_api::door_access::models;
namespace urs = user_radidi_sync;

constexpr char kBase[] = "/agent/data_sync/sync_proxy/door-access";
constexpr char kNfcPath[] = "/api/v2/agent/zelvo-access/user_radidi/nfc/sync";

template <class R>
lib::Error ErrOf(const R& result) {
  return result ? lib::NewError("the call succeeded") : result.error();
}

std::string HostOf(const HttpPeer& peer) { return "127.0.0.1:" + std::to_string(peer.Port()); }

std::shared_ptr<urs::SyncUserRadidiNfcParams> NfcUpload(lib::Context ctx) {
  auto payload = std::make_shared<models::UserRadidiPayload>();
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
    peer.Handle([this](const PeerRequest&) {
      std::lock_guard lock(mu);
      return reply;
    });
  }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu);
    reply = PeerReply::Json(status, std::move(body));
  }
  void Reply(PeerReply r) {
    std::lock_guard lock(mu);
    reply = std::move(r);
  }
  NexilDoorAccessPtr ClientAt(std::string base) {
    return NewHTTPClientWithConfig(nullptr, TransportConfig{HostOf(peer), std::move(base), DefaultSchemes()});
  }

  HttpPeer peer;
  std::mutex mu;
  PeerReply reply = PeerReply::Json(200, R"({"code":"CODE_SUCCESS"})");
  NexilDoorAccessPtr agent = ClientAt(kBase);
  lib::Context ctx;
};

TEST_F(DoorAccessClientTest, EveryOperationSendsItsRow) {
  struct Case {
    std::string id, path;
    std::function<lib::Error(NexilDoorAccess&)> call;
    std::string body;  // as sent; empty: none
  };
  auto err = [](const auto& r) { return r ? lib::Error() : r.error(); };
  const std::vector<Case> cases = {
      {"CheckCredentialKeyMatch", "/api/v2/agent/zelvo-access/check_credential_key",
       [&](NexilDoorAccess& a) {
         auto p = credentials::NewCheckCredentialKeyMatchParams();
         p->SetPayload(std::make_shared<models::CheckZelvoAccessKeysParams>(
             models::CheckZelvoAccessKeysParams{.CredentialKey = "k"}));
         return err(a.Credentials->CheckCredentialKeyMatch(p));
       },
       R"({"credential_key":"k"})"},
      {"FetchApplePassSettings", "/api/v2/agent/zelvo-access/apple-pass/settings",
       [&](NexilDoorAccess& a) { return err(a.Credentials->FetchApplePassSettings(nullptr)); }, ""},
      {"SyncCredential", "/api/v2/agent/zelvo-access/credentials/sync",
       [&](NexilDoorAccess& a) {
         auto body = std::make_shared<models::CredentialsSyncPayload>();
         body->Credentials.emplace().push_back(models::UserCredential{.Credential = "AB<1>&"});
         auto p = credentials::NewSyncCredentialParams();
         p->WithPayload(body);
         return err(a.Credentials->SyncCredential(p));
       },
       R"({"credentials":[{"credential":"AB<1>&"}]})"},
      {"FetchFaceSignedCookie", "/api/v2/agent/zelvo-access/face/cf_cookie",
       [&](NexilDoorAccess& a) { return err(a.Face->FetchFaceSignedCookie(face::NewFetchFaceSignedCookieParams())); },
       ""},
      {"SyncUserListFace", "/api/v2/agent/zelvo-access/face_list/sync",
       [&](NexilDoorAccess& a) {
         auto body = std::make_shared<models::UsersFaceSyncPayload>(models::UsersFaceSyncPayload{.UserIDProxy = true});
         auto p = face::NewSyncUserListFaceParams();
         p->SetPayload(body);
         return err(a.Face->SyncUserListFace(p));
       },
       R"({"list":null,"user_id_proxy":true})"},
      {"PostReadFingerprintResult", "/api/v2/agent/zelvo-access/fingerprint/result",
       [&](NexilDoorAccess& a) {
         auto p = fingerprint::NewPostReadFingerprintResultParams();
         p->WithReadFingerprintResult(
             std::make_shared<models::ReadFingerprintResult>(models::ReadFingerprintResult{.Progress = 40}));
         return err(a.Fingerprint->PostReadFingerprintResult(p));
       },
       R"({"progress":40})"},
      {"SyncQrCode", "/api/v2/agent/zelvo-access/qr_code/sync",
       [&](NexilDoorAccess& a) {
         auto p = qr_code_sync::NewSyncQrCodeParams();
         p->SetPayload(std::make_shared<models::QrCodeSyncPayload>());
         return err(a.QrCodeSync->SyncQrCode(p));
       },
       R"({"qr_codes":null})"},
      {"SyncUserRadidiFingerprint", "/api/v2/agent/zelvo-access/user_radidi/fingerprint/sync",
       [&](NexilDoorAccess& a) {
         auto body = std::make_shared<models::UserFingerprintSyncPayload>();
         body->List.emplace().push_back(models::UserFingerprintSyncObject{.DataHash = "ab", .IsDelete = true});
         auto p = urs::NewSyncUserRadidiFingerprintParams();
         p->SetPayload(body);
         return err(a.UserRadidiSync->SyncUserRadidiFingerprint(p));
       },
       R"({"list":[{"data_hash":"ab","is_delete":true}]})"},
      {"SyncUserRadidiNfc", kNfcPath,
       [&](NexilDoorAccess& a) { return err(a.UserRadidiSync->SyncUserRadidiNfc(NfcUpload(ctx))); },
       // The assignment's type goes out unvalidated.
       R"({"user_asset_nfcs":null,"user_radidi":[{"asset_id":"a","user_type":"USER"}]})"},
      {"SyncUserRadidiPincode", "/api/v2/agent/zelvo-access/user_radidi/pin_code/sync",
       [&](NexilDoorAccess& a) {
         auto body = std::make_shared<models::PinCodes>();
         body->PinCodeList.emplace().push_back(models::PinCodeSyncPayload{.Status = 1, .UserType = "user"});
         auto p = urs::NewSyncUserRadidiPincodeParams();
         p->SetPayload(body);
         return err(a.UserRadidiSync->SyncUserRadidiPincode(p));
       },
       R"({"pin_codes":[{"status":1,"user_type":"user"}]})"},
  };
  // The base path and the operation's path meet at one slash, whatever the
  // base path ends with.
  for (std::string base : {std::string(kBase), std::string(kBase) + "/", std::string("/")}) {
    auto a = ClientAt(base);
    const std::string prefix = base == "/" ? "" : std::string(kBase);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.id + " under " + base);
      peer.Reset();
      ASSERT_FALSE(c.call(*a));
      ASSERT_EQ(peer.Requests().size(), 1u);
      PeerRequest got = peer.Last();
      EXPECT_EQ(got.method, "POST");
      EXPECT_EQ(got.target, prefix + c.path);
      EXPECT_EQ(got.Header("Accept"), "application/json");
      if (c.body.empty()) {
        EXPECT_EQ(got.body, "");
        EXPECT_FALSE(got.HasHeader("Content-Type"));
      } else {
        EXPECT_EQ(got.body, c.body + "\n");
        EXPECT_EQ(got.Header("Content-Type"), "application/json");
      }
    }
  }
}

TEST_F(DoorAccessClientTest, Answers) {
  using Kind = lib::records::JsonValue::Kind;
  const std::string name = std::string("[POST ") + kNfcPath + "] SyncUserRadidiNfc";
  struct Case {
    int status;
    std::string body;
    std::optional<Kind> code;  // the payload's code on success
    int api_status = 0;        // the API error's status; 0: none
  };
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
      const auto& ok = **got;
      ASSERT_NE(ok.GetPayload(), nullptr);
      EXPECT_TRUE(ok.IsSuccess() && ok.IsCode(200) && !ok.IsCode(201) && !ok.IsRedirect() && !ok.IsClientError() &&
                  !ok.IsServerError());
      EXPECT_EQ(ok.Code(), 200);
      if (!c.code) {
        EXPECT_EQ(*ok.GetPayload(), models::StandardAPIResponse{});
        EXPECT_EQ(ok.Error(), std::string("[POST ") + kNfcPath + "][200] syncUserRadidiNfcOK {}");
        continue;
      }
      ASSERT_TRUE(ok.GetPayload()->Code);
      EXPECT_EQ(ok.GetPayload()->Code->kind(), *c.code);
      if (*c.code == Kind::kNumber) {
        EXPECT_EQ(ok.GetPayload()->Code->number_text(), "1");
        EXPECT_EQ(ok.String(), std::string("[POST ") + kNfcPath + R"(][200] syncUserRadidiNfcOK {"code":1,"msg":"ok"})");
      } else {
        EXPECT_EQ(ok.GetPayload()->Code->string_value(), "CODE_SUCCESS");
      }
      continue;
    }
    lib::Error err = ErrOf(got);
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
    EXPECT_EQ(api->IsSuccess(), c.status < 300);
    EXPECT_EQ(api->IsServerError(), c.status >= 500);
    EXPECT_TRUE(api->IsCode(c.status));
    auto answer = std::dynamic_pointer_cast<const oa::ResponseObject>(api->Response);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->Code, c.status);
  }

  // The key check's code is a text: a number fails to decode.
  Answer(200, R"({"code":1})");
  lib::Error err = ErrOf(agent->Credentials->CheckCredentialKeyMatch(nullptr));
  EXPECT_EQ(lib::As<oa::APIError>(err), nullptr);
  EXPECT_NE(err.Text().find("cannot unmarshal number"), std::string::npos) << err.Text();
  // The composite answers read every part from the one object.
  Answer(200, R"({"code":1,"msg":"m","tci":"t","terminal_type":"x"})");
  auto pass = agent->Credentials->FetchApplePassSettings(nullptr);
  ASSERT_TRUE(pass) << pass.error().Text();
  EXPECT_EQ((*pass)->GetPayload()->Msg, "m");
  EXPECT_EQ((*pass)->GetPayload()->TerminalType, "x");
}

// Captures what an operation writes into the request, without sending it.
class CapturingTransport final : public oa::ClientTransport {
 public:
  lib::Result<oa::AnswerPtr> Submit(const oa::ClientOperation& op) override {
    op_ = op;
    request = oa::ClientRequest();
    if (auto e = op.Params->WriteToRequest(request, oa::Formats::Default())) return lib::Fail(e);
    return lib::Fail(lib::NewError("captured"));
  }
  oa::ClientOperation op_;
  oa::ClientRequest request;
};

TEST_F(DoorAccessClientTest, TimeOuts) {
  auto capture = std::make_shared<CapturingTransport>();
  auto captured = New(capture, nullptr);

  // No record: the constructor's, 30 s and no body; the runtime's own context.
  EXPECT_TRUE(captured->UserRadidiSync->SyncUserRadidiNfc(nullptr).error().Text() == "captured");
  EXPECT_EQ(capture->request.Timeout(), 30s);
  EXPECT_FALSE(capture->request.Body());
  EXPECT_FALSE(capture->op_.Context);
  EXPECT_EQ(capture->op_.ID, "SyncUserRadidiNfc");
  EXPECT_EQ(capture->op_.Schemes, std::vector<std::string>{"http"});
  EXPECT_FALSE(capture->op_.AuthInfo);
  // A record of the caller's own: no time-out, the caller's context.
  EXPECT_FALSE(captured->UserRadidiSync->SyncUserRadidiNfc(NfcUpload(ctx)));
  EXPECT_EQ(capture->request.Timeout(), oa::Duration::zero());
  EXPECT_TRUE(capture->request.Body());
  EXPECT_TRUE(capture->op_.Context);

  Answer(200, "");
  ASSERT_TRUE(agent->UserRadidiSync->SyncUserRadidiNfc(nullptr));
  EXPECT_EQ(peer.Last().body, "");

  Reply(PeerReply{.status = 200, .delay = 20s});
  auto started = std::chrono::steady_clock::now();
  // Without a time-out of its own the call ends with its context.
  auto [cancel_ctx, cancel] = ctx.WithCancel();
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  lib::Error err = ErrOf(agent->UserRadidiSync->SyncUserRadidiNfc(NfcUpload(cancel_ctx)));
  canceller.join();
  EXPECT_TRUE(lib::Is(err, lib::Canceled())) << err.Text();
  // A deadline shorter than the 30 s time-out ends the call with the context's error.
  auto [short_ctx, cancel_short] = ctx.WithTimeout(150ms);
  auto timed = urs::NewSyncUserRadidiNfcParams();
  timed->WithPayload(NfcUpload(ctx)->Payload).WithContext(short_ctx);
  err = ErrOf(agent->UserRadidiSync->SyncUserRadidiNfc(timed));
  cancel_short();
  EXPECT_TRUE(lib::Is(err, lib::DeadlineExceeded())) << err.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// Adds the headers of the change capture's transport to every request.
class HeaderTransport final : public oa::ClientTransport {
 public:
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
    oa::ClientOperation with = op;
    auto w = std::make_shared<Writer>();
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
  for (const std::string& bad : std::vector<std::string>{"2.1\r\nX-Evil: 1", "2.1\n", std::string("2.1\0", 4)}) {
    auto injected = New(std::make_shared<HeaderTransport>(runtime, bad), nullptr);
    lib::Error err = ErrOf(injected->UserRadidiSync->SyncUserRadidiNfc(NfcUpload(ctx)));
    EXPECT_NE(err.Text().find("invalid value of header"), std::string::npos) << err.Text();
  }
  EXPECT_TRUE(peer.Requests().empty());
}

TEST_F(DoorAccessClientTest, TopLevelClientAndDefault) {
  auto cfg = DefaultTransportConfig();
  EXPECT_EQ(cfg.Host, "localhost");
  EXPECT_EQ(cfg.BasePath, "/");
  EXPECT_EQ(cfg.Schemes, std::vector<std::string>{"http"});
  auto rt = std::dynamic_pointer_cast<oa::Runtime>(Default().Transport);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->Host, "localhost");
  EXPECT_EQ(rt->BasePath, "/");
  // A zero time-out leaves the context alone to bound a call: no fallback deadline.
  EXPECT_EQ(rt->Options.FallbackTimeout, oa::Duration::zero());

  // Every group holds the one transport; SetTransport replaces it in all.
  auto a = New(nullptr, nullptr);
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
  EXPECT_TRUE(a->UserRadidiSync->SyncUserRadidiNfc(nullptr));
  EXPECT_TRUE(a->Face->FetchFaceSignedCookie(nullptr));

  // Callers reach the agent through Default once it is replaced.
  NexilDoorAccessPtr before = SetDefault(agent);
  peer.Reset();
  auto got = Default().UserRadidiSync->SyncUserRadidiNfc(NfcUpload(ctx));
  SetDefault(before);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(peer.Requests().size(), 1u);
  EXPECT_EQ(&Default(), before.get());
}

}  // namespace
}  // namespace pkg::cloud_api::door_access::client
