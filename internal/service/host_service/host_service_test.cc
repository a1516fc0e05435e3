/*
 * Checks the host information service at three levels: the pure parsers and network record
 * helpers, the service over scripted sources, and the real facade over temporary scripts, files
 * and a loopback HTTP peer. Service tests build a Rig, change what its ScriptedFacade will answer,
 * call the service and then compare both the returned value and the read counters, which show
 * whether the cache or a source was used. Waits go through an injected sleeper, so the retry tests
 * take no real time. The internet checks do use real sockets, names and threads on loopback, so
 * they are bounded by watchdogs and elapsed-time limits.
 */
#include "internal/service/host_service/host_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/pkg/helper/command.h"
#include "internal/service/host_service/host_service_impl.h"
#include "internal/service/host_service/network.h"
#include "testing/fake_clock.h"
#include "testing/http_peer.h"
#include "testing/log_capture.h"
#include "testing/watchdog.h"

namespace service::host_service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::HttpPeer;
using testing_support::PeerReply;
using testing_support::PeerRequest;

// Each line tests one parsing rule: the generic board name together with "NVR" triggers the
// "CLOUD" rename, 0x1f is 31, 017 is octal and gives 15, "noise" has no "=", and the last line has
// one "=" too many.
constexpr char kBoard[] =
    "board.name=x86_64-generic\nboard.sysid=0x1f\nboard.shortname=NVR\nboard.cpu.id=cpu-7\n"
    "board.hwrev=017\nboard.serialno=SN-BOARD\nnoise\nboard.qrid=a=b\n";
// The trailing newline is deliberate: the facade returns the file content unchanged, while the
// parsed version prints back without it.
constexpr char kVersion[] = "cons.arm64.v4.0.21.ab12cd.20240105.101530\n";

// Sources answering as scripted; counts the reads of each.
class ScriptedFacade final : public HostFacade {
 public:
  // The counter rises before the scripted error is looked at, so failed reads count too. The
  // record is returned by value, so a test that edits info afterwards affects only the next read,
  // not what the service has cached.
  lib::Result<ZelvoCoreInfo> GetDorvikInfo(const lib::Context&) override {
    std::lock_guard lock(mu);
    ++infoReads;
    if (infoErr) return lib::Fail(infoErr);
    return info;
  }
  lib::Result<bool> IsZelvoOS() override { return true; }
  lib::Result<std::string> ReadZelvoVersionFile() override {
    std::lock_guard lock(mu);
    ++versionReads;
    if (versionErr) return lib::Fail(versionErr);
    return version;
  }
  lib::Result<std::string> RunQorvToolsIdCommand() override {
    std::lock_guard lock(mu);
    ++boardReads;
    if (boardErr) return lib::Fail(boardErr);
    return board;
  }

  std::mutex mu;
  // Wans and Hardware.SerialNo stay empty here. The serial number fallback and the interface
  // fallback of the MAC look-up depend on that default.
  ZelvoCoreInfo info{.Name = "console", .Timezone = "UTC", .PublicIp = "198.51.100.1"};
  std::string board = kBoard, version = kVersion;
  lib::Error infoErr, boardErr, versionErr;
  int infoReads = 0, boardReads = 0, versionReads = 0;
};

// A service wired to a scripted facade and a fake sleeper, both kept reachable so a test can alter
// answers and inspect waits. The two are member initialisers, so they exist before the constructor
// body passes them on.
struct Rig {
  std::shared_ptr<ScriptedFacade> facade = std::make_shared<ScriptedFacade>();
  std::shared_ptr<testing_support::FakeSleeper> sleeper = std::make_shared<testing_support::FakeSleeper>();
  std::shared_ptr<HostServiceImpl> service;
  lib::Context ctx;
  explicit Rig(HostServiceOptions o = {}) {
    // This replaces any sleeper the caller put in the options. A test that needs its own sleeper
    // has to build HostServiceImpl directly, as the healing case does.
    o.sleeper = sleeper;
    service = std::make_shared<HostServiceImpl>(facade, std::move(o));
  }
};

TEST(HostBoard, Table) {
  auto hw = ParseHardware(kBoard);
  ASSERT_TRUE(hw) << hw.error().Text();
  EXPECT_EQ(hw->CPUId, "cpu-7");
  EXPECT_EQ(hw->SysId, 31);
  EXPECT_EQ(hw->HwRev, 15);
  EXPECT_EQ(hw->QRID, "");  // a line with two "=" is skipped
  EXPECT_EQ(hw->Shortname, "CLOUD");
  EXPECT_EQ(hw->SerialNo, "SN-BOARD");

  struct Case {
    std::string text;
    int32_t value;
    std::string err;
  };
  // The sign comes before the base prefix, so "-0x10" is -16. "019" fails because the leading 0
  // selects base 8, where 9 is no digit, and "0x" fails for having no digits at all. 2147483648 is
  // one above the 32-bit maximum, while -2147483648 still fits.
  const std::vector<Case> numbers = {
      {"0x1f", 31, ""}, {"0X1F", 31, ""}, {"017", 15, ""}, {"0o17", 15, ""}, {"0b101", 5, ""}, {"42", 42, ""},
      {"-0x10", -16, ""}, {"0", 0, ""}, {"2147483647", 2147483647, ""}, {"-2147483648", INT32_MIN, ""},
      {"", 0, R"(parsing "": invalid syntax)"}, {"0x", 0, R"(parsing "0x": invalid syntax)"},
      {"019", 0, R"(parsing "019": invalid syntax)"}, {"12a", 0, R"(parsing "12a": invalid syntax)"},
      {"2147483648", 0, R"(parsing "2147483648": value out of range)"},
  };
  for (const auto& c : numbers) {
    auto n = ParseMarkedInt(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(n) << c.text << ": " << n.error().Text();
      EXPECT_EQ(*n, c.value) << c.text;
    } else {
      ASSERT_FALSE(n) << c.text;
      EXPECT_EQ(n.error().Text(), c.err) << c.text;
    }
  }

  // Either constant alone keeps the short name.
  EXPECT_EQ(ParseHardware("board.name=x86_64-generic\nboard.shortname=ABC\nsysid=1\nhwrev=1")->Shortname, "ABC");
  // The result is dereferenced without a check, so these texts carry a readable sysid and hwrev;
  // an unreadable number would fail the whole parse. They also show that keys are accepted without
  // the "board." prefix.
  EXPECT_EQ(ParseHardware("board.name=other\nboard.shortname=NVR\nsysid=1\nhwrev=1")->Shortname, "NVR");
  // BoardConstants is filled by position: the recorder short name "A" first, then the generic
  // board name "B". Reordering its fields would silently swap the two here.
  EXPECT_EQ(ParseHardware("name=B\nshortname=A\nsysid=1\nhwrev=1", BoardConstants{"A", "B"})->Shortname, "CLOUD");
}

TEST(HostBoard, EmptyNumberFailsTheReadAndKeepsTheCache) {
  testing_support::LogCapture logs;
  Rig rig;
  auto first = rig.service->GetHardware(rig.ctx);
  ASSERT_TRUE(first) << first.error().Text();
  // The sysid and the name are valid and only hwrev is empty. If a half-parsed record were stored,
  // the new name would show up in the comparison with the first one below.
  rig.facade->board = "board.sysid=0x1\nboard.hwrev=\nboard.name=new\n";
  // An Error is true when it holds a failure, so EXPECT_TRUE asks for a failed refresh here, and
  // ASSERT_FALSE on a refresh elsewhere asks for a successful one.
  EXPECT_TRUE(rig.service->Refresh(rig.ctx));
  EXPECT_TRUE(logs.Has(R"(ParseInt HwRev failed: parsing "": invalid syntax)")) << testing::PrintToString(logs.Messages());
  EXPECT_TRUE(logs.Has("run func setHardware, err"));
  auto kept = rig.service->GetHardware(rig.ctx);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, *first);
  EXPECT_EQ(*rig.service->GetDeviceType(rig.ctx), "CLOUD");
}

TEST(HostService, GettersReadOnceAndServeTheCache) {
  Rig rig;
  EXPECT_EQ(*rig.service->GetHostname(rig.ctx), "console");
  EXPECT_EQ(*rig.service->GetPublicIp(rig.ctx), "198.51.100.1");
  EXPECT_EQ(*rig.service->GetTimezone(rig.ctx), "UTC");
  // Three getters for three different fields cost one read, because the whole record is cached and
  // not the single field.
  EXPECT_EQ(rig.facade->infoReads, 1);
  // The firmware text read and printed back.
  EXPECT_EQ(*rig.service->GetSemverVersion(rig.ctx), "cons.arm64.v4.0.21.ab12cd.20240105.101530");
  EXPECT_EQ(*rig.service->GetSemverVersion(rig.ctx), "cons.arm64.v4.0.21.ab12cd.20240105.101530");
  EXPECT_EQ(rig.facade->versionReads, 1);

  Rig bad;
  // Three dotted parts against the eight of kVersion. The read itself succeeds, so the failure
  // comes from parsing the text.
  bad.facade->version = "a.b.c\n";
  auto v = bad.service->GetSemverVersion(bad.ctx);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().Text().find("WrongFormat"), std::string::npos) << v.error().Text();

  // Nothing cached and the platform down: the getters fail with its error.
  Rig down;
  down.facade->infoErr = lib::NewError("connection refused");
  EXPECT_EQ(down.service->GetHostname(down.ctx).error().Text(), "connection refused");
  EXPECT_EQ(down.service->IsGatewayConsole(down.ctx).error().Text(), "connection refused");
}

TEST(HostService, SerialNumber) {
  // No platform record cached: the board's.
  Rig rig;
  EXPECT_EQ(rig.service->GetHardWareSerialNo(rig.ctx), "SN-BOARD");
  // The serial number getter only looks at the cached platform record and does not fetch one. That
  // is why the following cases call GetDorvikInfo first.
  EXPECT_EQ(rig.facade->infoReads, 0);
  // The platform's when cached and not empty, without a board read.
  Rig platform;
  platform.facade->info.Hardware.SerialNo = "SN-CORE";
  ASSERT_TRUE(platform.service->GetDorvikInfo(platform.ctx));
  EXPECT_EQ(platform.service->GetHardWareSerialNo(platform.ctx), "SN-CORE");
  EXPECT_EQ(platform.facade->boardReads, 0);
  // Cached but empty: falls back to the board.
  Rig empty;
  ASSERT_TRUE(empty.service->GetDorvikInfo(empty.ctx));
  EXPECT_EQ(empty.service->GetHardWareSerialNo(empty.ctx), "SN-BOARD");
  // Neither readable: "".
  Rig none;
  // The getter returns a plain string, so a failing board read has no way to surface except as the
  // empty text.
  none.facade->boardErr = lib::NewError("broken");
  EXPECT_EQ(none.service->GetHardWareSerialNo(none.ctx), "");
}

TEST(HostRefresh, StopsAtTheFirstFailingStep) {
  struct Case {
    std::string failing;
    int boardReads, versionReads;
  };
  // The counts encode the order platform, board, version: a failing board read has been tried once
  // but the version was not reached, giving 1 and 0. Changing the order of the steps in Refresh
  // changes these numbers.
  for (const Case& c : {Case{"setDorvikInfo", 0, 0}, Case{"setHardware", 1, 0}, Case{"setZelvoVersion", 1, 1}}) {
    testing_support::LogCapture logs;
    Rig rig;
    // Fills the cache so that the refresh below has an earlier record to compare with. Together
    // with the new name set further down, a callback would be due if the refresh went through.
    ASSERT_TRUE(rig.service->GetDorvikInfo(rig.ctx));
    std::atomic<int> calls{0};
    rig.service->SetOnHostInfoChanged([&](const ZelvoCoreInfo&, const ZelvoCoreInfo&) { ++calls; });
    rig.facade->info.Name = "renamed";
    auto boom = lib::NewError("boom");
    if (c.failing == "setDorvikInfo") rig.facade->infoErr = boom;
    if (c.failing == "setHardware") rig.facade->boardErr = boom;
    if (c.failing == "setZelvoVersion") rig.facade->versionErr = boom;
    EXPECT_EQ(rig.service->Refresh(rig.ctx).Text(), "boom") << c.failing;
    EXPECT_TRUE(logs.Has("run func " + c.failing + ", err boom")) << c.failing;
    EXPECT_EQ(rig.facade->boardReads, c.boardReads) << c.failing;
    EXPECT_EQ(rig.facade->versionReads, c.versionReads) << c.failing;
    EXPECT_EQ(calls.load(), 0) << c.failing;
  }
}

TEST(HostRefresh, ChangeFiresTheCallbackOnceOnAnotherThread) {
  testing_support::Watchdog dog("ChangeFiresTheCallbackOnceOnAnotherThread", 10s);
  Rig rig;
  // Guards seen and on, which the callback writes on its own thread while the test reads them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<ZelvoCoreInfo, ZelvoCoreInfo>> seen;
  std::thread::id on;
  rig.service->SetOnHostInfoChanged([&](const ZelvoCoreInfo& o, const ZelvoCoreInfo& n) {
    std::lock_guard lock(mu);
    seen.emplace_back(o, n);
    on = std::this_thread::get_id();
    cv.notify_all();
  });
  // The first refresh has nothing to compare with.
  ASSERT_FALSE(rig.service->Refresh(rig.ctx));
  // An equal record: nothing.
  ASSERT_FALSE(rig.service->Refresh(rig.ctx));
  rig.facade->info.PublicIp = "203.0.113.9";
  ASSERT_FALSE(rig.service->Refresh(rig.ctx));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !seen.empty(); }));
  // The callback needs this mutex. Holding it through the next refresh and the pause would block
  // an unwanted second call and hide it from the size check.
  lock.unlock();
  // Another refresh with the same record: still one call.
  ASSERT_FALSE(rig.service->Refresh(rig.ctx));
  // The refresh does not wait for the callback thread, so a wrong second call needs a moment to
  // arrive before the count is taken.
  std::this_thread::sleep_for(50ms);
  lock.lock();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first.PublicIp, "198.51.100.1");
  EXPECT_EQ(seen[0].second.PublicIp, "203.0.113.9");
  EXPECT_NE(on, std::this_thread::get_id());
}

TEST(HostRefresh, RetriesFiveTimesWithGrowingWaits) {
  Rig rig;
  int n = 0;
  rig.facade->infoErr = lib::NewError("down");
  auto err = rig.service->RefreshWithRetry(rig.ctx, "timer");
  ASSERT_TRUE(err);
  // The platform is the first source a refresh reads and it fails each time, so one info read
  // stands for one attempt.
  EXPECT_EQ(rig.facade->infoReads, 5);
  for (int i = 1; i <= 5; ++i)
    EXPECT_NE(err.Text().find("attempt " + std::to_string(i) + ": down"), std::string::npos) << err.Text();
  auto sleeps = rig.sleeper->Sleeps();
  // Waits lie only between attempts: five attempts have four gaps, and nothing is slept after the
  // last failure.
  ASSERT_EQ(sleeps.size(), 4u);
  // Each wait is its base plus a random extra of at most 100 ms, so only a range can be checked.
  // The third, for example, must lie between 4000 and 4100 ms.
  for (auto base : {1s, 2s, 4s, 8s}) {
    auto got = sleeps[n++];
    EXPECT_GE(got, base);
    EXPECT_LE(got, base + 100ms);
  }
  // A success ends the retries: the board heals during the first wait.
  struct Healing final : lib::Sleeper {
    std::shared_ptr<ScriptedFacade> f;
    std::vector<std::chrono::nanoseconds> waits;
    // Repairs the board source from inside the wait, which places the repair exactly between the
    // first and the second attempt. After the true result the service goes on to its next attempt.
    bool Sleep(const lib::Context&, std::chrono::nanoseconds d) override {
      waits.push_back(d);
      std::lock_guard lock(f->mu);
      f->boardErr = {};
      return true;
    }
  };
  auto healing = std::make_shared<Healing>();
  healing->f = std::make_shared<ScriptedFacade>();
  healing->f->boardErr = lib::NewError("once");
  // The fixed jitter of 7 ms makes the wait exact: 1000 ms for the first retry plus 7 gives the
  // 1007 ms expected below.
  auto svc = std::make_shared<HostServiceImpl>(healing->f, HostServiceOptions{.sleeper = healing, .jitter = [](auto) { return 7ms; }});
  EXPECT_FALSE(svc->RefreshWithRetry(rig.ctx, "timer"));
  EXPECT_EQ(healing->waits, (std::vector<std::chrono::nanoseconds>{1007ms}));
  EXPECT_EQ(healing->f->boardReads, 2);
}

TEST(HostRefresh, RetryEndsWithTheContext) {
  Rig rig;
  rig.facade->infoErr = lib::NewError("down");
  auto [ctx, cancel] = lib::Context().WithCancel();
  cancel();
  auto err = rig.service->RefreshWithRetry(ctx, "timer");
  ASSERT_TRUE(err);
  // A context that has already ended does not prevent the first attempt. It ends the loop after
  // that, before any wait is requested from the sleeper.
  EXPECT_EQ(rig.facade->infoReads, 1);
  EXPECT_TRUE(rig.sleeper->Sleeps().empty());
}

// ---- the real facade against scripts, files and a loopback platform

class HostFacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep the directories apart when tests run in parallel
    // processes.
    dir_ = fs::temp_directory_path() / ("ur-host-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    options_.dorvikApi = peer_.Base();
    // Only the paths are set; neither the tool nor the version file is created, so every test of
    // this fixture starts with both missing.
    options_.toolPath = (dir_ / "tool").string();
    options_.versionFile = (dir_ / "version").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Tool(const std::string& body) {
    // The stream is a temporary, so the script is flushed and closed at the end of this statement.
    // Linux can refuse to execute a file that is still open for writing. A later call truncates
    // the script and replaces it.
    std::ofstream(options_.toolPath) << "#!/bin/sh\n" << body << "\n";
    ::chmod(options_.toolPath.c_str(), 0755);
  }

  fs::path dir_;
  HttpPeer peer_;
  FacadeOptions options_;
};

TEST_F(HostFacadeTest, IdentityTool) {
  testing_support::LogCapture logs;
  auto facade = NewHostFacade(options_);
  // Missing: the file-not-found error, and no log line.
  auto missing = facade->RunQorvToolsIdCommand();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(lib::Is(missing.error(), pkg::helper::ErrNotExist())) << missing.error().Text();
  EXPECT_TRUE(logs.Messages().empty()) << testing::PrintToString(logs.Messages());
  // The same missing tool seen through the service: the error must keep its identity on the way
  // up, and the service must not log it either.
  auto service = NewHostService(facade);
  EXPECT_TRUE(lib::Is(service->GetDeviceType(lib::Context()).error(), pkg::helper::ErrNotExist()));
  EXPECT_TRUE(logs.Messages().empty()) << testing::PrintToString(logs.Messages());

  // The script exits with 9 unless its first argument is "id", which checks the command line. The
  // last line goes to standard error, so the expected text proves that both streams are collected.
  Tool(R"(test "$1" = id || exit 9; echo board.name=b; echo board.sysid=1; echo board.hwrev=2 >&2)");
  auto ok = facade->RunQorvToolsIdCommand();
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, "board.name=b\nboard.sysid=1\nboard.hwrev=2\n");

  // A failing run: both streams reach the log.
  Tool("echo partial; echo broken >&2; exit 3");
  auto failed = facade->RunQorvToolsIdCommand();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "exit status 3");
  EXPECT_TRUE(logs.Has("get zelvo board info failed exit status 3"));
  EXPECT_TRUE(logs.Has("output partial\nbroken\n")) << testing::PrintToString(logs.Messages());
}

TEST_F(HostFacadeTest, HangingToolIsKilledAtTheLimit) {
  options_.toolTimeout = 200ms;
  // With exec the sleep takes the place of the shell, so the process that gets killed is the
  // sleeping one. A child left behind could keep the output pipe open for the full 30 s.
  Tool("echo started; exec sleep 30");
  auto started = std::chrono::steady_clock::now();
  auto out = NewHostFacade(options_)->RunQorvToolsIdCommand();
  // The bound lies well above the 200 ms limit, to tolerate a slow machine, and well below the 30
  // s the tool would run if it were not killed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "killed after 200ms: time limit");
}

TEST_F(HostFacadeTest, VersionFileAndPlatform) {
  auto facade = NewHostFacade(options_);
  EXPECT_FALSE(*facade->IsZelvoOS());
  EXPECT_TRUE(lib::Is(facade->ReadZelvoVersionFile().error(), pkg::helper::ErrNotExist()));
  std::ofstream(options_.versionFile) << kVersion;
  EXPECT_TRUE(*facade->IsZelvoOS());
  EXPECT_EQ(*facade->ReadZelvoVersionFile(), kVersion);
  // One byte over the limit, 65537 with the default of 64 KiB. An oversized file must be an error
  // and not a shortened text.
  std::ofstream(options_.versionFile) << std::string(options_.maxRead + 1, 'x');
  EXPECT_FALSE(facade->ReadZelvoVersionFile());

  std::atomic<int> status{200};
  // The handler looks at status on each request, so storing 503 further down changes the reply
  // without a new route. The 200 body omits many keys, which shows that absent ones do not fail
  // the decoding.
  peer_.Route("GET", "/api/info", [&](const PeerRequest&) {
    if (status != 200) return PeerReply::Json(status, "{}");
    return PeerReply::Json(200, R"({"name":"c","wans":[{"mac":"","port":1},{"mac":"aa:bb"}],
      "features":{"hasGateway":true},"hardware":{"serialno":"S"},"portStatus":[{"id":"p1","plugged":true}]})");
  });
  auto info = facade->GetDorvikInfo(lib::Context());
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Name, "c");
  ASSERT_EQ(info->Wans.size(), 2u);
  EXPECT_TRUE(info->Features.HasGateway);
  EXPECT_EQ(info->Hardware.SerialNo, "S");
  EXPECT_TRUE(info->PortStatus[0].Plugged);
  status = 503;
  auto failed = facade->GetDorvikInfo(lib::Context());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "get /api/info fail, WrongStatusCode: 503");
}

TEST_F(HostFacadeTest, FakeFacadeServesSamples) {
  options_.fake = true;
  auto facade = NewHostFacade(options_);
  EXPECT_TRUE(*facade->IsZelvoOS());  // although the version file is missing
  // Only the board and the firmware version are samples. The platform record still comes over
  // HTTP, so a refresh needs this route even with the fake facade.
  peer_.Route("GET", "/api/info", [](const PeerRequest&) { return PeerReply::Json(200, R"({"name":"c"})"); });
  auto service = std::make_shared<HostServiceImpl>(facade, HostServiceOptions{});
  lib::Context ctx;
  ASSERT_FALSE(service->Refresh(ctx));
  auto hw = service->GetHardware(ctx);
  ASSERT_TRUE(hw);
  EXPECT_EQ(hw->SysId, 0xa001);
  EXPECT_EQ(hw->HwRev, 1);
  // Pointers to members let one loop check the text fields of the record; the two numbers are
  // compared by value above.
  for (auto field : std::initializer_list<std::string Hardware::*>{&Hardware::Name, &Hardware::Shortname, &Hardware::Subtype, &Hardware::Reboot, &Hardware::Upgrade,
                      &Hardware::CPUId, &Hardware::UUID, &Hardware::Bom, &Hardware::SerialNo, &Hardware::QRID})
    EXPECT_FALSE(((*hw).*field).empty());
  EXPECT_EQ(*service->GetSemverVersion(ctx), "console.x86_64.v1.0.0.a1b2c3d.20250101.120000");
  EXPECT_EQ(*service->GetHostname(ctx), "c");
}

// ---- network records

TEST(HostNetwork, MacIdentifierOrder) {
  // Only eth0 meets both conditions: wlan0 has a MAC but is IPv6, and eth1 is IPv4 without a MAC.
  // Since eth0 comes last, finding it proves that the others were passed over.
  NetworkInterfaces listed = {
      {.Name = "wlan0", .Family = "IPv6", .Mac = "66:66:66:66:66:66"},
      {.Name = "eth1", .Family = "IPv4"},
      {.Name = "eth0", .Family = "IPv4", .Mac = "44:44:44:44:44:44"},
  };
  int listings = 0;
  Rig rig(HostServiceOptions{.listInterfaces = [&]() -> lib::Result<NetworkInterfaces> {
    ++listings;
    return listed;
  }});
  // The first WAN has an empty MAC and has to be skipped, not returned. As the second one answers,
  // the interfaces are not listed at all.
  rig.facade->info.Wans = {{.Mac = ""}, {.Mac = "22:22:22:22:22:22"}};
  EXPECT_EQ(*rig.service->GetMacIdentifier(rig.ctx), "22:22:22:22:22:22");
  EXPECT_EQ(listings, 0);

  Rig noWan(HostServiceOptions{.listInterfaces = [&]() -> lib::Result<NetworkInterfaces> {
    ++listings;
    return listed;
  }});
  EXPECT_EQ(*noWan.service->GetMacIdentifier(noWan.ctx), "44:44:44:44:44:44");
  EXPECT_EQ(*noWan.service->GetMacIdentifier(noWan.ctx), "44:44:44:44:44:44");
  EXPECT_EQ(listings, 2);  // listed afresh each time
  EXPECT_TRUE(noWan.service->GetIPv4NetworkInterfaces().empty());  // the cache was never filled
  ASSERT_TRUE(noWan.service->GetNetworkInterfaces());
  EXPECT_EQ(noWan.service->GetIPv4NetworkInterfaces().size(), 1u);

  // Removes eth0, the only usable entry, so neither the WANs nor the interfaces can supply a MAC.
  listed.pop_back();
  Rig none(HostServiceOptions{.listInterfaces = [&]() -> lib::Result<NetworkInterfaces> { return listed; }});
  EXPECT_EQ(none.service->GetMacIdentifier(none.ctx).error().Text(), "unable to find MAC address");
}

TEST(HostNetwork, RecordOperations) {
  struct Case {
    std::string family, cidr, subnet, broadcast;
  };
  // In the /20 row the mask covers the upper four bits of the third byte: 5 becomes 0 for the
  // network, and setting the lower four bits gives 15 for the broadcast address. A /32 has no host
  // bits, so the address is its own broadcast.
  const std::vector<Case> cases = {
      {"IPv4", "192.168.1.10/24", "192.168.1.0/24", "192.168.1.255"},
      {"IPv4", "10.0.0.5/8", "10.0.0.0/8", "10.255.255.255"},
      {"IPv4", "172.16.5.4/20", "172.16.0.0/20", "172.16.15.255"},
      {"IPv4", "10.1.2.3/32", "10.1.2.3/32", "10.1.2.3"},
      {"IPv6", "fe80::1:2/64", "fe80::/64", "IPv4SupportOnly"},
      {"IPv4", "10.0.0.1", "invalid CIDR address: 10.0.0.1", "invalid CIDR address: 10.0.0.1"},
      {"IPv4", "10.0.0.1/33", "invalid CIDR address: 10.0.0.1/33", "invalid CIDR address: 10.0.0.1/33"},
  };
  for (const auto& c : cases) {
    NetworkInterface n{.Family = c.family, .Cidr = c.cidr};
    auto subnet = n.GetSubnet();
    // Value or error text is compared with the same column, so a row can expect success from one
    // method and failure from the other, as the IPv6 row does.
    EXPECT_EQ(subnet ? *subnet : subnet.error().Text(), c.subnet) << c.cidr;
    auto broadcast = n.GetBroadcastIp();
    EXPECT_EQ(broadcast ? *broadcast : broadcast.error().Text(), c.broadcast) << c.cidr;
  }
  EXPECT_TRUE(lib::Is(NetworkInterface{.Family = "IPv6"}.GetBroadcastIp().error(), ErrIPv4SupportOnly()));

  EXPECT_EQ(FlagNames(0), "0");
  EXPECT_EQ(FlagNames(IFF_UP | IFF_LOOPBACK | IFF_RUNNING), "up|loopback|running");
  // The names come in a fixed order that is not that of the bit values: multicast is printed
  // before running although IFF_RUNNING is the lower bit.
  EXPECT_EQ(FlagNames(IFF_RUNNING | IFF_MULTICAST | IFF_POINTOPOINT | IFF_BROADCAST | IFF_UP),
            "up|broadcast|pointtopoint|multicast|running");

  // The two entries named "c" differ in address, but only their name is checked, so the order
  // among equal names is left open.
  NetworkInterfaces list = {{.Name = "a"}, {.Name = "c", .Address = "1"}, {.Name = "b"}, {.Name = "c", .Address = "2"}};
  Sort(list);
  EXPECT_EQ(list[0].Name, "c");
  EXPECT_EQ(list[3].Name, "a");
  ASSERT_NE(Get(list, "b"), nullptr);
  EXPECT_EQ(Get(list, "B"), nullptr);
}

TEST(HostNetwork, FromMadeUpSystemList) {
  sockaddr_ll mac{};
  mac.sll_family = AF_PACKET;
  mac.sll_halen = 6;
  const unsigned char bytes[] = {0x0A, 0x1b, 0x2C, 0x3d, 0x4E, 0x5f};
  std::memcpy(mac.sll_addr, bytes, 6);
  sockaddr_in a4{}, m4{};
  a4.sin_family = m4.sin_family = AF_INET;
  ::inet_pton(AF_INET, "192.168.1.10", &a4.sin_addr);
  ::inet_pton(AF_INET, "255.255.255.0", &m4.sin_addr);
  sockaddr_in6 a6{}, m6{};
  a6.sin6_family = m6.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, "fe80::1", &a6.sin6_addr);
  ::inet_pton(AF_INET6, "ffff:ffff:ffff:ffff::", &m6.sin6_addr);

  unsigned eth = IFF_UP | IFF_BROADCAST | IFF_MULTICAST | IFF_RUNNING;
  // All four nodes are declared before any is filled, because each one stores the address of the
  // next: packet, v4, v6, then down.
  ifaddrs down{}, v6{}, v4{}, packet{};
  packet = {.ifa_next = &v4, .ifa_name = const_cast<char*>("eth0"), .ifa_flags = eth,
            .ifa_addr = reinterpret_cast<sockaddr*>(&mac)};
  v4 = {.ifa_next = &v6, .ifa_name = const_cast<char*>("eth0"), .ifa_flags = eth,
        .ifa_addr = reinterpret_cast<sockaddr*>(&a4), .ifa_netmask = reinterpret_cast<sockaddr*>(&m4)};
  v6 = {.ifa_next = &down, .ifa_name = const_cast<char*>("eth0"), .ifa_flags = eth,
        .ifa_addr = reinterpret_cast<sockaddr*>(&a6), .ifa_netmask = reinterpret_cast<sockaddr*>(&m6)};
  // No address at all, so ifa_addr stays null. The conversion has to cope with that and still
  // produce an entry with just the name and the flags.
  down = {.ifa_next = nullptr, .ifa_name = const_cast<char*>("dummy0"), .ifa_flags = 0};

  auto list = FromIfaddrs(&packet);
  // Four nodes give three entries: the packet node adds none of its own but supplies the MAC for
  // the other eth0 addresses.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (NetworkInterface{.Name = "eth0", .Address = "192.168.1.10", .Netmask = "255.255.255.0",
                                       .Family = "IPv4", .Mac = "0a:1b:2c:3d:4e:5f", .Cidr = "192.168.1.10/24",
                                       .Flags = "up|broadcast|multicast|running"}));
  EXPECT_EQ(list[1].Cidr, "fe80::1/64");
  EXPECT_EQ(list[1].Netmask, "ffff:ffff:ffff:ffff::");
  EXPECT_EQ(list[1].Family, "IPv6");
  EXPECT_EQ(list[2], (NetworkInterface{.Name = "dummy0", .Flags = "0"}));
}

TEST(HostNetwork, LiveListing) {
  auto list = ListNetworkInterfaces();
  ASSERT_TRUE(list) << list.error().Text();
  const NetworkInterface* lo = Get(*list, "lo");
  ASSERT_NE(lo, nullptr);
  EXPECT_NE(lo->Flags.find("loopback"), std::string::npos);
  bool v4 = false;
  // Searches the whole list, since Get returns only the first "lo" entry and that may be the IPv6
  // one.
  for (const auto& n : *list) v4 = v4 || (n.Name == "lo" && n.Cidr == "127.0.0.1/8");
  EXPECT_TRUE(v4);
  for (size_t i = 1; i < list->size(); ++i) EXPECT_GE((*list)[i - 1].Name, (*list)[i].Name);
}

// A port on loopback that nobody listens on.
std::string ClosedEndpoint() { return "127.0.0.1:" + std::to_string(testing_support::ClosedLoopbackPort()); }

TEST(HostInternet, Probes) {
  testing_support::Watchdog dog("Probes", 10s);
  HttpPeer listener;
  // The closed endpoint comes first, so the result shows that one refused connection does not
  // decide the check while another probe can still succeed.
  auto reachable = NewHostService(std::make_shared<ScriptedFacade>(),
                                  HostServiceOptions{.probeEndpoints = {ClosedEndpoint(), "127.0.0.1:" +
                                                                            std::to_string(listener.Port())},
                                                     .probeTimeout = 2s});
  EXPECT_TRUE(reachable->IsConnectToInternet());

  // The last endpoint has a port that is not a number; it must simply count as unreachable.
  auto unreachable = NewHostService(
      std::make_shared<ScriptedFacade>(),
      HostServiceOptions{.probeEndpoints = {ClosedEndpoint(), ClosedEndpoint(), "127.0.0.1:bad-port"},
                         .probeTimeout = 300ms});
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(unreachable->IsConnectToInternet());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// A name server on loopback that answers A questions with 127.0.0.1 (every
// other question with no record), or never answers.
class FakeNameServer {
 public:
  explicit FakeNameServer(bool answers) : answers_(answers) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port is left at 0, so the kernel picks a free one, which is read back after the bind for
    // use in Address.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Receiving gives up after 50 ms, so the loop in Serve gets to look at stop_ even when no
    // packet comes. Without it the join in the destructor could wait forever.
    timeval tv{0, 50000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeNameServer() {
    // The order matters: the flag ends the loop, the join waits for it, and only then may the
    // socket be closed, since the thread uses it until the end.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Questions() const { return questions_; }

 private:
  void Serve() {
    while (!stop_) {
      unsigned char q[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Skips the -1 of a receive timeout as well as packets shorter than the 12-byte DNS header.
      if (n < 12) continue;
      // Counted before the silent server drops the question, so the test can prove that a look-up
      // reached it.
      ++questions_;
      if (!answers_) continue;
      // The question ends after its name and the type and class.
      size_t i = 12;
      while (i < static_cast<size_t>(n) && q[i] != 0) i += q[i] + 1;
      // At this point i is on the zero byte that ends the name; one byte for it, two for the type
      // and two for the class make 5. For "probe.example" the labels take 14 bytes, so i is 26 and
      // qend is 31.
      size_t qend = i + 5;
      if (qend > static_cast<size_t>(n)) continue;
      bool a = q[i + 1] == 0 && q[i + 2] == 1;
      // Starts from the request, so the reply carries the same id and question. Whatever followed
      // the question is cut off, which is why the remaining record counts are set to zero below.
      std::string r(reinterpret_cast<char*>(q), qend);
      r[2] = static_cast<char>(0x81);  // a response, recursion desired
      r[3] = static_cast<char>(0x80);  // recursion available, no error
      r[6] = 0;
      r[7] = a ? 1 : 0;  // answers
      r[8] = r[9] = r[10] = r[11] = 0;
      // The length is given because the literal contains zero bytes; without it the string would
      // end at the first of them.
      if (a) r += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01", 16);
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  bool answers_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> questions_{0};
  std::thread thread_;
};

// Threads of this process running a probe (by the name they are given).
int ProbeThreads() {
  int n = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    // A thread can end between the directory listing and this read. The read then fails and the
    // thread is not counted.
    if (std::getline(comm, name) && name == "service/host") ++n;
  }
  return n;
}

// The name look-up is bounded by the probe limit, and the check returns only
// once each of its probes has ended.
TEST(HostInternet, NamesAreLookedUpWithinTheLimit) {
  testing_support::Watchdog dog("probe names", 20s);
  HttpPeer listener;
  FakeNameServer answering(true), silent(false);
  // The fake server resolves the name to loopback, so the listener's port makes the connection
  // succeed. In the other two cases the listener is up as well, so only the look-up can cause the
  // failure.
  const std::string name = "probe.example:" + std::to_string(listener.Port());
  struct Case {
    const char* what;
    std::vector<std::string> endpoints;
    std::vector<std::string> servers;
    bool want;
  };
  const Case cases[] = {
      {"a name that resolves", {name, ClosedEndpoint()}, {answering.Address()}, true},
      {"a name server that never answers", {name, name, name}, {silent.Address()}, false},
      {"no name server", {name}, {ClosedEndpoint()}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto host = NewHostService(std::make_shared<ScriptedFacade>(),
                               HostServiceOptions{.probeEndpoints = tc.endpoints,
                                                  .probeTimeout = 300ms,
                                                  .nameServers = tc.servers});
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(host->IsConnectToInternet(), tc.want);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // Checked right after the call with no pause, so a probe thread left running by the check
    // would be seen.
    EXPECT_EQ(ProbeThreads(), 0);
  }
  EXPECT_GE(answering.Questions(), 1);
  // The silent case has three endpoints of the same name, and each probe asks for itself. Repeated
  // questions may raise the count, hence a lower bound.
  EXPECT_GE(silent.Questions(), 3);
}

}  // namespace
}  // namespace service::host_service
