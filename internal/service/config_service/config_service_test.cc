/*
 * Exercises the config service against an in-memory settings store, with no database. The fake
 * keeps the texts in a map, counts writes and can be told to fail its reads; the tests look at
 * that state directly after calling the service. They cover the round trip of a value, the refusal
 * of secret names and the passing on of store errors.
 */
#include "internal/service/config_service/config_service.h"

#include <gtest/gtest.h>

#include <map>

namespace service::config_service {
namespace {

using data::cfgs::DefValue;

// Text settings in memory; counts the writes.
class FakeConfigs final : public data::cfgs::LocalConfigs {
 public:
  std::map<std::string, std::string> values;
  // Lets a test tell a skipped write from one that stored the same text, which the map alone
  // cannot show.
  int writes = 0;
  lib::Error read_err;

  DefValue<std::string> GetDefString(const lib::Context&, std::string_view name, std::string def) override {
    // The default goes back together with the error, so a caller that looked at the value alone
    // would take a failed read for a missing setting.
    if (read_err) return {def, read_err};
    auto it = values.find(std::string(name));
    return {it == values.end() ? def : it->second, {}};
  }
  lib::Error SetString(const lib::Context&, std::string_view name, std::string_view value) override {
    ++writes;
    values[std::string(name)] = std::string(value);
    return {};
  }

  // The service needs just GetDefString and SetString. The other operations fail, so a service
  // that began to use one would get an error rather than a made-up answer.
  lib::Error DeleteConfig(const lib::Context&, std::string_view) override { return Unused(); }
  lib::Error DumpTo(const lib::Context&, std::ostream&) override { return Unused(); }
  lib::Result<bool> Exits(const lib::Context&, std::string_view) override { return lib::Fail(Unused()); }
  lib::Result<std::string> Get(const lib::Context&, std::string_view) override { return lib::Fail(Unused()); }
  lib::Result<std::optional<bool>> GetBool(const lib::Context&, std::string_view) override {
    return lib::Fail(Unused());
  }
  lib::Result<std::optional<int>> GetInt(const lib::Context&, std::string_view) override {
    return lib::Fail(Unused());
  }
  lib::Result<std::optional<int64_t>> GetInt64(const lib::Context&, std::string_view) override {
    return lib::Fail(Unused());
  }
  lib::Result<std::optional<std::string>> GetString(const lib::Context&, std::string_view) override {
    return lib::Fail(Unused());
  }
  DefValue<bool> GetDefBool(const lib::Context&, std::string_view, bool d) override { return {d, Unused()}; }
  DefValue<int> GetDefInt(const lib::Context&, std::string_view, int d) override { return {d, Unused()}; }
  DefValue<int64_t> GetDefInt64(const lib::Context&, std::string_view, int64_t d) override { return {d, Unused()}; }
  lib::Error Set(const lib::Context&, std::string_view, std::string_view) override { return Unused(); }
  lib::Error SetBool(const lib::Context&, std::string_view, bool) override { return Unused(); }
  lib::Error SetInt(const lib::Context&, std::string_view, int) override { return Unused(); }
  lib::Error SetInt64(const lib::Context&, std::string_view, int64_t) override { return Unused(); }
  // Returns a reference and has no way to report an error, so it stops the process instead.
  lib::ldb::LevelDB& Store() override { std::abort(); }

 private:
  static lib::Error Unused() { return lib::NewError("not used by the service"); }
};

class ConfigServiceTest : public ::testing::Test {
 protected:
  // Declared before the service, whose initializer uses it; the test keeps its own pointer to
  // inspect the fake.
  std::shared_ptr<FakeConfigs> cfg_ = std::make_shared<FakeConfigs>();
  ConfigServicePtr svc_ = NewConfigService(cfg_);
  lib::Context ctx_;
};

TEST_F(ConfigServiceTest, GetSetAndClear) {
  EXPECT_EQ(*svc_->GetConfigValue(ctx_, "brellin_migrate_state"), "");
  ASSERT_FALSE(svc_->SetConfigValue(ctx_, "brellin_migrate_state", "done"));
  EXPECT_EQ(*svc_->GetConfigValue(ctx_, "brellin_migrate_state"), "done");

  // Clearing stores the empty text in place; clearing an empty or missing setting writes nothing.
  cfg_->writes = 0;
  ASSERT_FALSE(svc_->DeleteConfigValue(ctx_, "brellin_migrate_state"));
  EXPECT_EQ(cfg_->writes, 1);
  EXPECT_EQ(cfg_->values.at("brellin_migrate_state"), "");
  // The stored text is now empty, so this call ends after the read and the count stays at 1.
  ASSERT_FALSE(svc_->DeleteConfigValue(ctx_, "brellin_migrate_state"));
  ASSERT_FALSE(svc_->DeleteConfigValue(ctx_, "never"));
  EXPECT_EQ(cfg_->writes, 1);
  EXPECT_EQ(cfg_->values.count("never"), 0u);
}

TEST_F(ConfigServiceTest, SecretSettingsAreRefused) {
  cfg_->values["apple_nfc_secure_key_00"] = "00ff";
  // The capitals in DB.PASSWORD check that the name test ignores case.
  for (const char* key : {"apple_nfc_secure_key_00", "google_pass_auth_key", "some_token", "DB.PASSWORD"}) {
    auto got = svc_->GetConfigValue(ctx_, key);
    ASSERT_FALSE(got) << key;
    EXPECT_TRUE(lib::Is(got.error(), ErrSecretKey()));
    EXPECT_TRUE(lib::Is(svc_->SetConfigValue(ctx_, key, "x"), ErrSecretKey())) << key;
    EXPECT_TRUE(lib::Is(svc_->DeleteConfigValue(ctx_, key), ErrSecretKey())) << key;
  }
  EXPECT_EQ(cfg_->writes, 0);
  EXPECT_EQ(cfg_->values.at("apple_nfc_secure_key_00"), "00ff");
  // Names that only contain such a word elsewhere are fine.
  EXPECT_FALSE(svc_->SetConfigValue(ctx_, "keyvane-migrated", "true"));
}

TEST_F(ConfigServiceTest, StoreErrorsPassThrough) {
  cfg_->read_err = lib::NewError("db down");
  auto got = svc_->GetConfigValue(ctx_, "x");
  ASSERT_FALSE(got);
  EXPECT_TRUE(lib::Is(got.error(), cfg_->read_err));
  // Clearing reads first, so the failed read ends it before the write.
  EXPECT_TRUE(lib::Is(svc_->DeleteConfigValue(ctx_, "x"), cfg_->read_err));
  EXPECT_EQ(cfg_->writes, 0);
}

}  // namespace
}  // namespace service::config_service
