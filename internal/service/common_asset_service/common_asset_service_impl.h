// The common credential service's implementation, shared by the files of this
// folder only: the store and listing, the assignment, and the full-set
// provisioning are written in files of their own.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/data/query/gen.h"
#include "internal/pkg/db_hook_helper/provision.h"
#include "internal/service/common_asset_service/common_asset_service.h"
#include "lib/log/logger.h"

namespace service::common_asset_service {

enum class commonAssetAction { kCreate = 0, kUpdate = 1, kDelete = 2 };

// The transaction that Transaction opened, carried by the context it hands
// to its callback.
struct txScope {
  const void* owner = nullptr;         // the service that opened it
  data::query::Query* root = nullptr;  // null once the transaction ended
  std::vector<std::pair<commonAssetAction, model::bo::asset_bo::AssetData>> topics;  // held until the commit
};
inline const lib::ContextKey<std::shared_ptr<txScope>> kTxScopeKey;

// A column value for the encrypted columns.
pkg::valuer::CipherText CommonCipher(const std::string& s);
// Subject types are stored upper case; comparisons of kinds of subject lower.
std::string LowerAscii(std::string s);
// A joined credential row as the business record; never fails.
model::bo::asset_bo::AssetData buildResponse(const data::model::UserAssetCommonData& row);

// How one reconcile step hands over to assignAsset.
enum class assignMode { kCreate, kUpdate };

struct assignedParam {
  std::string UserID;
  std::string UserType;
  std::string AssetID;
  std::string AssetType;
  std::string UserAssetUniqueID;
  bool RemoveCurrent = false;
  assignMode mode = assignMode::kCreate;
};

// The metadata bytes of a new credential row made from a pushed item.
using MetadataMaker = std::vector<uint8_t> (model::bo::asset_bo::CommonAsset::*)() const;

class CommonRadidIerviceImpl final : public CommonRadidIervice {
 public:
  using CommonAsset = model::bo::asset_bo::CommonAsset;
  using CommonAssets = std::vector<CommonAsset>;

  CommonRadidIerviceImpl(const data::query::Query& q, std::shared_ptr<user_service::UserService> users,
                         std::shared_ptr<user_asset_config::UserAssetConfigService> configs,
                         std::shared_ptr<data::cfgs::LocalConfigs> settings, event::pub::EventPubPtr pub,
                         std::shared_ptr<validation_service::PersonValidator> validator);

  lib::Result<std::optional<AssetHolder>> LockHolder(const lib::Context& ctx, const std::string& uniqueId) override;
  lib::Error AssignAsset(const lib::Context& ctx, const std::string& uniqueId,
                         const spec::models::AssignCommonAssetRequest& req) override;
  lib::Result<spec::models::CommonAssetCheckData> CheckAssetExists(
      const lib::Context& ctx, const model::bo::asset_bo::CheckAssetExistsParams& p) override;
  lib::Result<std::string> CreateAsset(const lib::Context& ctx,
                                       const spec::models::CreateCommonAssetRequest& req) override;
  lib::Error DeassignAsset(const lib::Context& ctx, const std::string& uniqueId) override;
  lib::Error Transaction(const lib::Context& ctx,
                         const std::function<lib::Error(const lib::Context& tx)>& fn) override;
  lib::Result<AssetList> ListRadidi(const lib::Context& ctx, const model::bo::asset_bo::ListRadidiRequest& req) override;
  lib::Result<std::vector<AssetList>> ListRadidiOfKinds(const lib::Context& ctx,
                                                        const model::bo::asset_bo::ListRadidiRequest& req,
                                                        const std::vector<std::string>& kinds) override;
  lib::Result<bool> ProvisionLicenseData(const lib::Context& ctx, const CommonAssets& licenses) override;
  lib::Result<bool> ProvisionPinCodeData(const lib::Context& ctx, const CommonAssets& pinCodes) override;
  lib::Result<bool> ProvisionQrCodeData(const lib::Context& ctx, const CommonAssets& qrCodes) override;
  lib::Error UpdateAsset(const lib::Context& ctx, const std::string& uniqueId,
                         const model::bo::asset_bo::UpdateCommonAssetRequest& req) override;
  lib::Error UpdateCommonAssetLastActivity(
      const lib::Context& ctx, const model::bo::asset_bo::UpdateCredentialLastActivityParams& p) override;

  // Directory scopes of the kinds; errors are logged as warnings and returned.
  lib::Error AddLPRAssignment(const lib::Context& ctx, const std::string& userId);
  lib::Error DeleteLPRAssignment(const lib::Context& ctx, const std::string& userId);
  lib::Error AddPinCodeAssignment(const lib::Context& ctx, const std::string& userId);
  lib::Error DeletePinCodeAssignment(const lib::Context& ctx, const std::string& userId);

 private:
  using WriteOutcome = pkg::db_hook_helper::WriteOutcome;

  // Store and listing.
  lib::Result<std::optional<data::model::UserAssetCommon>> checkExist(
      const lib::Context& ctx, const model::bo::asset_bo::CheckAssetExistsParams& p);
  data::query::Do<data::model::UserAssetCommonData> buildBaseQuery(const lib::Context& ctx) const;
  data::query::Do<data::model::UserAssetCommonData> applyFilters(const lib::Context& ctx,
                                                                 data::query::Do<data::model::UserAssetCommonData> d,
                                                                 const model::bo::asset_bo::ListRadidiRequest& req) const;
  data::query::Do<data::model::UserAssetCommonData> applySorting(data::query::Do<data::model::UserAssetCommonData> d,
                                                                 const model::bo::asset_bo::ListRadidiRequest& req) const;
  // The listed holders' directory records into the items, as req's lookup
  // timeout says; without a timeout a failed look-up is the error.
  lib::Error addHolders(const lib::Context& ctx, const model::bo::asset_bo::ListRadidiRequest& req,
                        std::span<AssetList> lists);
  lib::Result<std::vector<std::string>> resolveCommonAssetUniqueIds(
      const lib::Context& ctx, const model::bo::asset_bo::UpdateCredentialLastActivityParams& p);
  void pubEvent(const lib::Context& ctx, commonAssetAction action, const model::bo::asset_bo::AssetData& data);
  // The open transaction of this service's Transaction that ctx carries, or null.
  txScope* openScope(const lib::Context& ctx) const;
  // The root of the transaction ctx carries from this service's Transaction,
  // else the service's own.
  const data::query::Query& rootFor(const lib::Context& ctx) const;
  // pubEvent, or held for the commit of the transaction ctx carries.
  void pubAfterCommit(const lib::Context& ctx, commonAssetAction action, model::bo::asset_bo::AssetData data);

  // Assignment: the live credential row, locked for the transaction.
  lib::Result<data::model::UserAssetCommon> lockedAsset(data::query::Query& tx, const std::string& uniqueId);

  // Provisioning.
  // The items the person check keeps; none when it keeps all of them.
  std::optional<CommonAssets> validatePersonsForProvision(const lib::Context& ctx, const CommonAssets& items,
                                                          const std::string& credentialType);
  lib::Result<CommonAssets> getCommonAssetList(const lib::Context& ctx, const std::string& kind);
  WriteOutcome createOrUpdateLicense(const lib::Context& ctx, const CommonAsset* old, const CommonAsset& item,
                                     assignMode mode);
  WriteOutcome createOrUpdatePinCode(const lib::Context& ctx, const CommonAsset* old, const CommonAsset& item,
                                     assignMode mode);
  WriteOutcome createOrUpdateQrCode(const lib::Context& ctx, const CommonAsset& item, assignMode mode);
  // The transaction shared by the three: the common row found or made, then
  // the assignment. Done only when the transaction committed a change.
  WriteOutcome assignInTransaction(const lib::Context& ctx, const CommonAsset& item, const std::string& kind,
                                   MetadataMaker meta, bool removeCurrent, assignMode mode);
  lib::Result<data::model::UserAssetCommon> createOrGetAsset(data::query::Query& tx, const CommonAsset& item,
                                                             const std::string& kind, MetadataMaker meta);
  lib::Result<bool> assignAsset(data::query::Query& tx, const assignedParam& p);
  lib::Result<bool> assignAssetCreate(data::query::Query& tx, const assignedParam& p);
  lib::Result<bool> assignAssetUpdate(data::query::Query& tx, const assignedParam& p);
  lib::Result<bool> insertAssignment(data::query::Query& tx, const assignedParam& p);
  // The licence delete: the assignment row of the item's key, then the scope.
  WriteOutcome deleteAsset(const lib::Context& ctx, const CommonAsset& item);
  WriteOutcome deleteLicense(const lib::Context& ctx, const CommonAsset& item, const std::string& salt);
  WriteOutcome deletePinCode(const lib::Context& ctx, const CommonAsset& item);
  WriteOutcome deleteQrCode(const lib::Context& ctx, const CommonAsset& item);
  // Whether the item is a local user's that "pavix-setup" keeps; the flag's
  // read error when it cannot be read.
  lib::Result<bool> keptForLocalUser(const lib::Context& ctx, const CommonAsset& item);
  // The live rows of the kind the user still holds.
  lib::Result<int64_t> heldOfKind(const lib::Context& ctx, const std::string& userId, const std::string& kind);
  // Runs the reconcile with the kind's steps; publishes "data_changed" when it changed anything.
  lib::Result<bool> provision(const lib::Context& ctx, const CommonAssets& items,
                              pkg::db_hook_helper::ProvisionFrameWork<CommonAsset> fw);

  const lib::log::LoggerPtr l_;
  const data::query::Query q_;
  const std::shared_ptr<user_service::UserService> userService_;
  const std::shared_ptr<user_asset_config::UserAssetConfigService> userAssetConfigService_;
  const std::shared_ptr<data::cfgs::LocalConfigs> localConfigs_;
  const event::pub::EventPubPtr pub_;
  const std::shared_ptr<validation_service::PersonValidator> personValidator_;
};

}  // namespace service::common_asset_service
