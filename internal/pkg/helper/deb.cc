#include "internal/pkg/helper/deb.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

extern char** environ;

namespace pkg::helper {
namespace {

constexpr char kDpkgQuery[] = "/usr/bin/dpkg-query";
constexpr size_t kMaxOutput = 64 * 1024;

// Debian policy: lower-case letters, digits, "+", "-" and "."; at least two
// characters, starting with a letter or digit.
bool IsPackageName(std::string_view name) {
  if (name.size() < 2 || name.size() > 255) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (i == 0 ? !alnum : !(alnum || c == '+' || c == '-' || c == '.')) return false;
  }
  return true;
}

// Runs argv with standard output collected (standard error discarded); the
// output, or nothing when the program could not run or did not exit with 0.
bool RunCollect(const std::vector<std::string>& args, std::string& out) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return false;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < kMaxOutput) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::string GetDebPackageVersion(std::string_view name) {
  if (!IsPackageName(name)) return "";
  std::string out;
  if (!RunCollect({kDpkgQuery, "--show", "--showformat=${db:Status-Status} ${Version}\\n", "--", std::string(name)},
                  out))
    return "";
  // "installed 1:2.38.1-5", one line per installed architecture; any other
  // state means the package is not installed.
  out = out.substr(0, out.find('\n'));
  constexpr std::string_view kInstalled = "installed ";
  if (out.compare(0, kInstalled.size(), kInstalled) != 0) return "";
  std::string version;
  for (char c : out.substr(kInstalled.size())) {
    if (c != ' ' && c != '\r' && c != '\t') version += c;
  }
  return version;
}

}  // namespace pkg::helper
