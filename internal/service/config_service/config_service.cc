/*
 * Guards and forwards text settings: get and set test the key name first and then go to the
 * settings store, and clear is built on get, so the three refuse secret names alike.
 */
#include "internal/service/config_service/config_service.h"

namespace service::config_service {

// Allocated once and not freed, so the reference stays valid even while other statics are being
// destroyed at exit.
const lib::Error& ErrSecretKey() {
  static const lib::Error& e = *new lib::Error(lib::NewError("config key names a secret"));
  return e;
}

namespace {

class ConfigServiceImpl final : public ConfigService {
 public:
  explicit ConfigServiceImpl(data::cfgs::LocalConfigsPtr localConfigs) : localConfigs(std::move(localConfigs)) {}

  lib::Error DeleteConfigValue(const lib::Context& ctx, const std::string& key) override {
    // Reading first brings in the name check and the store's error, so nothing is written after
    // either.
    auto v = GetConfigValue(ctx, key);
    if (!v) return v.error();
    if (v->empty()) return {};
    return localConfigs->SetString(ctx, key, "");
  }

  lib::Result<std::string> GetConfigValue(const lib::Context& ctx, const std::string& key) override {
    if (data::cfgs::IsSecretName(key)) return lib::Fail(ErrSecretKey());
    auto v = localConfigs->GetDefString(ctx, key, "");
    if (v.err) return lib::Fail(v.err);
    return std::move(v.value);
  }

  lib::Error SetConfigValue(const lib::Context& ctx, const std::string& key, const std::string& value) override {
    if (data::cfgs::IsSecretName(key)) return ErrSecretKey();
    return localConfigs->SetString(ctx, key, value);
  }

 private:
  data::cfgs::LocalConfigsPtr localConfigs;
};

}  // namespace

ConfigServicePtr NewConfigService(data::cfgs::LocalConfigsPtr localConfigs) {
  return std::make_shared<ConfigServiceImpl>(std::move(localConfigs));
}

}  // namespace service::config_service
