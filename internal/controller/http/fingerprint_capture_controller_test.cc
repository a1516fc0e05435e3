// An enrolment through the REST API: the capture operations of the
// fingerprint controller over the real commands, service and device service,
// with the door-access application, the platform, the hub, the camera and the
// directory on loopback peers.
#include <gtest/gtest.h>

#include <thread>

#include "internal/commands/device/device.h"
#include "internal/commands/fingerprint/capture.h"
#include "internal/controller/http/fingerprint_controller.h"
#include "internal/server/http/rest/rest.h"
#include "internal/server/http/rest/test_front.h"
#include "internal/server/http/testutil.h"
#include "internal/service/access_service/access_service_impl.h"
#include "internal/service/device_service/standard_device_service.h"
#include "internal/service/fingerprint_service/capture_test_fixture.h"
#include "lib/records/json.h"
#include "testing/log_capture.h"

namespace controller::http {
namespace fingerprint_capture_controller_test {

using server::http::testutil::RawResponse;
// Sent once as the captured data, then searched for in every log line at the end of the enrolment
// test.
constexpr char kTemplate[] = "VEVNUExBVEVfU0VDUkVU";

// Puts the controller, with real commands and services behind it, in front of the loopback peers
// of the base fixture. Tests drive it by HTTP and then look at what the peers received, what was
// stored and what was published.
class CaptureControllerTest : public fingerprint_testing::CaptureFixture {
 protected:
  void SetUp() override {
    CaptureFixture::SetUp();
    // Returning from the base SetUp does not stop this one, so a skip or failure there has to be
    // checked before its members are used.
    if (IsSkipped() || HasFatalFailure()) return;
    // StartCapture() returns an error, so false means that it succeeded.
    ASSERT_FALSE(StartCapture());
    auto deviceRegistry = std::make_shared<service::device_service::DeviceRegistry>();
    // The name has to match the device_type that the tests send, since that is how a session finds
    // its back end.
    deviceRegistry->Register("access", accessBackEnd);
    auto devices = service::device_service::NewStandardDeviceService(
        dorvik, service::access_service::NewAccessService(accessAPI), deviceRegistry);
    FingerprintCommands c;
    c.ListDevicesSupportRegisterFingerprintCommand = commands::device::NewListDevicesSupportRegisterFingerprintCommand(devices);
    // This command and the three below it share one session store. That is how a session opened by
    // one request can be polled, reported on and stopped by later ones.
    c.GotoFingerprintRecordingModeCommand = commands::fingerprint::NewGotoFingerprintRecordingModeCommand(svc, devices, sessions);
    c.ExitReadingFingerprintModeCommand = commands::fingerprint::NewExitReadingFingerprintModeCommand(svc, devices, sessions);
    c.GetReadingFingerprintResultCommand = commands::fingerprint::NewGetReadingFingerprintResultCommand(sessions, nullptr);
    c.OnFingerprintReaderResultEventCommand = commands::fingerprint::NewOnFingerprintReaderResultEventCommand(svc, sessions);
    Controllers all;
    all.FingerprintController = NewFingerprintController(svc, devices, std::move(c));
    front = std::make_unique<server::http::rest::testfront::RestFront>(std::move(all));
  }
  void TearDown() override {
    // The front is closed before the base fixture takes down the peers and services its requests
    // use.
    front.reset();
    CaptureFixture::TearDown();
  }
  // Writes the request out as raw HTTP. The length header is needed for the server to know where a
  // body ends, and it is left out together with the content type when there is none.
  RawResponse Do(const std::string& method, const std::string& target, const std::string& body = "") {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!body.empty())
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return front->Do(req + "\r\n" + body);
  }
  // A member of the answer's data, as JSON text.
  static std::string DataMember(const RawResponse& r, const std::string& key) {
    // Problems are returned as text, so a comparison fails with a readable message instead of a
    // crash. Strings keep their quotes: a status reads "PENDING" with them, while a number such as
    // 0 has none.
    auto v = lib::records::ParseJSON(r.body);
    if (!v) return "unparsable: " + r.body;
    const auto* data = v->Find("data");
    const auto* m = data ? data->Find(key) : nullptr;
    return m ? m->Dump() : "absent";
  }
  // Cuts the first and last character without checking that they are quotes, so it is meant for
  // string members only: "absent" would turn into "bsen".
  static std::string Unquote(std::string s) { return s.size() >= 2 ? s.substr(1, s.size() - 2) : s; }
  // Returns copies of the requests whose path matches exactly, in the order received.
  std::vector<testing_support::PeerRequest> AccessTo(const std::string& path) {
    std::vector<testing_support::PeerRequest> out;
    for (auto& r : access.Requests())
      if (r.Path() == path) out.push_back(r);
    return out;
  }

  // Constructed with the fixture object, before SetUp runs, so the start of the services is
  // captured as well.
  testing_support::LogCapture logs;
  std::unique_ptr<server::http::rest::testfront::RestFront> front;
};

// Follows one enrolment from opening to storing, then a stopped one, then one on a hub-managed
// reader. The steps build on each other, since the peers go on collecting their requests.
TEST_F(CaptureControllerTest, EnrolmentEndToEnd) {
  // The platform has to list the device before a session is opened, because the device is looked
  // up by its MAC address.
  PlatformLists("access", PlatformDevice("dev-1", "aa:01", "access"));
  auto opened = Do("POST", "/api/v1/user_radidi/fingerprint/session",
                   R"({"device_mac":"aa:01","device_type":"access","user_id":"u1"})");
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string id = Unquote(DataMember(opened, "session_id"));
  const std::string fp = DataMember(opened, "fp_id");
  EXPECT_EQ(fp, "0");
  // The door-access application was asked to capture (fp id 0 is left out).
  auto reg = AccessTo("/api/v2/identity/fingerprint/register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(lib::records::ParseJSON(reg[0].body)->Dump(),
            R"({"deviceMac":"aa:01","sessionId":")" + id + R"(","userId":"u1"})");
  // The request named no user type, so the session holds the default USER, with u1 as both actor
  // and user.
  auto held = sessions->GetSession(id);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->UserType + " " + held->ActorId + " " + held->Source, "USER u1 access");

  const std::string result = "/api/v1/user_radidi/fingerprint/session/" + id + "/result";
  const std::string poll = "/api/v1/user_radidi/fingerprint/session/" + id;
  // Nothing has been reported yet.
  EXPECT_EQ(DataMember(Do("GET", poll), "status"), "\"PENDING\"");
  // A partial report moves the session on but carries no template, so data is still an empty
  // string.
  ASSERT_EQ(Do("POST", result, R"({"progress":40,"status":"capturing"})").status, 200);
  auto capturing = Do("GET", poll);
  EXPECT_EQ(DataMember(capturing, "status"), "\"CAPTURING\"");
  EXPECT_EQ(DataMember(capturing, "data"), "\"\"");
  // Full progress together with data stores the print and ends in UPLOADED. Without data the
  // session would only reach CAPTURED, as the offline test shows.
  auto stored = Do("POST", result, std::string(R"({"progress":100,"data":")") + kTemplate + "\"}");
  ASSERT_EQ(stored.status, 200) << stored.body;
  // Do() leaves the body untouched, so the newline at its end is part of the comparison.
  EXPECT_EQ(stored.body, "{\"code\":\"CODE_SUCCESS\"}\n");
  auto done = Do("GET", poll);
  EXPECT_EQ(DataMember(done, "status"), "\"UPLOADED\"");
  EXPECT_EQ(DataMember(done, "data"), std::string("\"") + kTemplate + "\"");
  const std::string asset = Unquote(DataMember(done, "asset_id"));
  // Comparing the whole map also proves that no other print was stored. Its number is the one
  // promised when the session was opened.
  EXPECT_EQ(Prints(), (std::map<std::string, std::string>{{asset, fp}}));
  EXPECT_EQ(Holders(), std::vector<std::string>{asset + " u1/USER"});
  auto events = pub->Take();
  // The partial report must not have published anything; only the stored print does.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("fingerprint_create {\"unique_id\":\"" + asset + "\",\"user_id\":\"u1\""),
            std::string::npos)
      << events[0];
  // The directory granted the scope over its HTTP side.
  EXPECT_TRUE(HasScope("u1"));

  // A second capture, stopped: the door-access application is told to quit.
  auto second = Do("POST", "/api/v1/user_radidi/fingerprint/session",
                   R"({"device_mac":"aa:01","device_type":"access","user_id":"u2","user_type":"VISITOR"})");
  const std::string id2 = Unquote(DataMember(second, "session_id"));
  EXPECT_EQ(Do("DELETE", "/api/v1/user_radidi/fingerprint/session/" + id2).status, 200);
  // The first session ended by itself, so the only quit request belongs to this deletion.
  EXPECT_EQ(AccessTo("/api/v2/identity/fingerprint/quit").size(), 1u);
  // A stopped session can still be read.
  EXPECT_EQ(DataMember(Do("GET", "/api/v1/user_radidi/fingerprint/session/" + id2), "status"), "\"CANCELLED\"");
  auto unknown = Do("GET", "/api/v1/user_radidi/fingerprint/session/nope");
  EXPECT_NE(unknown.body.find("CODE_FINGERPRINT_SESSION_NOT_FOUND"), std::string::npos) << unknown.body;

  // A hub-managed reader goes through the hub's back end.
  PlatformLists("vyrne", PlatformDevice("hub-1", "bb:01", "vyrne"));
  // The hub's answer has to be in place before the session is opened, since opening it sends the
  // reader the mode request.
  vyrne.Rest(fingerprint_testing::VyrneModePath("hub-1"), R"({"code":"CODE_SUCCESS","data":0})");
  auto hub = Do("POST", "/api/v1/user_radidi/fingerprint/session",
                R"({"device_mac":"bb:01","device_type":"vyrne","user_id":"u1"})");
  ASSERT_EQ(hub.status, 200) << hub.body;
  size_t modes = 0;
  // Each comparison adds 0 or 1, which counts the requests that went to this hub's mode path.
  for (const auto& r : vyrne.Peer().Requests()) modes += r.Path() == fingerprint_testing::VyrneModePath("hub-1");
  EXPECT_EQ(modes, 1u);

  // No log line carries the template.
  for (const auto& line : logs.Messages()) EXPECT_EQ(line.find(kTemplate), std::string::npos) << line;
}

TEST_F(CaptureControllerTest, OfflineDeviceAndMissingReportMembers) {
  // The last argument lists the device as disconnected, which is what has to refuse the session.
  PlatformLists("access", PlatformDevice("dev-1", "aa:01", "access", false));
  auto off = Do("POST", "/api/v1/user_radidi/fingerprint/session", R"({"device_mac":"aa:01","device_type":"access"})");
  EXPECT_NE(off.body.find("CODE_FINGERPRINT_DEVICE_OFFLINE"), std::string::npos) << off.body;
  // A report without result counts as a success.
  auto s = Open();
  ASSERT_EQ(Do("POST", "/api/v1/user_radidi/fingerprint/session/" + s.SessionId + "/result", R"({"progress":100})")
                .status,
            200);
  // The missing result was taken as a success and the progress of 100 as complete. The last field
  // is empty because no template was sent.
  EXPECT_EQ(StatusOf(s.SessionId), "CAPTURED/100/");
}

TEST_F(CaptureControllerTest, DeviceListingWithAndWithoutSource) {
  PlatformLists("access", PlatformDevice("dev-1", "aa:01", "access"));
  // Two sources with one device each, so that a filtered list can be told from a full one.
  PlatformLists("sentrel", PlatformDevice("cam-1", "cc:01", "sentrel"));
  auto bySource = Do("GET", "/api/v1/user_radidi/fingerprint/devices?source=sentrel");
  ASSERT_EQ(bySource.status, 200) << bySource.body;
  auto v = lib::records::ParseJSON(bySource.body);
  ASSERT_TRUE(v);
  // The exact text shows that cam-1 is the only entry. Of its images only xs is set: the other
  // sizes are left out, while animation and features appear as null.
  EXPECT_EQ(v->Find("data")->Dump(),
            R"([{"device_id":"cam-1","device_mac":"cc:01","device_name":"reader cam-1","device_type":"generic",)"
            R"("features":null,"images":{"animation":null,"xs":"x.png"}}])");
  // Without a source (or with an empty one) the command lists every source.
  for (const char* target : {"/api/v1/user_radidi/fingerprint/devices", "/api/v1/user_radidi/fingerprint/devices?source="}) {
    auto all = Do("GET", target);
    EXPECT_NE(all.body.find("\"device_id\":\"dev-1\""), std::string::npos) << all.body;
    EXPECT_NE(all.body.find("\"device_id\":\"cam-1\""), std::string::npos) << all.body;
  }
}

}  // namespace fingerprint_capture_controller_test
}  // namespace controller::http
