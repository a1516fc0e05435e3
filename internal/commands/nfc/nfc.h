// The NFC card assign and unassign commands that the assignment service
// runs: named steps over one parameter record, answering the cards as
// generic asset records.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/model/bo/nfc_bo/nfc_bo.h"
#include "internal/spec/models/user_asset.h"
#include "lib/context.h"
#include "lib/result.h"

namespace service::nfc_service {
class NfcService;
}
namespace service::tovel_rpc_service {
class UserRPCInterface;
}

namespace commands::nfc {

struct AssignNfcCommandParams {
  std::vector<std::string> AssetIds;
  std::string SubjectId;
  std::string SubjectType;  // upper case as the caller passes it
  bool ForceTransfer = false;
  std::string SiteID;  // the visitor's site; may be empty

  // Filled by the steps.
  std::vector<model::bo::nfc_bo::NfcData> nfcs;
  std::vector<spec::models::UserAsset> results;
};

struct DeassignNfcCommandParams {
  std::vector<std::string> AssetIds;
  std::string SubjectId;
  std::string SubjectType;

  // Filled by the steps.
  std::vector<model::bo::nfc_bo::NfcData> nfcs;
  std::vector<spec::models::UserAsset> results;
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

// Steps "getNfcs", "handlePendingNfcs", "handleAssignedNfcs",
// "buildResponse". Every card is checked before anything is written: a
// pending or assigned card held by another subject refuses the run with
// "CODE_NFC_HAS_BIND_USER" unless ForceTransfer moves it; cards in other
// states are left as they are. userRpc is held for later steps; null is
// accepted.
AssignNfcCommandPtr NewAssignNfcCommand(std::shared_ptr<service::nfc_service::NfcService> nfcService,
                                        std::shared_ptr<service::tovel_rpc_service::UserRPCInterface> userRpc);
// Steps "validateRadidi", "deassignNFcs", "buildResponse": frees the named
// cards whoever holds them.
DeassignNfcCommandPtr NewDeassignNfcCommand(std::shared_ptr<service::nfc_service::NfcService> nfcService,
                                            std::shared_ptr<service::tovel_rpc_service::UserRPCInterface> userRpc);

}  // namespace commands::nfc
