// The NFC card service. Declared here with the operations its callers need
// so far; the NFC cards subsystem implements it and completes the list.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/model/bo/nfc_bo/nfc_bo.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/result.h"

namespace service::nfc_service {

class NfcService {
 public:
  virtual ~NfcService() = default;
  // Clears the holder of every card assigned to one of the users (in one
  // transaction, each card reset to pending) and announces "nfc_update" for
  // each card it unassigned. Returns the listing or transaction error.
  virtual lib::Error BatchDeassignNfcByUserIds(const lib::Context& ctx, const std::vector<std::string>& userIds) = 0;
  // The cards the filters select, without paging when none is asked (the
  // NFC cards subsystem adds paging to the answer). Access data only when the
  // request asks for it. A query failure is returned.
  virtual lib::Result<std::vector<model::bo::nfc_bo::NfcData>> ListNfc(const lib::Context& ctx,
                                                                       const model::bo::nfc_bo::ListNfcRequest& req) = 0;
};
using NfcServicePtr = std::shared_ptr<NfcService>;

}  // namespace service::nfc_service
