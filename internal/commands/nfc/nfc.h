// The NFC card assign and unassign commands, reached through their run
// operation. Declared here with the members the assignment core sets; the
// NFC card subsystem completes the records with what its steps fill and
// implements the commands.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/spec/models/user_asset.h"
#include "lib/context.h"
#include "lib/result.h"

namespace commands::nfc {

struct AssignNfcCommandParams {
  std::vector<std::string> AssetIds;
  std::string SubjectId;
  std::string SubjectType;  // upper case as the caller passes it
  bool ForceTransfer = false;
  std::string SiteID;  // the visitor's site; may be empty
};

struct DeassignNfcCommandParams {
  std::vector<std::string> AssetIds;
  std::string SubjectId;
  std::string SubjectType;
};

class AssignNfcCommand {
 public:
  virtual ~AssignNfcCommand() = default;
  // The named credentials as UserAsset records, or the failing step's error;
  // a skipped run gives no records and no error.
  virtual lib::Result<std::vector<spec::models::UserAsset>> Run(const lib::Context& ctx,
                                                                const AssignNfcCommandParams& params) = 0;
};
using AssignNfcCommandPtr = std::shared_ptr<AssignNfcCommand>;

class DeassignNfcCommand {
 public:
  virtual ~DeassignNfcCommand() = default;
  virtual lib::Result<std::vector<spec::models::UserAsset>> Run(const lib::Context& ctx,
                                                                const DeassignNfcCommandParams& params) = 0;
};
using DeassignNfcCommandPtr = std::shared_ptr<DeassignNfcCommand>;

}  // namespace commands::nfc
