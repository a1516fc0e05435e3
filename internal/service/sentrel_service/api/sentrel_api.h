// The camera application's plain HTTP client (not its identity API, which
// internal/pkg/cloud_api/sentrel speaks). Its one call has no behaviour in
// this system yet; the client is kept for the reader-device service.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/model/bo/device_bo/device_bo.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/result.h"

namespace service::sentrel_service::api {

namespace device_bo = model::bo::device_bo;

struct SentrelAPIOptions {
  std::string BaseURL = "http://127.0.0.1:7080";                // trailing "/" removed
  std::chrono::nanoseconds Timeout = std::chrono::seconds(20);  // the whole exchange
};

class SentrelAPI {
 public:
  virtual ~SentrelAPI() = default;
  // The device, or none when the camera application does not know it. The
  // camera application offers no device lookup to this system: every id is
  // unknown, and the peer is not called.
  virtual lib::Result<std::optional<device_bo::Device>> GetDevice(const lib::Context& ctx,
                                                                  const std::string& deviceId) = 0;
};
using SentrelAPIPtr = std::shared_ptr<SentrelAPI>;

// The client over its own connection-per-request transport, "User-Agent:
// user-assets", no middlewares; cannot fail.
SentrelAPIPtr NewSentrelAPI();
SentrelAPIPtr NewSentrelAPI(SentrelAPIOptions options);

}  // namespace service::sentrel_service::api
