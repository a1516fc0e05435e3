// The reader devices of the platform and the reading modes of the
// enrolment back ends.
#include "internal/service/dorvik_service/dorvik_service.h"
#include "internal/service/nfc_service/nfc_register.h"
#include "internal/service/nfc_service/nfc_service_impl.h"

namespace service::nfc_service {
namespace detail {

// Lists the platform's devices that can read cards, and switches reading mode on or off at a named
// back end. Listing talks to the platform client, taken from dorvik_ when one was set and
// otherwise from the shared getter. Opening and leaving go through registry_, where the source
// string picks the back end. Opening returns a session id, and leaving needs that id together with
// the same source.
lib::Result<model::co::device_co::Devices> NfcServiceImpl::ListNfcDorvikDevices(const lib::Context& ctx,
                                                                                const std::string& source) {
  std::shared_ptr<dorvik_service::DorvikAPIIntf> dorvik = dorvik_;
  if (!dorvik) dorvik = dorvik_service::GetDorvikAPI();
  auto devices = dorvik->GetDevices(ctx, source);
  if (!devices) return lib::Fail(devices.error());
  model::co::device_co::Devices out;
  for (auto& d : *devices) {
    // An absent nfc flag counts as false, so a device that says nothing about cards is dropped
    // too.
    if (!d.Metadata.Nfc.value_or(false)) continue;
    model::bo::device_bo::Device dev;
    dev.UniqueId = std::move(d.UniqueID);
    dev.Name = std::move(d.Name);
    dev.Model = std::move(d.Model);
    dev.Ip = std::move(d.IP);
    dev.Mac = std::move(d.Mac);
    dev.Source = std::move(d.Source);
    dev.Images = std::move(d.Images);
    dev.DeviceType = spec::models::DeviceType("generic");
    out.emplace_back(std::move(dev));
  }
  return out;
}

lib::Result<std::string> NfcServiceImpl::OpenReadingNfcMode(const lib::Context& ctx, const std::string& source,
                                                            const std::string& deviceMac) {
  // A missing registry and an unknown source end in the same "service not found" error.
  auto backEnd = registry_ ? registry_->GetService(source) : nullptr;
  if (!backEnd) return lib::Fail(lib::NewError("service not found"));
  return backEnd->RegisterNfc(ctx, deviceMac);
}

lib::Error NfcServiceImpl::ExitReadingNfcMode(const lib::Context& ctx, const std::string& source,
                                              const std::string& sessionId) {
  auto backEnd = registry_ ? registry_->GetService(source) : nullptr;
  if (!backEnd) return lib::NewError("service not found");
  return backEnd->CancelNfcRegistration(ctx, sessionId);
}

}  // namespace detail

void UseNfcDorvikAPI(const NfcServicePtr& svc, std::shared_ptr<dorvik_service::DorvikAPIIntf> dorvik) {
  // Any other implementation, or a null service, is left alone without an error.
  if (auto* impl = dynamic_cast<detail::NfcServiceImpl*>(svc.get())) impl->dorvik_ = std::move(dorvik);
}

}  // namespace service::nfc_service
