/*
 * Tests the hook engine without a database: how field names become column names, how Execute
 * passes statement entries to the handlers registered for them, and what select text is generated
 * for an entry. The handlers are Recording objects that note each entry they get, and the
 * transaction passed to Execute is null throughout. Captured logs and a hand-moved clock let the
 * dispatch test check repeated warnings without waiting.
 */
#include "lib/db_hook/hook/hook.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"
#include "testing/log_capture.h"

namespace lib::db_hook::hook {
namespace {

// A run of capitals counts as one word, so "UserID" gives user_id and not user_i_d. Names already
// in lower case with underscores come back unchanged.
TEST(HookNameMapping, FieldNamesToColumns) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"UserID", "user_id"},
      {"UniqueId", "unique_id"},
      {"UniqueID", "unique_id"},
      {"AccDataStatus", "acc_data_status"},
      {"ID", "id"},
      {"QxCardPubKey", "qx_card_pub_key"},
      {"NfcID", "nfc_id"},
      {"IDCard", "id_card"},  // a capital after the run's second starts a word again
      {"Type", "type"},
      {"fp_id", "fp_id"},
      {"", ""},
  };
  for (const auto& [field, column] : cases) EXPECT_EQ(nameMapping(field), column) << field;
}

// Records the entries it is handed; fails with err when set.
struct Recording final : SQLHandler {
  std::vector<std::string> seen;
  Error err;
  Error BeforeSQLProcess(const Context&, pg::Tx*, const SqlContent& e) override {
    // The label has the same form as a token's text, so an update of user_asset is noted as
    // "user_asset-2".
    seen.push_back(e.Table + "-" + std::to_string(e.Dml));
    return err;
  }
};

SqlContent Entry(std::string table, DmlType dml) {
  SqlContent e;
  e.Table = std::move(table);
  e.Dml = dml;
  return e;
}

TEST(HookEngine, RegistryGuardAndMissingHandlers) {
  testing_support::LogCapture logs;
  auto clock = std::make_shared<testing_support::FakeClock>();
  // The guard captures this by reference, so changing it later changes the answer of the engine
  // already built.
  bool allow = true;
  HookEngine engine([&](const Context& c) { return std::make_pair(c, allow); }, nullptr,
                    HookEngineOptions{.clock = clock});
  auto first = std::make_shared<Recording>();
  auto second = std::make_shared<Recording>();
  auto tx = std::make_shared<Recording>();
  EXPECT_EQ(RegisterToken({"user_asset", DmlUpdate}).String(), "user_asset-2");
  ASSERT_FALSE(engine.RegisterHandler({"user_asset", DmlUpdate}, first));
  EXPECT_EQ(engine.RegisterHandler({"user_asset", DmlUpdate}, second).Text(),
            "duplicated sql handler: user_asset-2");
  // Transaction entries belong to no table, so their handlers are registered under an empty table
  // name.
  for (DmlType k : {DmlBegin, DmlCommit, DmlRollback}) ASSERT_FALSE(engine.RegisterHandler({"", k}, tx));

  // The guard says no: nothing runs, transaction entries included.
  allow = false;
  EXPECT_FALSE(engine.Execute(Context(), nullptr,
                              {Entry("", DmlBegin), Entry("user_asset", DmlUpdate), Entry("", DmlCommit),
                               Entry("", DmlRollback)}));
  EXPECT_TRUE(first->seen.empty());
  EXPECT_TRUE(tx->seen.empty());

  // An entry without a handler is passed over, warned about once a minute.
  allow = true;
  const std::vector<SqlContent> batch = {Entry("user_asset_record", DmlInsert), Entry("user_asset", DmlUpdate)};
  EXPECT_FALSE(engine.Execute(Context(), nullptr, batch));
  EXPECT_FALSE(engine.Execute(Context(), nullptr, batch));
  EXPECT_EQ(first->seen, (std::vector<std::string>{"user_asset-2", "user_asset-2"}));
  EXPECT_TRUE(second->seen.empty());  // the first registration stays
  EXPECT_EQ(logs.Count("can't find handler for user_asset_record-1"), 1u);
  clock->Advance(std::chrono::seconds(61));
  EXPECT_FALSE(engine.Execute(Context(), nullptr, batch));
  EXPECT_EQ(logs.Count("can't find handler for user_asset_record-1"), 2u);
  // The clock has not moved since the last warning, yet this one is logged: the limit holds per
  // table and kind, not for the engine as a whole.
  EXPECT_FALSE(engine.Execute(Context(), nullptr, {Entry("user_asset", DmlDelete)}));
  EXPECT_EQ(logs.Count("can't find handler for user_asset-3"), 1u);

  // A handler's error is logged, returned, and ends the run.
  first->err = NewError("boom");
  first->seen.clear();
  EXPECT_EQ(engine.Execute(Context(), nullptr, {Entry("user_asset", DmlUpdate), Entry("", DmlCommit)}).Text(),
            "boom");
  EXPECT_EQ(first->seen.size(), 1u);
  // A handler for COMMIT is registered, so zero calls show that the run ended early.
  EXPECT_EQ(tx->seen.size(), 0u);
  EXPECT_TRUE(logs.Has("handle user_asset-2 sql failed boom"));
}

TEST(HookEngine, LocateQueryText) {
  SqlContent e = Entry("user_asset", DmlUpdate);
  EXPECT_EQ(GenerateLocateSQL(e), "select * from user_asset");
  e.Alias = "ua";
  e.Where = "ua.type = $1";
  EXPECT_EQ(GenerateLocateSQL(e), "select * from user_asset AS ua WHERE ua.type = $1");
  e.Locate = "SELECT * FROM user_asset ua WHERE ua.type = $1";
  EXPECT_EQ(GenerateLocateSQL(e), e.Locate);  // the parser's rendering wins
}

}  // namespace
}  // namespace lib::db_hook::hook
