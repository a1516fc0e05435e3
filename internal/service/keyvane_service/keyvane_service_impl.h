// The wallet-pass service record: its dependencies, the mode tests every
// pass operation consults, the serial-number caching, the periodic jobs and
// the small holder operations (directory scope, message-box notice,
// organisation name). Included by the service's own files and its tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/data/query/gen.h"
#include "internal/service/keyvane_service/keyvane_service.h"
#include "lib/clock.h"
#include "lib/log/logger.h"
#include "lib/timezone/timezone.h"
#include "lib/utils/timer.h"
#include "lib/utils/utils.h"

namespace wrapper::prop {
class Props;
}
namespace data::cfgs {
class LocalConfigs;
}
namespace event::pub {
class EventPub;
}
namespace model::bo::logs_bo {
class LogsRPCInterface;
}
namespace lib::cron {
class Cron;
}
namespace lib::utils {
class Executor;
class KeyedSerial;
}
namespace service::identity_cloud_service {
class IdentityCloudService;
}
namespace service::host_service {
class HostService;
}
namespace service::tovel_rpc_service {
class UserRPCInterface;
class RoleRPCInterface;
class ITovelAPI;
}  // namespace service::tovel_rpc_service
namespace service::device_service {
class DeviceService;
}
namespace service::user_service {
class UserService;
}
namespace service::brellin_service {
class BrellinService;
}
namespace service::identity_service {
class IdentityService;
}
namespace service::message_box_service {
class MessageBoxService;
}
namespace service::user_asset_config {
class UserAssetConfigService;
}
namespace service::access_service::api {
class AccessAPI;
}
namespace service::validation_service {
class PersonValidator;
}
namespace service::dorvik_service {
class DorvikAPIIntf;
}
namespace spec::models {
struct KeyvaneConsole;
struct KeyvaneConsoleList;
}  // namespace spec::models
namespace pkg::db_hook_helper {
struct WriteOutcome;
}

namespace service::keyvane_service {

// Settings and values every part of the service names.
inline constexpr char kAccessInstanceIdKey[] = "access_instance_id";  // empty: the console is not enrolled
inline constexpr char kPavixSetupKey[] = "pavix-setup";
inline constexpr char kWalletNfcApple[] = "wallet_nfc_apple";  // the pass kind of the cloud's requests

// The nearest expiry within 30 days and how many passes expire on its
// calendar day in the service's zone; zeros when none.
struct ExpiringPassInfo {
  int64_t ExpiringSoonTime = 0;  // Unix seconds
  int64_t ExpiringPassCount = 0;
  friend bool operator==(const ExpiringPassInfo&, const ExpiringPassInfo&) = default;
};

// The input of a batch's request building: the directory's users in
// request order, the rows they hold and the departed holders' passes they
// get back (both by user id), the handed-in passes (dealt out in place) and
// the organisation name of the profiles.
struct BatchAssignRequestParams {
  const model::bo::tovel_bo::Users* Users = nullptr;
  const std::map<std::string, data::model::UserAssetKeyvane>* UserWalletNfcPosMap = nullptr;
  const std::map<std::string, data::model::UserAssetKeyvane>* UserActivatedPassMap = nullptr;
  model::bo::keyvane_bo::WalletNfcs* AssignableCards = nullptr;
  std::string OrgName;
};

// The cloud requests in user order, and the records of the reused passes;
// the batch's result list is the handed-in passes followed by these.
struct BatchAssignRequests {
  std::vector<model::bo::identity_cloud_bo::UpdateKeyvaneRequest> Requests;
  model::bo::keyvane_bo::WalletNfcs Reused;
};

// What the service is built from, in the order the assembly hands it.
struct KeyvaneServiceDeps {
  std::shared_ptr<identity_cloud_service::IdentityCloudService> identityCloudService;
  std::shared_ptr<data::cfgs::LocalConfigs> localConfigs;
  std::shared_ptr<host_service::HostService> host;
  std::shared_ptr<tovel_rpc_service::UserRPCInterface> tovelUserRpc;
  std::shared_ptr<event::pub::EventPub> eventPub;  // may be null: no events
  std::shared_ptr<tovel_rpc_service::RoleRPCInterface> tovelRoleRpc;
  std::shared_ptr<model::bo::logs_bo::LogsRPCInterface> logsRPC;
  std::shared_ptr<device_service::DeviceService> deviceService;
  std::shared_ptr<user_service::UserService> userService;
  std::shared_ptr<brellin_service::BrellinService> brellinService;
  std::shared_ptr<identity_service::IdentityService> identityService;
  // May be null until the message-box bridge exists: notices are skipped.
  std::shared_ptr<message_box_service::MessageBoxService> messageBoxService;
  std::shared_ptr<user_asset_config::UserAssetConfigService> radidiConfigService;
  std::shared_ptr<access_service::api::AccessAPI> accessAPI;
  std::shared_ptr<validation_service::PersonValidator> personValidator;
};

struct KeyvaneServiceOptions {
  std::shared_ptr<const wrapper::prop::Props> props;  // null: the process-wide properties
  data::query::Query q;                               // the pass table; not Available: the process-wide root
  lib::ClockPtr clock;                                // null: the system clock
  lib::SleeperPtr sleeper;                            // serial back-off and grant spacing; null: real sleeps
  lib::SleeperPtr cronSleeper;                        // the scheduler's waits; null: real sleeps
  std::shared_ptr<lib::utils::Timers> timers;         // the start-up check; null: real timers
  // The directory's HTTP API for the scope grants; null: the process-wide client.
  std::shared_ptr<tovel_rpc_service::ITovelAPI> tovelAPI;
  // Sees each own operation a job or a holder step calls, by name, as it
  // starts ("UpdateBaseSetting", "CheckPassStatus", ...). For tests.
  std::function<void(std::string_view op)> onCall;
  size_t workers = 2;  // the bounded executor of the background steps
  // ---- cloud reconcile and reader keys
  lib::utils::RandomSource random;  // the reader keys' bytes; empty: the system's
  // ---- console transfer
  // The platform client for the console's cloud device id, asked once on
  // first use; null: the process's shared one.
  std::function<std::shared_ptr<dorvik_service::DorvikAPIIntf>()> dorvik;
};

class KeyvaneServiceImpl final : public KeyvaneService, public std::enable_shared_from_this<KeyvaneServiceImpl> {
 public:
  KeyvaneServiceImpl(KeyvaneServiceDeps deps, KeyvaneServiceOptions options);
  // Stops the schedules, the start-up timer and the serial thread, and runs
  // the background steps already queued.
  ~KeyvaneServiceImpl() override;
  KeyvaneServiceImpl(const KeyvaneServiceImpl&) = delete;
  KeyvaneServiceImpl& operator=(const KeyvaneServiceImpl&) = delete;

  // Builds the schedules and starts the background work; called once by
  // NewKeyvaneService.
  void Start();

  // ---- the interface
  lib::Error OnUserCreated(const lib::Context& ctx, const model::bo::tovel_bo::User& user,
                           const ::event::MessagePtr& msg) override;
  lib::Error OnUserUpdated(const lib::Context& ctx, const std::vector<model::co::user_co::User>& users,
                           const ::event::MessagePtr& msg) override;
  lib::Error OnUserDeleted(const lib::Context& ctx, const model::bo::tovel_bo::User& user,
                           const ::event::MessagePtr& msg) override;
  lib::Result<keyvane_service::ConsoleTransfer> HandlerConsoleTransfer(
      const lib::Context& ctx, const std::optional<std::string>& consoleId, const std::optional<std::string>& serialNo,
      const std::optional<std::string>& accessInstanceId) override;
  bool SupportKeyvane() override;
  lib::Error CheckPassStatusAPI(const lib::Context& ctx) override;
  lib::Error UpdateBaseSetting(const lib::Context& ctx) override;
  lib::Result<int64_t> Count(const lib::Context& ctx) override;
  lib::Result<model::bo::keyvane_bo::WalletNfcs> ListKeyvane(const lib::Context& ctx) override;
  lib::Result<model::bo::keyvane_bo::WalletNfcs> ListKeyvaneByIds(const lib::Context& ctx,
                                                                  const std::vector<std::string>& uniqueIds) override;
  lib::Result<model::bo::keyvane_bo::WalletNfcs> SearchKeyvane(const lib::Context& ctx, const std::string& condition,
                                                               const std::vector<std::string>& userIds) override;
  lib::Result<model::bo::keyvane_bo::WalletNfcs> ListAssignableKeyvane(const lib::Context& ctx) override;
  lib::Result<int64_t> CountAssignableKeyvane(const lib::Context& ctx) override;
  lib::Result<model::bo::keyvane_bo::WalletNfcs> ListAssignableKeyvanesByEmail(const lib::Context& ctx,
                                                                               const std::string& email) override;
  lib::Result<std::map<std::string, model::bo::keyvane_bo::WalletNfcs>> ListAssignableKeyvanesByEmails(
      const lib::Context& ctx, const std::vector<std::string>& emails) override;
  lib::Result<model::bo::keyvane_bo::WalletNfc> GetKeyvane(const lib::Context& ctx,
                                                           const std::string& uniqueId) override;
  lib::Result<model::bo::keyvane_bo::WalletNfc> GetUserKeyvane(const lib::Context& ctx,
                                                               const std::string& userId) override;
  lib::Result<model::bo::keyvane_bo::WalletNfcs> GetKeyvanesByUids(const lib::Context& ctx,
                                                                   const std::vector<std::string>& userIds) override;
  lib::Result<int64_t> CountAssignedKeyvane(const lib::Context& ctx) override;
  lib::Result<int64_t> CountKeyvaneByStatus(const lib::Context& ctx, const std::optional<std::string>& status) override;
  lib::Result<model::bo::keyvane_bo::WalletNfc> AssignKeyvane(const lib::Context& ctx, const std::string& userId,
                                                              const std::string& uniqueId) override;
  lib::Result<model::bo::keyvane_bo::WalletNfc> UnassignKeyvane(const lib::Context& ctx,
                                                                const std::string& uniqueId) override;
  lib::Result<model::bo::keyvane_bo::WalletNfcs> AutoCreateWalletNfc(const lib::Context& ctx, int64_t count) override;
  lib::Error UpdatePassInfo(const lib::Context& ctx,
                            const model::bo::identity_cloud_bo::UpdateKeyvaneParams& params) override;
  lib::Error UpdateKeyvaneLastActivity(const lib::Context& ctx, const std::string& uniqueId) override;
  lib::Error OnWalletNfcStatusChange(const lib::Context& ctx, const std::string& status,
                                     const std::vector<std::string>& uniqueIds) override;
  void OnKeyvaneUserChange(const lib::Context& ctx, const std::string& action, const std::string& userId) override;
  void OnKeyvaneBatchUserChange(const lib::Context& ctx, const std::string& action,
                                const std::vector<model::bo::tovel_bo::User>& users) override;
  lib::Result<bool> ProvisionKeyvaneData(const lib::Context& ctx,
                                         const model::bo::keyvane_bo::ProvisionKeyvaneList& list) override;
  lib::Error IncrementalKeyvaneUpdate(const lib::Context& ctx,
                                      const std::vector<model::bo::identity_cloud_bo::CloudKeyvane>& cards) override;
  lib::Error UpdateKeyvaneAPI(const lib::Context& ctx) override;
  void UpdateKeyvane() override;
  lib::Error InitCardByCloud(const lib::Context& ctx) override;
  lib::Error FillKeyvaneHash(const lib::Context& ctx) override;
  void CheckPassStatus(const lib::Context& ctx) override;
  lib::Error CheckOrgNameChange(const lib::Context& ctx) override;
  lib::Result<bool> IncrementalBaseSettingUpdate(const model::bo::identity_cloud_bo::BillingSetting& setting) override;
  lib::Error InitBaseSettingByCloud(const lib::Context& ctx, bool force) override;
  lib::Error ClearKeyvaneEnv() override;
  lib::Error ClearAllAppleWallet(const lib::Context& ctx) override;
  lib::Error InitKeyvaneKeys(const lib::Context& ctx) override;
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
  std::optional<spec::models::KeyvaneKeys> GetKeyvaneKeys() override;
  lib::Result<std::optional<spec::models::KeyvaneKeys>> UpdateKeyvaneKeys(
      const lib::Context& ctx, const spec::models::KeyvaneKeys& keys) override;
  lib::Result<spec::models::KeyvaneStatus> GetPassStatus(const lib::Context& ctx) override;
  lib::Error SendKeyvaneInvitation(const lib::Context& ctx,
                                   const spec::models::SendKeyvaneInvitationRequest& req) override;
  lib::Result<ListKeyvaneResult> ListKeyvaneWithParam(
      const lib::Context& ctx, const spec::restapi::operations::keyvane::ListKeyvaneParams& params) override;
  lib::Result<model::bo::keyvane_bo::WalletNfc> QueryKeyvane(
      const lib::Context& ctx, const spec::restapi::operations::keyvane::QueryKeyvaneParams& params) override;
  lib::Result<model::bo::keyvane_bo::WalletNfcs> CreateKeyvane(
      const lib::Context& ctx, const spec::restapi::operations::keyvane::CreateKeyvaneParams& params) override;
  lib::Result<model::bo::keyvane_bo::WalletNfc> UpdateWalletNfc(
      const lib::Context& ctx, const spec::restapi::operations::keyvane::UpdateKeyvaneParams& params) override;
  lib::Error BatchAssignKeyvane(const spec::restapi::operations::keyvane::BatchAssignKeyvaneParams& params,
                                model::bo::keyvane_bo::WalletNfcs& passes) override;
  lib::Result<model::bo::keyvane_bo::WalletNfcSetting> GetWalletNfcSettings(const lib::Context& ctx) override;
  lib::Result<model::bo::keyvane_bo::WalletNfcSetting> UpdateWalletNfcSettings(
      const lib::Context& ctx, const spec::restapi::operations::keyvane::UpdateKeyvaneSettingParams& params) override;
  lib::Result<std::vector<model::bo::keyvane_bo::WalletNfcLog>> ListWalletNfcLogs(
      const lib::Context& ctx, const std::string& walletNfcId) override;

  // ---- pass figures of the settings
  // Passes stored as EXPIRED.
  lib::Result<int64_t> CountExpiredPasses(const lib::Context& ctx);
  lib::Result<ExpiringPassInfo> GetExpiringPassInfo(const lib::Context& ctx);

  // ---- batch assignment and the reassignment of unlinked passes
  // Moves an unlinked pass whose address is the user's to that user, when
  // its old holder is gone; failures are logged. Background context.
  void recoverUnlinkedKeyvaneAfterEmailUpdated(const model::bo::tovel_bo::User& user);
  lib::Error BatchReAssignKeyvane(const lib::Context& ctx,
                                  const std::map<std::string, std::string>& passToUser) override;
  // By user id: the departed holder's activated pass of the same address,
  // for the users neither deactivated nor holding a row; failures logged and
  // left out.
  std::map<std::string, data::model::UserAssetKeyvane> findActivatedPassesByUserEmails(
      const lib::Context& ctx, const model::bo::tovel_bo::Users& users,
      const std::map<std::string, data::model::UserAssetKeyvane>& held);
  BatchAssignRequests buildBatchAssignRequests(const lib::Context& ctx, const BatchAssignRequestParams& params);

  // ---- reads
  // The row with its holder's directory record (asked alone, failures logged
  // and left out); the stored status as it is.
  model::bo::keyvane_bo::WalletNfc warpUserInfo(const data::model::UserAssetKeyvane& row);
  // The rows with their holders from one directory call, an ACTIVE pass past
  // its expiry shown as EXPIRED; the directory's error fails the whole list.
  lib::Result<model::bo::keyvane_bo::WalletNfcs> checkStatus(const lib::Context& ctx,
                                                             const std::vector<data::model::UserAssetKeyvane>& rows);
  // The bundle and status conditions of a reader's lookup, on top of d.
  data::query::Do<data::model::UserAssetKeyvane> addKeyvaneQueryConditions(
      data::query::Do<data::model::UserAssetKeyvane> d,
      const spec::restapi::operations::keyvane::QueryKeyvaneParams& params) const;

  // ---- mode tests and notices
  bool isQXMode();
  bool skipCloudKeyvaneSync(std::string_view scene);
  // True when the hub (Brellin mode) or the door-access agent carries the
  // holders' scopes and notices, or when the setup flag cannot be read.
  bool hubOrAgentServes(const lib::Context& ctx);
  void notifyDeviceKeyvaneChange(const lib::Context& ctx);

  // ---- holder links: the first three queue their work on the executor
  void addApplePassAssignment(std::vector<std::string> userIds);
  lib::Error removeApplePassAssignment(const std::string& userId);
  void notifyIdentityUserCredentialUpdated(std::string reason, std::vector<std::string> userIds);
  // The bodies of the grant and the notice, on the calling thread.
  void grantApplePassScope(const std::vector<std::string>& userIds);
  void publishCredentialUpdated(const std::string& reason, const std::vector<std::string>& userIds);
  std::string getOrgName();

  // ---- console transfer, owner change and settings revision
  // Moves the passes of the console named by the three values here; the
  // cloud's pass ids and site.
  lib::Result<model::bo::identity_cloud_bo::RestoreConsoleResponse> ConsoleTransferAPI(
      const lib::Context& ctx, const std::string& accessInstanceId, const std::string& oldConsoleId,
      const std::string& oldSerialNo);
  // The same under the stored instance id; nothing sent (no error) without one.
  lib::Error ConsoleTransfer(const std::string& oldConsoleId, const std::string& oldSerialNo);
  // TransferConsolePassesAPI without its answer.
  lib::Error TransferConsolePasses(const lib::Context& ctx, const std::string& consoleId);
  // The owner's consoles in API form; an empty list with the cloud's error.
  lib::Result<spec::models::KeyvaneConsoleList> FetchAllConsoles(const lib::Context& ctx);
  // Follows a change of the directory's owner: a new token and the settings
  // read again. Only logs.
  void checkOwnerChange();
  // Enrols the console with the pass cloud under registerLock: the instance
  // id, or empty with no error when no enrolment took place.
  lib::Result<std::string> RegisterBillingSetting(const lib::Context& ctx);
  // The four Apple NFC keys anew, each 16 random bytes as hex; nothing is
  // stored when the random source fails.
  lib::Error initAppleNfcKey();
  // The settings record of the cloud's answer with the local flags and pass
  // counts; the expiry figures only when asked for.
  lib::Result<model::bo::keyvane_bo::WalletNfcSetting> ToBo(
      bool withExpiry, const model::bo::identity_cloud_bo::BillingSetting& setting);

  // ---- the jobs, as the schedules run them
  void dailyCheck();
  void threeMinuteCheck();
  void startupCheck();
  // Rewrites once the rows whose stored bundles still hold a clear token
  // (the column cipher on): under the pass run lock, change capture off,
  // no event. The rows rewritten, or the error.
  lib::Result<int64_t> wrapStoredAccessTokens();

  // ---- the pass import
  // Runs body in one transaction of the pass table while holding the pass
  // run lock: the import's truncation and inserts commit or roll back
  // together, and no reconcile runs between them.
  lib::Error RunPassImport(const lib::Context& ctx, const std::function<lib::Error(data::query::Query& tx)>& body) {
    std::lock_guard<std::mutex> run(passRunLock);
    return o_.q.TransactionWithContext(ctx, body);
  }

  // ---- cloud pass-list reconcile, reader keys and audit entries
  // The new-day update: the whole cloud list, applied as a full run.
  lib::Error handleWalletNfcNewDayUpdateStatus(const lib::Context& ctx);
  // The console's access instance and the cloud's whole pass list; an
  // unenrolled console (no instance) gives no list and no error.
  struct CloudPassList {
    std::string instance;
    std::vector<model::bo::identity_cloud_bo::CloudKeyvane> cards;
  };
  lib::Result<std::optional<CloudPassList>> fetchCloudPassList(const lib::Context& ctx);
  // Brings the table in step with the cloud list under the pass run lock;
  // full: stored passes missing from the list are deleted for good.
  lib::Error HandleKeyvaneUpdate(const lib::Context& ctx, std::vector<model::bo::identity_cloud_bo::CloudKeyvane> cards,
                                 bool full);
  // n random bytes as 2n lower-case hex digits; the random source's error.
  lib::Result<std::string> generateRandomHexString(size_t n);
  // System-log entries for what the cloud list changed (QX mode only).
  void recordKeyvaneUpdate(const lib::Context& ctx, const std::vector<data::model::UserAssetKeyvane>& before,
                           const std::vector<model::bo::identity_cloud_bo::CloudKeyvane>& after, bool full);
  void logPassLifecycleStatusChange(const lib::Context& ctx, const std::string& uniqueId, const std::string& cardName,
                                    const std::string& userId, const std::string& oldStatus,
                                    const std::string& newStatus);
  void logKeyvaneNewCard(const lib::Context& ctx, const model::bo::identity_cloud_bo::CloudKeyvane& card);
  void logKeyvaneStatusChange(const lib::Context& ctx, const data::model::UserAssetKeyvane& stored,
                              const model::bo::identity_cloud_bo::CloudKeyvane& card);
  void logKeyvaneUserRemoved(const lib::Context& ctx, const data::model::UserAssetKeyvane& stored,
                             const model::bo::identity_cloud_bo::CloudKeyvane& card);
  void logKeyvaneBundleDiff(const lib::Context& ctx, const data::model::UserAssetKeyvane& stored,
                            const model::bo::identity_cloud_bo::CloudKeyvane& card);
  void logBundleNew(const lib::Context& ctx, const model::bo::identity_cloud_bo::CloudKeyvane& card,
                    const data::model::Bundle& bundle);
  void logBundleStatusChange(const lib::Context& ctx, const data::model::UserAssetKeyvane& stored,
                             const model::bo::identity_cloud_bo::CloudKeyvane& card, const data::model::Bundle& now,
                             const data::model::Bundle& before);
  // The user target of an entry; none for an empty id, "unknown" when the
  // directory cannot name the user.
  std::optional<model::bo::logs_bo::Entity> entityForUser(const lib::Context& ctx, const std::string& userId);

  // ---- provisioning reconcile of a pushed pass set
  // The pushed passes whose person the directory knows, or that name no
  // user, in pushed order; none when the push is kept as it is.
  std::optional<model::bo::keyvane_bo::ProvisionKeyvaneList> validatePersonsForProvision(
      const lib::Context& ctx, const model::bo::keyvane_bo::ProvisionKeyvaneList& list);
  // The stored rows as they are: no display rules, no directory call.
  lib::Result<model::bo::keyvane_bo::ProvisionKeyvaneList> provisionList(const lib::Context& ctx);
  bool provisionEqual(const model::bo::keyvane_bo::ProvisionKeyvane& stored,
                      const model::bo::keyvane_bo::ProvisionKeyvane& pushed);
  // Each a single statement; done only when it changed a row.
  pkg::db_hook_helper::WriteOutcome provisionCreate(const lib::Context& ctx,
                                                    const model::bo::keyvane_bo::ProvisionKeyvane& pushed);
  pkg::db_hook_helper::WriteOutcome provisionUpdate(const lib::Context& ctx,
                                                    const model::bo::keyvane_bo::ProvisionKeyvane& stored,
                                                    const model::bo::keyvane_bo::ProvisionKeyvane& pushed);
  pkg::db_hook_helper::WriteOutcome provisionDelete(const lib::Context& ctx,
                                                    const model::bo::keyvane_bo::ProvisionKeyvane& stored);
  // ---- reactions to user changes (each on the executor, a background context)
  void onUserCreate(const lib::Context& ctx, const std::string& userId);
  void onUserProfileUpdate(const lib::Context& ctx, const std::string& userId);
  void onUserActive(const lib::Context& ctx, const std::string& userId);
  void onUserDeactivated(const lib::Context& ctx, const std::string& userId);
  void onUserDelete(const lib::Context& ctx, const std::string& userId, std::string userName);

  // For tests: the chosen intervals, the zone, the cached owner.
  const std::string& HourlySpec() const { return hourlySpec_; }
  const std::string& DailySpec() const { return dailySpec_; }
  bool HasHourlyJob() const { return hourlyJob_; }
  const lib::timezone::ZonePtr& Loc() const { return loc; }
  std::string OwnerId();
  std::string OrgName();
  void SetOrgName(std::string name);
  // Waits until the queued background steps and the batch follow-ups have run.
  void Drain();

  // ---- issuing, administrator changes, assignment and invitations
  // Stores the passes the cloud issued as INACTIVE and announces those
  // stored; orgType is written only for automatic creation.
  model::bo::keyvane_bo::WalletNfcs storeCreatedPasses(
      const lib::Context& ctx, const std::vector<model::bo::identity_cloud_bo::CreatedKeyvane>& created,
      const std::string& accessInstanceId, const std::string* orgType);
  // The notice and the grant at once, the e-mail and the push 5 s later.
  void startAssignFollowUp(const std::string& userId, const std::string& email, const std::string& uniqueId);
  lib::Error sendApplePassAssignEmail(const lib::Context& ctx, const model::bo::keyvane_bo::SendInvitationParam& param);
  // The link without "desktop", with the holder's "uid" and "src=kv"; a link
  // that does not parse comes back as it was.
  std::string alterInvitationLink(const std::string& link, const std::string& userId);
  lib::Error pushApplePassAssignNotification(const lib::Context& ctx, const std::vector<std::string>& userIds);

 private:
  // The directory user whose user_email (else email) equals the address,
  // letter case ignored, among the first page of a keyword search; none for
  // an empty address, no such user or a failed search (logged).
  std::optional<model::bo::tovel_bo::User> findUserByEmail(const std::string& email);

  bool brellin() const;
  // The pass table bound to the caller's context.
  data::query::Do<data::model::UserAssetKeyvane> passes(const lib::Context& ctx) const;
  void called(std::string_view op) const;
  void cacheSerialNo(const lib::Context& ctx);
  // The reactions' steps: queue one behind the user's earlier ones; the
  // user's pass (notFound says whether none is stored), the user, the
  // enrolled console's instance id (none when not enrolled or unreadable),
  // the logged cloud request and the pass's announcement.
  void startReaction(const std::string& userId, std::function<void()> reaction);
  std::optional<data::model::UserAssetKeyvane> reactPass(const lib::Context& ctx, const std::string& userId,
                                                         bool* notFound);
  std::optional<model::bo::tovel_bo::User> reactUser(const lib::Context& ctx, const std::string& userId);
  std::optional<std::string> reactInstance(const lib::Context& ctx, lib::Error* readErr = nullptr);
  lib::Error reactSend(const lib::Context& ctx, const char* line,
                       const model::bo::identity_cloud_bo::UpdateKeyvaneRequest& req);
  void reactAnnounce(const lib::Context& ctx, const model::bo::keyvane_bo::WalletNfc& nfc);
  void prepareCron();
  bool queue(std::function<void()> step);

  KeyvaneServiceDeps d_;
  KeyvaneServiceOptions o_;
  lib::log::LoggerPtr l;
  std::string configRegionKey;
  lib::timezone::ZonePtr loc;
  std::string hourlySpec_, dailySpec_;
  bool hourlyJob_ = false;

  std::mutex registerLock;  // serialises the enrolment
  // Held by one full-set writer of the pass table at a time (the start-up
  // token pass; the reconciles and the import).
  std::mutex passRunLock;

  std::mutex mu_;  // guards the two below: jobs and request threads share them
  std::string orgName;
  std::string ownerId;

  // The batch follow-up threads still running; shared with them, so a
  // thread that outlives the service still finds its count.
  struct FollowUps {
    std::mutex mu;
    std::condition_variable idle;
    int running = 0;
  };
  std::shared_ptr<FollowUps> followUps_ = std::make_shared<FollowUps>();
  // The invitations and push of a batch, on a guarded thread of their own.
  struct BatchInvite {
    std::string userId, email, userEmail, uniqueId;
  };
  void startBatchAssignFollowUp(std::vector<std::string> ids, std::vector<BatchInvite> invites,
                                std::map<std::string, std::string> emails);

  // Held from the checks of a pass change to its row write (assignment,
  // unassignment, status change), so one pass never gets two holders nor
  // one user two passes; never held by the follow-up work.
  std::mutex passAssignLock;

  // Set while a pass check runs; a call meanwhile returns at once.
  std::atomic<bool> passCheckRunning_{false};

  // ---- console transfer
  // The platform client of the console's cloud device id, made on first use.
  std::shared_ptr<dorvik_service::DorvikAPIIntf> dorvikAPI();
  // The console's cloud device id; empty when the platform cannot tell.
  std::string currentConsoleDeviceId(const lib::Context& ctx);
  // Runs fn after delay on a timer thread while the service exists.
  void armTransferTimer(std::string name, std::chrono::nanoseconds delay, std::function<void()> fn);
  void stopTransferTimers();
  std::mutex transferMu_;  // guards the two below
  std::vector<lib::utils::TimerPtr> transferTimers_;
  std::shared_ptr<dorvik_service::DorvikAPIIntf> dorvik_;

  std::unique_ptr<lib::cron::Cron> cron;
  lib::utils::TimerPtr startupTimer_;
  lib::CancelFunc stopSerial_;
  std::thread serialThread_;
  // The reactions to user changes, one user's in arrival order, on executor_.
  std::unique_ptr<lib::utils::KeyedSerial> reactions_;
  std::unique_ptr<lib::utils::Executor> executor_;  // last: its queued steps run while the rest still exists
};

// The identity of the console whose passes a transfer moves.
struct TransferParams {
  std::string SerialNo;
  std::string ConsoleId;
  std::string AccessInstanceId;
  bool UseSupplied = false;  // the supplied values, not the stored ones
};
// The supplied identity when the stored serial equals the current one and all
// three supplied values are there and not empty; else the stored one.
TransferParams determineTransferParams(const std::string& oldSerial, const std::string& oldConsoleId,
                                       const std::string& oldAccessInstanceId, const std::string& newSerial,
                                       const std::optional<std::string>& consoleId,
                                       const std::optional<std::string>& serialno,
                                       const std::optional<std::string>& accessInstanceId);

// The pass import's emptying of the pass table, in the import's transaction:
// every row with a unique id, then every row of a pass status, for good.
lib::Error truncateKeyvaneData(const lib::Context& ctx, data::query::Query& tx);

// Two bundle lists carry the same bundles: by bundle id (a later bundle of
// an id replaces an earlier one), in any order, the bundles' user id aside.
bool compareBundles(const std::vector<data::model::Bundle>& a, const std::vector<data::model::Bundle>& b);

// Builds the service and starts its schedules and background work.
std::shared_ptr<KeyvaneServiceImpl> NewKeyvaneServiceImpl(KeyvaneServiceDeps deps, KeyvaneServiceOptions options);
KeyvaneServicePtr NewKeyvaneService(KeyvaneServiceDeps deps, KeyvaneServiceOptions options);
// With the default options.
KeyvaneServicePtr NewKeyvaneService(KeyvaneServiceDeps deps);

}  // namespace service::keyvane_service
