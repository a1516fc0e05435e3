// The four capture commands over the real service, its back ends on loopback
// peers and a scripted device service.
#include "internal/commands/fingerprint/capture.h"

#include <gtest/gtest.h>

#include "internal/pkg/error/error.h"
#include "internal/service/device_service/device_service.h"
#include "internal/service/fingerprint_service/capture_test_fixture.h"
#include "testing/log_capture.h"

namespace commands::fingerprint {
namespace fingerprint_capture_commands_test {

using namespace std::chrono_literals;
namespace perr = pkg::error;
namespace device_bo = model::bo::device_bo;
using fingerprint_testing::CaptureFixture;

// The device service as the commands see it: devices by id or MAC, and the
// door-access reading-mode answers.
class ScriptedDevices final : public service::device_service::DeviceService {
 public:
  std::map<std::string, device_bo::Device> devices;  // by id and by MAC
  // While set, GetDevice returns this error before it looks at devices, so even a device that was
  // added cannot be found.
  lib::Error lookupFails;
  lib::Result<int64_t> modeAnswer = 0;
  std::vector<std::string> lookups;  // "id type"
  // Requests are kept by value, since the caller's pointer need not outlive the call; back() is
  // the latest one.
  std::vector<model::bo::fingerprint_bo::AccessFingerprintReaderMode> modes;

  void Add(device_bo::Device d) {
    // One device is stored as two copies, so a change to one entry does not reach the other;
    // adding an id or MAC again replaces its entry.
    devices[d.UniqueId] = d;
    if (d.Mac) devices[*d.Mac] = d;
  }
  lib::Result<std::optional<device_bo::Device>> GetDevice(const lib::Context&, const std::string& id,
                                                          const std::string&,
                                                          const spec::models::DeviceType& type) override {
    lookups.push_back(id + " " + type.str());
    if (lookupFails) return lib::Fail(lookupFails);
    auto it = devices.find(id);
    // An unknown key is a successful empty answer, not an error. The start command must tell the
    // two apart: this one becomes CODE_NOT_EXIST, a failed lookup CODE_USER_RADIDI_ERROR.
    if (it == devices.end()) return std::optional<device_bo::Device>();
    return std::optional<device_bo::Device>(it->second);
  }
  lib::Result<int64_t> AccessGotoOrExitReadingFingerprintMode(
      const lib::Context&, const std::string&, const model::bo::fingerprint_bo::AccessFingerprintReaderMode* m) override {
    modes.push_back(*m);
    return modeAnswer;
  }
  lib::Result<device_bo::Devices> ListAccessRegisterCardDevices(const lib::Context&) override { return device_bo::Devices{}; }
  lib::Result<device_bo::Devices> ListSentrelRegisterCardDevices(const lib::Context&) override { return device_bo::Devices{}; }
  lib::Result<device_bo::Devices> ListAccessRegisterFingerprintDevices(const lib::Context&) override {
    return device_bo::Devices{};
  }
  lib::Result<device_bo::Devices> ListSentrelRegisterFingerprintDevices(const lib::Context&) override {
    return device_bo::Devices{};
  }
  lib::Result<device_bo::Devices> ListSupportKeyvaneDevices(const lib::Context&) override { return device_bo::Devices{}; }
  lib::Result<int64_t> AccessGotoOrExitReadingNfcMode(const lib::Context&, const std::string&,
                                                      const model::bo::nfc_bo::AccessNfcReaderMode*) override {
    return 0;
  }
  lib::Error SentrelGotoOrExitReadingNfcMode(const lib::Context&, const std::string&,
                                             const model::bo::nfc_bo::CameraNfaReaderMode*) override {
    return {};
  }
  lib::Error SentrelGotoOrExitReadingFingerprintMode(
      const lib::Context&, const std::string&, const model::bo::fingerprint_bo::CameraFingerprintReaderMode*) override {
    // Camera sessions are ended through the camera back end, so this answers with an error, unlike
    // the other stubs, and a call that strays here can show.
    return lib::NewError("not used");
  }
  lib::Error PostUserRadidiEvent(const lib::Context&, const std::string&,
                                 const std::optional<lib::records::JsonValue>&) override {
    return {};
  }
};

device_bo::Device Device(const std::string& id, const std::string& mac, const std::string& type,
                         const std::string& source, bool connected = true) {
  device_bo::Device d;
  d.UniqueId = id;
  d.Name = "reader " + id;
  d.Mac = mac;
  d.DeviceType = spec::models::DeviceType(type);
  // An empty source leaves Source at its default. The tests build door-access readers this way,
  // with type "access" and no source, while generic and camera devices name theirs.
  if (!source.empty()) d.Source = source;
  d.IsConnected = connected;
  return d;
}

class CaptureCommandsTest : public CaptureFixture {
 protected:
  void SetUp() override {
    CaptureFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function but not from this one;
    // without the check Build would run on a fixture that was not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    Build();
  }
  // Starts the service and makes the four commands on it. SetUp has already called this once; a
  // test that needs another camera address calls it again, and the commands are made anew so that
  // they use the service started last.
  void Build(const std::string& cameraHost = "") {
    ASSERT_FALSE(StartCapture(cameraHost));
    start = NewGotoFingerprintRecordingModeCommand(svc, devices, sessions);
    stop = NewExitReadingFingerprintModeCommand(svc, devices, sessions);
    poll = NewGetReadingFingerprintResultCommand(sessions, nullptr);
    report = NewOnFingerprintReaderResultEventCommand(svc, sessions);
  }
  lib::Result<service::fingerprint_service::FingerprintSession> Start(const std::string& mac,
                                                                      const std::string& type = "access") {
    GotoFingerprintRecordingModeCommandParams p;
    p.InitParams.Source = type;
    p.InitParams.DeviceMac = mac;
    p.InitParams.ActorID = "u1";
    p.InitParams.UserID = "u1";
    p.InitParams.UserType = "USER";
    // The door-access reader request carries this value times 1000: 120 here is the 120000 that
    // BusyDoorAccessReader expects.
    p.InitParams.Timeout = 120;
    return start->Run(lib::Context(), p);
  }
  lib::Error Stop(const std::string& id) {
    ExitReadingFingerprintModeCommandParams p;
    p.SessionId = id;
    return stop->Run(lib::Context(), p);
  }
  lib::Error Report(const std::string& id, int64_t progress, const std::string& status = "",
                    const std::string& result = "success", const std::string& data = "") {
    OnFingerprintReaderResultEventCommandParams p;
    // Filled by position, in an order that differs from Report's own arguments: result stands
    // before progress here and after it there. A field added to or moved within EventParams could
    // shift the values.
    p.EventParams = {id, status, 0, result, progress, "", data, ""};
    return report->Run(lib::Context(), p);
  }
  size_t AccessRegisters() {
    size_t n = 0;
    for (const auto& r : access.Requests()) n += r.Path() == "/api/v2/identity/fingerprint/register";
    return n;
  }

  testing_support::LogCapture logs;
  std::shared_ptr<ScriptedDevices> devices = std::make_shared<ScriptedDevices>();
  GotoFingerprintRecordingModeCommandPtr start;
  ExitReadingFingerprintModeCommandPtr stop;
  GetReadingFingerprintResultCommandPtr poll;
  OnFingerprintReaderResultEventCommandPtr report;
};

TEST_F(CaptureCommandsTest, StartRefusalsOpenNoSession) {
  devices->Add(Device("off", "aa:02", "generic", "access", false));
  struct Case {
    std::string mac;
    std::string code;
    std::string text;
  };
  const std::vector<Case> cases = {{"aa:99", perr::CODE_NOT_EXIST, "device not found"},
                                   {"aa:02", perr::CODE_FINGERPRINT_DEVICE_OFFLINE, "device aa:02 is not connected"}};
  for (const auto& c : cases) {
    auto r = Start(c.mac);
    ASSERT_FALSE(r) << c.mac;
    EXPECT_TRUE(perr::CodeIs(c.code, r.error())) << c.mac;
    EXPECT_EQ(r.error().Text(), c.text);
  }
  // The same MAC is now refused for another reason: the lookup itself fails before the connection
  // state is known, and the error gets its own code.
  devices->lookupFails = lib::NewError("platform down");
  auto down = Start("aa:02");
  ASSERT_FALSE(down);
  EXPECT_TRUE(perr::CodeIs(perr::CODE_USER_RADIDI_ERROR, down.error()));
  // The pool holds 300 ids, so 300 free ones after three refused starts means that none was taken
  // and kept.
  EXPECT_TRUE(sessions->GetAllSessions().empty());
  EXPECT_EQ(FreeIds(), 300);
}

TEST_F(CaptureCommandsTest, GenericAccessDeviceGoesThroughTheBackEnd) {
  devices->Add(Device("dev-1", "aa:01", "generic", "access"));
  // The type "whatever" matches no device here, yet the start succeeds and the session's source is
  // "access", as in the device record.
  auto s = Start("aa:01", "whatever");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(AccessRegisters(), 1u);
  EXPECT_TRUE(devices->modes.empty());
  auto held = sessions->GetSession(s->SessionId);
  EXPECT_EQ(held->DeviceId + " " + held->Source + " " + held->ActorId, "dev-1 access u1");

  // Pool full: the service's error.
  // A device each: a new session on a device ends that device's earlier one.
  for (int i = 0; svc->CreateSession("d" + std::to_string(i), "m", "access", "", "USER", ""); ++i) {
  }
  // The loop stopped at the first refused CreateSession, after 299 sessions beside the one above.
  // This start is refused although dev-1 already has a session that a new one would end: an id
  // must be free before the earlier session gives its own back.
  auto full = Start("aa:01");
  ASSERT_FALSE(full);
  EXPECT_TRUE(perr::CodeIs(perr::CODE_USER_RADIDI_ERROR, full.error()));
  EXPECT_TRUE(logs.Has("create fingerprint session failed, ID pool is full (limit: 300)"));
}

TEST_F(CaptureCommandsTest, BusyDoorAccessReader) {
  devices->Add(Device("dev-2", "aa:02", "access", ""));
  struct Case {
    std::string name;
    lib::Result<int64_t> answer;
    std::string code;
  };
  // A busy reader is told in two ways, the number -2 or an error text containing "Device is busy";
  // both must give CODE_DEVICE_BUSY with an empty text. Another error comes through with its own
  // text, "reader gone".
  const std::vector<Case> cases = {{"number", -2, perr::CODE_DEVICE_BUSY},
                                   {"text", lib::Fail(lib::NewError("reader said: Device is busy")), perr::CODE_DEVICE_BUSY},
                                   {"other", lib::Fail(lib::NewError("reader gone")), ""}};
  for (const auto& c : cases) {
    devices->modeAnswer = c.answer;
    auto r = Start("aa:02");
    ASSERT_FALSE(r) << c.name;
    if (c.code.empty()) {
      EXPECT_EQ(r.error().Text(), "reader gone");
    } else {
      EXPECT_TRUE(perr::CodeIs(c.code, r.error())) << c.name;
      EXPECT_EQ(r.error().Text(), "");
    }
  }
  const auto& m = devices->modes.back();
  // SiteId falls back to "null", so the expected text ending in a blank and nothing more proves
  // that the request carries an empty SiteId rather than none.
  EXPECT_EQ(m.Action.value_or("") + " " + std::to_string(m.Timeout.value_or(0)) + " " + m.SiteId.value_or("null"),
            "enter 120000 ");
  // A failed set-up leaves neither a session nor a used id.
  EXPECT_TRUE(sessions->GetAllSessions().empty());
  EXPECT_EQ(FreeIds(), 300);
}

TEST_F(CaptureCommandsTest, FailedCameraStartsLeaveThePoolWhole) {
  Build("127.0.0.1:" + std::to_string(testing_support::ClosedLoopbackPort()));
  devices->Add(Device("cam-1", "cc:01", "camera", "sentrel"));
  // As many failures as the pool has ids: losing one per start would empty it. A start refused by
  // an empty pool would pass this line too, so the count below is what decides.
  for (int i = 0; i < 300; ++i) ASSERT_FALSE(Start("cc:01", "camera"));
  EXPECT_EQ(FreeIds(), 300);
}

TEST_F(CaptureCommandsTest, StopsByTheSessionsSource) {
  devices->Add(Device("dev-1", "aa:bb", "access", ""));
  devices->Add(Device("cam-1", "cc:01", "camera", "sentrel"));
  // Door-access, found by MAC when the session has no device id.
  auto byMac = Open("u1", "access", "");
  ASSERT_FALSE(Stop(byMac.SessionId));
  // The session carries the MAC "aa:bb" and no device id, so the MAC is the key, and the quit
  // request below names the device by it as well, not by "dev-1".
  EXPECT_EQ(devices->lookups.back(), "aa:bb access");
  const auto& quit = devices->modes.back();
  EXPECT_EQ(quit.Action.value_or("") + " " + std::to_string(quit.Timeout.value_or(0)) + " " + quit.DeviceId.value_or(""),
            "quit 60000 aa:bb");
  EXPECT_EQ(StatusOf(byMac.SessionId), "CANCELLED/0/Cancelled by user");
  // A hub session stops the same way.
  auto hub = Open("u1", "vyrne", "dev-1");
  ASSERT_FALSE(Stop(hub.SessionId));
  EXPECT_EQ(devices->lookups.back(), "dev-1 access");
  // Camera: the camera back end's quit.
  auto cam = Open("u1", "sentrel", "cam-1");
  ASSERT_FALSE(Stop(cam.SessionId));
  EXPECT_EQ(devices->lookups.back(), "cam-1 camera");
  EXPECT_EQ(sentrel.RequestsTo(testing_support::FakeSentrel::kFingerprintQuit).size(), 1u);
  EXPECT_EQ(StatusOf(cam.SessionId), "CANCELLED/0/Cancelled by user");

  // These name device types, not session sources that a stop can handle, "sentrel" being the
  // camera's source; the error repeats the refused value.
  for (const char* source : {"camera", "generic"}) {
    auto s = Open("u1", source);
    auto err = Stop(s.SessionId);
    EXPECT_TRUE(perr::CodeIs(perr::CODE_PARAMS_INVALID, err)) << source;
    EXPECT_EQ(err.Text(), std::string("invalid source ") + source);
  }
  // A device that is not connected: not cancelled, the id kept.
  devices->Add(Device("dev-3", "aa:03", "access", "", false));
  auto off = Open("u1", "access", "dev-3");
  // A disconnected device gives CODE_DEVICE_NOT_FOUND when stopping, whereas starting on one gives
  // CODE_FINGERPRINT_DEVICE_OFFLINE.
  EXPECT_TRUE(perr::CodeIs(perr::CODE_DEVICE_NOT_FOUND, Stop(off.SessionId)));
  EXPECT_EQ(StatusOf(off.SessionId), "PENDING/0/Session created");
  EXPECT_TRUE(perr::CodeIs(perr::CODE_FINGERPRINT_SESSION_NOT_FOUND, Stop("nope")));
}

TEST_F(CaptureCommandsTest, Reports) {
  auto s = Open();
  ASSERT_FALSE(Report(s.SessionId, 40, "capturing"));
  EXPECT_EQ(StatusOf(s.SessionId), "CAPTURING/40/Capturing fingerprint...");
  ASSERT_FALSE(Report(s.SessionId, 60));
  // A lower progress is ignored as a whole, "failed" included.
  ASSERT_FALSE(Report(s.SessionId, 30, "", "failed"));
  EXPECT_EQ(StatusOf(s.SessionId), "CAPTURING/60/Capturing fingerprint...");
  EXPECT_TRUE(logs.Has("provided progress is less than the current progress"));
  // "failed" at 100 stores nothing and gives the id back.
  ASSERT_FALSE(Report(s.SessionId, 100, "", "failed", "dGVtcA=="));
  // The progress stays at 60: a failed report does not store its own 100.
  EXPECT_EQ(StatusOf(s.SessionId), "FAILED/60/Fingerprint capture failed");
  EXPECT_TRUE(Prints().empty());
  EXPECT_EQ(FreeIds(), 300);

  // After each terminal status a report changes nothing.
  // Each on a device of its own: a new session on a device ends the earlier ones.
  auto done = Open("u1", "access", "dev-done");
  ASSERT_FALSE(Report(done.SessionId, 100, "", "success", "dGVtcA=="));
  auto cancelled = Open("u1", "access", "dev-cancelled");
  ASSERT_FALSE(svc->MarkSessionCancelled(lib::Context(), cancelled.SessionId));
  for (const auto& id : {done.SessionId, cancelled.SessionId, s.SessionId}) {
    // None of the three sessions has a progress above 100, so the lower-progress rule cannot be
    // what stops the report; its terminal status must.
    const auto before = StatusOf(id);
    ASSERT_FALSE(Report(id, 100, "capturing", "success", "b3RoZXI="));
    EXPECT_EQ(StatusOf(id), before);
  }
  EXPECT_EQ(Prints().size(), 1u);
  // Progress above 100 changes only the status.
  auto high = Open();
  ASSERT_FALSE(Report(high.SessionId, 120, "captured"));
  // 120 is not stored, and the message stays that of a new session, although the status moves on
  // to CAPTURED.
  EXPECT_EQ(StatusOf(high.SessionId), "CAPTURED/0/Session created");
  EXPECT_TRUE(perr::CodeIs(perr::CODE_FINGERPRINT_SESSION_NOT_FOUND, Report("nope", 10)));
  // Template data must not reach the log, neither from the failed report nor from the successful
  // one, which sent the same text.
  for (const auto& line : logs.Messages()) EXPECT_EQ(line.find("dGVtcA=="), std::string::npos) << line;
}

TEST_F(CaptureCommandsTest, PollFailsAnExpiredSession) {
  auto s = Open();
  // Reaching the limit is not passing it: at exactly 120 s the session is still PENDING, and one
  // second more makes it FAILED.
  clock->Advance(120s);
  auto r = poll->Run(lib::Context(), {s.SessionId});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "PENDING");
  EXPECT_EQ(r->AssetId, s.AssetId);
  clock->Advance(1s);
  r = poll->Run(lib::Context(), {s.SessionId});
  EXPECT_EQ(r->Status + " " + r->Message, "FAILED Session timeout");
  EXPECT_EQ(FreeIds(), 300);
  auto none = poll->Run(lib::Context(), {"nope"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "session nope not exist");
}

}  // namespace fingerprint_capture_commands_test
}  // namespace commands::fingerprint
