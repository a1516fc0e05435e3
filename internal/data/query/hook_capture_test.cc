// The hook engine and its typed handlers over the captured tables: the real
// statement seam, parser and query layer on PostgreSQL, a guard the test
// controls and handlers that record what they are given.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/data/cfgs/test_schema.h"
#include "internal/data/query/gen.h"
#include "internal/data/query/record_schema.h"
#include "lib/ciphers/ciphers.h"
#include "lib/db_hook/hook_driver.h"
#include "lib/db_hook/postgres_parser/postgres_parser.h"
#include "testing/log_capture.h"
#include "testing/watchdog.h"

namespace data::query {
namespace {

namespace hook = lib::db_hook::hook;
using lib::db_hook::SqlContent;

// Copies the characters, so the result does not depend on how long the viewed text lives.
lib::pg::Bytes Raw(std::string_view s) { return lib::pg::Bytes(s.begin(), s.end()); }

// The column cipher on for the test, the pass-through one after it.
struct AesOn {
  AesOn() {
    auto aes = std::make_shared<lib::ciphers::AesCBCBlock>(Raw("0123456789abcdef0123456789abcdef"),
                                                           Raw("fedcba9876543210"));
    EXPECT_FALSE(aes->Prepare());
    lib::ciphers::SetCIPHER(aes);
    block = aes;
  }
  ~AesOn() { lib::ciphers::SetCIPHER(std::make_shared<lib::ciphers::PlainCipher>()); }
  // Kept so that tests can compute the ciphertext they expect. Key and IV are fixed, so encrypting
  // the same text twice gives the same bytes and the two can be compared directly.
  lib::ciphers::BlockPtr block;
};

// Sets one column of a record through its hook schema.
template <class R>
lib::Error SetColumn(R& r, std::string_view column, const Value& v) {
  // The position found in the field list is also the index that set takes, so the hook schema must
  // keep both in one order. A column that no field maps to gives an error and leaves the record
  // unchanged.
  const auto& hs = hook::RecordSchemaOf<R>::Get();
  for (size_t i = 0; i < hs.fields.size(); ++i)
    if (hook::nameMapping(hs.fields[i]) == column) return hs.set(r, i, v);
  return lib::Errorf("no column %s", column);
}

// Every column of filled goes through the value the query layer writes for
// it and back into a new record, which must write the same values again; and
// every field's name maps to its schema column.
template <class R>
void RoundTrip(const R& filled) {
  SCOPED_TRACE(R::TableName());
  const auto& hs = hook::RecordSchemaOf<R>::Get();
  const auto s = R::Schema();
  // One index walks both lists below, so a difference in length must stop the function here,
  // before an element past the end is read.
  ASSERT_EQ(hs.fields.size(), s->info.columns.size());
  R fresh{};
  for (size_t i = 0; i < hs.fields.size(); ++i) {
    SCOPED_TRACE(s->info.columns[i].name);
    EXPECT_EQ(hook::nameMapping(hs.fields[i]), s->info.columns[i].name);
    // The getter gives the form that is written to the database, ciphertext for an encrypted
    // column, so the setter has to undo that form rather than copy a field.
    EXPECT_FALSE(hs.set(fresh, i, s->get[i](filled)));
  }
  // Compares only once all columns are set, so a setter that disturbs a field filled earlier is
  // noticed as well.
  for (size_t i = 0; i < hs.fields.size(); ++i)
    EXPECT_EQ(s->get[i](fresh), s->get[i](filled)) << s->info.columns[i].name;
}

Timestamp At(int64_t unix_seconds) { return Timestamp(std::chrono::seconds(unix_seconds)); }

// Fills each record with values that differ from the defaults where it can, because a setter that
// did nothing would go unnoticed on a field left at its default. The cipher must be on throughout,
// since both the getters and the setters of encrypted columns use it.
TEST(HookFieldSetting, EveryColumnOfTheSixRecordsReadsAsTheModelWritesIt) {
  AesOn aes;
  model::UserAsset ua;
  ua.ID = 7;
  ua.UniqueID = "ua-1";
  ua.AssetId = "nfc-1";
  ua.UserID = "user-1";
  ua.UserType = "VISITOR";
  ua.Type = "nfc";
  ua.Metadata = *model::Metadata::FromJSON(R"({"site_id":"s1"})");
  ua.CreatedAt = At(1700000000);
  ua.UpdatedAt = At(1700000100);
  ua.DeletedAt = At(1700000200);
  RoundTrip(ua);

  model::UserAssetNFC nfc;
  nfc.ID = 8;
  nfc.UniqueId = "nfc-1";
  nfc.Token.Data = "tok-secret";
  nfc.Status = model::NFCStatusAssigned;
  nfc.PlainToken.Data = "plain-secret";
  nfc.NfcID = "n1";
  nfc.QxCardID = "qx";
  nfc.AccDataStatus = "ok";
  nfc.AccData.Data = Raw("acc-bytes");
  nfc.NeedProvision = true;
  nfc.LastActivity = 42;
  nfc.Alias = "alias";
  nfc.SysID = "sys";
  nfc.RestoreToken = "restore";
  nfc.QxCardPubKey = "pub";
  nfc.DisplayID = 12;
  nfc.CreatedAt = At(1700000000);
  nfc.UpdatedAt = At(1700000001);
  nfc.DeletedAt = At(1700000002);
  nfc.CardFormat = "wiegand-26";
  nfc.CardNumber = "123";
  nfc.FacilityCode = "9";
  nfc.RawData = "raw";
  RoundTrip(nfc);

  model::UserAssetCommon common;
  common.ID = 9;
  common.UniqueID = "pin-1";
  common.Type = "pin_code";
  common.Value.Data = "1234";
  common.Token.Data = "tok";
  common.Metadata.Data = Raw(R"({"k":1})");
  common.Status = model::CommonStatusActive;
  common.LastActivity = 5;
  common.CreatedAt = At(1700000000);
  common.UpdatedAt = At(1700000000);
  common.DeletedAt = At(1700000000);
  RoundTrip(common);

  model::UserAssetFace face;
  face.ID = 10;
  face.UniqueID = "face-1";
  face.Feature.Data = R"({"feature_me":"AAA","feature_arc":"","feature_in_house":"BBB","feature_error":""})";
  face.ResourcePath.Data = "faces/1.jpg";
  face.Token.Data = "face-token";
  face.TokenHash = "hash";
  face.LastActivity = 3;
  face.CreatedAt = At(1700000000);
  face.UpdatedAt = At(1700000000);
  RoundTrip(face);

  model::UserAssetFingerprint fp;
  fp.ID = 11;
  fp.UniqueId = "fp-1";
  fp.Data.Data = "template";
  fp.FpId = 65535;
  fp.LastActivity = 1;
  fp.CreatedAt = At(1700000000);
  fp.UpdatedAt = At(1700000000);
  RoundTrip(fp);

  model::UserAssetKeyvane k;
  k.ID = 12;
  k.UniqueID = "pass-1";
  k.UserId = "user-1";
  k.UserStatus = "ACTIVE";
  k.ActivatedAt = At(1700000000);
  k.ExpiredAt = At(1800000000);
  k.AccessInstanceId = "ai";
  k.OrganizationType = "org";
  k.Status = "ACTIVE";
  k.PreviousStatus = "PENDING";
  k.CardName.Data = "Card";
  k.CardId = "cid";
  k.CardType = "employee";
  k.CardConfig = model::CardConfig{.CardConfigurationId = "cc", .CardTemplateId = "ct"};
  model::Bundle b;
  b.BundleId = "b1";
  b.DeviceId = "d1";
  b.DeviceType = 1;
  b.BundleStatus = "ACTIVE";
  // This text is searched for in the stored form of the bundles further down, so it must not occur
  // in another field of the bundle.
  b.AccessToken = "access-secret";
  b.Source = "apple";
  k.Bundles = model::Bundles({b});
  k.EncryptData = model::EncryptData{.Order = "C", .Hexs = {"ab"}};
  k.UserEmail.Data = "a@b.c";
  k.AssignConsoleId = "console";
  k.LastActivity = At(1700000000);
  k.CreatedAt = At(1700000000);
  k.UpdatedAt = At(1700000000);
  k.DeletedAt = At(1700000000);
  RoundTrip(k);

  // What arrives for an encrypted column is its ciphertext; the field holds the clear value.
  const Value tok = model::UserAssetNFC::Schema()->get[2](nfc);
  // The token was fetched by its position in the schema, index 2, while SetColumn below finds it
  // by name. A column inserted ahead of it would shift the index and show up here or in the
  // comparison that follows.
  ASSERT_TRUE(std::holds_alternative<lib::pg::Bytes>(tok));
  EXPECT_EQ(std::get<lib::pg::Bytes>(tok), aes.block->Encrypt(Raw("tok-secret")));
  model::UserAssetNFC got;
  ASSERT_FALSE(SetColumn(got, "token", tok));
  EXPECT_EQ(got.Token.Data, "tok-secret");
  // The bundles' stored text wraps the access token; the field holds it clear.
  const Value bundles = model::UserAssetKeyvane::Schema()->get[14](k);
  ASSERT_TRUE(std::holds_alternative<std::string>(bundles));
  EXPECT_EQ(std::get<std::string>(bundles).find("access-secret"), std::string::npos);
  model::UserAssetKeyvane kg;
  ASSERT_FALSE(SetColumn(kg, "bundles", bundles));
  // Must hold before the first item is read on the next line.
  ASSERT_EQ(kg.Bundles.size(), 1u);
  EXPECT_EQ(kg.Bundles.items()[0].AccessToken, "access-secret");
}

// Feeds single columns with values in forms other than the model's own and compares the exact
// error text, or the field that results. The cases share the records declared here and run in list
// order.
TEST(HookFieldSetting, ValueForms) {
  AesOn aes;
  using std::chrono::sys_days;
  using namespace std::chrono_literals;
  // The instant 2024-05-01 13:45:00 UTC, built from the calendar date plus 13 hours and 45
  // minutes, to which the time texts in the cases are compared.
  const Timestamp may1 = Timestamp(sys_days(std::chrono::year(2024) / 5 / 1).time_since_epoch() + 13h + 45min);
  struct Case {
    std::string name;
    std::function<lib::Error()> set;
    std::string err;  // "" for none
    // Null for the cases that expect an error, where just the message is compared.
    std::function<bool()> check;
  };
  model::UserAsset ua;
  model::UserAssetNFC nfc;
  model::UserAssetFingerprint fp;
  model::UserAssetKeyvane k;
  model::UserAssetFace face;
  // The lambdas hold references, so nothing is set until the loop runs them. Order matters for the
  // soft-delete stamp: the NULL case shows something only because the case before it has set the
  // stamp.
  const std::vector<Case> cases = {
      {"integer widths: an unsigned id from an integer", [&] { return SetColumn(ua, "id", int64_t{5}); }, "",
       [&] { return ua.ID == 5u; }},
      {"a float to an integer field is truncated", [&] { return SetColumn(fp, "fp_id", 3.9); }, "",
       [&] { return fp.FpId == 3; }},
      {"an integer enumeration by conversion", [&] { return SetColumn(nfc, "status", int64_t{4}); }, "",
       [&] { return nfc.Status == model::NFCStatusDisabled; }},
      {"a text enumeration by conversion", [&] { return SetColumn(k, "status", std::string("SUSPENDED")); }, "",
       [&] { return k.Status.String() == "SUSPENDED"; }},
      {"bytes to a text field", [&] { return SetColumn(ua, "type", Raw("face")); }, "",
       [&] { return ua.Type == "face"; }},
      {"metadata from its JSON text", [&] { return SetColumn(ua, "metadata", std::string(R"({"site_id":"s9"})")); },
       "", [&] { return ua.Metadata.GetSiteID() == "s9"; }},
      {"the face feature from its ciphertext",
       [&] { return SetColumn(face, "feature", aes.block->Encrypt(Raw(R"({"feature_me":"QQ"})"))); }, "",
       [&] { return face.DecodeFeture() && face.DecodeFeture()->FeatureMe == "QQ"; }},
      {"the soft-delete stamp from a time stamp", [&] { return SetColumn(ua, "deleted_at", may1); }, "",
       [&] { return ua.DeletedAt == may1; }},
      {"a NULL clears the stamp", [&] { return SetColumn(ua, "deleted_at", lib::pg::Null{}); }, "",
       [&] { return !ua.DeletedAt; }},
      {"time text in the layout is UTC", [&] { return SetColumn(ua, "created_at", std::string("2024-05-01 13:45:00")); },
       "", [&] { return ua.CreatedAt == may1; }},
      {"time text in another layout is the zero time",
       [&] { return SetColumn(ua, "updated_at", std::string("2024-05-01T13:45:00Z")); }, "",
       [&] { return ua.UpdatedAt == Timestamp{}; }},
      {"an optional time stamp takes the layout too",
       [&] { return SetColumn(k, "activated_at", std::string("2024-05-01 13:45:00")); }, "",
       [&] { return k.ActivatedAt == may1; }},
      {"a text into an integer field", [&] { return SetColumn(ua, "id", std::string("5")); },
       "can't convert col id to field ID", nullptr},
      {"a boolean into a time field", [&] { return SetColumn(ua, "created_at", true); },
       "col created_at convert to time failed ", nullptr},
      {"an integer into an encrypted field", [&] { return SetColumn(nfc, "token", int64_t{1}); },
       "can't convert col token to field Token", nullptr},
      {"an integer into metadata: the model's own reader", [&] { return SetColumn(ua, "metadata", int64_t{1}); },
       "failed to unmarshal JSONB value", nullptr},
      {"an integer into the bundles: the model's own reader", [&] { return SetColumn(k, "bundles", int64_t{1}); },
       "invalid data type", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lib::Error err = c.set();
    // An empty error has the text "", so one comparison covers success and failure. The match is
    // exact, down to the space that ends the message about a failed time conversion.
    EXPECT_EQ(err.Text(), c.err);
    // Calling an empty std::function throws, so the cases without a check are passed over.
    if (c.check) {
      EXPECT_TRUE(c.check());
    }
  }
}

// What a table's typed handlers were given, call by call.
template <class T>
struct Recorder {
  // Handlers run on the thread that sends the statement, and the last test sends from eight
  // threads at once.
  std::mutex mu;
  // The outer vector has one entry for a handler call and the inner one an entry for a row, so a
  // call that was given no rows still counts. The two lists below work the same way.
  std::vector<std::vector<hook::CreateHook<T>>> creates;
  std::vector<std::vector<hook::UpdateHook<T>>> updates;
  std::vector<std::vector<hook::DeleteHook<T>>> deletes;

  // Builds the handler set to register for this table. The lambdas keep a pointer to this
  // recorder, so it must stay in place while the engine may call them. With withDelete false the
  // delete handler stays unset, and the engine then treats a DELETE on the table as having no
  // handler.
  hook::HookInterface<T> Intf(bool withDelete) {
    hook::HookInterface<T> h;
    h.TableName = T::TableName();
    h.CreateHandler = [this](const lib::Context&, const SqlContent&, std::vector<hook::CreateHook<T>> rows) {
      std::lock_guard<std::mutex> l(mu);
      creates.push_back(std::move(rows));
      return lib::Error();
    };
    h.UpdateHandler = [this](const lib::Context&, const SqlContent&, std::vector<hook::UpdateHook<T>> rows) {
      std::lock_guard<std::mutex> l(mu);
      updates.push_back(std::move(rows));
      return lib::Error();
    };
    if (withDelete)
      h.DeleteHandler = [this](const lib::Context&, const SqlContent&, std::vector<hook::DeleteHook<T>> rows) {
        std::lock_guard<std::mutex> l(mu);
        deletes.push_back(std::move(rows));
        return lib::Error();
      };
    return h;
  }
};

// Keeps the kind of each statement it is called for, in order. It is registered for BEGIN, COMMIT
// and ROLLBACK, so its list shows which transaction boundaries reached the engine.
struct TxRecorder final : hook::SQLHandler {
  std::mutex mu;
  std::vector<int> kinds;
  lib::Error BeforeSQLProcess(const lib::Context&, lib::pg::Tx*, const SqlContent& e) override {
    std::lock_guard<std::mutex> l(mu);
    kinds.push_back(e.Dml);
    return {};
  }
};

class HookCaptureTest : public ::testing::Test {
 protected:
  // Wires the parts in a fixed order: the parser is attached to the driver, the database is opened
  // through that driver, and the engine comes last because it needs the open database for its own
  // queries. Handlers are registered before a test sends its first statement.
  void SetUp() override {
    if (!::testing_support::TestDatabase()) {
      if (::testing_support::DatabaseRequired()) FAIL() << "no test database";
      GTEST_SKIP() << "no PostgreSQL test cluster";
    }
    auto parser = lib::db_hook::postgres_parser::NewPostgresParser();
    driver_->AttachIntercept(lib::db_hook::ParserInterception(
        parser, [this](const lib::Context& ctx, lib::pg::Tx* tx, const std::vector<SqlContent>& entries) {
          // Looks at engine_ on each call, not when the lambda is made. It is still null while the
          // schema is migrated, and those statements pass without hooks.
          return engine_ ? engine_->Execute(ctx, tx, entries) : lib::Error();
        }));
    // The 8 is the pool size that the test with eight transactions depends on.
    db_ = testdb::OpenMigrated("hook_capture", 8, driver_);
    ASSERT_TRUE(db_);
    // The guard reads the flag anew on each call, so a test can switch the hooks off and on after
    // the engine is built. The context is handed back unchanged.
    engine_ = hook::NewHookEngine(
        [this](const lib::Context& c) { return std::make_pair(c, allow_.load()); }, hook::NewDbQuery(db_));
    // These statements name no table, so they are registered under an empty table name and told
    // apart by kind.
    for (auto k : {lib::db_hook::DmlBegin, lib::db_hook::DmlCommit, lib::db_hook::DmlRollback})
      ASSERT_FALSE(engine_->RegisterHandler({"", k}, tx_));
    ASSERT_FALSE(hook::RegisterHook(*engine_, nfc_.Intf(false)));
    ASSERT_FALSE(hook::RegisterHook(*engine_, ua_.Intf(false)));
    ASSERT_FALSE(hook::RegisterHook(*engine_, pass_.Intf(true)));
    q_ = Use(db_.get());
  }

  // Returns a row that is not stored yet. The user "user-1" and the site id "s1" are the old
  // values that the update test compares with.
  model::UserAsset Asset(const std::string& id, const std::string& type = "nfc") {
    model::UserAsset a;
    a.UniqueID = id;
    a.AssetId = "asset-" + id;
    a.UserID = "user-1";
    a.Type = type;
    a.Metadata = *model::Metadata::FromJSON(R"({"site_id":"s1"})");
    return a;
  }
  // Sends hand-written SQL past the query layer but through the same driver, so the hooks see it
  // too. Returns the error alone and drops the rows.
  lib::Error Exec(const std::string& sql, const lib::pg::Args& args) {
    auto r = db_->Exec(lib::Context(), sql, args);
    return r ? lib::Error() : r.error();
  }

  // Made before the engine, so that its logger is a capturing one.
  testing_support::LogCapture logs_;
  // Declared ahead of the database and the engine, so the cipher is on before they exist and goes
  // back to the plain one only after they are destroyed.
  AesOn aes_;
  std::atomic<bool> allow_{true};
  lib::db_hook::HookDriverPtr driver_ = lib::db_hook::NewHookDriver();
  lib::pg::DBPtr db_;
  hook::HookEnginePtr engine_;
  std::shared_ptr<TxRecorder> tx_ = std::make_shared<TxRecorder>();
  Recorder<model::UserAssetNFC> nfc_;
  Recorder<model::UserAsset> ua_;
  Recorder<model::UserAssetKeyvane> pass_;
  Query q_;
};

TEST_F(HookCaptureTest, GuardMissingHandlersAndDeletes) {
  auto& logs = logs_;
  // The guard says no: no handler runs, BEGIN, COMMIT and ROLLBACK included.
  allow_ = false;
  // The guard holds back the handlers, not the statements: the transaction succeeds and the row is
  // stored.
  ASSERT_FALSE(q_.Transaction([&](Query& tx) {
    auto a = Asset("ua-1");
    return tx.UserAsset.Create(a);
  }));
  EXPECT_TRUE(q_.Transaction([&](Query&) { return lib::NewError("roll back"); }));
  EXPECT_TRUE(tx_->kinds.empty());
  EXPECT_TRUE(ua_.creates.empty());

  // A table without handlers is warned about once, and the statement after it is handled.
  allow_ = true;
  const std::string record =
      "INSERT INTO user_asset_record (type, asset_id, user_id, action, actor_id) VALUES ($1, $2, $3, $4, $5)";
  const lib::pg::Args recordArgs = {std::string("nfc"), std::string("a"), std::string("u"), std::string("add"),
                                    std::string("actor")};
  ASSERT_FALSE(q_.Transaction([&](Query& tx) -> lib::Error {
    // Goes through the handle of the transaction, so the INSERT without a handler and the one
    // after it share a connection and a commit.
    auto r = tx.db->Exec(lib::Context(), record, recordArgs);
    if (!r) return r.error();
    auto a = Asset("ua-2");
    return tx.UserAsset.Create(a);
  }));
  // A second INSERT without a handler, to show that the warning is not repeated. It runs outside a
  // transaction, so the list of kinds below gains nothing from it.
  ASSERT_FALSE(Exec(record, recordArgs));
  // The key in the message is the table name and the statement's kind: -1 for this INSERT, -3 for
  // the DELETE at the end of the test.
  EXPECT_EQ(logs.Count("can't find handler for user_asset_record-1"), 1u);
  EXPECT_EQ(tx_->kinds, (std::vector<int>{lib::db_hook::DmlBegin, lib::db_hook::DmlCommit}));
  // One call, although two rows were created through the query layer: the insert of "ua-1" ran
  // while the guard said no.
  ASSERT_EQ(ua_.creates.size(), 1u);
  EXPECT_EQ(ua_.creates[0][0].New.UniqueID, "ua-2");

  // A DELETE of the pass table reaches its delete handler with the rows it removes.
  model::UserAssetKeyvane k;
  k.UniqueID = "pass-1";
  k.UserId = "user-1";
  k.Status = "ACTIVE";
  k.CardName.Data = "Card";
  ASSERT_FALSE(q_.UserAssetKeyvane.Create(k));
  ASSERT_TRUE(q_.UserAssetKeyvane.Unscoped().Where(q_.UserAssetKeyvane.UniqueID.Eq(std::string("pass-1"))).Delete());
  ASSERT_EQ(pass_.deletes.size(), 1u);
  ASSERT_EQ(pass_.deletes[0].size(), 1u);
  // RM carries the row as it was before removal, with the encrypted card name already in clear
  // text.
  EXPECT_EQ(pass_.deletes[0][0].RM.UniqueID, "pass-1");
  EXPECT_EQ(pass_.deletes[0][0].RM.CardName.Data, "Card");
  // On a table without a delete handler it is the missing handler.
  ASSERT_TRUE(q_.UserAsset.Unscoped().Where(q_.UserAsset.UniqueID.Eq(std::string("ua-1"))).Delete());
  EXPECT_EQ(logs.Count("can't find handler for user_asset-3"), 1u);
}

TEST_F(HookCaptureTest, InsertsAndUpdates) {
  // A two-row INSERT gives one call with both records in row order, decrypted.
  std::vector<model::UserAssetNFC> cards(2);
  cards[0].UniqueId = "nfc-1";
  cards[0].Token.Data = "tok-1";
  cards[1].UniqueId = "nfc-2";
  cards[1].Token.Data = "tok-2";
  ASSERT_FALSE(q_.UserAssetNFC.Create(cards));
  // One call for two rows: the vector went out as a single INSERT.
  ASSERT_EQ(nfc_.creates.size(), 1u);
  ASSERT_EQ(nfc_.creates[0].size(), 2u);
  EXPECT_EQ(nfc_.creates[0][0].New.UniqueId, "nfc-1");
  EXPECT_EQ(nfc_.creates[0][0].New.Token.Data, "tok-1");
  EXPECT_EQ(nfc_.creates[0][1].New.UniqueId, "nfc-2");
  // An id in the column list fills ID.
  ASSERT_FALSE(Exec("INSERT INTO user_asset (id, unique_id, asset_id, type) VALUES ($1, $2, $3, $4)",
                    {int64_t{4242}, std::string("ua-id"), std::string("a"), std::string("nfc")}));
  ASSERT_EQ(ua_.creates.size(), 1u);
  EXPECT_EQ(ua_.creates[0][0].New.ID, 4242u);

  // An UPDATE matching no row gives an empty list.
  ASSERT_TRUE(q_.UserAsset.Where(q_.UserAsset.UniqueID.Eq(std::string("nobody"))).Update(q_.UserAsset.UserID,
                                                                                          std::string("u")));
  // The handler is called even when no row matches. This call takes index 0, so the updates that
  // follow are found from index 1 on.
  ASSERT_EQ(ua_.updates.size(), 1u);
  EXPECT_TRUE(ua_.updates[0].empty());

  // An UPDATE of a row the same transaction inserted finds it.
  ASSERT_FALSE(q_.Transaction([&](Query& tx) -> lib::Error {
    auto a = Asset("ua-tx");
    if (auto err = tx.UserAsset.Create(a)) return err;
    auto n = tx.UserAsset.Where(tx.UserAsset.UniqueID.Eq(std::string("ua-tx"))).Update(tx.UserAsset.UserID,
                                                                                       std::string("user-2"));
    return n ? lib::Error() : n.error();
  }));
  // The row was not committed when the UPDATE ran, so the query that locates it has to run inside
  // the same transaction; from another connection the list would be empty.
  ASSERT_EQ(ua_.updates.size(), 2u);
  ASSERT_EQ(ua_.updates[1].size(), 1u);
  EXPECT_EQ(ua_.updates[1][0].Old.UserID, "user-1");
  EXPECT_EQ(ua_.updates[1][0].New.UserID, "user-2");
  // The statement did not set metadata, so New keeps the value of the stored row.
  EXPECT_EQ(ua_.updates[1][0].New.Metadata.GetSiteID(), "s1");

  // NULL, as a literal or an argument, empties the field; a string literal applies as text.
  ASSERT_FALSE(Exec("UPDATE user_asset SET deleted_at = $1 WHERE unique_id = $2",
                    {Timestamp(std::chrono::seconds(1700000000)), std::string("ua-tx")}));
  ASSERT_FALSE(Exec("UPDATE user_asset SET metadata = NULL, deleted_at = $1, type = 'face' WHERE unique_id = $2",
                    {lib::pg::Null{}, std::string("ua-tx")}));
  // Two calls so far plus the two statements above: index 2 holds the one that set the stamp,
  // index 3 the one that cleared it.
  ASSERT_EQ(ua_.updates.size(), 4u);
  ASSERT_EQ(ua_.updates[3].size(), 1u);
  const auto& cleared = ua_.updates[3][0];
  // Both had values before the statement, so finding them empty in New is the work of the NULLs.
  EXPECT_TRUE(cleared.Old.DeletedAt && cleared.Old.Metadata.present());
  EXPECT_FALSE(cleared.New.DeletedAt);
  EXPECT_FALSE(cleared.New.Metadata.present());
  EXPECT_EQ(cleared.Old.Type, "nfc");
  EXPECT_EQ(cleared.New.Type, "face");

  // A SET column the record lacks refuses the UPDATE.
  EXPECT_EQ(Exec("UPDATE user_asset SET nope = $1 WHERE unique_id = $2", {std::string("x"), std::string("ua-tx")})
                .Text(),
            "column nope can't find ");

  // The query layer's aliased UPDATE is located.
  auto ua = q_.UserAsset.As("ua");
  auto n = ua.Where(ua.Type.Eq(std::string("face"))).Update(ua.UserID, std::string("user-3"));
  ASSERT_TRUE(n) << n.error().Text();
  // Four calls before and one now: the refused UPDATE of the unknown column never reached the
  // handler.
  ASSERT_EQ(ua_.updates.size(), 5u);
  ASSERT_EQ(ua_.updates[4].size(), 1u);
  EXPECT_EQ(ua_.updates[4][0].Old.UniqueID, "ua-tx");
  EXPECT_EQ(ua_.updates[4][0].New.UserID, "user-3");
}

// Makes an insert and an update fail while their arguments hold marked values, then searches the
// captured log for them. The errors themselves still have to be logged, naming table and column.
TEST_F(HookCaptureTest, FailingPathsLogNoValue) {
  auto& logs = logs_;
  const lib::pg::Bytes token = aes_.block->Encrypt(Raw("s3cr3t-token"));
  EXPECT_EQ(Exec("INSERT INTO user_asset_nfc (unique_id, token, acc_data) VALUES ($1, $2, $3)",
                 {std::string("nfc-x"), token, int64_t{1}})
                .Text(),
            "can't convert col acc_data to field AccData");
  // The server's error for the locate query quotes the argument.
  EXPECT_TRUE(Exec("UPDATE user_asset SET user_id = $1 WHERE id = $2",
                   {std::string("s3cr3t-user"), std::string("s3cr3t-id")}));
  EXPECT_TRUE(logs.Has("set user_asset_nfc field acc_data failed can't convert col acc_data to field AccData"));
  EXPECT_TRUE(logs.Has("locate update row failed"));
  // The token could also leak as the hex text of its ciphertext. The loop searches without the
  // first two characters, so hex printed without that prefix is found as well.
  std::string hex = lib::pg::ValueText(token);
  for (const auto& line : logs.Messages()) {
    // All three clear values share this piece of text, so one search covers the token, the user
    // and the id.
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    EXPECT_EQ(line.find(hex.substr(2)), std::string::npos) << line;
  }
}

// Each open transaction holds one of the eight connections. If locating a row took a second one,
// eight transactions at once could wait on each other without end, so finishing shows that the
// locate query uses the transaction's own.
TEST_F(HookCaptureTest, EightTransactionsUpdatingFinishWithThePoolOfEight) {
  for (int i = 0; i < 8; ++i) {
    // One row for each thread, so no transaction waits for another's row lock and the pool is the
    // one thing they compete for.
    auto a = Asset("ua-" + std::to_string(i));
    ASSERT_FALSE(q_.UserAsset.Create(a));
  }
  // The failure looked for here is a hang, which no assertion would report, so the run is limited
  // to 60 seconds.
  testing_support::Watchdog dog("eight transactions", std::chrono::seconds(60));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    // The index is copied because the loop goes on changing it; the rest is taken by reference,
    // which holds since the threads are joined before those locals end.
    threads.emplace_back([&, i] {
      const std::string id = "ua-" + std::to_string(i);
      for (int round = 0; round < 5; ++round) {
        lib::Error err = q_.Transaction([&](Query& tx) -> lib::Error {
          // Both statements hold the transaction's connection while the locate query runs.
          auto n = tx.UserAsset.Where(tx.UserAsset.UniqueID.Eq(id)).Update(tx.UserAsset.UserID,
                                                                          "t" + std::to_string(round));
          return n ? lib::Error() : n.error();
        });
        if (!err) ok++;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads with five rounds each give 40 transactions, none of which may fail.
  EXPECT_EQ(ok.load(), 40);
  std::lock_guard<std::mutex> l(ua_.mu);
  ASSERT_EQ(ua_.updates.size(), 40u);
  // Each id belongs to one row, so an empty list would mean that the locate query missed it.
  for (const auto& call : ua_.updates) EXPECT_EQ(call.size(), 1u);
}

}  // namespace
}  // namespace data::query
