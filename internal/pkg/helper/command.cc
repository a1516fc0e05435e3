/*
 * Runs one program with posix_spawn and reads its output through a pipe until the pipe ends or the
 * deadline passes. The child's descriptors, signal state and group are described before the spawn,
 * which applies them in the child. Afterwards the parent drops its write end, polls and reads,
 * kills on a timeout or poll error, and then reaps. The resulting error comes from the step that
 * failed, or else from the wait status.
 */
#include "internal/pkg/helper/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/format.h"

extern char** environ;

namespace pkg::helper {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for the child, retrying interrupted waits; the raw status.
int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

lib::Error StatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return lib::Errorf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return lib::Errorf("killed by signal %d", WTERMSIG(status));
  return lib::Errorf("wait status %d", status);
}

// Closes the descriptor whatever happens on the way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Allocated once and never destroyed, so the reference stays valid even during exit.
const lib::Error& ErrNotExist() {
  static const lib::Error& err = *new lib::Error(lib::NewError("no such file or directory"));
  return err;
}

CommandResult RunCommand(const std::vector<std::string>& args, const CommandOptions& options) {
  CommandResult out;
  if (args.empty() || args[0].empty()) {
    out.err = lib::NewError("no program to run");
    return out;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.err = lib::Errorf("pipe: %s", std::strerror(errno));
    return out;
  }
  Fd reader{fds[0]};
  Fd writer{fds[1]};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The dup2 copies lose close-on-exec and so survive the exec. They must be made before the
  // close-from action below, which closes the original writer.
  posix_spawn_file_actions_adddup2(&fa, writer.fd, STDOUT_FILENO);
  if (options.combine_stderr)
    posix_spawn_file_actions_adddup2(&fa, writer.fd, STDERR_FILENO);
  else
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Descriptors opened without close-on-exec stay with the service.
  posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);

  // The service blocks its stop signals; the child gets a clean mask and the
  // default dispositions, and by default a group of its own so a kill reaches
  // whatever it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.group == ProcessGroup::kOwn) {
    // Group 0 means the child's own pid becomes the group id, which kill(-pid) relies on.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  } else if (options.group == ProcessGroup::kNewSession) {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0].c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(writer.fd);
  // With the parent's copy closed, read can report the end once the child side is done; -1 keeps
  // the destructor from closing the number twice.
  writer.fd = -1;
  if (rc != 0) {
    out.err = rc == ENOENT ? lib::Wrap(ErrNotExist(), "start " + args[0])
                           : lib::Errorf("start %s: %s", args[0], std::strerror(rc));
    return out;
  }
  out.pid = pid;

  const bool limited = options.timeout != kNoTimeLimit;
  // Without a limit nothing is added to now(), as milliseconds::max() would overflow the time
  // point.
  const auto deadline = limited ? Clock::now() + options.timeout : Clock::time_point::max();
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    auto left = limited ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                        : std::chrono::milliseconds(60000);
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{reader.fd, POLLIN, 0};
    // The cast above cuts fractions, so one millisecond is added to avoid waking early: 1.9 ms
    // left gives a wait of 2. The cap keeps the value within int.
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 60000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      out.err = lib::Errorf("poll: %s", std::strerror(errno));
      break;
    }
    if (n == 0) continue;
    ssize_t got = ::read(reader.fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // every writer has closed its end
    // The inner min keeps the subtraction from wrapping. With max_output 1024 and 1000 bytes held,
    // room is 24, so a 4096-byte read adds 24.
    size_t room = options.max_output - std::min(options.max_output, out.output.size());
    out.output.append(buf, std::min(room, static_cast<size_t>(got)));
  }
  if (timed_out || out.err) {
    // A child in the service's own group is killed alone.
    if (options.group != ProcessGroup::kInherit) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);  // in case the group could not be made
  }
  // The kill has to precede this wait: until the child is reaped, its pid cannot be reused by
  // another process.
  int status = Reap(pid);
  // Checked first, since the status would show signal 9, or even success if the program had exited
  // while a descendant held the pipe open.
  if (timed_out) {
    out.err = lib::Errorf("killed after %v: time limit", lib::DurationString(options.timeout));
  } else if (!out.err) {
    out.err = StatusError(status);
  }
  return out;
}

}  // namespace pkg::helper
