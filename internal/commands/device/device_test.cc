// The enrolment listing commands over an in-test reader-device service, and
// the REST view of a device.
#include "internal/commands/device/device.h"

#include <gtest/gtest.h>

#include "internal/pkg/cmd/cmd.h"
#include "testing/log_capture.h"

namespace commands::device {
namespace {

namespace device_bo = model::bo::device_bo;
using model::co::device_co::Device;
using model::co::device_co::Devices;

// Only the id is set and every other field keeps its default, so a test sees exactly what it adds.
// The bare-device JSON in CopiesTheRecord rests on that.
device_bo::Device Dev(const std::string& id) {
  device_bo::Device d;
  d.UniqueId = id;
  return d;
}

// Answers the four enrolment listings from its tables and records the calls.
class FakeDevices final : public service::device_service::DeviceService {
 public:
  // Keyed by the labels the overrides pass to answer(), such as "access card". A value is either a
  // device list or a lib::Fail, so one table drives both the good and the failing runs.
  std::map<std::string, lib::Result<device_bo::Devices>> answers;
  std::vector<std::string> calls;

  // The call is recorded before the lookup, so a listing that fails or has no entry still shows up
  // in calls. A missing entry answers an empty list and no error, so a test fills in just the
  // listings it cares about.
  lib::Result<device_bo::Devices> answer(const std::string& name) {
    calls.push_back(name);
    auto it = answers.find(name);
    return it == answers.end() ? device_bo::Devices{} : it->second;
  }
  lib::Result<device_bo::Devices> ListAccessRegisterCardDevices(const lib::Context&) override {
    return answer("access card");
  }
  lib::Result<device_bo::Devices> ListSentrelRegisterCardDevices(const lib::Context&) override {
    return answer("sentrel card");
  }
  lib::Result<device_bo::Devices> ListAccessRegisterFingerprintDevices(const lib::Context&) override {
    return answer("access fingerprint");
  }
  lib::Result<device_bo::Devices> ListSentrelRegisterFingerprintDevices(const lib::Context&) override {
    return answer("sentrel fingerprint");
  }

  // An empty optional is the answer for a device that was not found, as opposed to a failed
  // lookup.
  lib::Result<std::optional<device_bo::Device>> GetDevice(const lib::Context&, const std::string&, const std::string&,
                                                          const spec::models::DeviceType&) override {
    return std::nullopt;
  }
  // Goes through answer() like the enrolment listings, so a command that called it by mistake
  // would leave "keyvane" in calls and break the exact comparison in ReadersThenCameras.
  lib::Result<device_bo::Devices> ListSupportKeyvaneDevices(const lib::Context&) override { return answer("keyvane"); }
  lib::Result<int64_t> AccessGotoOrExitReadingNfcMode(const lib::Context&, const std::string&,
                                                      const service::device_service::nfc_bo::AccessNfcReaderMode*) override {
    return 0;
  }
  lib::Error SentrelGotoOrExitReadingNfcMode(const lib::Context&, const std::string&,
                                             const service::device_service::nfc_bo::CameraNfaReaderMode*) override {
    return {};
  }
  lib::Result<int64_t> AccessGotoOrExitReadingFingerprintMode(
      const lib::Context&, const std::string&,
      const service::device_service::fingerprint_bo::AccessFingerprintReaderMode*) override {
    return 0;
  }
  lib::Error SentrelGotoOrExitReadingFingerprintMode(
      const lib::Context&, const std::string&,
      const service::device_service::fingerprint_bo::CameraFingerprintReaderMode*) override {
    return {};
  }
  lib::Error PostUserRadidiEvent(const lib::Context&, const std::string&,
                                 const std::optional<lib::records::JsonValue>&) override {
    return {};
  }
};

// Keeps the order of the list, so comparing its result checks the sequence of the devices as well
// as which ones are there.
std::vector<std::string> Ids(const Devices& ds) {
  std::vector<std::string> ids;
  for (const auto& d : ds) ids.push_back(d.Bo().UniqueId);
  return ids;
}

// Both commands behind one call shape.
struct Which {
  // Labels the SCOPED_TRACE of each loop, so a failed expectation tells which command it came
  // from.
  const char* name;
  const char* access;   // the listing of the first step
  const char* sentrel;  // of the second
  // The logger name that both warnings of a failing run must carry.
  const char* logger;
  // The whole text in front of the error's own text, with the closing ": ", because the test
  // appends the error text directly and compares for equality.
  const char* accessFailed;
  const char* sentrelFailed;
  // Hides that the two commands take different params types. The start list goes into the params
  // before the run, which lets a test hand in a record that is already filled.
  std::function<lib::Result<Devices>(service::device_service::DeviceServicePtr, const lib::Context&, Devices start)>
      run;
};

// The tests loop over this table, so both commands are held to the same behaviour and a further
// one of this shape needs just a row here. The access and sentrel labels must match the strings
// the fake passes to answer(), or the prepared lists are never found.
const Which kCommands[] = {
    {"card", "access card", "sentrel card", "commands/device_list_support_register_card",
     "list support register card access devices failed: ", "list support register card sentrel devices failed: ",
     [](auto svc, const lib::Context& ctx, Devices start) {
       // The params live only for this call and the command is built anew each time, so nothing
       // carries over from one run to the next except what the fake keeps.
       ListDevicesSupportRegisterCardCommandParams p{std::move(start)};
       return NewListDevicesSupportRegisterCardCommand(svc)->Run(ctx, p);
     }},
    {"fingerprint", "access fingerprint", "sentrel fingerprint", "commands/device_list_support_register_fingerprint",
     "list support register fingerprint access devices failed: ",
     "list support register fingerprint sentrel devices failed: ",
     [](auto svc, const lib::Context& ctx, Devices start) {
       ListDevicesSupportRegisterFingerprintCommandParams p{std::move(start)};
       return NewListDevicesSupportRegisterFingerprintCommand(svc)->Run(ctx, p);
     }},
};

TEST(ListDevicesCommandTest, ReadersThenCameras) {
  for (const auto& w : kCommands) {
    SCOPED_TRACE(w.name);
    auto svc = std::make_shared<FakeDevices>();
    // The ids are in descending order on purpose: r2, r1 and then c1, c0 must come out as they
    // went in, so a sort anywhere in the command would fail the test.
    svc->answers.emplace(w.access, device_bo::Devices{Dev("r2"), Dev("r1")});
    svc->answers.emplace(w.sentrel, device_bo::Devices{Dev("c1"), Dev("c0")});
    // Whatever the record held before is replaced by the first listing.
    auto got = w.run(svc, lib::Context(), Devices{Device(Dev("stale"))});
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(Ids(*got), (std::vector<std::string>{"r2", "r1", "c1", "c0"}));
    // Checked before the second run below, because the same fake is used again and calls keeps
    // growing.
    EXPECT_EQ(svc->calls, (std::vector<std::string>{w.access, w.sentrel}));

    // An empty camera listing (the hub's) leaves the readers alone.
    svc->answers.erase(w.sentrel);
    got = w.run(svc, lib::Context(), {});
    ASSERT_TRUE(got);
    EXPECT_EQ(Ids(*got), (std::vector<std::string>{"r2", "r1"}));
  }
}

// Each command runs twice, failing once in each step. The step writes the first warning with its
// own prefix, and the second names the step that failed.
TEST(ListDevicesCommandTest, FailingStepIsLoggedTwiceAndEndsTheRun) {
  for (const auto& w : kCommands) {
    for (bool first : {true, false}) {
      SCOPED_TRACE(std::string(w.name) + (first ? " access" : " sentrel"));
      testing_support::LogCapture logs;
      auto svc = std::make_shared<FakeDevices>();
      const lib::Error boom = lib::NewError("implement me");
      // Just the chosen listing fails. When that is the second one, the first has no entry and
      // answers an empty list, so the run gets as far as the sentrel step.
      svc->answers.emplace(first ? w.access : w.sentrel, lib::Fail(boom));
      auto got = w.run(svc, lib::Context(), {});
      ASSERT_FALSE(got);
      // The caller must still be able to recognise the original error, not just read its text.
      EXPECT_TRUE(lib::Is(got.error(), boom));
      // A failure in the first step leaves one recorded call, since the second listing is never
      // asked for. A failure in the second leaves two.
      EXPECT_EQ(svc->calls.size(), first ? 1u : 2u);
      auto lines = logs.Lines();
      ASSERT_EQ(lines.size(), 2u);
      // For the card command and a failing first step this is "list support register card access
      // devices failed: implement me", and the next line is "listAccessDevices failed, implement
      // me".
      EXPECT_EQ(lines[0].message, std::string(first ? w.accessFailed : w.sentrelFailed) + "implement me");
      EXPECT_EQ(lines[1].message,
                std::string(first ? "listAccessDevices" : "listSentrelDevices") + " failed, implement me");
      for (const auto& l : lines) {
        EXPECT_EQ(l.logger, w.logger);
        EXPECT_EQ(l.level, lib::log::Level::kWarning);
      }
    }
  }
}

// A skip in the second step drops what the first one found: r1 is listed, yet the answer is empty,
// without an error and without a log line.
TEST(ListDevicesCommandTest, SkipEndsWithNothing) {
  for (const auto& w : kCommands) {
    SCOPED_TRACE(w.name);
    testing_support::LogCapture logs;
    auto svc = std::make_shared<FakeDevices>();
    svc->answers.emplace(w.access, device_bo::Devices{Dev("r1")});
    // The skip is wrapped in another message, so it has to be recognised through the wrapping and
    // not by comparing the error directly.
    svc->answers.emplace(w.sentrel, lib::Fail(lib::Wrap(pkg::cmd::SkipCommandSteps(), "no cameras today")));
    auto got = w.run(svc, lib::Context(), {});
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(got->empty());
    EXPECT_TRUE(logs.Lines().empty());
  }
}

// A set alias wins over everything. Otherwise the location name is used, with " - Entry" for
// exactly "in" and " - Exit" for exactly "out"; other spellings or values add nothing. An empty
// location still gets the suffix, which gives " - Entry" on its own.
TEST(DeviceViewTest, AliasFromLocationAndDoorSide) {
  struct Case {
    const char* alias;
    const char* location;
    const char* method;  // nullptr: no such setting
    const char* want;
  };
  const Case cases[] = {
      {"", "Front door", "in", "Front door - Entry"},
      {"", "Front door", "out", "Front door - Exit"},
      {"", "Front door", nullptr, "Front door"},
      {"", "Front door", "IN", "Front door"},
      {"", "Front door", "both", "Front door"},
      {"Lobby", "Front door", "in", "Lobby"},
      {"Lobby", "Front door", "out", "Lobby"},
      {"Lobby", "", nullptr, "Lobby"},
      {"", "", "in", " - Entry"},
      {"", "", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.alias) + "|" + c.location + "|" + (c.method ? c.method : "none"));
    auto d = Dev("d");
    d.Alias = c.alias;
    d.LocationName = c.location;
    // Must never show up as a fallback: the last row, with neither alias nor location, expects an
    // empty alias.
    d.Name = "never the alias";
    // A setting with another key but a meaningful value stands first. If the key were ignored, the
    // rows without a method would end in " - Exit".
    d.Configs.push_back({.Key = "other", .Value = "out"});
    if (c.method) {
      d.Configs.push_back({.Key = "door_entry_method", .Value = c.method});
      // The first entry with the key decides, so a repeated key must change neither the alias nor
      // DoorEntryMethod.
      d.Configs.push_back({.Key = "door_entry_method", .Value = "later ones do not count"});
    }
    auto got = Device(d).ToHttpModelNfcDeviceData();
    EXPECT_EQ(got.Alias, c.want);
    // The setting is passed on as it stands, even where it does not shape the alias: "both" and
    // "IN" come through unchanged, and so does "in" next to the alias "Lobby".
    EXPECT_EQ(got.DoorEntryMethod, c.method ? c.method : "");
  }
}

TEST(DeviceViewTest, CopiesTheRecord) {
  device_bo::Device d = Dev("u-1");
  d.Name = "Gate";
  d.DeviceType = "access";
  d.Model = "R1";
  d.LocationId = "loc-1";
  d.LocationName = "Hall";
  d.Firmware = "1.0";
  d.Guid = "g";
  d.Ip = "10.0.0.1";
  d.Mac = "aa:bb";
  d.IsConnected = true;
  d.Images.Xs = "xs.png";
  d.Images.Animation = {"a.gif"};
  // Site is optional and has to be given a value before its SiteID can be set.
  d.Site = spec::models::SiteInfo{};
  d.Site->SiteID = "s-1";
  d.Version = "not copied";

  auto got = Device(d).ToHttpModelNfcDeviceData();
  auto json = got.MarshalBinary();
  ASSERT_TRUE(json) << json.error().Text();
  // The whole text is compared, so an extra field fails as surely as a missing one; Version is set
  // above and must not appear. The alias reads "Hall" because no Alias is set and the location
  // name takes its place.
  EXPECT_EQ(*json,
            R"({"alias":"Hall","device_type":"access","firmware":"1.0","guid":"g",)"
            R"("images":{"animation":["a.gif"],"xs":"xs.png"},"ip":"10.0.0.1","is_connected":true,)"
            R"("location_id":"loc-1","location_name":"Hall","mac":"aa:bb","model":"R1","name":"Gate",)"
            R"("site":{"site_id":"s-1"},"unique_id":"u-1"})");

  // A bare device: images is an empty object, is_connected still written,
  // the absent texts left out.
  json = Device(Dev("u-2")).ToHttpModelNfcDeviceData().MarshalBinary();
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"images":{},"is_connected":false,"unique_id":"u-2"})");

  // The list view converts device by device and keeps the order.
  Devices list{Device(Dev("a")), Device(Dev("b"))};
  auto all = list.ToHttpModelNfcDeviceData();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].UniqueID, "a");
  EXPECT_EQ(all[1].UniqueID, "b");
}

}  // namespace
}  // namespace commands::device
