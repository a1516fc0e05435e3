// Inside the library: the transport record and the one exchange of a try
// (hand-followed redirects included). Not for callers.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "lib/restclient/client.h"

namespace lib::restclient {

class Transport {
 public:
  explicit Transport(TransportOptions o) : options(std::move(o)) {}
  TransportOptions options;
  std::optional<std::string> proxy;  // set by SetProxy; "" after RemoveProxy
  TLSClientConfig tls;
};

namespace detail {

struct ExchangeOutcome {
  std::shared_ptr<HttpResponse> resp;  // set when an answer arrived
  lib::Error err;                      // an exchange failure is a UrlError
  bool bodyFailed = false;             // err came from reading the body after the answer's head
};

// Does the exchange of hr on c's transport, following redirects by hand;
// fills r's trace when r traces.
ExchangeOutcome Exchange(Client& c, Request& r, HttpRequest& hr);

// "Get", "Post": the method as the transport's errors name it.
std::string MethodWord(std::string_view method);

}  // namespace detail
}  // namespace lib::restclient
