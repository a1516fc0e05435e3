// The console transfer after a restore or on request, the owner's consoles,
// the owner-change check and the revision of the console's settings, with
// the platform's cloud status served by a loopback peer.
#include <atomic>
#include <chrono>
#include <thread>

#include "internal/pkg/error/error.h"
#include "internal/service/dorvik_service/dorvik_service.h"
#include "internal/service/keyvane_service/keyvane_sync_fixture.h"
#include "internal/spec/models/keyvane_console_list.h"
#include "lib/errors/errors.h"
#include "testing/http_peer.h"

namespace service::keyvane_service::sync_test {
namespace {

using namespace std::chrono_literals;

// The one refusal in these tests that makes the revision enrol again. E_U_CONSOLE_NOT_FOUND also
// drops the instance id but starts no enrolment.
constexpr char kDuplicate[] = "E_U_ACCESS_CONSOLE_REGISTRATION_INSTANCE_ID_DUPLICATE";

// A refusal as the cloud client reports one: the cloud's own code.
lib::Error Refusal(const std::string& code) {
  return lib::errors::NewCode(std::make_shared<lib::errors::StringCode>(code, "refused"), "refused by the cloud");
}
// Carries an error code too, but not as a StringCode from the cloud. The tables use it to show
// that having a code is not enough to count as a refusal.
lib::Error Unreachable() {
  return pkg::error::NewErrorResponse(pkg::error::CODE_CLOUD_UNREACHABLE, "i/o timeout");
}

// The loop runs on past a match, so with several calls of one op the latest one's arguments win.
// The placeholder keeps an op that was never called apart from one called with empty arguments.
std::string Args(const testing_support::FakeIdentityCloudService& cloud, const std::string& op) {
  std::string out = "<not called>";
  for (const auto& c : cloud.Calls())
    if (c.op == op) out = c.args;
  return out;
}

// The service reports each operation name through onCall into ops_, and asks the platform for its
// device id at the loopback peer. Tests steer the peer through Platform and read the order of
// operations through Saw and At. A test stores its settings first, then builds the service with
// MakeQuiet, then makes the call under test.
class KeyvaneTransferTest : public KeyvaneSyncTest {
 protected:
  void SetUp() override {
    KeyvaneSyncTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the base's members are used.
    if (IsSkipped() || HasFatalFailure()) return;
    props_->Set(wrapper::prop::keys::kSupportKeyvane, "true");
    Set("support-keyvane", true);
    // The reply is built anew for each request, so a later Platform call changes what the next
    // request gets. The lock is there because the peer may serve a request while the test thread
    // changes the values.
    platform_.Route("GET", "/api/cloud/status", [this](const testing_support::PeerRequest&) {
      std::lock_guard<std::mutex> l(platformMu_);
      if (platformStatus_ != 200) return testing_support::PeerReply::Json(platformStatus_, "{}");
      return testing_support::PeerReply::Json(200, R"({"deviceId":")" + deviceId_ + R"(","connected":true})");
    });
    // Has to be in place before the service is built. Both lambdas capture the fixture, so the
    // service must not call them after the fixture is gone.
    tweak_ = [this](KeyvaneServiceOptions& o) {
      o.onCall = [this](std::string_view op) { ops_.Add(std::string(op)); };
      o.dorvik = [this]() -> std::shared_ptr<dorvik_service::DorvikAPIIntf> {
        return dorvik_service::NewDorvikAPI({.baseUrl = platform_.Base()});
      };
    };
  }

  // The service, with its start-up timer and the start's calls forgotten.
  // Waits for the start's serial caching when nothing was stored, then
  // empties what it stored again: a console that never ran a detection.
  std::shared_ptr<KeyvaneServiceImpl> MakeQuiet() {
    // Read before Make, because the start itself stores the serial number and afterwards a fresh
    // console could not be told from one whose test stored a serial.
    const bool fresh = Get("console_serialno") == "<unset>" || Get("console_serialno").empty();
    auto svc = Make();
    if (fresh) {
      // Polls for at most 500 times 2 ms, about one second. Without the wait the start's write
      // could land after the serial is emptied below and turn a fresh console into one with a
      // matching serial.
      for (int i = 0; i < 500 && Get("console_serialno") != "SN-1"; ++i) std::this_thread::sleep_for(2ms);
      EXPECT_EQ(Get("console_serialno"), "SN-1") << "the start caches the serial number";
      Set("console_serialno", std::string(""));
    }
    // Cleared only after the wait, so that timers, operations and log lines from the start do not
    // count in the test's own checks.
    timers_->Clear();
    ops_.Clear();
    Reset();
    capture_.Clear();
    return svc;
  }

  // Leaving out the device id empties it, so a test that wants a 200 with an identity must pass
  // one. With any other status the peer answers a bare {} and the id is not sent.
  void Platform(int status, std::string deviceId = "") {
    std::lock_guard<std::mutex> l(platformMu_);
    platformStatus_ = status;
    deviceId_ = std::move(deviceId);
  }
  // The service's own operations since the last Clear, without the reads.
  Strings Ops() { return ops_.Items(); }
  // Looks only at what was recorded since ops_ was last cleared, so a test with several rounds
  // clears ops_ before each round whose absences it checks.
  bool Saw(const std::string& op) { return ops_.Count(op) > 0; }
  // Index of the first op, or -1.
  int At(const std::string& op) {
    auto items = ops_.Items();
    for (size_t i = 0; i < items.size(); ++i)
      if (items[i] == op) return static_cast<int>(i);
    // As -1 lies below every index, "later than At(x)" also holds when x never ran. Order checks
    // therefore first assert that the earlier operation was seen.
    return -1;
  }

  testing_support::HttpPeer platform_;
  // Guards platformStatus_ and deviceId_, which the test writes and the route handler reads.
  std::mutex platformMu_;
  int platformStatus_ = 200;
  std::string deviceId_ = "dev-new";
  testing_support::Recorder ops_;
};

// ---- choosing the old console's identity

TEST(DetermineTransferParams, SuppliedIdentityOnlyWhenSerialUnchangedAndAllThreeGiven) {
  using O = std::optional<std::string>;
  // The supplied identity wins only if the stored and current serials are equal and none of the
  // three values is absent or empty. Two empty serials count as equal, as the last row shows.
  struct Case {
    const char* name;
    std::string stored, current;
    O console, serial, instance;
    bool supplied;
  } cases[] = {
      {"same serial, all three", "SN-1", "SN-1", "c", "s", "i", true},
      {"same serial, none", "SN-1", "SN-1", std::nullopt, std::nullopt, std::nullopt, false},
      {"same serial, console id empty", "SN-1", "SN-1", "", "s", "i", false},
      {"same serial, serial absent", "SN-1", "SN-1", "c", std::nullopt, "i", false},
      {"same serial, instance empty", "SN-1", "SN-1", "c", "s", "", false},
      {"serial changed, all three: the stored identity", "SN-0", "SN-1", "c", "s", "i", false},
      {"both serials empty, all three", "", "", "c", "s", "i", true},
  };
  // The expected text joins serial, console and instance in that order. The row with SN-0 stored
  // and SN-1 current gives "SN-0|dev-old|inst-old" although c, s and i were all supplied.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = determineTransferParams(c.stored, "dev-old", "inst-old", c.current, c.console, c.serial, c.instance);
    EXPECT_EQ(p.UseSupplied, c.supplied);
    if (c.supplied) {
      EXPECT_EQ(p.SerialNo + "|" + p.ConsoleId + "|" + p.AccessInstanceId, "s|c|i");
    } else {
      EXPECT_EQ(p.SerialNo + "|" + p.ConsoleId + "|" + p.AccessInstanceId, c.stored + "|dev-old|inst-old");
    }
  }
}

// ---- detection

TEST_F(KeyvaneTransferTest, FirstDetectionOnAFreshConsoleRecordsIdentityAndRevises) {
  // An empty instance id means not enrolled. The detection still triggers, since the stored serial
  // is empty and the current one is SN-1, but there is no instance to transfer under.
  Set("access_instance_id", std::string(""));
  auto svc = MakeQuiet();
  auto out = svc->HandlerConsoleTransfer(ctx_, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->Site, "");
  EXPECT_TRUE(out->Passes.empty());
  // The revision may still be running when the call returns, so the stored identity and the
  // recorded operations are checked only after draining.
  svc->Drain();
  EXPECT_EQ(Get("console_serialno"), "SN-1");
  EXPECT_EQ(Get("console_device_id"), "dev-new");
  EXPECT_EQ(cloud_->Count("ConsoleTransfer"), 0u) << "no instance id: nothing to move";
  EXPECT_TRUE(capture_.Has("console transfer triggered - oldMac:, newMac:SN-1, useProvidedParams:false"));
  EXPECT_TRUE(Saw("ReviseConsoleSettings"));
  EXPECT_TRUE(timers_->Delays().empty());
}

// One service runs all the rows. A transfer is triggered by a complete supplied identity or by a
// stored serial that differs from the current one. Each row resets what the row before may have
// changed.
TEST_F(KeyvaneTransferTest, WhatTriggersATransfer) {
  using O = std::optional<std::string>;
  // The sent column holds instance, console and serial in the order the cloud gets them. The last
  // column shows that the console's own serial is stored, not the supplied one: with SN-2
  // supplied, SN-1 stays. An unreadable current serial leaves SN-OLD in place rather than
  // overwriting it with an empty value.
  struct Case {
    const char* name;
    std::string stored, current;
    O console, serial, instance;
    bool triggered;
    std::string sent;            // the cloud's arguments when triggered
    std::string storedSerialAfter;
  } cases[] = {
      {"same serial, nothing supplied", "SN-1", "SN-1", std::nullopt, std::nullopt, std::nullopt, false, "", "SN-1"},
      {"same serial, all three supplied", "SN-1", "SN-1", "c-2", "SN-2", "inst-2", true,
       R"(["inst-2","c-2","SN-2"])", "SN-1"},
      {"same serial, one supplied value empty", "SN-1", "SN-1", "c-2", "", "inst-2", false, "", "SN-1"},
      {"another console's serial restored", "SN-OLD", "SN-1", std::nullopt, std::nullopt, std::nullopt, true,
       R"(["inst-1","dev-old","SN-OLD"])", "SN-1"},
      {"current serial unreadable", "SN-OLD", "", std::nullopt, std::nullopt, std::nullopt, true,
       R"(["inst-1","dev-old","SN-OLD"])", "SN-OLD"},
  };
  // Storing a serial before the start keeps MakeQuiet from treating the console as fresh, so it
  // neither waits for the caching nor empties the value.
  Set("console_serialno", std::string("SN-1"));
  auto svc = MakeQuiet();
  cloud_->transfer.Site = "HQ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A triggered row leaves dev-new as the device id and may change the serial, so both are put
    // back before the next row.
    Set("console_serialno", c.stored);
    Set("console_device_id", std::string("dev-old"));
    host_->SetSerials({c.current});
    capture_.Clear();
    ops_.Clear();
    timers_->Clear();
    // The fake cloud's counts add up over the rows, so each row compares against the count taken
    // just before its own call.
    const size_t before = cloud_->Count("ConsoleTransfer");

    auto out = svc->HandlerConsoleTransfer(ctx_, c.console, c.serial, c.instance);
    ASSERT_TRUE(out) << out.error().Text();
    svc->Drain();
    EXPECT_EQ(cloud_->Count("ConsoleTransfer"), before + (c.triggered ? 1 : 0));
    EXPECT_EQ(Get("console_serialno"), c.storedSerialAfter);
    if (c.triggered) {
      EXPECT_EQ(Args(*cloud_, "ConsoleTransfer"), c.sent);
      EXPECT_EQ(out->Site, "HQ");
      EXPECT_EQ(Get("console_device_id"), "dev-new");
      EXPECT_FALSE(Saw("ReviseConsoleSettings")) << "a transfer at the cloud ends the detection";
      EXPECT_EQ(timers_->Delays(), std::vector<std::chrono::nanoseconds>{120s});
    } else {
      // The expected line can name SN-1 twice because in the rows that do not trigger both serials
      // are SN-1.
      EXPECT_TRUE(capture_.Has("console transfer not triggered - oldMac:SN-1, newMac:SN-1, "
                               "shouldUseProvidedParams:false"));
      EXPECT_TRUE(capture_.Has("db values - oldConsoleId:dev-old, oldAccessInstanceId:inst-1"));
      // The detection left it; the revision that follows found it as it was.
      EXPECT_TRUE(capture_.Has("revise console id:dev-old->dev-new"));
      EXPECT_TRUE(Saw("ReviseConsoleSettings"));
      EXPECT_TRUE(timers_->Delays().empty());
    }
  }
}

// The stored SN-OLD differs from the hardware's serial and would trigger a transfer. That none is
// sent shows that a failed read ends the call and is not taken for an empty or changed serial.
TEST_F(KeyvaneTransferTest, UnreadableSettingsEndTheDetectionBeforeAnythingHappens) {
  Set("console_serialno", std::string("SN-OLD"));
  auto svc = MakeQuiet();
  // Armed after MakeQuiet, so the failure meets the detection's read and not the start's.
  seam_->Arm("SELECT", 0, "leveldb");
  auto out = svc->HandlerConsoleTransfer(ctx_, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_TRUE(capture_.Has("failed to get console serial no: "));
  svc->Drain();
  EXPECT_EQ(Get("console_serialno"), "SN-OLD");
  EXPECT_EQ(cloud_->Count("ConsoleTransfer"), 0u);
  EXPECT_FALSE(Saw("ReviseConsoleSettings"));
}

// ---- the cloud's answer

TEST_F(KeyvaneTransferTest, ARefusalClearsTheEnvironmentAndReinitialisesAMinuteLater) {
  // The differing serial triggers the transfer. The keys stored with it let the test see that a
  // refusal wipes the reader secrets along with the instance id and the serial.
  Set("console_serialno", std::string("SN-OLD"));
  Set("apple_nfc_secure_key_00", std::string("s0"));
  Set("apple_nfc_tci", std::string("tci-1"));
  auto svc = MakeQuiet();
  host_->SetSerials({""});  // unreadable: the cleared serial keeps a retry from triggering
  cloud_->Fail("ConsoleTransfer", Refusal("E_U_CONSOLE_NOT_FOUND"));

  auto out = svc->HandlerConsoleTransfer(ctx_, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(out);
  // The caller still gets the cloud's refusal although the environment has been cleared.
  EXPECT_NE(out.error().Text().find("E_U_CONSOLE_NOT_FOUND"), std::string::npos);
  EXPECT_TRUE(capture_.Has("ConsoleTransfer failed:"));
  EXPECT_TRUE(capture_.Has(", instance:inst-1"));
  EXPECT_EQ(Get("access_instance_id"), "");
  EXPECT_EQ(Get("apple_nfc_secure_key_00"), "");
  EXPECT_EQ(Get("apple_nfc_tci"), "");
  EXPECT_EQ(Get("console_serialno"), "");
  EXPECT_EQ(timers_->Delays(), std::vector<std::chrono::nanoseconds>{60s});
  EXPECT_FALSE(Saw("InitBaseSettingByCloud"));

  // One second short of the 60 s delay nothing may have run; the next second makes the follow-up
  // due.
  timers_->Advance(59s);
  EXPECT_FALSE(Saw("InitBaseSettingByCloud"));
  timers_->Advance(1s);
  // Asserting the initialisation first gives the order check below its meaning, since At returns
  // -1 for an operation that did not run.
  ASSERT_GE(At("InitBaseSettingByCloud"), 0);
  EXPECT_GT(At("CheckPassStatus"), At("InitBaseSettingByCloud"));
}

// Clearing the environment cannot be undone locally, so it must not follow from a failure that
// says nothing about the console. An expired token counts among these although it arrives as a
// coded refusal.
TEST_F(KeyvaneTransferTest, ATransportFailureKeepsTheEnvironmentAndArmsNothing) {
  const struct {
    const char* name;
    lib::Error err;
  } cases[] = {{"connection refused", lib::NewError("dial tcp: connection refused")},
               {"cloud unreachable", Unreachable()},
               {"bad status", lib::NewError("call cloud api failed")},
               {"token not renewed", Refusal("E_U_ACCESS_TOKEN_EXPIRED")}};
  Set("console_serialno", std::string("SN-OLD"));
  Set("apple_nfc_secure_key_00", std::string("s0"));
  auto svc = MakeQuiet();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores a serial that differs from the hardware's, so that every round triggers a transfer
    // and reaches the failing call.
    Set("console_serialno", std::string("SN-OLD"));
    ops_.Clear();
    cloud_->Fail("ConsoleTransfer", c.err);
    auto out = svc->HandlerConsoleTransfer(ctx_, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(out);
    // The error goes back with its text unchanged, not wrapped.
    EXPECT_EQ(out.error().Text(), c.err.Text());
    EXPECT_EQ(Get("access_instance_id"), "inst-1");
    EXPECT_EQ(Get("apple_nfc_secure_key_00"), "s0");
    EXPECT_FALSE(Saw("ClearKeyvaneEnv"));
    EXPECT_TRUE(timers_->Delays().empty());
  }
}

// Goes through the outcomes of an accepted transfer with one service: no pass moved, two moved,
// two moved but unreadable. SN-OLD is stored again before each later call, because a success
// stores the current serial and an equal one would not trigger.
TEST_F(KeyvaneTransferTest, ASuccessAnswersTheMovedPassesAndChecksTwoMinutesLater) {
  Set("console_serialno", std::string("SN-OLD"));
  Store({Card("p1"), Card("p2"), Card("p3")});
  cloud_->cards = {Card("p1"), Card("p2"), Card("p3")};  // the check's reconcile keeps them
  auto svc = MakeQuiet();

  // Nothing moved: no pass read, the cloud's site.
  cloud_->transfer.Site = "HQ";
  auto none = svc->HandlerConsoleTransfer(ctx_, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(none->Site, "HQ");
  EXPECT_TRUE(none->Passes.empty());
  EXPECT_FALSE(none->PassesErr);
  EXPECT_EQ(pub_->seen.Count("device_notify_change"), 2u) << "announced by the call and by the detection";
  EXPECT_TRUE(capture_.Has("console transfer success, instance:inst-1, transferIds:[], site:HQ"));
  EXPECT_EQ(timers_->Delays(), std::vector<std::chrono::nanoseconds>{120s});
  // 119 s leaves the check one second short of due, and the next step completes the 120 s.
  timers_->Advance(119s);
  EXPECT_FALSE(Saw("CheckPassStatus"));
  timers_->Advance(1s);
  EXPECT_TRUE(Saw("CheckPassStatus"));
  EXPECT_TRUE(capture_.Has("CheckPassStatus start"));

  // Passes moved: their records.
  Set("console_serialno", std::string("SN-OLD"));
  // Two of the three stored passes are named, so the answer must hold p1 and p3 and leave out p2.
  cloud_->transfer.Ids = {"p1", "p3"};
  auto moved = svc->HandlerConsoleTransfer(ctx_, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(moved) << moved.error().Text();
  ASSERT_EQ(moved->Passes.size(), 2u);
  EXPECT_EQ(moved->Passes[0].UniqueId + " " + moved->Passes[1].UniqueId, "p1 p3");
  // Drops the check armed by this transfer, so that the single 120 s delay expected below belongs
  // to the next one.
  timers_->Clear();

  // The moved passes cannot be read: the error with the site, the check still armed.
  Set("console_serialno", std::string("SN-OLD"));
  // This hits the read of the passes and not of the settings, since the detection still runs and
  // the call succeeds.
  seam_->Arm("SELECT");
  auto unread = svc->HandlerConsoleTransfer(ctx_, std::nullopt, std::nullopt, std::nullopt);
  // The cloud has already moved the passes by now, so the call does not fail. The read error
  // travels in PassesErr beside the site.
  ASSERT_TRUE(unread);
  EXPECT_EQ(unread->Site, "HQ");
  EXPECT_TRUE(unread->Passes.empty());
  ASSERT_TRUE(unread->PassesErr);
  EXPECT_NE(unread->PassesErr.Text().find("refused by the seam"), std::string::npos);
  EXPECT_TRUE(capture_.Has("Failed to get transfer passes by IDs: "));
  EXPECT_EQ(timers_->Delays(), std::vector<std::chrono::nanoseconds>{120s});

  // A second transfer while the first timer waits arms a second one.
  Set("console_serialno", std::string("SN-OLD"));
  ASSERT_TRUE(svc->HandlerConsoleTransfer(ctx_, std::nullopt, std::nullopt, std::nullopt));
  // Neither timer replaces the other, so two accepted transfers lead to two checks.
  EXPECT_EQ(timers_->Delays().size(), 2u);
}

// Arms both kinds of follow-up, the 60 s initialisation after a refusal and the 120 s check after
// a success, and then destroys the service. Both timers have to go with it.
TEST_F(KeyvaneTransferTest, PendingFollowUpsStopWithTheService) {
  Set("console_serialno", std::string("SN-OLD"));
  auto svc = MakeQuiet();
  cloud_->Fail("ConsoleTransfer", Refusal("E_U_CONSOLE_NOT_FOUND"));
  ASSERT_FALSE(svc->HandlerConsoleTransfer(ctx_, std::nullopt, std::nullopt, std::nullopt));
  // An empty error lifts the failure set above.
  cloud_->Fail("ConsoleTransfer", {});
  // The refusal cleared both the serial and the instance id. Without them the second call would
  // have no instance to transfer under and would arm no check.
  Set("console_serialno", std::string("SN-OLD"));
  Set("access_instance_id", std::string("inst-1"));
  ASSERT_TRUE(svc->HandlerConsoleTransfer(ctx_, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_EQ(timers_->Delays().size(), 2u);
  svc.reset();
  EXPECT_TRUE(timers_->Delays().empty());
  timers_->FireAll();
  EXPECT_FALSE(Saw("InitBaseSettingByCloud"));
}

// A follow-up that fell due while the service went away finds nothing to run.
TEST_F(KeyvaneTransferTest, AFollowUpCaughtFiringAsTheServiceGoesRunsNothing) {
  Set("console_serialno", std::string("SN-OLD"));
  auto svc = MakeQuiet();
  ASSERT_TRUE(svc->HandlerConsoleTransfer(ctx_, std::nullopt, std::nullopt, std::nullopt));
  // Takes the due callback out of the timers without running it. Destroying the service can then
  // no longer cancel it, which is the race this test needs.
  auto held = timers_->AdvanceHolding(120s);
  ASSERT_EQ(held.size(), 1u);
  svc.reset();
  capture_.Clear();
  // Runs after the service is destroyed, so the callback must find that out for itself and not
  // touch the service.
  held[0]();
  EXPECT_FALSE(Saw("CheckPassStatus"));
  EXPECT_FALSE(capture_.Has("CheckPassStatus start"));
}

// ---- moving another console's passes

TEST_F(KeyvaneTransferTest, TransferConsolePassesAPI) {
  auto svc = MakeQuiet();
  cloud_->transfer.Ids = {"p9"};
  cloud_->transfer.Site = "Branch";

  // Enrolled: the cloud moves them, the list is reconciled, the change announced.
  auto moved = svc->TransferConsolePassesAPI(ctx_, "c-old");
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(moved->Ids, Strings{"p9"});
  EXPECT_EQ(moved->Site, "Branch");
  // The console id is sent as a bare JSON string, not in an array as ConsoleTransfer's arguments
  // are.
  EXPECT_EQ(Args(*cloud_, "TransferConsolePasses"), R"("c-old")");
  // Index 0 is the API call itself, so the reconcile must come later than that.
  EXPECT_GT(At("handleWalletNfcNewDayUpdateStatus"), 0);
  EXPECT_EQ(pub_->seen.Count("device_notify_change"), 1u);
  EXPECT_FALSE(Saw("RegisterBillingSetting"));
  // TransferConsolePasses answers with an error only, and an error that tests false means success.
  // Further down the same call tests true while the cloud refuses.
  EXPECT_FALSE(svc->TransferConsolePasses(ctx_, "c-old"));

  // The cloud refuses: its error, no reconcile.
  ops_.Clear();
  cloud_->Fail("TransferConsolePasses", Refusal("E_U_CONSOLE_NOT_FOUND"));
  auto refused = svc->TransferConsolePassesAPI(ctx_, "c-old");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(Saw("handleWalletNfcNewDayUpdateStatus"));
  EXPECT_TRUE(svc->TransferConsolePasses(ctx_, "c-old"));
  cloud_->Fail("TransferConsolePasses", {});

  // Not enrolled: the enrolment comes first, and its failure ends the call.
  ops_.Clear();
  Set("access_instance_id", std::string(""));
  // The enrolment needs the cloud's basic setting, so failing that fetch is enough to make the
  // enrolment fail.
  cloud_->Fail("FetchConsoleBasicSetting", lib::NewError("cloud down"));
  const size_t before = cloud_->Count("TransferConsolePasses");
  auto unenrolled = svc->TransferConsolePassesAPI(ctx_, "c-old");
  ASSERT_FALSE(unenrolled);
  // The API call is recorded first and the enrolment straight after it. The passes' transfer must
  // not reach the cloud, hence the unchanged count below.
  EXPECT_EQ(Ops().at(0), "TransferConsolePassesAPI");
  EXPECT_EQ(At("RegisterBillingSetting"), 1);
  EXPECT_TRUE(capture_.Has("RegisterBillingSetting failed:"));
  EXPECT_EQ(cloud_->Count("TransferConsolePasses"), before);
}

// The counterpart of the failed enrolment: once the cloud names an instance, the same call goes on
// and moves the passes without being made again.
TEST_F(KeyvaneTransferTest, TransferConsolePassesAPIMovesOnceEnrolled) {
  Set("access_instance_id", std::string(""));
  auto svc = MakeQuiet();
  cloud_->billing.AccessInstanceId = "inst-2";  // the enrolment adopts it
  cloud_->transfer.Ids = {"p9"};
  auto moved = svc->TransferConsolePassesAPI(ctx_, "c-old");
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(moved->Ids, Strings{"p9"});
  ASSERT_GE(At("RegisterBillingSetting"), 0);
  EXPECT_EQ(Args(*cloud_, "TransferConsolePasses"), R"("c-old")");
}

// Called directly, ConsoleTransfer makes no comparison of serials: it sends the given console and
// serial under the stored instance id.
TEST_F(KeyvaneTransferTest, ConsoleTransferGoesUnderTheStoredInstance) {
  auto svc = MakeQuiet();
  EXPECT_FALSE(svc->ConsoleTransfer("c-old", "SN-OLD"));
  EXPECT_EQ(Args(*cloud_, "ConsoleTransfer"), R"(["inst-1","c-old","SN-OLD"])");
  EXPECT_EQ(pub_->seen.Count("device_notify_change"), 1u);

  cloud_->Fail("ConsoleTransfer", Refusal("E_U_CONSOLE_NOT_FOUND"));
  EXPECT_TRUE(svc->ConsoleTransfer("c-old", "SN-OLD"));
  EXPECT_TRUE(capture_.Has("ConsoleTransferAPI failed:"));

  Set("access_instance_id", std::string(""));
  const size_t before = cloud_->Count("ConsoleTransfer");
  // Without an instance id the call is skipped and reported as success, so a caller cannot tell it
  // from a transfer that took place; only the log line does.
  EXPECT_FALSE(svc->ConsoleTransfer("c-old", "SN-OLD"));
  EXPECT_EQ(cloud_->Count("ConsoleTransfer"), before);
  EXPECT_TRUE(capture_.Has("Ignore ConsoleTransferAPI, no access instance id: "));
}

// The service hands out the same list in two forms, the cloud's records by owner and the list that
// is marshalled for clients. A failing cloud makes both return an error.
TEST_F(KeyvaneTransferTest, TheOwnersConsoles) {
  auto svc = MakeQuiet();
  cloud_->consoles.resize(2);
  cloud_->consoles[0] = {"c1", "Lobby", "front", "CK", 12};
  cloud_->consoles[1] = {"c2", "Garage", "", "CKE", 0};
  auto byOwner = svc->FetchAllConsolesByOwner(ctx_);
  ASSERT_TRUE(byOwner);
  ASSERT_EQ(byOwner->size(), 2u);
  EXPECT_EQ((*byOwner)[1].ConsoleName, "Garage");

  auto list = svc->FetchAllConsoles(ctx_);
  ASSERT_TRUE(list);
  // Keys come out in alphabetical order, and empty values are left out: Garage has no alias and a
  // quantity of 0, so neither key appears for it.
  EXPECT_EQ(lib::records::MarshalValue(*list).value_or(""),
            R"([{"console_alias":"front","console_id":"c1","console_name":"Lobby","console_type":"CK",)"
            R"("keyvane_quantity":12},{"console_id":"c2","console_name":"Garage","console_type":"CKE"}])");

  cloud_->Fail("FetchAllConsoles", lib::NewError("cloud down"));
  EXPECT_FALSE(svc->FetchAllConsoles(ctx_));
  EXPECT_TRUE(capture_.Has("FetchAllConsoles fail: cloud down"));
  EXPECT_FALSE(svc->FetchAllConsolesByOwner(ctx_));
}

// ---- owner change

TEST_F(KeyvaneTransferTest, OwnerChangeRenewsTokenAndSettingsOnce) {
  auto svc = MakeQuiet();  // the directory names no owner at start
  ASSERT_EQ(svc->OwnerId(), "");
  // Changes the owner under the directory store's own lock, since the service may be reading it at
  // the same time.
  auto owner = [&](const std::string& id) {
    std::lock_guard<std::mutex> l(tovel_.Store().mu);
    tovel_.Store().ownerUserId = id;
  };
  // Gives token renewals and settings fetches as one text, so "1/1" means that each happened once.
  // The counts add up over the whole test.
  auto counts = [&] {
    return std::to_string(cloud_->Count("RefreshStandardClientAuthToken")) + "/" +
           std::to_string(cloud_->Count("FetchConsoleBasicSetting"));
  };

  // Going from no owner to o1 is not a change, so nothing is renewed. Only the step from o1 to o2
  // renews the token and fetches the settings.
  owner("o1");
  svc->checkOwnerChange();
  EXPECT_EQ(svc->OwnerId(), "o1");
  EXPECT_EQ(counts(), "0/0") << "the first owner is only remembered";

  owner("o2");
  svc->checkOwnerChange();
  EXPECT_EQ(svc->OwnerId(), "o2");
  EXPECT_EQ(counts(), "1/1");
  EXPECT_TRUE(capture_.Has("Owner change old:o1 new:o2"));

  svc->checkOwnerChange();
  EXPECT_EQ(counts(), "1/1") << "the same owner again";

  // Adopted, or not enrolled: the directory is not asked and nothing changes.
  owner("o3");
  Set("pavix-setup", true);
  svc->checkOwnerChange();
  Set("pavix-setup", false);
  Set("access_instance_id", std::string(""));
  svc->checkOwnerChange();
  EXPECT_EQ(svc->OwnerId(), "o2");
  EXPECT_EQ(counts(), "1/1");

  // An empty owner is a warning.
  Set("access_instance_id", std::string("inst-1"));
  owner("");
  svc->checkOwnerChange();
  EXPECT_TRUE(capture_.Has("GetOwnerUserId is empty"));
  // An empty answer does not replace the remembered owner, so o2 coming back later would not count
  // as a change.
  EXPECT_EQ(svc->OwnerId(), "o2");
}

// The three-minute job and request threads share the owner id.
TEST_F(KeyvaneTransferTest, OwnerChecksOnSeveralThreads) {
  auto svc = MakeQuiet();
  {
    std::lock_guard<std::mutex> l(tovel_.Store().mu);
    tovel_.Store().ownerUserId = "o1";
  }
  // Keeps the reader going until all the checks have finished, so that reads overlap the writes of
  // the owner id.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) EXPECT_NE(svc->OwnerId(), "o2");
  });
  // Three threads make five checks each, 15 in all, against one unchanging owner. A reader may see
  // the empty id or o1, but no other value.
  std::vector<std::thread> checks;
  for (int i = 0; i < 3; ++i)
    checks.emplace_back([&] {
      for (int n = 0; n < 5; ++n) svc->checkOwnerChange();
    });
  for (auto& t : checks) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(svc->OwnerId(), "o1");
  // If two threads both met the empty id, the second must not take o1 for a change of owner and
  // renew the token.
  EXPECT_EQ(cloud_->Count("RefreshStandardClientAuthToken"), 0u) << "one owner throughout";
}

// ---- settings revision

TEST_F(KeyvaneTransferTest, RevisionStoresTheConsolesNewIdentity) {
  Set("console_serialno", std::string("SN-OLD"));
  Set("console_device_id", std::string("dev-old"));
  auto svc = MakeQuiet();
  // Differs from the stored inst-1, so the test can tell the id that was sent from the one adopted
  // afterwards.
  cloud_->billing.AccessInstanceId = "inst-2";

  EXPECT_FALSE(svc->ReviseConsoleSettings(ctx_));
  EXPECT_EQ(Get("console_serialno"), "SN-1");
  EXPECT_EQ(Get("console_device_id"), "dev-new");
  EXPECT_EQ(Get("access_instance_id"), "inst-2");
  EXPECT_TRUE(capture_.Has("revise serialNo:SN-OLD->SN-1"));
  EXPECT_TRUE(capture_.Has("revise console id:dev-old->dev-new"));
  EXPECT_TRUE(capture_.Has("revise instance id:inst-1->inst-2"));
  {
    model::bo::identity_cloud_bo::UpdateBillingSettingRequest req;
    // Unmarshalling returns an error, so false means that the arguments were read.
    ASSERT_FALSE(lib::records::UnmarshalValue(Args(*cloud_, "UpdateBillingSetting"), req));
    EXPECT_EQ(req.AccessInstanceId, "inst-1") << "only the instance id is sent";
    EXPECT_EQ(req.WalletNfcKey, "");
  }
  EXPECT_EQ(cloud_->Count("FetchConsoleBasicSetting"), 1u) << "no TCI or Google key stored";
  EXPECT_TRUE(Saw("CheckPassStatus"));

  // The platform fails and the hardware cannot be read: both stay as stored;
  // with the TCI and the Google key stored the cloud's setting is not fetched.
  Set("apple_nfc_tci", std::string("tci-1"));
  Set("google_pass_auth_key", std::string("g-1"));
  // Together with the empty hardware serial below, this leaves the revision no source for a new
  // identity. It must keep the stored values and not overwrite them with empty ones.
  Platform(500);
  host_->SetSerials({""});
  EXPECT_FALSE(svc->ReviseConsoleSettings(ctx_));
  EXPECT_EQ(Get("console_serialno"), "SN-1");
  EXPECT_EQ(Get("console_device_id"), "dev-new");
  // Still the one fetch from the first revision.
  EXPECT_EQ(cloud_->Count("FetchConsoleBasicSetting"), 1u);

  // Not enrolled: nothing is sent.
  Set("access_instance_id", std::string(""));
  // Taken after two revisions that did send, so only a further request would change it.
  const size_t sent = cloud_->Count("UpdateBillingSetting");
  EXPECT_FALSE(svc->ReviseConsoleSettings(ctx_));
  EXPECT_EQ(cloud_->Count("UpdateBillingSetting"), sent);
}

// Tells failures that leave the enrolment valid from an answer that ends it. Token and
// authorisation codes come from the cloud as well, but belong to the first group, so the instance
// id stays.
TEST_F(KeyvaneTransferTest, RevisionDropsTheEnrolmentOnlyOnARefusal) {
  const struct {
    const char* name;
    lib::Error err;
    bool refused;
  } cases[] = {
      {"network failure", lib::NewError("dial tcp: connection refused"), false},
      {"cloud unreachable", Unreachable(), false},
      {"bad status", lib::NewError("invalid status code"), false},
      {"token not renewed", Refusal("E_U_ACCESS_TOKEN_EXPIRED"), false},
      {"unauthorized", Refusal("E_U_UNAUTHORIZED"), false},
      {"refused", Refusal("E_U_CONSOLE_NOT_FOUND"), true},
  };
  auto svc = MakeQuiet();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for each row, because a refusal empties it and a console without an instance id
    // sends no update.
    Set("access_instance_id", std::string("inst-1"));
    ops_.Clear();
    cloud_->Fail("UpdateBillingSetting", c.err);
    auto err = svc->ReviseConsoleSettings(ctx_);
    EXPECT_TRUE(capture_.Has("UpdateBillingSetting failed:"));
    EXPECT_EQ(Get("access_instance_id"), c.refused ? "" : "inst-1");
    // The pass check follows in every row, whether the update was refused or just failed.
    EXPECT_TRUE(Saw("CheckPassStatus"));
    EXPECT_FALSE(Saw("RegisterBillingSetting"));
    if (c.refused) {
      EXPECT_FALSE(err) << "a refusal is dealt with by dropping the enrolment";
    } else {
      EXPECT_EQ(err.Text(), c.err.Text());
    }
  }
}

// The duplicate-instance refusal drops the id and enrols again; a failed
// enrolment is the revision's answer and no check follows it.
TEST_F(KeyvaneTransferTest, RevisionReenrolsOnADuplicateInstance) {
  auto svc = MakeQuiet();
  // Fails the update with the duplicate code, and the next line fails the enrolment it leads to.
  // The returned error can then be traced to one or the other.
  cloud_->Fail("UpdateBillingSetting", Refusal(kDuplicate));
  cloud_->Fail("FetchConsoleBasicSetting", lib::NewError("cloud down"));  // the enrolment cannot adopt
  auto err = svc->ReviseConsoleSettings(ctx_);
  ASSERT_TRUE(err) << "the enrolment's failure is returned";
  EXPECT_EQ(err.Text().find(kDuplicate), std::string::npos) << "the enrolment's error, not the refusal";
  EXPECT_TRUE(capture_.Has("RegisterBillingSetting failed: "));
  EXPECT_EQ(Get("access_instance_id"), "");
  const auto ops = Ops();
  const int enrol = At("RegisterBillingSetting");
  // The revision's own operations come before the enrolment, so its index must be above 0.
  ASSERT_GT(enrol, 0) << "re-enrolled";
  // Counted from the enrolment onwards, so that a check recorded earlier would not matter here.
  EXPECT_EQ(std::count(ops.begin() + enrol, ops.end(), "CheckPassStatus"), 0);
}

// With the enrolment succeeding, the duplicate refusal is fully dealt with: the revision returns
// no error and the pass check follows the enrolment.
TEST_F(KeyvaneTransferTest, RevisionChecksAfterASuccessfulReenrolment) {
  auto svc = MakeQuiet();
  cloud_->Fail("UpdateBillingSetting", Refusal(kDuplicate));
  cloud_->billing.AccessInstanceId = "inst-2";  // the enrolment adopts it
  auto err = svc->ReviseConsoleSettings(ctx_);
  ASSERT_FALSE(err) << err.Text();
  const auto ops = Ops();
  const int enrol = At("RegisterBillingSetting");
  ASSERT_GT(enrol, 0) << "re-enrolled";
  EXPECT_GT(std::count(ops.begin() + enrol, ops.end(), "CheckPassStatus"), 0);
}

// ---- logs

TEST_F(KeyvaneTransferTest, NoReaderKeyInTheLogs) {
  // Each value is unique and easy to find, and its position matches the setting it is stored under
  // below.
  const Strings secrets = {"SECRET-S00", "SECRET-S01", "SECRET-E00", "SECRET-E01", "SECRET-TCI", "SECRET-GOOGLE"};
  Set("apple_nfc_secure_key_00", secrets[0]);
  Set("apple_nfc_secure_key_01", secrets[1]);
  Set("apple_nfc_express_key_00", secrets[2]);
  Set("apple_nfc_express_key_01", secrets[3]);
  Set("apple_nfc_tci", secrets[4]);
  Set("google_pass_auth_key", secrets[5]);
  Set("console_serialno", std::string("SN-OLD"));
  auto svc = MakeQuiet();
  // A failing settings write in the revision, a transport failure and a
  // refusal of the transfer, an owner change.
  seam_->Arm("", 0, "leveldb");
  EXPECT_FALSE(svc->ReviseConsoleSettings(ctx_));
  cloud_->Fail("ConsoleTransfer", lib::NewError("dial tcp: connection refused"));
  EXPECT_FALSE(svc->HandlerConsoleTransfer(ctx_, std::nullopt, std::nullopt, std::nullopt));
  cloud_->Fail("UpdateBillingSetting", lib::NewError("i/o timeout"));
  EXPECT_TRUE(svc->ReviseConsoleSettings(ctx_));
  svc->checkOwnerChange();
  cloud_->Fail("ConsoleTransfer", Refusal("E_U_CONSOLE_NOT_FOUND"));
  // Puts back a serial that differs from the hardware's, so that this call triggers a transfer and
  // meets the refusal.
  Set("console_serialno", std::string("SN-OLD"));
  EXPECT_FALSE(svc->HandlerConsoleTransfer(ctx_, std::nullopt, std::nullopt, std::nullopt));
  // Runs the armed follow-ups now, so that their log lines are searched too; draining then lets
  // work still under way write its own.
  timers_->FireAll();
  svc->Drain();

  auto lines = capture_.Lines();
  // Without any captured line the search below would pass without having looked at anything.
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    // A secret could stand in the message or in a structured field, so both are joined into one
    // text before the search.
    std::string all = line.message;
    for (const auto& f : line.fields) all += " " + lib::log::FieldText(f.value);
    for (const auto& s : secrets) EXPECT_EQ(all.find(s), std::string::npos) << all;
  }
}

}  // namespace
}  // namespace service::keyvane_service::sync_test
