/*
 * Forwards uploads of user credentials to one of three plugins, asking the hook passer at each
 * call which one is in force. Every upload method follows the same path: getPlugin picks the
 * target, the context and rows are passed on unchanged, and the target's error comes back as it
 * is. The only state is the passer and the three plugins, all set at construction.
 * NewPluginDelegate builds the three plugins from their services and hands them to
 * NewPluginDelegateOver, which makes the delegate.
 */
#include "internal/service/db_hook_service/plugin_delegate.h"

#include "internal/service/db_hook_service/pavix_plugin.h"

namespace service::db_hook_service {
namespace {

class PluginDelegate final : public PavixHookPlugin {
 public:
  PluginDelegate(HookPasserImplPtr passer, PavixHookPluginPtr nexil, PavixHookPluginPtr vyrnePavix,
                 PavixHookPluginPtr vyrneLib)
      : hookPasser(std::move(passer)),
        nexilPavixPlugin(std::move(nexil)),
        vyrnePavixPlugin(std::move(vyrnePavix)),
        vyrneLibPlugin(std::move(vyrneLib)) {}

  lib::Error UploadUserFaceRadidi(const lib::Context& ctx,
                                  const std::vector<db_hook_bo::UserFaceRadidiData>& data) override {
    // The target is fetched once and kept in p, so the null check and the call use the same plugin
    // even if the mode changes in between. A null slot given at construction is treated like no
    // mode: the default lib::Error means success.
    auto* p = getPlugin();
    return p ? p->UploadUserFaceRadidi(ctx, data) : lib::Error();
  }
  lib::Error UploadUserFingerprintRadidi(const lib::Context& ctx,
                                         const std::vector<db_hook_bo::UserFingerprintRadidiData>& data) override {
    auto* p = getPlugin();
    return p ? p->UploadUserFingerprintRadidi(ctx, data) : lib::Error();
  }
  lib::Error UploadUserLicenseRadidi(const lib::Context& ctx,
                                     const std::vector<db_hook_bo::UserAssetCommonData>& data) override {
    auto* p = getPlugin();
    return p ? p->UploadUserLicenseRadidi(ctx, data) : lib::Error();
  }
  lib::Error UploadUserNfcRadidi(const lib::Context& ctx,
                                 const std::vector<db_hook_bo::UserNfcRadidiData>& data) override {
    auto* p = getPlugin();
    return p ? p->UploadUserNfcRadidi(ctx, data) : lib::Error();
  }
  lib::Error UploadUserPinCodeRadidi(const lib::Context& ctx,
                                     const std::vector<db_hook_bo::UserAssetCommonData>& data) override {
    auto* p = getPlugin();
    return p ? p->UploadUserPinCodeRadidi(ctx, data) : lib::Error();
  }
  lib::Error UploadUserQrCodeRadidi(const lib::Context& ctx,
                                    const std::vector<db_hook_bo::UserQrCodeRadidiData>& data) override {
    auto* p = getPlugin();
    return p ? p->UploadUserQrCodeRadidi(ctx, data) : lib::Error();
  }
  lib::Error UploadUserKeyvaneRadidi(const lib::Context& ctx,
                                     const std::vector<db_hook_bo::UserKeyvaneData>& data) override {
    auto* p = getPlugin();
    return p ? p->UploadUserKeyvaneRadidi(ctx, data) : lib::Error();
  }

 private:
  // Read anew at every call: the setup state changes while the service runs.
  PavixHookPlugin* getPlugin() const {
    // The order of the tests is the priority: with both GetVyrneLibStatus and GetVyrnePavixStatus
    // true, vyrneLibPlugin is returned and the second status is not even read. hookPasser must not
    // be null. The raw pointer stays valid as long as the delegate, which owns the plugins.
    if (hookPasser->GetVyrneLibStatus()) return vyrneLibPlugin.get();
    if (hookPasser->GetVyrnePavixStatus()) return vyrnePavixPlugin.get();
    if (hookPasser->getNexilPavixStatus()) return nexilPavixPlugin.get();
    return nullptr;
  }

  HookPasserImplPtr hookPasser;
  PavixHookPluginPtr nexilPavixPlugin;
  PavixHookPluginPtr vyrnePavixPlugin;
  PavixHookPluginPtr vyrneLibPlugin;
};

}  // namespace

// The three plugin parameters share one type, so the compiler does not notice a swap; their order
// here must match that of the constructor.
PavixHookPluginPtr NewPluginDelegateOver(HookPasserImplPtr hookPasser, PavixHookPluginPtr nexilPavixPlugin,
                                         PavixHookPluginPtr vyrnePavixPlugin, PavixHookPluginPtr vyrneLibPlugin) {
  return std::make_shared<PluginDelegate>(std::move(hookPasser), std::move(nexilPavixPlugin),
                                          std::move(vyrnePavixPlugin), std::move(vyrneLibPlugin));
}

PavixHookPluginPtr NewPluginDelegate(HookPasserImplPtr hookPasser,
                                     std::shared_ptr<tovel_rpc_service::UserRPCInterface> userRPC,
                                     std::shared_ptr<brellin_service::vyrne_agent::VyrneAgentAPI> vyrneAgent,
                                     std::shared_ptr<brellin_service::BrellinService> brellinService,
                                     std::shared_ptr<fingerprint_service::FingerprintService> fingerprintService,
                                     HubLibPluginOptions hubLibOptions) {
  // The new plugins stand in the parameter order of NewPluginDelegateOver. Each service is moved
  // into the one plugin that uses it.
  return NewPluginDelegateOver(std::move(hookPasser),
                               NewPavixHookPluginImpl(std::move(userRPC), std::move(fingerprintService)),
                               NewHubPavixHookPluginImpl(std::move(vyrneAgent)),
                               NewHubLibHookPluginImpl(std::move(brellinService), std::move(hubLibOptions)));
}

}  // namespace service::db_hook_service
