// Test support for the card enrolment road: the card service on the shipped
// schema with the AES column cipher and an NFC salt, the session table, the
// two back ends over the loopback camera and hub fakes, the hub's device
// service, a platform on a loopback peer, a scripted person directory and
// the four enrolment commands.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "internal/commands/nfc/reading.h"
#include "internal/data/cfgs/test_schema.h"
#include "internal/data/query/gen.h"
#include "internal/event/pub/pub.h"
#include "internal/event/pubsub.h"
#include "internal/pkg/cloud_api/sentrel/client/sentrel_client.h"
#include "internal/pkg/error/error.h"
#include "internal/pkg/helper/helper.h"
#include "internal/service/brellin_service/api/vyrne_device_api.h"
#include "internal/service/brellin_service/api/vyrne_user_api.h"
#include "internal/service/brellin_service/api/vyrne_visitor_api.h"
#include "internal/service/brellin_service/brellin_service.h"
#include "internal/service/device_service/device_service.h"
#include "internal/service/device_service/standard_device_service.h"
#include "internal/service/dorvik_service/dorvik_service.h"
#include "internal/service/nfc_service/nfc_register.h"
#include "internal/service/nfc_service/nfc_service.h"
#include "internal/service/user_asset_config/user_asset_config.h"
#include "internal/service/user_service/user_service.h"
#include "internal/spec/restapi/operations/nfc/nfc.h"
#include "lib/ciphers/ciphers.h"
#include "testing/fake_sentrel.h"
#include "testing/fake_vyrne.h"
#include "testing/http_peer.h"

namespace nfc_reading_testing {

namespace nfcs = service::nfc_service;
using testing_support::PeerReply;
using testing_support::PeerRequest;

// ProvisionSalt stores this value and StoredToken hashes with it, so the tokens that tests expect
// match the service's only while both use this one constant.
inline constexpr char kSalt[] = "salt-1";
// The hub's card reading-mode path of a device.
inline std::string VyrneNfcModePath(const std::string& deviceId) {
  // HubDevice scripts an answer under this path and VyrneTo filters requests by it, so both must
  // build it here to mean the same endpoint.
  return "/ipc/api/v1/access/devices/" + deviceId + "/nfc_mode";
}
// The salt goes after the token: "T1" is hashed as "T1salt-1", and an empty token as "salt-1"
// alone, which is still a full digest. Failed readings are checked against this form too.
inline std::string StoredToken(const std::string& token) { return pkg::helper::Sha256(token + kSalt); }
inline std::string Code(const lib::Error& err) {
  // No error gives "", and an error of another type gives "other: " plus its text, so a failed
  // comparison with an expected code shows what really came back.
  auto e = lib::As<pkg::error::ErrorResponse>(err);
  return e ? e->Code : (err ? "other: " + err.Text() : "");
}

// The directory as the poll asks it: users and visitors by id.
class ScriptedPeople final : public service::user_service::UserService {
 public:
  // Lookups lock the mutex, but tests reach this map directly and cannot take that private lock,
  // so fill it before other threads use the directory.
  std::map<std::string, model::bo::tovel_bo::User> users;
  // The site is part of the key even when empty: visitor "v1" at site "s1" is found under "v1/s1",
  // and without a site under "v1/".
  std::map<std::string, spec::models::VisitorInfo> visitors;  // by "id/site"

  lib::Result<std::optional<service::user_service::AdminBO>> GetAdminInfo(const lib::Context&,
                                                                          const std::string&) override {
    return std::optional<service::user_service::AdminBO>();
  }
  lib::Result<std::optional<model::bo::tovel_bo::User>> GetUserInfo(const lib::Context&,
                                                                    const std::string& id) override {
    std::lock_guard lock(mu);
    auto it = users.find(id);
    // An unknown id is a successful lookup with no value, which callers can tell apart from a
    // lookup that failed.
    if (it == users.end()) return std::optional<model::bo::tovel_bo::User>();
    return std::optional<model::bo::tovel_bo::User>(it->second);
  }
  lib::Result<std::optional<spec::models::VisitorInfo>> GetVisitor(const lib::Context&, const std::string& id,
                                                                   const std::string& site) override {
    std::lock_guard lock(mu);
    auto it = visitors.find(id + "/" + site);
    if (it == visitors.end()) return std::optional<spec::models::VisitorInfo>();
    return std::optional<spec::models::VisitorInfo>(it->second);
  }
  lib::Result<service::user_service::AdminBOs> ListAdminsBySsoIds(const lib::Context&,
                                                                  const std::vector<std::string>&) override {
    // The list and search calls answer empty even for people held in the maps; only GetUserInfo
    // and GetVisitor consult them.
    return service::user_service::AdminBOs{};
  }
  lib::Result<model::bo::tovel_bo::Users> ListUserInfos(const lib::Context&, const std::vector<std::string>&) override {
    return model::bo::tovel_bo::Users{};
  }
  lib::Result<service::user_service::VisitorInfos> ListVisitors(
      const lib::Context&, const std::vector<service::user_service::VisitorQuery>&) override {
    return service::user_service::VisitorInfos{};
  }
  lib::Result<model::bo::tovel_bo::Users> SearchPageUsers(const lib::Context&, const std::optional<std::string>&,
                                                          const std::optional<std::string>&, int64_t,
                                                          int64_t) override {
    return model::bo::tovel_bo::Users{};
  }
  lib::Result<service::user_service::VisitorInfos> SearchVisitors(const lib::Context&, const std::string&, int64_t,
                                                                  int64_t) override {
    return service::user_service::VisitorInfos{};
  }

 private:
  std::mutex mu;
};

class ReadingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a database the test is skipped, unless one is required; then setup goes on and fails
    // at the assertion below. TearDown still runs after a skip.
    if (!testing_support::TestDatabase() && !testing_support::DatabaseRequired()) GTEST_SKIP();
    db = data::testdb::OpenMigrated("nfc_reading_test");
    ASSERT_TRUE(db);
    // The cipher is process-wide, so the old one is kept before it is replaced. This comes right
    // after the database check because TearDown takes an open database to mean that a cipher was
    // saved.
    savedCipher = lib::ciphers::CIPHER();
    // AES takes a 32-byte key and a 16-byte initialisation vector here; fixed bytes make equal
    // plaintexts encrypt equally in every run.
    auto aes = std::make_shared<lib::ciphers::AesCBCBlock>(lib::ciphers::Bytes(32, 'k'), lib::ciphers::Bytes(16, 'v'));
    ASSERT_FALSE(aes->Prepare());
    lib::ciphers::SetCIPHER(aes);
    q = data::query::Use(db.get());
    pub = event::pub::NewEventPub(event::NewGoChannelPubSub(), nullptr, event::pub::EventPubOptions{});
    configs = service::user_asset_config::NewUserAssetConfigService(pub, q);

    // The hub starts with no card readers; HubReaders scripts this same path again when a test
    // needs some.
    vyrne.Rest("/ipc/api/v1/access/devices", R"({"code":"CODE_SUCCESS","data":[]})");
    platform.Route("GET", "/api/applications/devices", [this](const PeerRequest& r) {
      // PlatformLists can change the map from the test while a request is being answered, so both
      // sides take this lock.
      std::lock_guard<std::mutex> lock(mu);
      const auto at = r.target.find("source=");
      // Everything after "source=" (7 characters) up to the end of the target is the source, so it
      // has to be the last query parameter: "?source=vyrne" gives "vyrne".
      const std::string source = at == std::string::npos ? "" : r.target.substr(at + 7);
      auto it = platformDevices.find(source);
      // A source that no test listed answers an empty array under its own name, for example
      // {"vyrne":[]}, rather than an error.
      return PeerReply::Json(200, "{\"" + source + "\":[" + (it == platformDevices.end() ? "" : it->second) + "]}");
    });

    // The hub back end and all four commands must share this one table, otherwise a session filed
    // by an open could not be polled, reported to or closed.
    sessions = nfcs::NewReadingNfcSessions();
    auto camera = pkg::cloud_api::sentrel::client::NewHTTPClientWithConfig(
        nullptr, pkg::cloud_api::sentrel::client::TransportConfig{sentrel.Host(), "/api", {"http"}});
    sentrelBackEnd = std::make_shared<nfcs::SentrelNfcService>(nfcs::NewSentrelAPIWrap(camera->Identity));
    vyrneAPI = service::brellin_service::api::NewVyrneDeviceAPI({.BaseURL = vyrne.Base()});
    vyrneBackEnd = nfcs::NewVyrneNfcService(sessions, vyrneAPI);
    registry = std::make_shared<nfcs::NfcRegistry>();
    registry->AddService(nfcs::kNfcSourceSentrel, sentrelBackEnd);
    registry->AddService(nfcs::kNfcSourceVyrne, vyrneBackEnd);
    dorvik = service::dorvik_service::NewDorvikAPI({platform.Base(), std::chrono::milliseconds(5000)});

    service::brellin_service::api::VyrneRpcOptions rpc;
    rpc.Endpoint = vyrne.RpcEndpoint();
    brellin = service::brellin_service::NewBrellinService(vyrneAPI, service::brellin_service::api::NewVyrneUserAPI(rpc),
                                                          service::brellin_service::api::NewVyrneVisitorAPI(rpc));
    devices = service::device_service::NewBrellinDeviceService(brellin);
    auto deviceRegistry = std::make_shared<service::device_service::DeviceRegistry>();
    // The same camera back end object serves the card service's registry above and this device
    // registry.
    deviceRegistry->Register(nfcs::kNfcSourceSentrel, sentrelBackEnd);
    devicesV2 = service::device_service::NewStandardDeviceService(dorvik, nullptr, deviceRegistry);

    svc = nfcs::NewNfcService(people, pub, configs, nullptr, registry, nullptr, q);
    // The platform client is handed over separately, after the card service is built and before
    // any command can use it.
    nfcs::UseNfcDorvikAPI(svc, dorvik);
    open = commands::nfc::NewGotoNfcRecordingModeCommand(svc, devices, sessions);
    // Polling gets the session table alone, so it can answer only from what a report has already
    // filed and never asks a device.
    poll = commands::nfc::NewGetReadingNfcResultCommand(sessions);
    exit = commands::nfc::NewExitReadingNfcModeCommand(devices, sessions, svc);
    report = commands::nfc::NewOnNfcReaderResultEventCommand(svc, sessions, configs);
  }
  void TearDown() override {
    // When setup was skipped or the database did not open, nothing was saved, and restoring would
    // install a null cipher for the tests that follow.
    if (db) lib::ciphers::SetCIPHER(savedCipher);
  }

  // Readings fail without the kind's salt: tests that read cards store it first.
  void ProvisionSalt() {
    service::user_asset_config::UserAssetConfigBO cfg;
    cfg.Type = "nfc";
    cfg.Salt = kSalt;
    auto changed = configs->UpdateOrCreateUserAssetConfig(lib::Context(), cfg);
    // A fatal assertion in a helper leaves only the helper; the calling test carries on with its
    // next line.
    ASSERT_TRUE(changed) << changed.error().Text();
  }
  // The hub knows the device under its id (the reading modes answer 0).
  void HubDevice(const std::string& id, const std::string& mac, const std::string& type,
                 const std::string& source = "", bool connected = true) {
    // The object is left open here so that the optional source can be appended; the first of the
    // two closing braces in the answer below ends it.
    std::string json = R"({"unique_id":")" + id + R"(","name":"dev )" + id + R"(","device_type":")" + type +
                       R"(","mac":")" + mac + R"(","is_connected":)" + (connected ? "true" : "false");
    // With no source the field is left out altogether, and a session opened on such a device has
    // an empty Source.
    if (!source.empty()) json += R"(,"source":")" + source + "\"";
    vyrne.Rest("/ipc/api/v1/access/devices/" + id, R"({"code":"CODE_SUCCESS","data":)" + json + "}}");
    // Each call also resets the reading-mode answer to success, so a test that scripts a busy or
    // failing reader must do so after this call.
    vyrne.Rest(VyrneNfcModePath(id), R"({"code":"CODE_SUCCESS","data":0})");
  }
  // The hub's card readers (JSON objects, comma-joined).
  void HubReaders(const std::string& json) {
    vyrne.Rest("/ipc/api/v1/access/devices", R"({"code":"CODE_SUCCESS","data":[)" + json + "]}");
  }
  void PlatformLists(const std::string& source, std::string json) {
    std::lock_guard<std::mutex> lock(mu);
    platformDevices[source] = std::move(json);
  }
  // Requests accumulate over the whole test: after one open and one exit of a reader its path
  // lists two, the open first.
  std::vector<PeerRequest> VyrneTo(const std::string& path) {
    std::vector<PeerRequest> out;
    for (auto& r : vyrne.Peer().Requests())
      if (r.Path() == path) out.push_back(std::move(r));
    return out;
  }

  // The parameter record is local, so the session a failed open left behind is lost to the caller;
  // a test that needs it runs the command with its own record.
  lib::Result<std::string> Open(const std::string& deviceId, const std::string& type, const std::string& site = "",
                                const std::string& actor = "actor-1") {
    commands::nfc::GotoNfcRecordingModeCommandParams p;
    p.InitParams.DeviceID = deviceId;
    p.InitParams.DeviceType = type;
    p.InitParams.ActorID = actor;
    p.InitParams.UserID = "u-1";
    p.InitParams.SiteID = site;
    return open->Run(lib::Context(), p);
  }
  // There are two levels to check: the outer result fails for an unknown session, while the inner
  // value is empty as long as no reading was filed.
  lib::Result<std::optional<model::bo::nfc_bo::ReadingNfcResult>> Poll(const std::string& id) {
    commands::nfc::GetReadingNfcResultCommandParams p;
    p.SessionId = id;
    return poll->Run(lib::Context(), p);
  }
  // A returned error converts to true, so ASSERT_FALSE around this call or Report asserts success.
  lib::Error Exit(const std::string& id) {
    commands::nfc::ExitReadingNfcModeCommandParams p;
    p.SessionId = id;
    return exit->Run(lib::Context(), p);
  }
  // Success here means the outcome was filed, not that the card was read: an empty token returns
  // no error, yet the poll then shows "provision_failed".
  lib::Error Report(const std::string& id, const std::string& token, const std::string& result = "success",
                    const std::string& nfcId = "", const std::string& qx = "") {
    commands::nfc::OnNfcReaderResultEventCommandParams p;
    p.EventParams.SessionID = id;
    p.EventParams.Token = token;
    p.EventParams.Result = result;
    p.EventParams.NfcID = nfcId;
    p.EventParams.QxCardID = qx;
    return report->Run(lib::Context(), p);
  }
  int64_t Cards() { return *q.UserAssetNFC.Unscoped().Count(); }

  // Guards platformDevices. Both are declared before the platform peer and so outlive it, which
  // its route handler needs because it reaches them through the captured fixture.
  std::mutex mu;
  std::map<std::string, std::string> platformDevices;
  testing_support::FakeVyrne vyrne;
  testing_support::FakeSentrel sentrel;
  testing_support::HttpPeer platform;
  // The query object is built from this raw pointer, so the database is declared first and
  // destroyed after it.
  lib::pg::DBPtr db;
  lib::ciphers::BlockPtr savedCipher;
  data::query::Query q;
  event::pub::EventPubPtr pub;
  service::user_asset_config::UserAssetConfigServicePtr configs;
  // Created with the fixture rather than in SetUp, so it exists before the card service receives
  // it.
  std::shared_ptr<ScriptedPeople> people = std::make_shared<ScriptedPeople>();
  nfcs::ReadingNfcSessionsPtr sessions;
  std::shared_ptr<nfcs::SentrelNfcService> sentrelBackEnd;
  service::brellin_service::api::VyrneDeviceAPIPtr vyrneAPI;
  std::shared_ptr<nfcs::VyrneNfcService> vyrneBackEnd;
  nfcs::NfcRegistryPtr registry;
  std::shared_ptr<service::dorvik_service::DorvikAPI> dorvik;
  service::brellin_service::BrellinServicePtr brellin;
  service::device_service::DeviceServicePtr devices;
  service::device_service::DeviceServiceV2Ptr devicesV2;
  nfcs::NfcServicePtr svc;
  commands::nfc::GotoNfcRecordingModeCommandPtr open;
  commands::nfc::GetReadingNfcResultCommandPtr poll;
  // Within the fixture and its tests this name hides the C library's exit function.
  commands::nfc::ExitReadingNfcModeCommandPtr exit;
  commands::nfc::OnNfcReaderResultEventCommandPtr report;
};

}  // namespace nfc_reading_testing
