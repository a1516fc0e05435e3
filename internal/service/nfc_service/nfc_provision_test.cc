// Full-set provisioning of cards on the real store with the column cipher on,
// the fake directory for users and scopes.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "internal/service/nfc_service/nfc_card_fixture.h"
#include "internal/service/nfc_service/nfc_service_impl.h"

namespace service::nfc_service {
namespace nfc_provision_test {

using model::bo::nfc_bo::UserNfc;
using model::bo::nfc_bo::UserNfcs;

UserNfc Card(const std::string& token, const std::string& uid, const std::string& nfcId, const std::string& user = "",
             const std::string& type = "USER", int64_t status = 1) {
  UserNfc c;
  c.Token = token;
  c.UniqueId = uid;
  c.NfcId = nfcId;
  c.UserId = user;
  c.UserType = type;
  c.Status = user.empty() ? 5 : status;
  c.Alias = "alias-" + nfcId;
  c.PlainToken = "plain-" + token;
  return c;
}

// Polls until cond holds, up to a bound; true when it held.
bool Eventually(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

class ProvisionTest : public nfc_card_fixture::NfcCardFixture {
 protected:
  bool Push(const UserNfcs& cards, const std::string& mode = "vyrne") {
    auto got = svc_->ProvisionNfcData(ctx_, cards, mode);
    EXPECT_TRUE(got) << (got ? "" : got.error().Text());
    return got.value_or(false);
  }
  // "token user/type/status" of the live cards, by token.
  std::vector<std::string> Held() {
    model::bo::nfc_bo::ListNfcRequest all;
    auto listed = svc_->ListNfc(lib::Context(), all);
    EXPECT_TRUE(listed);
    std::vector<std::string> out;
    if (listed)
      for (const auto& n : listed->Nfcs) out.push_back(n.Token + " " + n.UserID + "/" + n.UserType + "/" + n.Status);
    std::sort(out.begin(), out.end());
    return out;
  }
  void VyrneSetup(bool on) { ASSERT_FALSE(cfg_->SetBool(lib::Context(), "vyrne-setup", on)); }
  bool Migrated() {
    auto v = cfg_->GetBool(lib::Context(), "nfc-migrated");
    return v && v->value_or(false);
  }

  lib::Context ctx_ = pkg::db_hook_helper::DisableHook(lib::Context());
};

TEST_F(ProvisionTest, AnIdenticalPushWritesNoCardAndStillMarksTheImport) {
  // An unassigned card may name a subject type: it still equals the stored one.
  const UserNfcs push{Card("tok-same-0001", "uid-1", "N1", "u1"), Card("tok-same-0002", "uid-2", "N2", "", "USER")};
  EXPECT_FALSE(Migrated());
  EXPECT_TRUE(Push(push));
  EXPECT_EQ(Held(), (std::vector<std::string>{"tok-same-0001 u1/USER/assigned", "tok-same-0002 /USER/pending"}));
  EXPECT_TRUE(HasScope("u1"));
  ASSERT_FALSE(cfg_->SetBool(lib::Context(), "nfc-migrated", false));
  Topics();
  TakeWrites();
  TakeScopeCalls();

  EXPECT_FALSE(Push(push));
  std::vector<std::string> writes;
  for (const auto& w : TakeWrites()) writes.push_back(w.sql.substr(0, w.sql.find(' ', 12)));
  // The purge of soft-deleted rows and the import mark, nothing else.
  EXPECT_EQ(writes, (std::vector<std::string>{"DELETE FROM \"user_asset_nfc\"", "DELETE FROM \"user_asset\"",
                                              "INSERT INTO \"leveldb\""}))
      << ::testing::PrintToString(writes);
  EXPECT_TRUE(Migrated());
  EXPECT_TRUE(Topics().empty());
  EXPECT_TRUE(TakeScopeCalls().empty());
}

TEST_F(ProvisionTest, AnEmptyPushKeepsConsoleUsersCardsAndUnassignedOnesUntilVyrneSetup) {
  for (const auto& [token, user, type] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"tok-console-u1", "u1", "USER"},
           {"tok-nexil-n1", "n1", "USER"},
           {"tok-visitor-v1", "v1", "VISITOR"},
           {"tok-free-0001", "", ""}}) {
    ASSERT_FALSE(Create(token, "N-" + token));
    if (!user.empty()) {
      ASSERT_FALSE(Assign(token, user, type));
    }
  }
  Topics();
  EXPECT_TRUE(Push({}));
  EXPECT_EQ(Held(), (std::vector<std::string>{"tok-console-u1 u1/USER/assigned", "tok-free-0001 /USER/pending"}));
  EXPECT_EQ(Topics(), (std::vector<std::string>{"nfc_delete", "nfc_delete", "data_changed"}));
  VyrneSetup(true);
  EXPECT_TRUE(Push({}));
  EXPECT_EQ(Held(), (std::vector<std::string>{"tok-console-u1 u1/USER/assigned"}));
  EXPECT_FALSE(Push({}));
  EXPECT_EQ(Cards(), 1);  // hard deletes
}

// One push per case from the same stored cards: each column the comparison
// reads from the store decides on its own, a pushed card leaving out the
// display id, key or provisioning flag keeps the stored one, and an
// unassigned card equals whatever subject type either side names.
TEST_F(ProvisionTest, VerdictsOverEveryComparedColumn) {
  VyrneSetup(true);  // so that a removed unassigned card goes
  UserNfc first = Card("tok-verdict-01", "uid-v1", "V1", "u1");
  first.DisplayId = "100007";
  first.QxCardPubKey = "pk-1";
  first.NeedProvision = true;
  first.SysId = "sys-1";
  const UserNfcs base{first, Card("tok-verdict-02", "uid-v2", "V2", "u2"), Card("tok-verdict-03", "uid-v3", "V3")};
  auto with = [&](size_t at, auto&& change) {
    UserNfcs push = base;
    change(push[at]);
    return push;
  };
  UserNfcs added = base;
  added.push_back(Card("tok-verdict-04", "uid-v4", "V4"));
  struct Case {
    const char* name;
    UserNfcs push;
    bool changed;
  };
  const std::vector<Case> cases{
      {"unchanged", base, false},
      {"unassigned card under another subject type", with(2, [](UserNfc& c) { c.UserType = "VISITOR"; }), false},
      {"display id left out", with(0, [](UserNfc& c) { c.DisplayId.clear(); }), false},
      {"key and flag left out",
       with(0,
            [](UserNfc& c) {
              c.QxCardPubKey.reset();
              c.NeedProvision.reset();
            }),
       false},
      {"display id changed", with(0, [](UserNfc& c) { c.DisplayId = "100008"; }), true},
      {"key changed", with(0, [](UserNfc& c) { c.QxCardPubKey = "pk-2"; }), true},
      {"flag changed", with(0, [](UserNfc& c) { c.NeedProvision = false; }), true},
      {"system id changed", with(0, [](UserNfc& c) { c.SysId = "sys-2"; }), true},
      {"alias changed", with(1, [](UserNfc& c) { c.Alias = "alias-other"; }), true},
      {"status changed", with(1, [](UserNfc& c) { c.Status = 4; }), true},
      {"holder changed", with(1, [](UserNfc& c) { c.UserId = "u3"; }), true},
      {"one added", added, true},
      {"one removed", UserNfcs{base[0], base[1]}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->Exec(lib::Context(), "DELETE FROM user_asset"));
    ASSERT_TRUE(db_->Exec(lib::Context(), "DELETE FROM user_asset_nfc"));
    EXPECT_TRUE(Push(base));
    EXPECT_EQ(Push(c.push), c.changed);
  }
  // Every line of these pushes went through the capture: no token in it.
  for (const auto& m : logs_.Messages()) EXPECT_EQ(m.find("tok-verdict"), std::string::npos) << m;
}

// A card with two assignment rows is compared with the holder of the older
// one, whichever row the store keeps first.
TEST_F(ProvisionTest, OfACardsTwoAssignmentRowsTheOlderCounts) {
  struct Case {
    const char* otherAge;  // the second row's age against the first
    const char* counts;    // the holder the stored card is compared with
    const char* other;
  };
  const Case cases[] = {{"- interval '1 hour'", "u2", "u1"}, {"+ interval '1 hour'", "u1", "u2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.otherAge);
    ASSERT_TRUE(db_->Exec(lib::Context(), "DELETE FROM user_asset"));
    ASSERT_TRUE(db_->Exec(lib::Context(), "DELETE FROM user_asset_nfc"));
    ASSERT_TRUE(Push({Card("tok-rows-0001", "uid-r1", "R1", "u1")}));
    ASSERT_TRUE(db_->Exec(lib::Context(),
                          std::string("INSERT INTO user_asset (unique_id, asset_id, user_id, user_type, type, "
                                      "created_at) VALUES ('k-second', 'uid-r1', 'u2', 'USER', 'nfc', now() ") +
                              c.otherAge + ")"));
    EXPECT_FALSE(Push({Card("tok-rows-0001", "uid-r1", "R1", c.counts)}));
    EXPECT_TRUE(Push({Card("tok-rows-0001", "uid-r1", "R1", c.other)}));
  }
}

// Two stored cards under one token: the last by alias counts, whichever of
// them the store keeps first.
TEST_F(ProvisionTest, OfTwoCardsUnderOneTokenTheLastByAliasCounts) {
  struct Case {
    const char* alias;  // the second card's; the first's is "alias-R1"
    bool secondCounts;
  };
  const Case cases[] = {{"AAA", false}, {"ZZZ", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias);
    ASSERT_TRUE(db_->Exec(lib::Context(), "DELETE FROM user_asset"));
    ASSERT_TRUE(db_->Exec(lib::Context(), "DELETE FROM user_asset_nfc"));
    ASSERT_TRUE(Push({Card("tok-twin-0001", "uid-t1", "R1", "u1")}));
    ASSERT_TRUE(db_->Exec(lib::Context(),
                          std::string("INSERT INTO user_asset_nfc (unique_id, token, status, nfc_id, alias) "
                                      "SELECT 'uid-t2', token, 5, nfc_id, '") +
                              c.alias + "' FROM user_asset_nfc WHERE unique_id = 'uid-t1'"));
    UserNfc second = Card("tok-twin-0001", "uid-t2", "R1");
    second.Alias = c.alias;
    const UserNfc first = Card("tok-twin-0001", "uid-t1", "R1", "u1");
    // Compared with the card that counts, the push changes nothing.
    EXPECT_FALSE(Push({c.secondCounts ? second : first}));
  }
}

// A failing ordered read of a stored set with a repeated token fails the
// push before anything is written: an empty stored set would create the
// pushed card.
TEST_F(ProvisionTest, AFailingOrderedReadOfTheStoredSetFailsThePush) {
  ASSERT_TRUE(Push({Card("tok-reread-0001", "uid-f1", "F1", "u1")}));
  ASSERT_TRUE(db_->Exec(lib::Context(), "INSERT INTO user_asset (unique_id, asset_id, user_id, user_type, type) "
                                        "VALUES ('k-second', 'uid-f1', 'u2', 'USER', 'nfc')"));
  ASSERT_FALSE(cfg_->SetBool(lib::Context(), "nfc-migrated", false));
  Topics();
  seam_->Arm("ORDER BY");
  auto got = svc_->ProvisionNfcData(ctx_, {Card("tok-reread-0002", "uid-f2", "F2", "u2")}, "vyrne");
  ASSERT_FALSE(got);
  EXPECT_TRUE(lib::Is(got.error(), seam_->refused)) << got.error().Text();
  EXPECT_TRUE(logs_.Has("list nfc list"));
  EXPECT_FALSE(ByToken("tok-reread-0002"));
  EXPECT_TRUE(ByToken("tok-reread-0001"));
  EXPECT_TRUE(Topics().empty());
  EXPECT_FALSE(Migrated());
}

TEST_F(ProvisionTest, TheNexilModeCannotUnassignAConsoleUsersCard) {
  const UserNfcs stored{Card("tok-guard-0001", "uid-g1", "G1", "u1")};
  ASSERT_TRUE(Push(stored));
  UserNfcs unassign = stored;
  unassign[0].UserId.clear();
  unassign[0].Status = 5;
  EXPECT_FALSE(Push(unassign, "nexil"));
  EXPECT_EQ(Held(), (std::vector<std::string>{"tok-guard-0001 u1/USER/assigned"}));
  EXPECT_TRUE(logs_.Has("can't update zos nfc: uid-g1"));
  EXPECT_TRUE(Push(unassign, "vyrne"));
  EXPECT_EQ(Held(), (std::vector<std::string>{"tok-guard-0001 /USER/pending"}));
  EXPECT_FALSE(HasScope("u1"));
}

TEST_F(ProvisionTest, ATakenUniqueIdIsReplacedForTheSameCardOrRedrawnForAnother) {
  ASSERT_FALSE(Create("tok-old-0001", "N1"));
  ASSERT_FALSE(Create("tok-keep-0003", "N3"));
  auto old1 = ByToken("tok-old-0001");
  auto keep3 = ByToken("tok-keep-0003");
  ASSERT_TRUE(old1 && keep3);
  // Both stored cards are unassigned and kept; the new ones reuse their unique ids.
  EXPECT_TRUE(Push({Card("tok-new-0002", old1->UniqueId, "N1"), Card("tok-new-0004", keep3->UniqueId, "N4")}));
  EXPECT_FALSE(ByToken("tok-old-0001"));
  auto new2 = ByToken("tok-new-0002");
  auto new4 = ByToken("tok-new-0004");
  ASSERT_TRUE(new2 && new4);
  EXPECT_EQ(new2->UniqueId, old1->UniqueId);
  EXPECT_NE(new4->UniqueId, keep3->UniqueId);
  EXPECT_EQ(ByToken("tok-keep-0003")->UniqueId, keep3->UniqueId);
}

TEST_F(ProvisionTest, APushedLostCardIsCreatedLostWithItsDisplayId) {
  UserNfc lost = Card("tok-lost-0001", "uid-l1", "L1", "u1", "USER", 3);
  lost.DisplayId = "100005";
  EXPECT_TRUE(Push({lost}));
  auto card = ByToken("tok-lost-0001");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->Status, "loss");
  EXPECT_EQ(card->UserID, "u1");
  EXPECT_EQ(card->DisplayID, "100005");
  // Stored as pushed: the next identical push changes nothing.
  EXPECT_FALSE(Push({lost}));
  EXPECT_FALSE(logs_.Has("tok-lost-0001"));
}

TEST_F(ProvisionTest, AMoveCarriesTheScopeAndAHolderOfAnotherCardKeepsIt) {
  const UserNfcs before{Card("tok-move-0001", "uid-m1", "M1", "u1"), Card("tok-move-0002", "uid-m2", "M2", "u3"),
                        Card("tok-move-0003", "uid-m3", "M3", "u3")};
  ASSERT_TRUE(Push(before));
  EXPECT_TRUE(HasScope("u1"));
  EXPECT_TRUE(HasScope("u3"));
  UserNfcs after = before;
  after[0].UserId = "u2";
  after[1].UserId = "u2";
  TakeScopeCalls();
  EXPECT_TRUE(Push(after));
  EXPECT_TRUE(HasScope("u2"));
  EXPECT_FALSE(HasScope("u1"));
  EXPECT_TRUE(HasScope("u3"));  // still holds M3
  auto calls = TakeScopeCalls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DELETE /api/v2/user/u1/assignment/access:nfc"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "DELETE /api/v2/user/u3/assignment/access:nfc"), 0);
  EXPECT_EQ(Held(), (std::vector<std::string>{"tok-move-0001 u2/USER/assigned", "tok-move-0002 u2/USER/assigned",
                                              "tok-move-0003 u3/USER/assigned"}));
}

TEST_F(ProvisionTest, APersonTheDirectoryDoesNotKnowIsDropped) {
  EXPECT_TRUE(Push({Card("tok-known-0001", "uid-k1", "K1", "u1"), Card("tok-ghost-0002", "uid-k2", "K2", "ghost")}));
  EXPECT_EQ(Held(), (std::vector<std::string>{"tok-known-0001 u1/USER/assigned"}));
  EXPECT_TRUE(logs_.Has("Person validation failed for 1 persons"));
}

// The second push meets the first held at its first card write: it waits
// in the process for the push lock (not on the database), then finds the
// cards stored.
TEST_F(ProvisionTest, TwoConcurrentPushesLeaveNoDuplicateRows) {
  const UserNfcs push{Card("tok-par-0001", "uid-p1", "P1", "u1"), Card("tok-par-0002", "uid-p2", "P2", "u2"),
                      Card("tok-par-0003", "uid-p3", "P3")};
  gate_->Arm("INSERT INTO \"user_asset_nfc\"", "");
  std::atomic<bool> secondDone{false};
  std::thread first([&] { Push(push); });
  EXPECT_TRUE(gate_->WaitHeld());
  std::thread second([&] {
    Push(push);
    secondDone = true;
  });
  EXPECT_TRUE(Eventually([&] {
    return secondDone.load() || detail::ProvisionMutex().Waiters() > 0 || testing_support::LockWaiters(*db_) > 0;
  }));
  EXPECT_EQ(detail::ProvisionMutex().Waiters(), 1);
  EXPECT_FALSE(secondDone.load());
  gate_->Release();
  first.join();
  second.join();
  EXPECT_EQ(Cards(), 3);
  EXPECT_EQ(*q_.UserAsset.Unscoped().Count(), 3);
  EXPECT_EQ(Held().size(), 3u);
}

// A push whose request ends while another push runs leaves with the busy
// answer and writes nothing.
TEST_F(ProvisionTest, APushWhoseRequestEndsWhileWaitingAnswersBusy) {
  gate_->Arm("INSERT INTO \"user_asset_nfc\"", "");
  std::thread first([&] { Push({Card("tok-busy-0001", "uid-b1", "B1")}); });
  EXPECT_TRUE(gate_->WaitHeld());
  auto [ctx, cancel] = ctx_.WithCancel();
  lib::Result<bool> second = false;
  std::thread waiter(
      [&, c = ctx] { second = svc_->ProvisionNfcData(c, {Card("tok-busy-0002", "uid-b2", "B2")}, "vyrne"); });
  EXPECT_TRUE(Eventually([&] { return detail::ProvisionMutex().Waiters() == 1; }));
  cancel();
  waiter.join();
  gate_->Release();
  first.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(nfc_service_test::Code(second.error()), "CODE_DEVICE_BUSY");
  EXPECT_EQ(Cards(), 1);
  EXPECT_FALSE(ByToken("tok-busy-0002"));
}

// The request ends while the push is held at its create, after its delete
// committed: the push answers an error, yet the deletion is announced, so a
// later equal push that finds nothing to change leaves no sibling behind.
TEST_F(ProvisionTest, APushCutOffAfterACommittedWriteAnnouncesIt) {
  ASSERT_FALSE(Create("tok-cut-0001", "N-cut-1"));
  ASSERT_FALSE(Assign("tok-cut-0001", "v1", "VISITOR"));
  Topics();
  auto [ctx, cancel] = ctx_.WithCancel();
  gate_->Arm("INSERT INTO \"user_asset_nfc\"", "");
  lib::Result<bool> got = true;
  std::thread push([&, c = ctx] { got = svc_->ProvisionNfcData(c, {Card("tok-cut-0002", "uid-c2", "C2")}, "vyrne"); });
  ASSERT_TRUE(gate_->WaitHeld());
  cancel();
  gate_->Release();
  push.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(logs_.Has("execute provision failed")) << ::testing::PrintToString(logs_.Messages());
  EXPECT_EQ(Held(), std::vector<std::string>{});
  const auto topics = Topics();
  EXPECT_EQ(std::count(topics.begin(), topics.end(), "data_changed"), 1) << ::testing::PrintToString(topics);
  EXPECT_FALSE(Migrated());  // the import is marked by a push that went through only
}

}  // namespace nfc_provision_test
}  // namespace service::nfc_service
