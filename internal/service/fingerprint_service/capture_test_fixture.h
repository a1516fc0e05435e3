// Test support for the capture road: the fingerprint service over a migrated
// database with its session store on a fake clock, fake timers, and the three
// capture back ends over loopback peers (door-access, camera, hub), with the
// platform's device list on a loopback peer too.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "internal/pkg/cloud_api/sentrel/client/sentrel_client.h"
#include "internal/service/access_service/api/access_api.h"
#include "internal/service/brellin_service/api/vyrne_device_api.h"
#include "internal/service/dorvik_service/dorvik_service.h"
#include "internal/service/fingerprint_service/fingerprint_test_fixture.h"
#include "internal/service/fingerprint_service/registry.h"
#include "testing/fake_sentrel.h"
#include "testing/fake_timers.h"
#include "testing/fake_vyrne.h"
#include "testing/http_peer.h"

namespace fingerprint_testing {

namespace fps = service::fingerprint_service;
using testing_support::PeerReply;
using testing_support::PeerRequest;

// A door-access success envelope.
inline constexpr char kAccessOK[] = R"({"code":1,"codeS":"SUCCESS"})";
// The hub's fingerprint reading-mode path of a device.
inline std::string VyrneModePath(const std::string& deviceId) {
  return "/ipc/api/v1/access/devices/" + deviceId + "/fingerprint_mode";
}

class CaptureFixture : public FingerprintFixture {
 protected:
  void SetUp() override {
    FingerprintFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    access.Handle([](const PeerRequest&) { return PeerReply::Json(200, kAccessOK); });
    platform.Route("GET", "/api/applications/devices", [this](const PeerRequest& r) {
      std::lock_guard<std::mutex> lock(mu);
      const auto q = r.target.find("source=");
      const std::string source = q == std::string::npos ? "" : r.target.substr(q + 7);
      auto it = platformDevices.find(source);
      return PeerReply::Json(200, "{\"" + source + "\":[" + (it == platformDevices.end() ? "" : it->second) + "]}");
    });
    vyrne.Rest("/ipc/api/v1/access/devices", R"({"code":"CODE_SUCCESS","data":[]})");
  }

  // The platform lists these devices (JSON objects, comma-joined) for the source.
  void PlatformLists(const std::string& source, std::string devicesJson) {
    std::lock_guard<std::mutex> lock(mu);
    platformDevices[source] = std::move(devicesJson);
  }
  static std::string PlatformDevice(const std::string& id, const std::string& mac, const std::string& source,
                                    bool managed = true, const std::string& status = "online") {
    return R"({"uniqueId":")" + id + R"(","mac":")" + mac + R"(","name":"reader )" + id + R"(","source":")" + source +
           R"(","status":")" + status + R"(","isManaged":)" + (managed ? "true" : "false") +
           R"(,"metadata":{"features":{"fingerprint":true}},"images":{"xs":"x.png"}})";
  }

  // Builds the service with its capture road; the camera back end talks to
  // cameraHost (the fake camera by default).
  lib::Error StartCapture(std::string cameraHost = "") {
    sessions = fps::NewFingerprintSessions({clock, nullptr});
    accessAPI = service::access_service::api::NewAccessAPI(
        service::access_service::api::AccessAPIOptions{access.Base(), std::chrono::seconds(5)});
    auto camera = pkg::cloud_api::sentrel::client::NewHTTPClientWithConfig(
        nullptr,
        pkg::cloud_api::sentrel::client::TransportConfig{cameraHost.empty() ? sentrel.Host() : cameraHost, "/api",
                                                         {"http"}});
    accessBackEnd = std::make_shared<fps::AccessFingerprintRegisterService>(accessAPI);
    sentrelBackEnd =
        std::make_shared<fps::SentrelFingerprintRegisterService>(fps::NewSentrelAPIWrap(camera->Identity));
    vyrneAPI = service::brellin_service::api::NewVyrneDeviceAPI({.BaseURL = vyrne.Base()});
    vyrneBackEnd = fps::NewVyrneFingerprintRegisterService(sessions, vyrneAPI);
    registry = fps::NewRegistry({{fps::kSourceAccess, accessBackEnd},
                                 {fps::kSourceSentrel, sentrelBackEnd},
                                 {fps::kSourceVyrne, vyrneBackEnd}});
    dorvik = service::dorvik_service::NewDorvikAPI({platform.Base(), std::chrono::milliseconds(5000)});
    fps::FingerprintServiceOptions o;
    o.q = q;
    o.clock = clock;
    o.sleeper = sleeper;
    o.executor = executor;
    o.timers = timers;
    svc.reset();
    auto s = fps::NewFingerprintService(sessions, dorvik, registry, pub, nullptr, o);
    if (!s) return s.error();
    svc = *s;
    return {};
  }
  void TearDown() override {
    svc.reset();
    FingerprintFixture::TearDown();
  }

  // A new session for the user on a device, as the start opens it.
  fps::FingerprintSession Open(const std::string& user = "u1", const std::string& source = fps::kSourceAccess,
                               const std::string& deviceId = "dev-1", const std::string& siteId = "") {
    auto s = svc->CreateSession(deviceId, "aa:bb", source, user, "USER", siteId);
    EXPECT_TRUE(s) << (s ? "" : s.error().Text());
    return s ? *s : fps::FingerprintSession{};
  }
  std::string StatusOf(const std::string& id) {
    auto s = sessions->GetSession(id);
    return s ? s->Status + "/" + std::to_string(s->Progress) + "/" + s->Message : "gone";
  }
  // The pool's free indices: sessions are opened until the pool is full,
  // then cancelled, which gives their ids back.
  int FreeIds() {
    std::vector<std::string> held;
    for (;;) {
      // A device each: a new session on a device ends that device's earlier one.
      auto s = svc->CreateSession("d" + std::to_string(held.size()), "m", "access", "", "USER", "");
      if (!s) break;
      held.push_back(s->SessionId);
    }
    for (const auto& id : held) EXPECT_FALSE(svc->MarkSessionCancelled(lib::Context(), id));
    return static_cast<int>(held.size());
  }

  std::mutex mu;
  std::map<std::string, std::string> platformDevices;
  testing_support::HttpPeer access;
  testing_support::HttpPeer platform;
  testing_support::FakeSentrel sentrel;
  testing_support::FakeVyrne vyrne;
  std::shared_ptr<testing_support::FakeTimers> timers = std::make_shared<testing_support::FakeTimers>(clock);
  fps::FingerprintSessionsPtr sessions;
  service::access_service::api::AccessAPIPtr accessAPI;
  service::brellin_service::api::VyrneDeviceAPIPtr vyrneAPI;
  std::shared_ptr<fps::AccessFingerprintRegisterService> accessBackEnd;
  std::shared_ptr<fps::SentrelFingerprintRegisterService> sentrelBackEnd;
  std::shared_ptr<fps::VyrneFingerprintRegisterService> vyrneBackEnd;
  fps::RegistryPtr registry;
  std::shared_ptr<service::dorvik_service::DorvikAPI> dorvik;
};

}  // namespace fingerprint_testing
