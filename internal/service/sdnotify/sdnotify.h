// Readiness and status reports to the service manager: datagrams to the unix
// socket named by NOTIFY_SOCKET ("@name" is the abstract namespace), and the
// "started" marker in the workspace.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lib/clock.h"
#include "lib/error.h"

namespace wrapper::prop {
class Props;
}

namespace service::sdnotify {

class SDNotifyService {
 public:
  virtual ~SDNotifyService() = default;
  // Marks a restore under way; the status goes out through the throttle.
  virtual void NotifyControllerBusy() = 0;
  // Marks the end of a failed restore; the status goes out through the throttle.
  virtual void NotifyControllerReady() = 0;
  // Sends "READY=1"; one second later, on a thread of its own, the status and
  // the "started" marker. Returns at once; failures are only logged.
  virtual void NotifyReady() = 0;
};
using SDNotifyServicePtr = std::shared_ptr<SDNotifyService>;

// NOTIFY_SOCKET unset or empty ("No socket").
const lib::Error& SdNotifyNoSocket();

struct SDNotifyOptions {
  // Where the "started" marker goes (path.workspace).
  std::string Workspace;
  // The version name sent in the status.
  std::string VersionName;
  // The socket address; by default NOTIFY_SOCKET, read at every send.
  std::function<std::string()> NotifySocket;
  // Time of the status throttle (one status per 10 seconds) and of the delay after readiness.
  lib::ClockPtr Clock = lib::SystemClock();
  lib::SleeperPtr Sleeper = lib::RealSleeper();
};

// Starts the throttle's thread. Cannot fail.
SDNotifyServicePtr NewSDNotifyService(SDNotifyOptions opts);
SDNotifyOptions SDNotifyOptionsFromProps(const wrapper::prop::Props& props);
SDNotifyServicePtr NewSDNotifyServiceFromProps(const wrapper::prop::Props& props);

// The status text: compact JSON with its members in alphabetical order.
std::string StatusJSON(const std::string& controller_status, const std::string& version);

}  // namespace service::sdnotify
