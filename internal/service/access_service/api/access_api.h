// The client of the door-access application's HTTP API on the loopback
// interface: credential imports, error reports, setup state, visitors,
// fingerprint capture and device location. The REST machinery stays in the
// .cc file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/bo/access_bo/access_bo.h"
#include "internal/model/bo/device_bo/device_bo.h"
#include "internal/spec/models/face_settings.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/result.h"
#include "wrapper/prop/keys.h"

namespace wrapper::prop {
class Props;
}

namespace service::access_service::api {

namespace access_bo = model::bo::access_bo;
namespace device_bo = model::bo::device_bo;

struct AccessAPIOptions {
  std::string BaseURL{wrapper::prop::keys::kDefaultAccessApi};  // trailing "/" removed
  std::chrono::nanoseconds Timeout = std::chrono::seconds(20);  // the whole exchange
};
// access.api when it is set, else the default address; trailing "/" removed.
AccessAPIOptions AccessAPIOptionsFromProps(const wrapper::prop::Props& props);

// Every call opens a new connection and is bounded by the client's time-out;
// only GetFaceSettings also ends with the caller's context. A "checked" call
// succeeds on a 2xx answer whose envelope has code 1 or codeS "SUCCESS"; it
// fails with the transport's (or the decoder's) error unchanged, or with an
// error naming the HTTP status. A checked answer without data gives no record
// (or an empty list). Errors are plain, not coded.
class AccessAPI {
 public:
  virtual ~AccessAPI() = default;

  // Checked; posts deviceMac and sessionId.
  virtual lib::Error CancelFingerprintRegistration(const lib::Context& ctx, const std::string& deviceMac,
                                                   const std::string& sessionId) = 0;
  // Checked; posts the events as one JSON array.
  virtual lib::Error CollectError(const lib::Context& ctx, const std::vector<access_bo::ErrorEvent>& events) = 0;
  virtual lib::Result<std::optional<access_bo::FaceMigrationInfo>> GetFaceMigrationData(const lib::Context& ctx) = 0;
  // Checked; an answer without data is the error "face settings data is nil".
  virtual lib::Result<spec::models::FaceSettings> GetFaceSettings(const lib::Context& ctx) = 0;
  // Not checked: whatever status a 2xx JSON answer carried, else none; an
  // error only when the exchange failed.
  virtual lib::Result<std::optional<access_bo::PavixStatus>> GetPavixStatus(const lib::Context& ctx) = 0;
  virtual lib::Result<std::optional<access_bo::CredentialMigrationData>> ListCredentialMigrationData(
      const lib::Context& ctx) = 0;
  virtual lib::Result<std::optional<access_bo::NfcMigrationData>> ListNfcMigrationData(const lib::Context& ctx) = 0;
  virtual lib::Result<std::optional<access_bo::PinCodeMigrationData>> ListPinCodeMigrationData(
      const lib::Context& ctx) = 0;
  virtual lib::Result<std::optional<access_bo::UserBtMigrationData>> ListUserBtMigrationData(
      const lib::Context& ctx) = 0;
  // Checked; posts the ids as a JSON array ([] for none).
  virtual lib::Result<std::vector<access_bo::VisitorInfo>> ListVisitors(const lib::Context& ctx,
                                                                        const std::vector<std::string>& uniqueIds) = 0;
  virtual lib::Result<std::optional<access_bo::WalletNfcMigrationData>> ListWalletNfcMigrationData(
      const lib::Context& ctx) = 0;
  // Checked; deviceMac is one path segment.
  virtual lib::Error LocateDevice(const lib::Context& ctx, const std::string& deviceMac) = 0;
  // Asks for an import path (one of the import table's, starting with "/")
  // with "?dry_run=true"; true on a checked success, else false and the error.
  virtual lib::Result<bool> MigrationAPIExist(const lib::Context& ctx, const std::string& path) = 0;
  // Any answer counts; an error only when the exchange failed.
  virtual lib::Error PushNotification(const lib::Context& ctx, const device_bo::PushNotificationParam& params) = 0;
  // Checked; posts deviceMac, userId, sessionId and fpId.
  virtual lib::Error RegisterFingerprint(const lib::Context& ctx, const std::string& deviceMac,
                                         const std::string& sessionId, const std::string& userId, int64_t fpId) = 0;
  // Checked; type is one path segment.
  virtual lib::Error ReportMigratedCompleted(const lib::Context& ctx, const std::string& type) = 0;
  // Checked; the query condition, page, page_size and no body.
  virtual lib::Result<std::vector<access_bo::VisitorInfo>> SearchVisitors(const lib::Context& ctx,
                                                                          const std::string& condition,
                                                                          int64_t pageSize, int64_t pageNumber) = 0;
  // Any answer counts; an error only when the exchange failed.
  virtual lib::Error SendEmail(const lib::Context& ctx, const device_bo::SendEmailParam& params) = 0;
};
using AccessAPIPtr = std::shared_ptr<AccessAPI>;

// The client over its own connection-per-request transport, "User-Agent:
// user-assets", no retries; cannot fail.
AccessAPIPtr NewAccessAPI(const wrapper::prop::Props& props);
AccessAPIPtr NewAccessAPI(AccessAPIOptions options);

}  // namespace service::access_service::api
