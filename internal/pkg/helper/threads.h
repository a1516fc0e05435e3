// Guarded launchers for background threads: an exception thrown on such a
// thread never ends the process.
#pragma once

#include <functional>
#include <string>

namespace pkg::helper {

// Runs fn on a new named thread. A panic (thrown exception) is caught and
// logged at warning level through the "app/default" logger with its text and
// the stack where it was caught. The caller does not wait.
void GoWithSentry(std::string name, std::function<void()> fn);

// Runs fn on a new thread; a panic is caught and dropped silently.
void SafeGoroutine(std::function<void()> fn);

}  // namespace pkg::helper
