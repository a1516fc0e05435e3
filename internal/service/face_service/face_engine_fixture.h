// What the tests of the engine supervisor share: a workspace of their own,
// the stand-in engine as the executable, a fake clock with the sleepers, and
// the clean-up of engines that outlive a supervisor.
#pragma once

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "internal/service/face_service/face_process.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/process.h"
#include "testing/step_sleeper.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace service::face_service::face_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stand-in's feature: the first len bytes of h1 = SHA-256(sdk, file),
// h(i+1) = SHA-256(h(i)).
inline std::string StandinFeature(int64_t sdk, const std::string& file, size_t len = 128) {
  auto sha = [](const std::string& d) {
    unsigned char out[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(d.data()), d.size(), out);
    return std::string(reinterpret_cast<const char*>(out), sizeof out);
  };
  std::string f, h = sha(std::to_string(sdk) + file);
  while (f.size() < len) {
    f += h;
    h = sha(h);
  }
  f.resize(len);
  return f;
}

// Whether a process of that id runs: a zombie, or a leader whose other
// threads still end (and may still hold its sockets), is not yet gone only in
// the second case.
inline bool ProcessRuns(int64_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  const bool exited = ::poll(&p, 1, 0) > 0;
  ::close(fd);
  return !exited;
}

inline bool WaitGone(int64_t pid, std::chrono::milliseconds timeout = 30s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (ProcessRuns(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Pauses of a few milliseconds for real, so dials wait for an engine that
// starts slowly under the sanitizers.
struct ShortPauses final : lib::Sleeper {
  std::atomic<int> n{0};
  bool Sleep(const lib::Context& ctx, std::chrono::nanoseconds) override {
    ++n;
    return !ctx.WaitFor(20ms);
  }
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ur-face-XXXXXX";
    root_ = mkdtemp(tmpl);
    ws_ = root_ + "/ws";
    dir_ = ws_ + "/face_chlid_process";
    fs::create_directories(dir_);
    props_ = std::make_shared<wrapper::prop::PropsImpl>();
    props_->Set(wrapper::prop::keys::kPathWorkspace, ws_);
    props_->Set(wrapper::prop::keys::kFaceProcessExec, testing_support::BuiltProgram("face_engine_standin"));
    clock_ = std::make_shared<testing_support::FakeClock>();
    waits_ = std::make_shared<testing_support::StepSleeper>(clock_);
    pauses_ = std::make_shared<ShortPauses>();
    // About a minute of dialling: a start under a loaded sanitizer build is slow.
    props_->Set(wrapper::prop::keys::kFaceProcessConnectRetries, 3000);
  }

  void TearDown() override {
    for (auto pid : engines_) ::kill(static_cast<pid_t>(pid), SIGKILL);
    if (auto pid = LockPid(); pid > 0 && fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec_) == dir_)
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    fs::remove_all(root_, ec_);
  }

  FaceProcessOptions Options() {
    FaceProcessOptions o;
    o.props = props_;
    o.clock = clock_;
    o.sleeper = pauses_;
    o.waits = waits_;
    o.callDeadline = 1h;
    return o;
  }
  FaceProcessPtr Make(FaceProcessOptions o) { return NewFaceProcess(std::move(o)); }

  // A photo the stand-in takes for a JPEG.
  std::string Photo(const std::string& name, std::string content = "") {
    std::string path = root_ + "/" + name;
    std::ofstream(path, std::ios::binary) << std::string("\xff\xd8\xff\xe0", 4) << (content.empty() ? name : content);
    return path;
  }
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  void Rules(const std::string& json) { std::ofstream(dir_ + "/standin_rules.json") << json; }

  int64_t LockPid() {
    std::ifstream f(dir_ + "/face.lock");
    int64_t pid = 0;
    f >> pid;
    return pid;
  }
  // Remembers the running engine for the clean-up and answers its id.
  int64_t Engine(FaceProcess& p) {
    auto pid = p.getPidId();
    if (pid > 0) engines_.insert(pid);
    return pid;
  }

  // Waits until a captured line contains the text.
  static bool WaitLog(const testing_support::LogCapture& logs, const std::string& text,
                      std::chrono::milliseconds timeout = 30s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!logs.Has(text)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  std::string root_, ws_, dir_;
  std::shared_ptr<wrapper::prop::PropsImpl> props_;
  std::shared_ptr<testing_support::FakeClock> clock_;
  std::shared_ptr<testing_support::StepSleeper> waits_;
  std::shared_ptr<ShortPauses> pauses_;
  std::set<int64_t> engines_;
  std::error_code ec_;
};

}  // namespace service::face_service::face_test
