/*
 * Appends log data to one file and, when more data would take it past its limit, renames it to a
 * time-stamped backup and starts a new one. Both writing methods hold the mutex for the whole
 * call; the private methods take no lock and rely on that. A negative fd_ means that no file is
 * open, so the next write opens one, while size_ follows the length of the open file and spares a
 * stat per write. Backups are pruned when a file is first opened and after a rotation, going by
 * the time in their names.
 */
#include "lib/log/v2/rotating_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "lib/format.h"

namespace lib::log::v2 {
namespace {

constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0640;

std::string SysErr(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

// Gives "." for a bare name and "/" for a file in the root, the two values at which MakeDirs stops
// climbing.
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name split into its stem and extension ("service.log" -> "service", ".log").
std::pair<std::string, std::string> StemExt(const std::string& base) {
  size_t dot = base.rfind('.');
  // A leading dot starts no extension: ".log" is all stem.
  if (dot == std::string::npos || dot == 0) return {base, ""};
  return {base.substr(0, dot), base.substr(dot)};
}

// Makes the directory and its parents.
int MakeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  std::string parent = DirOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (int e = MakeDirs(parent)) return e;
  }
  // EEXIST is fine: another process may have made the directory since the stat above.
  if (::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) return errno;
  return 0;
}

// Reads "2006-01-02T15-04-05.000" (UTC); false when the text is not one.
bool ParseStamp(std::string_view s, Clock::time_point& out) {
  if (s.size() != 23) return false;
  int y, mo, d, h, mi, se, ms;
  char tail;
  std::string text(s);
  // Seven conversions mean a full stamp; an eighth would be text left over behind the
  // milliseconds.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &y, &mo, &d, &h, &mi, &se, &ms,
                  &tail) != 7)
    return false;
  // "%2d" also accepts a single digit, which would shift the rest, so the separators are checked
  // at their fixed places.
  for (size_t i : {4u, 7u, 13u, 16u}) {
    if (s[i] != '-') return false;
  }
  if (s[10] != 'T' || s[19] != '.') return false;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // Reads the fields as UTC, the counterpart of gmtime_r in BackupName; mktime would shift the
  // time by the local zone.
  time_t secs = timegm(&tm);
  out = Clock::time_point(std::chrono::seconds(secs)) + std::chrono::milliseconds(ms);
  return true;
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(RotatingFileOptions options) : opts_(std::move(options)) {
  if (!opts_.clock) opts_.clock = SystemClock();
  if (opts_.megabyte <= 0) opts_.megabyte = 1 << 20;
}

RotatingFileWriter::~RotatingFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t RotatingFileWriter::MaxBytes() const {
  int64_t mb = opts_.max_size > 0 ? opts_.max_size : 100;
  return mb * opts_.megabyte;
}

std::string RotatingFileWriter::BackupName(const std::string& filename, Clock::time_point t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  // Rounds down and not toward zero, so the milliseconds stay in 0 to 999 even before the epoch:
  // -1 ms is second -1 plus 999 ms.
  auto secs = floor<seconds>(since);
  int ms = static_cast<int>(duration_cast<milliseconds>(since - secs).count());
  time_t tt = static_cast<time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  auto [stem, ext] = StemExt(BaseOf(filename));
  std::string dir = DirOf(filename);
  std::string name = stem + "-" + stamp + ext;
  return filename.find('/') == std::string::npos ? name : dir + "/" + name;
}

Error RotatingFileWriter::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t max = MaxBytes();
  const auto len = static_cast<int64_t>(data.size());
  // Refused before a file is opened or rotated, as even an empty file couldn't hold it.
  if (len > max) return Errorf("write length %d exceeds maximum file size %d", len, max);
  if (fd_ < 0) {
    if (Error err = OpenExistingOrNew(data.size())) return err;
  }
  // A file may be filled exactly: 10 + 10 bytes fit a limit of 20, and the next byte rotates.
  if (size_ + len > max) {
    if (Error err = Rotate()) return err;
  }
  return WriteAll(data);
}

// Needs an open fd_. write may take just part of the data, so the loop goes on from what is done;
// on an error the bytes already written still count in size_.
Error RotatingFileWriter::WriteAll(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      size_ += static_cast<int64_t>(done);
      return NewError(SysErr("write", opts_.filename, e));
    }
    done += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(data.size());
  return {};
}

// With a limit of 10, lines of 5, 7 and 3 bytes go out as follows: 5 + 7 is too much, so the first
// is written alone; the second forces a rotation, and the third fits behind it (7 + 3 = 10), so
// those two share one write. A failed open, rotation or write ends the call at once, with the
// remaining lines unwritten.
Error RotatingFileWriter::WriteLines(std::string_view lines) {
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t max = MaxBytes();
  Error first;
  while (!lines.empty()) {
    size_t end = lines.find('\n');
    const size_t firstLen = end == std::string_view::npos ? lines.size() : end + 1;
    if (static_cast<int64_t>(firstLen) > max) {
      if (!first) first = Errorf("write length %d exceeds maximum file size %d", firstLen, max);
      lines.remove_prefix(firstLen);
      continue;
    }
    if (fd_ < 0) {
      if (Error err = OpenExistingOrNew(firstLen)) return err;
    }
    if (size_ + static_cast<int64_t>(firstLen) > max) {
      if (Error err = Rotate()) return err;
    }
    // As many whole lines as the file still takes.
    size_t take = firstLen;
    while (take < lines.size()) {
      size_t next = lines.find('\n', take);
      size_t len = (next == std::string_view::npos ? lines.size() : next + 1) - take;
      if (size_ + static_cast<int64_t>(take + len) > max) break;
      take += len;
    }
    if (Error err = WriteAll(lines.substr(0, take))) return err;
    lines.remove_prefix(take);
  }
  return first;
}

Error RotatingFileWriter::OpenExistingOrNew(size_t write_len) {
  RemoveOldBackups();
  struct stat st {};
  if (::stat(opts_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return NewError("error getting log file info: " + SysErr("stat", opts_.filename, errno));
  }
  // Stricter than the check in Write: a found file that the data would fill exactly is set aside
  // too, such as 15 + 5 bytes at a limit of 20.
  if (st.st_size + static_cast<int64_t>(write_len) >= MaxBytes()) return Rotate();
  int fd = ::open(opts_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNew();  // an unusable old file is set aside
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

// Expects that no file is open, because fd_ is overwritten. A file already at the path is renamed,
// so its content is not lost to O_TRUNC.
Error RotatingFileWriter::OpenNew() {
  std::string dir = DirOf(opts_.filename);
  if (int e = MakeDirs(dir))
    return NewError("can't make directories for new logfile: " + SysErr("mkdir", dir, e));
  struct stat st {};
  if (::stat(opts_.filename.c_str(), &st) == 0) {
    // Two rotations in one millisecond must not give one backup the other's name.
    auto at = opts_.clock->Now();
    std::string backup = BackupName(opts_.filename, at);
    // lstat also counts a dangling link as a taken name. If the name ending in 20.042 exists,
    // 20.043 is tried next.
    for (int i = 0; i < 1000 && ::lstat(backup.c_str(), &st) == 0; ++i) {
      at += std::chrono::milliseconds(1);
      backup = BackupName(opts_.filename, at);
    }
    if (::rename(opts_.filename.c_str(), backup.c_str()) != 0)
      return NewError("can't rename log file: " + SysErr("rename", opts_.filename, errno));
  }
  int fd = ::open(opts_.filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC,
                  kFileMode);
  if (fd < 0) return NewError("can't open new logfile: " + SysErr("open", opts_.filename, errno));
  fd_ = fd;
  size_ = 0;
  return {};
}

Error RotatingFileWriter::Rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Reset before OpenNew, so that if it fails the next write opens a file again and doesn't use
    // a closed descriptor.
    fd_ = -1;
  }
  if (Error err = OpenNew()) return err;
  // Comes after the rename so that the newest backup counts toward max_backups.
  RemoveOldBackups();
  return {};
}

// Works as best it can: a directory that can't be read or a file that can't be removed doesn't
// fail the write.
void RotatingFileWriter::RemoveOldBackups() {
  if (opts_.max_backups <= 0 && opts_.max_age <= 0) return;
  std::string dir = DirOf(opts_.filename);
  auto [stem, ext] = StemExt(BaseOf(opts_.filename));
  std::string prefix = stem + "-";
  struct Backup {
    std::string path;
    Clock::time_point t;
  };
  std::vector<Backup> files;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // Something has to stand between prefix and extension; this also keeps the length subtraction
    // below from wrapping around.
    if (name.size() <= prefix.size() + ext.size()) continue;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(name.size() - ext.size(), ext.size(), ext) != 0) continue;
    Clock::time_point t;
    if (!ParseStamp(std::string_view(name).substr(prefix.size(),
                                                  name.size() - prefix.size() - ext.size()),
                    t))
      continue;
    std::string path = dir + "/" + name;
    struct stat st {};
    // Links and directories with a fitting name are left alone.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back({std::move(path), t});
  }
  ::closedir(d);
  // Newest first, so an index tells how many newer backups there are: with max_backups 2, indexes
  // 0 and 1 stay.
  std::sort(files.begin(), files.end(), [](const Backup& a, const Backup& b) { return a.t > b.t; });
  std::vector<Backup> keep;
  for (size_t i = 0; i < files.size(); ++i) {
    if (opts_.max_backups > 0 && static_cast<int64_t>(i) >= opts_.max_backups) {
      ::unlink(files[i].path.c_str());
    } else {
      keep.push_back(files[i]);
    }
  }
  if (opts_.max_age > 0) {
    // Age comes from the stamp in the name, not from the file's modification time. A backup
    // exactly at the cutoff stays.
    auto cutoff = opts_.clock->Now() - std::chrono::hours(24) * opts_.max_age;
    for (const auto& b : keep) {
      if (b.t < cutoff) ::unlink(b.path.c_str());
    }
  }
}

}  // namespace lib::log::v2
