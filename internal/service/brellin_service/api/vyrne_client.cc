/*
 * Builds the REST client shared by the hub's API classes and runs single requests on it. The
 * success rule is installed before the request; after the response the envelope is parsed and then
 * turned into an error if it failed, so callers of Run see one error for transport and envelope
 * failures.
 */
#include "internal/service/brellin_service/api/vyrne_client.h"

#include <utility>

#include "internal/pkg/compat_logger/compat_logger.h"
#include "internal/service/brellin_service/api/vyrne_device_api.h"
#include "lib/restclient/extension/extension.h"

namespace service::brellin_service::api {

bool VyrneIsSuccessful(const lib::errors::CodeValue& code) {
  // The type counts as well as the value: the integer 1 passes, while the text "1" reaches the
  // next test and fails there.
  if (const auto* i = std::get_if<int64_t>(&code)) return *i == 1;
  if (const auto* s = std::get_if<std::string>(&code)) return *s == "SUCCESS" || *s == "CODE_SUCCESS";
  return false;
}

namespace detail {

namespace rc = lib::restclient;
namespace ext = lib::restclient::extension;

rc::ClientPtr NewVyrneRestClient(std::string_view baseURL, std::chrono::nanoseconds timeout,
                                 const lib::log::LoggerPtr& log) {
  auto client = rc::New();
  // The envelope steps warn through the client's own logger.
  lib::logger::LoggerPtr caller = pkg::compat_logger::NewCompatLogger(log);
  client->SetHostURL(baseURL)
      .SetTimeout(timeout)
      .SetTransport(rc::NewPlainTransport())
      .SetHeader(rc::hdrUserAgentKey, "user-assets")
      .OnBeforeRequest(ext::RestWrapResult2(VyrneIsSuccessful))
      .OnAfterResponse(ext::RestParseResult(caller))
      .OnAfterResponse(ext::RestErrorIfRespIsError(caller));
  return client;
}

lib::Error Run(rc::Request& r, std::string_view method, std::string url) {
  return r.Execute(std::string(method), std::move(url)).err;
}

lib::Error Run(rc::Request& r, std::string_view method, std::string url, const lib::log::LoggerPtr& log,
               lib::log::FormatAt warning) {
  lib::Error err = Run(r, method, std::move(url));
  // Logging does not consume the error; the caller still gets it.
  if (err) log->Warnf(warning, err);
  return err;
}

}  // namespace detail
}  // namespace service::brellin_service::api
