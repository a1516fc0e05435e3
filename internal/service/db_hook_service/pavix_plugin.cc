#include "internal/service/db_hook_service/pavix_plugin.h"

namespace service::db_hook_service {
namespace {

// Until the agent uploads exist every kind is refused, so nothing is
// committed as sent that the agent never received.
class pendingPlugin final : public PavixHookPlugin {
  static lib::Error refuse() { return lib::NewError("door-access agent uploads are not built yet"); }

 public:
  lib::Error UploadUserFaceRadidi(const lib::Context&, const std::vector<db_hook_bo::UserFaceRadidiData>&) override {
    return refuse();
  }
  lib::Error UploadUserFingerprintRadidi(const lib::Context&,
                                         const std::vector<db_hook_bo::UserFingerprintRadidiData>&) override {
    return refuse();
  }
  lib::Error UploadUserLicenseRadidi(const lib::Context&, const std::vector<db_hook_bo::UserAssetCommonData>&) override {
    return refuse();
  }
  lib::Error UploadUserNfcRadidi(const lib::Context&, const std::vector<db_hook_bo::UserNfcRadidiData>&) override {
    return refuse();
  }
  lib::Error UploadUserPinCodeRadidi(const lib::Context&, const std::vector<db_hook_bo::UserAssetCommonData>&) override {
    return refuse();
  }
  lib::Error UploadUserQrCodeRadidi(const lib::Context&, const std::vector<db_hook_bo::UserQrCodeRadidiData>&) override {
    return refuse();
  }
  lib::Error UploadUserKeyvaneRadidi(const lib::Context&, const std::vector<db_hook_bo::UserKeyvaneData>&) override {
    return refuse();
  }
};

}  // namespace

PavixHookPluginPtr NewPavixHookPluginImpl(std::shared_ptr<tovel_rpc_service::UserRPCInterface>,
                                          std::shared_ptr<fingerprint_service::FingerprintService>) {
  return std::make_shared<pendingPlugin>();
}

}  // namespace service::db_hook_service
