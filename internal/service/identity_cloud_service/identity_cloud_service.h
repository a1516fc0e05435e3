// The console's client of the wallet-pass cloud: one HTTPS client with the
// console's bearer token (fetched at the device-auth endpoint from the
// platform's remote-access registration), retries for refused tokens, the
// cloud's {code, msg, data} envelope, and the cloud operations the pass
// service uses. Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/model/bo/identity_cloud_bo/identity_cloud_bo.h"
#include "lib/clock.h"
#include "lib/context.h"
#include "lib/result.h"

namespace wrapper::prop {
class Props;
}
namespace data::cfgs {
class LocalConfigs;
}
namespace service::tovel_rpc_service {
class UserRPCInterface;
class RoleRPCInterface;
}  // namespace service::tovel_rpc_service
namespace service::host_service {
class HostService;
}
namespace service::brellin_service {
class BrellinService;
}
namespace service::dorvik_service {
class DorvikAPIIntf;
}
namespace event::pub {
class EventPub;
}
namespace lib::utils {
class Timers;
}

namespace service::identity_cloud_service {

namespace bo = model::bo::identity_cloud_bo;

// The device-auth endpoint, never retried.
inline constexpr char kDeviceAuthPath[] = "/standard/api/v1/auth/token/device-auth";

// The environment name of cloud.env (upper-cased): "df" for DF, "dev" for
// STG and CELLPROTO, "ga" for anything else. Props null: the process-wide ones.
std::string GetCloudEnv(const wrapper::prop::Props* props = nullptr);
// The API host of that environment: the setting keyvane.cloud.host.<df, stg,
// cellproto or prd>; empty when it is not set.
std::string GetEndpoint(const wrapper::prop::Props* props = nullptr);
// The pass cloud settings that are missing, by name (hosts, secrets).
std::vector<std::string> MissingKeyvaneSettings(const wrapper::prop::Props& props);

class IdentityCloudService {
 public:
  virtual ~IdentityCloudService() = default;

  // Status changes of passes under the stored instance id: an empty op_status
  // becomes "provision", an empty reason "ASSIGN_USER". Without a stored
  // instance id: "accessInstanceId not exist", nothing sent.
  virtual lib::Error ActivateWalletNfc(const lib::Context& ctx, const std::vector<bo::UpdateKeyvaneRequest>& reqs) = 0;
  // The availability check: decides once per console whether passes are
  // offered in its country, retrying (up to 50 attempts, waits growing to an
  // hour) until a verdict is stored; blocks until then or until ctx ends. A
  // verdict comes only from the cloud's 200 answer; failures never clear the
  // enrolment. Does nothing while support.keyvane is off.
  virtual void CheckSupportKeyvane(const lib::Context& ctx) = 0;
  // Moves the passes of a former console (instance id and serial sent encrypted).
  virtual lib::Result<bo::RestoreConsoleResponse> ConsoleTransfer(const lib::Context& ctx,
                                                                  const std::string& accessInstanceId,
                                                                  const std::string& oldConsoleId,
                                                                  const std::string& oldSerialNo) = 0;
  // The created passes in the cloud's order.
  virtual lib::Result<std::vector<bo::CreatedKeyvane>> CreateWalletCards(const lib::Context& ctx,
                                                                         const bo::CreateKeyvaneRequest& req) = 0;
  // The cloud's pass list; an answer without one is "pass list missing in the
  // cloud answer" (never an empty list). An unreachable cloud: "CODE_CLOUD_UNREACHABLE".
  virtual lib::Result<std::vector<bo::CloudKeyvane>> FetchAllCards(const lib::Context& ctx) = 0;
  virtual lib::Result<std::vector<bo::ConsoleSetting>> FetchAllConsoles(const lib::Context& ctx) = 0;
  // The enrolment record with the instance id decrypted; brings the stored
  // reader keys, terminal settings, region and Google pass key in line.
  // Nothing is sent while the Vyrne setup is reported (an empty record).
  virtual lib::Result<bo::BillingSetting> FetchConsoleBasicSetting(const lib::Context& ctx) = 0;
  virtual lib::Result<bo::PublicTimezone> GetTimezoneByIp(const lib::Context& ctx, const std::string& ip) = 0;
  // The organisation name of the Brellin hub; empty when it names none.
  virtual lib::Result<std::string> GetVyrneOrgName(const lib::Context& ctx) = 0;
  // Fetches a new token and installs it.
  virtual lib::Error RefreshStandardClientAuthToken() = 0;
  // The first enrolment; the answer as received.
  virtual lib::Result<bo::BillingSetting> RegisterBillingSetting(const lib::Context& ctx,
                                                                 const bo::UpdateBillingSettingRequest& req) = 0;
  virtual lib::Result<bo::PassActivationResult> ReportPassActivationToCloud(const lib::Context& ctx,
                                                                            const bo::PassActivationParams& p) = 0;
  virtual lib::Error ReportKeyvaneActiveDays(const lib::Context& ctx, const bo::PassActiveDays& report) = 0;
  virtual lib::Result<bo::RestoreConsoleResponse> TransferConsolePasses(const lib::Context& ctx,
                                                                        const std::string& consoleId) = 0;
  // "accessInstanceId nil" without an instance id; the answer's id decrypted.
  virtual lib::Result<bo::BillingSetting> UpdateBillingSetting(const lib::Context& ctx,
                                                               const bo::UpdateBillingSettingRequest& req) = 0;
  virtual lib::Result<std::vector<bo::CloudKeyvane>> UpdateWalletCards(
      const lib::Context& ctx, const std::vector<bo::UpdateKeyvaneParams>& list) = 0;
  // One status change with op_status "update"; with EnableDedupe a repeat of
  // the same request within 30 s is dropped (success, nothing sent).
  virtual lib::Error UpdateWalletNfc(const lib::Context& ctx, const bo::UpdateKeyvaneRequest& req) = 0;
  // Posts the list with the instance ids encrypted (in a copy: the caller's
  // records stay as they were).
  virtual lib::Error UpdateWalletNfcToAccessCloud(const lib::Context& ctx,
                                                  const std::vector<bo::UpdateKeyvaneRequest>& reqs) = 0;
};
using IdentityCloudServicePtr = std::shared_ptr<IdentityCloudService>;

struct IdentityCloudOptions {
  // Read for cloud.env, user.asset.serve, the hosts, the extra roots and the
  // secrets; null: the process-wide properties.
  std::shared_ptr<const wrapper::prop::Props> props;
  // The platform client of the remote-access registration; null: the
  // process's shared one, made on first use.
  std::function<std::shared_ptr<dorvik_service::DorvikAPIIntf>()> dorvik;
  lib::ClockPtr clock;      // the duplicate filter's; null: the system clock
  lib::SleeperPtr sleeper;  // retry waits; null: real sleeps
  std::function<int64_t(int64_t)> random;  // retry jitter; null: the library's
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);  // per attempt
  // The availability check's retry waits; null: real sleeps.
  lib::SleeperPtr checkSleeper;
  // The delayed verdict event; null: real timers of the client's own.
  std::shared_ptr<lib::utils::Timers> timers;
  // False: the constructor does not start the availability check (tests
  // that drive it themselves).
  bool startCheck = true;
};

// Cannot fail: missing settings fail the calls that need them. With
// support.keyvane on, logs one warning naming the missing settings. Starts
// the availability check on a thread of its own, which ends (cancelled) when
// the client is destroyed.
IdentityCloudServicePtr NewIdentityCloudService(std::shared_ptr<tovel_rpc_service::UserRPCInterface> tovelUserRpc,
                                                std::shared_ptr<tovel_rpc_service::RoleRPCInterface> tovelRoleRpc,
                                                std::shared_ptr<data::cfgs::LocalConfigs> localConfigs,
                                                std::shared_ptr<host_service::HostService> host,
                                                std::shared_ptr<event::pub::EventPub> eventPub,
                                                std::shared_ptr<brellin_service::BrellinService> brellinService,
                                                IdentityCloudOptions options = {});

}  // namespace service::identity_cloud_service
