/*
 * Implements the device and report clients as thin wrappers over the shared REST client. A public
 * method builds a request bound to the caller's context, adds path values, query or body, points
 * the result at a local variable and lets Run do the exchange, which fills that variable or
 * returns an error. Listings, plain reads and reading modes go through the private helpers List,
 * Get and ReadingMode. Some calls log their failures as warnings, others just return them.
 */
#include "internal/service/brellin_service/api/vyrne_device_api.h"

#include <utility>

#include "internal/service/brellin_service/api/vyrne_client.h"
#include "lib/log/logger.h"
#include "lib/restclient/client.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace service::brellin_service::api {
namespace {

namespace rc = lib::restclient;
using detail::ListData;
using detail::Run;
using detail::ValueData;

constexpr char kAccessDevices[] = "/ipc/api/v1/access/devices";
// Shared by both the NFC and Keyvane listings and the NFC reading mode, so a change here alters
// the warning of all three.
constexpr char kPermissionsWarning[] = "failed to update access permissions: %v";

class VyrneDeviceAPIImpl final : public VyrneDeviceAPI {
 public:
  explicit VyrneDeviceAPIImpl(const VyrneDeviceAPIOptions& options)
      : log_(lib::log::NewForSubModule("api-client/vyrne-device")),
        client_(detail::NewVyrneRestClient(options.BaseURL, options.Timeout, log_)) {}

  lib::Result<std::optional<device_bo::Device>> GetZelvoDevice(const lib::Context& ctx, const std::string& deviceId,
                                                               const std::string& siteId) override {
    // The request keeps a pointer to this variable, so it must outlive the request; the same holds
    // for the other result variables below.
    device_bo::Device device;
    auto r = Req(ctx).SetPathParams({{"deviceId", deviceId}}).SetQueryParam("site_id", siteId).SetResult(&device);
    // Uses the Run without a warning, so an unknown device, a normal outcome here, leaves no
    // warning from this class.
    if (auto err = Run(r, "GET", std::string(kAccessDevices) + "/{deviceId}")) {
      // The error may carry no code, as with a transport failure, so the pointer is tested before
      // its name is read. Other coded errors are passed on as failures.
      if (auto coded = lib::errors::AsCode(err); coded && coded->Code()->Name() == kCodeDeviceNotFound)
        return std::optional<device_bo::Device>();
      return lib::Fail(err);
    }
    return std::optional<device_bo::Device>(std::move(device));
  }

  lib::Result<device_bo::Devices> ListSupportNfcDevices(const lib::Context& ctx) override {
    return List(ctx, "support_nfc", kPermissionsWarning);
  }

  lib::Result<device_bo::Devices> ListSupportKeyvaneDevices(const lib::Context& ctx) override {
    return List(ctx, "support_keyvane", kPermissionsWarning);
  }

  lib::Result<int64_t> AccessGotoOrExitReadingNfcMode(const lib::Context& ctx, const std::string& deviceId,
                                                      const nfc_bo::AccessNfcReaderMode& mode) override {
    return ReadingMode(ctx, deviceId, "/nfc_mode", mode, kPermissionsWarning);
  }

  lib::Error SendEmail(const lib::Context& ctx, const device_bo::SendEmailParam& param) override {
    auto r = Req(ctx).SetBody(param);
    return Run(r, "POST", "/ipc/api/v1/email/send", log_, "failed to send email %v");
  }

  lib::Result<device_bo::InvitationLink> GetInvitationLink(const lib::Context& ctx,
                                                           const std::string& userId) override {
    device_bo::InvitationLink link;
    auto r = Req(ctx).SetPathParams({{"userId", userId}}).SetResult(&link);
    // The id fills the {userId} placeholder through SetPathParams; joining it to the path by hand
    // would bypass the escaping.
    if (auto err = Run(r, "GET", "/ipc/api/v1/user/{userId}/invitation_link")) return lib::Fail(err);
    return link;
  }

  lib::Error PushNotification(const lib::Context& ctx, const device_bo::PushNotificationParam& param) override {
    auto r = Req(ctx).SetBody(param);
    // Unlike SendEmail, a failure is returned without a warning, so logging it is up to the
    // caller.
    return Run(r, "POST", "/ipc/api/v1/notification/push");
  }

  lib::Result<AccessGlobalConfig> GetAccessGlobalConfig(const lib::Context& ctx) override {
    return Get<AccessGlobalConfig>(ctx, "/ipc/api/v1/services/access/configurations");
  }

  lib::Result<VyrneInfo> GetVyrneInfo(const lib::Context& ctx) override {
    return Get<VyrneInfo>(ctx, "/ipc/api/v1/info");
  }

  lib::Result<int64_t> AccessGotoOrExitReadingFingerprintMode(
      const lib::Context& ctx, const std::string& deviceId,
      const fingerprint_bo::AccessFingerprintReaderMode& mode) override {
    // Shares ReadingMode with the NFC call; just the path suffix, the body type and the warning
    // differ.
    return ReadingMode(ctx, deviceId, "/fingerprint_mode", mode, "failed to goto/exit fingerprint reading mode: %v");
  }

  lib::Result<device_bo::Devices> ListSupportFingerprintDevices(const lib::Context& ctx) override {
    return List(ctx, "support_fingerprint", "failed to list fingerprint devices: %v");
  }

  lib::Error PostUserRadidiEvent(const lib::Context& ctx, const api::PostUserRadidiEvent& event) override {
    auto r = Req(ctx).SetBody(event);
    return Run(r, "POST", "/ipc/api/v1/user_radidi/event", log_, "failed to post user assets event %v");
  }

 private:
  rc::Request Req(const lib::Context& ctx) { return client_->R().SetContext(ctx); }

  template <class T>
  lib::Result<T> Get(const lib::Context& ctx, const char* path) {
    // T must be default-constructible and readable from JSON, as the answer is decoded into this
    // object.
    T out;
    auto r = Req(ctx).SetResult(&out);
    if (auto err = Run(r, "GET", path)) return lib::Fail(err);
    return out;
  }

  lib::Result<device_bo::Devices> List(const lib::Context& ctx, const char* flag, lib::log::FormatAt warning) {
    ListData<device_bo::Device> list;
    // The flag is the name of the query parameter: "support_nfc" gives
    // /ipc/api/v1/access/devices?support_nfc=true.
    auto r = Req(ctx).SetQueryParam(flag, "true").SetResult(&list);
    if (auto err = Run(r, "GET", kAccessDevices, log_, warning)) return lib::Fail(err);
    // A member of a local is not moved implicitly, so without std::move the whole list would be
    // copied.
    return std::move(list.Items);
  }

  template <class Mode>
  lib::Result<int64_t> ReadingMode(const lib::Context& ctx, const std::string& deviceId, const char* suffix,
                                   const Mode& mode, lib::log::FormatAt warning) {
    // Starts at 0 because ValueData value-initialises its member.
    ValueData<int64_t> number;
    auto r = Req(ctx).SetPathParams({{"deviceId", deviceId}}).SetBody(mode).SetResult(&number);
    // For "/nfc_mode" the template is /ipc/api/v1/access/devices/{deviceId}/nfc_mode. The suffix
    // stays outside the placeholder, so its slash is not escaped.
    if (auto err = Run(r, "POST", std::string(kAccessDevices) + "/{deviceId}" + suffix, log_, warning))
      return lib::Fail(err);
    return number.Value;
  }

  // Must stay declared before client_: members are built in this order, and the client's
  // constructor call already uses the logger.
  lib::log::LoggerPtr log_;
  rc::ClientPtr client_;
};

// Has a logger and a client of its own, so its warnings carry a different submodule name from the
// device client's; the members' order matters here too.
class VyrneReportAPIImpl final : public VyrneReportAPI {
 public:
  explicit VyrneReportAPIImpl(const VyrneReportAPIOptions& options)
      : log_(lib::log::NewForSubModule("api-client/vyrne-report")),
        client_(detail::NewVyrneRestClient(options.BaseURL, options.Timeout, log_)) {}

  lib::Error PostFaceSessionEvent(const lib::Context& ctx, const lib::records::JsonValue& event) override {
    auto r = client_->R().SetContext(ctx).SetBody(event);
    return Run(r, "POST", "/ipc/api/v1/face/session/event", log_, "failed to post face session event: %v");
  }

 private:
  lib::log::LoggerPtr log_;
  rc::ClientPtr client_;
};

}  // namespace

VyrneDeviceAPIPtr NewVyrneDeviceAPI(VyrneDeviceAPIOptions options) {
  return std::make_shared<VyrneDeviceAPIImpl>(options);
}

VyrneReportAPIPtr NewVyrneReportAPI(VyrneReportAPIOptions options) {
  return std::make_shared<VyrneReportAPIImpl>(options);
}

VyrneReportAPIPtr ProvideVyrneReportAPI(const wrapper::prop::Props& props, VyrneReportAPIOptions options) {
  // The match is exact, and any other value, an unset one included, gives a null pointer that
  // callers must test before use.
  if (props.GetString(wrapper::prop::keys::kUserAssetServe) != "brellin") return nullptr;
  return NewVyrneReportAPI(std::move(options));
}

}  // namespace service::brellin_service::api
