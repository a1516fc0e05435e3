// Issuing passes and an administrator's changes of one pass, on the test
// database: what is stored, what the cloud is sent and what is announced.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/service/keyvane_service/keyvane_writes_fixture.h"
#include "internal/spec/restapi/operations/keyvane/keyvane.h"

namespace service::keyvane_service::write_test {
namespace {

namespace ops = spec::restapi::operations::keyvane;
namespace icbo = model::bo::identity_cloud_bo;

// Drives the service through its public calls and compares four traces of each: the stored rows,
// the writes counted by the seam, the requests seen by the cloud double and the published events.
// The doubles keep their state within a test, so counts are taken as differences or the records
// are emptied between steps. Failures are set on the doubles by method name and stay in force
// until replaced. Work that the service queues must be drained before its effects are checked.
Strings IdsOf(const kbo::WalletNfcs& nfcs) {
  Strings out;
  for (const auto& n : nfcs) out.push_back(n.UniqueId);
  return out;
}

// The card id is built from c.UniqueId because id has been moved from by then; "p1" gives
// "card-p1".
icbo::CreatedKeyvane Created(std::string id) {
  icbo::CreatedKeyvane c;
  c.UniqueId = std::move(id);
  c.CardId = "card-" + c.UniqueId;
  return c;
}

// The body is optional and must be created before the count is set. A params value without this
// step is the "no body" case below.
ops::CreateKeyvaneParams CreateOf(int64_t count) {
  ops::CreateKeyvaneParams p;
  p.Body.emplace();
  p.Body->Count = count;
  return p;
}

using IssueTest = KeyvaneWritesTest;

// ---- issuing

TEST_F(IssueTest, CreateStoresAndAnnouncesOnlyThePassesItStored) {
  auto svc = Make();
  // An empty answer, for a count the console does not bound.
  auto none = svc->CreateKeyvane(ctx_, CreateOf(-1));
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
  // The negative count still reached the cloud once: the service passes it on and does not refuse
  // it itself.
  ASSERT_EQ(cloud_->Calls().size(), 1u);
  EXPECT_NE(cloud_->Calls()[0].args.find(R"("quantity":-1,"is_auto_scaling":false)"), std::string::npos)
      << cloud_->Calls()[0].args;
  EXPECT_EQ(seam_->TakeWrites(), Strings{});
  EXPECT_EQ(pub_->Topics(), Strings{});

  cloud_->created = {Created("p1"), Created("p2"), Created("p3")};
  // Only the middle insert fails, which shows that the loop goes on after a failure and that the
  // order of the others is kept.
  seam_->RefuseInsertOf("p2");
  auto got = svc->CreateKeyvane(ctx_, CreateOf(3));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(IdsOf(*got), (Strings{"p1", "p3"}));
  EXPECT_EQ(pub_->Topics(), (Strings{"keyvane_create", "keyvane_create"}));
  // The second event is for p3, so the refused p2 was not announced in between.
  EXPECT_NE(pub_->seen.Items()[1].find(R"("unique_id":"p3")"), std::string::npos);
  EXPECT_EQ(logs_.Count("Create pass failed:insert refused by the seam"), 1u);
  EXPECT_FALSE(Row("p2"));
  auto p1 = Row("p1");
  ASSERT_TRUE(p1);
  EXPECT_EQ(p1->Status.String(), "INACTIVE");
  EXPECT_EQ(p1->CardId, "card-p1");
  EXPECT_EQ(p1->AccessInstanceId, "inst-1");
  EXPECT_EQ(p1->UserId, "");
  EXPECT_EQ(p1->OrganizationType, "");  // only automatic creation stores it
}

// The cases share one service and run in order, and what one arranges stays for the next. The
// missing instance id therefore comes last, as it would stop the cloud case before its call.
TEST_F(IssueTest, CreateRefusals) {
  auto svc = Make();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    ops::CreateKeyvaneParams params;
    std::string error, line;
    size_t cloudCalls;
  } cases[] = {
      {"no body", [] {}, ops::CreateKeyvaneParams{}, "param.Body is nil", "", 0},
      {"cloud fails", [&] { cloud_->Fail("CreateWalletCards", lib::NewError("cloud down")); }, CreateOf(2),
       "cloud down", "CreateWalletCards failed:cloud down", 1},
      {"not enrolled", [&] { ASSERT_FALSE(cfg_->SetString(ctx_, "access_instance_id", "")); }, CreateOf(2),
       "accessInstanceId not exist", "", 0},
  };
  // A pass is ready in the cloud double, so the absence of writes at the end comes from the
  // refusals and not from an empty answer.
  cloud_->created = {Created("p1")};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // The cloud's count runs on through all cases; only the difference belongs to this one.
    const size_t before = cloud_->Count("CreateWalletCards");
    logs_.Clear();
    auto got = svc->CreateKeyvane(ctx_, c.params);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
    EXPECT_EQ(cloud_->Count("CreateWalletCards") - before, c.cloudCalls);
    // An empty line means that the case expects no particular log line, so none is looked for.
    if (!c.line.empty()) {
      EXPECT_EQ(logs_.Count(c.line), 1u);
    }
  }
  EXPECT_EQ(seam_->TakeWrites(), Strings{});
}

// Each refused case has one wrong setting and leaves the other valid, so the error shown can come
// from that setting alone.
TEST_F(IssueTest, AutoCreateChecksTheCloudSettingsFirst) {
  auto svc = Make();
  cloud_->created = {Created("a1"), Created("a2")};
  struct Case {
    const char* name;
    std::string instance;
    int64_t scaling;
    std::string error, line;
  } refused[] = {
      {"auto scaling off", "inst-1", 0, "autoScaling is disable", "create pass failed autoScaling is disable"},
      {"another instance", "inst-2", 1, "accessInstanceId not equal", "CreateWalletNfcByAuto failed:accessInstanceId not equal"},
      {"no instance", "", 1, "accessInstanceId empty", "CreateWalletNfcByAuto failed:accessInstanceId empty"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    cloud_->billing.AccessInstanceId = c.instance;
    cloud_->billing.AutoScaling = c.scaling;
    logs_.Clear();
    auto got = svc->AutoCreateWalletNfc(ctx_, 2);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
    EXPECT_EQ(logs_.Count(c.line), 1u);
  }
  cloud_->Fail("FetchConsoleBasicSetting", lib::NewError("cloud down"));
  auto down = svc->AutoCreateWalletNfc(ctx_, 2);
  ASSERT_FALSE(down);
  EXPECT_EQ(logs_.Count("CreateWalletNfcByAuto failed:cloud down"), 1u);
  // Covers all four refusals so far, the three settings and the failed fetch: none of them ordered
  // passes.
  EXPECT_EQ(cloud_->Count("CreateWalletCards"), 0u);
  EXPECT_EQ(seam_->TakeWrites(), Strings{});

  // An empty error takes back the failure set above; without this the successful run would stop at
  // the settings.
  cloud_->Fail("FetchConsoleBasicSetting", lib::Error());
  cloud_->billing = {};
  cloud_->billing.AccessInstanceId = "inst-1";
  cloud_->billing.AutoScaling = 1;
  cloud_->billing.OrganizationType = "ENTERPRISE";
  auto got = svc->AutoCreateWalletNfc(ctx_, 2);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(IdsOf(*got), (Strings{"a1", "a2"}));
  // The settings are fetched before the passes are ordered, so the last recorded call is the order
  // itself.
  EXPECT_NE(cloud_->Calls().back().args.find(R"("quantity":2,"is_auto_scaling":true)"), std::string::npos);
  for (const char* id : {"a1", "a2"}) {
    auto row = Row(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->OrganizationType, "ENTERPRISE");
  }
}

// ---- administrator status changes

struct Change {
  const char* name;
  // The pass as it is stored before the change; fields not named keep the defaults of Pass.
  Pass pass;
  // Fills in the request. Fields it does not touch stay absent, which is not the same as empty:
  // the cases below also send an empty status and an empty reason.
  std::function<void(spec::models::UpdateKeyvaneRequest&)> ask;
  std::string error;  // empty: the change succeeds
  // Gets the fixture, the answer and the requests sent to the cloud. A refused change has no
  // answer, so its check is given a blank one.
  std::function<void(KeyvaneWritesTest&, const kbo::WalletNfc&, const std::vector<icbo::UpdateKeyvaneRequest>&)> check;
};

spec::models::Bundle AskBundle(std::string id, std::string status) {
  spec::models::Bundle b;
  b.BundleID = std::move(id);
  b.BundleStatus = std::move(status);
  return b;
}

TEST_F(IssueTest, StatusChanges) {
  AddUser({.id = "u1"});
  auto svc = Make();
  // The third bundle is already disabled, to show that suspending the pass touches only the active
  // ones.
  const std::vector<data::model::Bundle> twoActive = {WriteBundle("b1", "ACTIVE"), WriteBundle("b2", "ACTIVE"),
                                                      WriteBundle("b3", "DISABLED")};
  auto noCloud = [](KeyvaneWritesTest&, const kbo::WalletNfc&, const std::vector<icbo::UpdateKeyvaneRequest>& sent) {
    EXPECT_TRUE(sent.empty());
  };
  const Change cases[] = {
      {"the stored status again", {.id = "same", .status = "ACTIVE", .user = "u1"},
       [](auto& r) { r.Status = "ACTIVE"; }, "", noCloud},
      {"an empty status", {.id = "empty", .status = "ACTIVE", .user = "u1"}, [](auto& r) { r.Status = ""; }, "",
       noCloud},
      {"suspending an inactive pass", {.id = "inactive"}, [](auto& r) { r.Status = "SUSPENDED"; },
       "The current status does not allow changes", noCloud},
      {"deleting an inactive pass with a holder", {.id = "del", .user = "u1"}, [](auto& r) { r.Status = "DELETED"; },
       "",
       [](KeyvaneWritesTest& t, const kbo::WalletNfc& nfc, const auto& sent) {
         ASSERT_EQ(sent.size(), 1u);
         EXPECT_EQ(sent[0].Status, "DELETED");
         EXPECT_EQ(sent[0].Reason, "PASS_STATUS_UPDATE");
         // The cloud is still told the holder, although the answer and the row have lost him; the
         // user id must be read before it is cleared.
         EXPECT_EQ(sent[0].UserId, "u1");
         EXPECT_EQ(nfc.UserId, "");
         auto row = t.Row("del");
         ASSERT_TRUE(row);
         EXPECT_EQ(row->Status.String(), "DELETED");
         EXPECT_EQ(row->UserId, "");
       }},
      {"suspending with no bundles asked", {.id = "susp", .status = "ACTIVE", .user = "u1", .bundles = twoActive},
       [](auto& r) { r.Status = "SUSPENDED"; }, "",
       [](KeyvaneWritesTest& t, const kbo::WalletNfc& nfc, const auto& sent) {
         ASSERT_EQ(sent.size(), 1u);
         // Two of the three bundles are sent: b3 is disabled and stays out.
         EXPECT_EQ(StatusesOf(sent[0].Bundles), "b1=SUSPENDED b2=SUSPENDED");
         EXPECT_EQ(StatusesOf(nfc.Bundles), "b1=SUSPENDED b2=SUSPENDED");
         const auto published = t.pub_->seen.Items();
         // The last two events belong to this change, the pass first and then the device notice,
         // so the pass is at size - 2. The size is checked first because a smaller one would make
         // the index wrap around.
         ASSERT_GE(published.size(), 2u);
         EXPECT_NE(published[published.size() - 2].find(R"("bundle_status":"SUSPENDED")"), std::string::npos);
         // The stored bundles wait for the next reconcile.
         EXPECT_EQ(StatusesOf(t.Row("susp")->Bundles.items()), "b1=ACTIVE b2=ACTIVE b3=DISABLED");
         EXPECT_EQ(t.Row("susp")->Status.String(), "SUSPENDED");
       }},
      {"suspending and disabling one bundle", {.id = "susp2", .status = "ACTIVE", .user = "u1", .bundles = twoActive},
       [](auto& r) {
         r.Status = "SUSPENDED";
         // b1 belongs to the pass and zz does not. The expectations below show no trace of zz,
         // neither in the request nor in the row.
         r.Bundles = std::vector<std::optional<spec::models::Bundle>>{AskBundle("b1", "DISABLED"), AskBundle("zz", "DISABLED")};
       },
       "",
       [](KeyvaneWritesTest& t, const kbo::WalletNfc&, const auto& sent) {
         ASSERT_EQ(sent.size(), 1u);
         // b1 was disabled by the request itself, so only b2 is left to be suspended in the cloud.
         EXPECT_EQ(StatusesOf(sent[0].Bundles), "b2=SUSPENDED");
         auto row = t.Row("susp2");
         // Here the bundles are stored at once, unlike in the case before, where the request named
         // none.
         EXPECT_EQ(StatusesOf(row->Bundles.items()), "b1=DISABLED b2=SUSPENDED b3=DISABLED");
         EXPECT_EQ(row->Bundles.items()[0].Reason, "USER_DISABLED");
       }},
      {"a previous status with blanks and an empty reason", {.id = "prev", .status = "ACTIVE", .user = "u1"},
       [](auto& r) {
         // The blanks are cut before storing. The cloud is given no previous status here, while in
         // the next case, with a reason, it is.
         r.PreviousStatus = " ACTIVE ";
         r.Reason = "";
       },
       "",
       [](KeyvaneWritesTest& t, const kbo::WalletNfc&, const auto& sent) {
         ASSERT_EQ(sent.size(), 1u);  // sent although nothing else changed
         EXPECT_EQ(sent[0].PreviousStatus, "");
         EXPECT_EQ(sent[0].Reason, "");
         EXPECT_EQ(sent[0].Status, "");
         EXPECT_EQ(t.Row("prev")->PreviousStatus, "ACTIVE");
       }},
      {"a previous status and a reason", {.id = "prev2", .status = "ACTIVE", .user = "u1"},
       [](auto& r) {
         r.Status = "SUSPENDED";
         r.PreviousStatus = "ACTIVE";
         // Trimmed as well: the cloud gets "LOST" and not the "PASS_STATUS_UPDATE" seen in the
         // deletion case.
         r.Reason = " LOST ";
       },
       "",
       [](KeyvaneWritesTest&, const kbo::WalletNfc&, const auto& sent) {
         ASSERT_EQ(sent.size(), 1u);
         EXPECT_EQ(sent[0].PreviousStatus, "ACTIVE");
         EXPECT_EQ(sent[0].Reason, "LOST");  // in place of the status change's
       }},
      {"reactivating keeps suspended bundles",
       {.id = "react", .status = "SUSPENDED", .user = "u1",
        .bundles = {WriteBundle("b1", "SUSPENDED"), WriteBundle("b2", "SUSPENDED")}},
       [](auto& r) { r.Status = "ACTIVE"; }, "",
       [](KeyvaneWritesTest& t, const kbo::WalletNfc&, const auto& sent) {
         ASSERT_EQ(sent.size(), 1u);
         EXPECT_EQ(sent[0].Status, "ACTIVE");
         // The request names no bundles, and the row below still has both suspended: reactivating
         // the pass does not reactivate them.
         EXPECT_TRUE(sent[0].Bundles.empty());
         EXPECT_EQ(sent[0].UserProfile->Name, "Ann Lee");
         EXPECT_EQ(sent[0].UserProfile->OrganizationName, "console-1");
         auto row = t.Row("react");
         EXPECT_EQ(row->Status.String(), "ACTIVE");
         EXPECT_EQ(StatusesOf(row->Bundles.items()), "b1=SUSPENDED b2=SUSPENDED");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case adds its own pass under its own id, so the rows of earlier cases do not get in the
    // way.
    Add({c.pass});
    // Throws away the writes made by adding the pass, so that a refused change can be checked for
    // having written nothing.
    seam_->TakeWrites();
    const size_t published = pub_->seen.Items().size();
    ops::UpdateKeyvaneParams p;
    p.UniqueID = c.pass.id;
    p.Body.emplace();
    c.ask(*p.Body);
    auto got = svc->UpdateWalletNfc(ctx_, p);
    auto sent = TakeSent();
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
      // A refusal must leave no trace: no write, and the same number of events as before the call.
      EXPECT_EQ(seam_->TakeWrites(), Strings{});
      EXPECT_EQ(pub_->seen.Items().size(), published);
      c.check(*this, kbo::WalletNfc{}, sent);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    // This holds for the cases that change nothing too: the stored status again and the empty
    // status are still announced.
    EXPECT_EQ(pub_->seen.Items().size(), published + 2);  // the pass and the device notice
    c.check(*this, *got, sent);
  }
  // The deleted pass's holder lost the scope and was told.
  svc->Drain();
  // One request after all the cases, since only the deletion took a holder away. It is queued
  // work, hence the drain before it.
  EXPECT_EQ(ScopeRequests(), (Strings{"DELETE /api/v2/user/u1/assignment/access:apple-pass"}));
  ASSERT_EQ(timeline_.Items().size(), 1u);
  EXPECT_NE(timeline_.Items()[0].find("access_apple_pass_unassigned"), std::string::npos);
}

// The two holders differ on purpose: one is deactivated, the other is in order but cannot be
// looked up. Both reactivations must be refused.
TEST_F(IssueTest, ReactivationNeedsAnActiveHolder) {
  AddUser({.id = "u1", .status = "DEACTIVATED"});
  AddUser({.id = "u2"});
  Add({{.id = "p1", .status = "SUSPENDED", .user = "u1"}, {.id = "p2", .status = "SUSPENDED", .user = "u2"}});
  auto svc = Make();
  auto reactivate = [&](const std::string& id) {
    ops::UpdateKeyvaneParams p;
    p.UniqueID = id;
    p.Body.emplace();
    p.Body->Status = "ACTIVE";
    return svc->UpdateWalletNfc(ctx_, p);
  };
  auto deactivated = reactivate("p1");
  ASSERT_FALSE(deactivated);
  EXPECT_EQ(logs_.Count("The current status does not allow changes: old:SUSPENDED new:ACTIVE user:DEACTIVATED"), 1u);
  // A failed lookup counts as no holder.
  tovel_.Peer().AnswerError("user_getUserInfoByUniqueId", -32000, "directory down");
  auto unknown = reactivate("p2");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "The current status does not allow changes");
  // The count is 2 because the text is also the beginning of the first refusal's line, which goes
  // on with DEACTIVATED. The second line ends with an empty user status.
  EXPECT_EQ(logs_.Count("The current status does not allow changes: old:SUSPENDED new:ACTIVE user:"), 2u);
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_EQ(Row("p2")->Status.String(), "SUSPENDED");
}

TEST_F(IssueTest, CardNameWritesAndCloudFailures) {
  Add({{.id = "p1", .status = "ACTIVE", .name = "Front Door"}});
  auto svc = Make();
  // A status that is not given stays absent, so a plain rename asks for no status change.
  auto rename = [&](std::optional<std::string> name, std::optional<std::string> status = std::nullopt) {
    ops::UpdateKeyvaneParams p;
    p.UniqueID = "p1";
    p.Body.emplace();
    p.Body->CardName = std::move(name);
    p.Body->Status = std::move(status);
    return svc->UpdateWalletNfc(ctx_, p);
  };
  seam_->TakeWrites();
  ASSERT_TRUE(rename("Front Door"));
  EXPECT_EQ(seam_->TakeWrites(), Strings{});  // neither card_name nor encrypt_data
  ASSERT_TRUE(rename("Back Door"));
  auto writes = seam_->TakeWrites();
  // The name and the encrypted data go out in one write, so the row never holds a new name with
  // old data.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_NE(writes[0].find("encrypt_data"), std::string::npos);
  // The search is in lower case and the stored name is not, so this also shows that case does not
  // matter.
  auto found = svc->SearchKeyvane(ctx_, "back", {});
  ASSERT_TRUE(found);
  EXPECT_EQ(IdsOf(*found), Strings{"p1"});

  cloud_->Fail("UpdateWalletNfc", lib::NewError("cloud down"));
  const size_t published = pub_->seen.Items().size();
  // Name and status are changed together, to show that a cloud failure holds back both.
  auto failed = rename("Side Door", "SUSPENDED");
  ASSERT_FALSE(failed);
  EXPECT_EQ(logs_.Count("UpdateWalletNfc failed:cloud down"), 1u);
  // The cloud is asked before the table is written here, the reverse of UpdatePassInfo in the next
  // test, so a failure leaves the row as it was.
  EXPECT_EQ(seam_->TakeWrites(), Strings{});
  EXPECT_EQ(pub_->seen.Items().size(), published);
  EXPECT_EQ(Row("p1")->Status.String(), "ACTIVE");
  EXPECT_EQ(Row("p1")->CardName.String(), "Back Door");
}

TEST_F(IssueTest, PassInfoMovesTheNameSearch) {
  Add({{.id = "p1", .name = "Alpha"}});
  auto svc = Make();
  // The call returns an error value, which is false when there is none; ASSERT_FALSE therefore
  // means success.
  ASSERT_FALSE(svc->UpdatePassInfo(ctx_, {.UniqueId = "p1", .CardName = "Bravo", .UserEmail = "ann@corp.example"}));
  auto byNew = svc->SearchKeyvane(ctx_, "bra", {});
  auto byOld = svc->SearchKeyvane(ctx_, "alp", {});
  ASSERT_TRUE(byNew && byOld);
  EXPECT_EQ(IdsOf(*byNew), Strings{"p1"});
  // The old name no longer finds the pass, so the search data was replaced and not added to.
  EXPECT_EQ(IdsOf(*byOld), Strings{});
  EXPECT_EQ(Row("p1")->UserEmail.String(), "ann@corp.example");
  EXPECT_EQ(cloud_->Count("UpdateWalletCards"), 1u);
  EXPECT_EQ(pub_->Topics(), (Strings{"keyvane_update", "device_notify_change"}));

  // The table is written first: a cloud failure leaves it ahead.
  cloud_->Fail("UpdateWalletCards", lib::NewError("cloud down"));
  auto err = svc->UpdatePassInfo(ctx_, {.UniqueId = "p1", .CardName = "Charlie"});
  ASSERT_TRUE(err);
  EXPECT_EQ(logs_.Count("UpdateKeyvaneInfo failed:cloud down"), 1u);
  EXPECT_EQ(Row("p1")->CardName.String(), "Charlie");
  auto missing = svc->UpdatePassInfo(ctx_, {.UniqueId = "nope", .CardName = "X"});
  // Compared by the kind of error and not by its text: callers can tell a missing pass from a
  // failed write.
  EXPECT_TRUE(lib::Is(missing, data::query::ErrRecordNotFound()));
}

TEST_F(IssueTest, LastActivityStampsNow) {
  Add({{.id = "p1"}});
  auto svc = Make();
  ASSERT_FALSE(svc->UpdateKeyvaneLastActivity(ctx_, "p1"));
  // The time comes from the fixed clock of the fixture, so it can be compared exactly.
  EXPECT_EQ(Row("p1")->LastActivity, WriteAt(kWriteNow));
  EXPECT_FALSE(svc->UpdateKeyvaneLastActivity(ctx_, "nope"));  // no row, no error
  // Neither call is announced, unlike the other changes of a pass in these tests.
  EXPECT_EQ(pub_->Topics(), Strings{});
}

}  // namespace
}  // namespace service::keyvane_service::write_test
