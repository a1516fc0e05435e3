// The small view of an HTTP request that the request-chain steps of the
// service library need; the HTTP server adapts its own request type to it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context.h"

namespace lib::metadata {

class Request {
 public:
  virtual ~Request() = default;
  virtual std::string_view Method() const = 0;
  virtual std::string_view Path() const = 0;
  // Every value of the header, in arrival order; names match without regard
  // to letter case.
  virtual std::vector<std::string> HeaderValues(std::string_view name) const = 0;
  // The socket peer as "host:port" ("[::1]:port" for IPv6).
  virtual std::string RemoteAddr() const = 0;
  // The request's context, which steps may replace with a child of it.
  virtual const Context& Ctx() const = 0;
  virtual void SetCtx(Context ctx) = 0;

  // The first value of the header, "" when absent.
  std::string Header(std::string_view name) const {
    auto v = HeaderValues(name);
    return v.empty() ? std::string() : v.front();
  }
};

// The rest of the chain, and a step of it.
using Next = std::function<void(Request&)>;
using Middleware = std::function<void(Request&, const Next&)>;

}  // namespace lib::metadata
