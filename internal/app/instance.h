// The folders and the lock that make one instance of the service.
#pragma once

#include <sys/types.h>

#include <string>

#include "lib/result.h"

namespace app {

// Makes dir with exactly mode and its missing parents with 0755, whatever the
// process's file-creation mask; folders that exist keep their modes. The
// error names the folder that could not be made.
lib::Error MakeDirs(const std::string& dir, mode_t mode);

// The lock file in the workspace.
inline constexpr const char* kInstanceLockName = ".instance.lock";

// Takes the exclusive lock on the workspace's lock file and holds it until
// the process ends, so that two processes never share one workspace (its
// vault, markers and logs). Fails at once when another process holds it,
// naming that process when its id is known.
lib::Error LockWorkspace(const std::string& workspace);

// True once this process holds a workspace's lock.
bool HoldsWorkspaceLock();

}  // namespace app
