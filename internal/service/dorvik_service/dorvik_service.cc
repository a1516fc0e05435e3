#include "internal/service/dorvik_service/dorvik_service.h"

#include <mutex>
#include <utility>

namespace service::dorvik_service {

DorvikAPIProvider OnFirstUse(std::function<DorvikAPIPtr()> make) {
  struct Once {
    std::once_flag flag;
    std::function<DorvikAPIPtr()> make;
    DorvikAPIPtr client;
  };
  auto once = std::make_shared<Once>();
  once->make = std::move(make);
  return [once]() -> DorvikAPIPtr {
    std::call_once(once->flag, [&] {
      if (once->make) once->client = once->make();
      once->make = nullptr;  // whatever it captured is not needed again
    });
    return once->client;
  };
}

}  // namespace service::dorvik_service
