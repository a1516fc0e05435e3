// The session table, the registry and the two card back ends over the
// loopback camera and hub fakes, and the platform's reader-device listing.
#include <gtest/gtest.h>

#include "internal/pkg/cloud_api/sentrel/client/sentrel_client.h"
#include "internal/service/brellin_service/api/vyrne_device_api.h"
#include "internal/service/dorvik_service/dorvik_service.h"
#include "internal/service/nfc_service/nfc_register.h"
#include "internal/service/nfc_service/nfc_service.h"
#include "internal/service/nfc_service/reading_sessions.h"
#include "lib/records/json.h"
#include "testing/fake_sentrel.h"
#include "testing/fake_vyrne.h"
#include "testing/http_peer.h"

namespace service::nfc_service {
namespace nfc_reading_test {

using model::bo::nfc_bo::ReadingNfcResult;
using model::bo::nfc_bo::ReadingNfcSession;
using testing_support::PeerReply;
using testing_support::PeerRequest;

// Checks the reading flow from the session table up to the service, with loopback peers standing
// in for the camera, the hub and the platform. The table tests use a table of their own. The
// fixture tests share one table between the test body and the Vyrne back end, reach the back ends
// through the registry by source name, and then compare the requests the peers received. Several
// expectations join fields into one string, so a swapped or missing field shows up as a text
// difference.
std::string Ids(const ReadingNfcSessions& t, const std::vector<std::string>& ids) {
  std::string out;
  // With b present and c gone, the ids b and c give "+b -c ".
  for (const auto& id : ids) out += (t.GetSession(id) ? "+" : "-") + id + " ";
  return out;
}

TEST(ReadingNfcSessionsTest, OneSessionPerDeviceAndSite) {
  ReadingNfcSessions t;
  auto a = t.createSession("D", "a", "S");
  // a, b and c share device D but differ in site, and e shares site S but not the device, so no
  // call here may displace another session.
  auto b = t.createSession("D", "b", "S2");
  auto c = t.createSession("D", "c", "");
  auto e = t.createSession("E", "e", "S");
  ASSERT_TRUE(a && b && c && e);
  EXPECT_EQ((*a)->SessionId + (*a)->DeviceId + (*a)->SiteId, "aDS");
  // A generic session filed a second time under the back end's id.
  auto twin = t.UpdateSession("a", [](ReadingNfcSession& s) { s.SessionId = "a2"; });
  ASSERT_TRUE(twin);
  // The entry under "a" stays when the same session is filed under "a2", which makes five ids for
  // four sessions.
  t.CreaateSessionGeneric("a2", twin);
  EXPECT_EQ(Ids(t, {"a", "a2", "b", "c", "e"}), "+a +a2 +b +c +e ");
  // A change through one id is seen through the other, as one session.
  auto updated = t.UpdateSession("a2", [](ReadingNfcSession& s) { s.Result = ReadingNfcResult{.Result = "x"}; });
  ASSERT_TRUE(updated);
  EXPECT_EQ(t.GetSession("a"), t.GetSession("a2"));
  EXPECT_EQ(t.GetSession("a")->Result->Result, "x");
  // The snapshot handed out before stays as it was.
  EXPECT_FALSE(twin->Result);

  // A new session on D and S replaces both entries of the old one; the other
  // sites of D and the sessions of E stay. No site is a site of its own.
  auto f = t.CreateSession("D", "S");
  ASSERT_TRUE(f);
  // 36 is the length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ((*f)->SessionId.size(), 36u);
  EXPECT_EQ(Ids(t, {"a", "a2", "b", "c", "e"}), "-a -a2 +b +c +e ");
  ASSERT_TRUE(t.CreateSession("D", ""));
  EXPECT_EQ(Ids(t, {"b", "c", "e"}), "+b -c +e ");
  // Left are b, e and the two sessions just created for D, one on site S and one without a site.
  EXPECT_EQ(t.Size(), 4u);

  EXPECT_FALSE(t.GetSession("nope"));
  EXPECT_FALSE(t.UpdateSession("nope", [](ReadingNfcSession&) {}));
  // Deleting an unknown id must change nothing, so only the removal of b takes the size from 4 to
  // 3.
  t.DeleteSession("nope");
  t.DeleteSession("b");
  EXPECT_EQ(t.Size(), 3u);
}

// The QX card id alone decides: empty means "id_card", anything else "qx_card".
TEST(ReadingNfcResultTest, CardType) {
  EXPECT_EQ(ReadingNfcResult{}.GetCardType(), "id_card");
  EXPECT_EQ(ReadingNfcResult{.QXCardId = "12"}.GetCardType(), "qx_card");
}

// Wires the real back ends and the real service to the fakes. Only the far ends of the HTTP calls
// are replaced, so each test covers client, back end, registry and service together.
class NfcBackEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto camera = pkg::cloud_api::sentrel::client::NewHTTPClientWithConfig(
        nullptr, pkg::cloud_api::sentrel::client::TransportConfig{sentrel.Host(), "/api", {"http"}});
    sentrelBackEnd = std::make_shared<SentrelNfcService>(NewSentrelAPIWrap(camera->Identity));
    // The back end gets the fixture's own session table, so a test can file a session by hand and
    // then have the back end cancel it.
    vyrneBackEnd = NewVyrneNfcService(sessions, brellin_service::api::NewVyrneDeviceAPI({.BaseURL = vyrne.Base()}));
    registry->AddService(kNfcSourceSentrel, sentrelBackEnd);
    registry->AddService(kNfcSourceVyrne, vyrneBackEnd);
    // The null arguments are enough because the service calls made in these tests use only the
    // registry and the platform client.
    svc = NewNfcService(nullptr, nullptr, nullptr, nullptr, registry, nullptr);
    // Has to follow the construction of svc, since it sets the client on that object. Without it
    // the listing would fall back to the shared platform client instead of the local peer.
    UseNfcDorvikAPI(svc, service::dorvik_service::NewDorvikAPI({platform.Base(), std::chrono::milliseconds(5000)}));
  }
  // Keeps only requests to this one device's nfc_mode path, so the device listing made during
  // registration is not counted.
  std::vector<PeerRequest> VyrneModes(const std::string& deviceId) {
    std::vector<PeerRequest> out;
    for (auto& r : vyrne.Peer().Requests())
      if (r.Path() == "/ipc/api/v1/access/devices/" + deviceId + "/nfc_mode") out.push_back(std::move(r));
    return out;
  }

  // The peers are declared before the back ends and the service, so they are destroyed after the
  // objects that talk to them.
  testing_support::FakeSentrel sentrel;
  testing_support::FakeVyrne vyrne;
  testing_support::HttpPeer platform;
  ReadingNfcSessionsPtr sessions = NewReadingNfcSessions();
  NfcRegistryPtr registry = std::make_shared<NfcRegistry>();
  std::shared_ptr<SentrelNfcService> sentrelBackEnd;
  std::shared_ptr<VyrneNfcService> vyrneBackEnd;
  NfcServicePtr svc;
};

TEST_F(NfcBackEndTest, RegistryNamesExactlyItsBackEnds) {
  auto names = registry->ListServices();
  // Sorted first, so the test does not depend on the order in which the registry lists its names.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"sentrel", "vyrne"}));
  EXPECT_FALSE(registry->GetService("access"));
  auto opened = svc->OpenReadingNfcMode(lib::Context(), "access", "aa:bb");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Text(), "service not found");
  // An empty source is just another unknown name, and the session id plays no part in the failure.
  EXPECT_EQ(svc->ExitReadingNfcMode(lib::Context(), "", "s").Text(), "service not found");
}

TEST_F(NfcBackEndTest, VyrneRegistersByExactMacAndCancelsKnownSessions) {
  // Three readers are offered: r-0 without a MAC, r-1 with "AA:BB" and r-2 with "aa:bb". Asking
  // for "aa:bb" must pick r-2, so the match is case-sensitive and a missing MAC is no obstacle.
  vyrne.Rest("/ipc/api/v1/access/devices",
             R"({"code":"CODE_SUCCESS","data":[{"unique_id":"r-0"},{"unique_id":"r-1","mac":"AA:BB"},)"
             R"({"unique_id":"r-2","mac":"aa:bb"}]})");
  vyrne.Rest("/ipc/api/v1/access/devices/r-2/nfc_mode", R"({"code":"CODE_SUCCESS","data":0})");
  auto missing = vyrneBackEnd->RegisterNfc(lib::Context(), "aa:cc");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "device not found by mac aa:cc");
  auto id = svc->OpenReadingNfcMode(lib::Context(), "vyrne", "aa:bb");
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->size(), 36u);
  EXPECT_TRUE(VyrneModes("r-1").empty());
  auto sent = VyrneModes("r-2");
  ASSERT_EQ(sent.size(), 1u);
  // Compared as raw text, so the order of the fields and the explicit nulls count as well. site_id
  // is null because registering is given only a MAC.
  EXPECT_EQ(sent[0].body, R"({"session_id":")" + *id +
                              R"(","action":"enter","timeout":60000,"device_id":"r-2","nfc_token":null,)"
                              R"("reset_qx_card":null,"hotel_access_data":null,"user_id":null,"card_type":null,)"
                              R"("site_id":null})");
  // Nothing is stored by the back end: the caller files the session.
  EXPECT_EQ(sessions->Size(), 0u);
  // The id is valid at the hub but not in the table. Cancelling must fail before a request goes
  // out, which the unchanged count of one on the next line confirms.
  EXPECT_EQ(vyrneBackEnd->CancelNfcRegistration(lib::Context(), *id).Text(), "session not found");
  EXPECT_EQ(VyrneModes("r-2").size(), 1u);

  // Plays the part of the caller that files the session. The cancellation can then find device r-2
  // and site-9 from the id alone.
  auto s = sessions->createSession("r-2", *id, "site-9");
  ASSERT_TRUE(s);
  // An error value tests as false when there is no error, so this expects success.
  EXPECT_FALSE(svc->ExitReadingNfcMode(lib::Context(), "vyrne", *id));
  sent = VyrneModes("r-2");
  ASSERT_EQ(sent.size(), 2u);
  // Only the action and the site differ from the enter request; session id, timeout and device are
  // the same.
  EXPECT_EQ(sent[1].body, R"({"session_id":")" + *id +
                              R"(","action":"quit","timeout":60000,"device_id":"r-2","nfc_token":null,)"
                              R"("reset_qx_card":null,"hotel_access_data":null,"user_id":null,"card_type":null,)"
                              R"("site_id":"site-9"})");
  // Cancelling leaves the session in the table, so removing it is up to the caller.
  EXPECT_TRUE(sessions->GetSession(*id));
  EXPECT_EQ(vyrneBackEnd->LocateDevice(lib::Context(), "aa:bb").Text(),
            "vyrne nfc service does not support LocateDevice");
  EXPECT_FALSE(vyrneBackEnd->GetNfcResigerResult(lib::Context(), *id));
}

TEST_F(NfcBackEndTest, SentrelSpeaksTheIdentityApi) {
  sentrel.Answer(testing_support::FakeSentrel::kNfcRegister, 200, R"({"session_id":"cam-1"})");
  auto id = svc->OpenReadingNfcMode(lib::Context(), "sentrel", "cc:dd");
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, "cam-1");
  auto reg = sentrel.RequestsTo(testing_support::FakeSentrel::kNfcRegister);
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].method, "POST");
  // Parsed and dumped again so that spacing in the sent body does not matter.
  EXPECT_EQ(lib::records::ParseJSON(reg[0].body)->Dump(), R"({"device_mac":"cc:dd"})");
  EXPECT_FALSE(svc->ExitReadingNfcMode(lib::Context(), "sentrel", "cam-1"));
  // The session id is the last part of the path, and the same path serves the DELETE here and the
  // read of the session below.
  auto del = sentrel.RequestsTo(std::string(testing_support::FakeSentrel::kNfcSessionPrefix) + "cam-1");
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].method, "DELETE");
  EXPECT_FALSE(sentrelBackEnd->LocateDevice(lib::Context(), "cc:dd"));
  EXPECT_EQ(sentrel.RequestsTo(testing_support::FakeSentrel::LocatePath("cc:dd")).size(), 1u);

  sentrel.Answer(std::string(testing_support::FakeSentrel::kNfcSessionPrefix) + "cam-1", 200,
                 R"({"deviceMac":"cc:dd","nfcId":"n1","result":"success","sessionId":"cam-1","token":"t",)"
                 R"("sysId":"S","qxCardId":"q"})");
  auto got = sentrelBackEnd->GetNfcResigerResult(lib::Context(), "cam-1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->NfcID + got->Result + got->SessionID + got->SysID + got->QxCardID + got->DeviceMac,
            "n1successcam-1Sqcc:dd");

  // A register answer without a session id, and a failing camera.
  sentrel.Answer(testing_support::FakeSentrel::kNfcRegister, 200, "{}");
  // A 200 answer of "{}" must become an error and not a success with an empty id.
  auto none = sentrelBackEnd->RegisterNfc(lib::Context(), "cc:dd");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "sentrel API returned no session ID");
  sentrel.Answer(testing_support::FakeSentrel::kNfcRegister, 500, R"({"error":"down","name":"internal"})");
  EXPECT_FALSE(sentrelBackEnd->RegisterNfc(lib::Context(), "cc:dd"));
}

TEST_F(NfcBackEndTest, PlatformListingKeepsCardReaders) {
  platform.Route("GET", "/api/applications/devices", [](const PeerRequest& r) {
    // Matching on the query string also shows that the source reaches the platform. The answer
    // "{}" holds no devices and must give an empty list, not an error.
    if (r.target.find("source=none") != std::string::npos) return PeerReply::Json(200, "{}");
    // Of the four devices only d1 has metadata.nfc set to true. d2 says false, d3 has no metadata,
    // and d4 has the flag under features, where it does not count.
    return PeerReply::Json(
        200,
        R"({"vyrne":[{"uniqueId":"d1","mac":"m1","ip":"10.0.0.1","name":"n1","model":"x","source":"vyrne",)"
        R"("isManaged":true,"metadata":{"nfc":true},"images":{"xs":"a.png"}},)"
        R"({"uniqueId":"d2","metadata":{"nfc":false}},{"uniqueId":"d3"},)"
        R"({"uniqueId":"d4","metadata":{"features":{"nfc":true}}}]})");
  });
  auto listed = svc->ListNfcDorvikDevices(lib::Context(), "vyrne");
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1u);
  const auto& d = (*listed)[0].Bo();
  EXPECT_EQ(d.UniqueId + d.Name + d.Model + d.Ip.value_or("") + d.Mac.value_or("") + d.Source.value_or(""),
            "d1n1x10.0.0.1m1vyrne");
  EXPECT_EQ(d.DeviceType.str(), "generic");
  EXPECT_EQ(d.Images.Xs, "a.png");
  // The listing does not fill in the connection state, so it keeps its default.
  EXPECT_FALSE(d.IsConnected);
  auto empty = svc->ListNfcDorvikDevices(lib::Context(), "none");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace nfc_reading_test
}  // namespace service::nfc_service
