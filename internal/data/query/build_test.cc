// Statement text and bound arguments as the builder makes them; no database.
#include <gtest/gtest.h>

#include "internal/data/query/gen.h"
#include "lib/ciphers/ciphers.h"

namespace data::query {
namespace {

using lib::pg::Args;
using lib::pg::Bytes;
using lib::pg::IntArray;
using lib::pg::TextArray;

// The bytes of a text, one element per character: B("x") is the single byte 0x78, which appears as
// "\x78" in the array cases below.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Each case checks the statement text and the arguments apart. A value such as `a'; DROP` must
// turn up among the arguments while the text holds just its placeholder, so quotes in a value
// cannot change the statement.
TEST(BuildTest, ConditionFormsBindEveryValue) {
  String name("t", "name");
  Int score("t", "score");
  Field raw("t", "data");
  struct Case {
    const char* what;
    Expr e;
    std::string sql;
    Args args;
  };
  Case cases[] = {
      {"eq", name.Eq("a'; DROP"), R"("t"."name" = $1)", {std::string("a'; DROP")}},
      {"neq", name.Neq("a"), R"("t"."name" <> $1)", {std::string("a")}},
      {"gt", score.Gt(3), R"("t"."score" > $1)", {int64_t{3}}},
      {"lt", score.Lt(-1), R"("t"."score" < $1)", {int64_t{-1}}},
      {"in text", name.In({"a", "b"}), R"("t"."name" = ANY($1))", {TextArray{"a", "b"}}},
      {"in int", score.In({1, 2}), R"("t"."score" = ANY($1))", {IntArray{1, 2}}},
      // Byte values (encrypted columns) travel as one bytea[] of hex elements.
      {"in bytes", raw.InValues({B("x"), B("y")}), R"("t"."data" = ANY($1::bytea[]))", {TextArray{"\\x78", "\\x79"}}},
      {"in empty", name.In({}), "FALSE", {}},
      {"not in", name.NotIn({"a"}), R"("t"."name" <> ALL($1))", {TextArray{"a"}}},
      {"not in bytes", raw.NotInValues({B("x")}), R"("t"."data" <> ALL($1::bytea[]))", {TextArray{"\\x78"}}},
      {"not in empty", name.NotIn({}), R"("t"."name" IS NOT NULL)", {}},
      {"is null", name.IsNull(), R"("t"."name" IS NULL)", {}},
      {"eq col", name.EqCol(String("u", "unique_id")), R"("t"."name" = "u"."unique_id")", {}},
      {"like", name.Like("%" + EscapeLike("50%_\\") + "%"), R"("t"."name" LIKE $1)",
       {std::string(R"(%50\%\_\\%)")}},
      {"json text", raw.JSONTextEq("site_id", "s1"), R"("t"."data" ->> $1::text = $2)",
       {std::string("site_id"), std::string("s1")}},
      {"and or not", Or({And({name.Eq("a"), score.Gt(1)}), Not(name.In({}))}),
       R"((("t"."name" = $1) AND ("t"."score" > $2)) OR (NOT (FALSE)))", {std::string("a"), int64_t{1}}},
      {"empty and", And({}), "TRUE", {}},
  };
  for (auto& c : cases) {
    // Number replaces the "$?" placeholders by $1, $2 and so on in text order, so comparing text
    // and arguments together also proves that each value stands at its own number.
    EXPECT_EQ(Number(c.e.sql), c.sql) << c.what;
    EXPECT_EQ(c.e.args, c.args) << c.what;
    EXPECT_FALSE(c.e.error) << c.what;
  }
}

TEST(BuildTest, SelectCarriesScopeOrderAndPaging) {
  userAssetNFC nfc;
  // The empty In binds nothing, so "lobby" is the one argument although there are two conditions;
  // the limit and the offset are written into the text as plain numbers.
  QueryState q = nfc.Where(nfc.Alias_.Eq("lobby"), nfc.Status.In({})).Order(nfc.DisplayID.Desc()).Limit(10).Offset(5).State();
  const TableInfo& t = nfc.GetSchema().info;
  ASSERT_EQ(t.columns.size(), 23u);
  Expr sel = build::Select(t, q);
  std::string sql = Number(sel.sql);
  // rfind with start position 0 can match just at the beginning, so this is a prefix test. The
  // rest of the 23-column list is left unchecked and the next assertion goes on from FROM.
  EXPECT_EQ(sql.substr(0, sql.find(" FROM ")).rfind(R"(SELECT "user_asset_nfc"."id", )", 0), 0u) << sql;
  EXPECT_EQ(sql.substr(sql.find(" FROM ")),
            R"( FROM "user_asset_nfc" WHERE ("user_asset_nfc"."alias" = $1) AND (FALSE) AND )"
            R"(("user_asset_nfc"."deleted_at" IS NULL) ORDER BY "user_asset_nfc"."display_id" DESC LIMIT 10 OFFSET 5)");
  EXPECT_EQ(sel.args, (Args{std::string("lobby")}));

  // Unscoped removes the deleted_at condition. One condition is then left, and a single condition
  // is written without parentheses.
  Expr count = build::Select(t, nfc.Unscoped().Where(nfc.UniqueId.NotIn({})).State(), /*count=*/true);
  EXPECT_EQ(Number(count.sql),
            R"(SELECT count(*) FROM "user_asset_nfc" WHERE "user_asset_nfc"."unique_id" IS NOT NULL)");
  EXPECT_TRUE(count.args.empty());

  // Another table of the same shape qualifies every handle and the statement.
  auto other = nfc.Table("nfc_copy");
  EXPECT_EQ(other.Alias_.Qualified(), R"("nfc_copy"."alias")");
  // The schema passed here still describes user_asset_nfc; the table name in the query state takes
  // its place in FROM, in the conditions and in the soft-deletion scope.
  EXPECT_EQ(Number(build::Select(t, other.Where(other.Alias_.Eq("x")).State(), true).sql),
            R"(SELECT count(*) FROM "nfc_copy" WHERE ("nfc_copy"."alias" = $1) AND ("nfc_copy"."deleted_at" IS NULL))");
}

TEST(BuildTest, SelectAllButNamesEveryOtherColumn) {
  userAssetFingerprint fp;
  const TableInfo& t = fp.GetSchema().info;
  // Cuts the statement before FROM, so the assertions compare just the column list.
  auto head = [&](const QueryState& q) {
    std::string sql = Number(build::Select(t, q).sql);
    return sql.substr(0, sql.find(" FROM "));
  };
  EXPECT_EQ(head(fp.SelectAllBut({fp.Data}).State()),
            R"(SELECT "user_asset_fingerprint"."id", "user_asset_fingerprint"."unique_id", )"
            R"("user_asset_fingerprint"."fp_id", "user_asset_fingerprint"."last_activity", )"
            R"("user_asset_fingerprint"."created_at", "user_asset_fingerprint"."updated_at", )"
            R"("user_asset_fingerprint"."deleted_at")");
  EXPECT_EQ(head(fp.SelectAllBut({}).State()), "SELECT " + t.select_list);
  // Another table of the shape and an alias qualify the list as they qualify conditions.
  auto other = fp.Table("fp_copy");
  EXPECT_EQ(head(other.SelectAllBut({other.Data, other.CreatedAt, other.UpdatedAt, other.DeletedAt}).State()),
            R"(SELECT "fp_copy"."id", "fp_copy"."unique_id", "fp_copy"."fp_id", "fp_copy"."last_activity")");
  auto a = fp.As("f");
  // Seven of the eight columns are left out, so one name remains with no stray comma, qualified by
  // the alias and not by the table.
  EXPECT_EQ(head(a.SelectAllBut({a.Data, a.ID, a.UniqueId, a.FpId, a.LastActivity, a.CreatedAt, a.UpdatedAt}).State()),
            R"(SELECT "f"."deleted_at")");
  // A count stays a count.
  EXPECT_EQ(Number(build::Select(t, fp.SelectAllBut({fp.Data}).State(), /*count=*/true).sql),
            R"(SELECT count(*) FROM "user_asset_fingerprint" WHERE "user_asset_fingerprint"."deleted_at" IS NULL)");
  // A column of no such name refuses the statement rather than reading every column.
  Expr bad = build::Select(t, fp.SelectAllBut({Field("user_asset_fingerprint", "template")}).State());
  // The error sits in the expression and is not thrown, so it has to be looked at before the
  // statement text is used.
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error.Text(), "user_asset_fingerprint has no column template");
}

TEST(BuildTest, TableObjectsNameEveryColumn) {
  userAssetNFC nfc;
  userAssetCommon common;
  userAssetConfig config;
  // The counts pin the schemas: a column added to or dropped from a table object fails here until
  // the number is changed too.
  EXPECT_EQ(nfc.GetSchema().info.columns.size(), 23u);
  EXPECT_EQ(common.GetSchema().info.columns.size(), 11u);
  EXPECT_EQ(config.GetSchema().info.columns.size(), 8u);
  EXPECT_EQ(nfc.TableName(), "user_asset_nfc");
  EXPECT_EQ(common.TableName(), "user_asset_common");
  EXPECT_EQ(config.TableName(), "user_asset_config");
  auto alias = nfc.GetFieldByName("alias");
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->Qualified(), nfc.Alias_.Qualified());
  // Lookup goes by the column name in the database, "alias", and not by the C++ member name,
  // Alias_.
  EXPECT_FALSE(nfc.GetFieldByName("Alias_"));
  EXPECT_EQ(nfc.UniqueId.ColumnName(), "unique_id");
  EXPECT_EQ(nfc.As("n").Token.Qualified(), R"("n"."token")");
}

// Restores the pass-through column cipher when a test ends.
struct CipherGuard {
  // The cipher belongs to the whole process. A destructor also runs when an ASSERT leaves the test
  // early, so the next test does not inherit a foreign or missing cipher.
  ~CipherGuard() { lib::ciphers::SetCIPHER(std::make_shared<lib::ciphers::PlainCipher>()); }
};

// An AES-CBC cipher with a fixed 32-byte key and 16-byte initialization vector, so equal input
// gives equal output on every call. Prepare has to succeed before the cipher is used.
lib::ciphers::BlockPtr Aes() {
  auto aes = std::make_shared<lib::ciphers::AesCBCBlock>(B("0123456789abcdef0123456789abcdef"), B("fedcba9876543210"));
  EXPECT_FALSE(aes->Prepare());
  return aes;
}

TEST(BuildTest, EncryptedConditionsCompareStoredForms) {
  CipherGuard guard;
  userAssetNFC nfc;
  pkg::valuer::CipherText tok{std::string("tok")};
  // With the pass-through cipher the stored form is the plain bytes. The same handle gives the
  // encrypted form once the cipher is changed below, because encryption takes place when the
  // condition is built.
  Expr plain = nfc.Token.Eq(tok);
  EXPECT_EQ(Number(plain.sql), R"("user_asset_nfc"."token" = $1)");
  EXPECT_EQ(plain.args, (Args{B("tok")}));

  auto aes = Aes();
  lib::ciphers::SetCIPHER(aes);
  Expr enc = nfc.Token.Eq(tok);
  EXPECT_EQ(enc.args, (Args{aes->Encrypt(B("tok"))}));
  // The 3 bytes of "tok" are padded to one full AES block of 16 bytes.
  EXPECT_EQ(std::get<Bytes>(enc.args[0]).size(), 16u);
  // The same text always gives the same bytes.
  Args in = nfc.Token.In({tok, tok}).args;
  ASSERT_EQ(in.size(), 1u);
  ASSERT_EQ(std::get<TextArray>(in[0]).size(), 2u);
  EXPECT_EQ(std::get<TextArray>(in[0])[0], std::get<TextArray>(in[0])[1]);
  // An array element is hex text: 2 characters for the "\x" prefix and 2 digits for each of the 16
  // encrypted bytes, 34 in all.
  EXPECT_EQ(std::get<TextArray>(in[0])[0].size(), 2u + 32u);
  // An absent value is NULL.
  EXPECT_EQ(nfc.PlainToken.Value(pkg::valuer::CipherText{}).value.args, (Args{lib::pg::Null{}}));
}

TEST(BuildTest, UnsetCipherRefusesTheStatement) {
  // The guard comes before the cipher is removed, so each way out of the test puts a working
  // cipher back.
  CipherGuard guard;
  lib::ciphers::SetCIPHER(nullptr);
  userAssetNFC nfc;
  // Building the condition does not throw; the failure is kept in the expression's error field.
  Expr e = nfc.Token.Eq(pkg::valuer::CipherText{std::string("tok")});
  EXPECT_TRUE(lib::Is(e.error, pkg::valuer::ErrNeedSetCipher()));
  // The error follows the condition into what is built from it, and the
  // statement is refused before it is sent.
  Expr both = And({nfc.Alias_.Eq("a"), e});
  EXPECT_TRUE(lib::Is(both.error, pkg::valuer::ErrNeedSetCipher()));
  Expr sel = build::Select(nfc.GetSchema().info, nfc.Where(e).State());
  EXPECT_TRUE(lib::Is(sel.error, pkg::valuer::ErrNeedSetCipher()));
  // Writes fail the same way, before any statement.
  model::UserAssetNFC card;
  // The token needs a value here, because an absent one is stored as NULL.
  card.Token.Data = "tok";
  EXPECT_TRUE(lib::Is(nfc.Create(card), pkg::valuer::ErrNeedSetCipher()));
  auto upd = nfc.Where(nfc.ID.Eq(1)).Updates(card);
  ASSERT_FALSE(upd);
  EXPECT_TRUE(lib::Is(upd.error(), pkg::valuer::ErrNeedSetCipher()));
}

}  // namespace
}  // namespace data::query
