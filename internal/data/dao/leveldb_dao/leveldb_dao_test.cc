/*
 * Exercises the key-value store and the row access below it on a real PostgreSQL schema that is
 * remade for each test. Writes mostly go through the store, and raw SQL then shows what the table
 * really holds, including deleted rows and encrypted bytes. The tests cover soft deletion, prefix
 * matching, failing statements, racing first writes, the AES hook and JSON values. Both layers
 * share one database handle, so a change made through either is visible to the other.
 */
#include "internal/data/dao/leveldb_dao/leveldb_dao.h"

#include <gtest/gtest.h>

#include <cmath>
#include <latch>
#include <thread>

#include "internal/data/cfgs/test_schema.h"
#include "testing/fake_clock.h"

namespace data::dao::leveldb_dao {
namespace {

using lib::ldb::Bytes;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A record that finishes itself after decoding.
struct Noted {
  std::map<std::string, int64_t> m;
  bool init = false;
  // Reads and writes the bare map, with no wrapping object, so a value stored as a plain map
  // decodes into this type as well.
  lib::Error ReadJSON(const lib::records::JsonValue& v, const lib::records::FieldRef& where) {
    return lib::records::Read(v, m, where);
  }
  void WriteJSON(lib::records::JsonWriter& w) const { lib::records::Write(w, m); }
  // Called by the store once the JSON has been decoded; the flag lets a test see that it happened.
  lib::Error LevelDBInitAfterGetJson(lib::ldb::LevelDB&) {
    init = true;
    return {};
  }
};

class LevelDBStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UR_OPEN_MIGRATED(db_, "leveldb_test");
    dao_ = NewLevelDBDao(db_);
    // No hook, so values are stored as given until a test sets one.
    store_ = NewPostgresqlLevelDB(dao_, nullptr);
  }
  // The clock is shared by the whole process; without this a later test would still run on the
  // fake one.
  void TearDown() override { query::SetClock(nullptr); }

  struct Row {
    std::string key;
    Bytes value;
    int64_t status;
    // Kept as PostgreSQL's text, which is enough to compare two times for equality.
    std::string create_time, update_time;
  };
  // Reads the table directly, past the store: deleted rows are included, values are the stored
  // bytes, and the order is that of insertion.
  std::vector<Row> Rows() {
    std::vector<Row> out;
    auto rs = db_->Exec(ctx_, "SELECT key, value, status, create_time::text, update_time::text FROM leveldb ORDER BY id");
    EXPECT_TRUE(rs);
    if (!rs) return out;
    for (int i = 0; i < rs->Rows(); ++i)
      out.push_back({std::string(rs->Text(i, 0)), *rs->ByteA(i, 1), *rs->Int64(i, 2), std::string(rs->Text(i, 3)),
                     std::string(rs->Text(i, 4))});
    return out;
  }

  lib::Context ctx_;
  lib::pg::DBPtr db_;
  LevelDBDaoPtr dao_;
  lib::ldb::LevelDBPtr store_;
};

TEST_F(LevelDBStoreTest, GetSetDeleteKeepDeletedRows) {
  auto clock = std::make_shared<testing_support::FakeClock>();
  // Installed before the first write so that the row's times come from the fake clock.
  query::SetClock(clock);

  auto miss = store_->Get(ctx_, "k");
  ASSERT_FALSE(miss);
  EXPECT_TRUE(lib::Is(miss.error(), lib::ldb::ErrNotFound()));
  EXPECT_FALSE(*store_->Exit(ctx_, "k"));

  ASSERT_FALSE(store_->Set(ctx_, "k", B("one")));
  EXPECT_EQ(*store_->Get(ctx_, "k"), B("one"));
  EXPECT_TRUE(*store_->Exit(ctx_, "k"));

  // A second write changes only the value: both times keep the insertion time.
  clock->Advance(std::chrono::hours(1));
  ASSERT_FALSE(store_->Set(ctx_, "k", B("two")));
  EXPECT_EQ(*store_->Get(ctx_, "k"), B("two"));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].create_time, rows[0].update_time);
  // Still the clock's starting second although an hour has passed, because the second write left
  // update_time alone.
  EXPECT_EQ(*dao_->GetRevision(ctx_, All), 1700000000);

  // Deleting leaves the row with status 2; deleting again, or a missing key, succeeds.
  ASSERT_FALSE(store_->Delete(ctx_, "k"));
  ASSERT_FALSE(store_->Delete(ctx_, "k"));
  ASSERT_FALSE(store_->Delete(ctx_, "never"));
  EXPECT_TRUE(lib::Is(store_->Get(ctx_, "k").error(), lib::ldb::ErrNotFound()));
  // GetData returns an entry that carries its own error, where Get returns a failed Result.
  EXPECT_TRUE(lib::Is(store_->GetData(ctx_, "k").Err(), lib::ldb::ErrNotFound()));
  rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, 2);
  // The only row is deleted now, and with no live row the revision falls back to 0.
  EXPECT_EQ(*dao_->GetRevision(ctx_, All), 0);

  // Writing a deleted key makes a new live row; the old one stays deleted.
  ASSERT_FALSE(store_->Set(ctx_, "k", B("three")));
  rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].status, 2);
  EXPECT_EQ(rows[0].value, B("two"));
  EXPECT_EQ(rows[1].status, 1);
  EXPECT_EQ(*store_->Get(ctx_, "k"), B("three"));
  // The new row was inserted after the clock moved by an hour: 1700000000 + 3600.
  EXPECT_EQ(*dao_->GetRevision(ctx_, All), 1700003600);

  // Empty values are values.
  ASSERT_FALSE(store_->Set(ctx_, "empty", {}));
  EXPECT_EQ(*store_->Get(ctx_, "empty"), Bytes{});
}

TEST_F(LevelDBStoreTest, PrefixesMatchOnlyThemselves) {
  // Each value equals its key, so a result shows which row it came from. The keys hold "_" and "%"
  // to catch a prefix being used as a pattern.
  for (auto k : {"a_b1", "axb2", "a%c", "abc", "a_b3", "b"}) ASSERT_FALSE(store_->Set(ctx_, k, B(k)));
  ASSERT_FALSE(store_->Delete(ctx_, "a_b3"));

  auto none = store_->GetPrefix(ctx_, "zz");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto under = store_->GetPrefix(ctx_, "a_");
  ASSERT_TRUE(under);
  // "a_b3" is deleted, and "axb2" would match only if "_" stood for any character, which leaves
  // "a_b1".
  ASSERT_EQ(under->size(), 1u);
  EXPECT_EQ((*under)[0].Key(), "a_b1");
  EXPECT_EQ((*under)[0].Value(), B("a_b1"));
  EXPECT_EQ(*store_->CountByPrefix(ctx_, "a%"), 1);
  // The four are a_b1, axb2, a%c and abc.
  EXPECT_EQ(*store_->CountByPrefix(ctx_, "a"), 4);
  auto m = store_->GetMapPrefix(ctx_, "a");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 4u);
  EXPECT_EQ(m->at("abc").Value(), B("abc"));

  ASSERT_FALSE(store_->DeletePrefix(ctx_, "a_"));
  // Only a_b1 is removed, so 4 becomes 3; had "_" worked as a wildcard, axb2 and the others would
  // have gone too.
  EXPECT_EQ(*store_->CountByPrefix(ctx_, "a"), 3);
  EXPECT_EQ(*store_->Get(ctx_, "axb2"), B("axb2"));

  // The row access: list, filters, update by key whatever the status, and the refused reset.
  auto all = dao_->ListAll(ctx_);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);  // axb2, a%c, abc, b
  auto only_b = dao_->List(ctx_, [](Query q) { return q.Where(query::String("leveldb", "key").Eq("b")); });
  ASSERT_TRUE(only_b);
  ASSERT_EQ(only_b->size(), 1u);
  LevelDBPO row;
  row.Value = B("new");
  ASSERT_FALSE(dao_->Update(ctx_, "b", row, {"value"}));
  EXPECT_EQ(*store_->Get(ctx_, "b"), B("new"));
  EXPECT_TRUE(dao_->Update(ctx_, "b", row, {"nope"}));
  EXPECT_TRUE(lib::Is(dao_->Reset(ctx_), query::ErrMissingWhereClause()));
  // The refused reset must have left the rows in place.
  EXPECT_EQ(dao_->ListAll(ctx_)->size(), 4u);
  // Delete with All is accepted where Reset is not, because the condition on live rows is always
  // part of its query.
  ASSERT_FALSE(dao_->Delete(ctx_, All));
  EXPECT_TRUE(dao_->ListAll(ctx_)->empty());
}

TEST_F(LevelDBStoreTest, FailuresAreReturned) {
  // A handle whose search path has no leveldb table.
  auto p = testing_support::TestDatabase();
  lib::pg::DBOptions o;
  o.params = {{"host", p->host}, {"port", p->port}, {"user", p->user}, {"dbname", p->dbname},
              {"options", "-c search_path=no_such_schema"}};
  // Opening succeeds, since PostgreSQL does not check that the schemas in a search path exist;
  // each later statement fails for want of the table.
  auto bare = lib::pg::DB::Open(ctx_, o);
  ASSERT_TRUE(bare);
  auto broken = NewPostgresqlLevelDB(NewLevelDBDao(*bare), nullptr);
  EXPECT_FALSE(broken->CountByPrefix(ctx_, "a"));
  EXPECT_FALSE(broken->GetPrefix(ctx_, "a"));
  EXPECT_TRUE(broken->Set(ctx_, "a", B("x")));
  EXPECT_TRUE(broken->Delete(ctx_, "a"));
  auto got = broken->Get(ctx_, "a");
  ASSERT_FALSE(got);
  // A broken table must not look like a missing key, or callers would quietly fall back to
  // treating the entry as absent.
  EXPECT_FALSE(lib::Is(got.error(), lib::ldb::ErrNotFound()));
  EXPECT_TRUE(got.error().Text().starts_with("Get, key=a: ")) << got.error().Text();
  EXPECT_TRUE(broken->AddLink(ctx_, {}));
  EXPECT_FALSE(broken->HasLinks(ctx_, "a"));
}

TEST_F(LevelDBStoreTest, ConcurrentFirstWritesLeaveOneLiveRow) {
  constexpr int kWriters = 8;
  for (int round = 0; round < 5; ++round) {
    // A new key per round, since only the first write of a key can race to insert a row.
    std::string key = "race-" + std::to_string(round);
    std::latch start(kWriters);
    std::vector<std::thread> ts;
    // Sized before the threads start and written one slot per thread, so no lock is needed; it is
    // read only after the joins.
    std::vector<lib::Error> errs(kWriters);
    for (int i = 0; i < kWriters; ++i)
      ts.emplace_back([&, i] {
        // Holds the threads until all eight have arrived, so that their writes overlap as much as
        // possible.
        start.arrive_and_wait();
        errs[i] = store_->Set(ctx_, key, B(std::to_string(i)));
      });
    for (auto& t : ts) t.join();
    for (auto& e : errs) EXPECT_FALSE(e) << e.Text();
    auto rs = db_->Exec(ctx_, "SELECT count(*) FROM leveldb WHERE key = $1 AND status = 1", {key});
    ASSERT_TRUE(rs);
    EXPECT_EQ(*rs->Int64(0, 0), 1) << key;
  }
}

TEST_F(LevelDBStoreTest, AesHookEncryptsValuesNotKeys) {
  auto hook = std::make_shared<lib::ldb::AesHook>(
      std::make_shared<lib::ciphers::AesCBCBlock>(Bytes(32, 'k'), Bytes(16, 'v')));
  // Prepare comes before the hook is given to the store, the same order as in ProvideLocalConfigs.
  ASSERT_FALSE(hook->Prepare());
  store_->SetHook(hook);
  ASSERT_FALSE(store_->Set(ctx_, "five", B("12345")));
  ASSERT_FALSE(store_->Set(ctx_, "none", {}));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].key, "five");
  // Five bytes fill up to one AES block of 16, whereas an empty value stays empty in the table.
  EXPECT_EQ(rows[0].value.size(), 16u);
  EXPECT_TRUE(rows[1].value.empty());
  EXPECT_EQ(*store_->Get(ctx_, "five"), B("12345"));
  EXPECT_EQ(*store_->Get(ctx_, "none"), Bytes{});
  // Prefix search keeps working because keys are stored in clear, and the listed values are
  // decrypted like those from Get.
  auto listed = store_->GetPrefix(ctx_, "fi");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Value(), B("12345"));
  // Without the hook the stored bytes come out as they are.
  store_->SetHook(nullptr);
  EXPECT_EQ(store_->Get(ctx_, "five")->size(), 16u);
}

TEST_F(LevelDBStoreTest, JsonValues) {
  std::map<std::string, int64_t> m;
  EXPECT_TRUE(lib::Is(store_->GetJson(ctx_, "j", m), lib::ldb::ErrNotFound()));
  ASSERT_FALSE(store_->SetJson(ctx_, "j", std::map<std::string, int64_t>{{"n", 3}}));
  ASSERT_FALSE(store_->GetJson(ctx_, "j", m));
  EXPECT_EQ(m["n"], 3);

  ASSERT_FALSE(store_->Set(ctx_, "bad", B("not json")));
  auto err = store_->GetJson(ctx_, "bad", m);
  ASSERT_TRUE(err);
  // The error ends with the stored text, which shows what failed to decode.
  EXPECT_TRUE(err.Text().ends_with(": not json")) << err.Text();

  // A value that cannot be encoded writes nothing.
  EXPECT_TRUE(store_->SetData(ctx_, lib::ldb::NewDataJson("nan", std::nan(""))));
  // JSON has no form for NaN, so encoding fails before any statement is sent and the key stays
  // missing.
  EXPECT_TRUE(store_->SetJson(ctx_, "nan", std::nan("")));
  EXPECT_FALSE(*store_->Exit(ctx_, "nan"));

  Noted one;
  ASSERT_FALSE(store_->GetJson(ctx_, "j", one));
  EXPECT_TRUE(one.init);
  ASSERT_FALSE(store_->SetJson(ctx_, "j2", Noted{{{"n", 4}}}));
  // Starts with one element to show that results are appended: 1 plus the entries "j" and "j2"
  // makes 3.
  std::vector<std::shared_ptr<Noted>> list{std::make_shared<Noted>()};
  ASSERT_FALSE(store_->GetJsonPrefix(ctx_, "j", list));
  ASSERT_EQ(list.size(), 3u);  // appended after what was there
  EXPECT_EQ(list[1]->m["n"], 3);
  EXPECT_EQ(list[2]->m["n"], 4);
  EXPECT_TRUE(list[1]->init && list[2]->init);
  ASSERT_FALSE(store_->Set(ctx_, "jbad", B("[")));
  // "jbad" now falls under the prefix too, and one value that does not decode makes the whole call
  // fail.
  EXPECT_TRUE(store_->GetJsonPrefix(ctx_, "j", list));
}

}  // namespace
}  // namespace data::dao::leveldb_dao
