// The activation report and the status notice, on the test database with the
// fake directory, the in-process pass cloud and a recording device service:
// who may report, what the cloud gets, when the device event goes out (and
// with which context), and which statuses a notice may write.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/error/error.h"
#include "internal/service/keyvane_service/keyvane_sync_fixture.h"
#include "internal/service/keyvane_service/keyvane_writes_fixture.h"
#include "testing/watchdog.h"

namespace service::keyvane_service::write_test {
namespace {

namespace icbo = model::bo::identity_cloud_bo;

// Drives ReportPassActivation and OnWalletNfcStatusChange against four seeded passes and compares
// what the cloud fake, the device recorder, the log and the rows hold afterwards. SetUp fills the
// database, and MakeActivation builds a service around the fixture's current fakes, so a test
// changes a fake first and builds the service after. The device event is posted from the service's
// queue, so a test must drain the service before it reads the recorder.
constexpr int64_t kActivationAt = kWriteNow - 3600;

class ActivationTest : public KeyvaneWritesTest {
 public:
  // The base may skip the test, and then nothing is seeded. "ghost" holds p9 but is not added to
  // the directory, and p0 has no user, so an unknown owner and an empty one can both be tried.
  void SetUp() override {
    KeyvaneWritesTest::SetUp();
    if (IsSkipped()) return;
    AddUser({.id = "u1", .userEmail = "ann@example.com"});
    AddUser({.id = "u2", .name = "Bo Ek"});
    Add({{.id = "p1", .status = "ACTIVE", .user = "u1", .name = "Ann card", .activated = kActivationAt},
         {.id = "p0", .status = "INACTIVE"},
         {.id = "p9", .status = "ACTIVE", .user = "ghost", .activated = kActivationAt},
         {.id = "p2", .status = "PENDING", .user = "u2"}});
    cloud_->orgName = "Acme";
    cloud_->activation.PassId = "wp-1";
    cloud_->activation.SignedUrl = "https://pass.example/activate?sig=1";
  }
  std::shared_ptr<KeyvaneServiceImpl> MakeActivation() {
    // The queued step posts nothing when the service has no device service, so the recorder is put
    // in through the adjust hook.
    return MakeWith({.adjust = [this](KeyvaneServiceDeps& d, KeyvaneServiceOptions&) { d.deviceService = devices_; }});
  }
  static icbo::PassActivationParams Report(std::string keyvaneId) {
    icbo::PassActivationParams p;
    p.KeyvaneId = std::move(keyvaneId);
    p.PassId = "wp-1";
    p.DeviceId = "dev-1";
    p.DeviceType = 1;
    p.DeviceName = "Phone";
    return p;
  }
  // The cloud operations called, in order.
  Strings CloudOps() {
    Strings out;
    for (const auto& c : cloud_->Calls()) out.push_back(c.op);
    return out;
  }
  // The report the cloud got, as JSON; "" when none.
  std::string Sent() {
    // The first report found is returned, which is enough because the table makes one call per new
    // cloud.
    for (const auto& c : cloud_->Calls())
      if (c.op == "ReportPassActivationToCloud") return c.args;
    return "";
  }

  // Kept for the whole test and shared by the services built in it, so its records must be cleared
  // between cases.
  std::shared_ptr<sync_test::SyncDevices> devices_ = std::make_shared<sync_test::SyncDevices>();
};

TEST_F(ActivationTest, Report) {
  struct Case {
    const char* name;
    std::string actor, pass;
    const char* failOp;  // a cloud operation that fails; none
    std::string error;   // "" for success
    Strings cloud;
    Strings profile;     // members the report's profile must hold; empty: no profile
    // Empty unless the cloud accepted the report, because the event is queued only after its
    // answer.
    Strings device;
  } cases[] = {
      {"an unknown pass", "u1", "nope", nullptr, "record not found", {}, {}, {}},
      {"another user's pass", "u2", "p1", nullptr, "no permission", {}, {}, {}},
      {"an empty reporter", "", "p1", nullptr, "no permission", {}, {}, {}},
      {"an empty reporter, a pass without user", "", "p0", nullptr, "no permission", {}, {}, {}},
      {"the owner",
       "u1",
       "p1",
       nullptr,
       "",
       {"GetVyrneOrgName", "ReportPassActivationToCloud"},
       {R"("name":"Ann Lee")", R"("email":"ann@example.com")", R"("employee_id":"E-u1")",
        R"("organization_name":"Acme")", R"("start_date":")"},
       {"event:keyvane:update"}},
      {"an owner the directory no longer knows",
       "ghost",
       "p9",
       nullptr,
       "",
       {"GetVyrneOrgName", "ReportPassActivationToCloud"},
       {},
       {"event:keyvane:update"}},
      {"no organisation name",
       "u1",
       "p1",
       "GetVyrneOrgName",
       "",
       {"GetVyrneOrgName", "ReportPassActivationToCloud"},
       {R"("name":"Ann Lee")", R"("organization_name":"")"},
       {"event:keyvane:update"}},
      {"a report the cloud refuses",
       "u1",
       "p1",
       "ReportPassActivationToCloud",
       "refused by the cloud",
       {"GetVyrneOrgName", "ReportPassActivationToCloud"},
       {R"("name":"Ann Lee")"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake drops the calls and the failure of the previous case.
    cloud_ = std::make_shared<testing_support::FakeIdentityCloudService>();
    cloud_->orgName = "Acme";
    cloud_->activation.PassId = "wp-1";
    // Failing the name lookup only leaves the organisation empty in the report, while failing the
    // report itself ends the call before the event is queued.
    if (c.failOp) cloud_->Fail(c.failOp, lib::NewError("refused by the cloud"));
    devices_->seen.Clear();
    logs_.Clear();
    auto svc = MakeActivation();
    auto r = svc->ReportPassActivation(ctx_, c.actor, Report(c.pass));
    svc->Drain();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->PassId, "wp-1");
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
    }
    EXPECT_EQ(CloudOps(), c.cloud);
    const std::string sent = Sent();
    for (const auto& m : c.profile) EXPECT_NE(sent.find(m), std::string::npos) << m << " not in " << sent;
    // Only the ghost case gets here with a report: the refusals send nothing, and a missing
    // directory user leaves the profile in place with null members.
    if (c.profile.empty() && !sent.empty()) {
      EXPECT_NE(sent.find(R"("user_profile":{"name":null,"email":null,)"), std::string::npos) << sent;
    }
    EXPECT_EQ(devices_->seen.Items(), c.device);
    // The owner's profile goes to the cloud, never to the log.
    for (const auto& m : logs_.Messages())
      for (const char* secret : {"Ann Lee", "ann@example.com", "E-u1"})
        EXPECT_EQ(m.find(secret), std::string::npos) << secret << " in: " << m;
  }
  // The refusal names both users and the pass.
  logs_.Clear();
  auto svc = MakeActivation();
  ASSERT_FALSE(svc->ReportPassActivation(ctx_, "u2", Report("p1")));
  EXPECT_EQ(logs_.Count("no permisison,actor_id:u2, wallet_user_id:u1,id:p1"), 1u);
  // The pass row is not changed by a report.
  EXPECT_EQ(Row("p1")->Status.String(), "ACTIVE");
}

TEST_F(ActivationTest, TheDeviceEventOutlivesTheRequest) {
  testing_support::Watchdog dog("ActivationTest device event", std::chrono::seconds(60));
  auto svc = MakeActivation();
  // The one worker is held by a reaction at its row write, so the event
  // waits until the request's context has ended.
  AddUser({.id = "u2", .status = "DEACTIVATED", .name = "Bo Ek"});
  // The gate stops an UPDATE on the pass table. The report below makes none, so it runs through
  // while the worker stays held.
  gate_->Arm("UPDATE", "user_radidi_keyvane");
  svc->OnKeyvaneUserChange(ctx_, "DEACTIVATED", "u2");
  // Waiting makes sure the worker is already stopped, so the event cannot run before the cancel.
  ASSERT_TRUE(gate_->WaitHeld());
  {
    auto [req, cancel] = lib::Context::Background().WithCancel();
    ASSERT_TRUE(svc->ReportPassActivation(req, "u1", Report("p1")));
    cancel();
  }
  gate_->Release();
  svc->Drain();
  // The event is posted with a context of its own, so the cancelled request context does not stop
  // it.
  EXPECT_EQ(devices_->seen.Items(), (Strings{"event:keyvane:update"}));
}

TEST_F(ActivationTest, StatusNotice) {
  auto svc = MakeActivation();
  // Reads the passes in the order p1, p0, p9, p2, which the expected lists follow: at the start
  // ACTIVE, INACTIVE, ACTIVE, PENDING.
  auto statuses = [&] {
    Strings out;
    for (const char* id : {"p1", "p0", "p9", "p2"}) out.push_back(Row(id)->Status.String());
    return out;
  };
  const Strings before = statuses();
  struct Case {
    const char* name;
    std::string status;
    Strings ids;
    bool refused;
    // Counts update statements, not changed rows: unknown ids still cost one statement that
    // matches nothing, while an empty list returns before the database.
    size_t writes;
    Strings after;
  } cases[] = {
      {"an empty list", "DISABLED", {}, false, 0, before},
      {"unknown ids", "DISABLED", {"nope", "none"}, false, 1, before},
      {"no status", "", {"p1", "p0"}, true, 0, before},
      {"not a pass status", "BROKEN", {"p1"}, true, 0, before},
      {"a lower-case status", "unlink", {"p1"}, true, 0, before},
      {"UNLINK", "UNLINK", {"p1", "p2", "nope"}, false, 1, {"UNLINK", "INACTIVE", "ACTIVE", "UNLINK"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the writes left from the seeding or the case before, so the count below belongs to
    // this call alone.
    seam_->TakeWrites();
    auto err = svc->OnWalletNfcStatusChange(ctx_, c.status, c.ids);
    if (c.refused) {
      EXPECT_TRUE(pkg::error::CodeIs(pkg::error::CODE_PARAMS_INVALID, err)) << err.Text();
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
    EXPECT_EQ(seam_->TakeWrites().size(), c.writes);
    EXPECT_EQ(statuses(), c.after);
  }
  // A notice writes Status alone, so p1 going from ACTIVE to UNLINK leaves nothing in
  // PreviousStatus.
  EXPECT_EQ(Row("p1")->PreviousStatus, "");
}

}  // namespace
}  // namespace service::keyvane_service::write_test
