/*
 * Reports readiness and a busy or ready state to systemd, opening a unix datagram socket for each
 * message. A change of state is first stored in a shared State and then triggers a throttle, whose
 * thread sends whatever is stored when it runs. Readiness bypasses the throttle: it is sent on the
 * caller's thread, and a detached thread follows with the status and the marker file. That thread
 * shares ownership of State and so may outlive the service, while the throttle refers to State
 * weakly. Failed sends are logged and not returned to the service's caller.
 */
#include "internal/service/sdnotify/sdnotify.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/build/build.h"
#include "lib/json_text.h"
#include "lib/format.h"
#include "lib/log/logger.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace service::sdnotify {
namespace {

using namespace std::chrono_literals;

// Counted between the starts of two throttled runs. The status that follows readiness neither
// waits for this period nor restarts it.
constexpr std::chrono::nanoseconds kStatusPeriod = 10s;
constexpr std::chrono::nanoseconds kStatusDelay = 1s;

class SentinelNode final : public lib::ErrorNode {
 public:
  explicit SentinelNode(std::string m) : ErrorNode(std::move(m)) {}
};

lib::Error SendDatagram(const std::string& addr, const std::string& text) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Keeps one byte for the closing NUL: with the 108-byte sun_path of Linux, names of up to 107
  // bytes pass.
  if (addr.size() >= sizeof sa.sun_path) return lib::Errorf("dial unixgram %s: address too long", addr);
  std::memcpy(sa.sun_path, addr.data(), addr.size());
  // The extra byte is the closing NUL, already there because sa starts zeroed.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + addr.size() + 1);
  if (addr[0] == '@') {
    // The abstract namespace: a leading NUL, and the name's exact length.
    sa.sun_path[0] = '\0';
    // In the abstract namespace each counted byte belongs to the name, so a counted closing NUL
    // would address another socket. "@ab" counts three bytes: NUL, a and b.
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + addr.size());
  }
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return lib::Errorf("dial unixgram %s: socket: %s", addr, std::strerror(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return lib::Errorf("dial unixgram %s: connect: %s", addr, std::strerror(e));
  }
  ssize_t n;
  do {
    // MSG_NOSIGNAL asks for an error return in place of SIGPIPE, whose default action ends the
    // process. A send interrupted by a signal is repeated.
    n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  int e = errno;
  ::close(fd);
  if (n < 0) return lib::Errorf("write unixgram %s: %s", addr, std::strerror(e));
  if (static_cast<size_t>(n) != text.size()) return lib::Errorf("write unixgram %s: short write", addr);
  return {};
}

// The mutex guards controllerStatus only. The logger and the options are set before a thread
// starts and must stay unchanged afterwards, as they are read without the lock.
struct State {
  lib::log::LoggerPtr l;
  SDNotifyOptions opts;
  std::mutex mu;
  // Empty until the first busy or ready report, and sent as an empty string until then.
  std::string controllerStatus;

  void SetStatus(std::string s) {
    std::lock_guard<std::mutex> lock(mu);
    controllerStatus = std::move(s);
  }

  lib::Error notifyNewState(const std::string& text) {
    std::string addr = opts.NotifySocket ? opts.NotifySocket() : std::string();
    if (addr.empty()) return SdNotifyNoSocket();
    return SendDatagram(addr, text);
  }

  lib::Error notifySystemdConfiguredStatus() {
    std::string status;
    {
      // Copied under the lock and sent outside it, so a slow socket does not hold up SetStatus.
      std::lock_guard<std::mutex> lock(mu);
      status = controllerStatus;
    }
    lib::Error err = notifyNewState("STATUS=" + StatusJSON(status, opts.VersionName) + "\n");
    if (err) l->Warnf("notifySystemdConfiguredStatus %v", err);
    return err;
  }

  // Written beside and renamed into place: a symbolic link named "started"
  // is replaced, never written through; the mode is 0644 whatever the umask.
  void WriteStartedMarker() {
    std::string path = (std::filesystem::path(opts.Workspace) / "started").string();
    std::string tmp = path + ".tmp";
    ::unlink(tmp.c_str());
    // The unlink clears a leftover of an earlier run. Should something appear at that path again
    // in between, O_EXCL makes the open fail, and no marker is written.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // The umask reduces the mode given to open: under 077 the file would start as 0600, so the
    // mode is set again.
    bool ok = ::fchmod(fd, 0644) == 0 && ::write(fd, "1", 1) == 1;
    // close stands first in the expression so that it runs even after a failed write; its own
    // failure counts too.
    ok = ::close(fd) == 0 && ok;
    // Only a complete file is renamed, so a reader of "started" finds the old marker or the whole
    // new one. After a failure the old one stays and the temporary file is removed.
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
  }
};

// Runs fn at most once per period: a trigger runs it at once when the last run
// began a period ago or more, else one run is due a period after the last
// began; triggers before that run merge into it. Runs happen on its thread.
class Throttle {
 public:
  Throttle(std::chrono::nanoseconds period, lib::ClockPtr clock, lib::SleeperPtr sleeper,
           lib::log::LoggerPtr l, std::function<void()> fn)
      : period_(period), clock_(std::move(clock)), sleeper_(std::move(sleeper)), l_(std::move(l)),
        fn_(std::move(fn)) {
    auto [ctx, cancel] = lib::Context::Background().WithCancel();
    ctx_ = ctx;
    cancel_ = cancel;
    // Started last, because Loop uses the other members at once.
    thread_ = std::thread([this] { Loop(); });
  }
  // Sets stop_ before cancelling, so a sleep that is cut short finds it set. The thread may be
  // sleeping or waiting, so both the cancel and the notify are needed. A run still pending is
  // dropped; one in progress is waited for.
  ~Throttle() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cancel_();
    cv_.notify_all();
    thread_.join();
  }
  void Trigger() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A flag and not a count, which is how several triggers become one run.
      pending_ = true;
    }
    cv_.notify_all();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return pending_ || stop_; });
      if (stop_) return;
      if (last_) {
        // Measured from the start of the last run: begun at 100 s and triggered at 103 s, it waits
        // 100 + 10 - 103 = 7 s.
        auto wait = *last_ + period_ - clock_->Monotonic();
        if (wait > std::chrono::nanoseconds::zero()) {
          // Released during the sleep so that Trigger and the destructor can take the lock.
          lock.unlock();
          sleeper_->Sleep(ctx_, wait);
          lock.lock();
          if (stop_) return;
        }
      }
      // Cleared before fn_ runs, so a trigger during the run asks for another one, and a status
      // changed after it was read still goes out.
      pending_ = false;
      last_ = clock_->Monotonic();
      lock.unlock();
      try {
        // An exception leaving the thread would end the process, so it is logged and the loop goes
        // on.
        fn_();
      } catch (const std::exception& e) {
        l_->Warnf("panic: %s", e.what());
      } catch (...) {
        l_->Warnf("panic: unknown exception");
      }
      lock.lock();
    }
  }

  const std::chrono::nanoseconds period_;
  const lib::ClockPtr clock_;
  const lib::SleeperPtr sleeper_;
  const lib::log::LoggerPtr l_;
  const std::function<void()> fn_;
  lib::Context ctx_;
  lib::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool stop_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::thread thread_;
};

class SDNotifyServiceImpl final : public SDNotifyService {
 public:
  explicit SDNotifyServiceImpl(SDNotifyOptions opts) : state_(std::make_shared<State>()) {
    state_->l = lib::log::NewForSubModule("service/sdnotify");
    state_->opts = std::move(opts);
    // Null members are replaced here, since later uses do not check for them.
    if (!state_->opts.Clock) state_->opts.Clock = lib::SystemClock();
    if (!state_->opts.Sleeper) state_->opts.Sleeper = lib::RealSleeper();
    std::weak_ptr<State> weak = state_;
    throttle_ = std::make_unique<Throttle>(kStatusPeriod, state_->opts.Clock, state_->opts.Sleeper, state_->l,
                                           [weak] {
                                             if (auto s = weak.lock())
                                               lib::IgnoreError(s->notifySystemdConfiguredStatus(), "logged there");
                                           });
  }

  void NotifyControllerBusy() override {
    // Stored before the trigger; the other way round, a run could send the old status with no
    // further run due.
    state_->SetStatus("BUSY");
    throttle_->Trigger();
  }
  void NotifyControllerReady() override {
    state_->SetStatus("READY");
    throttle_->Trigger();
  }

  void NotifyReady() override {
    // A failed send does not stop the rest: the delayed status and the marker still follow.
    if (lib::Error err = state_->notifyNewState("READY=1\n")) state_->l->Warnf("notifyNewState failed %v", err);
    // Captures State and not the service, which may be gone before the delay ends. The background
    // context means that destroying the service does not cut the delay short.
    std::thread([s = state_] {
      try {
        s->opts.Sleeper->Sleep(lib::Context::Background(), kStatusDelay);
        lib::IgnoreError(s->notifySystemdConfiguredStatus(), "logged there");
        s->WriteStartedMarker();
      } catch (const std::exception& e) {
        s->l->Warnf("panic: %s", e.what());
      } catch (...) {
        s->l->Warnf("panic: unknown exception");
      }
    }).detach();
  }

 private:
  // Declared before throttle_, so the throttle is destroyed first and its thread is joined while
  // State is still held.
  std::shared_ptr<State> state_;
  std::unique_ptr<Throttle> throttle_;
};

}  // namespace

const lib::Error& SdNotifyNoSocket() {
  // Built once and not freed, so the reference stays valid for threads still running at exit.
  static const lib::Error& e = *new lib::Error(lib::MakeError<SentinelNode>("No socket"));
  return e;
}

std::string StatusJSON(const std::string& controller_status, const std::string& version) {
  // Both variable parts are escaped as JSON, so a quote or line break in them cannot end the
  // string or split the STATUS line.
  std::string out = "{\"controllerStatus\":";
  lib::AppendJsonString(out, controller_status);
  out += ",\"info\":{},\"isConfigured\":true,\"version\":";
  lib::AppendJsonString(out, version);
  out += '}';
  return out;
}

SDNotifyServicePtr NewSDNotifyService(SDNotifyOptions opts) {
  if (!opts.NotifySocket) {
    // An unset variable and an empty one both give "", which notifyNewState reports as the
    // no-socket error.
    opts.NotifySocket = [] {
      const char* v = std::getenv("NOTIFY_SOCKET");
      return std::string(v ? v : "");
    };
  }
  return std::make_shared<SDNotifyServiceImpl>(std::move(opts));
}

SDNotifyOptions SDNotifyOptionsFromProps(const wrapper::prop::Props& props) {
  // NotifySocket is left unset, so NewSDNotifyService supplies the environment lookup.
  SDNotifyOptions o;
  o.Workspace = props.GetString(wrapper::prop::keys::kPathWorkspace);
  o.VersionName = build::VersionName;
  return o;
}

SDNotifyServicePtr NewSDNotifyServiceFromProps(const wrapper::prop::Props& props) {
  return NewSDNotifyService(SDNotifyOptionsFromProps(props));
}

}  // namespace service::sdnotify
