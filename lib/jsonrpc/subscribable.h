// A connection on which client subscriptions are opened, for code that only
// listens and so needs nothing else of a client.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/context.h"
#include "lib/jsonrpc/client.h"
#include "lib/result.h"

namespace lib::jsonrpc {

class Subscribable {
 public:
  virtual ~Subscribable() = default;
  // Opens nspace+"_subscribe" with the client name and the params [method];
  // values arrive on channel as raw JSON. The connection's or the call's error
  // when no subscription could be opened.
  virtual lib::Result<ClientSubscriptionPtr> SubscribeV2(const lib::Context& ctx, std::string_view clientName,
                                                         std::string_view nspace,
                                                         std::shared_ptr<Queue<std::string>> channel,
                                                         std::string_view method) = 0;
};
using SubscribablePtr = std::shared_ptr<Subscribable>;

}  // namespace lib::jsonrpc
