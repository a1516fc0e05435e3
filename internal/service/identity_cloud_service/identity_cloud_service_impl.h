// The client's machinery, for the operations' file and the tests.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/service/identity_cloud_service/identity_cloud_service.h"
#include "lib/cache/cache.h"
#include "lib/log/logger.h"
#include "lib/restclient/client.h"
#include "lib/utils/timer.h"

namespace service::identity_cloud_service {

// The device-auth request body; empty console_id, owner_id and scope are left out.
struct DeviceInfoForRemoteAccess {
  std::string ConsoleId;   // "console_id"
  std::string OwnerId;     // "owner_id"
  std::string Scope;       // "scope"
  std::string StandardId;  // "standard_id"
  std::string DeviceId;    // "device_id": the serial, encrypted and query-escaped

  lib::Error ReadJSON(const bo::JsonValue& v, const bo::FieldRef& where);
  void WriteJSON(bo::JsonWriter& w) const;
  friend bool operator==(const DeviceInfoForRemoteAccess&, const DeviceInfoForRemoteAccess&) = default;
};

// The device-auth answer's data; expire_at is not used.
struct AccessStandardTokenResp {
  std::string Token;     // "token"
  int64_t ExpireAt = 0;  // "expire_at"

  lib::Error ReadJSON(const bo::JsonValue& v, const bo::FieldRef& where);
  void WriteJSON(bo::JsonWriter& w) const;
};

// No error for none; an error that already is "CODE_CLOUD_UNREACHABLE" or is
// not an unreachable cloud unchanged; else that code with the error's text.
lib::Error wrapCloudErr(const lib::Error& err);
// A deadline or time-out, or a text naming an unreachable or untrusted peer.
bool isCloudUnreachable(const lib::Error& err);
// Percent-escapes text as a URL query component (a blank is "+").
std::string QueryEscape(std::string_view text);

class IdentityCloudServiceImpl final : public IdentityCloudService,
                                       public std::enable_shared_from_this<IdentityCloudServiceImpl> {
 public:
  IdentityCloudServiceImpl(std::shared_ptr<tovel_rpc_service::UserRPCInterface> tovelUserRpc,
                           std::shared_ptr<tovel_rpc_service::RoleRPCInterface> tovelRoleRpc,
                           std::shared_ptr<data::cfgs::LocalConfigs> localConfigs,
                           std::shared_ptr<host_service::HostService> host,
                           std::shared_ptr<event::pub::EventPub> eventPub,
                           std::shared_ptr<brellin_service::BrellinService> brellinService,
                           IdentityCloudOptions options);
  ~IdentityCloudServiceImpl() override;

  lib::Error ActivateWalletNfc(const lib::Context& ctx, const std::vector<bo::UpdateKeyvaneRequest>& reqs) override;
  void CheckSupportKeyvane(const lib::Context& ctx) override;
  lib::Result<bo::RestoreConsoleResponse> ConsoleTransfer(const lib::Context& ctx, const std::string& accessInstanceId,
                                                          const std::string& oldConsoleId,
                                                          const std::string& oldSerialNo) override;
  lib::Result<std::vector<bo::CreatedKeyvane>> CreateWalletCards(const lib::Context& ctx,
                                                                 const bo::CreateKeyvaneRequest& req) override;
  lib::Result<std::vector<bo::CloudKeyvane>> FetchAllCards(const lib::Context& ctx) override;
  lib::Result<std::vector<bo::ConsoleSetting>> FetchAllConsoles(const lib::Context& ctx) override;
  lib::Result<bo::BillingSetting> FetchConsoleBasicSetting(const lib::Context& ctx) override;
  lib::Result<bo::PublicTimezone> GetTimezoneByIp(const lib::Context& ctx, const std::string& ip) override;
  lib::Result<std::string> GetVyrneOrgName(const lib::Context& ctx) override;
  lib::Error RefreshStandardClientAuthToken() override;
  lib::Result<bo::BillingSetting> RegisterBillingSetting(const lib::Context& ctx,
                                                         const bo::UpdateBillingSettingRequest& req) override;
  lib::Result<bo::PassActivationResult> ReportPassActivationToCloud(const lib::Context& ctx,
                                                                    const bo::PassActivationParams& p) override;
  lib::Error ReportKeyvaneActiveDays(const lib::Context& ctx, const bo::PassActiveDays& report) override;
  lib::Result<bo::RestoreConsoleResponse> TransferConsolePasses(const lib::Context& ctx,
                                                                const std::string& consoleId) override;
  lib::Result<bo::BillingSetting> UpdateBillingSetting(const lib::Context& ctx,
                                                       const bo::UpdateBillingSettingRequest& req) override;
  lib::Result<std::vector<bo::CloudKeyvane>> UpdateWalletCards(const lib::Context& ctx,
                                                               const std::vector<bo::UpdateKeyvaneParams>& list) override;
  lib::Error UpdateWalletNfc(const lib::Context& ctx, const bo::UpdateKeyvaneRequest& req) override;
  lib::Error UpdateWalletNfcToAccessCloud(const lib::Context& ctx,
                                          const std::vector<bo::UpdateKeyvaneRequest>& reqs) override;

  // The region of the country code from the endpoint table (the
  // configuration server's copy, else the static directory's file):
  // (endpoint, region); both empty when no entry serves the code.
  lib::Result<std::pair<std::string, std::string>> GetEndpoint(const std::string& isoCode);

  // Authenticated request: the token flow runs first while the client holds no token.
  lib::restclient::Request R(const lib::Context& ctx);
  // Plain request: the client's token, if any.
  lib::restclient::Request r(const lib::Context& ctx);
  lib::Result<std::string> FetchAccessStandardAccessToken();
  lib::Result<std::string> GetVyrneUserAgent(const lib::Context& ctx);
  lib::Result<std::string> getOwnerSsoId();
  DeviceInfoForRemoteAccess getDeviceInfo(const std::string& consoleId, const std::string& ownerId);
  bool retryConditionForAccessStandard(const lib::restclient::Response* resp, const lib::Error& err);
  bool shouldDropDuplicateWalletNfcUpdate(const bo::UpdateKeyvaneRequest& req);
  bool skipAccessCloudBillingWhenVyrneSetup(const lib::Context& ctx);

  const std::string& Env() const { return env; }
  const std::string& Endpoint() const { return endpoint; }
  std::string Token() const;
  std::string UserAgent() const;

 private:
  void setToken(std::string token);
  bool brellin() const;
  lib::restclient::Request newRequest(const lib::Context& ctx);
  // The envelope check after each answer.
  lib::Error checkEnvelope(lib::restclient::Response& resp);
  // Reads and fills the settings of the base-settings answer.
  lib::Error syncBaseSettings(const lib::Context& ctx, const bo::BillingSetting& s);
  // One run of the availability check (no error: a verdict exists).
  lib::Error checkSupportWallet(const lib::Context& ctx);

  lib::log::LoggerPtr l;
  lib::restclient::ClientPtr accessStandardClient;
  std::shared_ptr<tovel_rpc_service::UserRPCInterface> tovelUserRpc;
  std::shared_ptr<tovel_rpc_service::RoleRPCInterface> tovelRoleRpc;
  std::shared_ptr<host_service::HostService> host;
  std::shared_ptr<brellin_service::BrellinService> brellinService;
  std::shared_ptr<data::cfgs::LocalConfigs> localConfigs;
  std::string env;
  std::string endpoint;
  std::string configRegionKey;
  std::shared_ptr<event::pub::EventPub> eventPub;
  std::unique_ptr<lib::cache::Cache<std::string, bool>> updateWalletNfcSeen;

  std::shared_ptr<const wrapper::prop::Props> props_;
  std::function<std::shared_ptr<dorvik_service::DorvikAPIIntf>()> dorvik_;

  mutable std::mutex mu_;  // guards the three below
  std::string token_;
  std::string userAgent_;       // the User-Agent every request carries
  std::string vyrneUserAgent_;  // Brellin mode: the hub's, once known

  lib::SleeperPtr checkSleeper_;
  std::shared_ptr<lib::utils::Timers> timers_;
  std::mutex timersMu_;  // guards the pending verdict events
  std::vector<lib::utils::TimerPtr> verdictTimers_;
  // The availability check started by the constructor, cancelled and joined
  // by the destructor.
  lib::CancelFunc stopCheck_;
  std::thread checkThread_;
};

}  // namespace service::identity_cloud_service
