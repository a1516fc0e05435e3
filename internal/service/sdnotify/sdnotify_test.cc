/*
 * Tests the reporter over real unix datagram sockets while the test controls its clock. A bound
 * receiver takes the place of systemd and returns each datagram for an exact comparison. One
 * sleeper holds the throttle's thread until it is released and then advances the fake clock by the
 * time slept, so merging can be watched without waiting ten seconds. Work on other threads is
 * awaited by timed receives or polling, since the service signals no completion.
 */
#include "internal/service/sdnotify/sdnotify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "testing/fake_clock.h"
#include "testing/log_capture.h"

namespace service::sdnotify {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A bound datagram socket standing in for the service manager.
class Receiver {
 public:
  explicit Receiver(const std::string& addr) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, addr.data(), addr.size());
    // Has to match the sender's length: for an abstract name one extra byte would bind a different
    // name, and the sender could not connect.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + addr.size() + 1);
    if (addr[0] == '@') {
      sa.sun_path[0] = '\0';
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + addr.size());
    }
    // Kept as a flag for the tests to assert before they send.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) == 0;
  }
  ~Receiver() { ::close(fd_); }
  bool bound() const { return bound_; }
  // The next datagram, or "" when none comes within the wait.
  std::string Next(std::chrono::milliseconds wait = 10s) {
    // Splits the wait into seconds and microseconds: 50 ms becomes 0 and 50000, 10 s becomes 10
    // and 0. A wait of zero would mean no timeout at all.
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A timeout, an error and an empty datagram all give "".
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// Holds every sleep until the test lets it go, then moves the fake clock.
class GateSleeper final : public lib::Sleeper {
 public:
  explicit GateSleeper(std::shared_ptr<testing_support::FakeClock> clock) : clock_(std::move(clock)) {}
  bool Sleep(const lib::Context& ctx, std::chrono::nanoseconds d) override {
    // Lets a cancel wake the wait below; otherwise the throttle's destructor would join a thread
    // that is never released. Registered before mu_ is taken, because the callback takes mu_ too.
    auto reg = ctx.OnCancel([this] {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    // Recorded before the wait, so WaitSleeps can see a sleep that is still held.
    sleeps_.push_back(d);
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ > 0 || ctx.Done(); });
    // A cancelled sleep uses up no release and leaves the clock where it was.
    if (ctx.Done()) return false;
    // Each release lets one sleep through; one given early is kept for the next sleep.
    --released_;
    clock_->Advance(d);
    return true;
  }
  // Waits until n sleeps have begun.
  bool WaitSleeps(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // Bounded in real time, so a sleep that never begins fails the test and does not hang it.
    return cv_.wait_for(lock, 10s, [&] { return sleeps_.size() >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  std::vector<std::chrono::nanoseconds> Sleeps() {
    std::lock_guard<std::mutex> lock(mu_);
    return sleeps_;
  }

 private:
  std::shared_ptr<testing_support::FakeClock> clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  int released_ = 0;
};

bool WaitForFile(const fs::path& p) {
  // Polls for about 2000 x 5 ms = 10 s before giving up.
  for (int i = 0; i < 2000; ++i) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::string Status(const std::string& controller) {
  // Uses StatusJSON itself, whose exact text is pinned by its own test below.
  return "STATUS=" + StatusJSON(controller, "1.2.3+4") + "\n";
}

class SDNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs and other tests out of this directory.
    dir_ = fs::temp_directory_path() / ("sdnotify_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    clock_ = std::make_shared<testing_support::FakeClock>();
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form reports a failed cleanup without throwing.
    fs::remove_all(dir_, ec);
  }

  SDNotifyOptions Options(std::string socket, lib::SleeperPtr sleeper) {
    SDNotifyOptions o;
    o.Workspace = dir_.string();
    o.VersionName = "1.2.3+4";
    // Replaces the environment lookup, so a NOTIFY_SOCKET set where the tests run has no effect.
    o.NotifySocket = [socket] { return socket; };
    o.Clock = clock_;
    o.Sleeper = std::move(sleeper);
    return o;
  }

  fs::path dir_;
  std::shared_ptr<testing_support::FakeClock> clock_;
};

TEST(StatusJSONTest, MembersInAlphabeticalOrder) {
  EXPECT_EQ(StatusJSON("", "0.6.6+756"),
            R"({"controllerStatus":"","info":{},"isConfigured":true,"version":"0.6.6+756"})");
  // The quote inside the version must come out escaped.
  EXPECT_EQ(StatusJSON("BUSY", "a\"b"), R"({"controllerStatus":"BUSY","info":{},"isConfigured":true,"version":"a\"b"})");
}

TEST_F(SDNotifyTest, ReadyThenStatusAndMarkerOnAPathSocket) {
  const std::string addr = (dir_ / "notify.sock").string();
  Receiver rx(addr);
  ASSERT_TRUE(rx.bound());
  auto sleeper = std::make_shared<testing_support::FakeSleeper>(clock_);
  auto s = NewSDNotifyService(Options(addr, sleeper));
  s->NotifyReady();
  EXPECT_EQ(rx.Next(), "READY=1\n");
  // Neither busy nor ready was reported, so the controller status is still empty.
  EXPECT_EQ(rx.Next(), Status(""));
  ASSERT_TRUE(WaitForFile(dir_ / "started"));
  std::ifstream in(dir_ / "started");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  // The marker may be seen before its byte lands; wait for it to be whole.
  for (int i = 0; i < 200 && content.empty(); ++i) {
    std::this_thread::sleep_for(5ms);
    std::ifstream again(dir_ / "started");
    content.assign((std::istreambuf_iterator<char>(again)), {});
  }
  EXPECT_EQ(content, "1");
  // The one sleep is the delay after readiness; the throttle was not triggered.
  EXPECT_EQ(sleeper->Sleeps(), std::vector<std::chrono::nanoseconds>{1s});
}

TEST_F(SDNotifyTest, AbstractSocketAndFirstTriggerSendsAtOnce) {
  const std::string addr = "@ur-sdnotify-test-" + std::to_string(::getpid());
  Receiver rx(addr);
  ASSERT_TRUE(rx.bound());
  auto sleeper = std::make_shared<GateSleeper>(clock_);
  auto s = NewSDNotifyService(Options(addr, sleeper));
  s->NotifyControllerBusy();
  EXPECT_EQ(rx.Next(), Status("BUSY"));
  // The first run has no earlier one to keep a distance from, so it asks for no sleep.
  EXPECT_TRUE(sleeper->Sleeps().empty());
}

TEST_F(SDNotifyTest, ThrottleMergesChangesIntoOneLaterStatus) {
  const std::string addr = (dir_ / "notify.sock").string();
  Receiver rx(addr);
  ASSERT_TRUE(rx.bound());
  auto sleeper = std::make_shared<GateSleeper>(clock_);
  auto s = NewSDNotifyService(Options(addr, sleeper));
  s->NotifyControllerBusy();
  ASSERT_EQ(rx.Next(), Status("BUSY"));
  // Two changes within the period: one status, a period after the first run, with the later state.
  s->NotifyControllerReady();
  // Makes sure the throttle's thread is inside its sleep, so the next two changes fall into the
  // same pending run.
  ASSERT_TRUE(sleeper->WaitSleeps(1));
  s->NotifyControllerBusy();
  s->NotifyControllerReady();
  // Nothing may go out while the sleep is held.
  EXPECT_EQ(rx.Next(50ms), "");
  sleeper->Release();
  EXPECT_EQ(rx.Next(), Status("READY"));
  // A full 10 s, because the fake clock stood still between the first run and the next trigger.
  EXPECT_EQ(sleeper->Sleeps(), std::vector<std::chrono::nanoseconds>{10s});
  EXPECT_EQ(rx.Next(50ms), "");
  // A trigger well after the last run goes out without waiting.
  clock_->Advance(11s);
  s->NotifyControllerBusy();
  EXPECT_EQ(rx.Next(), Status("BUSY"));
  // The last run began 11 s ago on the fake clock, which leaves 10 - 11 = -1 s to wait, so the
  // count stays at one.
  EXPECT_EQ(sleeper->Sleeps().size(), 1u);
}

TEST_F(SDNotifyTest, MissingSocketIsLoggedAndTheMarkerStillWritten) {
  testing_support::LogCapture logs;
  // An empty address acts like an unset NOTIFY_SOCKET: the readiness message fails on this thread
  // and the status on the detached one.
  auto s = NewSDNotifyService(Options("", std::make_shared<testing_support::FakeSleeper>(clock_)));
  s->NotifyReady();
  ASSERT_TRUE(WaitForFile(dir_ / "started"));
  EXPECT_TRUE(logs.Has("notifyNewState failed No socket"));
  for (int i = 0; i < 400 && !logs.Has("notifySystemdConfiguredStatus No socket"); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(logs.Has("notifySystemdConfiguredStatus No socket"));
}

TEST_F(SDNotifyTest, UnreachableSocketIsLogged) {
  testing_support::LogCapture logs;
  const std::string addr = (dir_ / "nobody.sock").string();
  // Nothing is bound to this path, so it is the connect that fails.
  auto s = NewSDNotifyService(Options(addr, std::make_shared<testing_support::FakeSleeper>(clock_)));
  s->NotifyReady();
  // Needs no polling, since the readiness message is sent, and its failure logged, before
  // NotifyReady returns.
  ASSERT_EQ(logs.Count("notifyNewState failed dial unixgram " + addr + ": connect:"), 1u);
  // The marker does not depend on either send succeeding.
  EXPECT_TRUE(WaitForFile(dir_ / "started"));
}

}  // namespace
}  // namespace service::sdnotify
