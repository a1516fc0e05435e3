// The cloud reconcile and its entry points on the test database: what a run
// writes and what it announces (events, notices, scope removals, the
// user-assets event), failures that must announce nothing, two runs at once,
// the first fill and the start-up hash fill.
#include <thread>

#include "internal/service/keyvane_service/keyvane_sync_fixture.h"
#include "testing/watchdog.h"

namespace service::keyvane_service::sync_test {
namespace {

using namespace std::chrono_literals;

// Takes the card by value, so the card passed in stays as it was. It lets a table row below change
// a field that Card() has no argument for, inside an initializer where no statement can stand.
Cloud With(Cloud c, const std::function<void(Cloud&)>& f) {
  f(c);
  return c;
}

// Runs the table through one service, so whatever it keeps in memory carries over from case to
// case. The pass table, the instance id and the recorders are set anew for every case.
TEST_F(KeyvaneSyncTest, ReconcileWritesAndAnnouncesOnlyWhatChanged) {
  const std::string del = "DELETE FROM";
  const std::string upd = "UPDATE";
  data::model::CardConfig config;
  config.CardConfigurationId = "cfg-2";
  struct Case {
    const char* name;
    std::vector<Cloud> stored;
    std::vector<Cloud> cloud;
    // A full list is the whole truth: a stored pass missing from it is deleted. With false, the
    // list {p1} against stored p1 and p2 leaves p2 alone.
    bool full = true;
    // Live rows after the run, written as id, status, user and previous status. An empty field
    // keeps its blank, so "p1 INACTIVE  PENDING" has no user between its two spaces.
    Strings rows;
    // Compared in order: the change signal for the devices comes before the events of single
    // passes.
    Strings events;
    // Compared after sorting, so the order is free but the number counts; two equal notices must
    // really be sent twice.
    Strings notices;
    Strings scopes;
    // One event for the whole run, however many passes changed: the empty full list deletes two
    // passes and still expects a single one.
    bool assetsEvent = false;
    std::string refuse;  // the statement the seam refuses
    // Stores the passes as deleted rows, which the run must not match by unique id.
    bool storedDeleted = false;
    std::string instance = "inst-1";
  };
  const Case cases[] = {
      {.name = "a new pass is inserted: a change, no update event",
       .cloud = {Card("p1")},
       .rows = {"p1 INACTIVE  "},
       .events = {"device_notify_change"},
       .assetsEvent = true},
      {.name = "a full run deletes missing passes, then announces them",
       .stored = {Card("p1"), Card("p2")},
       .cloud = {Card("p1")},
       .rows = {"p1 INACTIVE  "},
       .events = {"device_notify_change", "keyvane_delete p2"},
       .assetsEvent = true},
      {.name = "the same list incremental removes nothing",
       .stored = {Card("p1"), Card("p2")},
       .cloud = {Card("p1")},
       .full = false,
       .rows = {"p1 INACTIVE  ", "p2 INACTIVE  "}},
      {.name = "an empty full list removes every pass",
       .stored = {Card("p1"), Card("p2")},
       .rows = {},
       .events = {"device_notify_change", "keyvane_delete p1", "keyvane_delete p2"},
       .assetsEvent = true},
      {.name = "previous status alone: written, announced nowhere",
       .stored = {Card("p1")},
       .cloud = {With(Card("p1"), [](Cloud& c) { c.PreviousStatus = "PENDING"; })},
       .rows = {"p1 INACTIVE  PENDING"}},
      {.name = "a status change without user notifies an empty user id",
       .stored = {Card("p1")},
       .cloud = {Card("p1", "ACTIVE")},
       .rows = {"p1 ACTIVE  "},
       .events = {"device_notify_change", "keyvane_update p1"},
       .notices = {Notice("access_apple_pass_update", {""})},
       .assetsEvent = true},
      {.name = "user to empty: scope removed, unassigned notice",
       .stored = {Card("p1", "INACTIVE", "u1")},
       .cloud = {Card("p1")},
       .rows = {"p1 INACTIVE  "},
       .events = {"device_notify_change", "keyvane_update p1"},
       .notices = {Notice("access_apple_pass_unassigned", {"u1"})},
       .scopes = {"DELETE /api/v2/user/u1/assignment/access:apple-pass"},
       .assetsEvent = true},
      {.name = "empty to user: assigned notice",
       .stored = {Card("p1")},
       .cloud = {Card("p1", "INACTIVE", "u2")},
       .rows = {"p1 INACTIVE u2 "},
       .events = {"device_notify_change", "keyvane_update p1"},
       .notices = {Notice("access_apple_pass_assigned", {"u2"})},
       .assetsEvent = true},
      {.name = "user A to user B: neither notice",
       .stored = {Card("p1", "INACTIVE", "u1")},
       .cloud = {Card("p1", "INACTIVE", "u2")},
       .rows = {"p1 INACTIVE u2 "},
       .events = {"device_notify_change", "keyvane_update p1"},
       .assetsEvent = true},
      {.name = "card configuration and bundles of a held pass: two update notices",
       .stored = {Card("p1", "ACTIVE", "u1")},
       .cloud = {With(Card("p1", "ACTIVE", "u1"),
                      [&](Cloud& c) {
                        // The stored pass has no such configuration, so this difference accounts
                        // for one of the two update notices.
                        c.CardConfig = config;
                        // A bundle where none was stored is the second difference. Both belong to
                        // user u1, who gets a notice for either, while the pass has one
                        // keyvane_update event.
                        c.Bundles = {Bndl("b1", "tok-1")};
                      })},
       .rows = {"p1 ACTIVE u1 "},
       .events = {"device_notify_change", "keyvane_update p1"},
       .notices = {Notice("access_apple_pass_update", {"u1"}), Notice("access_apple_pass_update", {"u1"})},
       .assetsEvent = true},
      {.name = "a failing row update announces nothing",
       .stored = {Card("p1", "INACTIVE", "u1")},
       .cloud = {Card("p1", "ACTIVE")},
       .rows = {"p1 INACTIVE u1 "},
       .refuse = upd},
      {.name = "a failing delete publishes no delete event",
       .stored = {Card("p1"), Card("p2")},
       .cloud = {Card("p1")},
       .rows = {"p1 INACTIVE  ", "p2 INACTIVE  "},
       .refuse = del},
      {.name = "a unique id held only by a deleted row is inserted anew",
       .stored = {Card("p1")},
       .cloud = {Card("p1")},
       .rows = {"p1 INACTIVE  "},
       .events = {"device_notify_change"},
       .assetsEvent = true,
       .storedDeleted = true},
      {.name = "an unenrolled console reads and writes nothing",
       .stored = {Card("p1")},
       .cloud = {Card("p2")},
       .rows = {"p1 INACTIVE  "},
       .instance = ""},
  };
  auto svc = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearPasses();
    Store(c.stored, c.storedDeleted);
    Set("access_instance_id", c.instance);
    Reset();
    // Armed last, once ClearPasses and Store are through, so that the refusal hits a statement of
    // the run and not one of the setup.
    if (!c.refuse.empty()) seam_->Arm(c.refuse);
    // A refused statement is not returned as an error here. The cases with a refusal show it
    // through unchanged rows and missing events instead.
    EXPECT_FALSE(svc->HandleKeyvaneUpdate(ctx_, c.cloud, c.full));
    // Events and notices may still be queued when the call returns. Without the wait, the cases
    // that expect none could pass too early.
    svc->Drain();
    // Taken before Rows() and its own query, which must not count as a statement of the run.
    auto statements = seam_->Take();
    if (c.instance.empty()) {
      EXPECT_EQ(statements, Strings{});
    }
    EXPECT_EQ(Rows(), c.rows);
    EXPECT_EQ(pub_->seen.Items(), c.events);
    EXPECT_EQ(Sorted(messageBox_->seen.Items()), Sorted(c.notices));
    EXPECT_EQ(ScopeRequests(), c.scopes);
    EXPECT_EQ(devices_->seen.Items(), c.assetsEvent ? Strings{"event:keyvane:update"} : Strings{});
  }
}

// Two runs over one pass. The first fills in missing hashes, which is a real change; the second
// sends equal values in another form and must neither write nor announce.
TEST_F(KeyvaneSyncTest, TimesAndTokensCompareByValue) {
  auto svc = Make();
  // Stored without times and with a hash-less bundle; the cloud says 0 and
  // sends the same token encrypted anew.
  Cloud stored = Card("p1");
  stored.ActivatedAt = 0;
  stored.ExpiredAt = 0;
  stored.Bundles = {Bndl("b1", "tok-1"), Bndl("b2", "tok-2")};
  Store({stored});
  Cloud cloud = stored;
  // The same two bundles in reverse order and encrypted again, so neither position nor ciphertext
  // matches what is stored.
  cloud.Bundles = {Bndl("b2", "tok-2"), Bndl("b1", "tok-1")};
  // Guards the premise: both entries are b1 with tok-1, yet their ciphertexts must differ, or the
  // test would not show that tokens are compared by value.
  ASSERT_NE(cloud.Bundles[1].AccessToken, stored.Bundles[0].AccessToken);

  EXPECT_FALSE(svc->HandleKeyvaneUpdate(ctx_, {cloud}, true));
  svc->Drain();
  auto rows = Live();
  ASSERT_EQ(rows.size(), 1u);
  // A 0 from the cloud is a point in time, the start of 1970, and not a missing value.
  const auto epoch = data::query::Timestamp(std::chrono::seconds(0));
  EXPECT_EQ(rows[0].ExpiredAt, epoch);
  EXPECT_EQ(rows[0].ActivatedAt, epoch);
  // The filled hashes are the change; the tokens stay as the cloud sent them.
  std::map<std::string, std::string> hashes;
  // Keyed by bundle id, because the order of the stored bundles is not part of what is tested.
  for (const auto& b : rows[0].Bundles.items()) hashes[b.BundleId] = b.AccessTokenHash;
  EXPECT_EQ(hashes, (std::map<std::string, std::string>{{"b1", Hash("tok-1")}, {"b2", Hash("tok-2")}}));
  // Either bundle may come first, so just the prefix shared by tok-1 and tok-2 is checked.
  EXPECT_EQ(cloud_->Decrypt(rows[0].Bundles.items()[0].AccessToken).substr(0, 4), "tok-");
  EXPECT_EQ(pub_->seen.Items(), (Strings{"device_notify_change", "keyvane_update p1"}));

  // Next run: 0 from the cloud leaves 1970, a re-encrypted token is no change.
  Reset();
  // One bundle now brings its hash and the other does not. Both hashes are already stored, so a
  // hash missing from the cloud's list must not count as a change.
  cloud.Bundles = {Bndl("b1", "tok-1", "ACTIVE", Hash("tok-1")), Bndl("b2", "tok-2")};
  EXPECT_FALSE(svc->HandleKeyvaneUpdate(ctx_, {cloud}, true));
  svc->Drain();
  EXPECT_EQ(pub_->seen.Items(), Strings{});
  // Silence in the events is not enough, since a row can be written without being announced, as
  // with the previous status above.
  for (const auto& s : seam_->Take()) EXPECT_FALSE(s.starts_with("UPDATE")) << s;
}

// Both runs get the same thirty passes for an empty table. If each inserted what it alone found
// missing, up to sixty rows would remain. The watchdog bounds a run that hangs on the other.
TEST_F(KeyvaneSyncTest, TwoFullRunsAtOnceLeaveOneRowPerPass) {
  testing_support::Watchdog dog("two full runs", 20s);
  auto svc = Make();
  std::vector<Cloud> cards;
  for (int i = 0; i < 30; ++i) cards.push_back(Card("p" + std::to_string(i)));
  // Several rounds give the threads more chances to overlap, and clearing the table makes both
  // face the inserts again.
  for (int round = 0; round < 3; ++round) {
    ClearPasses();
    std::thread a([&] { EXPECT_FALSE(svc->HandleKeyvaneUpdate(ctx_, cards, true)); });
    std::thread b([&] { EXPECT_FALSE(svc->HandleKeyvaneUpdate(ctx_, cards, true)); });
    a.join();
    b.join();
    svc->Drain();
    EXPECT_EQ(Live().size(), cards.size());
  }
}

TEST_F(KeyvaneSyncTest, EntryPointsFetchOnlyWhenEnrolledAndSupported) {
  cloud_->cards = {Card("p1")};
  props_->Set(wrapper::prop::keys::kSupportKeyvane, "true");
  Set("support-keyvane", true);
  auto svc = Make();
  // Without an instance id both calls succeed without asking the cloud; the fetch count proves it.
  Set("access_instance_id", std::string(""));
  EXPECT_FALSE(svc->handleWalletNfcNewDayUpdateStatus(ctx_));
  EXPECT_FALSE(svc->InitCardByCloud(ctx_));
  EXPECT_EQ(cloud_->Count("FetchAllCards"), 0u);

  Set("access_instance_id", std::string("inst-1"));
  // This pass is not in the cloud's list, so its removal shows that UpdateKeyvane reconciles with
  // a full list.
  Store({Card("gone")});
  svc->UpdateKeyvane();
  svc->Drain();
  EXPECT_EQ(Rows(), Strings{"p1 INACTIVE  "});
  cloud_->Fail("FetchAllCards", lib::NewError("cloud down"));
  // A failed fetch does reach the caller, unlike a refused statement inside HandleKeyvaneUpdate.
  EXPECT_TRUE(svc->handleWalletNfcNewDayUpdateStatus(ctx_));
  EXPECT_TRUE(capture_.Has("FetchAllCards failed:cloud down"));
}

TEST_F(KeyvaneSyncTest, InitCardByCloudIsAllOrNothingAndAddsOnlyWhatIsMissing) {
  auto svc = Make();
  cloud_->cards = {Card("p1"), Card("p2"), Card("p3")};
  cloud_->cards[1].Bundles = {Bndl("b1", "tok-1")};

  // The insert of p1 gets through before the refusal, so the empty table afterwards shows that it
  // was rolled back.
  seam_->Arm("INSERT", 1);  // the second insert fails
  EXPECT_TRUE(svc->InitCardByCloud(ctx_));
  EXPECT_EQ(Rows(), Strings{});
  EXPECT_TRUE(capture_.Has("Create keyvane cards fail:"));

  // With p3 already there, the first call adds p1 and p2, and the second finds nothing left to
  // add.
  Store({Card("p3")});
  EXPECT_FALSE(svc->InitCardByCloud(ctx_));
  EXPECT_FALSE(svc->InitCardByCloud(ctx_));
  EXPECT_EQ(Rows(), (Strings{"p1 INACTIVE  ", "p2 INACTIVE  ", "p3 INACTIVE  "}));
  // Found by a reader's hash lookup at once.
  EXPECT_EQ(Live()[1].Bundles.items()[0].AccessTokenHash, Hash("tok-1"));
  svc->Drain();
  // The first fill announces nothing, although it inserts rows just as a reconcile does.
  EXPECT_EQ(pub_->seen.Items(), Strings{});
}

// Three passes for three outcomes: a lacks a hash and gets one, b keeps the hash it has even
// though it does not match its token, and c has a token that can't be read, which leaves its hash
// empty without failing the call.
TEST_F(KeyvaneSyncTest, FillKeyvaneHashWritesOnlyPassesThatGainedAHash) {
  auto svc = Make();
  Cloud a = Card("a"), b = Card("b"), c = Card("c");
  a.Bundles = {Bndl("b1", "tok-a")};
  b.Bundles = {Bndl("b2", "tok-b", "ACTIVE", "kept")};
  c.Bundles = {Bndl("b3", "")};
  c.Bundles[0].AccessToken = "not-base64!";
  Store({a, b, c});
  Reset();
  EXPECT_FALSE(svc->FillKeyvaneHash(ctx_));
  size_t updates = 0;
  for (const auto& s : seam_->Take()) updates += s.starts_with("UPDATE");
  // The one update is for pass a; b and c gained nothing and must not be written.
  EXPECT_EQ(updates, 1u);
  auto rows = Live();
  EXPECT_EQ(rows[0].Bundles.items()[0].AccessTokenHash, Hash("tok-a"));
  EXPECT_EQ(rows[1].Bundles.items()[0].AccessTokenHash, "kept");
  EXPECT_EQ(rows[2].Bundles.items()[0].AccessTokenHash, "");
}

TEST_F(KeyvaneSyncTest, ReconcileLogsNeitherTokensNorHashesNorSignedUrls) {
  auto svc = Make();
  data::model::CardConfig before, after;
  before.GooglePassSignedUrl = "https://signed.example/secret-before";
  after.GooglePassSignedUrl = "https://signed.example/secret-after";
  after.GooglePassId = "gp-1";
  Cloud stored = Card("p1", "ACTIVE", "u1");
  stored.CardConfig = before;
  stored.Bundles = {Bndl("b1", "tok-old")};
  Store({stored});
  Cloud cloud = stored;
  cloud.CardConfig = after;
  cloud.Bundles = {Bndl("b1", "tok-new")};
  // The refused update sends the run down its failure path after the differences have been logged,
  // so both kinds of message are checked in one go.
  seam_->Arm("UPDATE");  // the failure path logs too
  EXPECT_FALSE(svc->HandleKeyvaneUpdate(ctx_, {cloud}, true));
  svc->Drain();
  // These three lines must be present first. Without them the search below would pass simply
  // because nothing had been logged.
  EXPECT_TRUE(capture_.Has("CardConfig changed old:"));
  EXPECT_TRUE(capture_.Has("Bundles change old:"));
  EXPECT_TRUE(capture_.Has("DailyRefresh failed:"));
  for (const auto& m : capture_.Messages()) {
    // Looks for the tokens in plain, hashed and encrypted form, and for the salt of the hashes, in
    // each captured message.
    for (const std::string& secret : {std::string("secret-before"), std::string("secret-after"), std::string("tok-old"),
                                      std::string("tok-new"), Hash("tok-old"), Hash("tok-new"),
                                      stored.Bundles[0].AccessToken, cloud.Bundles[0].AccessToken, std::string(kSalt)})
      EXPECT_EQ(m.find(secret), std::string::npos) << m;
  }
}

}  // namespace
}  // namespace service::keyvane_service::sync_test
