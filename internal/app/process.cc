#include "internal/app/process.h"

#include <execinfo.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <tuple>

#include "lib/utils/sigstack.h"

namespace app {

namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void WriteAll(const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}
void WriteStr(const char* s) { WriteAll(s, strlen(s)); }

// Each frame on its own line behind a tab. Only async-signal-safe calls.
void WriteStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  WriteStr("\nthread [running]:\n");
  for (int i = 1; i < n; ++i) {
    WriteStr("\t");
    backtrace_symbols_fd(&frames[i], 1, STDERR_FILENO);
  }
}

void OnFatalSignal(int sig) {
  WriteStr("panic: fatal signal: SIG");
  WriteStr(sigabbrev_np(sig) ? sigabbrev_np(sig) : "UNKNOWN");
  WriteStr("\n");
  WriteStack();
  // Default action again (SA_RESETHAND), so the exit status tells the signal.
  raise(sig);
}

void OnTerminate() {
  std::string msg = "panic: ";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      msg += ex.what();
    } catch (...) {
      msg += "unknown exception";
    }
  } else {
    msg += "terminate called without an exception";
  }
  msg += "\n";
  WriteAll(msg.data(), msg.size());
  WriteStack();
  signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void BlockStopSignalsEarly(int, char**, char**) {
  // The kernel's signal set, without the library calls the sanitizers intercept.
  unsigned long set = (1UL << (SIGINT - 1)) | (1UL << (SIGTERM - 1));
  ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &set, nullptr, sizeof set);
}

std::string OneLine(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\n' && c != '\r') {
      out += c;
      continue;
    }
    while (i + 1 < text.size() && (text[i + 1] == '\n' || text[i + 1] == '\r' || text[i + 1] == ' ' ||
                                   text[i + 1] == '\t'))
      ++i;
    if (!out.empty() && out.back() != ' ' && i + 1 < text.size()) out += ' ';
  }
  return out;
}

void WriteStderrLine(const std::string& text) {
  std::string line = OneLine(text) + "\n";
  WriteAll(line.data(), line.size());
}

void StartSignalThread(std::function<void(const char* name)> on_signal) {
  std::thread([on_signal = std::move(on_signal)] {
    lib::utils::EnsureAltSignalStack();
    sigset_t set = StopSet();
    bool first = true;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (!first) continue;
      first = false;
      on_signal(sig == SIGINT ? "interrupt" : "terminated");
    }
  }).detach();
}

StopSignals& StopSignals::Process() {
  // Never destroyed: the signal thread may use it while the process exits.
  static StopSignals* s = new StopSignals();
  return *s;
}

StopSignals::StopSignals() { std::tie(ctx_, cancel_) = lib::Context().WithCancel(); }

void StopSignals::Start() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (started_) return;
    started_ = true;
  }
  // A signal that came before (in the program's first milliseconds) is
  // pending: taken here, the start can end at once instead of racing the
  // signal thread.
  sigset_t set = StopSet();
  const timespec now{0, 0};
  int sig = ::sigtimedwait(&set, nullptr, &now);
  if (sig > 0) Deliver(sig == SIGINT ? "interrupt" : "terminated");
  StartSignalThread([this](const char* name) { Deliver(name); });
}

const char* StopSignals::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

void StopSignals::Deliver(const char* name) {
  std::function<void(const char*)> handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (received_) return;
    received_ = name;
    handler = std::move(handler_);
  }
  cancel_();
  if (handler) handler(name);
}

void StopSignals::OnStop(std::function<void(const char* name)> handler) {
  const char* name = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    name = received_;
    if (!name) handler_ = std::move(handler);
  }
  if (name) handler(name);
}

void InstallCrashHandlers() {
  // The first backtrace() loads the unwinder, which allocates: done here, so
  // that the handler itself makes only async-signal-safe calls.
  void* frames[4];
  (void)backtrace(frames, 4);
  lib::utils::EnsureAltSignalStack();
  std::set_terminate(OnTerminate);
  struct sigaction sa {};
  sa.sa_handler = OnFatalSignal;
  sigemptyset(&sa.sa_mask);
  // On the alternate stack, so that a stack overflow still gets its report.
  sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
}

int AvailableProcs() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<int>(std::thread::hardware_concurrency());
  return CPU_COUNT(&set);
}

void LimitProcs(int n) {
  if (n < 1) return;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return;
  if (n >= CPU_COUNT(&set)) return;
  cpu_set_t limited;
  CPU_ZERO(&limited);
  int kept = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && kept < n; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &limited);
      ++kept;
    }
  }
  sched_setaffinity(0, sizeof limited, &limited);
}

}  // namespace app
