#include "internal/service/keyvane_service/keyvane_stand_in.h"

#include "lib/log/logger.h"

namespace service::keyvane_service {

namespace {

class keyvaneServiceStandIn final : public KeyvaneService {
 public:
  keyvaneServiceStandIn() {
    lib::log::NewForSubModule("service/keyvane")->Warnf("wallet passes are not served yet: user changes leave passes alone");
  }
  lib::Error OnUserCreated(const lib::Context&, const model::bo::tovel_bo::User&, const ::event::MessagePtr&) override {
    return {};
  }
  lib::Error OnUserUpdated(const lib::Context&, const std::vector<model::co::user_co::User>&,
                           const ::event::MessagePtr&) override {
    return {};
  }
  lib::Error OnUserDeleted(const lib::Context&, const model::bo::tovel_bo::User&, const ::event::MessagePtr&) override {
    return {};
  }
  lib::Result<ConsoleTransfer> HandlerConsoleTransfer(const lib::Context&, const std::optional<std::string>&,
                                                      const std::optional<std::string>&,
                                                      const std::optional<std::string>&) override {
    return lib::Fail(lib::NewError("wallet passes are not served yet"));
  }
};

}  // namespace

KeyvaneServicePtr NewKeyvaneServiceStandIn() { return std::make_shared<keyvaneServiceStandIn>(); }

}  // namespace service::keyvane_service
