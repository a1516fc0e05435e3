/*
 * Runs the query root against a migrated PostgreSQL schema and checks how rows are stored, how
 * transactions nest and end, and how large batches and encrypted columns are bound. Both fixtures
 * open a schema for the test and build roots with Use on its handle; a transaction passes its
 * function another Query bound to itself. The second fixture adds a statement seam that notes the
 * first word of a statement and the request id in its context, so that tests can compare the exact
 * sequence sent. The cipher is shared state: the last test replaces it and puts the plain one back
 * at its end.
 */
#include "internal/data/query/gen.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/data/cfgs/test_schema.h"
#include "lib/ciphers/ciphers.h"
#include "testing/postgres.h"

namespace data::query {
namespace {

// The shipped migrations on a schema of this test's own, and the root on it.
class QueryRootTest : public ::testing::Test {
 protected:
  // Without a test database the test is skipped, unless one is required: then the open is tried
  // anyway and a null handle fails the assertion, so a missing database cannot pass as a skip.
  void SetUp() override {
    if (!testing_support::TestDatabase() && !testing_support::DatabaseRequired()) GTEST_SKIP();
    db_ = testdb::OpenMigrated("root_test");
    ASSERT_TRUE(db_);
  }
  lib::pg::DBPtr db_;
};

TEST_F(QueryRootTest, AvailableOnlyWithAHandle) {
  EXPECT_FALSE(Query().Available());
  EXPECT_TRUE(Use(db_.get()).Available());
}

TEST_F(QueryRootTest, AssignmentRowsKeepTheirDefaultsAndMetadata) {
  auto q = Use(db_.get());
  model::UserAsset a;
  a.UniqueID = "ua1";
  a.AssetId = "card1";
  a.Type = "nfc";
  ASSERT_FALSE(q.UserAsset.WithContext(lib::Context()).Create(a));
  // UserType was left unset above, so this shows that Create writes the default back into the
  // caller's object as well.
  EXPECT_EQ(a.UserType, "USER");
  model::UserAsset b = a;
  // The copy carries the ID of a row already stored; zero makes Create insert a new row instead of
  // repeating that key.
  b.ID = 0;
  b.UniqueID = "ua2";
  b.Metadata = model::Metadata::Empty();
  ASSERT_FALSE(q.UserAsset.Create(b));
  model::UserAsset c = a;
  c.ID = 0;
  c.UniqueID = "ua3";
  c.Metadata.SetSiteID("site-9");
  ASSERT_FALSE(q.UserAsset.Create(c));

  // Reads the stored form past the model's own reader. Ids follow the order of creation, so rows
  // 0, 1 and 2 are ua1, ua2 and ua3.
  auto raw = db_->Exec(lib::Context(), "SELECT unique_id, metadata::text FROM user_asset ORDER BY id");
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->IsNull(0, 1));  // no map: NULL
  EXPECT_EQ(raw->Text(1, 1), "{}");
  auto rows = q.UserAsset.Order(q.UserAsset.ID.Asc()).Find();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_FALSE((*rows)[0].Metadata.present());
  EXPECT_TRUE((*rows)[1].Metadata.present());
  EXPECT_EQ((*rows)[2].Metadata.GetSiteID(), "site-9");
  // A site id that is not text reads as none.
  ASSERT_TRUE(db_->Exec(lib::Context(), "UPDATE user_asset SET metadata = '{\"site_id\": 12}' WHERE unique_id = 'ua1'"));
  EXPECT_EQ(q.UserAsset.Where(q.UserAsset.UniqueID.Eq("ua1")).First()->Metadata.GetSiteID(), "");
}

// The inner function returns an error after a successful insert, which undoes only the work since
// its save point. The outer function checks that error but returns none itself, so its own row
// commits and "outer" is the one id left.
TEST_F(QueryRootTest, TransactionsNestAsSavePoints) {
  auto q = Use(db_.get());
  const lib::Error inner_err = lib::NewError("inner");
  auto err = q.TransactionWithContext(lib::Context(), [&](Query& tx) -> lib::Error {
    model::UserAsset a;
    a.UniqueID = "outer";
    a.AssetId = "x";
    a.Type = "nfc";
    if (auto e = tx.UserAsset.Create(a)) return e;
    auto e = tx.TransactionWithContext(lib::Context(), [&](Query& in) -> lib::Error {
      model::UserAsset b = a;
      b.ID = 0;
      b.UniqueID = "inner";
      EXPECT_FALSE(in.UserAsset.Create(b));
      return inner_err;
    });
    EXPECT_TRUE(lib::Is(e, inner_err));
    return {};
  });
  EXPECT_FALSE(err) << err.Text();
  auto ids = q.UserAsset.Pluck(q.UserAsset.UniqueID);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{"outer"});
}

// Records each statement with the request id its context carried.
inline const lib::ContextKey<std::string> kRequest;
struct RecordingSeam final : lib::pg::StatementSeam {
  std::mutex mu;
  std::vector<std::string> seen;  // "<first word>@<request or none>"
  lib::Error Intercept(const lib::Context& ctx, lib::pg::Tx*, std::string_view sql, const lib::pg::Args&) override {
    const std::string* req = ctx.Value(kRequest);
    std::lock_guard<std::mutex> l(mu);
    // For "SAVEPOINT x" this keeps "SAVEPOINT". A statement without a space gives npos, and substr
    // then takes the whole text, so a bare COMMIT is recorded in full.
    seen.push_back(std::string(sql.substr(0, sql.find(' '))) + "@" + (req ? *req : "none"));
    return {};
  }
  // Returns the list and empties it under one lock, so a call yields just what was recorded since
  // the call before.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> l(mu);
    return std::exchange(seen, {});
  }
};

model::UserAsset Asset(const char* uid) {
  model::UserAsset a;
  a.UniqueID = uid;
  a.AssetId = "x";
  a.Type = "nfc";
  return a;
}

class QueryRootSeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::TestDatabase() && !testing_support::DatabaseRequired()) GTEST_SKIP();
    db_ = testdb::OpenMigrated("root_seam_test", 0, seam_);
    ASSERT_TRUE(db_);
    // Drops whatever opening the schema recorded, so that the test's list begins with its own
    // first statement.
    seam_->Take();
  }
  std::shared_ptr<RecordingSeam> seam_ = std::make_shared<RecordingSeam>();
  lib::pg::DBPtr db_;
};

TEST_F(QueryRootSeamTest, TransactionsCarryTheContextToEveryStatement) {
  auto q = Use(db_.get());
  auto req = lib::Context().WithValue(kRequest, std::string("req"));
  auto err = q.TransactionWithContext(req, [&](Query& tx) -> lib::Error {
    auto a = Asset("a");
    if (auto e = tx.UserAsset.Create(a)) return e;
    auto inner = tx.TransactionWithContext(req, [&](Query& in) -> lib::Error {
      auto b = Asset("b");
      if (auto e = in.UserAsset.Create(b)) return e;
      auto n = in.UserAsset.Where(in.UserAsset.UniqueID.Eq("b")).Update(in.UserAsset.UserID, std::string("u"));
      return n ? lib::Error() : n.error();
    });
    if (inner) return inner;
    // No context is passed here, yet SAVEPOINT, SELECT and RELEASE are expected with "req": a
    // nested transaction takes over the context of the one around it.
    return tx.Transaction([&](Query& in) -> lib::Error {
      auto n = in.UserAsset.Where(in.UserAsset.UniqueID.Eq("zz")).Count();
      return n ? lib::Error() : n.error();
    });
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(seam_->Take(), (std::vector<std::string>{"BEGIN@req", "INSERT@req", "SAVEPOINT@req", "INSERT@req",
                                                     "UPDATE@req", "RELEASE@req", "SAVEPOINT@req", "SELECT@req",
                                                     "RELEASE@req", "COMMIT@req"}));
  // A failing function: its ROLLBACK carries the context too.
  const lib::Error undo = lib::NewError("undo");
  EXPECT_TRUE(lib::Is(q.TransactionWithContext(req, [&](Query&) { return undo; }), undo));
  EXPECT_EQ(seam_->Take(), (std::vector<std::string>{"BEGIN@req", "ROLLBACK@req"}));
  // WithContext binds single statements of the root.
  EXPECT_TRUE(q.WithContext(req).UserAsset.Count());
  // WithContext returned a bound copy and left q as it was, hence "none" for this statement.
  EXPECT_TRUE(q.UserAsset.Count());
  EXPECT_EQ(seam_->Take(), (std::vector<std::string>{"SELECT@req", "SELECT@none"}));
}

TEST_F(QueryRootSeamTest, BeginCommitRollbackAndSavePoints) {
  auto q = Use(db_.get()).WithContext(lib::Context().WithValue(kRequest, std::string("r")));
  {
    QueryTx tx = q.Begin();
    ASSERT_FALSE(tx.Error) << tx.Error.Text();
    auto a = Asset("kept");
    ASSERT_FALSE(tx.UserAsset.Create(a));
    ASSERT_FALSE(tx.SavePoint("sp"));
    auto b = Asset("undone");
    ASSERT_FALSE(tx.UserAsset.Create(b));
    // Undoes the insert of "undone" but keeps "kept", which came before the save point, and leaves
    // the transaction open for Commit.
    ASSERT_FALSE(tx.RollbackTo("sp"));
    ASSERT_FALSE(tx.Commit());
    EXPECT_TRUE(tx.Commit()) << "a second end is an error";
  }
  {
    QueryTx tx = q.Begin();
    ASSERT_FALSE(tx.Error);
    auto c = Asset("rolled back");
    ASSERT_FALSE(tx.UserAsset.Create(c));
    ASSERT_FALSE(tx.Rollback());
  }
  auto ids = q.UserAsset.Pluck(q.UserAsset.UniqueID);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::string>{"kept"});
  auto seen = seam_->Take();
  EXPECT_EQ(seen.front(), "BEGIN@r");
  for (const auto& s : seen) EXPECT_EQ(s.substr(s.find('@')), "@r") << s;

  // Options: a read-only transaction refuses a write.
  auto ro = q.Begin({.read_only = true});
  ASSERT_FALSE(ro.Error);
  auto d = Asset("ro");
  auto werr = ro.UserAsset.Create(d);
  EXPECT_EQ(lib::pg::SqlState(werr), "25006") << werr.Text();
  EXPECT_FALSE(ro.Rollback());
  auto serial = q.TransactionWithContext(lib::Context(), [&](Query& tx) -> lib::Error {
    // The setting is selected from user_asset, so it takes a stored row to get a result row; the
    // committed "kept" row provides it.
    auto r = tx.UserAsset.Select({Raw("current_setting('transaction_isolation')")}).Rows();
    if (!r) return r.error();
    EXPECT_EQ(r->Text(0, 0), "serializable");
    return {};
  }, {.isolation = TxOptions::Isolation::kSerializable});
  EXPECT_FALSE(serial) << serial.Text();
  // Errors: Begin on a root inside a transaction, and on no handle.
  EXPECT_FALSE(q.TransactionWithContext(lib::Context(), [&](Query& tx) -> lib::Error {
    // The refused Begin leaves the outer transaction usable: it still commits without error.
    // Ending the QueryTx that never began is an error too.
    QueryTx nested = tx.Begin();
    EXPECT_TRUE(nested.Error);
    EXPECT_TRUE(nested.Commit());
    return {};
  }));
  EXPECT_TRUE(Query().Begin().Error);
}

TEST_F(QueryRootTest, ManyCardsInOneCreateAndEncryptedMembership) {
  // More rows than one statement may bind (65,535 parameters): cut into
  // statements that stand or fall together.
  auto q = Use(db_.get());
  // Every column given: 23 parameters a row, 69,000 in all.
  auto card = [](int64_t id, const std::string& uid, const std::string& tok) {
    model::UserAssetNFC c;
    c.ID = static_cast<uint64_t>(id);
    c.DisplayID = id;
    c.UniqueId = uid;
    c.Token.Data = tok;
    c.CreatedAt = c.UpdatedAt = lib::pg::Timestamp(std::chrono::seconds(1700000000));
    return c;
  };
  std::vector<model::UserAssetNFC> cards;
  // At 23 parameters a row one statement holds at most 2,849 rows (65,527 parameters), so 3,000
  // rows need at least two.
  for (int i = 0; i < 3000; ++i) cards.push_back(card(i + 1, "card-" + std::to_string(i), "tok-" + std::to_string(i)));
  ASSERT_FALSE(q.UserAssetNFC.Create(cards));
  EXPECT_EQ(*q.UserAssetNFC.Count(), 3000);
  EXPECT_EQ(cards.back().Status, model::NFCStatusPending);
  // One bad row anywhere leaves none.
  std::vector<model::UserAssetNFC> more;
  // Ids 5000 to 7999 stay clear of the stored 1 to 3000, so the key copied below is the one clash.
  for (int i = 0; i < 3000; ++i) more.push_back(card(5000 + i, "more-" + std::to_string(i), "m"));
  more.back().ID = cards.front().ID;  // a duplicate key in the last statement
  EXPECT_EQ(lib::pg::SqlState(q.UserAssetNFC.Create(more)), lib::pg::kUniqueViolation);
  EXPECT_EQ(*q.UserAssetNFC.Unscoped().Count(), 3000);

  // Membership over an encrypted column binds one array, under either cipher.
  for (bool aes : {false, true}) {
    if (aes) {
      auto block = std::make_shared<lib::ciphers::AesCBCBlock>(lib::ciphers::Bytes(32, 'k'), lib::ciphers::Bytes(16, 'i'));
      ASSERT_FALSE(block->Prepare());
      lib::ciphers::SetCIPHER(block);
      model::UserAssetNFC enc;
      enc.UniqueId = "enc";
      enc.Token.Data = "tok-1";
      enc.ID = 99999;
      enc.DisplayID = 99999;
      ASSERT_FALSE(q.UserAssetNFC.Create(enc));
    }
    pkg::valuer::CipherText a{std::string("tok-1")}, b{std::string("tok-2")};
    Expr in = q.UserAssetNFC.Token.In({a, b});
    EXPECT_EQ(in.args.size(), 1u);
    // Under the plain cipher the list matches the two cards stored as clear text, leaving 3000 - 2
    // = 2998 for NotIn. Under AES the list is encrypted and matches only the card created just
    // above, so 1 of 3001 rows is in and 3000 are not.
    EXPECT_EQ(*q.UserAssetNFC.Where(in).Count(), aes ? 1 : 2) << aes;
    EXPECT_EQ(*q.UserAssetNFC.Where(q.UserAssetNFC.Token.NotIn({a, b})).Count(), aes ? 3000 : 2998) << aes;
  }
  lib::ciphers::SetCIPHER(std::make_shared<lib::ciphers::PlainCipher>());
}

}  // namespace
}  // namespace data::query
