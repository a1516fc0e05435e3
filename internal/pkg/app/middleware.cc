/*
 * Runs an ordered list of parts, stops the ones that were started, and wraps parts with logging,
 * exception catching or a thread of their own. Middlewares::Run and Shutdown may overlap; they
 * agree through started_ and stopping_, both guarded by mu_. A wrapper forwards Run and Shutdown
 * inward and takes its name and logger from the part it holds, so a nested stack reports the
 * innermost part's name. Optional abilities (a name, a logger, Shutdown) are found with
 * dynamic_cast, so a part may lack them.
 */
#include "internal/pkg/app/middleware.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <thread>
#include <typeinfo>

#include "lib/format.h"

namespace pkg::app {

namespace {

std::string TypeName(const Middleware& part) {
  const char* raw = typeid(part).name();
  int status = 0;
  char* dem = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  std::string name = status == 0 && dem ? dem : raw;
  // __cxa_demangle allocates with malloc, so the buffer is freed here once its text is copied;
  // free accepts the null left by a failed call.
  std::free(dem);
  return name;
}

// The type name is dropped here: an unnamed part shows as "unknown" through its wrappers, while
// GetNameOfMiddleware on the bare part gives its type.
std::string InnerName(const MiddlewarePtr& inner) {
  if (!inner) return "unknown";
  auto [name, found] = GetNameOfMiddleware(*inner);
  return found ? name : "unknown";
}

constexpr auto kSlowRun = std::chrono::seconds(5);

}  // namespace

std::pair<std::string, bool> GetNameOfMiddleware(const Middleware& part) {
  if (auto named = dynamic_cast<const WithName*>(&part)) return {named->Name(), true};
  return {TypeName(part), false};
}

lib::log::LoggerPtr GetLoggerOfMiddleware(const Middleware& part) {
  if (auto with = dynamic_cast<const WithLogger*>(&part)) {
    if (auto l = with->Logger()) return l;
  }
  return lib::log::NewForSubModule("Middleware");
}

lib::Error Middlewares::Run(const InitContext& ctx) {
  auto l = lib::log::NewForSubModule("middleware/Run");
  for (size_t i = 0; i < parts_.size(); ++i) {
    {
      // The lock covers the check and the count but not part->Run, so a part or another thread can
      // call Shutdown while a part is running.
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return {};
      // Counted before Run begins: if Shutdown comes while part 1 is running, started_ is 2 and
      // parts 0 and 1 are stopped.
      started_ = i + 1;
    }
    const auto& part = parts_[i];
    if (auto err = part->Run(ctx)) {
      l->Warnf("Auth: %v failed: %v", GetNameOfMiddleware(*part).first, err);
      return err;
    }
  }
  return {};
}

lib::Error Middlewares::Shutdown(const lib::Context& ctx) {
  size_t started;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A later call returns at once, without waiting for the first to finish or repeating its
    // errors.
    if (stopping_) return {};
    stopping_ = true;
    started = started_;
  }
  auto l = lib::log::NewForSubModule("middleware/Shutdown");
  std::vector<lib::Error> errs;
  for (size_t i = 0; i < started; ++i) {
    const auto& part = parts_[i];
    std::string name = GetNameOfMiddleware(*part).first;
    auto stoppable = dynamic_cast<StoppableMiddleware*>(part.get());
    if (!stoppable) continue;
    if (auto err = stoppable->Shutdown(ctx)) {
      l->Warnf("Shutdown middleware: %v failed: %v", name, err);
      errs.push_back(err);
    }
  }
  return lib::Join(std::move(errs));
}

std::string Middlewares::Name() const {
  std::string out;
  for (const auto& p : parts_) {
    if (auto named = dynamic_cast<const WithName*>(p.get())) {
      if (!out.empty()) out += ',';
      out += named->Name();
    }
  }
  return out;
}

lib::log::LoggerPtr Middlewares::Logger() const {
  for (const auto& p : parts_) {
    if (auto with = dynamic_cast<const WithLogger*>(p.get())) return with->Logger();
  }
  return lib::log::NewForSubModule("Middlewares");
}

std::string wrapper::Name() const { return InnerName(inner_); }

lib::log::LoggerPtr wrapper::Logger() const {
  if (inner_) {
    if (auto l = GetLoggerOfMiddleware(*inner_)) return l;
  }
  return lib::log::NewForSubModule("middleware/" + Name());
}

lib::Error LogMiddleware::Run(const InitContext& ctx) {
  auto l = Logger();
  std::string name = Name();
  l->Infof("Running middleware: %s", name);
  auto start = clock_->Monotonic();
  if (auto err = inner_->Run(ctx)) {
    l->Warnf("Run Middleware %s failed: %v", name, err);
    return err;
  }
  auto took = clock_->Monotonic() - start;
  // A failed run has already returned, so this line covers successful runs; exactly 5 seconds logs
  // nothing.
  if (took > kSlowRun) l->Infof("Run Middleware %s finished, took %v", name, took);
  return {};
}

lib::Error LogMiddleware::Shutdown(const lib::Context& ctx) {
  auto l = Logger();
  std::string name = Name();
  l->Infof("Shutting down middleware: %s", name);
  auto stoppable = dynamic_cast<StoppableMiddleware*>(inner_.get());
  if (!stoppable) return {};
  auto start = clock_->Monotonic();
  if (auto err = stoppable->Shutdown(ctx)) {
    l->Warnf("Shutdown Middleware %s failed: %v", name, err);
    return err;
  }
  auto took = clock_->Monotonic() - start;
  if (took > kSlowRun) l->Infof("Shutdown Middleware %s finished, took %v", name, took);
  return {};
}

namespace {
std::string PanicText(std::exception_ptr e) {
  try {
    // Rethrowing recovers the type of the stored exception, and the handlers then pick its text.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown panic";
  }
}
}  // namespace

lib::Error CatchPanicMiddleware::Run(const InitContext& ctx) {
  try {
    return inner_->Run(ctx);
  } catch (...) {
    std::string msg = lib::Sprintf("panic in middleware %v: %v", Name(), PanicText(std::current_exception()));
    Logger()->Warnf("%s", msg);
    return lib::NewError(msg);
  }
}

lib::Error CatchPanicMiddleware::Shutdown(const lib::Context& ctx) {
  if (auto s = dynamic_cast<StoppableMiddleware*>(inner_.get())) return s->Shutdown(ctx);
  return {};
}

lib::Error AsyncMiddleware::Run(const InitContext&) {
  // The thread holds its own references, so the part and the logger stay alive if this wrapper is
  // destroyed first.
  MiddlewarePtr inner = inner_;
  lib::log::LoggerPtr l = Logger();
  // The part runs for the life of the process; its thread is never joined.
  std::thread([inner, l] {
    lib::Error err;
    try {
      // A fresh context is passed, so nothing carried by the caller's context reaches the part.
      err = inner->Run(lib::Context());
    } catch (...) {
      // An exception leaving a thread's function would end the process through std::terminate, so
      // it becomes an error here.
      err = lib::NewError(PanicText(std::current_exception()));
    }
    if (err) l->Warnf("async middleware failed %v", err);
  }).detach();
  return {};
}

lib::Error AsyncMiddleware::Shutdown(const lib::Context& ctx) {
  if (auto s = dynamic_cast<StoppableMiddleware*>(inner_.get())) return s->Shutdown(ctx);
  return {};
}

MiddlewarePtr Guarded(MiddlewarePtr part, lib::ClockPtr clock) {
  // Catching sits outside logging: an exception skips LogMiddleware's failure line and is logged
  // by the outer wrapper instead.
  return std::make_shared<CatchPanicMiddleware>(
      std::make_shared<LogMiddleware>(std::move(part), std::move(clock)));
}

MiddlewarePtr GuardedAsync(MiddlewarePtr part, lib::ClockPtr clock) {
  return std::make_shared<AsyncMiddleware>(Guarded(std::move(part), std::move(clock)));
}

}  // namespace pkg::app
