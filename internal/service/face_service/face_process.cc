#include "internal/service/face_service/face_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/pkg/error/error.h"
#include "internal/service/face_service/face_rpc.h"
#include "internal/service/face_service/process_error.h"
#include "lib/format.h"
#include "lib/log/logger.h"
#include "lib/utils/executor.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

extern char** environ;

namespace service::face_service {

namespace fs = std::filesystem;
namespace keys = wrapper::prop::keys;
using namespace std::chrono_literals;

namespace {

// A line of the engine's output longer than this is cut there.
constexpr size_t kMaxLogLine = 64 * 1024;

lib::Error Errno(std::string_view what) { return lib::Errorf("%s: %s", what, std::strerror(errno)); }

int64_t Nanos(lib::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// True once the process behind the handle has ended.
bool Exited(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// A child started by this supervisor: its handle, which never names another
// process, and its output readers.
struct Child {
  pid_t pid = 0;
  int pidfd = -1;
  int stopFd = -1;  // wakes the readers when the supervisor goes
  std::thread out, err;
  std::shared_ptr<std::atomic<int>> readersDone = std::make_shared<std::atomic<int>>(0);

  ~Child() {
    if (stopFd >= 0) {
      uint64_t one = 1;
      // A failed wake-up leaves the readers to the end of the child's output.
      (void)!::write(stopFd, &one, sizeof one);
    }
    if (out.joinable()) out.join();
    if (err.joinable()) err.join();
    if (stopFd >= 0) ::close(stopFd);
    if (pidfd >= 0) ::close(pidfd);
  }
  bool Alive() const { return pidfd >= 0 && !Exited(pidfd); }
  lib::Error Kill() const {
    if (::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0) != 0) return Errno("kill");
    return {};
  }
};

// Logs the lines of one output of the engine until it ends or stop is woken.
void ReadLines(int fd, int stop, const char* name, lib::log::LoggerPtr l, std::shared_ptr<std::atomic<int>> done) {
  std::string line;
  bool cut = false;  // the rest of an over-long line is dropped
  char buf[8192];
  while (true) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      l->Warnf("failed to read %s: %v", name, Errno("read").Text());
      break;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c == '\n') {
        if (!cut) l->Infof("%s: %s", name, line);
        line.clear();
        cut = false;
        continue;
      }
      if (cut) continue;
      line += c;
      if (line.size() == kMaxLogLine) {
        l->Infof("%s: %s", name, line);
        line.clear();
        cut = true;
      }
    }
  }
  if (!line.empty() && !cut) l->Infof("%s: %s", name, line);
  ::close(fd);
  done->fetch_add(1);
}

class FaceProcessImpl final : public FaceProcess {
 public:
  explicit FaceProcessImpl(FaceProcessOptions o) : o_(std::move(o)), l_(lib::log::NewForSubModule("face_process")) {
    if (!o_.clock) o_.clock = lib::SystemClock();
    if (!o_.sleeper) o_.sleeper = lib::RealSleeper();
    if (!o_.waits) o_.waits = lib::RealSleeper();
    if (!o_.codec) o_.codec = NewJsonWireCodec();
    curIdleThreshold_ = o_.idleLimit.count();
    auto [ctx, cancel] = lib::Context::Background().WithCancel();
    stopCtx_ = ctx;
    stop_ = cancel;
  }

  ~FaceProcessImpl() override {
    stop_();
    if (ticker_.joinable()) ticker_.join();
    std::lock_guard<std::mutex> lock(mu_);
    rpcClient_.reset();
    child_.reset();
  }

  lib::Result<std::vector<FetchFaceFeatureResponse>> fetchFaceFeature(const lib::Context& ctx,
                                                                      const FetchFaceFeatureRequest& req) override {
    auto r = Call(ctx, kFetchFaceFeatureMethod, req);
    if (!r) return lib::Fail(r.error());
    return std::move(r->Reply.Feature);
  }

  lib::Error imageQualityDetection(const lib::Context& ctx, const ImageQualityDetectionRequest& req) override {
    auto r = Call(ctx, kImageQualityDetectionMethod, req);
    return r ? lib::Error() : r.error();
  }

  int getState() override {
    std::lock_guard<std::mutex> lock(mu_);
    return StateLocked();
  }

  int64_t getPidId() override {
    std::lock_guard<std::mutex> lock(mu_);
    return PidLocked();
  }

 private:
  const wrapper::prop::Props& Props() const { return o_.props ? *o_.props : *wrapper::prop::Get(); }

  std::string WorkingDirectory() const {
    if (!o_.workingDirectory.empty()) return o_.workingDirectory;
    return (fs::path(Props().GetString(keys::kPathWorkspace)) / "face_chlid_process").string();
  }

  lib::Result<EngineReply> Call(const lib::Context& ctx, const char* method, const FetchFaceFeatureRequest& req) {
    auto client = startProcess();
    if (!client) return lib::Fail(client.error());
    struct InFlight {
      std::atomic<int>& n;
      ~InFlight() { n.fetch_sub(1); }
    } inFlight{inFlight_};
    setLastAccessTime(Nanos(o_.clock->Now()));

    auto call = (*client)->Go(ctx, method, req);
    const bool expired = o_.waits->Sleep(call->Done(), o_.callDeadline);
    if (!call->Finished()) {
      if (!expired) {  // the caller stopped waiting
        (*client)->Abandon(call);
        auto err = ctx.Err();
        return lib::Fail(err ? err : lib::NewError("face engine call abandoned"));
      }
      // Another caller's expiry may be failing this call at the same moment:
      // it ends here with the same error (the first finish holds).
      call->Finish(lib::Fail(Expire(*client)));
    }
    auto r = call->Result();
    if (!r) return r;
    if (r->Error.empty()) return r;
    auto err = lib::NewError(r->Error);
    if (auto pe = ExtraProcessError(err)) return lib::Fail(MappErr(*pe));
    return lib::Fail(err);
  }

  // A call found no answer in time: the engine is replaced and every call
  // outstanding on it fails.
  lib::Error Expire(const EngineClientPtr& client) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(o_.callDeadline).count();
    auto err = pkg::error::NewErrorResponse(pkg::error::CODE_FACE_LOAD_SDK_INIT_FAILED,
                                            lib::Sprintf("face engine did not answer within %ds", secs));
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (rpcClient_ == client) {
        if (child_ && child_->Alive()) {
          l_->Warnf("face engine did not answer within %ds, stop current process, pid=%d", secs, child_->pid);
          if (auto kerr = child_->Kill()) l_->Warnf("failed to kill process: %v", kerr.Text());
        }
        DropChildLocked();
        rpcClient_.reset();
      }
    }
    client->Close(err);
    return err;
  }

  void setLastAccessTime(int64_t nanos) {
    accessdTime_.store(nanos);
    std::lock_guard<std::mutex> lock(mu_);
    if (curIdleThreshold_ < o_.maxIdleLimit.count())
      curIdleThreshold_ = std::min<int64_t>(curIdleThreshold_ * 2, o_.maxIdleLimit.count());
  }

  int64_t PidLocked() {
    if (!child_) return 0;
    if (!child_->Alive()) return 0;
    return child_->pid;
  }

  int StateLocked() {
    if (PidLocked() == 0) return 3;
    const int64_t last = accessdTime_.load();
    l_->Debugf(" last access time: %d, cur idle threshold: %d", last, curIdleThreshold_);
    return last < Nanos(o_.clock->Now()) - curIdleThreshold_ ? 2 : 1;
  }

  // Keeps a child's readers until they have seen the end of its output.
  void DropChildLocked() {
    std::erase_if(old_, [](const auto& c) { return c->readersDone->load() == 2; });
    if (child_) old_.push_back(std::move(child_));
    pidId_ = 0;
  }

  // Answers the client of a running engine, starting and connecting one first
  // when needed.
  lib::Result<EngineClientPtr> startProcess() {
    std::call_once(detectOnce_, [this] {
      ticker_ = lib::utils::StartSafeThread("face_process/idle", [this] {
        while (o_.waits->Sleep(stopCtx_, o_.idleTick)) releaseIdleProcess();
      });
    });
    std::lock_guard<std::mutex> lock(mu_);
    pidId_ = PidLocked();
    if (pidId_ == 0) DropChildLocked();
    l_->Debugf("current process: %d", pidId_);
    if (pidId_ != 0) {
      if (rpcClient_ && !rpcClient_->Broken()) {
        inFlight_.fetch_add(1);
        return rpcClient_;
      }
      // The connection broke under a running engine: its state is unknown,
      // so it is replaced like one that stopped.
      l_->Warnf("face engine connection lost, stop current process, pid=%d", pidId_);
      if (auto err = child_->Kill()) l_->Warnf("failed to kill process: %v", err.Text());
      DropChildLocked();
    }
    const std::string dir = WorkingDirectory();
    const std::string exec =
        wrapper::prop::GetStringOr(Props(), keys::kFaceProcessExec, keys::kDefaultFaceProcessExec);
    detectOrphanProcess(dir, exec);
    rpcClient_.reset();
    // A child killed a moment ago may still hold the socket: the new one's
    // dial must not reach it.
    for (const auto& c : old_) {
      pollfd gone{c->pidfd, POLLIN, 0};
      if (c->pidfd >= 0) (void)::poll(&gone, 1, 10000);
    }

    const int64_t limit =
        wrapper::prop::GetIntOr(Props(), keys::kFaceProcessMemoryLimit, keys::kDefaultFaceProcessMemoryLimit);
    const std::string arg = lib::Sprintf("--memory_limit=%d", limit);
    l_->Infof("start face process: %s", exec + " " + arg);
    // A failure shows as the child's failed start.
    std::error_code ec;
    fs::create_directories(fs::path(dir).parent_path(), ec);
    (void)!::mkdir(dir.c_str(), 0700);
    auto child = handleProcessLog(exec, arg, dir);
    if (!child) return lib::Fail(child.error());
    child_ = std::move(*child);
    pidId_ = child_->pid;
    if (auto err = connectRpcClient(dir)) return lib::Fail(err);
    accessdTime_.store(Nanos(o_.clock->Now()));
    curIdleThreshold_ = o_.idleLimit.count();
    inFlight_.fetch_add(1);
    return rpcClient_;
  }

  // Starts the child without a shell, its output read line by line, and a
  // reaper that waits for that child only.
  lib::Result<std::unique_ptr<Child>> handleProcessLog(const std::string& exec, const std::string& arg,
                                                       const std::string& dir) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return lib::Fail(Errno("stdout pipe"));
    if (::pipe2(err, O_CLOEXEC) != 0) {
      auto e = Errno("stderr pipe");
      ::close(out[0]);
      ::close(out[1]);
      return lib::Fail(e);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    // Nothing of the service beyond the three standard streams: an engine
    // that outlives the service must not hold its listening sockets.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setsigdefault(&at, &defaults);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char* argv[] = {const_cast<char*>(exec.c_str()), const_cast<char*>(arg.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, exec.c_str(), &fa, &at, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
      ::close(out[0]);
      ::close(err[0]);
      return lib::Fail(lib::Errorf("start %s: %s", exec, std::strerror(rc)));
    }
    auto child = std::make_unique<Child>();
    child->pid = pid;
    // Safe from reuse: the pid stays this zombie child's until it is reaped.
    child->pidfd = static_cast<int>(::pidfd_open(pid, 0));
    child->stopFd = ::eventfd(0, EFD_CLOEXEC);
    lib::utils::SafeThread("face_process/reaper", [pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    });
    if (child->pidfd < 0 || child->stopFd < 0) {
      auto e = Errno("process handle");
      if (child->pidfd >= 0) lib::IgnoreError(child->Kill(), "the start fails anyway");
      ::close(out[0]);
      ::close(err[0]);
      return lib::Fail(e);
    }
    auto l = l_;
    auto done = child->readersDone;
    child->out = lib::utils::StartSafeThread(
        "face_process/stdout", [fd = out[0], s = child->stopFd, l, done] { ReadLines(fd, s, "stdout", l, done); });
    child->err = lib::utils::StartSafeThread(
        "face_process/stderr", [fd = err[0], s = child->stopFd, l, done] { ReadLines(fd, s, "stderr", l, done); });
    return child;
  }

  lib::Error connectRpcClient(const std::string& dir) {
    if (rpcClient_ && !rpcClient_->Broken()) return {};
    const int64_t tries =
        wrapper::prop::GetIntOr(Props(), keys::kFaceProcessConnectRetries, keys::kDefaultFaceProcessConnectRetries);
    const std::string path = (fs::path(dir) / o_.socketName).string();
    lib::Error last;
    for (int64_t i = 0; i < tries; ++i) {
      auto c = EngineClient::Dial(path, o_.codec);
      if (c) {
        rpcClient_ = std::move(*c);
        return {};
      }
      last = c.error();
      l_->Warnf("failed to dial rpc client: %v", last.Text());
      if (!o_.sleeper->Sleep(stopCtx_, o_.pause)) break;
    }
    if (child_ && child_->Alive()) {
      if (auto err = child_->Kill()) {
        l_->Warnf("failed to kill face process after rpc timeout, pid=%d, err=%v", child_->pid, err.Text());
      } else {
        l_->Warnf("killed face process after rpc timeout, pid=%d", child_->pid);
      }
    }
    DropChildLocked();
    rpcClient_.reset();
    return pkg::error::NewErrorResponse(pkg::error::CODE_FACE_LOAD_SDK_INIT_FAILED,
                                        "failed to connect rpc client after retries: " + last.Text());
  }

  // Kills an engine of an earlier run that "face.lock" names, but only a
  // process that runs the engine's executable in its working directory: the
  // file outlives the engine, and its pid may since belong to anything.
  void detectOrphanProcess(const std::string& dir, const std::string& exec) {
    const std::string lockPath = (fs::path(dir) / o_.lockName).string();
    std::ifstream f(lockPath);
    if (!f) {
      l_->Debugf("failed to read lock file: %v", Errno("open " + lockPath).Text());
      return;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    if (text.empty()) return;
    int64_t pid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || end != text.data() + text.size() || pid <= 0 || pid > INT32_MAX) {
      l_->Warnf("failed to parse pid: %v", lib::Sprintf("%q is not a process id", text));
      return;
    }
    int pidfd = static_cast<int>(::pidfd_open(static_cast<pid_t>(pid), 0));
    if (pidfd < 0) {
      l_->Infof("failed to find orphan process: %v", Errno("find process").Text());
      return;
    }
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{pidfd};
    std::error_code e1, e2, e3, e4;
    const std::string proc = "/proc/" + std::to_string(pid);
    const auto exe = fs::read_symlink(proc + "/exe", e1), cwd = fs::read_symlink(proc + "/cwd", e2);
    const auto wantExe = fs::canonical(exec, e3), wantCwd = fs::canonical(dir, e4);
    if (e1 || e2 || e3 || e4 || exe != wantExe || cwd != wantCwd) {
      l_->Warnf("face.lock names process %d, which is no face engine of this service: left alone", pid);
      return;
    }
    l_->Infof("kill orphan process: %d", pid);
    if (::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0) != 0) {
      l_->Warnf("failed to kill process: %v", Errno("kill").Text());
      return;
    }
    // A killed process ends at once, but its socket and lock stay in the way
    // until it has: wait on its handle (up to 10 s), not on the sleeper,
    // whose pauses a test may end at once.
    pollfd gone{pidfd, POLLIN, 0};
    if (::poll(&gone, 1, 10000) <= 0) l_->Warnf("orphan process %d has not ended after 10s", pid);
  }

  void releaseIdleProcess() {
    std::lock_guard<std::mutex> lock(mu_);
    pidId_ = PidLocked();
    if (pidId_ == 0) {
      DropChildLocked();
      return;
    }
    if (StateLocked() != 2) return;
    // An engine with a call on its way is busy, however old the last call.
    if (inFlight_.load() > 0 || (rpcClient_ && rpcClient_->Outstanding() > 0)) return;
    l_->Infof("face process is idle, stop current process");
    if (auto err = child_->Kill()) l_->Warnf("failed to kill process: %v", err.Text());
    DropChildLocked();
  }

  FaceProcessOptions o_;
  const lib::log::LoggerPtr l_;
  lib::Context stopCtx_;
  lib::CancelFunc stop_;
  std::once_flag detectOnce_;
  std::thread ticker_;

  std::mutex mu_;
  int64_t pidId_ = 0;
  std::atomic<int64_t> accessdTime_{0};
  // Calls between their start and their end; taken under mu_ by the start.
  std::atomic<int> inFlight_{0};
  int64_t curIdleThreshold_ = 0;
  std::unique_ptr<Child> child_;
  std::list<std::unique_ptr<Child>> old_;
  EngineClientPtr rpcClient_;
};

}  // namespace

FaceProcessPtr NewFaceProcess(FaceProcessOptions options) {
  return std::make_shared<FaceProcessImpl>(std::move(options));
}

}  // namespace service::face_service
