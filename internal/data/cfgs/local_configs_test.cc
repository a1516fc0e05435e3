/*
 * Runs the local settings against a real PostgreSQL table: values go in through the settings
 * object and are read back through it, or by direct SQL where the stored form matters. The fixture
 * remakes the schema before each of its tests, so no rows carry over, and builds the settings over
 * it with a fake vault. Encryption is picked when the settings object is made, so the test for it
 * makes a second object after changing the properties. With no test cluster the fixture's tests
 * are skipped, or fail where a database is required.
 */
#include "internal/data/cfgs/local_configs.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/data/cfgs/test_schema.h"
#include "internal/data/dao/leveldb_dao/leveldb_dao.h"
#include "internal/data/vault/vault.h"
#include "wrapper/prop/prop.h"

namespace data::cfgs {
namespace {

// Every getter goes through Value, so setting fail makes all of them return that same error, which
// a test can then look for with lib::Is.
struct FakeVault final : vault::VaultService {
  // While this is empty the getters succeed.
  lib::Error fail;
  lib::Result<std::string> GetLDBIV() override { return Value("0123456789abcdef0123456789abcdef"); }
  lib::Result<std::string> GetLDBKey() override { return Value("fedcba9876543210fedcba9876543210"); }
  lib::Result<std::string> GetPQIV() override { return Value("unused"); }
  lib::Result<std::string> GetPQKey() override { return Value("unused"); }
  lib::Result<std::string> Value(std::string v) {
    if (fail) return lib::Fail(fail);
    return v;
  }
};

class LocalConfigsTest : public ::testing::Test {
 protected:
  // The macro can return from SetUp by skipping or failing; cfg_ then stays null, which does no
  // harm because gtest does not run the test body in either case.
  void SetUp() override {
    UR_OPEN_MIGRATED(db_, "local_configs_test");
    auto c = ProvideLocalConfigs(db_, props_, vault_);
    ASSERT_TRUE(c) << c.error().Text();
    cfg_ = *c;
  }
  // The stored bytes of the live entry of the full key, or nothing.
  std::optional<lib::pg::Bytes> Stored(const std::string& key) {
    // The status condition matters because a deleted entry keeps its row and key; without it an
    // old deleted value could come back as the first row.
    auto rs = db_->Exec(ctx_, "SELECT value FROM leveldb WHERE key = $1 AND status = 1", {key});
    // EXPECT is used, not ASSERT, because gtest's ASSERT macros need a function returning void;
    // the next line therefore handles the failed query itself.
    EXPECT_TRUE(rs);
    if (!rs || rs->Rows() == 0) return std::nullopt;
    return *rs->ByteA(0, 0);
  }

  lib::Context ctx_;
  lib::pg::DBPtr db_;
  // SetUp leaves db.encrypted unset, so cfg_ stores plain values and the vault is not asked for
  // anything.
  wrapper::prop::PropsImpl props_;
  FakeVault vault_;
  LocalConfigsPtr cfg_;
};

// All cases share the one name "v" and go through each typed getter, so a row of the table states
// what one stored text means as a bool, an integer and a string.
TEST_F(LocalConfigsTest, TypedReadsAndDefaults) {
  struct Case {
    std::optional<std::string> stored;  // nothing: never written
    std::optional<bool> b;              // GetBool: nothing = not found
    bool def_b;                         // GetDefBool with default true
    // Nothing only for a missing setting; a text that is no number reads as 0.
    std::optional<int64_t> i;
    int64_t def_i;  // GetDefInt64 with default 77
  };
  // A number has to take up the whole text: "12x" gives 0, not 12, while "+12" gives 12. "1" is
  // the one text here that reads both as true and as a non-zero number.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, std::nullopt, 77},
      {"true", true, true, 0, 0},
      {"false", false, false, 0, 0},
      {"T", true, true, 0, 0},
      {"yes", false, false, 0, 0},  // present but unparsable: false and 0, not the defaults
      {"1", true, true, 1, 1},
      {"-5", false, false, -5, -5},
      {"+12", false, false, 12, 12},
      {"12x", false, false, 0, 0},
      {"", false, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<missing>"));
    // Clears what the previous case left, so that the missing case is really missing. In the first
    // round there is nothing to delete, and that must succeed too.
    ASSERT_FALSE(cfg_->DeleteConfig(ctx_, "v"));
    if (c.stored) {
      // Set stores the text as given, which lets the cases hold forms that the typed setters would
      // not write, such as "12x".
      ASSERT_FALSE(cfg_->Set(ctx_, "v", *c.stored));
    }
    // The dereference opens the Result and leaves an optional, so a missing setting (nothing)
    // stays distinct from a stored false.
    EXPECT_EQ(*cfg_->GetBool(ctx_, "v"), c.b);
    auto db = cfg_->GetDefBool(ctx_, "v", true);
    EXPECT_FALSE(db.err);
    EXPECT_EQ(db.value, c.def_b);
    EXPECT_EQ(*cfg_->GetInt64(ctx_, "v"), c.i);
    auto di = cfg_->GetDefInt64(ctx_, "v", 77);
    EXPECT_FALSE(di.err);
    EXPECT_EQ(di.value, c.def_i);
    auto dint = cfg_->GetDefInt(ctx_, "v", 77);
    EXPECT_EQ(dint.value, static_cast<int>(c.def_i));
    EXPECT_EQ(*cfg_->GetString(ctx_, "v"), c.stored);
    EXPECT_EQ(cfg_->GetDefString(ctx_, "v", "dflt").value, c.stored.value_or("dflt"));
    // Get has no way to say "missing": the first and the last case both give an empty text, and
    // only Exits and GetString tell them apart.
    EXPECT_EQ(*cfg_->Get(ctx_, "v"), c.stored.value_or(""));
    EXPECT_EQ(*cfg_->Exits(ctx_, "v"), c.stored.has_value());
  }
}

TEST_F(LocalConfigsTest, WritesUseThePrefixedKeyAndPlainForms) {
  ASSERT_FALSE(cfg_->SetInt64(ctx_, "migration_version", -5));
  // Numbers are stored as decimal text, so -5 takes two bytes, under the name with "config-local-"
  // put before it.
  EXPECT_EQ(Stored("config-local-migration_version"), (lib::pg::Bytes{'-', '5'}));
  EXPECT_EQ(*cfg_->GetInt64(ctx_, "migration_version"), -5);
  ASSERT_FALSE(cfg_->SetInt(ctx_, "active_user_num", 12));
  EXPECT_EQ(*cfg_->GetInt(ctx_, "active_user_num"), 12);

  // Nothing is written yet, so the default true comes back. After false is stored, the same call
  // must give false: a default replaces a missing value, not a false one.
  EXPECT_EQ(cfg_->GetDefBool(ctx_, "is-setup", true).value, true);
  ASSERT_FALSE(cfg_->SetBool(ctx_, "is-setup", false));
  EXPECT_EQ(Stored("config-local-is-setup"), (lib::pg::Bytes{'f', 'a', 'l', 's', 'e'}));
  EXPECT_EQ(cfg_->GetDefBool(ctx_, "is-setup", true).value, false);
  ASSERT_FALSE(cfg_->SetBool(ctx_, "is-setup", true));
  EXPECT_EQ(*cfg_->GetBool(ctx_, "is-setup"), std::optional<bool>(true));

  // Names are exact: another case is another setting.
  EXPECT_EQ(*cfg_->GetBool(ctx_, "IS-SETUP"), std::nullopt);

  // An empty text is stored; Get cannot tell it from a missing one.
  ASSERT_FALSE(cfg_->SetString(ctx_, "brellin_migrate_state", ""));
  EXPECT_EQ(*cfg_->GetString(ctx_, "brellin_migrate_state"), std::optional<std::string>(""));
  EXPECT_EQ(*cfg_->Get(ctx_, "brellin_migrate_state"), "");
  EXPECT_EQ(*cfg_->Get(ctx_, "never"), "");
  ASSERT_FALSE(cfg_->DeleteConfig(ctx_, "never"));
}

TEST_F(LocalConfigsTest, JsonSettings) {
  using Map = std::map<std::string, std::string>;
  Map m;
  auto found = cfg_->GetJson(ctx_, "j", m);
  ASSERT_TRUE(found);
  // A missing setting is a successful result holding false, not an error, so both levels have to
  // be checked.
  EXPECT_FALSE(*found);

  ASSERT_FALSE(cfg_->SetJson(ctx_, "j", Map{{"a", "b"}}));
  found = cfg_->GetJson(ctx_, "j", m);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(m["a"], "b");

  // Absent values delete the setting.
  ASSERT_FALSE(cfg_->SetJson(ctx_, "j", nullptr));
  EXPECT_FALSE(*cfg_->GetJson(ctx_, "j", m));
  EXPECT_FALSE(*cfg_->Exits(ctx_, "j"));
  // Each form of absent value gets something to remove first: null, an empty optional and a null
  // shared_ptr would otherwise pass on a setting that was already gone.
  ASSERT_FALSE(cfg_->SetJson(ctx_, "j", Map{{"a", "c"}}));
  ASSERT_FALSE(cfg_->SetJson(ctx_, "j", std::optional<Map>()));
  EXPECT_FALSE(*cfg_->Exits(ctx_, "j"));
  ASSERT_FALSE(cfg_->SetJson(ctx_, "j", std::optional<Map>(Map{{"a", "d"}})));
  EXPECT_TRUE(*cfg_->Exits(ctx_, "j"));
  ASSERT_FALSE(cfg_->SetJson(ctx_, "j", std::shared_ptr<Map>()));
  EXPECT_FALSE(*cfg_->Exits(ctx_, "j"));

  // A value that does not decode: not found, and the decoder's text with the stored text.
  ASSERT_FALSE(cfg_->Set(ctx_, "j", "{bad"));
  auto bad = cfg_->GetJson(ctx_, "j", m);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().ends_with(": {bad")) << bad.error().Text();
}

TEST_F(LocalConfigsTest, DumpWritesKeyAndValueLinesWithSecretsRedacted) {
  ASSERT_FALSE(cfg_->SetBool(ctx_, "is-setup", true));
  ASSERT_FALSE(cfg_->SetString(ctx_, "console_country", "NZ"));
  std::ostringstream two;
  ASSERT_FALSE(cfg_->DumpTo(ctx_, two));
  // Each setting gives two lines, the full key with its prefix and then the value, in the order in
  // which the settings were first written.
  EXPECT_EQ(two.str(), "config-local-is-setup\ntrue\nconfig-local-console_country\nNZ\n");

  ASSERT_FALSE(cfg_->SetString(ctx_, "apple_nfc_secure_key_00", "00112233"));
  // A secret name with an empty value prints an empty line instead of the redaction mark, so the
  // dump still shows that it is unset.
  ASSERT_FALSE(cfg_->SetString(ctx_, "google_pass_auth_key", ""));
  ASSERT_FALSE(cfg_->SetBool(ctx_, "keyvane-migrated", true));
  // Entries of other owners of the table are not settings.
  ASSERT_TRUE(db_->Exec(ctx_, "INSERT INTO leveldb (key, value, status) VALUES ('other', 'x', 1)"));
  // A new stream, because the second dump repeats the first two settings and is compared as a
  // whole.
  std::ostringstream all;
  ASSERT_FALSE(cfg_->DumpTo(ctx_, all));
  EXPECT_EQ(all.str(),
            "config-local-is-setup\ntrue\nconfig-local-console_country\nNZ\n"
            "config-local-apple_nfc_secure_key_00\n<redacted>\nconfig-local-google_pass_auth_key\n\n"
            "config-local-keyvane-migrated\ntrue\n");
}

TEST(SecretNames, ByWord) {
  const std::pair<const char*, bool> cases[] = {
      {"apple_nfc_secure_key_00", true}, {"google_pass_auth_key", true}, {"api-token", true},
      {"DB.Password", true},             {"client_secrets", true},       {"passkey", true},
      {"keyvane-migrated", false},       {"support-keyvane", false},     {"is-setup", false},
      {"user_bt_revision", false},       {"keys", true},                 {"", false},
  };
  // Names are split into words at "_", "-" and ".", and case is ignored. "keyvane" is no secret
  // although it begins with "key", while "passkey" and the plurals "keys" and "secrets" are.
  for (auto [name, secret] : cases) EXPECT_EQ(IsSecretName(name), secret) << name;
}

TEST_F(LocalConfigsTest, EncryptedValuesUnderClearKeys) {
  // A value written while encryption was off.
  ASSERT_FALSE(cfg_->SetBool(ctx_, "pavix-setup", true));

  // cfg_ was made without a hook and keeps writing plain values; only an object made after this
  // line encrypts.
  props_.Set("db.encrypted", true);
  auto enc = ProvideLocalConfigs(db_, props_, vault_);
  ASSERT_TRUE(enc) << enc.error().Text();
  ASSERT_FALSE((*enc)->SetBool(ctx_, "is-setup", true));
  auto stored = Stored("config-local-is-setup");
  ASSERT_TRUE(stored);
  // The four bytes of "true" become one whole AES block of 16 bytes, while the key stays readable,
  // as the lookup by its clear text shows.
  EXPECT_EQ(stored->size(), 16u);
  EXPECT_EQ(*(*enc)->GetBool(ctx_, "is-setup"), std::optional<bool>(true));
  // The old clear "true" is not a whole block and comes back unchanged.
  EXPECT_EQ(*(*enc)->GetBool(ctx_, "pavix-setup"), std::optional<bool>(true));

  // The vault's failure stops the making.
  vault_.fail = lib::NewError("vault down");
  // The property is still on, so the vault is asked for the key first and its error is returned
  // unchanged.
  auto failed = ProvideLocalConfigs(db_, props_, vault_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(lib::Is(failed.error(), vault_.fail));
}

TEST_F(LocalConfigsTest, StoreFailuresGiveTheDefaultAndTheError) {
  auto p = testing_support::TestDatabase();
  lib::pg::DBOptions o;
  // PostgreSQL accepts a search path naming a schema that does not exist, so opening succeeds and
  // only the later statements fail, for want of the table.
  o.params = {{"host", p->host}, {"port", p->port}, {"user", p->user}, {"dbname", p->dbname},
              {"options", "-c search_path=no_such_schema"}};
  auto bare = lib::pg::DB::Open(ctx_, o);
  ASSERT_TRUE(bare);
  auto broken = ProvideLocalConfigs(*bare, props_, vault_);
  ASSERT_TRUE(broken);
  // The default comes back together with the error, so a caller that ignores err still gets a
  // usable value.
  auto b = (*broken)->GetDefBool(ctx_, "is-setup", true);
  EXPECT_TRUE(b.err);
  EXPECT_TRUE(b.value);
  auto s = (*broken)->GetDefString(ctx_, "x", "d");
  EXPECT_TRUE(s.err);
  EXPECT_EQ(s.value, "d");
  // A failed query is a failed Result here, unlike a missing setting, which is a successful one
  // holding nothing.
  EXPECT_FALSE((*broken)->GetBool(ctx_, "is-setup"));
  EXPECT_FALSE((*broken)->Get(ctx_, "is-setup"));
  EXPECT_TRUE((*broken)->SetBool(ctx_, "is-setup", true));
  std::ostringstream out;
  EXPECT_TRUE((*broken)->DumpTo(ctx_, out));
}

}  // namespace
}  // namespace data::cfgs
