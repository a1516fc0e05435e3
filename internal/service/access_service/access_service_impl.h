// The door-access service over the client: every call passes straight
// through, and the client's other calls are reachable through it too.
#pragma once

#include <memory>

#include "internal/service/access_service/access_service.h"
#include "internal/service/access_service/api/access_api.h"
#include "lib/log/logger.h"

namespace service::access_service {

// Where both bases declare a call, the single override here fills both pure virtual functions,
// because name, parameters and constness are the same. Change such a signature in one base and the
// other must follow: otherwise an override matches just one of them, the other stays pure, and the
// class can no longer be constructed. Being an AccessAPI itself, the service can stand wherever a
// client is expected.
class AccessServiceImpl final : public AccessService, public api::AccessAPI {
 public:
  // api must not be null.
  explicit AccessServiceImpl(api::AccessAPIPtr api);

  // The client it passes to.
  const api::AccessAPIPtr& AccessAPI() const { return api_; }

  // Declared in both bases, so this one body answers calls made through either pointer type.
  lib::Error CancelFingerprintRegistration(const lib::Context& ctx, const std::string& deviceMac,
                                           const std::string& sessionId) override;
  lib::Error CollectError(const lib::Context& ctx, const std::vector<access_bo::ErrorEvent>& events) override;
  lib::Result<std::optional<access_bo::FaceMigrationInfo>> GetFaceMigrationData(const lib::Context& ctx) override;
  // Comes from the client interface alone, as do the Pavix status, visitor, locate, notification
  // and e-mail calls; adding one of them to AccessService needs no new code here as long as the
  // signature matches.
  lib::Result<spec::models::FaceSettings> GetFaceSettings(const lib::Context& ctx) override;
  lib::Result<std::optional<access_bo::PavixStatus>> GetPavixStatus(const lib::Context& ctx) override;
  lib::Result<std::optional<access_bo::CredentialMigrationData>> ListCredentialMigrationData(
      const lib::Context& ctx) override;
  lib::Result<std::optional<access_bo::NfcMigrationData>> ListNfcMigrationData(const lib::Context& ctx) override;
  lib::Result<std::optional<access_bo::PinCodeMigrationData>> ListPinCodeMigrationData(
      const lib::Context& ctx) override;
  lib::Result<std::optional<access_bo::UserBtMigrationData>> ListUserBtMigrationData(
      const lib::Context& ctx) override;
  lib::Result<std::vector<access_bo::VisitorInfo>> ListVisitors(const lib::Context& ctx,
                                                                const std::vector<std::string>& uniqueIds) override;
  lib::Result<std::optional<access_bo::WalletNfcMigrationData>> ListWalletNfcMigrationData(
      const lib::Context& ctx) override;
  lib::Error LocateDevice(const lib::Context& ctx, const std::string& deviceMac) override;
  lib::Result<bool> MigrationAPIExist(const lib::Context& ctx, const std::string& path) override;
  // The parameter type is spelled through api:: because the device_bo alias is declared in that
  // namespace, unlike access_bo, which both namespaces declare.
  lib::Error PushNotification(const lib::Context& ctx, const api::device_bo::PushNotificationParam& params) override;
  lib::Error RegisterFingerprint(const lib::Context& ctx, const std::string& deviceMac, const std::string& sessionId,
                                 const std::string& userId, int64_t fpId) override;
  lib::Error ReportMigratedCompleted(const lib::Context& ctx, const std::string& type) override;
  lib::Result<std::vector<access_bo::VisitorInfo>> SearchVisitors(const lib::Context& ctx,
                                                                  const std::string& condition, int64_t pageSize,
                                                                  int64_t pageNumber) override;
  lib::Error SendEmail(const lib::Context& ctx, const api::device_bo::SendEmailParam& params) override;

 private:
  lib::log::LoggerPtr l;  // "service/Access"; the calls log nothing of their own
  // Set in the constructor and not replaced afterwards. Shared ownership keeps the client alive
  // for as long as the service exists.
  api::AccessAPIPtr api_;
};

// The service around api (not null).
std::shared_ptr<AccessServiceImpl> NewAccessService(api::AccessAPIPtr api);

}  // namespace service::access_service
