#include "internal/data/query/gen.h"

#include <gtest/gtest.h>

#include "internal/data/cfgs/test_schema.h"
#include "testing/postgres.h"

namespace data::query {
namespace {

// The shipped migrations on a schema of this test's own, and the root on it.
class QueryRootTest : public ::testing::Test {
 protected:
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
  EXPECT_EQ(a.UserType, "USER");
  model::UserAsset b = a;
  b.ID = 0;
  b.UniqueID = "ua2";
  b.Metadata = model::Metadata::Empty();
  ASSERT_FALSE(q.UserAsset.Create(b));
  model::UserAsset c = a;
  c.ID = 0;
  c.UniqueID = "ua3";
  c.Metadata.SetSiteID("site-9");
  ASSERT_FALSE(q.UserAsset.Create(c));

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

}  // namespace
}  // namespace data::query
