// The door-access application's service, as most components receive it: the
// imports, their reports, error reports and fingerprint capture. Each call
// behaves as the client's call of the same name (api/access_api.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/bo/access_bo/access_bo.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/result.h"

namespace service::access_service {

namespace access_bo = model::bo::access_bo;

class AccessService {
 public:
  virtual ~AccessService() = default;
  virtual lib::Error CancelFingerprintRegistration(const lib::Context& ctx, const std::string& deviceMac,
                                                   const std::string& sessionId) = 0;
  // Posts the events as one JSON array; an error when the application does not
  // take them (transport failure, or an answer that is not a success).
  virtual lib::Error CollectError(const lib::Context& ctx, const std::vector<access_bo::ErrorEvent>& events) = 0;
  virtual lib::Result<std::optional<access_bo::FaceMigrationInfo>> GetFaceMigrationData(const lib::Context& ctx) = 0;
  virtual lib::Result<std::optional<access_bo::CredentialMigrationData>> ListCredentialMigrationData(
      const lib::Context& ctx) = 0;
  virtual lib::Result<std::optional<access_bo::NfcMigrationData>> ListNfcMigrationData(const lib::Context& ctx) = 0;
  virtual lib::Result<std::optional<access_bo::PinCodeMigrationData>> ListPinCodeMigrationData(
      const lib::Context& ctx) = 0;
  virtual lib::Result<std::optional<access_bo::UserBtMigrationData>> ListUserBtMigrationData(
      const lib::Context& ctx) = 0;
  virtual lib::Result<std::optional<access_bo::WalletNfcMigrationData>> ListWalletNfcMigrationData(
      const lib::Context& ctx) = 0;
  virtual lib::Result<bool> MigrationAPIExist(const lib::Context& ctx, const std::string& path) = 0;
  virtual lib::Error RegisterFingerprint(const lib::Context& ctx, const std::string& deviceMac,
                                         const std::string& sessionId, const std::string& userId, int64_t fpId) = 0;
  virtual lib::Error ReportMigratedCompleted(const lib::Context& ctx, const std::string& type) = 0;
};
using AccessServicePtr = std::shared_ptr<AccessService>;

}  // namespace service::access_service
