// The entry of an instrumented driver (scripts/fuzz). It speaks afl-fuzz's
// fork-server protocol itself and runs many inputs in one child, which stops
// itself after each input and is woken for the next, where a fork per input
// cost tens of milliseconds. It is compiled without instrumentation
// (--afl-noopt): before any instrumented code runs it moves the protocol's
// descriptors away, so the fork server that the instrumentation would start
// at its first edge finds them closed and only maps the coverage memory.
// Outside afl-fuzz it runs each file named on the command line once, or
// standard input.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr int kControlFd = 198;  // afl-fuzz's fixed descriptors
constexpr int kStatusFd = 199;
constexpr int kMovedFd = 300;
// A child starts afresh after this many inputs, so state a parser leaks
// cannot pile up for ever.
constexpr int kInputsPerChild = 20000;

int control_fd = -1;
int status_fd = -1;

// Runs before every constructor of the instrumented code (priority 101).
__attribute__((constructor(101))) void MoveProtocolFds() {
  if (!std::getenv("__AFL_SHM_ID") || ::fcntl(kStatusFd, F_GETFD) < 0) return;
  control_fd = ::fcntl(kControlFd, F_DUPFD_CLOEXEC, kMovedFd);
  status_fd = ::fcntl(kStatusFd, F_DUPFD_CLOEXEC, kMovedFd);
  ::close(kControlFd);
  ::close(kStatusFd);
}

bool ReadAll(int fd, std::vector<uint8_t>& out) {
  out.clear();
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.insert(out.end(), buf, buf + n);
  }
}

// afl-fuzz rewrites the file behind standard input before each run.
void ReadInput(std::vector<uint8_t>& out) {
  struct stat st {};
  out.clear();
  if (::fstat(0, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (!ReadAll(0, out)) _exit(2);
    return;
  }
  out.resize(static_cast<size_t>(st.st_size));
  size_t at = 0;
  while (at < out.size()) {
    ssize_t n = ::pread(0, out.data() + at, out.size() - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  out.resize(at);
}

[[noreturn]] void RunChild() {
  std::vector<uint8_t> input;
  for (int n = 1;; ++n) {
    ReadInput(input);
    LLVMFuzzerTestOneInput(input.data(), input.size());
    if (n == kInputsPerChild) _exit(0);
    ::raise(SIGSTOP);
  }
}

bool Read4(uint32_t& v) { return ::read(control_fd, &v, 4) == 4; }
bool Write4(uint32_t v) { return ::write(status_fd, &v, 4) == 4; }

[[noreturn]] void Serve() {
  if (!Write4(0)) _exit(1);
  pid_t child = -1;
  bool stopped = false;
  for (;;) {
    uint32_t was_killed = 0;
    if (!Read4(was_killed)) _exit(0);
    // A stopped child that afl-fuzz killed for a time-out is reaped.
    if (stopped && was_killed) {
      int ignored;
      ::waitpid(child, &ignored, 0);
      stopped = false;
    }
    if (!stopped) {
      child = ::fork();
      if (child < 0) _exit(1);
      if (child == 0) {
        ::close(control_fd);
        ::close(status_fd);
        RunChild();
      }
    } else {
      ::kill(child, SIGCONT);
    }
    if (!Write4(static_cast<uint32_t>(child))) _exit(1);
    int status = 0;
    while (::waitpid(child, &status, WUNTRACED) < 0) {
      if (errno != EINTR) _exit(1);
    }
    stopped = WIFSTOPPED(status);
    if (!Write4(static_cast<uint32_t>(status))) _exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (status_fd >= 0) Serve();
  std::vector<uint8_t> input;
  if (argc < 2) {
    if (!ReadAll(0, input)) return 2;
    return LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  for (int i = 1; i < argc; ++i) {
    int fd = ::open(argv[i], O_RDONLY | O_CLOEXEC);
    if (fd < 0 || !ReadAll(fd, input)) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 2;
    }
    ::close(fd);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  return 0;
}
