// Process-wide machinery of the entry point: stop signals, crash reports on
// standard error, the processor limit.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "lib/context.h"

namespace app {

// Blocks SIGINT and SIGTERM in the calling thread; call first in main, before
// any thread starts, so every thread inherits the mask and only the signal
// thread takes them.
void BlockStopSignals();
// The same with the bare system call: safe before the C library and the
// sanitizers' runtime are set up, for a program's .preinit_array.
void BlockStopSignalsEarly(int, char**, char**);

// Folds line breaks (of server messages, for one) and the blanks after them
// into one blank, so that a message is one line.
std::string OneLine(const std::string& text);
// Writes the text as one line to standard error, in one write.
void WriteStderrLine(const std::string& text);

// Starts the signal thread: the first SIGINT or SIGTERM calls on_signal with the
// signal's name ("interrupt", "terminated"); later ones are taken and ignored.
void StartSignalThread(std::function<void(const char* name)> on_signal);

// Where the first stop signal goes: during the start it cancels Context(), so
// that the start ends early; once the application runs, the handler set by
// OnStop shuts it down. Later signals are taken and ignored.
class StopSignals {
 public:
  // The process's one instance.
  static StopSignals& Process();
  StopSignals();
  // Takes a stop signal that came already (Received() tells it at once), then
  // starts the signal thread; later calls do nothing.
  void Start();
  // Cancelled by the first stop signal.
  lib::Context Context() const { return ctx_; }
  // The first stop signal's name ("interrupt", "terminated"), or null.
  const char* Received() const;
  // handler runs once with the first signal's name: on the signal thread, or
  // at once on the caller's thread when that signal came already.
  void OnStop(std::function<void(const char* name)> handler);
  // What the signal thread calls; public for tests.
  void Deliver(const char* name);

 private:
  mutable std::mutex mu_;
  bool started_ = false;
  const char* received_ = nullptr;
  std::function<void(const char*)> handler_;
  lib::Context ctx_;
  lib::CancelFunc cancel_;
};

// A terminate handler and fatal-signal handlers that write a "panic: ..." block
// with the stack to standard error (no stack line begins with a digit). The
// signal handlers run on an alternate stack, so a stack overflow is reported too.
void InstallCrashHandlers();

// The number of processors the process may run on now.
int AvailableProcs();
// Limits the process to its first n available processors; n < 1 changes nothing.
void LimitProcs(int n);

}  // namespace app
