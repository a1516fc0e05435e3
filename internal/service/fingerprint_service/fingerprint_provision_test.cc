#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "internal/pkg/error/error.h"
#include "internal/pkg/helper/helper.h"
#include "internal/service/fingerprint_service/fingerprint_test_fixture.h"
#include "testing/fake_clock.h"
#include "testing/fake_timers.h"
#include "testing/fake_tovel_client.h"
#include "testing/log_capture.h"
#include "testing/watchdog.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace service::fingerprint_service {
namespace fingerprint_provision_test {

using namespace std::chrono_literals;

const std::string T1 = "VEVNUExBVEUtT05F";
const std::string T2 = "VEVNUExBVEUtVFdP";

ProvisionFingerprint AP(std::string uid, std::string user, std::string type, std::string data, int64_t fpId = 0) {
  ProvisionFingerprint p;
  p.UniqueId = std::move(uid);
  p.UserId = std::move(user);
  p.UserType = std::move(type);
  p.Data = std::move(data);
  p.FpId = fpId;
  return p;
}

FingerprintForProvison NP(std::string id, std::string user, std::string data, std::string type = "USER") {
  FingerprintForProvison p;
  p.Id = std::move(id);
  p.UserId = std::move(user);
  p.UserType = std::move(type);
  p.Data = std::move(data);
  return p;
}

// The service with a directory for users on JSON-RPC, the Nexil switch and
// timers that run the owner-change waits when the test moves time on.
class ProvisionTest : public fingerprint_testing::FingerprintFixture {
 protected:
  void SetUp() override {
    FingerprintFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    directory = testing_support::DialFakeTovel(tovel);
  }
  void TearDown() override {
    FingerprintFixture::TearDown();
    directory = {};
  }
  lib::Error StartProvision() {
    FingerprintServiceOptions o;
    o.q = q;
    o.clock = clock;
    o.sleeper = sleeper;
    o.executor = executor;
    o.timers = timers;
    o.props = props;
    svc.reset();
    auto s = NewFingerprintService(nullptr, nullptr, nullptr, pub, directory.user, o);
    if (!s) return s.error();
    svc = *s;
    return {};
  }
  lib::Result<bool> Push(const ProvisionFingerprints& set) { return svc->ProvisionFingerprintData(ctx, set); }
  lib::Result<bool> Nexil(const FingerprintForProvisons& set) { return svc->ProvisionNexilFingerprints(ctx, set); }
  void DirectoryUser(const std::string& id, const std::string& nexilId = "", int64_t deactivated = 0) {
    std::lock_guard<std::mutex> lock(tovel.Store().mu);
    auto& u = tovel.Store().users[id];
    u.UserId = id;
    u.NexilSsoId = nexilId;
    u.DeactivatedTime = deactivated;
  }
  std::string TemplateOf(const std::string& uid) {
    auto got = svc->GetFingerprint(ctx, uid, false);
    return got ? got->Data : "none";
  }
  // Topics published so far, in order.
  std::vector<std::string> Topics() {
    std::vector<std::string> out;
    for (const auto& e : pub->Take()) out.push_back(e.substr(0, e.find(' ')));
    return out;
  }
  // The fp ids TestAddFingerprint gets, n times.
  std::vector<int64_t> Acquired(int n) {
    std::vector<int64_t> out;
    for (int i = 0; i < n; ++i) {
      EXPECT_FALSE(svc->TestAddFingerprint(ctx, "t", "", "USER"));
      out.push_back(FpIdOf(Newest()));
    }
    return out;
  }

  lib::Context ctx;
  testing_support::FakeTovel tovel;
  testing_support::FakeTovelClient directory;
  std::shared_ptr<wrapper::prop::PropsImpl> props = std::make_shared<wrapper::prop::PropsImpl>();
  std::shared_ptr<testing_support::FakeTimers> timers = std::make_shared<testing_support::FakeTimers>(clock);
};

// ---- the door-access set

struct PushCase {
  const char* name;
  std::function<void()> stored;  // rows and scopes before the push
  ProvisionFingerprints pushed;
  bool changed;
  std::map<std::string, std::string> prints;  // unique id -> fp id, after
  std::vector<std::string> holders;           // assignment rows, after
  std::map<std::string, bool> scopes;         // user -> holds the fingerprint scope, after
  std::string templateOfP1 = "";              // when set: p1's template after
};

TEST_F(ProvisionTest, PushTable) {
  const std::vector<PushCase> cases = {
      {"an identical push with other fp ids writes nothing",
       [this] {
         Print("p1", 5, T1);
         Holder("h1", "p1", "u1");
       },
       {AP("p1", "u1", "USER", T1, 99)},
       false,
       {{"p1", "5"}},
       {"p1 u1/USER"},
       {}},
      {"a new template is written under the stored fp id",
       [this] {
         Print("p1", 7, T1);
         Holder("h1", "p1", "u1");
       },
       {AP("p1", "u1", "USER", T2, 1)},
       true,
       {{"p1", "7"}},
       {"p1 u1/USER"},
       {},
       T2},
      {"A to B: B granted, A keeps the scope while it holds another print",
       [this] {
         Print("p1", 1, T1);
         Print("p2", 2, T2);
         Holder("h1", "p1", "u1");
         Holder("h2", "p2", "u1");
         GrantScope("u1");
       },
       {AP("p1", "u2", "USER", T1), AP("p2", "u1", "USER", T2)},
       true,
       {{"p1", "1"}, {"p2", "2"}},
       {"p1 u2/USER", "p2 u1/USER"},
       {{"u1", true}, {"u2", true}}},
      {"A to B: A's only print moved, A's scope withdrawn",
       [this] {
         Print("p1", 1, T1);
         Holder("h1", "p1", "u1");
         GrantScope("u1");
       },
       {AP("p1", "u2", "VISITOR", T1)},
       true,
       {{"p1", "1"}},
       {"p1 u2/VISITOR"},
       {{"u1", false}, {"u2", true}}},
      {"a lost subject: assignment soft-deleted, scope withdrawn",
       [this] {
         Print("p1", 1, T1);
         Holder("h1", "p1", "u1");
         GrantScope("u1");
       },
       {AP("p1", "", "", T1)},
       true,
       {{"p1", "1"}},
       {"p1 u1/USER/deleted"},
       {{"u1", false}}},
      {"two records of one unique id: the later counts; the pushed fp id is not used",
       [] {},
       {AP("p1", "u1", "USER", T1, 40), AP("p1", "u2", "USER", T2, 41)},
       true,
       {{"p1", "0"}},
       {"p1 u2/USER"},
       {{"u1", false}, {"u2", true}},
       T2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(q.UserAssetFingerprint.Unscoped().Where(q.UserAssetFingerprint.ID.Gt(0)).Delete());
    ASSERT_TRUE(q.UserAsset.Unscoped().Where(q.UserAsset.ID.Gt(0)).Delete());
    {
      std::lock_guard<std::mutex> lock(store.mu);
      store.scopes.clear();
    }
    c.stored();
    ASSERT_FALSE(StartProvision());
    pub->Take();
    auto changed = Push(c.pushed);
    ASSERT_TRUE(changed) << changed.error().Text();
    EXPECT_EQ(*changed, c.changed);
    EXPECT_EQ(Topics(), c.changed ? std::vector<std::string>{"data_changed"} : std::vector<std::string>{});
    EXPECT_EQ(Prints(), c.prints);
    EXPECT_EQ(Holders(), c.holders);
    for (const auto& [user, has] : c.scopes) EXPECT_EQ(HasScope(user), has) << user;
    if (!c.templateOfP1.empty()) {
      EXPECT_EQ(TemplateOf("p1"), c.templateOfP1);
    }
  }
}

TEST_F(ProvisionTest, EmptyPushDeletesAllButVisitorPrintsOnce) {
  Print("p1", MakeFpId(0, 0), T1);
  Print("p2", MakeFpId(0, 1), T2);
  Print("p3", MakeFpId(0, 2), T2);
  Holder("h1", "p1", "u1");
  Holder("h2", "p2", "v1", "VISITOR");
  GrantScope("u1");
  ASSERT_FALSE(StartProvision());

  EXPECT_EQ(Push({}).value_or(false), true);
  EXPECT_EQ(Prints(), (std::map<std::string, std::string>{{"p1", "0/deleted"}, {"p2", "1"}, {"p3", "2/deleted"}}));
  EXPECT_EQ(Holders(), (std::vector<std::string>{"p1 u1/USER/deleted", "p2 v1/VISITOR"}));
  EXPECT_FALSE(HasScope("u1"));
  EXPECT_EQ(Topics(), std::vector<std::string>{"data_changed"});
  // The next run purges the soft-deleted rows and finds nothing to do.
  EXPECT_EQ(Push({}).value_or(true), false);
  EXPECT_EQ(Prints(), (std::map<std::string, std::string>{{"p2", "1"}}));
  EXPECT_TRUE(Topics().empty());
  // Both ids came back under their next version.
  EXPECT_EQ(Acquired(2), (std::vector<int64_t>{MakeFpId(1, 0), MakeFpId(1, 2)}));
}

TEST_F(ProvisionTest, RefusedStatementsWriteAndCountNothing) {
  testing_support::LogCapture logs;  // before the provisioning's logger is made
  ASSERT_FALSE(StartProvision());
  ScopeCalls();
  // The new print's assignment is refused: its print goes too, and its fp id back.
  seam->Arm("INSERT INTO \"user_asset\"");
  EXPECT_EQ(Push({AP("p1", "u1", "USER", T1)}).value_or(true), false);
  EXPECT_TRUE(Prints().empty());
  EXPECT_TRUE(Holders().empty());
  EXPECT_TRUE(ScopeCalls().empty());
  EXPECT_TRUE(Topics().empty());
  EXPECT_EQ(Push({AP("p1", "u1", "USER", T1)}).value_or(false), true);
  EXPECT_EQ(Prints(), (std::map<std::string, std::string>{{"p1", "0"}}));
  EXPECT_EQ(ScopeCalls().size(), 1u);

  // A refused deletion leaves the print with its assignment and scope.
  pub->Take();
  seam->Arm("UPDATE \"user_asset_fingerprint\"");
  EXPECT_EQ(Push({}).value_or(true), false);
  EXPECT_EQ(Prints(), (std::map<std::string, std::string>{{"p1", "0"}}));
  EXPECT_EQ(Holders(), std::vector<std::string>{"p1 u1/USER"});
  EXPECT_TRUE(ScopeCalls().empty());
  EXPECT_TRUE(Topics().empty());
  // The failing writes are named by unique id; no template is printed.
  EXPECT_TRUE(logs.Has("create unique_id p1 failed"));
  EXPECT_TRUE(logs.Has("delete unique_id p1 failed"));
  EXPECT_FALSE(logs.Has(T1));
}

TEST_F(ProvisionTest, ConcurrentPushesMakeNoDuplicates) {
  props->Set(wrapper::prop::keys::kNexilFingerprintEnable, true);
  ASSERT_FALSE(StartProvision());
  testing_support::Watchdog dog("ConcurrentPushesMakeNoDuplicates", 60s);
  ProvisionFingerprints access;
  FingerprintForProvisons nexil;
  for (int i = 0; i < 8; ++i) {
    access.push_back(AP("a" + std::to_string(i), "u1", "USER", "QUND" + std::to_string(i)));
    nexil.push_back(NP("", "u2", "TkVY" + std::to_string(i)));
  }
  DirectoryUser("u1");  // a local user: the Nexil runs keep the door-access prints
  // Two of a kind at once; Nexil prints without ids get new unique ids, so
  // two runs that both saw an empty store would make each template twice.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> pushers;
    for (int i = 0; i < 2; ++i)
      pushers.emplace_back([&, round] { EXPECT_TRUE(round == 0 ? Push(access) : Nexil(nexil)); });
    for (auto& t : pushers) t.join();
  }
  auto rows = q.UserAssetFingerprint.Find();
  ASSERT_TRUE(rows);
  std::set<std::string> templates;
  std::set<int64_t> fpIds;
  for (const auto& r : *rows) {
    templates.insert(r.Data.String());
    fpIds.insert(r.FpId);
  }
  EXPECT_EQ(rows->size(), 16u);
  EXPECT_EQ(templates.size(), 16u);
  EXPECT_EQ(fpIds.size(), 16u);
}

// The request ends while a push is held at its create, after its delete
// committed: the push answers an error, yet the deletion is announced, so a
// later equal push that finds nothing to change leaves no sibling behind.
TEST_F(ProvisionTest, APushCutOffAfterACommittedWriteAnnouncesIt) {
  testing_support::Watchdog dog("APushCutOffAfterACommittedWriteAnnouncesIt", std::chrono::seconds(30));
  props->Set(wrapper::prop::keys::kNexilFingerprintEnable, true);
  ASSERT_FALSE(StartProvision());
  struct Case {
    const char* name;
    std::string stored;  // held by a user unknown to the directory: either run deletes it
    int64_t fpId;
    std::function<lib::Result<bool>(const lib::Context&)> push;
  };
  const Case cases[] = {
      {"door-access set", "pa", 1,
       [&](const lib::Context& c) { return svc->ProvisionFingerprintData(c, {AP("pa-new", "u1", "USER", T2)}); }},
      {"Nexil set", "pn", 2,
       [&](const lib::Context& c) { return svc->ProvisionNexilFingerprints(c, {NP("pn-new", "u1", T2)}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Print(c.stored, c.fpId, T1);
    Holder("h-" + c.stored, c.stored, "ghost");
    pub->Take();
    auto [cut, cancel] = ctx.WithCancel();
    gate->Arm("INSERT INTO \"user_asset_fingerprint\"", "");
    lib::Result<bool> got = true;
    std::thread push([&, x = cut] { got = c.push(x); });
    ASSERT_TRUE(gate->WaitHeld());
    cancel();
    gate->Release();
    push.join();
    ASSERT_FALSE(got);
    const auto prints = Prints();
    EXPECT_EQ(prints.at(c.stored), std::to_string(c.fpId) + "/deleted") << ::testing::PrintToString(prints);
    EXPECT_FALSE(prints.contains(c.stored + "-new")) << ::testing::PrintToString(prints);
    const auto topics = Topics();
    EXPECT_EQ(std::count(topics.begin(), topics.end(), "data_changed"), 1) << ::testing::PrintToString(topics);
  }
}

// ---- the Nexil set

TEST_F(ProvisionTest, NexilOffOrUnsetWritesNothing) {
  ASSERT_FALSE(StartProvision());
  EXPECT_EQ(Nexil({NP("n1", "u1", T1)}).value_or(true), false);
  props->Set(wrapper::prop::keys::kNexilFingerprintEnable, false);
  EXPECT_EQ(Nexil({NP("n1", "u1", T1)}).value_or(true), false);
  EXPECT_TRUE(Prints().empty());
  // Read at every call.
  props->Set(wrapper::prop::keys::kNexilFingerprintEnable, true);
  EXPECT_EQ(Nexil({NP("n1", "u1", T1)}).value_or(false), true);
  EXPECT_EQ(Prints(), (std::map<std::string, std::string>{{"n1", "0"}}));
  EXPECT_EQ(Holders(), std::vector<std::string>{"n1 u1/USER"});
  // No "fingerprint_create" from the synchronisation.
  EXPECT_EQ(Topics(), std::vector<std::string>{"data_changed"});
}

TEST_F(ProvisionTest, NexilGraceOfUnassignedPrints) {
  props->Set(wrapper::prop::keys::kNexilFingerprintEnable, true);
  Print("young", 1, T1, clock->Now() - 100s);
  Print("old", 2, T2, clock->Now() - 2h);
  ASSERT_FALSE(StartProvision());
  EXPECT_EQ(Nexil({}).value_or(false), true);
  EXPECT_EQ(Prints(), (std::map<std::string, std::string>{{"old", "2/deleted"}, {"young", "1"}}));
  EXPECT_EQ(pub->Take(), (std::vector<std::string>{
                             "fingerprint_delete {\"unique_id\":\"old\",\"user_id\":\"\",\"user_type\":\"\",\"fp_id\":2,"
                             "\"data\":\"\",\"auto\":true,\"created_at\":0}",
                             "data_changed {\"timestamp\":1700000000,\"reason\":\"\"}"}));
}

TEST_F(ProvisionTest, NexilKeepsPrintsOfActiveLocalUsers) {
  props->Set(wrapper::prop::keys::kNexilFingerprintEnable, true);
  DirectoryUser("local");
  DirectoryUser("linked", "nexil-7");
  DirectoryUser("gone", "", 1700000000);
  Print("p1", 1, T1);
  Holder("h1", "p1", "local");
  Print("p2", 2, T2);
  Holder("h2", "p2", "linked");
  Print("p3", 3, "VEhSRUU=");
  Holder("h3", "p3", "gone");
  Print("p4", 4, "Rk9VUg==");
  Holder("h4", "p4", "ghost");  // unknown to the directory: "CODE_ACCOUNT_NOT_EXIST"
  ASSERT_FALSE(StartProvision());

  // T1 and T2 move to u3: the local user's print stays and no second one
  // appears; the Nexil-linked one is deleted and made again after the wait.
  // The answer comes before the wait: the new print is made a second later.
  auto [cut, cancel] = ctx.WithCancel();
  auto changed = svc->ProvisionNexilFingerprints(cut, {NP("", "u3", T1), NP("", "u3", T2)});
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(Prints().size(), 4u);
  EXPECT_EQ(timers->Delays(), std::vector<std::chrono::nanoseconds>{1s});
  pub->Take();
  // The request has ended by then; the print is still made.
  cancel();
  timers->Advance(1s);
  EXPECT_EQ(Topics(), std::vector<std::string>{"data_changed"});
  auto prints = Prints();
  EXPECT_EQ(prints.at("p1"), "1");
  EXPECT_EQ(prints.at("p2"), "2/deleted");
  EXPECT_EQ(prints.at("p3"), "3/deleted");
  EXPECT_EQ(prints.at("p4"), "4/deleted");
  ASSERT_EQ(prints.size(), 5u);
  std::string made;
  for (const auto& [uid, fp] : prints)
    if (uid.size() == 36) made = uid;
  EXPECT_EQ(TemplateOf(made), T2);
  EXPECT_EQ(FpIdOf(made), 0);  // a new fp id: the lowest free one
  EXPECT_TRUE(timers->Delays().empty());
  auto holders = Holders();
  EXPECT_NE(std::find(holders.begin(), holders.end(), "p1 local/USER"), holders.end());
  EXPECT_NE(std::find(holders.begin(), holders.end(), made + " u3/USER"), holders.end());
  EXPECT_TRUE(HasScope("u3"));
}

TEST_F(ProvisionTest, NexilAssignsAnUnassignedPrintOfTheSameTemplate) {
  props->Set(wrapper::prop::keys::kNexilFingerprintEnable, true);
  Print("p1", 6, T1, clock->Now() - 3h);
  Holder("h1", "p1", "");
  ASSERT_FALSE(StartProvision());
  // A pushed hash is the key when given; an empty one is the template's hash.
  auto withHash = NP("other-id", "u1", T1);
  withHash.DataHash = pkg::helper::Sha256(T1);
  EXPECT_EQ(Nexil({withHash}).value_or(false), true);
  EXPECT_EQ(Prints(), (std::map<std::string, std::string>{{"p1", "6"}}));
  EXPECT_EQ(Holders(), std::vector<std::string>{"p1 u1/USER"});
  EXPECT_TRUE(HasScope("u1"));
  EXPECT_EQ(Nexil({NP("", "u1", T1)}).value_or(true), false);
}

TEST_F(ProvisionTest, NexilFailedCreateGivesItsIdBack) {
  testing_support::LogCapture logs;  // before the provisioning's logger is made
  props->Set(wrapper::prop::keys::kNexilFingerprintEnable, true);
  ASSERT_FALSE(StartProvision());
  seam->Arm("INSERT INTO \"user_asset_fingerprint\"");
  EXPECT_EQ(Nexil({NP("n1", "u1", T1)}).value_or(true), false);
  EXPECT_TRUE(Prints().empty());
  EXPECT_TRUE(Topics().empty());
  EXPECT_EQ(Nexil({NP("n1", "u1", T1)}).value_or(false), true);
  EXPECT_EQ(Prints(), (std::map<std::string, std::string>{{"n1", "0"}}));
  // The key is the template's digest: the failing create names the pushed id.
  EXPECT_TRUE(logs.Has("create id n1 failed"));
  EXPECT_FALSE(logs.Has(T1));
  EXPECT_FALSE(logs.Has("create " + pkg::helper::Sha256(T1)));
}

// ---- the hub's single prints

TEST_F(ProvisionTest, IncrementWithoutUniqueIdRefused) {
  ASSERT_FALSE(StartProvision());
  auto err = svc->CreateFingerprintIncrement(ctx, FingerprintIncrement{T1, "", "u1"});
  auto coded = lib::As<pkg::error::ErrorResponse>(err);
  ASSERT_TRUE(coded) << err.Text();
  EXPECT_EQ(coded->Code, "CODE_PARAMS_INVALID");
  EXPECT_EQ(coded->Msg, "unique_id is required");
  EXPECT_TRUE(Prints().empty());
}

TEST_F(ProvisionTest, IncrementReplacesInPlace) {
  Print("q", 0, T2);   // index 0 held: p1's index is the lowest free one once given back
  Print("p1", 1, T1);
  Holder("h1", "p1", "u1");
  Holder("h2", "p1", "u2", "VISITOR");
  Holder("hq", "q", "u5");
  ASSERT_FALSE(StartProvision());
  ASSERT_FALSE(svc->CreateFingerprintIncrement(ctx, FingerprintIncrement{T2, "p1", "u3"}));
  EXPECT_EQ(Prints(), (std::map<std::string, std::string>{{"p1", "1"}, {"q", "0"}}));
  EXPECT_EQ(TemplateOf("p1"), T2);
  EXPECT_EQ(Holders(), (std::vector<std::string>{"p1 u3/USER", "p1 u2/VISITOR/deleted", "q u5/USER"}));
  EXPECT_TRUE(HasScope("u3"));
  EXPECT_EQ(pub->Take(), std::vector<std::string>{"fingerprint_create {\"unique_id\":\"p1\",\"user_id\":\"u3\","
                                                   "\"user_type\":\"\",\"fp_id\":0,\"data\":\"" + T2 +
                                                   "\",\"auto\":false,\"created_at\":0}"});
  // A new unique id: a new print under a new fp id.
  ASSERT_FALSE(svc->CreateFingerprintIncrement(ctx, FingerprintIncrement{T1, "p2", ""}));
  EXPECT_EQ(Prints().at("p2"), "2");
  EXPECT_EQ(Holders().back(), "p2 /USER");
}

TEST_F(ProvisionTest, FailedIncrementLeavesRowsAndPool) {
  Print("p1", 5, T1);  // indices 0 to 4 free: the increment would move it to 0
  Holder("h1", "p1", "u1");
  ASSERT_FALSE(StartProvision());
  ScopeCalls();
  seam->Arm("UPDATE \"user_asset\"");
  EXPECT_TRUE(svc->CreateFingerprintIncrement(ctx, FingerprintIncrement{T2, "p1", "u2"}));
  EXPECT_EQ(Prints(), (std::map<std::string, std::string>{{"p1", "5"}}));
  EXPECT_EQ(TemplateOf("p1"), T1);
  EXPECT_EQ(Holders(), std::vector<std::string>{"p1 u1/USER"});
  EXPECT_TRUE(ScopeCalls().empty());
  EXPECT_TRUE(pub->Take().empty());
  seam->Arm("INSERT INTO \"user_asset\"");
  EXPECT_TRUE(svc->CreateFingerprintIncrement(ctx, FingerprintIncrement{T2, "p2", "u2"}));
  EXPECT_FALSE(Prints().contains("p2"));
  // Nothing taken was kept, and 5 stayed held throughout.
  EXPECT_EQ(Acquired(6), (std::vector<int64_t>{0, 1, 2, 3, 4, 6}));
}

// ---- the pull by fp id

TEST_F(ProvisionTest, PullTable) {
  for (int i = 0; i < 15; ++i) Print("p" + std::to_string(i), 100 + i, "VA" + std::to_string(i));
  Print("dup", 114, "RFVQ");  // a second print under fp id 114
  ASSERT_FALSE(StartProvision());
  auto ids = [](const PullFingerprintsResult& r) {
    std::vector<int64_t> out;
    for (const auto& f : r.Added) out.push_back(f.FingerprintId);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<int64_t> held;
    std::optional<int64_t> count;
    std::vector<int64_t> added;
    std::vector<int64_t> removed;
  };
  const std::vector<Case> cases = {
      {"default count 10", {100, 7, 7}, std::nullopt, {101, 102, 103, 104, 105, 106, 107, 108, 109, 110}, {7, 7}},
      {"count 0 still lists the removed", {100, 7}, 0, {}, {7}},
      {"stored duplicates kept", {100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112}, 5,
       {113, 114, 114}, {}},
      {"caller holds all and one more", {100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 9},
       std::nullopt, {}, {9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = svc->PullFingerprints(ctx, c.held, c.count);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(ids(*got), c.added);
    EXPECT_EQ(got->Removed, c.removed);
  }
  auto one = svc->PullFingerprints(ctx, {}, 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->Added.size(), 1u);
  EXPECT_EQ(one->Added[0].UniqueId, "p0");
  EXPECT_EQ(one->Added[0].Data, "VA0");
  auto negative = svc->PullFingerprints(ctx, {}, -1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(lib::As<pkg::error::ErrorResponse>(negative.error())->Code, "CODE_PARAMS_INVALID");
}

}  // namespace fingerprint_provision_test
}  // namespace service::fingerprint_service
