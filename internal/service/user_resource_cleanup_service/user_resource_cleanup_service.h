// The release of credentials held by users the directory no longer knows,
// run once after the console restored a backup.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/result.h"
#include "wrapper/prop/prop.h"

namespace service::nfc_service {
class NfcService;
}
namespace service::face_service {
class FaceService;
}
namespace service::fingerprint_service {
class FingerprintService;
}
namespace service::user_radidi_service {
class UserRadidiService;
}
namespace service::user_service {
class UserService;
}

namespace service::user_resource_cleanup_service {

class UserResourceCleanupService {
 public:
  virtual ~UserResourceCleanupService() = default;
  // Removes the nfc, face, fingerprint, license, pin_code and qr_code
  // credentials of departed users. A second call while one runs returns an
  // error at once and changes nothing.
  virtual lib::Error CleanUserResources(const lib::Context& ctx) = 0;
};
using UserResourceCleanupServicePtr = std::shared_ptr<UserResourceCleanupService>;

// The ids among those asked that the directory still knows, or its error.
using UserListFn = std::function<lib::Result<std::vector<std::string>>(const lib::Context&,
                                                                       const std::vector<std::string>&)>;

// The directory is asked in calls of at most this many ids.
inline constexpr size_t kUserListBatchSize = 200;
// At least this many distinct users checked and none known reads as a
// directory failure, not as everyone having left.
inline constexpr size_t kNoneKnownGuard = 20;

UserResourceCleanupServicePtr NewUserResourceCleanupService(
    std::shared_ptr<nfc_service::NfcService> nfcService, std::shared_ptr<face_service::FaceService> faceService,
    std::shared_ptr<fingerprint_service::FingerprintService> fingerprintService,
    std::shared_ptr<user_radidi_service::UserRadidiService> userRadidiService,
    std::shared_ptr<user_service::UserService> userService);

// For the type "user" (any case): ListUserInfos of the directory in batches,
// the unique ids answered in order. Any other type: none.
std::optional<UserListFn> getUserListFn(std::shared_ptr<user_service::UserService> userService,
                                        const std::string& userType);

// How long after the start the run waits: 60 s with log.debug true, else 30
// minutes. props null: the process-wide properties.
std::chrono::seconds CleanupDelay(const wrapper::prop::PropsPtr& props = nullptr);

}  // namespace service::user_resource_cleanup_service
