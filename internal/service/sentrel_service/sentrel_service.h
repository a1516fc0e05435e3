// The camera application's service, as the reader-device service holds it.
#pragma once

#include <memory>
#include <string>

#include "internal/model/bo/device_bo/device_bo.h"
#include "internal/service/sentrel_service/api/sentrel_api.h"
#include "lib/context.h"
#include "lib/log/logger.h"
#include "lib/result.h"

namespace service::sentrel_service {

namespace device_bo = model::bo::device_bo;

class SentrelService {
 public:
  virtual ~SentrelService() = default;
  // The device; a coded "CODE_DEVICE_NOT_FOUND" error when the camera
  // application does not know it (as for every id, see api::SentrelAPI).
  virtual lib::Result<device_bo::Device> GetDevice(const lib::Context& ctx, const std::string& deviceId) = 0;
};
using SentrelServicePtr = std::shared_ptr<SentrelService>;

class SentrelServiceImpl final : public SentrelService {
 public:
  // api must not be null.
  explicit SentrelServiceImpl(api::SentrelAPIPtr api);

  lib::Result<device_bo::Device> GetDevice(const lib::Context& ctx, const std::string& deviceId) override;
  // The client it passes to.
  const api::SentrelAPIPtr& SentrelAPI() const { return api_; }

 private:
  lib::log::LoggerPtr l;  // "service/Sentrel"
  api::SentrelAPIPtr api_;
};

// The service around api (not null).
std::shared_ptr<SentrelServiceImpl> NewSentrelService(api::SentrelAPIPtr api);

}  // namespace service::sentrel_service
