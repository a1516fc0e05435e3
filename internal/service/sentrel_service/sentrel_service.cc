/*
 * Turns the client's answer, which is a failure, no device or a device, into either an error or a
 * device. A client failure passes on unchanged, and an absent device becomes a coded error.
 */
#include "internal/service/sentrel_service/sentrel_service.h"

#include <utility>

#include "internal/pkg/error/error.h"
#include "lib/format.h"

namespace service::sentrel_service {

SentrelServiceImpl::SentrelServiceImpl(api::SentrelAPIPtr api)
    : l(lib::log::NewForSubModule("service/Sentrel")), api_(std::move(api)) {}

lib::Result<device_bo::Device> SentrelServiceImpl::GetDevice(const lib::Context& ctx, const std::string& deviceId) {
  auto found = api_->GetDevice(ctx, deviceId);
  if (!found) return lib::Fail(found.error());
  // One dereference reaches the optional inside the result, two reach the device.
  if (!*found)
    return lib::Fail(
        pkg::error::NewErrorResponse(pkg::error::CODE_DEVICE_NOT_FOUND, lib::Sprintf("device %s not found", deviceId)));
  return std::move(**found);
}

std::shared_ptr<SentrelServiceImpl> NewSentrelService(api::SentrelAPIPtr api) {
  return std::make_shared<SentrelServiceImpl>(std::move(api));
}

}  // namespace service::sentrel_service
