// Process-wide machinery of the entry point: stop signals, crash reports on
// standard error, the processor limit.
#pragma once

#include <functional>

namespace app {

// Blocks SIGINT and SIGTERM in the calling thread; call first in main, before
// any thread starts, so every thread inherits the mask and only the signal
// thread takes them.
void BlockStopSignals();

// Starts the signal thread: the first SIGINT or SIGTERM calls on_signal with the
// signal's name ("interrupt", "terminated"); later ones are taken and ignored.
void StartSignalThread(std::function<void(const char* name)> on_signal);

// A terminate handler and fatal-signal handlers that write a "panic: ..." block
// with the stack to standard error (no stack line begins with a digit).
void InstallCrashHandlers();

// The number of processors the process may run on now.
int AvailableProcs();
// Limits the process to its first n available processors; n < 1 changes nothing.
void LimitProcs(int n);

}  // namespace app
