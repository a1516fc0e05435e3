// The face assign and unassign commands, reached through their run
// operation. Declared here with the members the assignment core sets; the
// face subsystem completes the records with what its steps fill and
// implements the commands.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/spec/models/user_asset.h"
#include "lib/context.h"
#include "lib/result.h"

namespace commands::face {

struct AssignFaceCommandParams {
  std::vector<std::string> AssetIds;
  std::string SubjectId;
  std::string SubjectType;  // upper case as the caller passes it
  bool ForceTransfer = false;
};

struct DeassignFaceCommandParams {
  std::vector<std::string> AssetIds;
  std::string SubjectId;
  std::string SubjectType;
};

class AssignFaceCommand {
 public:
  virtual ~AssignFaceCommand() = default;
  // The named credentials as UserAsset records, or the failing step's error;
  // a skipped run gives no records and no error.
  virtual lib::Result<std::vector<spec::models::UserAsset>> Run(const lib::Context& ctx,
                                                                const AssignFaceCommandParams& params) = 0;
};
using AssignFaceCommandPtr = std::shared_ptr<AssignFaceCommand>;

class DeassignFaceCommand {
 public:
  virtual ~DeassignFaceCommand() = default;
  virtual lib::Result<std::vector<spec::models::UserAsset>> Run(const lib::Context& ctx,
                                                                const DeassignFaceCommandParams& params) = 0;
};
using DeassignFaceCommandPtr = std::shared_ptr<DeassignFaceCommand>;

}  // namespace commands::face
