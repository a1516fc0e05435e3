// The wallet-pass service: the console's Keyvane passes in the pass table, kept
// in step with the pass cloud, the reactions to user changes and the
// operations behind the wallet-pass REST operations. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/event/message.h"
#include "internal/model/bo/http_bo/http_bo.h"
#include "internal/model/bo/identity_cloud_bo/identity_cloud_bo.h"
#include "internal/model/bo/keyvane_bo/keyvane_bo.h"
#include "internal/model/bo/tovel_bo/tovel_bo.h"
#include "internal/model/co/user_co/user_co.h"
#include "internal/spec/models/keyvane_keys.h"
#include "internal/spec/models/keyvane_status.h"
#include "internal/spec/models/send_keyvane_invitation_request.h"
#include "lib/context.h"
#include "lib/result.h"

// The bound parameters of the wallet-pass operations that the service takes
// as they are.
namespace spec::restapi::operations::keyvane {
struct ListKeyvaneParams;
struct QueryKeyvaneParams;
struct CreateKeyvaneParams;
struct UpdateKeyvaneParams;
struct BatchAssignKeyvaneParams;
struct UpdateKeyvaneSettingParams;
}  // namespace spec::restapi::operations::keyvane

namespace service::keyvane_service {

// One page of the pass list with its page values.
struct ListKeyvaneResult {
  model::bo::keyvane_bo::WalletNfcs Nfcs;
  model::bo::http_bo::PageParams Page;
};

// What a console transfer moved.
struct ConsoleTransfer {
  std::string Site;                           // the site name the passes now belong to
  model::bo::keyvane_bo::WalletNfcs Passes;  // the moved passes as stored here
  // Set when the cloud moved the passes but they could not be read here:
  // Site is still the cloud's, Passes empty.
  lib::Error PassesErr;
};

class KeyvaneService {
 public:
  virtual ~KeyvaneService() = default;
  // Queues the pass handling of a new user on the service's executor, behind
  // the user's earlier reactions; no error.
  virtual lib::Error OnUserCreated(const lib::Context& ctx, const model::bo::tovel_bo::User& user,
                                   const ::event::MessagePtr& msg) = 0;
  // users: the user before the change, then after it (fewer than two entries
  // are ignored with a warning). The reaction is queued on the service's
  // executor, behind the user's earlier ones; no error.
  virtual lib::Error OnUserUpdated(const lib::Context& ctx, const std::vector<model::co::user_co::User>& users,
                                   const ::event::MessagePtr& msg) = 0;
  // Queues the unlinking of the user's pass on the service's executor, behind
  // the user's earlier reactions; an id that names no user changes nothing.
  // No error.
  virtual lib::Error OnUserDeleted(const lib::Context& ctx, const model::bo::tovel_bo::User& user,
                                   const ::event::MessagePtr& msg) = 0;
  // Moves the former console's passes to this console when the hardware's
  // serial number differs from the stored one or all three values are given.
  virtual lib::Result<ConsoleTransfer> HandlerConsoleTransfer(const lib::Context& ctx,
                                                              const std::optional<std::string>& consoleId,
                                                              const std::optional<std::string>& serialNo,
                                                              const std::optional<std::string>& accessInstanceId) = 0;
  // True when passes are offered on this console: the stored verdict of the
  // availability check and the property support.keyvane. A failed read is false.
  virtual bool SupportKeyvane() = 0;
  // Runs the periodic pass status check at once; no error.
  virtual lib::Error CheckPassStatusAPI(const lib::Context& ctx) = 0;
  // Pushes the console's settings (reader keys, name, country, user count)
  // to the pass cloud; nothing on a console that is not enrolled.
  virtual lib::Error UpdateBaseSetting(const lib::Context& ctx) = 0;
  // The number of stored passes.
  virtual lib::Result<int64_t> Count(const lib::Context& ctx) = 0;
  // Every pass not deleted, after the expiry refresh.
  virtual lib::Result<model::bo::keyvane_bo::WalletNfcs> ListKeyvane(const lib::Context& ctx) = 0;
  // The passes of the unique ids (none for no ids).
  virtual lib::Result<model::bo::keyvane_bo::WalletNfcs> ListKeyvaneByIds(
      const lib::Context& ctx, const std::vector<std::string>& uniqueIds) = 0;
  // Passes whose name or card id matches, and those of the holders.
  virtual lib::Result<model::bo::keyvane_bo::WalletNfcs> SearchKeyvane(const lib::Context& ctx,
                                                                       const std::string& condition,
                                                                       const std::vector<std::string>& userIds) = 0;
  // The passes that may be given to a new holder.
  virtual lib::Result<model::bo::keyvane_bo::WalletNfcs> ListAssignableKeyvane(const lib::Context& ctx) = 0;
  // Their number.
  virtual lib::Result<int64_t> CountAssignableKeyvane(const lib::Context& ctx) = 0;
  // Activated passes a person of the address can take over.
  virtual lib::Result<model::bo::keyvane_bo::WalletNfcs> ListAssignableKeyvanesByEmail(const lib::Context& ctx,
                                                                                       const std::string& email) = 0;
  // The same, by address.
  virtual lib::Result<std::map<std::string, model::bo::keyvane_bo::WalletNfcs>> ListAssignableKeyvanesByEmails(
      const lib::Context& ctx, const std::vector<std::string>& emails) = 0;
  // One pass; "CODE_NOT_EXIST" when there is none.
  virtual lib::Result<model::bo::keyvane_bo::WalletNfc> GetKeyvane(const lib::Context& ctx,
                                                                   const std::string& uniqueId) = 0;
  // The holder's pass; the store's record-not-found error when none.
  virtual lib::Result<model::bo::keyvane_bo::WalletNfc> GetUserKeyvane(const lib::Context& ctx,
                                                                       const std::string& userId) = 0;
  // The passes of the holders.
  virtual lib::Result<model::bo::keyvane_bo::WalletNfcs> GetKeyvanesByUids(const lib::Context& ctx,
                                                                           const std::vector<std::string>& userIds) = 0;
  // Passes with a holder that is not unlinked.
  virtual lib::Result<int64_t> CountAssignedKeyvane(const lib::Context& ctx) = 0;
  // All passes, or those of the status whose holder is not unlinked.
  virtual lib::Result<int64_t> CountKeyvaneByStatus(const lib::Context& ctx,
                                                    const std::optional<std::string>& status) = 0;
  // Gives the pass to the user and starts its activation in the cloud.
  virtual lib::Result<model::bo::keyvane_bo::WalletNfc> AssignKeyvane(const lib::Context& ctx,
                                                                      const std::string& userId,
                                                                      const std::string& uniqueId) = 0;
  // Takes a pending pass back from its holder.
  virtual lib::Result<model::bo::keyvane_bo::WalletNfc> UnassignKeyvane(const lib::Context& ctx,
                                                                        const std::string& uniqueId) = 0;
  // Issues passes when the cloud's settings allow automatic creation.
  virtual lib::Result<model::bo::keyvane_bo::WalletNfcs> AutoCreateWalletNfc(const lib::Context& ctx,
                                                                             int64_t count) = 0;
  // Changes the name and address of a pass in the cloud and here.
  virtual lib::Error UpdatePassInfo(const lib::Context& ctx,
                                    const model::bo::identity_cloud_bo::UpdateKeyvaneParams& params) = 0;
  // Sets the pass's last activity to now.
  virtual lib::Error UpdateKeyvaneLastActivity(const lib::Context& ctx, const std::string& uniqueId) = 0;
  // Sets the status of the listed passes in one statement. An empty status,
  // or one that is not a pass status, is refused with "CODE_PARAMS_INVALID"
  // before any write.
  virtual lib::Error OnWalletNfcStatusChange(const lib::Context& ctx, const std::string& status,
                                             const std::vector<std::string>& uniqueIds) = 0;
  // Queues the reaction to a directory change of the user ("CREATE",
  // "UPDATE", "ACTIVE", "DEACTIVATED", "DELETE"; others do nothing) on the
  // service's executor, behind the user's earlier reactions, and returns.
  virtual void OnKeyvaneUserChange(const lib::Context& ctx, const std::string& action, const std::string& userId) = 0;
  // "CREATE": the unlinked-pass recovery for each user in order, on the
  // caller's thread; other actions do nothing more than log.
  virtual void OnKeyvaneBatchUserChange(const lib::Context& ctx, const std::string& action,
                                        const std::vector<model::bo::tovel_bo::User>& users) = 0;
  // Reconciles the pushed set with the table; whether anything changed.
  virtual lib::Result<bool> ProvisionKeyvaneData(const lib::Context& ctx,
                                                 const model::bo::keyvane_bo::ProvisionKeyvaneList& list) = 0;
  // Applies the listed passes.
  virtual lib::Error IncrementalKeyvaneUpdate(const lib::Context& ctx,
                                              const std::vector<model::bo::identity_cloud_bo::CloudKeyvane>& cards) = 0;
  // Fetches the full list from the cloud and applies it.
  virtual lib::Error UpdateKeyvaneAPI(const lib::Context& ctx) = 0;
  // The new-day update with a background context; the error is dropped.
  virtual void UpdateKeyvane() = 0;
  // Fills the table from the cloud on an enrolled console.
  virtual lib::Error InitCardByCloud(const lib::Context& ctx) = 0;
  // Fills the missing token hashes of the stored bundles.
  virtual lib::Error FillKeyvaneHash(const lib::Context& ctx) = 0;
  // Reconciles every pass with the directory.
  virtual void CheckPassStatus(const lib::Context& ctx) = 0;
  // Pushes the settings when the organisation name changed.
  virtual lib::Error CheckOrgNameChange(const lib::Context& ctx) = 0;
  // Applies settings pushed by the cloud; whether any changed.
  virtual lib::Result<bool> IncrementalBaseSettingUpdate(
      const model::bo::identity_cloud_bo::BillingSetting& setting) = 0;
  // Reads the console's settings from the cloud into the store.
  virtual lib::Error InitBaseSettingByCloud(const lib::Context& ctx, bool force) = 0;
  // Forgets the cloud environment (instance id, reader keys); every write is
  // tried, the first failure returned.
  virtual lib::Error ClearKeyvaneEnv() = 0;
  // Deletes every pass with a unique id for good.
  virtual lib::Error ClearAllAppleWallet(const lib::Context& ctx) = 0;
  // Stores new random reader keys where none is stored.
  virtual lib::Error InitKeyvaneKeys(const lib::Context& ctx) = 0;
  // Whether express mode is on.
  virtual bool IsExpressMode() = 0;
  // Stores the express mode setting.
  virtual lib::Error UpdateExpressMode(const lib::Context& ctx, bool on) = 0;
  // A text the pass cloud encrypted, decrypted.
  virtual lib::Result<std::string> DecryptByAes(const std::string& text) = 0;
  // Brings the enrolment up to date (serial, device id, instance id).
  virtual lib::Error ReviseConsoleSettings(const lib::Context& ctx) = 0;
  // The owner's consoles at the pass cloud.
  virtual lib::Result<std::vector<model::bo::identity_cloud_bo::ConsoleSetting>> FetchAllConsolesByOwner(
      const lib::Context& ctx) = 0;
  // Moves the passes of another console of the owner here.
  virtual lib::Result<model::bo::identity_cloud_bo::RestoreConsoleResponse> TransferConsolePassesAPI(
      const lib::Context& ctx, const std::string& consoleId) = 0;
  // Reports a pass's activation on a device; only its holder may.
  virtual lib::Result<model::bo::identity_cloud_bo::PassActivationResult> ReportPassActivation(
      const lib::Context& ctx, const std::string& actorId,
      const model::bo::identity_cloud_bo::PassActivationParams& params) = 0;
  // The stored reader keys and terminal settings; none when unreadable.
  virtual std::optional<spec::models::KeyvaneKeys> GetKeyvaneKeys() = 0;
  // Stores the given keys that differ; the stored set.
  virtual lib::Result<std::optional<spec::models::KeyvaneKeys>> UpdateKeyvaneKeys(
      const lib::Context& ctx, const spec::models::KeyvaneKeys& keys) = 0;
  // The pass counts the console's user interface shows.
  virtual lib::Result<spec::models::KeyvaneStatus> GetPassStatus(const lib::Context& ctx) = 0;
  // E-mails the invitation when the pass belongs to the requested user.
  virtual lib::Error SendKeyvaneInvitation(const lib::Context& ctx,
                                           const spec::models::SendKeyvaneInvitationRequest& req) = 0;
  // The filtered page of passes, by status rank, with its page values.
  virtual lib::Result<ListKeyvaneResult> ListKeyvaneWithParam(
      const lib::Context& ctx, const spec::restapi::operations::keyvane::ListKeyvaneParams& params) = 0;
  // The one pass matching the bundle and status filters; "CODE_NOT_EXIST" when none.
  virtual lib::Result<model::bo::keyvane_bo::WalletNfc> QueryKeyvane(
      const lib::Context& ctx, const spec::restapi::operations::keyvane::QueryKeyvaneParams& params) = 0;
  // Issues passes at the cloud and stores them as INACTIVE.
  virtual lib::Result<model::bo::keyvane_bo::WalletNfcs> CreateKeyvane(
      const lib::Context& ctx, const spec::restapi::operations::keyvane::CreateKeyvaneParams& params) = 0;
  // An administrator's status, bundle or name change, mirrored to the cloud.
  virtual lib::Result<model::bo::keyvane_bo::WalletNfc> UpdateWalletNfc(
      const lib::Context& ctx, const spec::restapi::operations::keyvane::UpdateKeyvaneParams& params) = 0;
  // Gives each requested user a pass; the handed-in passes are changed in place.
  virtual lib::Error BatchAssignKeyvane(const spec::restapi::operations::keyvane::BatchAssignKeyvaneParams& params,
                                        model::bo::keyvane_bo::WalletNfcs& passes) = 0;
  // Moves each named pass to the named user at the cloud, then stores the
  // holder of those the cloud accepted.
  virtual lib::Error BatchReAssignKeyvane(const lib::Context& ctx,
                                          const std::map<std::string, std::string>& passToUser) = 0;
  // The console's pass settings; enrols the console first when it is not enrolled.
  virtual lib::Result<model::bo::keyvane_bo::WalletNfcSetting> GetWalletNfcSettings(const lib::Context& ctx) = 0;
  // Applies the settings at the cloud and here.
  virtual lib::Result<model::bo::keyvane_bo::WalletNfcSetting> UpdateWalletNfcSettings(
      const lib::Context& ctx, const spec::restapi::operations::keyvane::UpdateKeyvaneSettingParams& params) = 0;
  // The change log of a pass.
  virtual lib::Result<std::vector<model::bo::keyvane_bo::WalletNfcLog>> ListWalletNfcLogs(
      const lib::Context& ctx, const std::string& walletNfcId) = 0;
};
using KeyvaneServicePtr = std::shared_ptr<KeyvaneService>;

}  // namespace service::keyvane_service
