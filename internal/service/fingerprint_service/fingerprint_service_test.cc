/*
 * Runs the fingerprint service against stored rows and checks what each call leaves behind: print
 * and assignment rows, published events, scope calls to the user directory and the next fp id
 * drawn. A test usually stores its rows first and then calls Start, because the service fills its
 * id pool from those rows while it is being built. Pool state is checked indirectly, by adding
 * prints and reading the ids they receive. Failures are forced by arming a statement to be
 * refused, races by holding one call at a chosen statement while another runs, and the hourly
 * clean-up by stepping a test clock.
 */
#include <gtest/gtest.h>

#include "internal/pkg/error/error.h"
#include "internal/service/fingerprint_service/fingerprint_test_fixture.h"
#include "testing/http_peer.h"
#include "testing/log_capture.h"

#include <condition_variable>
#include <mutex>

namespace service::fingerprint_service {
namespace fingerprint_service_test {

using namespace std::chrono_literals;
using fingerprint_testing::FingerprintFixture;
using model::bo::fingerprint_bo::Fingerprint;

// One test searches the captured log for this exact text, so it must not be a string that ordinary
// messages contain.
const std::string kTemplate = "VEVNUExBVEUtU0VDUkVULTAxMjM0NTY3ODk=";

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class FingerprintServiceTest : public FingerprintFixture {};

// An fp id joins a version to a pool index. A live row decides the version of its index; where
// there are only deleted rows, the one deleted last decides, and the index is free again one
// version higher.
TEST_F(FingerprintServiceTest, ReloadFreesIndicesHeldOnlyByDeletedRows) {
  const auto t0 = std::chrono::system_clock::now();
  Print("live0", MakeFpId(0, 0));
  Print("live1", MakeFpId(0, 1));
  // A deleted row of a live index, with a higher version and deleted last.
  Print("gone1", MakeFpId(9, 1), "x", std::nullopt, t0);
  // Indices 0 to 3 must all be live, so that the first print added below gets index 4.
  Print("live2", MakeFpId(0, 2));
  Print("live3", MakeFpId(0, 3));
  // Index 4 is held only by deleted rows: the latest deleted one has version 5.
  Print("gone4a", MakeFpId(7, 4), "x", std::nullopt, t0 - 1h);
  // Deleted 59 minutes after gone4a, so its version 5 counts although 7 is higher.
  Print("gone4b", MakeFpId(5, 4), "x", std::nullopt, t0 - 1min);
  ASSERT_FALSE(Start());

  ASSERT_FALSE(svc->TestAddFingerprint(lib::Context(), "t", "u1", "user"));
  // Version 5 plus one, on the lowest free index.
  EXPECT_EQ(FpIdOf(Newest()), MakeFpId(6, 4));
  // The live row's version 0 is the one in the pool: its release works and steps it.
  ASSERT_FALSE(svc->DeleteFingerprint(lib::Context(), "live1", false));
  ASSERT_FALSE(svc->TestAddFingerprint(lib::Context(), "t", "u1", "user"));
  // Index 4 is taken by now, so the released index 1 is the lowest free one. Its version goes from
  // the live row's 0 to 1; had gone1 counted, it would have been built on 9.
  EXPECT_EQ(FpIdOf(Newest()), MakeFpId(1, 1));
}

// The pool covers indices 0 to 299, so 300 is the first one outside it. A failed reload leaves no
// service at all.
TEST_F(FingerprintServiceTest, BadStoredIdsStopTheStart) {
  Print("p", MakeFpId(0, 300));
  auto err = Start();
  EXPECT_EQ(err.Text(), "ID 300 exceeds limit 300");
  EXPECT_FALSE(svc);
  // Unscoped removes the row outright. A soft delete would leave it in the table, where a reload
  // still takes deleted rows into account, and the second start could then fail for the old
  // reason.
  ASSERT_TRUE(q.UserAssetFingerprint.Unscoped().Where(q.UserAssetFingerprint.UniqueId.Eq("p")).Delete());
  Print("q", 70000);
  EXPECT_FALSE(Start().Text().empty());
}

TEST_F(FingerprintServiceTest, DeleteTwiceAndWithoutAssignment) {
  Print("p1", 3);
  Print("p2", 4);
  Holder("h2", "p2", "");  // unassigned, with an empty-subject row
  ASSERT_FALSE(Start());
  // The result is dropped: calls made up to here are not part of what the test checks.
  ScopeCalls();

  ASSERT_FALSE(svc->DeleteFingerprint(lib::Context(), "p1", true));
  // A print without an assignment is announced with empty user fields.
  EXPECT_EQ(pub->Take(), std::vector<std::string>{"fingerprint_delete {\"unique_id\":\"p1\",\"user_id\":\"\","
                                                   "\"user_type\":\"\",\"fp_id\":3,\"data\":\"\",\"auto\":true,"
                                                   "\"created_at\":0}"});
  // No live row is left to delete, so the call succeeds but announces nothing.
  ASSERT_FALSE(svc->DeleteFingerprint(lib::Context(), "p1", true));
  EXPECT_TRUE(pub->Take().empty());

  ASSERT_FALSE(svc->DeleteFingerprint(lib::Context(), "p2", false));
  EXPECT_EQ(pub->Take().size(), 1u);
  EXPECT_EQ(Prints(), (std::map<std::string, std::string>{{"p1", "3/deleted"}, {"p2", "4/deleted"}}));
  EXPECT_EQ(Holders(), std::vector<std::string>{"p2 /USER/deleted"});
  // The empty-subject row of p2 is deleted with the print, but it names nobody whose scope could
  // be withdrawn.
  EXPECT_TRUE(ScopeCalls().empty());
  // Both ids came back with a version step.
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(svc->TestAddFingerprint(lib::Context(), "t", "u1", ""));
  std::set<int64_t> ids;
  for (const auto& [uid, v] : Prints())
    if (v.find("deleted") == std::string::npos) ids.insert(std::stoll(v));
  // Five adds take the five lowest free indices. 0, 1 and 2 were unused and keep version 0, while
  // 3 and 4 come back as version 1, so a new print never repeats the fp id of the deleted one.
  EXPECT_EQ(ids, (std::set<int64_t>{0, 1, 2, MakeFpId(1, 3), MakeFpId(1, 4)}));
}

TEST_F(FingerprintServiceTest, TheLastPrintOfASubjectWithdrawsTheScope) {
  Print("p1", 1);
  Print("p2", 2);
  Holder("h1", "p1", "u1");
  Holder("h2", "p2", "u1");
  // The assignment rows were stored directly, without the service, so the scope has to be put in
  // place by hand.
  GrantScope("u1");
  ASSERT_FALSE(Start());

  ASSERT_FALSE(svc->DeleteFingerprint(lib::Context(), "p1", false));
  // p2 still belongs to u1, so deleting p1 must not touch the scope.
  EXPECT_TRUE(HasScope("u1"));
  EXPECT_TRUE(ScopeCalls().empty());
  ASSERT_FALSE(svc->DeleteFingerprint(lib::Context(), "p2", false));
  EXPECT_FALSE(HasScope("u1"));
  EXPECT_EQ(ScopeCalls(),
            std::vector<std::string>{"DELETE /api/v2/user/u1/assignment/user_radidi:fingerprint"});
}

// Deleting a print changes two tables, and a refusal in one must undo both. The pool lives in
// memory and has no rollback, so the id may go back only once the delete has succeeded.
TEST_F(FingerprintServiceTest, ARefusedStatementLeavesRowsAndPoolAsTheyWere) {
  Print("p1", MakeFpId(2, 7));
  Holder("h1", "p1", "u1");
  GrantScope("u1");
  ASSERT_FALSE(Start());
  const auto prints = Prints();
  const auto holders = Holders();

  // Refuses the soft delete of the assignment row. It works once: the retry below passes without
  // being disarmed.
  seam->Arm("UPDATE \"user_asset\" SET \"deleted_at\"");
  auto err = svc->DeleteFingerprint(lib::Context(), "p1", false);
  EXPECT_TRUE(pkg::error::CodeIs(pkg::error::CODE_USER_RADIDI_ERROR, err)) << err.Text();
  EXPECT_EQ(Prints(), prints);
  EXPECT_EQ(Holders(), holders);
  EXPECT_TRUE(pub->Take().empty());
  EXPECT_TRUE(HasScope("u1"));
  // The pool still holds 7 under version 2: the retry releases it and steps it once.
  ASSERT_FALSE(svc->DeleteFingerprint(lib::Context(), "p1", false));
  EXPECT_FALSE(HasScope("u1"));
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(svc->TestAddFingerprint(lib::Context(), "t", "u2", ""));
  // The eight adds fill indices 0 to 7. The last one gets 7 with version 3, a single step from the
  // stored 2.
  EXPECT_EQ(FpIdOf(Newest()), MakeFpId(3, 7));
}

TEST_F(FingerprintServiceTest, AssignFillsAnEmptySubjectRowAndGrantsUsersOnly) {
  Print("p1", 1);
  Print("p2", 2);
  Holder("h1", "p1", "");
  ASSERT_FALSE(Start());
  ScopeCalls();

  ASSERT_FALSE(svc->AssignFingerprint(lib::Context(), "p1", "u1", "user"));
  ASSERT_FALSE(svc->AssignFingerprint(lib::Context(), "p2", "v1", "visitor"));
  // p1 shows one live row, so the empty one was filled and no second one inserted. The visitor is
  // assigned like the user but causes no scope call.
  EXPECT_EQ(Holders(), (std::vector<std::string>{"p1 u1/USER", "p2 v1/VISITOR"}));
  EXPECT_TRUE(HasScope("u1"));
  EXPECT_EQ(ScopeCalls(), std::vector<std::string>{"POST /api/v2/user/u1/assignments/append"});

  // Deassigning: the rows go, the scope goes with the subject's last print.
  ASSERT_FALSE(svc->DeassignByFingerprintId(lib::Context(), "p1"));
  EXPECT_FALSE(HasScope("u1"));
  // A print that has no assignment, or does not exist, is no error.
  ASSERT_FALSE(svc->DeassignByFingerprintId(lib::Context(), "unknown"));
  EXPECT_EQ(Holders(), (std::vector<std::string>{"p1 u1/USER/deleted", "p2 v1/VISITOR"}));
  // Deassigning leaves the print itself live, with its fp id.
  EXPECT_EQ(Prints().at("p1"), "1");
}

TEST_F(FingerprintServiceTest, ListsCountAndReads) {
  Print("p1", 1, kTemplate);
  Print("p2", 1025 + 1, "other");
  Print("p3", 3, "third");
  Print("gone", 4, "x", std::nullopt, std::chrono::system_clock::now());
  Holder("h1", "p1", "u1");
  Holder("h2", "p2", "v2", "VISITOR");
  ASSERT_FALSE(Start());
  const lib::Context ctx;

  auto all = svc->ListFingerprint(ctx, false);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].UniqueId, "p1");
  EXPECT_EQ((*all)[0].UserId, "u1");
  EXPECT_EQ((*all)[0].UserType, "USER");
  EXPECT_EQ((*all)[1].UserType, "VISITOR");
  EXPECT_EQ((*all)[1].FingerprintId, 1026);
  EXPECT_EQ((*all)[2].UserId, "");
  EXPECT_EQ((*all)[0].Data, "");
  auto data = svc->ListFingerprint(ctx, true);
  ASSERT_TRUE(data);
  EXPECT_EQ((*data)[0].Data, kTemplate);
  EXPECT_EQ((*data)[2].Data, "third");

  auto byUser = svc->ListFingerprintsByUserIds(ctx, {"u1", "v2", "nobody"});
  ASSERT_TRUE(byUser);
  ASSERT_EQ(byUser->size(), 2u);
  EXPECT_EQ((*byUser)[1].UserId, "v2");
  // This listing leaves the type empty even for a visitor, unlike ListFingerprint above.
  EXPECT_EQ((*byUser)[1].UserType, "");
  EXPECT_TRUE(svc->ListFingerprintsByUserIds(ctx, {})->empty());

  auto byId = svc->ListFingerprintsByUniqueIds(ctx, {"p3", "p1", "none"});
  ASSERT_TRUE(byId);
  ASSERT_EQ(byId->size(), 2u);
  // p3 was asked for first, yet p1 comes first: the result does not follow the order of the
  // arguments.
  EXPECT_EQ((*byId)[0].UserId, "u1");
  EXPECT_EQ((*byId)[1].UserId, "");

  EXPECT_EQ(*svc->GetFingerprintCount(ctx), 3);

  auto one = svc->GetFingerprint(ctx, "p1", false);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Data, kTemplate);
  EXPECT_EQ(one->FpId, 1);
  auto gone = svc->GetFingerprint(ctx, "gone", false);
  EXPECT_TRUE(pkg::error::CodeIs(pkg::error::CODE_NOT_EXIST, gone.error()));
  EXPECT_EQ(gone.error().Text(), "fingerprint not found");
  EXPECT_TRUE(svc->GetFingerprint(ctx, "gone", true));

  model::bo::fingerprint_bo::UpdateCredentialLastActivityParams p;
  p.UserId = "u1";
  p.LastActivity = 1700000123;
  ASSERT_FALSE(svc->UpdateFingerprintLastActivity(ctx, p));
  p.UniqueId = "p3";  // wins over user_id
  p.LastActivity = 42;
  ASSERT_FALSE(svc->UpdateFingerprintLastActivity(ctx, p));
  all = svc->ListFingerprint(ctx, false);
  // The second call still carried u1 as user_id; p1 keeping its first value shows that unique_id
  // alone selected the row.
  EXPECT_EQ((*all)[0].LastActivity, 1700000123);
  EXPECT_EQ((*all)[2].LastActivity, 42);
  EXPECT_EQ(svc->UpdateFingerprintLastActivity(ctx, {}).Text(),
            "one of unique_id or user_id is required for fingerprint");
}

// The statement each read sends for the prints, as the seam sees it: the
// listings that answer no template must not read the column at all.
TEST_F(FingerprintServiceTest, ReadsWithoutTemplatesLeaveTheColumnUnread) {
  Print("p1", 1, kTemplate);
  Holder("h1", "p1", "u1");
  ASSERT_FALSE(Start());
  const lib::Context ctx;
  struct Case {
    const char* what;
    std::function<bool()> read;
    // Whether the statement is expected to name the template column.
    bool readsData;
  };
  Case cases[] = {
      {"listing", [&] { return svc->ListFingerprint(ctx, false).has_value(); }, false},
      {"listing with templates", [&] { return svc->ListFingerprint(ctx, true).has_value(); }, true},
      {"by unique ids", [&] { return svc->ListFingerprintsByUniqueIds(ctx, {"p1"}).has_value(); }, false},
      {"by user ids", [&] { return svc->ListFingerprintsByUserIds(ctx, {"u1"}).has_value(); }, false},
  };
  for (auto& c : cases) {
    gate->Arm("SELECT", "FROM \"user_asset_fingerprint\"");
    bool ok = false;
    // The read blocks at the gate until Release, so it needs its own thread while this one
    // inspects the statement.
    std::thread reader([&] { ok = c.read(); });
    ASSERT_TRUE(gate->WaitHeld()) << c.what;
    const std::string sql = gate->HeldSql();
    gate->Release();
    reader.join();
    EXPECT_TRUE(ok) << c.what;
    // Proves that columns are listed by name. A SELECT * would fetch the template without naming
    // it and would pass the next check unnoticed.
    EXPECT_NE(sql.find("\"unique_id\""), std::string::npos) << c.what << ": " << sql;
    EXPECT_EQ(sql.find("\"data\"") != std::string::npos, c.readsData) << c.what << ": " << sql;
  }
}

TEST_F(FingerprintServiceTest, TestAddFingerprint) {
  ASSERT_FALSE(Start());
  ASSERT_FALSE(svc->TestAddFingerprint(lib::Context(), kTemplate, "u1", "visitor"));
  EXPECT_EQ(Holders(), std::vector<std::string>{Newest() + " u1/VISITOR"});
  // In an empty store the first id is index 0 with version 0, which is plain 0.
  EXPECT_EQ(FpIdOf(Newest()), 0);
  EXPECT_TRUE(pub->Take().empty());
  EXPECT_TRUE(ScopeCalls().empty());

  // A refused insert gives its id back: the next print gets it.
  seam->Arm("INSERT INTO \"user_asset_fingerprint\"");
  EXPECT_TRUE(svc->TestAddFingerprint(lib::Context(), kTemplate, "u1", ""));
  ASSERT_FALSE(svc->TestAddFingerprint(lib::Context(), kTemplate, "u1", ""));
  // The id returns as plain 1, still version 0: a failed insert does not step the version as a
  // delete does.
  EXPECT_EQ(FpIdOf(Newest()), 1);

  // A refused assignment row keeps the print and its id.
  seam->Arm("INSERT INTO \"user_asset\"");
  EXPECT_TRUE(svc->TestAddFingerprint(lib::Context(), kTemplate, "u1", ""));
  // The print and its assignment are separate steps here. The call reports the error, but the
  // print already stored keeps id 2.
  EXPECT_EQ(FpIdOf(Newest()), 2);
  ASSERT_FALSE(svc->TestAddFingerprint(lib::Context(), kTemplate, "u1", ""));
  EXPECT_EQ(FpIdOf(Newest()), 3);
}

TEST_F(FingerprintServiceTest, HourlyCleanupRemovesOnlyOldUnassignedPrints) {
  // The first run is one hour after the start.
  const auto run = clock->Now() + 1h;
  // The ages lie on both sides of the limit at the first run: 31 minutes is removed, 29 is kept.
  // The held print is far older and stays because it is assigned.
  Print("old", 1, "x", run - 31min);
  Print("young", 2, "x", run - 29min);
  Print("held", 3, "x", run - 5h);
  Holder("h", "held", "u1");
  ASSERT_FALSE(Start());
  // The clean-up must already be waiting on the sleeper before time is stepped.
  ASSERT_TRUE(sleeper->WaitIdle());

  ASSERT_TRUE(sleeper->Step(1h));
  EXPECT_EQ(Prints(), (std::map<std::string, std::string>{{"held", "3"}, {"old", "1/deleted"}, {"young", "2"}}));
  EXPECT_EQ(pub->Take(), std::vector<std::string>{"fingerprint_delete {\"unique_id\":\"old\",\"user_id\":\"\","
                                                   "\"user_type\":\"\",\"fp_id\":1,\"data\":\"\",\"auto\":true,"
                                                   "\"created_at\":0}"});
  // One hour later the young print is 89 minutes old and goes too.
  ASSERT_TRUE(sleeper->Step(1h));
  EXPECT_EQ(Prints(), (std::map<std::string, std::string>{{"held", "3"}, {"old", "1/deleted"},
                                                          {"young", "2/deleted"}}));
}

// The clean-up lists an unassigned print while an assignment of it is under
// way; the delete must see the committed assignment and keep both rows.
TEST_F(FingerprintServiceTest, CleanupRacingAnAssignmentKeepsThePrint) {
  const auto run = clock->Now() + 1h;
  Print("old", 1, "x", run - 31min);
  ASSERT_FALSE(Start());
  ASSERT_TRUE(sleeper->WaitIdle());

  // The assignment is held at its INSERT while the clean-up runs. A step that does not complete is
  // turned into an error, so a clean-up that never ran cannot pass for one that kept the print.
  auto [assigned, cleaned] = Race(
      "INSERT INTO \"user_asset\"", "", [&] { return svc->AssignFingerprint(lib::Context(), "old", "u1", "USER"); },
      [&] { return sleeper->Step(1h) ? lib::Error() : lib::NewError("the clean-up did not run"); });
  EXPECT_FALSE(assigned) << assigned.Text();
  EXPECT_FALSE(cleaned) << cleaned.Text();
  EXPECT_EQ(Prints(), (std::map<std::string, std::string>{{"old", "1"}}));
  EXPECT_EQ(LiveHolders("old"), std::vector<std::string>{"u1/USER"});
  EXPECT_TRUE(pub->Take().empty());
}

// A delete held at its write while another writer changes the print: the
// slot the deleted row held goes back once, no slot is handed out twice and
// the deletion is announced once.
TEST_F(FingerprintServiceTest, DeleteRacingAWriterReleasesTheSlotItDeleted) {
  struct Case {
    std::string name;
    std::function<lib::Error()> second;
    // The fp id the row held when it was deleted, which may differ from the 5 it had when the
    // delete began.
    int64_t announcedFpId;
    std::set<int> liveIndices;  // after one more print is added
  } cases[] = {
      // The increment moves p1 to the free slot 0 and gives 5 back, which a
      // newcomer then takes.
      {"increment",
       [this] {
         if (auto err = svc->CreateFingerprintIncrement(lib::Context(), {"bmV3", "p1", "u1"})) return err;
         return svc->TestAddFingerprint(lib::Context(), "t", "u2", "");
       },
       0,
       {0, 1, 2, 3, 4, 5}},
      {"delete", [this] { return svc->DeleteFingerprint(lib::Context(), "p1", false); }, 5, {0, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one database, so the rows of the previous case are removed outright before
    // Start builds a new pool.
    ASSERT_TRUE(q.UserAssetFingerprint.Unscoped().Where(q.UserAssetFingerprint.ID.Gt(0)).Delete());
    ASSERT_TRUE(q.UserAsset.Unscoped().Where(q.UserAsset.ID.Gt(0)).Delete());
    for (int i = 1; i <= 4; ++i) Print("q" + std::to_string(i), i);
    Print("p1", 5);
    ASSERT_FALSE(Start());
    pub->Take();

    // In the increment case p1 is on slot 0 and the newcomer on slot 5 by the time the held delete
    // goes through. It must give back 0, which the print for u3 then takes; giving back the 5 it
    // started with would free the newcomer's slot.
    auto [deleted, second] = Race("UPDATE \"user_asset_fingerprint\" SET \"deleted_at\"", "",
                                  [this] { return svc->DeleteFingerprint(lib::Context(), "p1", true); }, c.second);
    EXPECT_FALSE(deleted) << deleted.Text();
    EXPECT_FALSE(second) << second.Text();
    ASSERT_FALSE(svc->TestAddFingerprint(lib::Context(), "t", "u3", ""));

    std::vector<std::string> deletes;
    for (auto& e : pub->Take())
      if (e.starts_with("fingerprint_delete")) deletes.push_back(e);
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_NE(deletes[0].find("\"fp_id\":" + std::to_string(c.announcedFpId) + ","), std::string::npos) << deletes[0];
    // A multiset keeps duplicates, so its size exceeds that of the set when two live prints share
    // an index. Versions are left out because they step on reuse.
    std::multiset<int> live;
    for (const auto& [uid, v] : Prints())
      if (v.find("deleted") == std::string::npos) live.insert(FpIdIndex(static_cast<FpId>(std::stoll(v))));
    EXPECT_EQ(std::set<int>(live.begin(), live.end()), c.liveIndices);
    EXPECT_EQ(live.size(), c.liveIndices.size()) << "a slot is held twice";
  }
}

// A grant and then a withdrawal of one user reach the directory in that
// order, even when the grant is slow to be answered: the directory here holds
// a grant until a withdrawal arrives (or a while passes).
TEST_F(FingerprintServiceTest, ScopeChangesOfOneUserReachTheDirectoryInOrder) {
  std::mutex mu;
  std::condition_variable cv;
  bool withdrawn = false;
  std::vector<std::string> served;
  // Declared after the state its handler captures by reference, so it is destroyed before that
  // state.
  testing_support::HttpPeer directory;
  directory.Handle([&](const testing_support::PeerRequest& r) {
    std::unique_lock<std::mutex> lock(mu);
    if (r.method == "POST") {
      // The wait releases the mutex, which lets a withdrawal in. Were both requests sent at once,
      // the DELETE would be recorded first; sent in order, the grant waits out its 500 ms and
      // comes first.
      cv.wait_for(lock, 500ms, [&] { return withdrawn; });
    } else {
      withdrawn = true;
      cv.notify_all();
    }
    served.push_back(r.method + " " + r.Path());
    return testing_support::FakeTovelHttp::Envelope(1, "ok");
  });
  service::tovel_rpc_service::TovelAPIOptions o;
  o.baseURL = directory.Base();
  service::tovel_rpc_service::SetTovelAPIInstance(service::tovel_rpc_service::NewTovelAPI(o));
  Print("p1", 1);
  ASSERT_FALSE(Start());

  ASSERT_FALSE(svc->AssignFingerprint(lib::Context(), "p1", "u1", "USER"));
  ASSERT_FALSE(svc->DeassignByFingerprintId(lib::Context(), "p1"));
  // Scope changes run in the background after the commit, so they must finish before the record is
  // read.
  executor->Drain();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(served, (std::vector<std::string>{"POST /api/v2/user/u1/assignments/append",
                                              "DELETE /api/v2/user/u1/assignment/user_radidi:fingerprint"}));
}

TEST_F(FingerprintServiceTest, NoTemplateReachesTheLog) {
  // Capturing begins before Start, so messages written while the service is built are searched as
  // well.
  testing_support::LogCapture logs;
  Print("p1", 1, kTemplate);
  ASSERT_FALSE(Start());
  const lib::Context ctx;
  ASSERT_FALSE(svc->TestAddFingerprint(ctx, kTemplate, "u1", ""));
  ASSERT_TRUE(svc->ListFingerprint(ctx, true));
  ASSERT_TRUE(svc->GetFingerprint(ctx, "p1", false));
  ASSERT_FALSE(svc->AssignFingerprint(ctx, "p1", "u1", "USER"));
  ASSERT_FALSE(svc->DeassignByFingerprintId(ctx, "p1"));
  // The failing insert carries the template among its values, so the error path is covered too.
  seam->Arm("INSERT INTO \"user_asset_fingerprint\"");
  EXPECT_TRUE(svc->TestAddFingerprint(ctx, kTemplate, "u1", ""));
  ASSERT_FALSE(svc->DeleteFingerprint(ctx, "p1", false));
  executor->Drain();
  // Without this check an empty capture would pass the count below and prove nothing.
  EXPECT_FALSE(logs.Messages().empty());
  EXPECT_EQ(logs.Count(kTemplate), 0u);
}

}  // namespace fingerprint_service_test
}  // namespace service::fingerprint_service
