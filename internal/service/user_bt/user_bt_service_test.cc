// The Bluetooth key store on the shipped schema: the directory a FakeTovel,
// visitors from a loopback door-access peer, events read off the bus.
#include "internal/service/user_bt/user_bt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "internal/data/cfgs/test_schema.h"
#include "internal/data/dao/leveldb_dao/leveldb_dao.h"
#include "internal/data/query/gen.h"
#include "internal/event/pubsub.h"
#include "internal/service/access_service/api/access_api.h"
#include "testing/fake_tovel_client.h"
#include "testing/http_peer.h"
#include "testing/log_capture.h"
#include "testing/refusing_seam.h"
#include "testing/statement_gate.h"
#include "testing/watchdog.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace service::user_bt {
namespace user_bt_service_test {

using spec::models::AccessUserBt;
using spec::models::UserBtInfo;
using namespace std::chrono_literals;

// Argument order is public key, token, holder, the same as in the brace literals the push tests
// use; all three are strings, so a swap compiles unnoticed.
UserBtInfo K(std::string pub, std::string token, std::string user) {
  UserBtInfo k;
  k.PubKey = std::move(pub);
  k.Token = std::move(token);
  k.UserID = std::move(user);
  return k;
}

// With the defaults the bulk adds to what is stored and, at revision 0, leaves the stored revision
// alone.
AccessUserBt Bulk(std::vector<std::optional<UserBtInfo>> users, bool force = false, int64_t revision = 0) {
  AccessUserBt b;
  b.Force = force;
  b.Revision = revision;
  b.Users = std::move(users);
  return b;
}

// The payloads published under one topic, in order, read by a worker of its own.
class Topic {
 public:
  // Subscribes before the worker starts and before the constructor returns, so what a test
  // publishes later finds the subscription in place. If subscribing fails, sub_ stays null and no
  // worker runs; the destructor copes with both.
  Topic(const event::PubSubPtr& bus, std::string_view topic) {
    auto sub = bus->Subscribe(lib::Context(), topic);
    EXPECT_TRUE(sub);
    if (!sub) return;
    sub_ = *sub;
    worker_ = std::thread([this] {
      // The loop ends when Next yields nothing, which the destructor counts on after closing the
      // subscription.
      while (auto m = sub_->Next()) {
        {
          std::lock_guard<std::mutex> l(mu_);
          seen_.push_back(m->Payload);
          // Called with mu_ held. The callback must not call Wait, Seen, Clear or OnMessage on the
          // same Topic, as that would deadlock. In return, whatever it writes is finished before a
          // Wait that counts this payload can return.
          if (onMessage_) onMessage_(m->Payload);
        }
        // The lock is already released here, so a woken waiter can take it straight away.
        cv_.notify_all();
        m->Ack();
      }
    });
  }
  ~Topic() {
    // Close has to come before the join: a worker blocked in Next would otherwise keep the join
    // waiting forever.
    if (sub_) sub_->Close();
    if (worker_.joinable()) worker_.join();
  }
  // Waits for n payloads in all; what arrived.
  std::vector<std::string> Wait(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    // After five seconds this gives up and returns what did arrive, so callers check the size.
    // With n = 0 it returns at once with the payloads seen so far.
    cv_.wait_for(l, 5s, [&] { return seen_.size() >= n; });
    return seen_;
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  // Tests wait for the events of their setup before clearing; a late one would otherwise be
  // counted in the next step.
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    seen_.clear();
  }
  // Runs on the worker, for each payload, before it is counted as seen.
  void OnMessage(std::function<void(const std::string&)> f) {
    std::lock_guard<std::mutex> l(mu_);
    onMessage_ = std::move(f);
  }

 private:
  event::SubscriptionPtr sub_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
  std::function<void(const std::string&)> onMessage_;
  std::thread worker_;
};

// Builds a fresh service for each test. The service, the config store and the test's own queries
// share db_, so a statement armed on the gate or the seam is matched against the test's queries
// too; tests therefore arm right before the call they aim at.
class UserBtServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a test database the test is skipped, unless one is required: then setup goes on, and
    // the assertion on db_ stops it if opening fails.
    if (!testing_support::TestDatabase() && !testing_support::DatabaseRequired()) GTEST_SKIP();
    seam_ = std::make_shared<testing_support::RefusingSeam>();
    gate_ = std::make_shared<testing_support::StatementGate>(seam_);
    db_ = data::testdb::OpenMigrated("user_bt_service_test", 0, gate_);
    ASSERT_TRUE(db_);
    q_ = data::query::Use(db_.get());
    cfg_ = data::cfgs::NewLocalConfigs(
        data::dao::leveldb_dao::NewPostgresqlLevelDB(data::dao::leveldb_dao::NewLevelDBDao(db_), nullptr));
    {
      std::lock_guard<std::mutex> l(tovel_.Store().mu);
      // The directory knows exactly these three people. Any other holder has to come from the
      // door-access peer or counts as unknown.
      for (const char* id : {"u1", "u2", "u3"}) tovel_.Store().users[id] = model::bo::tovel_bo::User{.UserId = id};
    }
    directory_ = testing_support::DialFakeTovel(tovel_);
    // The door-access application knows one visitor.
    access_.Handle([](const testing_support::PeerRequest& r) {
      // The quotes are part of the match, so an id such as v10 does not pass for v1. Every other
      // request gets an empty list with a success code, which makes a stranger unknown rather than
      // the lookup failed.
      if (r.Path() == "/api/v2/visitors/list" && r.body.find("\"v1\"") != std::string::npos)
        return testing_support::PeerReply::Json(200, R"({"code":1,"data":[{"unique_id":"v1"}]})");
      return testing_support::PeerReply::Json(200, R"({"code":1,"data":[]})");
    });
    service::access_service::api::AccessAPIOptions ao;
    ao.BaseURL = access_.Base();
    auto users = user_service::UserServiceProvider(nullptr, nullptr, directory_.user,
                                                   service::access_service::api::NewAccessAPI(ao), props_);
    ASSERT_TRUE(users);
    users_ = *users;
    // With validation on, a push drops people whom neither the directory nor the door-access peer
    // knows, as the ghost entry in ReconcileTable shows.
    props_->Set(wrapper::prop::keys::kProvisionPersonValidationEnabled, wrapper::prop::Value(true));
    // The service gets a pointer to q_, so q_ must be filled before this and outlive svc_. The
    // member order ensures the latter, as members are destroyed in reverse.
    svc_ = NewUserBtService(users_, event::pub::NewEventPub(bus_, nullptr), cfg_,
                            validation_service::NewPersonValidator(users_, props_), {.Query = &q_});
  }
  void TearDown() override {
    // Runs after a skipped or failed SetUp as well, so it may touch only members that have an
    // initializer, such as bus_.
    if (bus_) lib::IgnoreError(bus_->Close(), "test end");
  }

  // token -> "pub/holder/type/unique id", live rows only.
  std::map<std::string, std::string> Stored() {
    std::map<std::string, std::string> out;
    auto keys = q_.UserBt.Find();
    EXPECT_TRUE(keys);
    for (const auto& k : keys.value_or(std::vector<data::model::UserBt>{})) {
      auto& a = q_.UserAsset;
      // Without Unscoped the query leaves out soft-deleted assignments.
      auto held = a.Where(a.AssetId.Eq(k.UniqueID)).Find();
      EXPECT_TRUE(held);
      std::string holders;
      // Two live assignments would show as "u1/USER+u2/USER", and a key without a holder as "pa//"
      // plus its unique id, so either breaks an exact comparison.
      for (const auto& h : held.value_or(std::vector<data::model::UserAsset>{}))
        holders += (holders.empty() ? "" : "+") + h.UserID + "/" + h.UserType;
      out[k.Token] = k.PubKey + "/" + holders + "/" + k.UniqueID;
    }
    return out;
  }
  // Every row of both tables, deleted ones included, with its times.
  std::string Rows() {
    // Meant for comparing before and after. UpdatedAt is part of the text, so that even a rewrite
    // of equal values can show up.
    std::string out;
    for (const auto& k : q_.UserBt.Unscoped().Find().value_or(std::vector<data::model::UserBt>{}))
      out += k.Token + k.PubKey + k.UniqueID + data::model::TimeRFC3339(k.UpdatedAt) + (k.DeletedAt ? "d" : "") + ";";
    for (const auto& a : q_.UserAsset.Unscoped().Find().value_or(std::vector<data::model::UserAsset>{}))
      out += a.UniqueID + a.UserID + a.UserType + data::model::TimeRFC3339(a.UpdatedAt) + (a.DeletedAt ? "d" : "") + ";";
    return out;
  }
  // The set as the service lists it, for example "3: ta=pa@u1 tb=pb@u2": revision, then
  // token=key@holder. Entries are sorted, so tests do not depend on the listing's order.
  std::string Listed() {
    auto got = svc_->GetUserBts(ctx_);
    EXPECT_TRUE(got) << got.error().Text();
    if (!got) return "error";
    std::string out = std::string(got->Force ? "force " : "") + std::to_string(got->Revision) + ":";
    std::vector<std::string> items;
    for (const auto& u : got->Users.value_or(std::vector<std::optional<UserBtInfo>>{}))
      items.push_back(u->Token + "=" + u->PubKey + "@" + u->UserID);
    std::sort(items.begin(), items.end());
    for (const auto& i : items) out += " " + i;
    return out;
  }
  // A failed read gives -1, which no test expects, while 0 is what an unset revision reads as.
  int64_t Revision() { return svc_->GetBtRevision(ctx_).value_or(-1); }
  // On a failed count the -1 becomes the largest size_t and matches no expected number.
  size_t LiveAssignments() { return q_.UserAsset.Count().value_or(-1); }
  // Publishes two create events and stores revision 3, hence the "3:" in later listings. A failed
  // assertion here leaves only Seed, not the calling test.
  void Seed() {
    ASSERT_FALSE(svc_->AddUserBts(ctx_, Bulk({K("pa", "ta", "u1"), K("pb", "tb", "u2")}, false, 3)));
  }

  testing_support::LogCapture logs_;  // before the services, whose loggers it captures
  std::shared_ptr<testing_support::RefusingSeam> seam_;
  std::shared_ptr<testing_support::StatementGate> gate_;  // in front of seam_; holds nothing until armed
  lib::pg::DBPtr db_;
  data::query::Query q_;
  data::cfgs::LocalConfigsPtr cfg_;
  // Must stay above the three topics: their initializers subscribe on it, and on destruction their
  // workers are joined before the bus goes.
  event::PubSubPtr bus_ = event::NewGoChannelPubSub();
  Topic created_{bus_, "bt_create"};
  Topic deleted_{bus_, "bt_delete"};
  Topic changed_{bus_, "data_changed"};
  testing_support::FakeTovel tovel_;
  testing_support::FakeTovelClient directory_;
  testing_support::HttpPeer access_;
  std::shared_ptr<wrapper::prop::PropsImpl> props_ = std::make_shared<wrapper::prop::PropsImpl>();
  user_service::UserServicePtr users_;
  UserBtServicePtr svc_;
  lib::Context ctx_;
};

TEST_F(UserBtServiceTest, ForcedBulkClearsFirstSkipsBadKeysAndAnnouncesEachKey) {
  Seed();
  // Lets both seed events arrive first, so that Clear removes them and the later count covers the
  // bulk alone.
  created_.Wait(2);
  created_.Clear();
  const auto before = Stored();
  ASSERT_FALSE(svc_->AddUserBts(
      ctx_, Bulk({K("pc", "tc", "u1"), K("p", " \t", "u1"), std::nullopt, K("p", "tx", ""), K(" ", "ty", "u1"),
                  K("pa", "ta", "u3")},
                 true, 8)));
  // The force flag belongs to the request and is not listed afterwards; the revision 8 is.
  EXPECT_EQ(Listed(), "8: ta=pa@u3 tc=pc@u1");
  auto after = Stored();
  // The old rows went with the clear: the re-added token has a new row.
  EXPECT_NE(after.at("ta"), before.at("ta"));
  EXPECT_EQ(after.count("tb"), 0u);
  auto all = q_.UserBt.Unscoped().Count();
  // Two soft-deleted rows from the seed plus the new tc and ta make four.
  EXPECT_EQ(all.value_or(0), 4);
  auto seen = created_.Wait(2);
  // One event for each key added, in request order, with tc before ta. The four bad entries
  // produce none.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].find("\"token\":\"tc\""), std::string::npos) << seen[0];
  EXPECT_NE(seen[1].find("\"token\":\"ta\""), std::string::npos) << seen[1];
  // Four entries are skipped but only three log this message: the blank token, the empty holder
  // and the blank public key. The nullopt entry does not.
  EXPECT_EQ(logs_.Count("failed to add user bt: invalid params: userBt="), 3u);
  // A revision of 0 leaves the stored one.
  ASSERT_FALSE(svc_->AddUserBts(ctx_, Bulk({K("pc", "tc", "u1")}, false, 0)));
  EXPECT_EQ(Revision(), 8);
}

TEST_F(UserBtServiceTest, ReAddMovesTheHolderAndReplacesThePublicKeyOnTheSameRow) {
  Seed();
  const auto before = Stored();
  // Not forced, so the rows are kept. For ta only the holder changes, for tb only the public key,
  // and revision 0 leaves 3 in place.
  ASSERT_FALSE(svc_->AddUserBts(ctx_, Bulk({K("pa", "ta", "u2"), K("pb2", "tb", "u2")})));
  const auto after = Stored();
  // The unique id is the last part of a Stored() value, so it starts after the last slash.
  auto uid = [](const std::string& s) { return s.substr(s.rfind('/') + 1); };
  EXPECT_EQ(uid(after.at("ta")), uid(before.at("ta")));
  EXPECT_EQ(after.at("ta"), "pa/u2/USER/" + uid(before.at("ta")));
  EXPECT_EQ(after.at("tb"), "pb2/u2/USER/" + uid(before.at("tb")));
  // The moved key's old assignment is soft-deleted, a new one names u2.
  auto& a = q_.UserAsset;
  auto rows = a.Unscoped().Where(a.AssetId.Eq(uid(before.at("ta")))).Find();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_TRUE((*rows)[0].DeletedAt.has_value());
  EXPECT_EQ((*rows)[0].UserID, "u1");
  EXPECT_FALSE((*rows)[1].DeletedAt.has_value());
  EXPECT_EQ(Listed(), "3: ta=pa@u2 tb=pb2@u2");
}

TEST_F(UserBtServiceTest, DirectoryDownChangesNothing) {
  Seed();
  // Up: a holder the directory does not know is a visitor.
  ASSERT_FALSE(svc_->InsertUserBt(ctx_, K("pn", "tn", "nobody")));
  // The 18 characters are "pn/nobody/VISITOR/"; the unique id after them is made up by the service
  // and cannot be predicted.
  EXPECT_EQ(Stored().at("tn").substr(0, 18), "pn/nobody/VISITOR/");
  const auto before = Stored();
  tovel_.Stop();
  // This request would clear the store and set revision 9. It needs the directory for its holder,
  // so it must fail with neither effect left behind.
  EXPECT_TRUE(svc_->AddUserBts(ctx_, Bulk({K("pz", "tz", "u1")}, true, 9)));
  EXPECT_EQ(Stored(), before);
  EXPECT_EQ(Revision(), 3);
  EXPECT_TRUE(svc_->InsertUserBt(ctx_, K("pz", "tz", "u1")));
  EXPECT_TRUE(svc_->ProvisionUserBtData(ctx_, {{"pa", "ta", "u1"}}).error());
  EXPECT_EQ(Stored(), before);
}

TEST_F(UserBtServiceTest, EmptyBulkFailsAndClearsNothing) {
  Seed();
  // Three ways to bring no keys: an empty list, no request at all, and a request whose list was
  // never set. Two of them ask for force, so the check has to come before the clear.
  for (const auto& req : {std::optional<AccessUserBt>(Bulk({}, true, 5)), std::optional<AccessUserBt>(),
                          std::optional<AccessUserBt>(AccessUserBt{.Force = true, .Revision = 5})}) {
    auto err = svc_->AddUserBts(ctx_, req);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "userBts is nil or empty");
  }
  EXPECT_EQ(Listed(), "3: ta=pa@u1 tb=pb@u2");
}

TEST_F(UserBtServiceTest, DeleteNeedsTheHolderAndAnnouncesAfterTheCommit) {
  Seed();
  // The right key and token with the wrong holder are answered as not found, with the same text as
  // the unknown token below.
  auto err = svc_->DeleteUserBt(ctx_, K("pa", "ta", "u2"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(lib::Is(err, data::query::ErrRecordNotFound()));
  EXPECT_EQ(svc_->DeleteUserBt(ctx_, K("pa", "nope", "u1")).Text(), err.Text());
  EXPECT_EQ(Listed(), "3: ta=pa@u1 tb=pb@u2");

  // A refused commit: nothing deleted, nothing announced.
  seam_->Arm("COMMIT");
  EXPECT_TRUE(svc_->DeleteUserBt(ctx_, K("pa", "ta", "u1")));
  EXPECT_EQ(Listed(), "3: ta=pa@u1 tb=pb@u2");
  // When the event arrives the key is gone for every reader.
  std::string listedOnArrival;
  // Runs on the topic's worker while its lock is held and reads through the service again. Wait
  // cannot return until this is done, so listedOnArrival can be read after it without a lock of
  // its own.
  deleted_.OnMessage([&](const std::string&) { listedOnArrival = Listed(); });
  ASSERT_FALSE(svc_->DeleteUserBt(ctx_, K("pb", "tb", "u2")));
  auto seen = deleted_.Wait(1);
  // Nothing was cleared since the refused delete. Had that one been announced, there would be an
  // event for ta here too.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("\"token\":\"tb\""), std::string::npos) << seen[0];
  EXPECT_EQ(listedOnArrival, "3: ta=pa@u1");
  EXPECT_EQ(Stored().count("tb"), 0u);
}

TEST_F(UserBtServiceTest, ReconcileTable) {
  ASSERT_FALSE(svc_->AddUserBts(ctx_, Bulk({K("pa", "ta", "u1"), K("pb", "tb", "u2"), K("pv", "tv", "v1")})));
  created_.Wait(3);
  // The rows build on each other: each push starts from what the previous one left, so their order
  // matters. A new public key or a moved holder raises no create or delete event, only
  // data_changed. In the fourth row tb and tv go (two deletes), tc comes (one create) and tx is
  // dropped with its unknown holder.
  struct Case {
    const char* name;
    UserBts push;
    bool changed;
    const char* listed;
    size_t created, deleted;
  } cases[] = {
      {"identical", {{"pa", "ta", "u1"}, {"pb", "tb", "u2"}, {"pv", "tv", "v1"}}, false,
       "0: ta=pa@u1 tb=pb@u2 tv=pv@v1", 0, 0},
      {"new public key", {{"pa2", "ta", "u1"}, {"pb", "tb", "u2"}, {"pv", "tv", "v1"}}, true,
       "0: ta=pa2@u1 tb=pb@u2 tv=pv@v1", 0, 0},
      {"holder moves", {{"pa2", "ta", "u1"}, {"pb", "tb", "u3"}, {"pv", "tv", "v1"}}, true,
       "0: ta=pa2@u1 tb=pb@u3 tv=pv@v1", 0, 0},
      {"gone and new, unknown person dropped", {{"pa2", "ta", "u1"}, {"pc", "tc", "u2"}, {"px", "tx", "ghost"}}, true,
       "0: ta=pa2@u1 tc=pc@u2", 1, 2},
      {"empty", {}, true, "0:", 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    created_.Clear();
    deleted_.Clear();
    changed_.Clear();
    const std::string rows = Rows();
    auto got = svc_->ProvisionUserBtData(ctx_, c.push);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.changed);
    EXPECT_EQ(Listed(), c.listed);
    // For an expected count of zero this does not wait; it only sees events that have already
    // arrived.
    EXPECT_EQ(created_.Wait(c.created).size(), c.created);
    EXPECT_EQ(deleted_.Wait(c.deleted).size(), c.deleted);
    if (c.changed) {
      EXPECT_EQ(changed_.Wait(1).size(), 1u);
    } else {
      EXPECT_EQ(Rows(), rows);  // nothing written
    }
  }
  // That one person is the ghost of the fourth row; the push itself still succeeds.
  EXPECT_TRUE(logs_.Has("Person validation failed for 1 persons"));
  EXPECT_EQ(created_.Seen().size(), 0u);
  // The last push deleted two keys yet sent a single data_changed: it is sent per push, not per
  // key.
  EXPECT_EQ(changed_.Seen().size(), 1u);
}

// Enough keys that the holders' index probes past collisions: each key is
// listed once, with its holder; a key holding two live assignments counts
// the first stored; a push of the listed set changes nothing.
TEST_F(UserBtServiceTest, ListingPairsManyKeysWithTheirFirstHolder) {
  constexpr int kKeys = 700;
  std::vector<data::model::UserBt> keys;
  std::vector<data::model::UserAsset> held;
  std::vector<std::string> want;
  UserBts push;
  for (int i = 0; i < kKeys; ++i) {
    // Holders go round u1, u2, u3, so key 5 belongs to u3 (1 + 5 % 3 = 3).
    const std::string n = std::to_string(i), user = "u" + std::to_string(1 + i % 3);
    data::model::UserBt k;
    k.PubKey = "p" + n;
    k.Token = "t" + n;
    k.UniqueID = "bt-" + n;
    k.BtType = "user_bt";
    keys.push_back(k);
    data::model::UserAsset a;
    a.UniqueID = "a-" + n;
    a.AssetId = k.UniqueID;
    a.UserID = user;
    a.UserType = "USER";
    a.Type = "user_bt";
    held.push_back(a);
    want.push_back(k.Token + "=" + k.PubKey + "@" + user);
    push.push_back({k.PubKey, k.Token, user});
  }
  data::model::UserAsset second = held[5];
  second.UniqueID = "a-second";
  second.UserID = "u1";  // the first is u3
  // Appended last, so it is stored after the first assignment of the same key and must lose to it.
  held.push_back(second);
  ASSERT_FALSE(q_.UserBt.CreateInBatches(keys, 300));
  ASSERT_FALSE(q_.UserAsset.CreateInBatches(held, 300));
  // Sorted as text, as Listed() does, so t10 comes before t2.
  std::sort(want.begin(), want.end());
  std::string listed = "0:";
  for (const auto& w : want) listed += " " + w;
  EXPECT_EQ(Listed(), listed);

  const std::string rows = Rows();
  // The push names u3 for key 5. If the stored set were read with the second assignment, this
  // would look like a moved holder and cause a write.
  auto got = svc_->ProvisionUserBtData(ctx_, push);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(*got);
  EXPECT_EQ(Rows(), rows);
}

// Stored rows the service did not write: a NULL public key or token lists
// as empty, a key without unique id or of no kind is left out (logged), and
// a deleted assignment read before the live one is no holder.
TEST_F(UserBtServiceTest, ListingReadsNullColumnsAndSkipsDeletedHolders) {
  ASSERT_TRUE(db_->Exec(ctx_,
                        "INSERT INTO user_bt (pub_key, token, unique_id, bt_type) VALUES "
                        "(NULL, 'tn', 'bt-n', 'user_bt'), ('pz', NULL, 'bt-z', 'user_bt'), "
                        "('pu', 'tu', NULL, 'user_bt'), ('po', 'to', 'bt-o', NULL), ('pd', 'td', 'bt-d', 'user_bt')"));
  ASSERT_TRUE(db_->Exec(ctx_,
                        "INSERT INTO user_asset (unique_id, asset_id, user_id, type, deleted_at) VALUES "
                        "('a-n', 'bt-n', 'u1', 'user_bt', NULL), ('a-z', 'bt-z', 'u2', 'user_bt', NULL), "
                        "('a-o', 'bt-o', 'u1', 'user_bt', NULL), ('a-d1', 'bt-d', 'u1', 'user_bt', now()), "
                        "('a-d2', 'bt-d', 'u3', 'user_bt', NULL)"));
  // Of five keys three remain. The empty token sorts first, because "=" comes before "t".
  EXPECT_EQ(Listed(), "0: =pz@u2 td=pd@u3 tn=@u1");
  EXPECT_TRUE(logs_.Has("user asset not found for bt bt-o"));
  // The two are bt-o, which has a live assignment but no kind, and the key whose unique id is
  // NULL.
  EXPECT_EQ(logs_.Count("user asset not found for bt "), 2u);
}

// The request ends while the push is held at its create, after its delete
// committed: the push answers an error, yet the deletion is announced, so a
// later equal push that finds nothing to change leaves no sibling behind.
TEST_F(UserBtServiceTest, APushCutOffAfterACommittedWriteAnnouncesIt) {
  testing_support::Watchdog dog("APushCutOffAfterACommittedWriteAnnouncesIt", std::chrono::seconds(30));
  ASSERT_FALSE(svc_->AddUserBts(ctx_, Bulk({K("pa", "ta", "u1"), K("pb", "tb", "u2")})));
  created_.Wait(2);
  deleted_.Clear();
  changed_.Clear();
  // Only the child context is cancelled; ctx_ stays usable for the checks afterwards.
  auto [cut, cancel] = ctx_.WithCancel();
  // The push has to delete ta, keep tb and create tc. Holding it at the insert of tc stops it
  // between the two writes.
  gate_->Arm(R"(INSERT INTO "user_bt")", "");
  // Starts as a success, so the failure checked below can only come from the push. It is written
  // by the thread and read only after the join.
  lib::Result<bool> got = true;
  std::thread push([&, c = cut] { got = svc_->ProvisionUserBtData(c, {{"pb", "tb", "u2"}, {"pc", "tc", "u2"}}); });
  ASSERT_TRUE(gate_->WaitHeld());
  // The cancel must come after the hold and before the release. Earlier, the delete might not have
  // committed; later, the insert could slip through.
  cancel();
  gate_->Release();
  push.join();
  ASSERT_FALSE(got);
  const auto stored = Stored();
  EXPECT_EQ(stored.count("ta"), 0u);
  EXPECT_EQ(stored.count("tb"), 1u);
  EXPECT_EQ(stored.count("tc"), 0u);
  EXPECT_EQ(changed_.Wait(1).size(), 1u);
}

TEST_F(UserBtServiceTest, AMovedHolderKeepsItsAssignmentRow) {
  Seed();
  const auto before = Stored();
  auto got = svc_->ProvisionUserBtData(ctx_, {{"pa", "ta", "v1"}, {"pb", "tb", "u2"}});
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
  auto uid = [](const std::string& s) { return s.substr(s.rfind('/') + 1); };
  // The holder is changed in place: the row keeps its unique id and its type USER, even though v1
  // is a visitor.
  EXPECT_EQ(Stored().at("ta"), "pa/v1/USER/" + uid(before.at("ta")));
  // Still two rows with deleted ones counted, whereas AddUserBts soft-deletes the old assignment
  // and adds a new one.
  EXPECT_EQ(q_.UserAsset.Unscoped().Count().value_or(0), 2);
}

// The push's own read of the stored set: a key without a live holder is not
// stored for the push (its assignment is made again), a soft-deleted holder
// is no holder, and a failed read of the keys, their holders or the revision
// fails the listing, and the push before anything is written.
TEST_F(UserBtServiceTest, PushReadsTheStoredSetAsTheListing) {
  ASSERT_FALSE(svc_->AddUserBts(ctx_, Bulk({K("pa", "ta", "u1"), K("pb", "tb", "u2"), K("pc", "tc", "u3")})));
  created_.Wait(3);
  auto& b = q_.UserBt;
  auto& a = q_.UserAsset;
  // Finds the live key by token. A failed read gives an empty record, and so an empty unique id.
  auto keyOf = [&](const char* token) { return b.Where(b.Token.Eq(std::string(token))).Take().value_or(data::model::UserBt{}); };
  const std::string orphan = keyOf("ta").UniqueID, unheld = keyOf("tb").UniqueID;
  ASSERT_TRUE(a.Unscoped().Where(a.AssetId.Eq(orphan)).Delete());  // no assignment row at all
  ASSERT_TRUE(a.Where(a.AssetId.Eq(unheld)).Delete());             // only a deleted one
  const UserBts push = {{"pa", "ta", "u1"}, {"pb", "tb", "u2"}, {"pc", "tc", "u3"}};

  // One row for each of the three reads behind a listing, with the warning it logs when refused.
  // The push does the same reads and must fail on any of them.
  const struct {
    const char* needle;
    const char* warning;
  } reads[] = {
      {R"(FROM "user_bt")", "failed to list all user bts: refused by the seam"},
      {R"(FROM "user_asset")", "failed to batch query user assets by asset_ids: refused by the seam"},
      {R"(FROM "leveldb")", "failed to get bt revision: Get, key=config-local-user_bt_revision: refused by the seam"},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.needle);
    logs_.Clear();
    seam_->Arm(r.needle);
    auto listed = svc_->GetUserBts(ctx_);
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().Text().ends_with("refused by the seam")) << listed.error().Text();
    EXPECT_TRUE(logs_.Has(r.warning));

    logs_.Clear();
    // Read before arming, since Rows() queries the same tables and would use up the refusal meant
    // for the push.
    const std::string rows = Rows();
    seam_->Arm(r.needle);
    auto failed = svc_->ProvisionUserBtData(ctx_, push);
    ASSERT_FALSE(failed);
    // The push puts its own prefix before the read error; the plain listing does not have to.
    EXPECT_TRUE(failed.error().Text().starts_with("provision list: ")) << failed.error().Text();
    EXPECT_TRUE(failed.error().Text().ends_with("refused by the seam")) << failed.error().Text();
    EXPECT_TRUE(logs_.Has(r.warning));
    EXPECT_EQ(Rows(), rows);
  }

  created_.Clear();
  auto got = svc_->ProvisionUserBtData(ctx_, push);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(*got);
  EXPECT_TRUE(logs_.Has("user asset not found for bt " + orphan));
  EXPECT_TRUE(logs_.Has("user asset not found for bt " + unheld));
  // ta and tb count as creations although their key rows exist, because neither has a live holder.
  // tc is unchanged and appears in none of the numbers.
  EXPECT_TRUE(logs_.Has("toCreate :2, created: 2; toUpdate: 0, updated: 0; ToDelete: 0, deleted: 0"));
  EXPECT_EQ(created_.Wait(2).size(), 2u);
  EXPECT_EQ(Listed(), "0: ta=pa@u1 tb=pb@u2 tc=pc@u3");
  // One live assignment for each key: the two made again and the untouched one of tc.
  EXPECT_EQ(LiveAssignments(), 3u);
}

TEST_F(UserBtServiceTest, ConcurrentPushesLeaveOneAssignmentPerKey) {
  UserBts push;
  for (int i = 0; i < 20; ++i) push.push_back({"p" + std::to_string(i), "t" + std::to_string(i), "u" + std::to_string(1 + i % 3)});
  // Three equal pushes compete to create the same twenty keys. All must succeed, and a key created
  // twice would push the counts below above 20.
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] { EXPECT_TRUE(svc_->ProvisionUserBtData(ctx_, push)); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(q_.UserBt.Count().value_or(0), 20);
  EXPECT_EQ(LiveAssignments(), 20u);
}

TEST_F(UserBtServiceTest, Revisions) {
  EXPECT_EQ(Revision(), 0);
  ASSERT_FALSE(svc_->SetBtRevision(ctx_, 7));
  EXPECT_EQ(Revision(), 7);
  // Here 0 is written like any other value, unlike in AddUserBts and UpdateUserBtConfigs, where it
  // changes nothing.
  ASSERT_FALSE(svc_->SetBtRevision(ctx_, 0));
  EXPECT_EQ(Revision(), 0);
  EXPECT_EQ(svc_->GetUserBtConfigs(ctx_)->BtConfigRevision, 0);

  // Run in order on one store. The first two rows expect no record, so the 0 set above must not
  // have left one. Then 5 is stored, 5 again changes nothing, and 6 replaces it.
  struct Case {
    std::optional<int64_t> update;  // none: no record
    bool changed;
    int64_t stored;
    bool present;
  } cases[] = {{0, false, 0, false}, {-2, false, 0, false}, {5, true, 5, true}, {5, false, 5, true}, {6, true, 6, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update.value_or(-99));
    spec::models::UserBtConfigsUpdate u;
    u.BtConfigRevision = *c.update;
    auto got = svc_->UpdateUserBtConfigs(ctx_, u);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.changed);
    EXPECT_EQ(svc_->GetUserBtConfigs(ctx_)->BtConfigRevision, c.stored);
    // If the lookup fails, the fallback is the opposite of what is expected, so an error cannot
    // pass as a match.
    EXPECT_EQ(cfg_->Exits(ctx_, kBtConfigRevision).value_or(!c.present), c.present);
  }
  EXPECT_EQ(svc_->UpdateUserBtConfigs(ctx_, std::nullopt).error().Text(), "configs is nil");
}

TEST_F(UserBtServiceTest, NoTokenOrPublicKeyInClear) {
  // The word in the middle is the marker searched for at the end. Masking keeps the first and last
  // four characters, so the token becomes TOKE***6789, and with a z appended TOKE***789z.
  const std::string token = "TOKEN-secret-0123456789", pub = "PUBKEY-secret-0123456789";
  ASSERT_FALSE(svc_->AddUserBts(ctx_, Bulk({K(pub, token, "u1"), K(pub + "x", token + "x", "")})));
  ASSERT_FALSE(svc_->AddUserBts(ctx_, Bulk({K(pub, token, "u1")})));  // already exists
  auto invalid = svc_->InsertUserBt(ctx_, K(pub, token, ""));
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid.Text(), "invalid params: userBt={PubKey:PUBK***6789 Token:TOKE***6789 UserID:}");
  EXPECT_TRUE(svc_->DeleteUserBt(ctx_, K(pub, token, "u2")));
  // The holder and token are right but the public key is not, and the delete fails: all three must
  // match.
  EXPECT_TRUE(svc_->DeleteUserBt(ctx_, K(pub + "y", token, "u1")));
  seam_->Arm("UPDATE");
  // A push reports success even when a single key's write fails; the failure shows only in the
  // log, which is checked below.
  EXPECT_TRUE(svc_->ProvisionUserBtData(ctx_, {{pub, token, "u2"}}));  // the move fails
  // Now the move to u2 goes through, being an update, and only the new key's insert is refused.
  seam_->Arm("INSERT");
  EXPECT_TRUE(svc_->ProvisionUserBtData(ctx_, {{pub, token, "u2"}, {pub + "z", token + "z", "u3"}}));
  // This catches the delete, because a soft delete is an UPDATE of the row.
  seam_->Arm("UPDATE");
  EXPECT_TRUE(svc_->ProvisionUserBtData(ctx_, {}));  // the delete fails
  // Succeeds only because the refused delete left the key in place and the push before it moved
  // the holder to u2.
  ASSERT_FALSE(svc_->DeleteUserBt(ctx_, K(pub, token, "u2")));
  EXPECT_TRUE(logs_.Has("failed to get user bt by token TOKE***6789 and pubkey PUBK***6789"));
  EXPECT_TRUE(logs_.Has("user bt already exists, token=TOKE***6789 user_id=u1"));
  EXPECT_TRUE(logs_.Has("create TOKE***789z failed"));
  EXPECT_TRUE(logs_.Has("update TOKE***6789 failed"));
  EXPECT_TRUE(logs_.Has("delete TOKE***6789 failed"));
  for (const auto& m : logs_.Messages()) {
    EXPECT_EQ(m.find("secret"), std::string::npos) << m;
  }
  EXPECT_EQ(invalid.Text().find("secret"), std::string::npos);
}

// Two writers of one token, the first held at its insert of the key while the
// second runs: one key row and one holder, the later writer's.
TEST_F(UserBtServiceTest, RacesOnOneToken) {
  testing_support::Watchdog dog("bt races", std::chrono::seconds(60));
  using Writer = std::function<lib::Error()>;
  // Token and user are captured by value, since the writer runs long after these reference
  // parameters are gone.
  auto add = [this](const std::string& token, const std::string& user) -> Writer {
    return [this, token, user] { return svc_->AddUserBts(ctx_, Bulk({K("pk-" + token, token, user)})); };
  };
  auto push = [this](const std::string& token, const std::string& user) -> Writer {
    return [this, token, user] {
      // A push carries the whole set, so this one also removes the keys of earlier cases. Each
      // case uses its own token and checks only that.
      auto got = svc_->ProvisionUserBtData(ctx_, {UserBt{"pk-" + token, token, user}});
      return got ? lib::Error() : got.error();
    };
  };
  struct Case {
    const char* name;
    const char* token;
    Writer first, second;
  };
  const Case cases[] = {
      {"add then add", "rt1", add("rt1", "u1"), add("rt1", "u2")},
      {"push then add", "rt2", push("rt2", "u1"), add("rt2", "u2")},
      {"add then push", "rt3", add("rt3", "u1"), push("rt3", "u2")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gate_->Arm(R"(INSERT INTO "user_bt")", "");
    lib::Error firstErr, secondErr;
    testing_support::RaceAtGate(*gate_, *db_, [&] { firstErr = c.first(); }, [&] { secondErr = c.second(); });
    // Neither writer may fail: the one that meets the other's row has to adapt to it rather than
    // return a duplicate error.
    EXPECT_FALSE(firstErr) << firstErr.Text();
    EXPECT_FALSE(secondErr) << secondErr.Text();
    auto& b = q_.UserBt;
    auto rows = b.Where(b.Token.Eq(std::string(c.token))).Find();
    ASSERT_TRUE(rows);
    // Reports and goes on instead of asserting, so the remaining cases still run, and the access
    // to the first row below is never reached without one.
    if (rows->size() != 1u) {
      ADD_FAILURE() << rows->size() << " key rows";
      continue;
    }
    auto& a = q_.UserAsset;
    auto holders = a.Where(a.AssetId.Eq((*rows)[0].UniqueID)).Pluck(a.UserID);
    ASSERT_TRUE(holders);
    // Compares the whole list of live holders, so a leftover assignment for u1 fails as well as a
    // wrong winner.
    EXPECT_EQ(*holders, std::vector<std::string>{"u2"});
  }
}

}  // namespace user_bt_service_test
}  // namespace service::user_bt
