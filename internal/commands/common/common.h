// The common credential (PIN code, licence plate, QR code) assign and
// unassign commands that the assignment service runs: named steps over one
// parameter record.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/model/bo/asset_bo/asset_bo.h"
#include "internal/spec/models/user_asset.h"
#include "lib/context.h"
#include "lib/result.h"

namespace service::common_asset_service {
class CommonRadidIervice;
}

namespace commands::common {

struct AssignCommonAssetCommandParams {
  std::vector<std::string> AssetIds;
  std::string SubjectId;
  std::string SubjectType;  // upper case as the caller passes it
  bool ForceTransfer = false;
  std::string SiteID;  // the visitor's site; may be empty

  // Filled by the steps.
  std::map<std::string, model::bo::asset_bo::AssetData> radidi;  // by credential unique id
  std::vector<spec::models::UserAsset> results;
};

struct DeassignCommonAssetCommandParams {
  std::vector<std::string> AssetIds;
  std::string SubjectId;
  std::string SubjectType;

  // Filled by the steps.
  std::vector<spec::models::UserAsset> results;
};

class AssignCommonAssetCommand {
 public:
  virtual ~AssignCommonAssetCommand() = default;
  // The named credentials as UserAsset records, or the failing step's error;
  // a skipped run gives no records and no error.
  virtual lib::Result<std::vector<spec::models::UserAsset>> Run(const lib::Context& ctx,
                                                                const AssignCommonAssetCommandParams& params) = 0;
};
using AssignCommonAssetCommandPtr = std::shared_ptr<AssignCommonAssetCommand>;

class DeassignCommonAssetCommand {
 public:
  virtual ~DeassignCommonAssetCommand() = default;
  virtual lib::Result<std::vector<spec::models::UserAsset>> Run(const lib::Context& ctx,
                                                                const DeassignCommonAssetCommandParams& params) = 0;
};
using DeassignCommonAssetCommandPtr = std::shared_ptr<DeassignCommonAssetCommand>;

struct CommonAssetCommandOptions {
  // How long a step waits for the holders' directory records; the records
  // only enrich its listing, so a slow or failing directory is logged.
  std::chrono::milliseconds DirectoryTimeout{2000};
};

// Steps "getRadidi", "handleAssigned", "buildResponse". Every id must name a
// credential ("CODE_NOT_EXIST" before anything changes); one the subject
// already holds is left alone; another's is refused with
// "CODE_ASSET_HAS_BIND_USER" unless ForceTransfer moves it, decided from the
// holder read under the credential's row lock. Each id is its own
// transaction (the unassignment and the assignment together): ids handled
// before a failure keep their new state. Run with the context of the common
// service's Transaction, all ids are that one transaction.
AssignCommonAssetCommandPtr NewAssignCommonAssetCommand(
    std::shared_ptr<service::common_asset_service::CommonRadidIervice> commonRadidIervice,
    CommonAssetCommandOptions options = {});
// Steps "validateRadidi", "DeassignCommonRadidi", "buildResponse". Refuses no
// holder (the subject is not compared); an unknown id fails "CODE_NOT_EXIST".
DeassignCommonAssetCommandPtr NewDeassignCommonAssetCommand(
    std::shared_ptr<service::common_asset_service::CommonRadidIervice> commonRadidIervice,
    CommonAssetCommandOptions options = {});

}  // namespace commands::common
