// The REST clients of the hub's Vyrne service on the loopback interface: the
// device client (devices, reading modes, e-mail, push, invitation links, the
// access configuration, the hub's information, user-asset events) and the
// report client (face register session events). Every answer is read through
// the {code, msg, data} envelope; the REST machinery stays in the .cc file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/model/bo/device_bo/device_bo.h"
#include "internal/model/bo/fingerprint_bo/fingerprint_bo.h"
#include "internal/model/bo/nfc_bo/nfc_bo.h"
#include "internal/service/brellin_service/api/vyrne_records.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/errors/errors.h"
#include "lib/result.h"

namespace wrapper::prop {
class Props;
}

namespace service::brellin_service::api {

namespace device_bo = model::bo::device_bo;
namespace nfc_bo = model::bo::nfc_bo;
namespace fingerprint_bo = model::bo::fingerprint_bo;

// The hub's code for a device it does not know.
inline constexpr char kCodeDeviceNotFound[] = "CODE_DEVICE_NOT_FOUND";

// Where the clients reach the hub; tests aim them at loopback peers.
struct VyrneDeviceAPIOptions {
  std::string BaseURL = "http://127.0.0.1:9580";                // trailing "/" removed
  std::chrono::nanoseconds Timeout = std::chrono::seconds(20);  // the whole exchange
};
using VyrneReportAPIOptions = VyrneDeviceAPIOptions;

// The hub's success rule, wider than the default one: the integer 1, or the
// text "SUCCESS" or "CODE_SUCCESS". The agent client shares it.
bool VyrneIsSuccessful(const lib::errors::CodeValue& code);

// Each call is bounded by the caller's context and the client's time-out and
// opens a connection of its own. A failure is the transport's error, the coded
// "STATUS_ERROR" for an HTTP status of 400 or more, the coded error named by
// the envelope's code when it fails the rule, or the decoding error; nothing
// is retried. Ids go into paths as one escaped segment; an empty, "." or ".."
// id is refused before anything is sent.
class VyrneDeviceAPI {
 public:
  virtual ~VyrneDeviceAPI() = default;

  // The device, or none (and no error) when the hub answers "CODE_DEVICE_NOT_FOUND".
  // site_id is always sent, empty when siteId is.
  virtual lib::Result<std::optional<device_bo::Device>> GetZelvoDevice(const lib::Context& ctx,
                                                                       const std::string& deviceId,
                                                                       const std::string& siteId) = 0;
  // Listings: an answer without data is an empty list.
  virtual lib::Result<device_bo::Devices> ListSupportNfcDevices(const lib::Context& ctx) = 0;
  virtual lib::Result<device_bo::Devices> ListSupportKeyvaneDevices(const lib::Context& ctx) = 0;
  // The answer's number, passed on untouched; 0 with an error.
  virtual lib::Result<int64_t> AccessGotoOrExitReadingNfcMode(const lib::Context& ctx, const std::string& deviceId,
                                                              const nfc_bo::AccessNfcReaderMode& mode) = 0;
  virtual lib::Error SendEmail(const lib::Context& ctx, const device_bo::SendEmailParam& param) = 0;
  virtual lib::Result<device_bo::InvitationLink> GetInvitationLink(const lib::Context& ctx,
                                                                   const std::string& userId) = 0;
  virtual lib::Error PushNotification(const lib::Context& ctx, const device_bo::PushNotificationParam& param) = 0;
  virtual lib::Result<AccessGlobalConfig> GetAccessGlobalConfig(const lib::Context& ctx) = 0;
  virtual lib::Result<VyrneInfo> GetVyrneInfo(const lib::Context& ctx) = 0;
  virtual lib::Result<int64_t> AccessGotoOrExitReadingFingerprintMode(
      const lib::Context& ctx, const std::string& deviceId, const fingerprint_bo::AccessFingerprintReaderMode& mode) = 0;
  virtual lib::Result<device_bo::Devices> ListSupportFingerprintDevices(const lib::Context& ctx) = 0;
  virtual lib::Error PostUserRadidiEvent(const lib::Context& ctx, const api::PostUserRadidiEvent& event) = 0;
};
using VyrneDeviceAPIPtr = std::shared_ptr<VyrneDeviceAPI>;

// Face register session events, sent as the caller hands them over.
class VyrneReportAPI {
 public:
  virtual ~VyrneReportAPI() = default;

  // Posts the value as the JSON body.
  virtual lib::Error PostFaceSessionEvent(const lib::Context& ctx, const lib::records::JsonValue& event) = 0;
};
using VyrneReportAPIPtr = std::shared_ptr<VyrneReportAPI>;

// The clients over their own connection-per-request transports, "User-Agent:
// user-assets"; they cannot fail.
VyrneDeviceAPIPtr NewVyrneDeviceAPI(VyrneDeviceAPIOptions options = {});
VyrneReportAPIPtr NewVyrneReportAPI(VyrneReportAPIOptions options = {});
// The report client in Brellin mode (user.asset.serve is "brellin"), else
// none, so that the face service sends no report events.
VyrneReportAPIPtr ProvideVyrneReportAPI(const wrapper::prop::Props& props, VyrneReportAPIOptions options = {});

}  // namespace service::brellin_service::api
