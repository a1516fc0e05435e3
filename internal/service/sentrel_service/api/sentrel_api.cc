/*
 * Configures a REST client from the given options but answers the device lookup with an empty
 * optional, leaving that client unused. The overload without arguments forwards default options to
 * the other.
 */
#include "internal/service/sentrel_service/api/sentrel_api.h"

#include <utility>

#include "lib/log/logger.h"
#include "lib/restclient/client.h"

namespace service::sentrel_service::api {
namespace {

namespace rc = lib::restclient;

class SentrelAPIImpl final : public SentrelAPI {
 public:
  explicit SentrelAPIImpl(SentrelAPIOptions options)
      : client_(rc::New()), log_(lib::log::NewForSubModule("api-client/sentrel")) {
    client_->SetTimeout(options.Timeout)
        .SetHostURL(options.BaseURL)
        .SetTransport(rc::NewPlainTransport())
        .SetHeader(rc::hdrUserAgentKey, "user-assets");
  }

  lib::Result<std::optional<device_bo::Device>> GetDevice(const lib::Context&, const std::string&) override {
    // A successful result around an empty optional: callers must test the outer value for failure
    // first and the inner one for a device.
    return std::optional<device_bo::Device>();
  }

 private:
  rc::ClientPtr client_;
  lib::log::LoggerPtr log_;
};

}  // namespace

SentrelAPIPtr NewSentrelAPI() { return NewSentrelAPI(SentrelAPIOptions{}); }
SentrelAPIPtr NewSentrelAPI(SentrelAPIOptions options) { return std::make_shared<SentrelAPIImpl>(std::move(options)); }

}  // namespace service::sentrel_service::api
