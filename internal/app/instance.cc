/*
 * Creates folders one path level at a time and claims a workspace with a non-blocking flock on a
 * file inside it. The kernel's lock alone decides who owns the workspace; the process id in the
 * file only serves the error message. LockWorkspace does not create the workspace, so that folder
 * has to exist before the call.
 */
#include "internal/app/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "lib/format.h"

namespace app {

namespace {

lib::Error SysError(std::string_view op, const std::string& path, int err) {
  return lib::Errorf("%s %s: %s", op, path, std::strerror(err));
}

lib::Error MakeDir(const std::string& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) == 0) {
    // mkdir applies the creation mask; a folder of ours gets its mode whatever
    // the mask. Until then it is at most as open as the mode.
    if (::chmod(dir.c_str(), mode) != 0) return SysError("chmod", dir, errno);
    return {};
  }
  // EEXIST also comes for a plain file, so the type is checked next; stat follows links, so a link
  // to a folder passes.
  if (errno != EEXIST) return SysError("mkdir", dir, errno);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return SysError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return lib::Errorf("mkdir %s: not a directory", dir);
  return {};
}

// The lock file's descriptor, open until the process ends.
std::atomic<int> g_lock_fd{-1};

}  // namespace

lib::Error MakeDirs(const std::string& dir, mode_t mode) {
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Starts at 1 to skip the root slash: "/a/b/c" makes "/a" and "/a/b" here, and the last folder
  // below.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (path[slash - 1] == '/') continue;
    if (auto err = MakeDir(path.substr(0, slash), 0755)) return err;
  }
  return MakeDir(path, mode);
}

lib::Error LockWorkspace(const std::string& workspace) {
  const std::string path = (std::filesystem::path(workspace) / kInstanceLockName).string();
  // Without O_CLOEXEC a program started from this process could inherit the descriptor and keep
  // the lock alive after this process ends.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return lib::Errorf("open %s: not a regular file", path);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since pread and close may overwrite errno.
    int e = errno;
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    if (e != EWOULDBLOCK) return SysError("lock", path, e);
    std::string holder = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    // A holder locks before it writes its id, so the text may still be empty here.
    if (!holder.empty() && holder.find_first_not_of("0123456789") == std::string::npos)
      return lib::Errorf("workspace %s is in use by another instance (process %s)", workspace, holder);
    return lib::Errorf("workspace %s is in use by another instance", workspace);
  }
  // Whoever finds the workspace taken learns by whom.
  std::string pid = std::to_string(::getpid()) + "\n";
  // Truncated first: "99\n" written over "12345\n" would otherwise leave "45\n" behind it.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    int e = errno;
    ::close(fd);
    return SysError("write", path, e);
  }
  g_lock_fd.store(fd);
  return {};
}

bool HoldsWorkspaceLock() { return g_lock_fd.load() >= 0; }

}  // namespace app
