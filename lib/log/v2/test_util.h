// Helpers shared by the logging tests: temporary directories, whole-file
// reads and a sleeper that waits until the test lets it go.
#pragma once

#include "lib/log/v2/time_format.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "lib/clock.h"

namespace lib::log::v2::testutil {

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ur_log_XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    path_ = p ? p : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

inline unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The root of the source tree, from this header's own path.
inline std::string SourceRoot() {
  if (const char* d = std::getenv("UR_SOURCE_DIR"); d && *d) return d;
  std::string f = __FILE__;
  return f.substr(0, f.rfind("/lib/log/v2/"));
}

// Each Sleep records its duration and waits until Release (or the context ends).
class ManualSleeper final : public lib::Sleeper {
 public:
  bool Sleep(const lib::Context& ctx, std::chrono::nanoseconds d) override {
    std::unique_lock<std::mutex> lock(mu_);
    sleeps_.push_back(d);
    changed_.notify_all();
    while (releases_ == 0) {
      if (ctx.Done()) return false;
      changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
    --releases_;
    return !ctx.Done();
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    ++releases_;
    changed_.notify_all();
  }
  // Waits (briefly, in real time) until n sleeps have begun; false on time-out.
  bool WaitForSleeps(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return sleeps_.size() >= n; });
  }
  std::vector<std::chrono::nanoseconds> Sleeps() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  int releases_ = 0;
};

// Restores an environment variable when it goes.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// Sets TZ (and tzset) for the test, restoring it afterwards.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) : env_(std::make_unique<ScopedEnv>("TZ", tz)) {
    ::tzset();
    TimeZoneChanged();
  }
  ~ScopedTZ() {
    env_.reset();
    ::tzset();
    TimeZoneChanged();
  }

 private:
  std::unique_ptr<ScopedEnv> env_;
};

}  // namespace lib::log::v2::testutil
