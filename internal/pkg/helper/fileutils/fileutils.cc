/*
 * Copies files and directory trees with plain POSIX calls and tests whether a path is a
 * non-directory. A tree copy makes the target folder, lists the source, then recurses for folders
 * and copies the rest one by one. Failures of entries inside a tree are collected rather than
 * ending the copy, while a single file stops at its first error.
 */
#include "internal/pkg/helper/fileutils/fileutils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "lib/format.h"

namespace pkg::helper::fileutils {
namespace {

lib::Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return lib::Errorf("%s %s: %s", op, path, std::strerror(err));
}

// Creates path and its missing parents with mode (before the creation mask).
lib::Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return lib::Errorf("mkdir %s: not a directory", path);
  }
  auto parent = std::filesystem::path(path).parent_path();
  // Ends the recursion: a relative name such as "a" has an empty parent, and the parent of "/" is
  // "/" itself.
  if (!parent.empty() && parent != path) {
    if (auto err = MkdirAll(parent.string(), mode)) return err;
  }
  // EEXIST is accepted because another process may make the folder between the stat and this call.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return ErrnoError("mkdir", path, errno);
  return {};
}

}  // namespace

lib::Error CopyFile(const std::string& src, const std::string& dst, mode_t mode) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return ErrnoError("open", src, errno);
  int out = ::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    // Saved first, because close may change errno.
    int e = errno;
    ::close(in);
    return ErrnoError("open", dst, e);
  }
  lib::Error err;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = ErrnoError("read", src, errno);
      break;
    }
    if (n == 0) break;
    const char* p = buf;
    // write may take fewer bytes than asked, so the rest is offered again from where it stopped.
    while (n > 0) {
      ssize_t w = ::write(out, p, static_cast<size_t>(n));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = ErrnoError("write", dst, errno);
        break;
      }
      p += w;
      n -= w;
    }
    if (err) break;
  }
  // Set through the descriptor at the end, so neither the creation mask nor an old file's mode
  // matters.
  if (!err && ::fchmod(out, mode) != 0) err = ErrnoError("chmod", dst, errno);
  ::close(in);
  // close can report a delayed write error; an earlier error is kept.
  if (::close(out) != 0 && !err) err = ErrnoError("close", dst, errno);
  return err;
}

lib::Error CopyDir(const std::string& src, const std::string& dst, mode_t mode) {
  return CopyDir(src, dst, mode, mode);
}

lib::Error CopyDir(const std::string& src, const std::string& dst, mode_t fileMode, mode_t dirMode) {
  if (auto err = MkdirAll(dst, dirMode)) return err;
  DIR* dir = ::opendir(src.c_str());
  if (!dir) return ErrnoError("open", src, errno);
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // lstat does not follow links, so a link to a directory is not descended into. A failed lstat
    // counts as no directory, leaving CopyFile to report the problem.
    bool is_dir = ::lstat((src + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    entries.emplace_back(name, is_dir);
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end());
  std::vector<lib::Error> failed;
  for (const auto& [name, is_dir] : entries) {
    std::string from = src + "/" + name, to = dst + "/" + name;
    lib::Error err = is_dir ? CopyDir(from, to, fileMode, dirMode) : CopyFile(from, to, fileMode);
    if (err) {
      std::string line = err.Text() + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      failed.push_back(err);
    }
  }
  return lib::Join(std::move(failed));
}

lib::Result<bool> FileExists(const std::string& path) {
  struct stat st {};
  // stat follows links, so a dangling link counts as missing.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return lib::Fail(ErrnoError("stat", path, errno));
  }
  return !S_ISDIR(st.st_mode);
}

}  // namespace pkg::helper::fileutils
