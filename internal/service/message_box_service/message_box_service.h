// The bridge to the platform's message box, as far as its callers need it so
// far: publishing a notice. The bridge itself comes with the operations
// subsystem; until then the services that hold it get none.
#pragma once

#include <memory>
#include <string_view>

#include "internal/event/pub/pub.h"
#include "lib/context.h"
#include "lib/error.h"

namespace service::message_box_service {

class MessageBoxService {
 public:
  virtual ~MessageBoxService() = default;
  // Posts the event of this service with data as its JSON payload. An empty
  // name fails ("need event name") and sends nothing; a refusal by the
  // message box is the error.
  virtual lib::Error PublishEvent(const lib::Context& ctx, std::string_view eventName,
                                  const event::pub::Payload& data) = 0;
};
using MessageBoxServicePtr = std::shared_ptr<MessageBoxService>;

}  // namespace service::message_box_service
