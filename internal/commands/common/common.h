// The common credential assign and unassign commands, reached through their run
// operation. Declared here with the members the assignment core sets; the
// common credential subsystem completes the records with what its steps fill and
// implements the commands.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/spec/models/user_asset.h"
#include "lib/context.h"
#include "lib/result.h"

namespace commands::common {

struct AssignCommonAssetCommandParams {
  std::vector<std::string> AssetIds;
  std::string SubjectId;
  std::string SubjectType;  // upper case as the caller passes it
  bool ForceTransfer = false;
  std::string SiteID;  // the visitor's site; may be empty
};

struct DeassignCommonAssetCommandParams {
  std::vector<std::string> AssetIds;
  std::string SubjectId;
  std::string SubjectType;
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

}  // namespace commands::common
