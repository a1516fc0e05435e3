/*
 * Keeps one JSON-RPC client to the tovel-go socket that callers may use before it is connected. A
 * dial builds a shared State, starts a background thread that retries until a library client is
 * stored or the lifetime ends, and returns at once. Callers block until that thread sets initDone
 * and then work on the stored client; a call must first win an in-flight place. The installed
 * package version decides which health check the library client runs. mu guards the client and the
 * final error, waitMu the done flag; mu may be taken while waitMu is held, but not the other way
 * round.
 */
#include "internal/service/tovel_rpc_service/reconnect_client.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "internal/pkg/helper/deb.h"
#include "lib/format.h"
#include "lib/retry/retry.h"
#include "lib/utils/executor.h"
#include "lib/version/version.h"
#include "wrapper/prop/prop.h"

namespace service::tovel_rpc_service {

namespace jr = lib::jsonrpc;

// The error is allocated once and not destroyed, so the reference stays valid for threads that
// still run while the process exits, and callers can compare a result with it.
const lib::Error& ErrTooManyCallsInFlight() {
  static const lib::Error& err = *new lib::Error(lib::NewError("tovel-go: too many calls in flight"));
  return err;
}

const std::set<std::string, std::less<>>& NeverLoggedMethods() {
  static const std::set<std::string, std::less<>> methods{"user_addUser", "token_getAccessToken",
                                                          "user_getInvitationLink"};
  return methods;
}

// ---- health-check style ----

namespace {

constexpr char kTovelPackage[] = "tovel-go";

struct StyleCache {
  std::mutex mu;
  VersionSource source;
  // Empty means not yet asked. A plain bool could not tell that apart from a decision for the
  // legacy style.
  std::optional<bool> decided;
};

StyleCache& Style() {
  static StyleCache* cache = new StyleCache();  // lives as long as the process
  return *cache;
}

// A version that cannot be read or parsed counts as old and gives the legacy style. "1:1.9.3"
// loses its epoch, compares as 1.9.3 and gives true; "1.9.1-9" lies below 1.9.2 and gives false.
bool DecideStyle(const VersionSource& source, const lib::log::Logger& l) {
  std::string text = source ? source() : pkg::helper::GetDebPackageVersion(kTovelPackage);
  if (text.empty()) {
    l.Warnf("the installed %s version cannot be read, using the legacy health check", kTovelPackage);
    return false;
  }
  // A package epoch ("1:") is not part of the version number.
  if (auto colon = text.find(':'); colon != std::string::npos) text.erase(0, colon + 1);
  auto v = lib::version::NewSemanticVersion(text);
  if (!v) {
    l.Warnf("NewSemanticVersion of %v failed, %v", text, v.error());
    return false;
  }
  const lib::version::SemanticVersion first{1, 9, 2, -1};
  return v->Compare(first) >= 0;
}

}  // namespace

// The lock is held while the version is read, so simultaneous first callers wait for one reading
// and share its answer. The source must not call back into this function, since the mutex is not
// recursive. A false that comes from a failed reading is kept just like a real one.
bool isTovelSupportDefaultHealthCheck() {
  StyleCache& c = Style();
  std::lock_guard<std::mutex> lock(c.mu);
  if (!c.decided) {
    auto l = lib::log::NewForSubModule("tovel-rpc-client");
    c.decided = DecideStyle(c.source, *l);
    l->Infof("isTovelSupportDefaultHC: %v", *c.decided);
  }
  return *c.decided;
}

void SetTovelVersionSourceForTest(VersionSource source) {
  StyleCache& c = Style();
  // Source and decision change under one lock, so no caller can meet the new source together with
  // the old decision. Clients already dialed keep their style.
  std::lock_guard<std::mutex> lock(c.mu);
  c.source = std::move(source);
  c.decided.reset();
}

// ---- the client ----

struct ReconnectAbleJsonRpcClient::State {
  State(lib::log::LoggerPtr logger, TovelRpcOptions o) : l(std::move(logger)), opts(std::move(o)) {}

  // Guards rpcClient and initError.
  jr::ClientPtr rpcClient;
  const lib::log::LoggerPtr l;
  std::mutex mu;
  // initDone: set once, after rpcClient or initError; waiters sleep on doneCv
  // under waitMu, which no one holds while registering a cancel callback.
  std::mutex waitMu;
  std::condition_variable doneCv;
  bool initDone = false;
  // Set at most once, when retrying ends without a connection. finalState then gives it to every
  // later caller.
  lib::Error initError;
  // One close at a time; held across the library's close, which waits for its
  // health thread, so that thread must never need it (it takes mu only).
  std::mutex closeMu;

  const TovelRpcOptions opts;
  // Calls and subscriptions between their start and their answer.
  std::atomic<size_t> inFlight{0};

  // Returns a copy of the pointer, so the caller uses the client without holding mu, and a slow
  // call blocks neither the health check nor the connecting thread. Null until the first dial has
  // succeeded.
  jr::ClientPtr Current() {
    std::lock_guard<std::mutex> lock(mu);
    return rpcClient;
  }

  jr::ClientOptions ClientOptions() const {
    jr::ClientOptions c;
    c.Log = opts.Log;
    // The fixed methods are added to the configured ones instead of replacing them, so no log
    // setting can drop them.
    c.Log.SensitiveMethods.insert(NeverLoggedMethods().begin(), NeverLoggedMethods().end());
    c.Output = opts.Output;
    c.Logger = opts.LibLogger;
    c.CallTimeout = opts.CallTimeout;
    c.DefaultHealthCheckInterval = opts.HealthInterval;
    return c;
  }

  // With no client stored yet there is nothing to probe, which counts as healthy. An error that
  // says the method is missing is healthy too, because the directory did answer. An answer of
  // false, or another error, is unhealthy.
  bool doDefaultHealthCheck() {
    l->Debugf("doDefaultHealthCheck");
    jr::ClientPtr c = Current();
    if (!c) return true;
    bool ok = false;
    lib::Error err = c->CallWithTimeOut(jr::Into(ok), jr::kDefaultHealthCheckMethod);
    if (!err) return ok;
    if (err.Text().find("does not exist/is not available") != std::string::npos) return true;
    l->Warnf("doDefaultHealthCheck failed, %v", err);
    return false;
  }

  // What the answer contains does not matter, only that one came. "rpc error [-18] unknown
  // service" is healthy at once, while "database locked" leads on to the default check, whose
  // result then decides.
  bool doLegacyTovelHealthCheck() {
    l->Debugf("doLegacyTovelHealthCheck");
    jr::ClientPtr c = Current();
    if (!c) return true;
    jr::RawJSON raw;
    lib::Error err = c->CallWithTimeOut(jr::Into(raw), "userGroup_getRootUserGroup");
    if (!err) {
      l->Debugf("doLegacyTovelHealthCheck: %s", raw.text);
      return true;
    }
    const std::string text = err.Text();
    if (text.find("[-18]") != std::string::npos || text.find("does not exist") != std::string::npos) return true;
    l->Warnf("doLegacyTovelHealthCheck failed, %v", err);
    return doDefaultHealthCheck();
  }

  // Sleeps until the connecting thread finishes, ctx ends or InitWait passes, whichever is first.
  // If initDone is set by the time the waiter wakes, the final state is returned even though the
  // context may have ended as well.
  lib::Error waitForInitialization(const lib::Context& ctx) {
    {
      std::lock_guard<std::mutex> lock(waitMu);
      // finalState takes mu while waitMu is held here, so code that holds mu must not take waitMu.
      if (initDone) return finalState();
    }
    auto [wait, cancel] = ctx.WithTimeout(opts.InitWait);
    {
      // Wakes the wait when the caller cancels; the deadline is waited for below.
      lib::Context::Registration reg = wait.OnCancel([this] {
        // Taking waitMu before notifying closes the gap between a waiter's test of ready and its
        // falling asleep. A notification inside that gap would be lost, and the waiter would sleep
        // on to its deadline.
        std::lock_guard<std::mutex> lock(waitMu);
        doneCv.notify_all();
      });
      // Declared after reg and therefore released before reg is destroyed, so a callback that is
      // waiting for waitMu can still finish.
      std::unique_lock<std::mutex> lock(waitMu);
      const auto deadline = wait.Deadline();
      auto ready = [&] { return initDone || wait.Done(); };
      if (deadline) {
        doneCv.wait_until(lock, *deadline, ready);
      } else {
        doneCv.wait(lock, ready);
      }
      if (!initDone) {
        lock.unlock();
        // Read before cancel(), which could otherwise put its own cancellation in place of the
        // real cause. The clock may reach the deadline before the context has recorded it, hence
        // the DeadlineExceeded fallback.
        lib::Error err = wait.Err();
        cancel();
        return err ? err : lib::DeadlineExceeded();
      }
    }
    cancel();
    return finalState();
  }

  lib::Error finalState() {
    std::lock_guard<std::mutex> lock(mu);
    if (initError) return initError;
    if (rpcClient) return {};
    return lib::NewError("rpcClient not connected");
  }

  lib::Result<jr::ClientPtr> Ready(const lib::Context& ctx) {
    if (lib::Error err = waitForInitialization(ctx)) return lib::Fail(err);
    return Current();
  }
};

namespace {

using StatePtr = std::shared_ptr<ReconnectAbleJsonRpcClient::State>;

// A call's place among those in flight, or none when the limit is reached.
class InFlight {
 public:
  // The count is raised first and judged by its old value, so two racing callers cannot both take
  // the last place. With a limit of 3, callers that find 0, 1 or 2 stay, and one that finds 3
  // takes its increment back.
  explicit InFlight(ReconnectAbleJsonRpcClient::State& s) : s_(s) {
    size_t limit = s.opts.MaxInFlight;
    size_t n = s_.inFlight.fetch_add(1, std::memory_order_acq_rel);
    held_ = true;
    if (limit != 0 && n >= limit) Release();
  }
  ~InFlight() { Release(); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  bool Admitted() const { return held_; }

 private:
  // Clearing held_ makes a second call do nothing. A refused slot gives its place back in the
  // constructor, and the destructor must not subtract it again.
  void Release() {
    if (held_) s_.inFlight.fetch_sub(1, std::memory_order_acq_rel);
    held_ = false;
  }
  ReconnectAbleJsonRpcClient::State& s_;
  bool held_ = false;
};

// One dial attempt in the chosen style. The health check holds the state
// weakly: the library client inside the state owns the check.
lib::Result<jr::ClientPtr> DialOnce(const StatePtr& s, bool defaultStyle) {
  if (defaultStyle) return jr::DialWithDefaultHealthCheck(s->opts.Address, s->ClientOptions());
  jr::HealthCheckOption check;
  check.Interval = s->opts.HealthInterval;
  std::weak_ptr<ReconnectAbleJsonRpcClient::State> weak = s;
  check.CheckFunc = [weak] {
    auto state = weak.lock();
    // The locked pointer keeps the state alive during the check. Once the state is gone the check
    // reports healthy, so it gives no cause to reconnect.
    return state ? state->doLegacyTovelHealthCheck() : true;
  };
  return jr::DialWithHealthCheck(s->opts.Address, std::move(check), s->ClientOptions());
}

// The thread holds its own share of the state and so may outlive the client object that started
// it. It stores the outcome first and sets initDone last, so a woken waiter finds either a client
// or an error.
void StartConnecting(const StatePtr& s, lib::Context lifetime, bool defaultStyle) {
  lib::utils::SafeThread("tovel-rpc-client", [s, lifetime = std::move(lifetime), defaultStyle] {
    auto retry = lib::retry::NewBackOff();
    std::vector<lib::retry::Option> options;
    if (s->opts.Sleeper) {
      lib::SleeperPtr sleeper = s->opts.Sleeper;
      options.push_back([sleeper](lib::retry::Config& c) { c.Put("sleeper", sleeper); });
    }
    lib::Error err = retry->Do(
        lifetime,
        [&](lib::retry::RetryContext&) -> lib::retry::RetryResult {
          auto c = DialOnce(s, defaultStyle);
          if (!c) {
            s->l->Warnf("dial tovel-go unix socket failed %v", c.error());
            return {c.error(), true};
          }
          // The dial runs before mu is taken, so a slow attempt does not hold up Current().
          std::lock_guard<std::mutex> lock(s->mu);
          s->rpcClient = std::move(*c);
          return {};
        },
        options);
    {
      std::lock_guard<std::mutex> lock(s->mu);
      if (err) {
        s->initError = err;
        s->l->Warnf("failed to initialize rpc client after retries: %v", err);
      }
    }
    // mu is already released here. Holding both would reverse the lock order of
    // waitForInitialization and could deadlock with it.
    std::lock_guard<std::mutex> lock(s->waitMu);
    s->initDone = true;
    s->doneCv.notify_all();
  });
}

ReconnectAbleJsonRpcClientPtr Dial(lib::log::LoggerPtr l, TovelRpcOptions opts, bool defaultStyle) {
  if (!l) l = lib::log::NewForSubModule("tovel-rpc-client");
  // Derived before opts is moved into the state. The new context ends with the caller's Lifetime
  // or with stop, whichever comes first.
  auto [lifetime, stop] = opts.Lifetime.WithCancel();
  auto s = std::make_shared<ReconnectAbleJsonRpcClient::State>(std::move(l), std::move(opts));
  StartConnecting(s, lifetime, defaultStyle);
  return std::make_shared<ReconnectAbleJsonRpcClient>(std::move(s), std::move(stop));
}

}  // namespace

ReconnectAbleJsonRpcClient::ReconnectAbleJsonRpcClient(std::shared_ptr<State> state, lib::CancelFunc stop)
    : s_(std::move(state)), stop_(std::move(stop)) {}

ReconnectAbleJsonRpcClient::~ReconnectAbleJsonRpcClient() {
  // Retrying is stopped first, because Close does nothing while no client is stored and would
  // leave the thread dialing.
  if (stop_) stop_();
  Close();
}

lib::Error ReconnectAbleJsonRpcClient::CallWithTimeOut(const lib::Context& ctx, jr::ResultDecoder result,
                                                       std::string_view method, const jr::Args& args) {
  // The place is taken before the wait for the first connection, so callers held up by a directory
  // that is down count against the limit too. The destructor frees it on every return path.
  InFlight slot(*s_);
  if (!slot.Admitted()) return ErrTooManyCallsInFlight();
  auto c = s_->Ready(ctx);
  if (!c) return c.error();
  // This limit starts after the wait, so with the defaults a call may last 30 s for the connection
  // plus 30 s for the answer, unless ctx ends sooner.
  auto [call, cancel] = ctx.WithTimeout(s_->opts.CallTimeout);
  lib::Error err = (*c)->CallContext(call, std::move(result), method, args);
  cancel();
  return err;
}

lib::Error ReconnectAbleJsonRpcClient::CallContext(const lib::Context& ctx, jr::ResultDecoder result,
                                                   std::string_view method, const jr::Args& args) {
  InFlight slot(*s_);
  if (!slot.Admitted()) return ErrTooManyCallsInFlight();
  auto c = s_->Ready(ctx);
  if (!c) return c.error();
  return (*c)->CallContext(ctx, std::move(result), method, args);
}

lib::Result<jr::ClientSubscriptionPtr> ReconnectAbleJsonRpcClient::SubscribeV2(
    const lib::Context& ctx, std::string_view clientName, std::string_view nspace,
    std::shared_ptr<jr::Queue<std::string>> channel, std::string_view method) {
  auto c = s_->Ready(ctx);
  if (!c) return lib::Fail(c.error());
  return (*c)->SubscribeV2(ctx, clientName, nspace, std::move(channel), {jr::Arg(method)});
}

void ReconnectAbleJsonRpcClient::Close() {
  std::lock_guard<std::mutex> lock(s_->closeMu);
  // Current() lets go of mu before the close begins; the health thread that the close waits for
  // may need mu to finish its check.
  jr::ClientPtr c = s_->Current();
  if (c) c->Close();
}

ReconnectAbleJsonRpcClientPtr DialWithDefaultHealthCheck(lib::log::LoggerPtr l, TovelRpcOptions opts) {
  return Dial(std::move(l), std::move(opts), true);
}

ReconnectAbleJsonRpcClientPtr DialWithLegacyTovelHealthCheck(lib::log::LoggerPtr l, TovelRpcOptions opts) {
  return Dial(std::move(l), std::move(opts), false);
}

ReconnectAbleJsonRpcClientPtr DialTovelGoJsonRpc(TovelRpcOptions opts) {
  auto l = lib::log::NewForSubModule("tovel-rpc-client");
  if (isTovelSupportDefaultHealthCheck()) return DialWithDefaultHealthCheck(std::move(l), std::move(opts));
  return DialWithLegacyTovelHealthCheck(std::move(l), std::move(opts));
}

ReconnectAbleJsonRpcClientPtr DialTovelGoJsonRpc() {
  TovelRpcOptions opts;
  opts.Address = wrapper::prop::GetTovelGOJsonRpcSocketPath();
  auto log = wrapper::prop::GetJsonRpcLogOptions();
  opts.Log.EnableLog = log.EnableLog;
  opts.Log.TargetMethod = std::move(log.TargetMethod);
  opts.Log.ExcludeMethod = std::move(log.ExcludeMethod);
  opts.Log.Output = log.Output;
  return DialTovelGoJsonRpc(std::move(opts));
}

}  // namespace service::tovel_rpc_service
