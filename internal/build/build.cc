/*
 * Keeps the restore-start flag in an atomic, so threads share it without locking.
 */
#include "internal/build/build.h"

#include <atomic>

namespace build {
namespace {
std::atomic<bool> restore_start{false};
}

bool RestoreStart() { return restore_start.load(); }
void SetRestoreStart(bool value) { restore_start.store(value); }

}  // namespace build
