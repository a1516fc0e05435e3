// The reader-device service of both modes over in-test fakes of the platform,
// the door-access application and the hub.
#include "internal/service/device_service/standard_device_service.h"

#include <gtest/gtest.h>

#include "internal/service/access_service/access_service.h"
#include "internal/service/dorvik_service/dorvik_service.h"
#include "testing/fake_brellin.h"
#include "testing/log_capture.h"
#include "wrapper/prop/keys.h"

namespace service::device_service {
namespace {

namespace dorvik = dorvik_service;

// Returns the same device list for every source, so a test learns which source was asked for from
// the recorded sources and not from the devices that come back.
class FakePlatform final : public dorvik::DorvikAPIIntf {
 public:
  dorvik::Devices devices;
  // A default-constructed error is false and means success; a test sets this to make GetDevices
  // fail until it is reset.
  lib::Error fail;
  std::vector<std::string> sources;

  lib::Result<dorvik::CloudStatus> GetCloudStatus(const lib::Context&) override { return dorvik::CloudStatus{}; }
  lib::Result<dorvik::Controllers> GetControllers(const lib::Context&) override { return dorvik::Controllers{}; }
  lib::Result<dorvik::Devices> GetDevices(const lib::Context&, const std::string& source) override {
    // Recorded before the failure check, so a look-up that fails still shows which source it asked
    // for.
    sources.push_back(source);
    if (fail) return lib::Fail(fail);
    return devices;
  }
  lib::Result<dorvik::User> GetUserByToken(const lib::Context&, const std::string&) override { return dorvik::User{}; }
};

// Only the two fingerprint calls are recorded and can fail. The remaining overrides exist to make
// the class concrete and answer with success and no data.
class FakeAccess final : public access_service::AccessService {
 public:
  std::vector<std::string> calls;  // "cancel mac session", "register mac session user fp"
  lib::Error fail;

  lib::Error CancelFingerprintRegistration(const lib::Context&, const std::string& mac,
                                           const std::string& session) override {
    calls.push_back("cancel " + mac + " " + session);
    return fail;
  }
  lib::Error RegisterFingerprint(const lib::Context&, const std::string& mac, const std::string& session,
                                 const std::string& user, int64_t fp) override {
    // Fields are joined by single spaces even when empty, so an empty session and user with fp 0
    // give "register aa:bb   0", with three spaces before the zero. Expected strings must keep
    // that spacing.
    calls.push_back("register " + mac + " " + session + " " + user + " " + std::to_string(fp));
    return fail;
  }
  lib::Error CollectError(const lib::Context&, const std::vector<access_service::access_bo::ErrorEvent>&) override {
    return {};
  }
  lib::Result<std::optional<access_service::access_bo::FaceMigrationInfo>> GetFaceMigrationData(
      const lib::Context&) override {
    return std::nullopt;
  }
  lib::Result<std::optional<access_service::access_bo::CredentialMigrationData>> ListCredentialMigrationData(
      const lib::Context&) override {
    return std::nullopt;
  }
  lib::Result<std::optional<access_service::access_bo::NfcMigrationData>> ListNfcMigrationData(
      const lib::Context&) override {
    return std::nullopt;
  }
  lib::Result<std::optional<access_service::access_bo::PinCodeMigrationData>> ListPinCodeMigrationData(
      const lib::Context&) override {
    return std::nullopt;
  }
  lib::Result<std::optional<access_service::access_bo::UserBtMigrationData>> ListUserBtMigrationData(
      const lib::Context&) override {
    return std::nullopt;
  }
  lib::Result<std::optional<access_service::access_bo::WalletNfcMigrationData>> ListWalletNfcMigrationData(
      const lib::Context&) override {
    return std::nullopt;
  }
  lib::Result<bool> MigrationAPIExist(const lib::Context&, const std::string&) override { return false; }
  lib::Error ReportMigratedCompleted(const lib::Context&, const std::string&) override { return {}; }
};

// Stands for one source in the registry. It notes the address before returning its error, so a
// failed locate still counts as having reached this source.
class FakeSkills final : public DeviceSkills {
 public:
  std::vector<std::string> located;
  lib::Error fail;
  lib::Error LocateDevice(const lib::Context&, const std::string& mac) override {
    located.push_back(mac);
    return fail;
  }
};

// The status defaults to "online" because the listing drops devices with another status; tests of
// that filter pass their own.
dorvik::Device PlatformDevice(std::string id, std::string mac, std::string status = "online") {
  dorvik::Device d;
  d.UniqueID = std::move(id);
  d.Mac = std::move(mac);
  d.Status = std::move(status);
  return d;
}

// Sets the id alone, which is enough for the hub tests, as they compare listings by id.
device_bo::Device Dev(std::string id) {
  device_bo::Device d;
  d.UniqueId = std::move(id);
  return d;
}

// Builds the standard service over fakes that the test also holds. Because they are shared,
// changing a fake's devices or error in mid-test affects the service's next call without
// rebuilding it.
class StandardDeviceServiceTest : public ::testing::Test {
 protected:
  // The members' default initialisers have run before this body, so the fakes already exist here.
  // The registry is filled before it is handed over, since the service receives it as const.
  StandardDeviceServiceTest() {
    auto reg = std::make_shared<DeviceRegistry>();
    reg->Register("sentrel", sentrel);
    reg->Register("access", accessSkills);
    svc = NewStandardDeviceService(platform, access, reg);
  }

  testing_support::LogCapture logs;  // before the service, whose logger it captures
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::shared_ptr<FakeAccess> access = std::make_shared<FakeAccess>();
  std::shared_ptr<FakeSkills> sentrel = std::make_shared<FakeSkills>();
  std::shared_ptr<FakeSkills> accessSkills = std::make_shared<FakeSkills>();
  // Held as the concrete type because ListDevices and LocateDevice are not part of the
  // DeviceService interface.
  std::shared_ptr<StandardDeviceService> svc;
  lib::Context ctx;
};

TEST_F(StandardDeviceServiceTest, GetDeviceMatchesIdOrMacDeviceByDevice) {
  // This device carries "target" as its address and stands before the one whose id is "target". A
  // search that tried all ids first and addresses second would pick the later device, so the order
  // of the list is what this test depends on.
  auto first = PlatformDevice("u-1", "target");
  first.Name = "Front";
  first.IP = "10.0.0.2";
  first.Model = "R1";
  first.Source = "access";
  first.Firmware = "1.2.3";
  first.IsManaged = true;
  first.UIDB.Guid = "g-1";
  first.Images.Xs = "xs.png";
  // Position decides the result: "u-0" does not match, "u-1" matches by address and ends the
  // search, and the device with id "target" is not reached.
  platform->devices = {PlatformDevice("u-0", "m-0"), first, PlatformDevice("target", "m-2"),
                       PlatformDevice("TARGET", "m-3")};

  auto got = svc->GetDevice(ctx, "target", "site-1", "access");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(*got);
  device_bo::Device want;
  want.UniqueId = "u-1";
  want.Name = "Front";
  want.Mac = "target";
  want.Ip = "10.0.0.2";
  want.Model = "R1";
  want.Source = "access";
  want.Firmware = "1.2.3";
  // Expected true here, whereas the listing test expects the flag unset for a device that is
  // likewise online and managed. The two conversions differ and cannot be swapped.
  want.IsConnected = true;
  want.DeviceType = "generic";
  EXPECT_EQ(**got, want);  // no guid, images, alias or site
  // The device type given by the caller is used as the platform source; the site id "site-1"
  // leaves no trace in the request.
  EXPECT_EQ(platform->sources, std::vector<std::string>{"access"});

  // The later device named by uniqueId only wins when nothing earlier matches.
  got = svc->GetDevice(ctx, "m-2", "", "sentrel");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->UniqueId, "target");
  EXPECT_EQ(platform->sources.back(), "sentrel");

  // Exact comparison; no match is no device and no error.
  for (const char* id : {"Target", "m", ""}) {
    // "Target" differs in case from both "target" and "TARGET", "m" is merely a prefix of "m-0",
    // and no device in this list has an empty id or address for "" to match.
    got = svc->GetDevice(ctx, id, "", "access");
    ASSERT_TRUE(got) << id;
    EXPECT_FALSE(*got) << id;
  }

  platform->fail = lib::NewError("platform down");
  got = svc->GetDevice(ctx, "target", "", "access");
  ASSERT_FALSE(got);
  // Checks for the platform's own error rather than its text, so replacing it with a new error of
  // the same wording would not do.
  EXPECT_TRUE(lib::Is(got.error(), platform->fail));
}

// Runs one list through the status and feature filter, then compares a fully filled record field
// by field, then checks the fingerprint listings and the error path.
TEST_F(StandardDeviceServiceTest, ListDevicesKeepsOnlineDevicesMarkingTheFeature) {
  struct Case {
    const char* status;
    std::map<std::string, bool> features, flags;
    bool listed;
  };
  // The third row matters most: a feature set to false does not hide a flag set to true, so either
  // map may admit the device. The last three rows show that only the exact status "online" passes,
  // whatever the features say.
  const Case cases[] = {
      {"online", {{"fingerprint", true}}, {}, true},
      {"online", {}, {{"fingerprint", true}}, true},
      {"online", {{"fingerprint", false}}, {{"fingerprint", true}}, true},
      {"online", {{"fingerprint", false}}, {}, false},
      {"online", {{"nfc", true}}, {{"face", true}}, false},
      {"online", {}, {}, false},
      {"offline", {{"fingerprint", true}}, {}, false},
      {"Online", {{"fingerprint", true}}, {}, false},
      {"", {{"fingerprint", true}}, {}, false},
  };
  std::vector<std::string> want;
  platform->devices.clear();
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The row number goes into the id, so a mismatch points to its row. With the table as it
    // stands, want becomes d0, d1 and d2.
    auto d = PlatformDevice("d" + std::to_string(i), "m" + std::to_string(i), cases[i].status);
    d.Metadata.Features = cases[i].features;
    d.Metadata.FeatureFlags = cases[i].flags;
    platform->devices.push_back(d);
    if (cases[i].listed) want.push_back(d.UniqueID);
  }
  auto got = svc->ListDevices(ctx, "access", "fingerprint");
  ASSERT_TRUE(got) << got.error().Text();
  std::vector<std::string> ids;
  for (const auto& d : *got) ids.push_back(d.UniqueId);
  // Compared as ordered vectors, so the listing must keep the platform's order as well as choose
  // the right devices.
  EXPECT_EQ(ids, want);
  EXPECT_EQ(platform->sources, std::vector<std::string>{"access"});
  EXPECT_TRUE(logs.Has("Listing devices from source: access with feature: fingerprint"));

  // The listed record: what the platform says, guid from its uidb, nothing connected.
  auto full = PlatformDevice("u", "aa:bb");
  // Firmware and the managed flag are set here but missing from the expected record below. Because
  // whole records are compared, the test fails if the listing starts to copy the firmware.
  full.IP = "10.1.1.1";
  full.Name = "Gate";
  full.Model = "G2";
  full.Source = "sentrel";
  full.Firmware = "9";
  full.IsManaged = true;
  full.Images.M = "m.png";
  // The two members get different values so that the expected "guid-1" can only have come from
  // Guid.
  full.UIDB = {"uidb-id", "guid-1"};
  full.Metadata.Features = {{"fingerprint", true}};
  platform->devices = {full};
  got = svc->ListDevices(ctx, "sentrel", "fingerprint");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  device_bo::Device want1;
  want1.UniqueId = "u";
  want1.Mac = "aa:bb";
  want1.Ip = "10.1.1.1";
  want1.Name = "Gate";
  want1.Model = "G2";
  want1.Source = "sentrel";
  want1.Images.M = "m.png";
  want1.Guid = "guid-1";
  want1.DeviceType = "generic";
  EXPECT_EQ(got->front(), want1);

  // The fingerprint listings are these listings per source.
  platform->sources.clear();
  ASSERT_TRUE(svc->ListAccessRegisterFingerprintDevices(ctx));
  ASSERT_TRUE(svc->ListSentrelRegisterFingerprintDevices(ctx));
  // The earlier listings also recorded sources, hence the clear above; what remains is one request
  // per listing, in call order.
  EXPECT_EQ(platform->sources, (std::vector<std::string>{"access", "sentrel"}));

  platform->fail = lib::NewError("platform down");
  got = svc->ListDevices(ctx, "access", "fingerprint");
  ASSERT_FALSE(got);
  EXPECT_TRUE(lib::Is(got.error(), platform->fail));
}

TEST_F(StandardDeviceServiceTest, LocateDeviceGoesThroughTheRegistry) {
  // Only the access skills fail, so success for "sentrel" and this error for "access" together
  // show that each source reached its own skills.
  accessSkills->fail = lib::NewError("reader busy");
  EXPECT_FALSE(svc->LocateDevice(ctx, "sentrel", "aa:01"));
  auto err = svc->LocateDevice(ctx, "access", "aa:02");
  EXPECT_TRUE(lib::Is(err, accessSkills->fail));
  EXPECT_EQ(sentrel->located, std::vector<std::string>{"aa:01"});
  EXPECT_EQ(accessSkills->located, std::vector<std::string>{"aa:02"});

  // Names are looked up as exact map keys, so "Access" is as unknown as "camera", and the empty
  // name gets the same error with nothing after the colon.
  for (const char* source : {"camera", "Access", ""}) {
    err = svc->LocateDevice(ctx, source, "aa:03");
    EXPECT_EQ(err.Text(), std::string("service not found for source: ") + source);
  }
  // The total stays at the two calls made before the loop, which shows that an unknown source
  // reaches neither set of skills.
  EXPECT_EQ(sentrel->located.size() + accessSkills->located.size(), 2u);
}

// Each row is one request that enters or leaves fingerprint reading: the device is looked up on
// the platform, its address is chosen, and the access application is called according to the
// action.
TEST_F(StandardDeviceServiceTest, FingerprintReadingMode) {
  using Mode = fingerprint_bo::AccessFingerprintReaderMode;
  auto withMac = PlatformDevice("dev-1", "aa:bb");
  auto noMac = PlatformDevice("dev-2", "");
  struct Case {
    const char* name;
    const char* deviceId;
    // Absent means the service is given a null pointer, which differs from a record with empty
    // members: the first gives "params is required", the second "unsupported action: ".
    std::optional<Mode> mode;
    lib::Error platformFail, accessFail;
    std::string wantErr;  // "" for success
    std::vector<std::string> wantCalls;
    // Empty means that the log is not checked for this row, not that nothing may be logged.
    std::string wantLog;
  };
  const lib::Error down = lib::NewError("platform down");
  const lib::Error refused = lib::NewError("reader refused");
  // DeviceId here is deliberately unlike the argument. The expected call goes to "aa:bb", the
  // address of "dev-1", so the device comes from the argument and the record's own id and site
  // play no part.
  Mode enter{.SessionId = "s1", .Action = "enter", .Timeout = 5, .DeviceId = "ignored", .FpId = 7, .UserId = "u1",
             .SiteId = "site"};
  Mode quit{.SessionId = "s2", .Action = "quit"};
  Mode bare{.Action = "enter"};
  // Takes the record by value, so each row gets its own copy and quit itself keeps its action for
  // the other rows.
  auto with = [](Mode m, const char* action) {
    m.Action = action;
    return m;
  };
  Mode noAction{.SessionId = "s3"};
  // Actions match exactly, so "QUIT" and "Enter" are refused without a call to the access
  // application. For the address, "dev-1" becomes "aa:bb", while "dev-2" has none and its id is
  // sent instead.
  const Case cases[] = {
      {"no record", "dev-1", std::nullopt, {}, {}, "params is required", {}, ""},
      {"look-up failure", "dev-1", quit, down, {}, "platform down", {},
       "AccessGotoOrExitReadingFingerprintMode: get device failed, deviceID=dev-1, err=platform down"},
      {"not found", "dev-9", quit, {}, {}, "device not found: dev-9", {}, ""},
      {"enter by mac", "dev-1", enter, {}, {}, "", {"register aa:bb s1 u1 7"},
       "AccessGotoOrExitReadingFingerprintMode: entered fingerprint reading mode, deviceID=dev-1"},
      {"enter without ids", "aa:bb", bare, {}, {}, "", {"register aa:bb   0"}, ""},
      {"quit by mac", "aa:bb", quit, {}, {}, "", {"cancel aa:bb s2"},
       "AccessGotoOrExitReadingFingerprintMode: exited fingerprint reading mode, deviceID=aa:bb"},
      {"quit without mac uses the id", "dev-2", quit, {}, {}, "", {"cancel dev-2 s2"}, ""},
      {"quit fails", "dev-1", quit, {}, refused, "reader refused", {"cancel aa:bb s2"},
       "AccessGotoOrExitReadingFingerprintMode: cancel fingerprint registration failed, deviceMac=aa:bb, "
       "sessionID=s2, err=reader refused"},
      {"enter fails", "dev-1", enter, {}, refused, "reader refused", {"register aa:bb s1 u1 7"},
       "AccessGotoOrExitReadingFingerprintMode: register fingerprint failed, deviceMac=aa:bb, sessionID=s1, "
       "err=reader refused"},
      {"QUIT", "dev-1", with(quit, "QUIT"), {}, {}, "unsupported action: QUIT", {}, ""},
      {"Enter", "dev-1", with(quit, "Enter"), {}, {}, "unsupported action: Enter", {}, ""},
      {"empty action", "dev-1", with(quit, ""), {}, {}, "unsupported action: ", {}, ""},
      {"no action", "dev-1", noAction, {}, {}, "unsupported action: ", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All shared state is set afresh for every row. Otherwise a failure, a call or a log line left
    // by an earlier row could make a later one pass or fail wrongly.
    platform->devices = {withMac, noMac};
    platform->fail = c.platformFail;
    platform->sources.clear();
    access->fail = c.accessFail;
    access->calls.clear();
    logs.Clear();
    auto got = svc->AccessGotoOrExitReadingFingerprintMode(ctx, c.deviceId, c.mode ? &*c.mode : nullptr);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      // The access calls return only an error, so the number reported on success is plain 0.
      EXPECT_EQ(*got, 0);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.wantErr);
    }
    EXPECT_EQ(access->calls, c.wantCalls);
    // This also covers the rows with an unsupported action: the device look-up happens for them
    // too, and it happens exactly once.
    if (c.mode) { EXPECT_EQ(platform->sources, std::vector<std::string>{"access"}); }
    if (!c.wantLog.empty()) { EXPECT_TRUE(logs.Has(c.wantLog)) << c.wantLog; }
  }
}

// Pins how the standard mode answers the remaining calls: some return a fixed error, while others
// succeed with nothing. Callers see these as different outcomes.
TEST_F(StandardDeviceServiceTest, WhatTheStandardModeDoesNotDo) {
  nfc_bo::AccessNfcReaderMode nfc;
  nfc_bo::CameraNfaReaderMode camera;
  auto cards = svc->ListAccessRegisterCardDevices(ctx);
  ASSERT_FALSE(cards);
  EXPECT_EQ(cards.error().Text(), "implement me");
  auto mode = svc->AccessGotoOrExitReadingNfcMode(ctx, "dev-1", &nfc);
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().Text(), "implement me");
  EXPECT_EQ(svc->SentrelGotoOrExitReadingNfcMode(ctx, "dev-1", &camera).Text(), "implement me");

  fingerprint_bo::CameraFingerprintReaderMode fp{.Action = "enter"};
  EXPECT_EQ(svc->SentrelGotoOrExitReadingFingerprintMode(ctx, "cam-1", &fp).Text(), "not implemented yet");
  EXPECT_TRUE(logs.Has("SentrelGotoOrExitReadingFingerprintMode: deviceID=cam-1, action=enter"));

  // Calling through member pointers lets one loop check both listings, which must succeed with an
  // empty list instead of returning an error.
  for (auto list : {&StandardDeviceService::ListSentrelRegisterCardDevices,
                    &StandardDeviceService::ListSupportKeyvaneDevices}) {
    auto got = ((*svc).*list)(ctx);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
  }
  EXPECT_FALSE(svc->PostUserRadidiEvent(ctx, "event:keyvane:update", std::nullopt));
  // Checked last so that it covers every call above: none of them may contact the platform or the
  // access application.
  EXPECT_TRUE(platform->sources.empty());
  EXPECT_TRUE(access->calls.empty());
}


TEST(BrellinDeviceServiceTest, ForwardsToTheHubOrDoesNothing) {
  // Created before the service, so that the logger made in the service's constructor is captured.
  testing_support::LogCapture logs;
  auto hub = std::make_shared<testing_support::FakeBrellin>();
  auto svc = NewBrellinDeviceService(hub);
  lib::Context ctx;
  hub->device = Dev("hub-1");
  hub->cardDevices = {Dev("card-1"), Dev("card-2")};
  hub->fingerprintDevices = {Dev("fp-1")};
  hub->keyvaneDevices = {Dev("pass-1")};
  // A value other than 0 shows that the number comes from the hub. It also differs from the
  // value_or(0) fallback used below, so a failed result cannot pass for it.
  hub->modeResult = -2;

  using Devs = lib::Result<device_bo::Devices>;
  struct Listing {
    // Pointers to the interface's virtual methods, so the calls below are dispatched to the hub
    // implementation.
    Devs (DeviceService::*op)(const lib::Context&);
    std::vector<std::string> wantIds;
    const char* wantCall;  // nullptr: nothing is asked
  };
  const Listing listings[] = {
      {&DeviceService::ListAccessRegisterCardDevices, {"card-1", "card-2"}, "ListSupportRegisterCardDevices"},
      {&DeviceService::ListSentrelRegisterCardDevices, {}, nullptr},
      {&DeviceService::ListAccessRegisterFingerprintDevices, {"fp-1"}, "ListSupportRegisterFingerprintDevices"},
      {&DeviceService::ListSentrelRegisterFingerprintDevices, {}, nullptr},
      {&DeviceService::ListSupportKeyvaneDevices, {"pass-1"}, "ListSupportKeyvaneDevices"},
  };
  // The same hub and service serve both rounds: first every forwarded call succeeds, then every
  // one fails. The calls expected at the hub are the same in both.
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "the hub fails" : "the hub answers");
    hub->fail = failing ? lib::NewError("hub down") : lib::Error();
    for (const auto& l : listings) {
      SCOPED_TRACE(l.wantCall ? l.wantCall : "no call");
      hub->calls.clear();
      auto got = ((*svc).*l.op)(ctx);
      // Only listings that ask the hub can fail. The two Sentrel listings have no call to expect
      // and must still return an empty list while the hub is down.
      if (failing && l.wantCall) {
        ASSERT_FALSE(got);
        EXPECT_TRUE(lib::Is(got.error(), hub->fail));
      } else {
        ASSERT_TRUE(got);
        std::vector<std::string> ids;
        for (const auto& d : *got) ids.push_back(d.UniqueId);
        EXPECT_EQ(ids, l.wantIds);
      }
      // Comparing the whole list of calls catches a second or a wrong request, not just a missing
      // one.
      EXPECT_EQ(hub->calls, l.wantCall ? std::vector<std::string>{l.wantCall} : std::vector<std::string>{});
    }

    // The device type plays no part; every reading mode goes to the access reader call.
    hub->calls.clear();
    // "camera" is passed on purpose: the recorded call reads "GetDevice dev-1 site-1", with the
    // type nowhere in it.
    auto dev = svc->GetDevice(ctx, "dev-1", "site-1", "camera");
    nfc_bo::AccessNfcReaderMode nfc{.SessionID = "s1", .Action = "enter"};
    auto nfcMode = svc->AccessGotoOrExitReadingNfcMode(ctx, "dev-1", &nfc);
    fingerprint_bo::AccessFingerprintReaderMode fp{.SessionId = "s2", .Action = "quit"};
    auto fpMode = svc->AccessGotoOrExitReadingFingerprintMode(ctx, "dev-2", &fp);
    auto event = svc->PostUserRadidiEvent(ctx, "event:keyvane:update", lib::records::JsonValue::Int(3));
    EXPECT_EQ(hub->calls, (std::vector<std::string>{"GetDevice dev-1 site-1", "GotoOrExitReadingNfcMode access dev-1",
                                                    "GotoOrExitReadingFingerprintMode access dev-2",
                                                    "PostUserRadidiEvent event:keyvane:update"}));
    // The fake keeps the last records it was given, so these comparisons prove that all members
    // arrive unchanged, including in the failing round.
    EXPECT_EQ(hub->nfcMode, nfc);
    EXPECT_EQ(hub->fingerprintMode, fp);
    EXPECT_EQ(hub->eventData, lib::records::JsonValue::Int(3));
    if (failing) {
      EXPECT_FALSE(dev);
      EXPECT_FALSE(nfcMode);
      EXPECT_FALSE(fpMode);
      EXPECT_TRUE(lib::Is(event, hub->fail));
    } else {
      ASSERT_TRUE(dev && *dev);
      EXPECT_EQ((*dev)->UniqueId, "hub-1");
      EXPECT_EQ(nfcMode.value_or(0), -2);
      EXPECT_EQ(fpMode.value_or(0), -2);
      EXPECT_FALSE(event);
    }

    // The camera roads do nothing in the hub and succeed.
    hub->calls.clear();
    // Without this the warning logged in the first round would satisfy the check in the second.
    logs.Clear();
    nfc_bo::CameraNfaReaderMode cam;
    fingerprint_bo::CameraFingerprintReaderMode camFp{.Action = "enter"};
    EXPECT_FALSE(svc->SentrelGotoOrExitReadingNfcMode(ctx, "cam-1", &cam));
    EXPECT_FALSE(svc->SentrelGotoOrExitReadingFingerprintMode(ctx, "cam-1", &camFp));
    EXPECT_TRUE(hub->calls.empty());
    EXPECT_TRUE(logs.Has("SentrelGotoOrExitReadingFingerprintMode not implemented for brellin"));
  }

  // No event data reaches the hub as none.
  hub->fail = {};
  ASSERT_FALSE(svc->PostUserRadidiEvent(ctx, "t", std::nullopt));
  // The rounds above left the number 3 stored in the fake, so finding nothing here shows that the
  // absent value was really passed on and replaced it.
  EXPECT_FALSE(hub->eventData);
}

// Tells the modes apart by behaviour: one look-up is made, and the fake that received it shows
// which implementation was built.
TEST(DeviceServiceProviderTest, ModeChosenByServeProperty) {
  struct Case {
    const char* serve;
    bool hub;
  };
  // Only the exact text "brellin" selects the hub. A capital letter, a trailing space, an empty
  // value and another word all lead to the standard service.
  const Case cases[] = {{"brellin", true}, {"Brellin", false}, {"brellin ", false}, {"", false}, {"standard", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serve);
    // Each row passes its own properties, so the process-wide set is neither read nor changed and
    // the rows cannot affect each other.
    auto props = std::make_shared<wrapper::prop::PropsImpl>();
    props->Set(wrapper::prop::keys::kUserAssetServe, c.serve);
    auto hub = std::make_shared<testing_support::FakeBrellin>();
    auto platform = std::make_shared<FakePlatform>();
    auto svc = DeviceServiceProvider(platform, std::make_shared<FakeAccess>(), hub,
                                     std::make_shared<DeviceRegistry>(), props);
    ASSERT_TRUE(svc);
    // Success is enough, since finding no device is not an error: the platform fake has an empty
    // list here, and the result is still true.
    ASSERT_TRUE(svc->GetDevice(lib::Context(), "d", "", "access"));
    // Both counts are checked, so a service that asked both sides would fail even if its answer
    // were right.
    EXPECT_EQ(hub->calls.size(), c.hub ? 1u : 0u);
    EXPECT_EQ(platform->sources.size(), c.hub ? 0u : 1u);
  }
}

}  // namespace
}  // namespace service::device_service
