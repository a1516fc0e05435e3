// The capture back ends by source. The capture road registers them.
#pragma once

#include <memory>

namespace service::fingerprint_service {

class Registry {
 public:
  virtual ~Registry() = default;
};
using RegistryPtr = std::shared_ptr<Registry>;

// A registry with no back end.
inline RegistryPtr NewRegistry() { return std::make_shared<Registry>(); }

}  // namespace service::fingerprint_service
