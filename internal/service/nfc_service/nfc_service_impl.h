// The card service implementation: the class, its state and its lock, shared
// by the sources of this folder (each defines the operations of one area).
// Only this folder includes it.
#pragma once

#include "internal/service/nfc_service/nfc_service.h"

#include <map>
#include <optional>
#include <set>
#include "internal/data/model/user_asset.h"
#include "internal/data/query/gen.h"
#include "internal/event/pub/pub.h"
#include "internal/pkg/db_hook_helper/provision.h"
#include "internal/pkg/error/error.h"
#include "internal/pkg/helper/helper.h"
#include "internal/service/nfc_service/context_mutex.h"
#include "internal/spec/restapi/operations/nfc/nfc.h"
#include "lib/ascii.h"
#include "lib/records/json.h"
#include "lib/log/logger.h"
#include "lib/utils/executor.h"
#include "lib/utils/utils.h"

namespace service::nfc_service {
namespace detail {

namespace ops = spec::restapi::operations::nfc;
using data::model::UserAsset;
using data::model::UserAssetNFC;
using data::model::UserAssetNfcData;
using data::query::Expr;
using model::bo::nfc_bo::NfcData;
using pkg::error::NewErrorResponse;
using pkg::helper::MaskPii;
using pkg::valuer::CipherText;

constexpr const char* kTopicCreate = "nfc_create";
constexpr const char* kTopicUpdate = "nfc_update";
constexpr const char* kTopicDelete = "nfc_delete";
constexpr const char* kKindNfc = "nfc";
// Fixed key of the lock that serialises card creation (pg_advisory_xact_lock).
constexpr int64_t kCardCreateLockKey = 0x55524e4643;  // "URNFC"
constexpr size_t kDefaultAliasLength = 8;

int64_t nowUnix();

// column = the encrypted token; without a column cipher the condition
// carries the error and the statement built from it is refused.
Expr cipherEq(const data::query::Generic<CipherText>& f, const std::string& value);

// column = one of the values (each encrypted as stored); without a column
// cipher, as cipherEq.
Expr cipherIn(const data::query::Generic<CipherText>& f, const std::vector<std::string>& values);

lib::Result<data::query::Assign> cipherSet(const data::query::Generic<CipherText>& f, const std::string& value);

// UPPER(column) = UPPER(value).
Expr upperEq(const data::query::Field& f, const std::string& value);

bool notFound(const lib::Error& err);

lib::Error notExist();

// The card as a response: access data and restore token only when asked.
NfcData buildNfcResponse(const UserAssetNfcData& row, bool includeAccData, bool includeRestoreToken);
// The same, moving the row's texts.
NfcData buildNfcResponse(UserAssetNfcData&& row, bool includeAccData, bool includeRestoreToken);

// A card row without its assignment: empty subject, state 1 reads "pending".
NfcData cardOnly(const UserAssetNFC& card, bool includeAccData);

// The card token of the door-access product made from a drawn UUID: the
// upper-cased MD5 of its text followed by "FFEE"; a failed draw is an error.
lib::Result<std::string> QXCardTokenOf(const lib::Result<std::string>& uuid);

// Lets one full-set push run at a time in the process (nfc_provision.cc): two
// at once would each find the same card missing and create it twice. A push
// waits only as long as its request lives.
ContextMutex& ProvisionMutex();

class NfcServiceImpl final : public NfcService {
 public:
  NfcServiceImpl(std::shared_ptr<user_service::UserService> userService, std::shared_ptr<event::pub::EventPub> eventPub,
                 std::shared_ptr<user_asset_config::UserAssetConfigService> userAssetConfigService,
                 std::shared_ptr<data::cfgs::LocalConfigs> localConfigs, NfcRegistryPtr registry,
                 std::shared_ptr<validation_service::PersonValidator> personValidator, const data::query::Query& q);

  // Single cards: read, create, update, delete, recover, check (nfc_card.cc).
  lib::Result<NfcData> GetNfc(const lib::Context& ctx, const ops::GetNfcCardParams& p) override;

  lib::Error CreateNfc(const lib::Context& ctx, const model::bo::nfc_bo::CreateNfcRequest& req) override;

  lib::Error UpdateNfc(const lib::Context& ctx, const std::string& token,
                       const model::bo::nfc_bo::UpdateNfcParams& p) override;

  lib::Error DeleteNfc(const lib::Context& ctx, const std::string& token,
                       const model::bo::nfc_bo::DeleteNfcOption& option) override;

  lib::Error RecoverNfcToken(const lib::Context& ctx, const std::string& token) override;

  // Assignment of one card (nfc_assign.cc).
  lib::Error AssignNfc(const lib::Context& ctx, const std::string& token,
                       const spec::models::AssignNfcRequest& req) override;

  lib::Error DeassignNfc(const lib::Context& ctx, const std::string& token) override;

  lib::Result<spec::models::NfcCheckData> CheckNfcExists(const lib::Context& ctx,
                                                         const ops::CheckNfcExistsParams& p) override;

  // Listing (nfc_list.cc).
  lib::Result<model::bo::nfc_bo::ListNfcResult> ListNfc(const lib::Context& ctx,
                                                        const model::bo::nfc_bo::ListNfcRequest& req) override;
  lib::Result<std::vector<NfcData>> GetUserNfc(const lib::Context& ctx, const std::string& userId,
                                               const std::optional<std::string>& userType,
                                               const std::optional<bool>& includeAccData) override;

  // Batch assignment and unassignment (nfc_batch.cc).
  lib::Error BatchAssignNfc(const lib::Context& ctx, const spec::models::BatchAssignNfcParam& items) override;
  lib::Error BatchAssignNewNfc(const lib::Context& ctx, const spec::models::BatchAssignNfcParam& items) override;
  lib::Error BatchDeassignNfcByUserIds(const lib::Context& ctx, const std::vector<std::string>& userIds) override;
  lib::Error BatchDeassignNfcByAssetIds(const lib::Context& ctx, const std::vector<std::string>& assetIds) override;

  // Status, access data and provisioning (nfc_fields.cc).
  lib::Error UpdateNfcStatus(const lib::Context& ctx, const std::string& token, const std::string& status) override;
  lib::Error UpdateNfcAccessData(const lib::Context& ctx, const std::string& token,
                                 const spec::models::UpdateAccDataRequest& req) override;
  lib::Error ClearAccDataStatusByNoUser(const lib::Context& ctx, const std::string& token,
                                        const std::string& status) override;
  lib::Error ProvisionNfc(const lib::Context& ctx, const std::string& nfcId) override;

  // Counts, history, last activity and card tokens (nfc_record.cc).
  lib::Result<int64_t> CountNfcsCards(const lib::Context& ctx, const ops::CountNfcCardsParams& params) override;
  lib::Error CreateNfcRecord(const lib::Context& ctx, const spec::models::CreateNfcRecordRequest& req) override;
  lib::Result<std::vector<spec::models::NfcRecordData>> GetNfcRecords(const lib::Context& ctx,
                                                                     const std::string& token) override;
  lib::Error UpdateNfcLastActivity(const lib::Context& ctx,
                                   const model::bo::nfc_bo::UpdateNfcLastActivityParams& params) override;
  lib::Result<std::string> GenerateQXCardToken(const lib::Context& ctx) override;

  // Batch save (nfc_batch_save.cc), provisioning (nfc_provision.cc) and the
  // card scope (nfc_card_scope.cc).
  lib::Result<std::vector<spec::models::BatchSaveNfcResult>> BatchSaveNfcCards(
      const lib::Context& ctx, std::vector<spec::models::BatchSaveNfcItem> items) override;
  lib::Result<bool> ProvisionNfcData(const lib::Context& ctx, const model::bo::nfc_bo::UserNfcs& cards,
                                     const std::string& mode) override;
  lib::Error AddNfcAssignment(const lib::Context& ctx, const std::string& userId) override;
  lib::Error DeleteNfcAssignment(const lib::Context& ctx, const std::string& userId) override;

  lib::Result<std::vector<NfcData>> ListNfcByNfcID(const lib::Context& ctx, const std::string& nfcId) override;

  // Reader devices and reading modes (nfc_reading.cc).
  lib::Result<model::co::device_co::Devices> ListNfcDorvikDevices(const lib::Context& ctx,
                                                                  const std::string& source) override;
  lib::Result<std::string> OpenReadingNfcMode(const lib::Context& ctx, const std::string& source,
                                              const std::string& deviceMac) override;
  lib::Error ExitReadingNfcMode(const lib::Context& ctx, const std::string& source,
                                const std::string& sessionId) override;
  // The platform client of the listing; null: the process's shared one.
  // Set before the service serves.
  std::shared_ptr<service::dorvik_service::DorvikAPIIntf> dorvik_;

  // Serialises card creation up to the end of tx: the token check and the
  // insert of every creation (one card or a batch) run under it.
  lib::Error LockCardCreation(const lib::Context& ctx, data::query::Query& tx) const;

 private:
  // Batch save: the live cards by upper-cased nfc id, and the cards to
  // change with the columns to set (one statement per group).
  using NfcsByNfcId = std::map<std::string, UserAssetNFC>;
  struct updateGroup {
    std::vector<std::string> UniqueIds;
    std::vector<data::query::Assign> Updates;
    std::string Description;
  };
  lib::Result<NfcsByNfcId> getBatchNfcsByNfcIds(const lib::Context& ctx, const std::vector<std::string>& nfcIds);
  lib::Result<std::set<std::string>> checkAllAliasConflicts(const lib::Context& ctx,
                                                               const std::vector<spec::models::BatchSaveNfcItem*>& items,
                                                               const NfcsByNfcId& existing);
  // The ids of the items actually created; the others found their token or
  // nfc id taken when the insert ran.
  lib::Result<std::vector<std::string>> batchCreateNfcCards(const lib::Context& ctx,
                                                            const std::vector<spec::models::BatchSaveNfcItem*>& items);
  lib::Error batchUpdateNfcCards(const lib::Context& ctx, const std::vector<spec::models::BatchSaveNfcItem*>& items,
                                 const NfcsByNfcId& existing);
  std::vector<updateGroup> groupUpdatesByFields(const std::vector<spec::models::BatchSaveNfcItem*>& items,
                                                const NfcsByNfcId& existing) const;
  lib::Error executeBatchUpdate(const lib::Context& ctx, data::query::Query& tx, const updateGroup& group);
  lib::Error batchRecordChanges(const lib::Context& ctx, const std::vector<spec::models::BatchSaveNfcItem*>& created,
                                const std::vector<spec::models::BatchSaveNfcItem*>& updated,
                                const NfcsByNfcId& before, const NfcsByNfcId& after);

  // Provisioning.
  // The cards the person check keeps; none when it keeps all of them.
  std::optional<model::bo::nfc_bo::UserNfcs> validatePersonsForProvision(const lib::Context& ctx,
                                                                         const model::bo::nfc_bo::UserNfcs& cards);
  lib::Result<model::bo::nfc_bo::UserNfcs> provisionList(const lib::Context& ctx);
  static bool provisionEqual(const model::bo::nfc_bo::UserNfc& stored, const model::bo::nfc_bo::UserNfc& pushed);
  pkg::db_hook_helper::WriteOutcome provisionCreate(const lib::Context& ctx, model::bo::nfc_bo::UserNfc pushed);
  lib::Error provisionResolveUniqueIdConflict(const lib::Context& ctx, model::bo::nfc_bo::UserNfc& pushed);
  pkg::db_hook_helper::WriteOutcome provisionUpdate(const lib::Context& ctx, const model::bo::nfc_bo::UserNfc& old,
                                                    const model::bo::nfc_bo::UserNfc& pushed, const std::string& mode);
  pkg::db_hook_helper::WriteOutcome provisionDelete(const lib::Context& ctx, const model::bo::nfc_bo::UserNfc& stored);

  data::query::Do<UserAssetNfcData> applyFilters(const lib::Context& ctx, data::query::Do<UserAssetNfcData> d,
                                                 const model::bo::nfc_bo::ListNfcRequest& req);
  std::vector<std::string> searchUserByCondition(const lib::Context& ctx, const std::string& text);
  data::query::Do<UserAssetNfcData> applySorting(data::query::Do<UserAssetNfcData> d,
                                                 const model::bo::nfc_bo::ListNfcRequest& req) const;
  void addUserDetails(const lib::Context& ctx, std::vector<NfcData>& cards, lib::Error& err);
  lib::Error batchDeassignNfc(const lib::Context& ctx, const std::vector<std::string>& assetIds);
  // Announces "nfc_update" for each card of the unique ids as listed now.
  void publishUpdated(const lib::Context& ctx, const std::vector<std::string>& ids, const char* failure);

  void publish(const lib::Context& ctx, const char* topic, const NfcData& card) const;

  // After an assignment change: the card as it is now goes out and is recorded.
  void afterSubjectChange(const lib::Context& ctx, const std::string& id, const std::string& action,
                          const NfcData& before);

  lib::Result<bool> checkTokenExists(const lib::Context& ctx, const data::query::Query& q, const std::string& token) const;

  lib::Result<bool> checkAliasExists(const lib::Context& ctx, const std::string& alias,
                                     const std::optional<std::string>& token,
                                     const std::optional<bool>& excludeSelf) const;

  lib::Result<bool> firstExists(const lib::Context& ctx, Expr cond, const char* warning) const;

  // The live card of the token; none when no card has it.
  lib::Result<std::optional<UserAssetNFC>> getNfcByToken(const lib::Context& ctx, const std::string& token) const;

  // The live card of the token; "CODE_NOT_EXIST" when none. A failed read is
  // logged with failure and returned.
  lib::Result<UserAssetNFC> findNfcByToken(const lib::Context& ctx, const std::string& token,
                                           const char* failure) const;

  // Gives the card an assignment row when it has none (inside tx).
  lib::Error makesureAssetExist(const lib::Context& ctx, data::query::Query& tx, const std::string& assetId,
                                const std::string& newRowId) const;

  // Writes the change record of the card (before the change) when the
  // context names an actor.
  lib::Error recordChanges(const lib::Context& ctx, const std::string& action, const NfcData& before);

  const lib::log::LoggerPtr l_;
  const std::shared_ptr<user_service::UserService> userService_;
  const std::shared_ptr<event::pub::EventPub> eventPub_;
  const bool hubMode_;
  const std::shared_ptr<user_asset_config::UserAssetConfigService> userAssetConfigService_;
  const std::shared_ptr<data::cfgs::LocalConfigs> localConfigs_;
  const NfcRegistryPtr registry_;
  const std::shared_ptr<validation_service::PersonValidator> personValidator_;
  const data::query::Query q_;
  // Runs the visitor half of a free-text search beside the user half.
  std::unique_ptr<lib::utils::Executor> search_;
};

}  // namespace detail
}  // namespace service::nfc_service
