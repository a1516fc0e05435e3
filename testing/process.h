// Runs a program of the build as a child process, for tests of whole-process
// behaviour: exit status, signals and what it writes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// The path of a program built beside the test binary.
std::string BuiltProgram(const std::string& name);

class ChildProcess {
 public:
  // Starts program with args (not including argv[0]) and extra environment
  // variables; standard output and error go to files of its own.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {});
  ~ChildProcess();  // kills the child if it still runs

  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard output contains the text; false after the timeout.
  // The timeouts only bound a failure: a start of the sanitizer build took
  // over 20 s on a loaded machine.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void Signal(int sig);
  // The exit status (or 128 + signal), or nothing after the timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string dir_;
};

}  // namespace testing_support
