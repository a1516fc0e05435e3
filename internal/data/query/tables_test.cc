// The credential tables on the shipped migrations: insert defaults, the
// display-id sequence, encrypted columns, the one live configuration per kind
// and the joined views.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "internal/data/migrate.h"
#include "internal/data/query/gen.h"
#include "lib/ciphers/ciphers.h"
#include "testing/postgres.h"

namespace data::query {
namespace {

using lib::pg::Bytes;
using pkg::valuer::CipherText;
using pkg::valuer::CipherTextByte;

// Takes the characters as raw bytes. A literal passes through a string_view, so its closing zero
// is not part of the result.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Sits on the test's connection and keeps the text of each statement it is shown. It returns an
// empty error, so it never refuses one.
struct Recorder final : lib::pg::StatementSeam {
  // Guards seen, which Intercept appends to and Last searches.
  std::mutex mu;
  std::vector<std::string> seen;
  lib::Error Intercept(const lib::Context&, lib::pg::Tx*, std::string_view sql, const lib::pg::Args&) override {
    std::lock_guard<std::mutex> l(mu);
    seen.emplace_back(sql);
    return {};
  }
  // Walks from the newest statement back, so statements recorded earlier in the same test do not
  // hide the latest one. The prefix must match at position 0. Without a match the result is an
  // empty string, in which every later find gives npos.
  std::string Last(std::string_view prefix) {
    std::lock_guard<std::mutex> l(mu);
    for (auto it = seen.rbegin(); it != seen.rend(); ++it)
      if (it->rfind(prefix, 0) == 0) return *it;
    return "";
  }
};

// Gives each test a freshly migrated schema and a query root on it. The schema name is fixed, so
// two runs at once on the same database would drop each other's tables. The schema is not removed
// at the end; the next SetUp drops it.
class TablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = testing_support::TestDatabase();
    if (!p) {
      // Without a database the tests are skipped, unless the environment demands one; then a
      // missing database is a failure rather than a silent pass.
      if (testing_support::DatabaseRequired()) FAIL() << "no test database";
      GTEST_SKIP();
    }
    lib::pg::DBOptions o;
    o.params = {{"host", p->host}, {"port", p->port}, {"user", p->user}, {"dbname", p->dbname}};
    auto admin = lib::pg::DB::Open(lib::Context(), o);
    ASSERT_TRUE(admin);
    ASSERT_TRUE((*admin)->Exec(lib::Context(), "DROP SCHEMA IF EXISTS tables_test CASCADE"));
    ASSERT_TRUE((*admin)->Exec(lib::Context(), "CREATE SCHEMA tables_test"));
    // Given as a connection option, the search path holds for every connection opened with these
    // options, so the unqualified names in the migrations and queries resolve to the test schema.
    // The admin handle was opened before this and does not have it.
    o.params["options"] = "-c search_path=tables_test";
    // Set only now, so the recorder does not see the admin statements above.
    o.seam = rec_;
    auto db = lib::pg::DB::Open(lib::Context(), o);
    ASSERT_TRUE(db);
    db_ = *db;
    const char* src = std::getenv("UR_SOURCE_DIR");
    // Must stop a null src here, because std::string may not be built from a null pointer.
    ASSERT_TRUE(src) << "UR_SOURCE_DIR unset";
    auto files = ReadMigrationFiles(std::string(src) + "/static/migrations");
    ASSERT_TRUE(files) << files.error().Text();
    Migrator m(db_, *files, lib::log::NewForSubModule("db/migrate"));
    // An Error is true when something failed, so ASSERT_FALSE on one means success. Results that
    // carry a value are the other way round: true on success.
    ASSERT_FALSE(m.Up(lib::Context()));
    // The root works on a plain pointer, so db_ has to outlive it. q_ is declared after db_ and is
    // therefore destroyed first.
    q_ = Use(db_.get());
  }
  // The cipher is process-wide and SetUp does not choose one, so a test that installs AES or
  // removes the cipher would otherwise change the tests after it. This also runs after a skipped
  // SetUp, so it must not touch db_.
  void TearDown() override { lib::ciphers::SetCIPHER(std::make_shared<lib::ciphers::PlainCipher>()); }

  // Fills only the id and the token, which a card cannot be stored without. The other fields stay
  // zero, so the insert has to supply their defaults.
  static model::UserAssetNFC Card(const std::string& id) {
    model::UserAssetNFC c;
    c.UniqueId = id;
    c.Token.Data = "tok-" + id;
    return c;
  }
  static model::UserAssetCommon Credential(const std::string& id) {
    model::UserAssetCommon c;
    c.UniqueID = id;
    c.Type = "pin_code";
    c.Value.Data = "1234";
    c.Token.Data = "tok-" + id;
    return c;
  }
  // Runs SQL past the codecs, to see what is really stored, such as NULL against empty, or
  // ciphertext. A failure is recorded and gives an empty result; r.error() is evaluated only in
  // that case.
  lib::pg::ResultSet Raw(const std::string& sql, lib::pg::Args args = {}) {
    auto r = db_->Exec(lib::Context(), sql, args);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : lib::pg::ResultSet();
  }
  // Links an asset to a user. UserType is left unset, so the assignment takes its default, which
  // the joined view shows as "USER".
  lib::Error Assign(const std::string& asset, const std::string& user, const std::string& type) {
    model::UserAsset a;
    a.UniqueID = "ua-" + asset + "-" + user;
    a.AssetId = asset;
    a.UserID = user;
    a.Type = type;
    return q_.UserAsset.Create(a);
  }
  // Installs AES with fixed inputs of 32 and 16 bytes, so the same plain text encrypts to the same
  // bytes throughout a test. Prepare has to succeed before the cipher goes into use.
  static void UseAes() {
    auto aes = std::make_shared<lib::ciphers::AesCBCBlock>(B("0123456789abcdef0123456789abcdef"), B("fedcba9876543210"));
    ASSERT_FALSE(aes->Prepare());
    lib::ciphers::SetCIPHER(aes);
  }

  // Created with the fixture, so it exists when SetUp hands it to the connection options. The test
  // keeps its own share to read the statements.
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  lib::pg::DBPtr db_;
  Query q_;
};

TEST_F(TablesTest, CardInsertDefaultsAndReturnedValues) {
  auto a = Card("a");
  ASSERT_FALSE(q_.UserAssetNFC.Create(a));
  EXPECT_GT(a.ID, 0u);
  EXPECT_EQ(a.Status, model::NFCStatusPending);  // 0 stores 5
  EXPECT_EQ(a.DisplayID, 1);
  EXPECT_NE(a.CreatedAt, Timestamp{});
  // The defaults the database supplies are left out and come back by RETURNING.
  std::string insert = rec_->Last("INSERT INTO \"user_asset_nfc\"");
  // Also fails when no insert was recorded: both searches then give npos, and npos is not less
  // than itself.
  EXPECT_LT(insert.find("VALUES"), insert.find("RETURNING")) << insert;
  // Looks only at the column list before VALUES, since RETURNING names the column as well.
  EXPECT_EQ(insert.substr(0, insert.find("VALUES")).find("display_id"), std::string::npos) << insert;

  auto raw = Raw("SELECT status, acc_data IS NULL, plain_token IS NULL, need_provision, alias, card_format "
                 "FROM user_asset_nfc WHERE unique_id = 'a'");
  EXPECT_EQ(raw.Text(0, 0), "5");
  EXPECT_EQ(raw.Text(0, 1), "t");
  EXPECT_EQ(raw.Text(0, 2), "t");
  EXPECT_EQ(raw.Text(0, 3), "f");
  EXPECT_FALSE(raw.IsNull(0, 4));
  EXPECT_FALSE(raw.IsNull(0, 5));
  auto back = q_.UserAssetNFC.Where(q_.UserAssetNFC.UniqueId.Eq("a")).First();
  ASSERT_TRUE(back) << back.error().Text();
  // A NULL column comes back as an absent value, not as an empty one.
  EXPECT_FALSE(back->AccData.Data);
  EXPECT_FALSE(back->PlainToken.Data);
  EXPECT_EQ(back->Token.String(), "tok-a");

  // Another status is kept; a card without a token breaks the column's constraint.
  auto lost = Card("lost");
  lost.Status = model::NFCStatusLoss;
  ASSERT_FALSE(q_.UserAssetNFC.Create(lost));
  EXPECT_EQ(q_.UserAssetNFC.Where(q_.UserAssetNFC.UniqueId.Eq("lost")).First()->Status, 3);
  model::UserAssetNFC no_token;
  no_token.UniqueId = "nt";
  EXPECT_TRUE(q_.UserAssetNFC.Create(no_token));
}

TEST_F(TablesTest, DisplayIdsComeFromTheSequenceAndExplicitOnesMoveItOn) {
  std::vector<model::UserAssetNFC> two = {Card("a"), Card("b")};
  // Creating a vector writes the generated values back into each element, in the order of the
  // elements.
  ASSERT_FALSE(q_.UserAssetNFC.Create(two));
  EXPECT_EQ(two[0].DisplayID, 1);
  EXPECT_EQ(two[1].DisplayID, 2);
  auto seven = Card("seven");
  seven.DisplayID = 7;
  ASSERT_FALSE(q_.UserAssetNFC.Create(seven));
  EXPECT_EQ(seven.DisplayID, 7);
  auto next = Card("next");
  ASSERT_FALSE(q_.UserAssetNFC.Create(next));
  EXPECT_EQ(next.DisplayID, 8);  // never a number in use
  // A lower explicit number leaves the sequence where it is.
  auto low = Card("low");
  low.DisplayID = 4;
  ASSERT_FALSE(q_.UserAssetNFC.Create(low));
  auto after = Card("after");
  ASSERT_FALSE(q_.UserAssetNFC.Create(after));
  // "next" left the sequence at 8 and the explicit 4 did not pull it back, so the following number
  // is 9.
  EXPECT_EQ(after.DisplayID, 9);
  // An update to a higher number moves it on too.
  ASSERT_EQ(*q_.UserAssetNFC.Where(q_.UserAssetNFC.UniqueId.Eq("low")).Update(q_.UserAssetNFC.DisplayID, int64_t{20}), 1);
  auto last = Card("last");
  ASSERT_FALSE(q_.UserAssetNFC.Create(last));
  EXPECT_EQ(last.DisplayID, 21);
  // Re-seating the sequence (database reset) still works by name.
  Raw("SELECT setval('user_asset_nfc_display_id_seq', 1, false)");
  auto fresh = Card("fresh");
  ASSERT_FALSE(q_.UserAssetNFC.Create(fresh));
  // With false as its last argument, setval makes the next number 1 itself, not 2. Card "a" still
  // has 1, so the insert also shows that the table accepts a repeated display id.
  EXPECT_EQ(fresh.DisplayID, 1);
}

TEST_F(TablesTest, CredentialInsertDefaults) {
  auto zero = Credential("z");
  ASSERT_FALSE(q_.UserAssetCommon.Create(zero));
  EXPECT_EQ(zero.Status, model::CommonStatusActive);  // 0 stores 1
  EXPECT_GT(zero.ID, 0u);
  auto two = Credential("two");
  two.Status = 2;
  ASSERT_FALSE(q_.UserAssetCommon.Create(two));
  // Ordered by id, row 0 is "z" and row 1 is "two".
  auto raw = Raw("SELECT status, metadata IS NULL FROM user_asset_common ORDER BY id");
  EXPECT_EQ(raw.Text(0, 0), "1");
  EXPECT_EQ(raw.Text(1, 0), "2");
  EXPECT_EQ(raw.Text(0, 1), "t");
  auto back = q_.UserAssetCommon.Where(q_.UserAssetCommon.UniqueID.Eq("z")).First();
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->Metadata.Data);
  EXPECT_EQ(back->Value.String(), "1234");
  // Only an update stores 0.
  ASSERT_EQ(*q_.UserAssetCommon.Where(q_.UserAssetCommon.UniqueID.Eq("z")).Update(q_.UserAssetCommon.Status, int64_t{0}), 1);
  // The default replaces a zero on insert only; neither the update nor the read turns 0 back into
  // 1.
  EXPECT_EQ(q_.UserAssetCommon.Where(q_.UserAssetCommon.UniqueID.Eq("z")).First()->Status, 0);
  // Value and token are required.
  auto no_value = Credential("nv");
  // An empty CipherText holds no data at all, which is stored as NULL. That differs from holding
  // an empty string.
  no_value.Value = CipherText{};
  EXPECT_TRUE(q_.UserAssetCommon.Create(no_value));
}

TEST_F(TablesTest, EncryptedColumnsWithTheCipherOn) {
  UseAes();
  std::vector<model::UserAssetNFC> cards = {Card("a"), Card("b"), Card("c")};
  cards[0].Token.Data = "same";
  cards[1].Token.Data = "same";
  cards[2].Token.Data = std::string(16, 'x');
  cards[0].AccData.Data = Bytes{};  // empty, not absent
  cards[1].PlainToken.Data = "";
  ASSERT_FALSE(q_.UserAssetNFC.Create(cards));

  auto raw = Raw("SELECT token, octet_length(token), acc_data IS NULL, octet_length(acc_data) FROM user_asset_nfc ORDER BY id");
  // CBC padding always adds at least one byte: the 4 bytes of "same" fill one block of 16, while
  // 16 bytes of 'x' need a second block and take 32.
  EXPECT_EQ(raw.Text(0, 1), "16");
  EXPECT_EQ(raw.Text(2, 1), "32");
  EXPECT_NE(*raw.ByteA(0, 0), B("same"));
  EXPECT_EQ(*raw.ByteA(0, 0), *raw.ByteA(1, 0));  // deterministic
  EXPECT_EQ(raw.Text(0, 2), "f");
  // An empty value is stored as zero bytes, without a padding block, so it stays distinct from
  // NULL and from any encrypted text.
  EXPECT_EQ(raw.Text(0, 3), "0");
  EXPECT_EQ(raw.Text(1, 2), "t");

  // The condition encrypts its operand and the server compares bytes. This finds rows only because
  // encryption is deterministic; a random start block for each value would match nothing.
  auto found = q_.UserAssetNFC.Where(q_.UserAssetNFC.Token.Eq(CipherText{std::string("same")}))
                   .Order(q_.UserAssetNFC.ID.Asc())
                   .Find();
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].Token.String(), "same");
  EXPECT_EQ((*found)[0].AccData.Data, Bytes{});
  EXPECT_EQ((*found)[1].PlainToken.Data, std::string());
  EXPECT_FALSE((*found)[1].AccData.Data);
  EXPECT_EQ(*q_.UserAssetNFC.Where(q_.UserAssetNFC.Token.In({CipherText{std::string(16, 'x')}})).Count(), 1);
  // Updates encrypt as well.
  model::UserAssetNFC change;
  // The change carries no token, and a card must have one, so the update can succeed only if
  // Updates leaves absent fields alone.
  change.PlainToken.Data = "p";
  ASSERT_EQ(*q_.UserAssetNFC.Where(q_.UserAssetNFC.UniqueId.Eq("c")).Updates(change), 1);
  EXPECT_EQ(*q_.UserAssetNFC.Where(q_.UserAssetNFC.PlainToken.Eq(CipherText{std::string("p")})).Count(), 1);

  // The kind salt is stored encrypted and always the same way.
  model::UserAssetConfig cfg;
  cfg.UniqueID = "cfg";
  cfg.Type = "nfc";
  cfg.Salt.Data = "salt";
  cfg.Metadata.Data = B(R"({"app_key":"k1"})");
  ASSERT_FALSE(q_.UserAssetConfig.Create(cfg));
  auto salt = Raw("SELECT salt FROM user_asset_config");
  EXPECT_NE(*salt.ByteA(0, 0), B("salt"));
  EXPECT_EQ(*salt.ByteA(0, 0), lib::ciphers::CIPHER()->Encrypt(B("salt")));
  auto back = q_.UserAssetConfig.Where(q_.UserAssetConfig.Type.Eq("nfc")).First();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Salt.String(), "salt");
  ASSERT_TRUE(back->GetConfigMetadata());
  EXPECT_EQ(back->GetConfigMetadata()->AppKey, "k1");
}

TEST_F(TablesTest, UnsetCipherFailsReadsAndWrites) {
  auto a = Card("a");
  // Stored while a cipher is set, so that the later Find has a row to decode.
  ASSERT_FALSE(q_.UserAssetNFC.Create(a));
  lib::ciphers::SetCIPHER(nullptr);
  auto b = Card("b");
  EXPECT_TRUE(lib::Is(q_.UserAssetNFC.Create(b), pkg::valuer::ErrNeedSetCipher()));
  auto read = q_.UserAssetNFC.Find();
  ASSERT_FALSE(read);
  EXPECT_TRUE(lib::Is(read.error(), pkg::valuer::ErrNeedSetCipher()));
  // Count decodes no encrypted column, so the error here comes from encrypting the value in the
  // condition.
  auto cond = q_.UserAssetNFC.Where(q_.UserAssetNFC.Token.Eq(CipherText{std::string("tok-a")})).Count();
  ASSERT_FALSE(cond);
  EXPECT_TRUE(lib::Is(cond.error(), pkg::valuer::ErrNeedSetCipher()));
  lib::ciphers::SetCIPHER(std::make_shared<lib::ciphers::PlainCipher>());
  // The count is 1, not 2: the refused insert of "b" left no row behind.
  EXPECT_EQ(*q_.UserAssetNFC.Count(), 1);
}

TEST_F(TablesTest, OneLiveConfigurationPerKind) {
  auto& t = q_.UserAssetConfig;
  model::UserAssetConfig first;
  first.UniqueID = "c1";
  first.Type = "nfc";
  first.Salt.Data = "s1";
  ASSERT_FALSE(t.Clauses(OneLiveConfigPerType(t)).Create(first));
  model::UserAssetConfig second = first;
  // The copy was taken after Create filled in first.ID. Zeroing it lets the database assign an id
  // instead of inserting the old one again.
  second.ID = 0;
  second.UniqueID = "c2";
  second.Salt.Data = "s2";
  second.Metadata.Data = B(R"({"app_key":"k"})");
  ASSERT_FALSE(t.Clauses(OneLiveConfigPerType(t)).Create(second));
  EXPECT_EQ(second.ID, first.ID);  // the live row was updated
  EXPECT_EQ(*t.Count(), 1);
  auto live = t.Where(t.Type.Eq("nfc")).First();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->Salt.String(), "s2");
  EXPECT_EQ(live->UniqueID, "c1");  // the row keeps its identity
  // The record went in with "c2"; RETURNING overwrote it with the id of the row that was updated.
  EXPECT_EQ(second.UniqueID, "c1");
  EXPECT_EQ(live->GetConfigMetadata()->AppKey, "k");
  std::string insert = rec_->Last("INSERT INTO \"user_asset_config\"");
  // The conflict target repeats the condition on deleted_at because PostgreSQL matches a partial
  // unique index only when the statement's WHERE implies the index's. "unique_id" is missing from
  // the SET list, which is why the live row keeps "c1".
  EXPECT_NE(insert.find(R"(ON CONFLICT ("type") WHERE "user_asset_config"."deleted_at" IS NULL DO UPDATE SET )"
                        R"("salt" = EXCLUDED."salt", "metadata" = EXCLUDED."metadata", "updated_at" = EXCLUDED."updated_at")"),
            std::string::npos)
      << insert;

  // A plain second insert of a live kind is refused by the index.
  model::UserAssetConfig dup = first;
  dup.ID = 0;
  auto err = t.Create(dup);
  EXPECT_EQ(lib::pg::SqlState(err), lib::pg::kUniqueViolation) << err.Text();
  // Once the live row is deleted, the kind can have a new one.
  ASSERT_EQ(*t.Where(t.Type.Eq("nfc")).Delete(), 1);
  model::UserAssetConfig third = first;
  third.ID = 0;
  third.UniqueID = "c3";
  ASSERT_FALSE(t.Clauses(OneLiveConfigPerType(t)).Create(third));
  EXPECT_NE(third.ID, first.ID);
  // Delete only stamps the row. Unscoped counts the deleted "c1" along with "c3", while the plain
  // count sees "c3" alone.
  EXPECT_EQ(*t.Unscoped().Count(), 2);
  EXPECT_EQ(*t.Count(), 1);
}

TEST_F(TablesTest, JoinedViewsTakeLiveAssignmentsOnly) {
  std::vector<model::UserAssetNFC> cards = {Card("held"), Card("free"), Card("released")};
  // All three are stored as assigned, so a different status in the view can only come from the
  // join.
  for (auto& c : cards) c.Status = model::NFCStatusAssigned;
  ASSERT_FALSE(q_.UserAssetNFC.Create(cards));
  ASSERT_FALSE(Assign("held", "u1", "nfc"));
  ASSERT_FALSE(Assign("released", "u2", "nfc"));
  // The assignment row remains with its deletion stamp, so the join itself has to leave it out.
  ASSERT_EQ(*q_.UserAsset.Where(q_.UserAsset.AssetId.Eq("released")).Delete(), 1);
  auto rows = UserAssetNfcDataDo(db_.get()).Order(q_.UserAssetNFC.ID.Asc()).Find();
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].UserID, "u1");
  EXPECT_EQ((*rows)[0].UserType, "USER");
  EXPECT_EQ((*rows)[0].Token.String(), "tok-held");
  EXPECT_EQ((*rows)[0].GetNfcStatus(), "assigned");
  // A card without a live assignment still gives a row. The user columns are then NULL, which the
  // schema's setters read into a string as "".
  EXPECT_EQ((*rows)[1].UserID, "");
  // The reported status follows the holder, not the stored column: nobody holds this card, so it
  // reads "pending" although its Status, checked next, is still "assigned".
  EXPECT_EQ((*rows)[1].GetNfcStatus(), "pending");
  EXPECT_EQ((*rows)[1].Status.String(), "assigned");
  EXPECT_EQ((*rows)[2].UserID, "");
  auto one = UserAssetNfcDataDo(db_.get()).Where(q_.UserAsset.UserID.Eq("u1")).FindByPage(0, 10);
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(one->total, 1);

  auto pin = Credential("pin");
  auto lone = Credential("lone");
  ASSERT_FALSE(q_.UserAssetCommon.Create(pin));
  ASSERT_FALSE(q_.UserAssetCommon.Create(lone));
  // Built by hand because Assign sets neither the user type nor the site in the metadata.
  model::UserAsset a;
  a.UniqueID = "ua-pin";
  a.AssetId = "pin";
  a.UserID = "v1";
  a.UserType = "VISITOR";
  a.Type = "pin_code";
  a.Metadata.SetSiteID("site-1");
  ASSERT_FALSE(q_.UserAsset.Create(a));
  auto creds = UserAssetCommonDataDo(db_.get()).Order(q_.UserAssetCommon.ID.Asc()).Find();
  ASSERT_TRUE(creds) << creds.error().Text();
  ASSERT_EQ(creds->size(), 2u);
  EXPECT_EQ((*creds)[0].UserID, "v1");
  EXPECT_EQ((*creds)[0].UserType, "VISITOR");
  EXPECT_EQ((*creds)[0].UserAssetUniqueID, "ua-pin");
  EXPECT_EQ((*creds)[0].UserAssetMetadata.GetSiteID(), "site-1");
  EXPECT_EQ((*creds)[0].UniqueID, "pin");
  EXPECT_EQ((*creds)[1].UserID, "");
  EXPECT_EQ((*creds)[1].UserAssetUniqueID, "");
  EXPECT_FALSE((*creds)[1].UserAssetMetadata.present());
  // The site of an assignment, by its JSON text.
  auto site = UserAssetCommonDataDo(db_.get()).Where(q_.UserAsset.Metadata.JSONTextEq("site_id", "site-1")).Count();
  ASSERT_TRUE(site) << site.error().Text();
  EXPECT_EQ(*site, 1);
}

TEST_F(TablesTest, RootBindsEveryTableAndTheProcessWideVariables) {
  EXPECT_EQ(q_.UserAssetNFC.UnderlyingDB(), db_.get());
  EXPECT_EQ(q_.UserAssetCommon.UnderlyingDB(), db_.get());
  EXPECT_EQ(q_.UserAssetConfig.UnderlyingDB(), db_.get());
  // The free variable is the same object as the member of Q, so binding Q through SetDefault
  // reaches it too.
  EXPECT_EQ(&UserAssetNFC, &Q.UserAssetNFC);
  SetDefault(db_);
  EXPECT_TRUE(Q.Available());
  EXPECT_EQ(UserAssetConfig.UnderlyingDB(), db_.get());
  const lib::Error undo = lib::NewError("undo");
  auto err = Q.TransactionWithContext(lib::Context(), [&](Query& tx) -> lib::Error {
    EXPECT_TRUE(tx.UserAssetNFC.UnderlyingDB()->InTransaction());
    auto c = Card("tx");
    if (auto e = tx.UserAssetNFC.Create(c)) return e;
    auto p = Credential("tx");
    if (auto e = tx.UserAssetCommon.Create(p)) return e;
    // Returning an error makes the transaction roll back. Both inserts succeeded by then, so the
    // zero counts below prove the rollback and not a failed insert.
    return undo;
  });
  EXPECT_TRUE(lib::Is(err, undo));
  EXPECT_EQ(*UserAssetNFC.Count(), 0);
  EXPECT_EQ(*UserAssetCommon.Count(), 0);
  // Q outlives the test, so it must let go of this fixture's database.
  Q = Query();
}

}  // namespace
}  // namespace data::query
