/*
 * Tests the controller at two levels: by calling its handlers directly, and by running them on the
 * real event server over an in-process bus. Fakes stand in for the services and record their calls
 * as short strings, so a test compares whole call sequences and not just counts. The fixture owns
 * the fakes, a fake clock and fake timers and hands them to a controller built by Make. Properties
 * and restoreStart are read by the controller at call time, so most tests change them without
 * building a new one. Timers fire when a test says so, which keeps the 30-minute cleanup delay out
 * of the run time.
 */
#include "internal/controller/event/access_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/event/models/topic.h"
#include "internal/event/pub/pub.h"
#include "internal/event/pubsub.h"
#include "internal/pkg/error/error.h"
#include "internal/pkg/halvex4/event_hub.h"
#include "internal/server/event/event_server.h"
#include "internal/service/fingerprint_service/fingerprint_service.h"
#include "internal/service/keyvane_service/keyvane_stand_in.h"
#include "internal/service/nfc_service/nfc_service.h"
#include "internal/service/pin_code_service/pin_code_service.h"
#include "internal/service/user_radidi_service/user_radidi_service.h"
#include "internal/spec/models/asset_action_request.h"
#include "internal/spec/models/asset_metric.h"
#include "internal/spec/models/asset_query_param.h"
#include "internal/spec/models/user_asset.h"
#include "internal/service/user_resource_cleanup_service/user_resource_cleanup_service.h"
#include "testing/fake_clock.h"
#include "testing/fake_timers.h"
#include "testing/fingerprint_service_stub.h"
#include "testing/log_capture.h"
#include "testing/recorder.h"
#include "testing/nfc_service_stub.h"
#include "testing/watchdog.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace controller::event {
namespace {

namespace models = ::event::models;
namespace keys = wrapper::prop::keys;
using model::bo::fingerprint_bo::Fingerprint;
using model::bo::tovel_bo::User;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// ---- fakes of the services the handlers call; each records its calls.

using Calls = testing_support::Recorder;

// Fails the first `failures` calls (every call with -1).
struct Failing {
  std::mutex mu;
  // Calls still to fail: 0 succeeds, a positive number counts down, a negative one fails for good.
  int failures = 0;
  lib::Error Next(std::string_view what) {
    std::lock_guard<std::mutex> lock(mu);
    if (failures == 0) return {};
    // Only a positive count goes down, so -1 stays -1. With failures = 1 the first call fails, the
    // count becomes 0 and the second call succeeds.
    if (failures > 0) --failures;
    return lib::NewError(std::string(what) + " failed");
  }
};

struct FakeNfc final : testing_support::NfcServiceStub {
  Calls calls;
  Failing fail;
  lib::Error BatchDeassignNfcByUserIds(const lib::Context&, const std::vector<std::string>& ids) override {
    // Records the first id and the size of the batch. "u-7/1" thus shows that the handler asked
    // for this user and no one else.
    calls.Add(ids.empty() ? "" : ids[0] + "/" + std::to_string(ids.size()));
    return fail.Next("nfc");
  }
  lib::Result<model::bo::nfc_bo::ListNfcResult> ListNfc(const lib::Context&,
                                                        const model::bo::nfc_bo::ListNfcRequest&) override {
    // Operations the handlers should not reach fail loudly, so an unexpected call shows up as an
    // error and not as an empty success.
    return lib::Fail(lib::NewError("not used here"));
  }
};

// Behaves like a small store: a successful deletion removes the fingerprint from held, so a second
// listing returns just what is left. The retry tests depend on this.
struct FakeFingerprints final : testing_support::FingerprintServiceStub {
  Calls lists, deletes;
  Failing listFail;
  std::vector<Fingerprint> held;
  std::map<std::string, int> deleteFailures;  // unique id -> failing calls left (-1: always)
  // Guards held and deleteFailures; the recorders and listFail are used outside it.
  std::mutex mu;

  lib::Result<std::vector<Fingerprint>> ListFingerprintsByUserIds(const lib::Context&,
                                                                  const std::vector<std::string>& ids) override {
    // The call is recorded before it may fail, so failed listings count too. at(0) throws on an
    // empty id list instead of reading past its end.
    lists.Add(ids.at(0));
    if (auto err = listFail.Next("list")) return lib::Fail(err);
    std::lock_guard<std::mutex> lock(mu);
    return held;
  }
  lib::Result<std::vector<Fingerprint>> ListFingerprint(const lib::Context&, bool) override {
    return lib::Fail(lib::NewError("not used here"));
  }
  lib::Error DeleteFingerprint(const lib::Context&, const std::string& id, bool autoDelete) override {
    // The "/auto" suffix appears when autoDelete is true. Expectations on bare ids such as "fp-1"
    // therefore also check that the handler passes false.
    deletes.Add(id + (autoDelete ? "/auto" : ""));
    std::lock_guard<std::mutex> lock(mu);
    auto it = deleteFailures.find(id);
    // A missing entry and a count of 0 both mean the deletion works. A positive count is used up
    // one call at a time, while -1 keeps the fingerprint undeletable.
    if (it != deleteFailures.end() && it->second != 0) {
      if (it->second > 0) --it->second;
      return lib::NewError("device busy");
    }
    // Erasing an id that is not held changes nothing and still succeeds, which matches the
    // handler's expectation that deleting a missing fingerprint is no error.
    std::erase_if(held, [&](const Fingerprint& f) { return f.UniqueId == id; });
    return {};
  }
};

struct FakeUserRadidi final : service::user_radidi_service::UserRadidiService {
  Calls calls;
  // One counter serves both asset kinds, so with failures = 1 it is whichever of "license" and
  // "face" is called first that fails.
  Failing fail;
  lib::Error OnUserDeleted(const lib::Context&, const std::string& id, std::string_view kind) override {
    // The kind is part of the record because two handlers share this operation and could not be
    // told apart by the id.
    calls.Add(id + "/" + std::string(kind));
    return fail.Next("assignment");
  }
  // The other operations are not reached from the event handlers.
  lib::Result<service::user_radidi_service::UserAssets> AssignAsset(const lib::Context&,
                                                                    const spec::models::AssetActionRequest&,
                                                                    const std::string&, const std::string&,
                                                                    const std::optional<std::string>&) override {
    return lib::Fail(lib::NewError("not used here"));
  }
  lib::Result<service::user_radidi_service::UserAssets> DeAssignAsset(const lib::Context&, const std::string&,
                                                                      const std::string&,
                                                                      const spec::models::AssetActionRequest&) override {
    return lib::Fail(lib::NewError("not used here"));
  }
  lib::Error DeAssignByAssetType(const lib::Context&, const std::string&, const std::string&,
                                 const std::string&) override {
    return lib::NewError("not used here");
  }
  lib::Result<service::user_radidi_service::UserAssets> GetSubjectRadidi(
      const lib::Context&, const model::bo::user_radidi_bo::GetSubjectRadidiParams&) override {
    return lib::Fail(lib::NewError("not used here"));
  }
  lib::Result<service::user_radidi_service::UserAssets> ListAssignmentRadidi(
      const lib::Context&, const model::bo::user_radidi_bo::ListRadidiParams&) override {
    return lib::Fail(lib::NewError("not used here"));
  }
  lib::Result<service::user_radidi_service::UserAssets> ListRadidiByIDs(const lib::Context&,
                                                                        const spec::models::AssetQueryParam&,
                                                                        const std::optional<std::string>&) override {
    return lib::Fail(lib::NewError("not used here"));
  }
  lib::Result<spec::models::AssetMetric> GetRadidiMetric(const lib::Context&, const std::string&,
                                                         const std::optional<bool>&,
                                                         const std::optional<bool>&) override {
    return lib::Fail(lib::NewError("not used here"));
  }
  lib::Error RemoveUserAssignmentRadidi(const lib::Context&, const std::string&) override {
    return lib::NewError("not used here");
  }
  lib::Result<std::map<std::string, int64_t>> CountFingerprintsBySubjectIDs(const lib::Context&,
                                                                            const std::vector<std::string>&) override {
    return lib::Fail(lib::NewError("not used here"));
  }
};

// The stand-in answers every operation these tests do not watch.
struct FakeKeyvane final : service::keyvane_service::KeyvaneServiceStandIn {
  // The overridden operations share one recorder, so the order between creation, update, deletion
  // and transfer is visible as well.
  Calls calls;
  lib::Error transferErr;
  service::keyvane_service::ConsoleTransfer transfer;  // the answer when transferErr is empty
  lib::Error OnUserCreated(const lib::Context&, const User& u, const ::event::MessagePtr& msg) override {
    // Includes the message UUID to show that the handler passes on the original message and not a
    // new one.
    calls.Add("created/" + u.UserId + "/" + msg->UUID);
    return {};
  }
  lib::Error OnUserUpdated(const lib::Context&, const std::vector<model::co::user_co::User>& users,
                           const ::event::MessagePtr&) override {
    std::string s = "updated";
    // Appends every id in list order, duplicates included, so a dropped or reordered user changes
    // the string.
    for (const auto& u : users) s += "/" + u.UserId;
    calls.Add(s);
    return {};
  }
  lib::Error OnUserDeleted(const lib::Context&, const User& u, const ::event::MessagePtr&) override {
    calls.Add("deleted/" + u.UserId);
    return {};
  }
  lib::Result<service::keyvane_service::ConsoleTransfer> HandlerConsoleTransfer(
      const lib::Context&, const std::optional<std::string>& consoleId, const std::optional<std::string>& serialNo,
      const std::optional<std::string>& instanceId) override {
    // A plain "transfer" proves that all three identifiers were left empty; any one of them would
    // add "/given".
    calls.Add(std::string("transfer") + (consoleId || serialNo || instanceId ? "/given" : ""));
    if (transferErr) return lib::Fail(transferErr);
    return transfer;
  }
};

struct FakePinCodes final : service::pin_code_service::PinCodeService {
  Calls calls;
  Failing fail;
  lib::Error DeletePinCodeByUserId(const lib::Context&, const std::string& id) override {
    calls.Add(id);
    return fail.Next("pin");
  }
  lib::Result<spec::models::CommonAssetCheckData> CheckPinCodeExists(const lib::Context&, const std::string&) override {
    return lib::Fail(lib::NewError("not used here"));
  }
  lib::Result<service::pin_code_service::CreatedPinCode> CreatePinCode(
      const lib::Context&, spec::models::CreateCommonAssetRequest&) override {
    return lib::Fail(lib::NewError("not used here"));
  }
};

// Key of a value put into the handler's context, used to check that the value is still there in
// the context the cleanup receives.
const lib::ContextKey<std::string> kTraceKey;

struct FakeCleanup final : service::user_resource_cleanup_service::UserResourceCleanupService {
  std::mutex mu;
  // Keeps the contexts themselves and not a count, so a test can look at cancellation, deadline
  // and values after the run.
  std::vector<lib::Context> runs;
  lib::Error err;
  lib::Error CleanUserResources(const lib::Context& ctx) override {
    std::lock_guard<std::mutex> lock(mu);
    // Recorded before err is returned, so a failing cleanup still counts as a run.
    runs.push_back(ctx);
    return err;
  }
  size_t Runs() {
    std::lock_guard<std::mutex> lock(mu);
    return runs.size();
  }
};

struct Published {
  std::string topic;
  std::string json;
};

struct RecordingPub final : ::event::pub::EventPub {
  std::mutex mu;
  std::vector<Published> seen;
  lib::Error err;
  lib::Error Pub(const lib::Context&, std::string_view topic, const ::event::pub::Payload& payload) override {
    // Encoding happens before the lock is taken. If it fails, the error text is stored in place of
    // the JSON, and the test's comparison then shows the reason.
    auto json = payload.Encode();
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back({std::string(topic), json ? *json : json.error().Text()});
    // The message is recorded even when err is set, so a test can tell "tried and failed" from
    // "did not publish".
    return err;
  }
  // Returns a copy made under the lock, so the caller can go through it without holding the mutex.
  std::vector<Published> Items() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }
};

::event::MessagePtr Msg(std::string_view topic, std::string payload) {
  // The counter is shared by all tests in the process, so message ids are distinct but their
  // numbers depend on which tests ran before; compare with the message's UUID instead of a
  // literal.
  static int n = 0;
  auto m = ::event::NewMessage("msg-" + std::to_string(++n), std::move(payload));
  m->Metadata["topic"] = std::string(topic);
  return m;
}

// Each test gets its own fixture with new fakes. The controller shares ownership of them, so a
// test can go on inspecting a fake after the controller has been replaced.
class AccessControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }

  // Can be called again within a test: the new controller starts with no cleanup pending, while
  // the fakes keep what they recorded so far.
  void Make() {
    AccessControllerOptions o;
    o.props = props;
    // Captures the fixture and not the current value, so setting restoreStart later affects a
    // controller that already exists.
    o.restoreStart = [this] { return restoreStart; };
    o.clock = clock;
    o.timers = timers;
    ctrl = NewAccessController(nfc, fps, assign, keyvane, pins, pub, cleanup, o);
  }

  // Takes effect at once, because the controller and the server share this props object.
  void SetProp(std::string_view key, wrapper::prop::Value v) { props->Set(key, std::move(v)); }
  // The real event server over the bus with this controller, its waits not
  // slept; the caller runs it.
  server::event::EventServerPtr NewServer(::event::PubSubPtr bus = ::event::NewGoChannelPubSub()) {
    server::event::EventServerOptions o;
    // Server and controller must read the same properties, as the server's set of handlers depends
    // on kUserEventEnabled too.
    o.props = props;
    o.sleeper = std::make_shared<testing_support::FakeSleeper>();
    o.isTesting = [] { return true; };
    return server::event::NewEventServer(std::move(bus), EventControllers{ctrl}, pkg::halvex4::NewHub(), o);
  }

  // Runs every entry of the topic on the message, as the event server would
  // (each its own subscriber); the errors in entry order.
  std::vector<lib::Error> Deliver(std::string_view topic, const std::string& payload) {
    std::vector<lib::Error> errs;
    // One message goes to all matching entries, so they see the same UUID and payload. A failing
    // entry does not stop the loop: six "user_deleted" entries give six results.
    auto msg = Msg(topic, payload);
    for (const auto& e : ctrl->ProvideEventHandlers())
      if (e.Topic == topic) errs.push_back(e.Handler->HandlerFunc().Func(msg));
    return errs;
  }

  // The payload argument stays empty because the handler decodes the message text itself. The
  // default context carries no value or cancellation.
  lib::Error Restore(const std::string& payload, lib::Context ctx = {}) {
    return ctrl->OnBackupRestore(ctx, std::nullopt, Msg("message_box_backup_restore", payload));
  }

  testing_support::LogCapture logs;
  std::shared_ptr<wrapper::prop::PropsImpl> props = std::make_shared<wrapper::prop::PropsImpl>();
  std::shared_ptr<testing_support::FakeClock> clock = std::make_shared<testing_support::FakeClock>();
  // Off by default, so restore tests that care about the cleanup alone publish nothing.
  bool restoreStart = false;
  std::shared_ptr<testing_support::FakeTimers> timers = std::make_shared<testing_support::FakeTimers>();
  std::shared_ptr<FakeNfc> nfc = std::make_shared<FakeNfc>();
  std::shared_ptr<FakeFingerprints> fps = std::make_shared<FakeFingerprints>();
  std::shared_ptr<FakeUserRadidi> assign = std::make_shared<FakeUserRadidi>();
  std::shared_ptr<FakeKeyvane> keyvane = std::make_shared<FakeKeyvane>();
  std::shared_ptr<FakePinCodes> pins = std::make_shared<FakePinCodes>();
  std::shared_ptr<RecordingPub> pub = std::make_shared<RecordingPub>();
  std::shared_ptr<FakeCleanup> cleanup = std::make_shared<FakeCleanup>();
  AccessControllerPtr ctrl;
};

// Pins the order other tests here build on: they index the six deletion results and take the
// fingerprint handler from the end of the list.
TEST_F(AccessControllerTest, EntriesInRegistrationOrderWithDistinctNames) {
  std::vector<std::string> topics, names;
  for (const auto& e : ctrl->ProvideEventHandlers()) {
    topics.push_back(e.Topic);
    names.push_back(e.Handler->HandlerFunc().Name);
  }
  EXPECT_THAT(topics, ElementsAre("user_created", "user_updated", "user_deleted", "user_deleted", "user_deleted",
                                  "user_deleted", "user_deleted", "user_deleted"));
  // A duplicate name would collapse in the set and make it smaller than the list, which has eight
  // entries.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << "router handler names clash";
}

TEST_F(AccessControllerTest, UserDeletedReachesEachServiceOnce) {
  fps->held = {{.UniqueId = "fp-1", .UserId = "u-7"}, {.UniqueId = "fp-2", .UserId = "u-7"}};
  auto errs = Deliver("user_deleted", R"({"unique_id":"u-7","full_name":"Ann Lee"})");
  // One result per deletion entry. ASSERT and not EXPECT, because the count has to hold before the
  // results mean anything.
  ASSERT_EQ(errs.size(), 6u);
  for (const auto& e : errs) EXPECT_FALSE(e) << e.Text();
  EXPECT_THAT(nfc->calls.Items(), ElementsAre("u-7/1"));
  EXPECT_THAT(keyvane->calls.Items(), ElementsAre("deleted/u-7"));
  // The two assignment calls come in registration order, since Deliver runs the entries one after
  // another.
  EXPECT_THAT(assign->calls.Items(), ElementsAre("u-7/license", "u-7/face"));
  EXPECT_THAT(pins->calls.Items(), ElementsAre("u-7"));
  EXPECT_THAT(fps->deletes.Items(), ElementsAre("fp-1", "fp-2"));
}

TEST_F(AccessControllerTest, UserDeletedHandlersFailOnTheirOwn) {
  // The card service fails for good while the assignment service fails once, so permanent and
  // single failures are covered side by side.
  nfc->fail.failures = -1;
  assign->fail.failures = 1;  // the licence plates, the first assignment call
  auto errs = Deliver("user_deleted", R"({"unique_id":"u-7"})");
  ASSERT_EQ(errs.size(), 6u);
  // Results follow registration order: 0 nfc, 1 keyvane, 2 license, 3 face, 4 pin code, 5
  // fingerprint. License uses up the single assignment failure, so face at index 3 succeeds.
  EXPECT_THAT(errs[0].Text(), HasSubstr("nfc failed"));
  EXPECT_FALSE(errs[1]);
  EXPECT_THAT(errs[2].Text(), HasSubstr("assignment failed"));
  EXPECT_FALSE(errs[3]);
  EXPECT_FALSE(errs[4]);
  EXPECT_FALSE(errs[5]);
  // The handlers registered after the failing ones were still called.
  EXPECT_THAT(pins->calls.Items(), ElementsAre("u-7"));
  EXPECT_THAT(fps->lists.Items(), ElementsAre("u-7"));
}

// A deletion without a valid user id reaches no service: each of the six
// handlers refuses it (and the server retries, then drops it).
TEST_F(AccessControllerTest, UserDeletedWithoutAValidUserIdRemovesNothing) {
  // This fingerprint has no UserId, so it belongs to the kind of unassigned credential that a
  // deletion with a bad id could sweep away.
  fps->held = {{.UniqueId = "fp-1"}};
  // Covers a missing id, an empty one and "0". The last comes with a name, to show that other
  // fields do not make up for an unusable id.
  for (const std::string payload : {R"({})", R"({"unique_id":""})", R"({"unique_id":"0","full_name":"Nobody"})"}) {
    SCOPED_TRACE(payload);
    logs.Clear();
    auto errs = Deliver("user_deleted", payload);
    ASSERT_EQ(errs.size(), 6u);
    for (const auto& e : errs) {
      ASSERT_TRUE(e);
      // The error code is checked rather than the text, so rewording the message does not break
      // the test.
      EXPECT_TRUE(pkg::error::CodeIs(pkg::error::CODE_PARAMS_INVALID, e)) << e.Text();
    }
    // The log is cleared for each payload, so 6 means one warning per deletion entry for this
    // payload alone.
    EXPECT_EQ(logs.Count("user_deleted without a valid user id, nothing removed: "), 6u);
  }
  // Checked after the loop, so it covers all three payloads at once.
  EXPECT_THAT(nfc->calls.Items(), IsEmpty());
  EXPECT_THAT(keyvane->calls.Items(), IsEmpty());
  EXPECT_THAT(assign->calls.Items(), IsEmpty());
  EXPECT_THAT(pins->calls.Items(), IsEmpty());
  EXPECT_THAT(fps->lists.Items(), IsEmpty());
  EXPECT_THAT(fps->deletes.Items(), IsEmpty());
}

TEST_F(AccessControllerTest, FingerprintFailuresAreNamedAndTheRetryFinishesTheJob) {
  fps->held = {{.UniqueId = "fp-1"}, {.UniqueId = "fp-2"}, {.UniqueId = "fp-3"}};
  // fp-2 sits between two that succeed, which shows both that earlier work is kept and that later
  // work still happens.
  fps->deleteFailures["fp-2"] = 1;
  // The fingerprint entry is registered last. Adding an entry behind it would make this test run a
  // different handler.
  auto handler = ctrl->ProvideEventHandlers().back();
  ASSERT_EQ(handler.Topic, "user_deleted");
  auto msg = Msg("user_deleted", R"({"unique_id":"u-9"})");

  lib::Error first = handler.Handler->HandlerFunc().Func(msg);
  EXPECT_THAT(first.Text(), HasSubstr("fp-2"));
  EXPECT_THAT(first.Text(), HasSubstr("device busy"));
  // The error should name what is left, not what was deleted; fp-1 is already gone.
  EXPECT_THAT(first.Text(), ::testing::Not(HasSubstr("fp-1")));
  EXPECT_EQ(logs.Count("failed to delete fingerprint: device busy"), 1u);
  EXPECT_THAT(fps->deletes.Items(), ElementsAre("fp-1", "fp-2", "fp-3")) << "one failure does not stop the rest";

  // The retry lists again and deletes only what is left.
  EXPECT_FALSE(handler.Handler->HandlerFunc().Func(msg));
  // The first attempt tries all three and leaves fp-2 in the store. The second listing returns
  // fp-2 alone, so one more deletion follows: four calls in total.
  EXPECT_THAT(fps->deletes.Items(), ElementsAre("fp-1", "fp-2", "fp-3", "fp-2"));
  EXPECT_THAT(fps->lists.Items(), ElementsAre("u-9", "u-9"));
}

TEST_F(AccessControllerTest, FingerprintListingFailureIsTheError) {
  // With the listing failing there is no work list, so the handler has to stop before any
  // deletion.
  fps->listFail.failures = -1;
  auto handler = ctrl->ProvideEventHandlers().back();
  lib::Error err = handler.Handler->HandlerFunc().Func(Msg("user_deleted", R"({"unique_id":"u-9"})"));
  EXPECT_THAT(err.Text(), HasSubstr("list failed"));
  EXPECT_THAT(fps->deletes.Items(), IsEmpty());
}

TEST_F(AccessControllerTest, UserCreatedAndUpdatedGoToThePassService) {
  // Built here and not through Deliver because the expectation below needs the message's UUID.
  auto created = Msg("user_created", R"({"unique_id":"u-1"})");
  for (const auto& e : ctrl->ProvideEventHandlers())
    if (e.Topic == "user_created") {
      EXPECT_FALSE(e.Handler->HandlerFunc().Func(created));
    }
  // The same user appears twice to show that the list is passed on without removing duplicates,
  // which is why "updated/u-1/u-1" is expected. ElementsAre with one empty error also checks that
  // the topic has a single entry.
  EXPECT_THAT(Deliver("user_updated", R"([{"unique_id":"u-1","status":"ACTIVE"},{"unique_id":"u-1"}])"),
              ElementsAre(lib::Error()));
  EXPECT_THAT(keyvane->calls.Items(), ElementsAre("created/u-1/" + created->UUID, "updated/u-1/u-1"));
}

// Payloads that decode into nothing (null) do nothing; payloads of the wrong
// shape fail, so the server retries and then drops them.
TEST_F(AccessControllerTest, PayloadShapes) {
  struct Case {
    std::string topic, payload;
    bool fails;
  } cases[] = {
      {"user_created", "null", false},
      {"user_updated", "null", false},
      {"user_deleted", "null", false},
      {"user_updated", R"({"unique_id":"u-1"})", true},  // one object instead of the list
      {"user_created", R"([{"unique_id":"u-1"}])", true},
      {"user_deleted", R"("u-1")", true},
      {"user_deleted", "", true},
      {"user_deleted", R"({"unique_id":7})", true},
  };
  // A "user_deleted" case yields six results and each must match, so a wrong shape has to fail in
  // every deletion handler, not just in one.
  for (const auto& c : cases) {
    for (const auto& err : Deliver(c.topic, c.payload)) EXPECT_EQ(static_cast<bool>(err), c.fails) << c.topic << " " << c.payload;
  }
  // Holds for the null payloads and the malformed ones alike: neither kind may reach a service.
  EXPECT_THAT(nfc->calls.Items(), IsEmpty());
  EXPECT_THAT(keyvane->calls.Items(), IsEmpty());
  EXPECT_THAT(assign->calls.Items(), IsEmpty());
  EXPECT_THAT(pins->calls.Items(), IsEmpty());
  EXPECT_THAT(fps->lists.Items(), IsEmpty());
}

// The payload varies along with the mode to show that it has no influence, not even when it is a
// list or asks for force.
TEST_F(AccessControllerTest, AccessStartByMode) {
  struct Case {
    std::string serve, payload;
    bool publishes;
  } cases[] = {
      {"", "null", true},
      {"", R"({"force":true,"reason":"other"})", true},
      {"standalone", "[]", true},
      {"brellin", "null", false},
      {"Brellin", "null", true},  // the mode is matched exactly
  };
  for (const auto& c : cases) {
    SetProp(keys::kUserAssetServe, c.serve);
    // Emptied for each case because the publisher is shared by the whole table.
    pub->seen.clear();
    EXPECT_FALSE(ctrl->OnAccessStart({}, std::nullopt, Msg("message_box_access_started", c.payload)));
    if (c.publishes) {
      ASSERT_EQ(pub->Items().size(), 1u) << c.serve;
      EXPECT_EQ(pub->Items()[0].topic, "trigger_access_migration");
      // The same JSON is expected for every publishing case, including the one whose payload says
      // force true and reason "other".
      EXPECT_EQ(pub->Items()[0].json, R"({"reason":"access start","force":false})");
    } else {
      EXPECT_THAT(pub->Items(), IsEmpty()) << c.serve;
    }
  }
}

TEST_F(AccessControllerTest, AccessStartSwallowsAClosedBus) {
  // The handler must report success although publishing failed; the recorded item below proves
  // that it did try.
  pub->err = lib::NewError("Pub/Sub closed");
  EXPECT_FALSE(ctrl->OnAccessStart({}, std::nullopt, Msg("message_box_access_started", "{}")));
  EXPECT_EQ(pub->Items().size(), 1u);
}

// Every combination of keys and states, restore start, user events and mode.
TEST_F(AccessControllerTest, BackupRestoreMatrix) {
  struct Payload {
    std::string json;
    // What the test expects IsComplete to say for each item, written out by hand so the table does
    // not lean on the code it checks.
    bool usersComplete, accessComplete;
  } payloads[] = {
      {R"({"SERVICE.USERS":{"percentage":100,"state":"completed"}})", true, false},
      {R"({"CONTROLLER.ACCESS":{"percentage":100,"state":"completed"}})", false, true},
      {R"({"SERVICE.USERS":{"state":"completed"},"CONTROLLER.ACCESS":{"state":"completed"}})", true, true},
      {R"({"SERVICE.USERS":{"percentage":100,"state":"Completed"}})", false, false},
      {R"({"SERVICE.USERS":{"percentage":60,"state":"running"}})", false, false},
      {R"({"SERVICE.USERS":null,"CONTROLLER.ACCESS":null})", false, false},
      {R"({"SERVICE.OTHER":{"state":"completed"}})", false, false},
      {R"({})", false, false},
      {"null", false, false},
  };
  // Nine payloads times eight switch settings make 72 combinations. "Completed" with a capital is
  // not complete, while a missing percentage does not matter. Null items, an unknown key, an empty
  // object and a null payload all decode and do nothing.
  for (const auto& p : payloads) {
    for (bool restore : {false, true}) {
      for (bool userEvents : {false, true}) {
        for (bool brellin : {false, true}) {
          SCOPED_TRACE(p.json + " restore_start=" + std::to_string(restore) + " user.event.enabled=" +
                       std::to_string(userEvents) + " brellin=" + std::to_string(brellin));
          restoreStart = restore;
          SetProp(keys::kUserEventEnabled, userEvents);
          SetProp(keys::kUserAssetServe, brellin ? "brellin" : "");
          pub->seen.clear();
          keyvane->calls.Clear();
          // Needed because a cleanup scheduled in the previous round would still be pending, and
          // the old controller would skip the new one.
          Make();  // a fresh controller: nothing pending

          EXPECT_FALSE(Restore(p.json));

          // Neither the user-event switch nor the mode appears here: restore data and transfer
          // depend on the users item and the restore start alone.
          const bool restored = p.usersComplete && restore;
          if (restored) {
            ASSERT_EQ(pub->Items().size(), 1u);
            EXPECT_EQ(pub->Items()[0].topic, "restore_data");
            // The fake clock stands at this many seconds, so the value also shows that the event
            // is stamped in seconds.
            EXPECT_EQ(pub->Items()[0].json, R"({"timestamp":1700000000})");
            EXPECT_THAT(keyvane->calls.Items(), ElementsAre("transfer"));
          } else {
            EXPECT_THAT(pub->Items(), IsEmpty());
            EXPECT_THAT(keyvane->calls.Items(), IsEmpty());
          }
          // Either key is enough, but the feature switch must be on and the mode must not be
          // "brellin". With both keys complete the expected number of timers is still 1.
          const bool schedules = (p.usersComplete || p.accessComplete) && userEvents && !brellin;
          EXPECT_EQ(timers->Delays().size(), schedules ? 1u : 0u);
          // The fake timers outlive the controller, so a leftover timer would be counted in the
          // next round.
          timers->Clear();
        }
      }
    }
  }
}

TEST_F(AccessControllerTest, BackupRestoreThatDoesNotDecodeFails) {
  // A list, a string where an item belongs, a bare number and an empty text: each is an error,
  // unlike "null" or {} in the matrix above.
  for (std::string payload : {"[1,2]", R"({"SERVICE.USERS":"completed"})", "7", ""}) {
    lib::Error err = Restore(payload);
    EXPECT_TRUE(err) << payload;
  }
  // One warning per payload, so the decoding problem is both returned and logged.
  EXPECT_EQ(logs.Count("Unmarshal data failed"), 4u);
}

TEST_F(AccessControllerTest, ConsoleTransferFailureIsOnlyLogged) {
  restoreStart = true;
  keyvane->transferErr = lib::NewError("cloud refused");
  // Success is expected because the restore message must not be delivered again just for a failed
  // transfer.
  EXPECT_FALSE(Restore(R"({"SERVICE.USERS":{"state":"completed"}})"));
  EXPECT_TRUE(logs.Has("HandlerConsoleTransfer after self-restore failed: cloud refused"));
}

// The moved passes reach the restore road: their ids are logged, and a read
// that failed after the cloud moved them is a warning naming the site.
TEST_F(AccessControllerTest, ConsoleTransferResultIsLogged) {
  restoreStart = true;
  keyvane->transfer.Site = "HQ";
  // Two passes, so the log line also shows how several ids are joined and that their order is
  // kept.
  keyvane->transfer.Passes.resize(2);
  keyvane->transfer.Passes[0].UniqueId = "p1";
  keyvane->transfer.Passes[1].UniqueId = "p2";
  EXPECT_FALSE(Restore(R"({"SERVICE.USERS":{"state":"completed"}})"));
  EXPECT_TRUE(logs.Has("HandlerConsoleTransfer after self-restore: site:HQ, transferPasses:[p1 p2]"));

  // Without clearing, the "transferPasses" line of the first run would break the last check.
  logs.Clear();
  keyvane->transfer.Passes.clear();
  // The transfer result itself is a success here; only the reading of the passes failed, so the
  // handler takes the warning branch and lists no ids.
  keyvane->transfer.PassesErr = lib::NewError("read failed");
  EXPECT_FALSE(Restore(R"({"SERVICE.USERS":{"state":"completed"}})"));
  EXPECT_TRUE(logs.Has("HandlerConsoleTransfer after self-restore: site:HQ, moved passes unreadable: read failed"));
  EXPECT_FALSE(logs.Has("transferPasses"));
}

TEST_F(AccessControllerTest, CleanupDelayFollowsDebugLogging) {
  SetProp(keys::kUserEventEnabled, true);
  SetProp(keys::kLogDebug, false);
  EXPECT_FALSE(Restore(R"({"CONTROLLER.ACCESS":{"state":"completed"}})"));
  // ElementsAre with one element checks the delay and that exactly one timer was started.
  EXPECT_THAT(timers->Delays(), ElementsAre(std::chrono::minutes(30)));
  // Firing also clears the pending flag. Without it the second restore below would be skipped and
  // its shorter delay would not be seen.
  timers->FireAll();

  SetProp(keys::kLogDebug, true);
  EXPECT_FALSE(Restore(R"({"CONTROLLER.ACCESS":{"state":"completed"}})"));
  // The 30-minute timer has fired and is no longer listed, so the 60 seconds stand alone.
  EXPECT_THAT(timers->Delays(), ElementsAre(std::chrono::seconds(60)));
}

// One cleanup waits at a time; once it has fired the next event schedules again.
TEST_F(AccessControllerTest, OneCleanupPendingAtATime) {
  SetProp(keys::kUserEventEnabled, true);
  const std::string both = R"({"SERVICE.USERS":{"state":"completed"},"CONTROLLER.ACCESS":{"state":"completed"}})";
  // Its two complete keys ask for a cleanup twice: the first starts the timer, the second is
  // skipped and logged.
  EXPECT_FALSE(Restore(both));
  EXPECT_FALSE(Restore(R"({"CONTROLLER.ACCESS":{"state":"completed"}})"));
  EXPECT_EQ(timers->Delays().size(), 1u);
  // One skip comes from the second key of the first payload, the other from the second restore.
  EXPECT_EQ(logs.Count("already scheduled"), 2u);

  timers->FireAll();
  // Three requests ended in one run.
  EXPECT_EQ(cleanup->Runs(), 1u);
  EXPECT_FALSE(Restore(both));
  // Again one timer for two complete keys, now because the flag was released when the first timer
  // fired.
  EXPECT_EQ(timers->Delays().size(), 1u);
  timers->FireAll();
  EXPECT_EQ(cleanup->Runs(), 2u);
}

TEST_F(AccessControllerTest, CleanupRunsDetachedFromTheHandlersContext) {
  SetProp(keys::kUserEventEnabled, true);
  // Also makes the cleanup fail, since with no handler left to return the error the log is where
  // it must appear.
  cleanup->err = lib::NewError("CleanUserResources already running");
  // The context carries a value and can be cancelled, so the test can tell what Detach keeps from
  // what it drops.
  auto [ctx, cancel] = lib::Context().WithValue(kTraceKey, std::string("trace-1")).WithCancel();
  EXPECT_FALSE(Restore(R"({"SERVICE.USERS":{"state":"completed"}})", ctx));
  // Cancelled before the timer fires. If the handler's context were used as it is, the cleanup
  // would receive one that is already done.
  cancel();  // the handler is long done when the timer fires
  timers->FireAll();
  ASSERT_EQ(cleanup->Runs(), 1u);
  const lib::Context& got = cleanup->runs[0];
  EXPECT_FALSE(got.Done());
  EXPECT_FALSE(got.Deadline().has_value());
  // Asserted before the value is dereferenced on the next line.
  ASSERT_NE(got.Value(kTraceKey), nullptr);
  EXPECT_EQ(*got.Value(kTraceKey), "trace-1");
  EXPECT_TRUE(logs.Has("CleanUserResources after backup restore failed: CleanUserResources already running"));
}

// This controller's entries on the real event server: one router handler per
// internal topic (none of them a user or message-box topic, so nothing is
// chained onto them), the two message-box handlers and, with user events on,
// the eight user-lifecycle ones; the six "user_deleted" handlers stay apart
// because their names differ.
TEST_F(AccessControllerTest, RouterHandlersOfThisControllerWithAndWithoutUserEvents) {
  // Ends a hung run after 30 seconds, as the server thread would otherwise block the join below.
  testing_support::Watchdog dog("router-handlers", 30s);
  struct Case {
    bool userEvents;
    // 33 is 31 internal topics plus the two message-box handlers; switching user events on adds
    // the eight lifecycle entries and gives 41.
    size_t count;
  } cases[] = {{false, 33}, {true, 41}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userEvents);
    SetProp(keys::kUserEventEnabled, c.userEvents);
    std::vector<std::string> want;
    // Router names have the form topic, dash, handler name. For internal topics nothing follows
    // the dash.
    for (std::string_view t : models::InternalEvents) want.push_back(std::string(t) + "-");
    want.push_back("message_box_access_started-OnAccessStart");
    want.push_back("message_box_backup_restore-OnBackupRestore");
    if (c.userEvents) {
      want.push_back("user_created-OnUserCreated");
      want.push_back("user_updated-OnUserUpdated");
      for (std::string n : {"Nfc", "Keyvane", "License", "Face", "PinCode", "Fingerprint"})
        want.push_back("user_deleted-OnUserDeleted" + n);
    }
    // The full list is compared element by element below, so the expected names have to be in the
    // server's sorted order.
    std::sort(want.begin(), want.end());

    auto server = NewServer();
    lib::Error runErr;
    // Run stays in its thread until Shutdown. runErr is written there, so it may be read only
    // after the join.
    std::thread runner([&] { runErr = server->Run({}); });
    // Handlers start in name order, so a surplus one would show before the last expected one.
    for (int i = 0; i < 5000 && server->HandlerNames().size() < c.count; ++i) std::this_thread::sleep_for(1ms);
    // Checked before the names, so a wrong number is reported plainly next to the longer list
    // difference.
    EXPECT_EQ(server->HandlerNames().size(), c.count);
    EXPECT_EQ(server->HandlerNames(), want);
    // Has to come before the join, which would otherwise wait for a server that is still running.
    EXPECT_FALSE(server->Shutdown({}));
    runner.join();
    EXPECT_FALSE(runErr) << runErr.Text();
  }
}

// The handlers on the real event server: each "user_deleted" handler is its
// own subscription, so the failing card handler is dropped alone, and the
// fingerprint handler's named failure makes the server's retry finish the job.
TEST_F(AccessControllerTest, UserDeletedThroughTheEventServer) {
  testing_support::Watchdog dog("through-server", 20s);
  SetProp(keys::kUserEventEnabled, true);
  // The card handler can never succeed, so it goes through all attempts and is dropped, while the
  // fingerprint handler needs a single retry.
  nfc->fail.failures = -1;
  fps->held = {{.UniqueId = "fp-1"}, {.UniqueId = "fp-2"}, {.UniqueId = "fp-3"}};
  fps->deleteFailures["fp-2"] = 1;

  auto bus = ::event::NewGoChannelPubSub();
  auto server = NewServer(bus);
  lib::Error runErr;
  std::thread runner([&] { runErr = server->Run({}); });
  // Polls for up to about five seconds until all 41 handlers are listed. Publishing earlier could
  // miss handlers that have not started.
  for (int i = 0; i < 5000 && server->HandlerNames().size() < 41; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(server->HandlerNames().size(), 41u);

  auto msg = ::event::NewMessage("del-1", R"({"unique_id":"u-5"})");
  // The topic is set in the metadata as well as in the publish call, as Msg does for the direct
  // tests.
  msg->Metadata["topic"] = "user_deleted";
  ASSERT_FALSE(bus->Publish("user_deleted", {msg}));
  // Four deletions: three in the first attempt and fp-2 again in the retry.
  ASSERT_TRUE(fps->deletes.WaitFor(4));
  // Four calls are the first attempt plus three retries, after which the server gives the message
  // up.
  ASSERT_TRUE(nfc->calls.WaitFor(4));
  ASSERT_TRUE(pins->calls.WaitFor(1));
  ASSERT_TRUE(keyvane->calls.WaitFor(1));
  ASSERT_TRUE(assign->calls.WaitFor(2));
  // The fourth card call is recorded before the server counts the drop, so the counter needs its
  // own wait.
  for (int i = 0; i < 5000 && server->Dropped() < 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(server->Shutdown({}));
  runner.join();
  EXPECT_FALSE(runErr);

  EXPECT_THAT(fps->deletes.Items(), ElementsAre("fp-1", "fp-2", "fp-3", "fp-2"));
  // Two listings prove that the retry ran the whole handler again and did not resume in the
  // middle.
  EXPECT_THAT(fps->lists.Items(), ElementsAre("u-5", "u-5"));
  EXPECT_EQ(nfc->calls.Items().size(), 4u);
  EXPECT_EQ(server->Dropped(), 1u) << "only the card handler gave up";
  EXPECT_THAT(pins->calls.Items(), ElementsAre("u-5"));
  EXPECT_THAT(keyvane->calls.Items(), ElementsAre("deleted/u-5"));
  // Unordered, because the license and face handlers are separate subscriptions here and may run
  // in either order, unlike under Deliver.
  EXPECT_THAT(assign->calls.Items(), UnorderedElementsAre("u-5/license", "u-5/face"));
  // The log names the topic, handler and message id, which is how a dropped deletion can be traced
  // to one service.
  EXPECT_TRUE(logs.Has("handler: user_deleted-OnUserDeletedNfc, message id: del-1 err: nfc failed"));
}

}  // namespace
}  // namespace controller::event
