// The fingerprint assign and unassign commands, reached through their run
// operation. Declared here with the members the assignment core sets; the
// fingerprint subsystem completes the records with what its steps fill and
// implements the commands.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/spec/models/user_asset.h"
#include "lib/context.h"
#include "lib/result.h"

namespace commands::fingerprint {

struct AssignFingerprintCommandParams {
  std::vector<std::string> AssetIds;
  std::string SubjectId;
  std::string SubjectType;  // upper case as the caller passes it
  bool ForceTransfer = false;
};

struct DeassignFingerprintCommandParams {
  std::vector<std::string> AssetIds;
  std::string SubjectId;
  std::string SubjectType;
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

}  // namespace commands::fingerprint
