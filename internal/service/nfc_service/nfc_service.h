// The NFC card service: the one owner of the card rows and of their
// assignment rows of kind "nfc". Cards are named by their token; inside the
// service by their unique id, which is also the asset id of the assignment row.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/model/bo/nfc_bo/nfc_bo.h"
#include "internal/spec/models/assign_nfc_request.h"
#include "internal/spec/models/nfc_check_data.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/result.h"

namespace spec::restapi::operations::nfc {
struct GetNfcCardParams;
struct CheckNfcExistsParams;
}  // namespace spec::restapi::operations::nfc
namespace service::user_service {
class UserService;
}
namespace event::pub {
class EventPub;
}
namespace service::user_asset_config {
class UserAssetConfigService;
}
namespace data::cfgs {
class LocalConfigs;
}
namespace service::validation_service {
class PersonValidator;
}
namespace data::query {
struct Query;
}

namespace service::nfc_service {

// A card enrolment back end (the camera application, the Vyrne service).
class NfcRegisterService;

// The enrolment back ends by name ("sentrel", "vyrne"); filled at start and
// only read afterwards.
struct NfcRegistry {
  std::map<std::string, std::shared_ptr<NfcRegisterService>> services;
};
using NfcRegistryPtr = std::shared_ptr<NfcRegistry>;

class NfcService {
 public:
  virtual ~NfcService() = default;
  // Gives the card of the token to the request's subject, in state
  // "assigned"; announces "nfc_update" and records "register". A token of no
  // card: "CODE_NOT_EXIST".
  virtual lib::Error AssignNfc(const lib::Context& ctx, const std::string& token,
                               const spec::models::AssignNfcRequest& req) = 0;
  // Clears the holder of every card assigned to one of the users (in one
  // transaction, each card reset to pending) and announces "nfc_update" for
  // each card it unassigned. Returns the listing or transaction error.
  virtual lib::Error BatchDeassignNfcByUserIds(const lib::Context& ctx, const std::vector<std::string>& userIds) = 0;
  // Whether a live card carries the value in the named field.
  virtual lib::Result<spec::models::NfcCheckData> CheckNfcExists(
      const lib::Context& ctx, const spec::restapi::operations::nfc::CheckNfcExistsParams& params) = 0;
  // Stores a new pending card with its unassigned assignment row and
  // announces "nfc_create". A token a live card holds already: success,
  // nothing changed. An empty token: "CODE_PARAMS_INVALID".
  virtual lib::Error CreateNfc(const lib::Context& ctx, const model::bo::nfc_bo::CreateNfcRequest& req) = 0;
  // Takes the card of the token from its holder (state "pending");
  // announces "nfc_update" and records "unbind".
  virtual lib::Error DeassignNfc(const lib::Context& ctx, const std::string& token) = 0;
  // Marks the card and its assignment rows deleted (or removes them) and
  // announces "nfc_delete".
  virtual lib::Error DeleteNfc(const lib::Context& ctx, const std::string& token,
                               const model::bo::nfc_bo::DeleteNfcOption& option) = 0;
  // The one card the parameters select; "CODE_NOT_EXIST" when none.
  virtual lib::Result<model::bo::nfc_bo::NfcData> GetNfc(
      const lib::Context& ctx, const spec::restapi::operations::nfc::GetNfcCardParams& params) = 0;
  // The cards the filters select, without paging when none is asked (the
  // NFC cards subsystem adds paging to the answer). Access data only when the
  // request asks for it. A query failure is returned.
  virtual lib::Result<std::vector<model::bo::nfc_bo::NfcData>> ListNfc(const lib::Context& ctx,
                                                                       const model::bo::nfc_bo::ListNfcRequest& req) = 0;
  // The live cards whose nfc id equals nfcId exactly, in storage order: the
  // duplicates a new card of that id replaces.
  virtual lib::Result<std::vector<model::bo::nfc_bo::NfcData>> ListNfcByNfcID(const lib::Context& ctx,
                                                                              const std::string& nfcId) = 0;
  // Brings a soft-deleted card back as pending, and empties the subject of
  // a card in state 0 or 2. No event, no change record.
  virtual lib::Error RecoverNfcToken(const lib::Context& ctx, const std::string& token) = 0;
  // Applies the present members to the card of the token and announces "nfc_update".
  virtual lib::Error UpdateNfc(const lib::Context& ctx, const std::string& token,
                               const model::bo::nfc_bo::UpdateNfcParams& params) = 0;
};
using NfcServicePtr = std::shared_ptr<NfcService>;

// The service over the process-wide query root (q: another root, for tests).
// The mode (property user.asset.serve) is read once, here.
NfcServicePtr NewNfcService(std::shared_ptr<user_service::UserService> userService,
                            std::shared_ptr<event::pub::EventPub> eventPub,
                            std::shared_ptr<user_asset_config::UserAssetConfigService> userAssetConfigService,
                            std::shared_ptr<data::cfgs::LocalConfigs> localConfigs, NfcRegistryPtr registry,
                            std::shared_ptr<validation_service::PersonValidator> personValidator);
NfcServicePtr NewNfcService(std::shared_ptr<user_service::UserService> userService,
                            std::shared_ptr<event::pub::EventPub> eventPub,
                            std::shared_ptr<user_asset_config::UserAssetConfigService> userAssetConfigService,
                            std::shared_ptr<data::cfgs::LocalConfigs> localConfigs, NfcRegistryPtr registry,
                            std::shared_ptr<validation_service::PersonValidator> personValidator,
                            const data::query::Query& q);

}  // namespace service::nfc_service
