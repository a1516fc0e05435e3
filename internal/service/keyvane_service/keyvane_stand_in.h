// The wallet-pass service until wallet passes are served: the user reactions
// do nothing, reads are empty, and every other operation answers "wallet
// passes are not served yet".
#pragma once

#include "internal/service/keyvane_service/keyvane_service.h"

namespace service::keyvane_service {

// Final behaviour is fixed per method and the class has no data members, so instances are
// interchangeable and no call affects a later one. Each method is marked override, which makes the
// compiler reject this class if a signature in KeyvaneService changes without a matching change
// here. A new pure virtual method there must also be added here, or NewKeyvaneServiceStandIn can
// no longer build the object. When adding one, choose its answer by what the caller could misread:
// an empty value only where "no passes" is a true reply, otherwise the error.
class KeyvaneServiceStandIn : public KeyvaneService {
 public:
  // The event message is neither read nor kept by these three user handlers, so its lifetime
  // matters only for the length of the call.
  lib::Error OnUserCreated(const lib::Context& ctx, const model::bo::tovel_bo::User& user,
                           const ::event::MessagePtr& msg) override;
  lib::Error OnUserUpdated(const lib::Context& ctx, const std::vector<model::co::user_co::User>& users,
                           const ::event::MessagePtr& msg) override;
  lib::Error OnUserDeleted(const lib::Context& ctx, const model::bo::tovel_bo::User& user,
                           const ::event::MessagePtr& msg) override;
  lib::Result<ConsoleTransfer> HandlerConsoleTransfer(const lib::Context& ctx,
                                                      const std::optional<std::string>& consoleId,
                                                      const std::optional<std::string>& serialNo,
                                                      const std::optional<std::string>& accessInstanceId) override;
  // Cannot fail and takes no context, so it can be asked before any other call; the answer is
  // false throughout.
  bool SupportKeyvane() override;
  // Gives the refusal to the caller, unlike CheckPassStatus below, which has no return value to
  // carry it.
  lib::Error CheckPassStatusAPI(const lib::Context& ctx) override;
  lib::Error UpdateBaseSetting(const lib::Context& ctx) override;
  lib::Result<int64_t> Count(const lib::Context& ctx) override;
  // Succeeds with no elements, so loops over the result run zero times and need no special case.
  lib::Result<model::bo::keyvane_bo::WalletNfcs> ListKeyvane(const lib::Context& ctx) override;
  lib::Result<model::bo::keyvane_bo::WalletNfcs> ListKeyvaneByIds(const lib::Context& ctx,
                                                                  const std::vector<std::string>& uniqueIds) override;
  // Neither the condition nor the user ids narrow anything: an empty condition and a specific one
  // both match no pass.
  lib::Result<model::bo::keyvane_bo::WalletNfcs> SearchKeyvane(const lib::Context& ctx, const std::string& condition,
                                                               const std::vector<std::string>& userIds) override;
  lib::Result<model::bo::keyvane_bo::WalletNfcs> ListAssignableKeyvane(const lib::Context& ctx) override;
  lib::Result<int64_t> CountAssignableKeyvane(const lib::Context& ctx) override;
  lib::Result<model::bo::keyvane_bo::WalletNfcs> ListAssignableKeyvanesByEmail(const lib::Context& ctx,
                                                                               const std::string& email) override;
  lib::Result<std::map<std::string, model::bo::keyvane_bo::WalletNfcs>> ListAssignableKeyvanesByEmails(
      const lib::Context& ctx, const std::vector<std::string>& emails) override;
  // Check the Result before taking the value: this fails for every id, including one that is well
  // formed.
  lib::Result<model::bo::keyvane_bo::WalletNfc> GetKeyvane(const lib::Context& ctx,
                                                           const std::string& uniqueId) override;
  lib::Result<model::bo::keyvane_bo::WalletNfc> GetUserKeyvane(const lib::Context& ctx,
                                                               const std::string& userId) override;
  // Succeeds with an empty list, while GetUserKeyvane fails for the same user; code moving from
  // one to the other must change how it detects "no pass".
  lib::Result<model::bo::keyvane_bo::WalletNfcs> GetKeyvanesByUids(const lib::Context& ctx,
                                                                   const std::vector<std::string>& userIds) override;
  lib::Result<int64_t> CountAssignedKeyvane(const lib::Context& ctx) override;
  lib::Result<int64_t> CountKeyvaneByStatus(const lib::Context& ctx, const std::optional<std::string>& status) override;
  // Takes the user id first and the pass id second. Both are plain strings, so swapped arguments
  // compile, and the refusal here would not reveal the mistake.
  lib::Result<model::bo::keyvane_bo::WalletNfc> AssignKeyvane(const lib::Context& ctx, const std::string& userId,
                                                              const std::string& uniqueId) override;
  lib::Result<model::bo::keyvane_bo::WalletNfc> UnassignKeyvane(const lib::Context& ctx,
                                                                const std::string& uniqueId) override;
  // A negative count is not rejected separately; it gets the same error as a positive one.
  lib::Result<model::bo::keyvane_bo::WalletNfcs> AutoCreateWalletNfc(const lib::Context& ctx, int64_t count) override;
  lib::Error UpdatePassInfo(const lib::Context& ctx,
                            const model::bo::identity_cloud_bo::UpdateKeyvaneParams& params) override;
  lib::Error UpdateKeyvaneLastActivity(const lib::Context& ctx, const std::string& uniqueId) override;
  lib::Error OnWalletNfcStatusChange(const lib::Context& ctx, const std::string& status,
                                     const std::vector<std::string>& uniqueIds) override;
  // Returning normally does not mean the change was applied, for this method or the batch one
  // below.
  void OnKeyvaneUserChange(const lib::Context& ctx, const std::string& action, const std::string& userId) override;
  void OnKeyvaneBatchUserChange(const lib::Context& ctx, const std::string& action,
                                const std::vector<model::bo::tovel_bo::User>& users) override;
  // Three outcomes are possible by type, true, false or failure, and only failure occurs here;
  // read the bool after checking the Result.
  lib::Result<bool> ProvisionKeyvaneData(const lib::Context& ctx,
                                         const model::bo::keyvane_bo::ProvisionKeyvaneList& list) override;
  // The cards are not stored, so a later ListKeyvane is still empty after this call.
  lib::Error IncrementalKeyvaneUpdate(const lib::Context& ctx,
                                      const std::vector<model::bo::identity_cloud_bo::CloudKeyvane>& cards) override;
  lib::Error UpdateKeyvaneAPI(const lib::Context& ctx) override;
  // Has no context and no return value, so a caller can learn nothing from it; use
  // UpdateKeyvaneAPI when the outcome matters.
  void UpdateKeyvane() override;
  lib::Error InitCardByCloud(const lib::Context& ctx) override;
  lib::Error FillKeyvaneHash(const lib::Context& ctx) override;
  void CheckPassStatus(const lib::Context& ctx) override;
  lib::Error CheckOrgNameChange(const lib::Context& ctx) override;
  lib::Result<bool> IncrementalBaseSettingUpdate(const model::bo::identity_cloud_bo::BillingSetting& setting) override;
  // Setting force does not get past the refusal; true and false behave alike.
  lib::Error InitBaseSettingByCloud(const lib::Context& ctx, bool force) override;
  lib::Error ClearKeyvaneEnv() override;
  lib::Error ClearAllAppleWallet(const lib::Context& ctx) override;
  lib::Error InitKeyvaneKeys(const lib::Context& ctx) override;
  // Stays false whatever is passed to UpdateExpressMode, since no mode is stored.
  bool IsExpressMode() override;
  lib::Error UpdateExpressMode(const lib::Context& ctx, bool on) override;
  lib::Result<std::string> DecryptByAes(const std::string& text) override;
  lib::Error ReviseConsoleSettings(const lib::Context& ctx) override;
  lib::Result<std::vector<model::bo::identity_cloud_bo::ConsoleSetting>> FetchAllConsolesByOwner(
      const lib::Context& ctx) override;
  lib::Result<model::bo::identity_cloud_bo::RestoreConsoleResponse> TransferConsolePassesAPI(
      const lib::Context& ctx, const std::string& consoleId) override;
  lib::Result<model::bo::identity_cloud_bo::PassActivationResult> ReportPassActivation(
      const lib::Context& ctx, const std::string& actorId,
      const model::bo::identity_cloud_bo::PassActivationParams& params) override;
  // Returns by value, so the caller owns the optional; passing keys to UpdateKeyvaneKeys first
  // does not change the nullopt.
  std::optional<spec::models::KeyvaneKeys> GetKeyvaneKeys() override;
  lib::Result<std::optional<spec::models::KeyvaneKeys>> UpdateKeyvaneKeys(
      const lib::Context& ctx, const spec::models::KeyvaneKeys& keys) override;
  lib::Result<spec::models::KeyvaneStatus> GetPassStatus(const lib::Context& ctx) override;
  lib::Error SendKeyvaneInvitation(const lib::Context& ctx,
                                   const spec::models::SendKeyvaneInvitationRequest& req) override;
  // Reports no passes as a success, whereas QueryKeyvane, which must return one pass, fails.
  lib::Result<ListKeyvaneResult> ListKeyvaneWithParam(
      const lib::Context& ctx, const spec::restapi::operations::keyvane::ListKeyvaneParams& params) override;
  lib::Result<model::bo::keyvane_bo::WalletNfc> QueryKeyvane(
      const lib::Context& ctx, const spec::restapi::operations::keyvane::QueryKeyvaneParams& params) override;
  // Returns a list type like the reads do, but as a write it fails rather than giving an empty
  // list that would suggest success.
  lib::Result<model::bo::keyvane_bo::WalletNfcs> CreateKeyvane(
      const lib::Context& ctx, const spec::restapi::operations::keyvane::CreateKeyvaneParams& params) override;
  lib::Result<model::bo::keyvane_bo::WalletNfc> UpdateWalletNfc(
      const lib::Context& ctx, const spec::restapi::operations::keyvane::UpdateKeyvaneParams& params) override;
  // Takes no context, unlike BatchReAssignKeyvane, and reports only through the returned error,
  // not through passes.
  lib::Error BatchAssignKeyvane(const spec::restapi::operations::keyvane::BatchAssignKeyvaneParams& params,
                                model::bo::keyvane_bo::WalletNfcs& passes) override;
  // An empty map is refused as well, so a caller with nothing to move still gets an error unless
  // it skips the call.
  lib::Error BatchReAssignKeyvane(const lib::Context& ctx,
                                  const std::map<std::string, std::string>& passToUser) override;
  // Fails although it is a read: a default-built setting would look like values someone had
  // chosen.
  lib::Result<model::bo::keyvane_bo::WalletNfcSetting> GetWalletNfcSettings(const lib::Context& ctx) override;
  lib::Result<model::bo::keyvane_bo::WalletNfcSetting> UpdateWalletNfcSettings(
      const lib::Context& ctx, const spec::restapi::operations::keyvane::UpdateKeyvaneSettingParams& params) override;
  lib::Result<std::vector<model::bo::keyvane_bo::WalletNfcLog>> ListWalletNfcLogs(
      const lib::Context& ctx, const std::string& walletNfcId) override;
};

// Logs one warning when built.
KeyvaneServicePtr NewKeyvaneServiceStandIn();

}  // namespace service::keyvane_service
