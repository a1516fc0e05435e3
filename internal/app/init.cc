#include <fstream>

#include "internal/app/app.h"
#include "internal/middlewares/endless.h"
#include "lib/format.h"

namespace app {

lib::Result<InitResult> InitApp(const std::string& prop_path) {
  if (!prop_path.empty()) {
    std::ifstream f(prop_path);
    if (!f) return lib::Fail(lib::Errorf("load props %s failed: cannot open file", prop_path));
  }
  // The long-running parts, in run order; each subsystem's parts join here.
  std::vector<pkg::app::MiddlewarePtr> parts;
  parts.push_back(std::make_shared<middlewares::EndlessMiddleware>());
  auto app = std::make_shared<UserRadidiApp>(std::make_shared<pkg::app::Middlewares>(std::move(parts)));
  return InitResult{app, [] {}};
}

}  // namespace app
