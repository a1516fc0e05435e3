// The NFC card service: the one owner of the card rows and of their
// assignment rows of kind "nfc". Cards are named by their token; inside the
// service by their unique id, which is also the asset id of the assignment row.
#pragma once

#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "internal/model/bo/nfc_bo/nfc_bo.h"
#include "internal/model/co/device_co/device_co.h"
#include "internal/spec/models/assign_nfc_request.h"
#include "internal/spec/models/batch_assign_nfc_param.h"
#include "internal/spec/models/batch_save_nfc_item.h"
#include "internal/spec/models/batch_save_nfc_result.h"
#include "internal/spec/models/create_nfc_record_request.h"
#include "internal/spec/models/nfc_check_data.h"
#include "internal/spec/models/nfc_record_data.h"
#include "internal/spec/models/update_acc_data_request.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/result.h"

namespace spec::restapi::operations::nfc {
struct GetNfcCardParams;
struct CheckNfcExistsParams;
struct CountNfcCardsParams;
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
namespace service::dorvik_service {
class DorvikAPIIntf;
}

namespace service::nfc_service {

// A card enrolment back end (the camera application, the Vyrne service).
class NfcRegisterService;

// The enrolment back ends by name ("sentrel", "vyrne"); filled at start and
// only read afterwards.
struct NfcRegistry {
  std::map<std::string, std::shared_ptr<NfcRegisterService>> services;

  // Adds or replaces the entry of that name.
  void AddService(const std::string& name, std::shared_ptr<NfcRegisterService> service) {
    services[name] = std::move(service);
  }
  // The entry of that name; null for an unknown one.
  std::shared_ptr<NfcRegisterService> GetService(const std::string& name) const {
    auto it = services.find(name);
    return it == services.end() ? nullptr : it->second;
  }
  std::vector<std::string> ListServices() const {
    std::vector<std::string> names;
    names.reserve(services.size());
    for (const auto& [name, service] : services) names.push_back(name);
    return names;
  }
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
  // Item by item: renames (a failed rename is logged), then assigns items
  // with a subject through AssignNfc, a visitor with its site. Stops at the
  // first failed assignment and returns its error; earlier items stay done.
  virtual lib::Error BatchAssignNfc(const lib::Context& ctx, const spec::models::BatchAssignNfcParam& items) = 0;
  // Assigns the cards of the complete items in one transaction; cards that
  // have any assignment row make the whole call fail "nfc already assigned
  // to user". Unknown tokens and incomplete items are skipped. Announces
  // "nfc_update" and records "register" for each card after the commit.
  virtual lib::Error BatchAssignNewNfc(const lib::Context& ctx, const spec::models::BatchAssignNfcParam& items) = 0;
  // Empties the "nfc" assignment rows of the users' cards in one
  // transaction; cards in state "assigned" turn pending, every other state
  // and the alias stay. Announces "nfc_update" for each card; no change
  // record. A read or transaction error is returned.
  virtual lib::Error BatchDeassignNfcByUserIds(const lib::Context& ctx, const std::vector<std::string>& userIds) = 0;
  // As BatchDeassignNfcByUserIds, for the cards of those unique ids.
  virtual lib::Error BatchDeassignNfcByAssetIds(const lib::Context& ctx, const std::vector<std::string>& assetIds) = 0;
  // Wipes the access data and its status of the QX card of the token (a
  // card without QX card id: unchanged). No card: the error "nfc not found".
  virtual lib::Error ClearAccDataStatusByNoUser(const lib::Context& ctx, const std::string& token,
                                                const std::string& status) = 0;
  // The live cards, optionally of a status and a card type ("id_card",
  // "qx_card"; any other: "invalid card type", nothing read).
  virtual lib::Result<int64_t> CountNfcsCards(const lib::Context& ctx,
                                              const spec::restapi::operations::nfc::CountNfcCardsParams& params) = 0;
  // Appends one change record for the card of the token (soft-deleted
  // cards included), outside the request's transaction and change capture.
  virtual lib::Error CreateNfcRecord(const lib::Context& ctx, const spec::models::CreateNfcRecordRequest& req) = 0;
  // The upper-cased MD5 of a random UUID's text followed by "FFEE"; a
  // failing random source is an error.
  virtual lib::Result<std::string> GenerateQXCardToken(const lib::Context& ctx) = 0;
  // The change records of the live card of the token, newest first, with
  // the people they name resolved.
  virtual lib::Result<std::vector<spec::models::NfcRecordData>> GetNfcRecords(const lib::Context& ctx,
                                                                             const std::string& token) = 0;
  // The cards the subject holds (of that type when given), every state.
  virtual lib::Result<std::vector<model::bo::nfc_bo::NfcData>> GetUserNfc(const lib::Context& ctx,
                                                                          const std::string& userId,
                                                                          const std::optional<std::string>& userType,
                                                                          const std::optional<bool>& includeAccData) = 0;
  // Marks the cards of the nfc id (any letter case) provisioned: no clear
  // token kept. No card is no error.
  virtual lib::Error ProvisionNfc(const lib::Context& ctx, const std::string& nfcId) = 0;
  // Stores the access data of a held QX card and its status ("invalid" is
  // not lowered to "expired" by new data). No holder: unchanged. A token of
  // no card: "CODE_NOT_EXIST".
  virtual lib::Error UpdateNfcAccessData(const lib::Context& ctx, const std::string& token,
                                         const spec::models::UpdateAccDataRequest& req) = 0;
  // Stores the last use of the card of the token, or of the cards whose
  // token begins with the prefix (of the user, when given).
  virtual lib::Error UpdateNfcLastActivity(const lib::Context& ctx,
                                           const model::bo::nfc_bo::UpdateNfcLastActivityParams& params) = 0;
  // Sets the state of the card of the token: "assigned", "disabled", "loss"
  // keep the holder; "pending" and "deleted" empty it (deleted keeps the
  // row's metadata). A token of no card: "CODE_NOT_EXIST".
  virtual lib::Error UpdateNfcStatus(const lib::Context& ctx, const std::string& token, const std::string& status) = 0;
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
  // The cards the filters select, ordered by alias and then the sort key,
  // with the paging values (the page is cut only when pagination is on).
  // A failed count, read or user look-up is returned; failed visitor
  // look-ups and searches give less.
  virtual lib::Result<model::bo::nfc_bo::ListNfcResult> ListNfc(const lib::Context& ctx,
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

  // ---- reader devices and reading modes
  // The devices of the platform's source whose metadata flag "nfc" is true,
  // in the platform's order, as generic devices. The platform's error as it comes.
  virtual lib::Result<model::co::device_co::Devices> ListNfcDorvikDevices(const lib::Context& ctx,
                                                                          const std::string& source) = 0;
  // Has the back end of the source put the device of that MAC into reading
  // mode; the back end's session id. No back end: "service not found".
  virtual lib::Result<std::string> OpenReadingNfcMode(const lib::Context& ctx, const std::string& source,
                                                      const std::string& deviceMac) = 0;
  // Has the back end of the source cancel that session. No back end: "service not found".
  virtual lib::Error ExitReadingNfcMode(const lib::Context& ctx, const std::string& source,
                                        const std::string& sessionId) = 0;
  // Batch save, full-set provisioning and the card scope.
  // Creates (pending, no assignment row), renames or leaves alone the card
  // of each item, keyed by its nfc id in any letter case; one result per
  // distinct nfc id. An item whose alias or token another card holds, in the
  // batch or in the store, is "unchanged". Nothing is written when the salt
  // an item without token needs cannot be read.
  virtual lib::Result<std::vector<spec::models::BatchSaveNfcResult>> BatchSaveNfcCards(
      const lib::Context& ctx, std::vector<spec::models::BatchSaveNfcItem> items) = 0;
  // Makes the stored cards equal to the pushed full set (keyed by token)
  // under the keep rules of the mode ("vyrne", "nexil"); true when a card
  // was created, updated or deleted. One push at a time per process. Only a
  // failed read of the stored set is an error.
  virtual lib::Result<bool> ProvisionNfcData(const lib::Context& ctx, const model::bo::nfc_bo::UserNfcs& cards,
                                             const std::string& mode) = 0;
  // Grants the user the card scope in the user directory.
  virtual lib::Error AddNfcAssignment(const lib::Context& ctx, const std::string& userId) = 0;
  // Withdraws the user's card scope once the user holds no live card.
  virtual lib::Error DeleteNfcAssignment(const lib::Context& ctx, const std::string& userId) = 0;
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

// The platform client the reader-device listing of svc (made by NewNfcService)
// asks in place of the process's shared one; set before svc serves.
void UseNfcDorvikAPI(const NfcServicePtr& svc, std::shared_ptr<dorvik_service::DorvikAPIIntf> dorvik);

}  // namespace service::nfc_service
