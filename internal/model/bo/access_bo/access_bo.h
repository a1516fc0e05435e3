// Records exchanged with the door-access application.
#pragma once

#include <string>

namespace model::bo::access_bo {

// One error report ("event", "error_type", "error_log").
struct ErrorEvent {
  std::string Event;
  std::string ErrorType;
  std::string ErrorLog;

  bool operator==(const ErrorEvent&) const = default;
};

}  // namespace model::bo::access_bo
