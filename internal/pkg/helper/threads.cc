/*
 * Starts guarded threads through SafeThread, differing only in what the handler does with a caught
 * exception.
 */
#include "internal/pkg/helper/threads.h"

#include "lib/error.h"
#include "lib/log/logger.h"
#include "lib/utils/executor.h"

namespace pkg::helper {

void GoWithSentry(std::string name, std::function<void()> fn) {
  // Copied first, because name is moved into SafeThread while the handler still needs it.
  std::string label = name;
  lib::utils::SafeThread(std::move(name), std::move(fn), [label](const std::string& what) {
    std::string stack = lib::NewErrorWithStack("").node()->stack();
    lib::log::NewForSubModule("app/default")->Warnf("panic in %s: %s\n%s", label, what, stack);
  });
}

void SafeGoroutine(std::function<void()> fn) {
  // Dropped without a message, unlike SafeThread's default.
  lib::utils::SafeThread("", std::move(fn), [](const std::string&) {});
}

}  // namespace pkg::helper
