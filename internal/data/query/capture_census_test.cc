// The statements the query objects of the captured tables send, each read by
// the change capture's parser: every one is readable, none is skipped, every
// inserted row names its unique_id, and every locate query runs on the schema.
//
// UR_CENSUS_CORPUS=<dir> writes each distinct text there (the seed corpus of
// the parser's fuzz driver).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "internal/data/cfgs/test_schema.h"
#include "internal/data/query/gen.h"
#include "lib/db_hook/postgres_parser/postgres_parser.h"
#include "testing/log_capture.h"

namespace data::query {
namespace {

// Owns copies of both parts, since the seam receives the text as a view and the arguments by
// reference, and the statements are read long after those calls have ended.
struct CensusStatement {
  std::string sql;
  lib::pg::Args args;
};

// Records each statement passed to it and returns no error, so the statement goes on unchanged.
// The transaction argument is ignored, which puts statements inside and outside a transaction in
// one list. The mutex guards both `seen` and `on`.
struct CensusSeam final : lib::pg::StatementSeam {
  std::mutex mu;
  std::vector<CensusStatement> seen;
  bool on = true;
  lib::Error Intercept(const lib::Context&, lib::pg::Tx*, std::string_view sql, const lib::pg::Args& args) override {
    std::lock_guard<std::mutex> l(mu);
    if (on) seen.push_back({std::string(sql), args});
    return {};
  }
};

// Creates, batch creates, column updates, record updates, reads, counts, soft
// and unscoped deletes on one table; id(i) is the unique id make(i) carries.
template <class T, class R>
void ExerciseTable(const T& tbl, const String& uid, const std::function<R(int)>& make, const Field& col,
              const Value& v) {
  // The ids are built from the table's name, for example "user_asset_nfc-1", so each make function
  // has to use the same prefix or the conditions below would match none of its rows.
  auto id = [&](int i) { return std::string(tbl.TableName()) + "-" + std::to_string(i); };
  R one = make(0);
  ASSERT_FALSE(tbl.Create(one));
  std::vector<R> batch = {make(1), make(2), make(3)};
  ASSERT_FALSE(tbl.Create(batch));
  std::vector<R> more = {make(4), make(5), make(6)};
  // Three records in batches of 2 give an insert of two rows and then one of a single row, so both
  // shapes reach the parser.
  ASSERT_FALSE(tbl.CreateInBatches(more, 2));
  // Four ways to write an update: one column, a list of assignments, and a whole record through
  // Updates and through UpdateColumns.
  ASSERT_TRUE(tbl.Where(uid.Eq(id(1))).Update(col, v));
  ASSERT_TRUE(tbl.Where(uid.In({id(2), id(3)})).UpdateSimple({col.ValueOf(v)}));
  ASSERT_TRUE(tbl.Where(uid.Eq(id(4))).Updates(make(4)));
  ASSERT_TRUE(tbl.Where(uid.Eq(id(4))).UpdateColumns(make(4)));
  ASSERT_TRUE(tbl.Find());
  ASSERT_TRUE(tbl.Where(uid.In({id(1), id(2)})).Find());
  ASSERT_TRUE(tbl.Where(uid.Eq(id(0))).First());
  ASSERT_TRUE(tbl.Where(uid.Eq(id(0))).Take());
  ASSERT_TRUE(tbl.Count());
  // On a table with a deleted_at column this is an UPDATE that sets the time. The unscoped call
  // after it writes a real DELETE and also reaches row 5, which the scope would now hide.
  ASSERT_TRUE(tbl.Where(uid.Eq(id(5))).Delete());
  ASSERT_TRUE(tbl.Unscoped().Where(uid.In({id(5), id(6)})).Delete());
  ASSERT_TRUE(tbl.Unscoped().Where(uid.In({id(5)})).Count());
}

// Hashes the text byte by byte into 64 bits and prints them as 16 hex digits, which with the final
// zero fill the 17 characters. The same text gives the same name, so a repeated run overwrites its
// files and adds no copies.
std::string CorpusName(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

TEST(CaptureCensus, EveryStatementOfTheCapturedTablesReads) {
  auto rec = std::make_shared<CensusSeam>();
  // Without a database the test is skipped, unless the environment says that one is required; then
  // it fails, so a broken setup cannot pass as a skip.
  if (!::testing_support::TestDatabase()) {
    if (::testing_support::DatabaseRequired()) FAIL() << "no test database";
    GTEST_SKIP() << "no PostgreSQL test cluster";
  }
  // The recorder is handed over when the database is opened, so it is in place before the first
  // query object is used.
  auto db = testdb::OpenMigrated("capture_census", 0, rec);
  ASSERT_TRUE(db);
  Query q = Use(db.get());
  const std::string uh = "user_asset";
  ExerciseTable<userAsset, model::UserAsset>(q.UserAsset, q.UserAsset.UniqueID, [&](int i) {
    model::UserAsset a;
    a.UniqueID = uh + "-" + std::to_string(i);
    a.AssetId = "asset-" + std::to_string(i);
    a.UserID = "user-1";
    a.Type = "nfc";
    return a;
  }, q.UserAsset.UserID, std::string("user-2"));
  ExerciseTable<userAssetNFC, model::UserAssetNFC>(q.UserAssetNFC, q.UserAssetNFC.UniqueId, [](int i) {
    model::UserAssetNFC c;
    c.UniqueId = "user_asset_nfc-" + std::to_string(i);
    c.Token.Data = "tok-" + std::to_string(i);
    return c;
  }, q.UserAssetNFC.Status, int64_t{1});
  ExerciseTable<userAssetFace, model::UserAssetFace>(q.UserAssetFace, q.UserAssetFace.UniqueID, [](int i) {
    model::UserAssetFace f;
    f.UniqueID = "user_asset_face-" + std::to_string(i);
    f.Feature.Data = "{}";
    f.ResourcePath.Data = "face.jpg";
    f.Token.Data = "tok-" + std::to_string(i);
    return f;
  }, q.UserAssetFace.TokenHash, std::string("hash"));
  ExerciseTable<userAssetCommon, model::UserAssetCommon>(q.UserAssetCommon, q.UserAssetCommon.UniqueID, [](int i) {
    model::UserAssetCommon c;
    c.UniqueID = "user_asset_common-" + std::to_string(i);
    c.Type = "pin_code";
    c.Value.Data = "12" + std::to_string(i);
    c.Token.Data = "tok-" + std::to_string(i);
    return c;
  }, q.UserAssetCommon.Status, int64_t{2});
  // The ids start with "user_radidi_keyvane" and not with a form of the type's name, because the
  // table is called that and id(i) builds on the table name.
  ExerciseTable<userAssetKeyvane, model::UserAssetKeyvane>(q.UserAssetKeyvane, q.UserAssetKeyvane.UniqueID, [](int i) {
    model::UserAssetKeyvane k;
    k.UniqueID = "user_radidi_keyvane-" + std::to_string(i);
    k.UserId = "user-1";
    k.UserStatus = "ACTIVE";
    k.Status = "ACTIVE";
    k.CardType = "employee";
    return k;
  }, q.UserAssetKeyvane.UserId, std::string("user-2"));
  ExerciseTable<userAssetFingerprint, model::UserAssetFingerprint>(
      q.UserAssetFingerprint, q.UserAssetFingerprint.UniqueId, [](int i) {
        model::UserAssetFingerprint f;
        f.UniqueId = "user_asset_fingerprint-" + std::to_string(i);
        f.Data.Data = "template";
        f.FpId = i;
        return f;
      }, q.UserAssetFingerprint.FpId, int64_t{9});
  // A transaction of the query root: BEGIN and COMMIT.
  ASSERT_FALSE(q.Transaction([](Query& tx) {
    model::UserAsset a;
    a.UniqueID = "user_asset-tx";
    a.AssetId = "asset-tx";
    a.Type = "nfc";
    return tx.UserAsset.Create(a);
  }));
  std::vector<CensusStatement> seen;
  {
    // Recording stops and the list is copied under one lock. The locate queries further down run
    // on the same database and would otherwise be recorded as well.
    std::lock_guard<std::mutex> l(rec->mu);
    rec->on = false;
    seen = rec->seen;
  }

  // Has to exist before the parser runs, since the check after the loop expects that parsing
  // logged nothing.
  testing_support::LogCapture logs;
  lib::db_hook::postgres_parser::PostgresParser parser;
  const std::set<std::string> captured = {"user_asset",          "user_asset_nfc",      "user_asset_face",
                                          "user_asset_common",   "user_radidi_keyvane", "user_asset_fingerprint"};
  std::map<std::string, std::set<int>> kinds;  // table: the kinds seen
  std::set<std::string> texts;
  for (const auto& s : seen) {
    // Adds the statement text to the failures reported in this round of the loop, as the
    // assertions alone do not show which statement was read.
    SCOPED_TRACE(s.sql);
    auto entries = parser.Parse(lib::Context(), s.sql, s.args);
    ASSERT_TRUE(entries) << entries.error().Text();
    texts.insert(s.sql);
    for (const auto& e : *entries) {
      kinds[e.Table].insert(e.Dml);
      if (e.Dml == lib::db_hook::DmlInsert) {
        EXPECT_FALSE(e.CreateValue.empty());
        // Checked row by row, because one insert of a batch carries several rows and each of them
        // has to name its unique_id.
        for (const auto& row : e.CreateValue) EXPECT_TRUE(row.count("unique_id")) << e.Table;
      }
      if (e.Dml == lib::db_hook::DmlUpdate || e.Dml == lib::db_hook::DmlDelete) {
        EXPECT_TRUE(e.Where) << "the query layer writes no update or delete without conditions";
        // Runs the parser's locate query with its own arguments on the migrated schema. Just
        // success counts, not the rows found, since later statements may have changed or removed
        // them.
        auto rs = db->Exec(lib::Context(), e.Locate, e.WhereArgs);
        EXPECT_TRUE(rs) << e.Locate << ": " << rs.error().Text();
      }
    }
  }
  EXPECT_TRUE(logs.Messages().empty()) << ::testing::PrintToString(logs.Messages());
  for (const auto& t : captured) {
    SCOPED_TRACE(t);
    // The sets have to be equal, so a missing kind fails and so does an unexpected one. A table
    // with no statement at all gives an empty set and fails too.
    EXPECT_EQ(kinds[t], (std::set<int>{lib::db_hook::DmlInsert, lib::db_hook::DmlUpdate, lib::db_hook::DmlDelete}));
  }
  // BEGIN and COMMIT belong to no table, so their entries are filed under the empty name.
  EXPECT_TRUE(kinds[""].count(lib::db_hook::DmlBegin) && kinds[""].count(lib::db_hook::DmlCommit));

  // An empty variable counts as unset. `texts` is a set, so a statement sent several times is
  // written once.
  if (const char* dir = std::getenv("UR_CENSUS_CORPUS"); dir && *dir) {
    std::filesystem::create_directories(dir);
    for (const auto& t : texts) std::ofstream(std::filesystem::path(dir) / ("census_" + CorpusName(t) + ".sql")) << t;
  }
}

}  // namespace
}  // namespace data::query
