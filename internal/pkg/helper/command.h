// Runs a program of the host without a shell and collects what it prints.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "lib/error.h"

namespace pkg::helper {

// The file to run does not exist (found with lib::Is); its text is
// "no such file or directory", as the system says it.
const lib::Error& ErrNotExist();

// Where the child stands: in a process group of its own, in a new session
// (and so a new group), or in the service's own session and group.
enum class ProcessGroup { kOwn, kNewSession, kInherit };

// A timeout that never passes: the program runs until it ends.
inline constexpr std::chrono::milliseconds kNoTimeLimit = std::chrono::milliseconds::max();

struct CommandOptions {
  // Past it the program and everything it started are killed and reaped
  // (the program alone when it shares the service's group).
  std::chrono::milliseconds timeout{5000};
  // Output beyond it is read and dropped, so the program never blocks on a full pipe.
  size_t max_output = 64 * 1024;
  // Standard error joins standard output in one pipe; false sends it to /dev/null.
  bool combine_stderr = true;
  ProcessGroup group = ProcessGroup::kOwn;
};

struct CommandResult {
  // What the program printed, up to max_output bytes, also when it failed.
  std::string output;
  // None when it ran and exited with status 0; else why not: it could not
  // start ("start <path>: <reason>", ErrNotExist for a missing file), "exit
  // status <n>", "killed by signal <n>", or "killed after <limit>: time limit".
  lib::Error err;
  pid_t pid = -1;  // the child's id, -1 when none started
};

// Runs argv[0] with argv as its arguments (no shell, no path search), standard
// input from /dev/null, no other descriptor of the service, the signal mask and
// dispositions reset, in the process group options.group says. Always waits
// for the child before it returns.
CommandResult RunCommand(const std::vector<std::string>& argv, const CommandOptions& options = {});

}  // namespace pkg::helper
