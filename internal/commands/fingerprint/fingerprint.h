// The fingerprint assign and unassign commands that the assignment service
// runs: named steps over one parameter record.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/model/bo/fingerprint_bo/fingerprint_bo.h"
#include "internal/spec/models/user_asset.h"
#include "lib/context.h"
#include "lib/result.h"

namespace service::fingerprint_service {
class FingerprintService;
}
namespace service::user_service {
class UserService;
}

namespace commands::fingerprint {

struct AssignFingerprintCommandParams {
  std::vector<std::string> AssetIds;
  std::string SubjectId;
  std::string SubjectType;  // upper case as the caller passes it
  bool ForceTransfer = false;  // moves a print held by another subject

  // Filled by the steps.
  std::vector<model::bo::fingerprint_bo::Fingerprint> fingerprints;
  std::vector<spec::models::UserAsset> result;
};

struct DeassignFingerprintCommandParams {
  std::vector<std::string> AssetIds;
  std::string SubjectId;
  std::string SubjectType;

  // Filled by the steps.
  std::vector<model::bo::fingerprint_bo::Fingerprint> fingerprints;
  std::vector<spec::models::UserAsset> result;
};

class AssignFingerprintCommand {
 public:
  virtual ~AssignFingerprintCommand() = default;
  // The named credentials as UserAsset records, or the failing step's error;
  // a skipped run gives no records and no error.
  virtual lib::Result<std::vector<spec::models::UserAsset>> Run(const lib::Context& ctx,
                                                                const AssignFingerprintCommandParams& params) = 0;
};
using AssignFingerprintCommandPtr = std::shared_ptr<AssignFingerprintCommand>;

class DeassignFingerprintCommand {
 public:
  virtual ~DeassignFingerprintCommand() = default;
  virtual lib::Result<std::vector<spec::models::UserAsset>> Run(const lib::Context& ctx,
                                                                const DeassignFingerprintCommandParams& params) = 0;
};
using DeassignFingerprintCommandPtr = std::shared_ptr<DeassignFingerprintCommand>;

// Steps "getFingerprints", "handleAssigned", "buildResponse". A print held by
// another subject is refused with "CODE_ASSET_HAS_BIND_USER" before anything
// is written, unless ForceTransfer moves it; the prints are assigned in one
// transaction, whose failure (a print taken meanwhile included) is the
// command's. userService is held for later
// steps; null is accepted.
AssignFingerprintCommandPtr NewAssignFingerprintCommand(
    std::shared_ptr<service::fingerprint_service::FingerprintService> fingerprintService,
    std::shared_ptr<service::user_service::UserService> userService);
// Steps "validateRadidi", "DeassignFingerprints", "buildResponse".
DeassignFingerprintCommandPtr NewDeassignFingerprintCommand(
    std::shared_ptr<service::fingerprint_service::FingerprintService> fingerprintService);

}  // namespace commands::fingerprint
