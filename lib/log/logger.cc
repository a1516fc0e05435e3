/*
 * Hands out named loggers and adapts the structured logger to the Logger interface. New goes
 * straight to the console factory, NewForSubModule asks a replaceable factory first, and
 * CreateLogger asks a replaceable creator first. Both replaceable slots are guarded by one mutex,
 * which is held just to copy or swap a slot and is released before a factory or creator runs.
 */
#include "lib/log/logger.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "lib/log/logger_by_v2.h"
#include "lib/log/v2/factory.h"

namespace lib::log {

void Logger::ExitFatal() {
  // _Exit need not flush the stdio buffers, so buffered output has to be pushed out before it.
  std::fflush(stdout);
  std::fflush(stderr);
  // Other threads keep running while static objects would be torn down by
  // exit(); end at once instead.
  std::_Exit(1);
}

LoggerPtr Logger::CreateChildLogger(std::string_view name) const { return New(name); }

LoggerPtr LoggerByV2::WithField(std::string_view key, FieldValue value) const {
  return std::make_shared<LoggerByV2>(logger_->WithField(key, std::move(value)), name_);
}

void LoggerByV2::Log(Level level, std::string message) const {
  // The null location says that the place in the code is unknown. LogAt passes the address of its
  // argument instead, which may not outlive the call.
  logger_->Log(level, std::move(message), nullptr);
}

void LoggerByV2::LogAt(Level level, std::string message, const std::source_location& where) const {
  logger_->Log(level, std::move(message), &where);
}

namespace {

class ConsoleFactory final : public LoggerFactory {
 public:
  LoggerPtr New(std::string_view name) override {
    return std::make_shared<LoggerByV2>(v2::New(name), std::string(name));
  }
};

// These are never destroyed: background threads that are still running when
// the process exits (a directory connection retrying, say) make loggers after
// static destruction has begun.
std::mutex& FactoryMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
LoggerFactoryPtr& SubModuleFactory() {
  static auto* f = new LoggerFactoryPtr;
  return *f;
}
Creator& DefaultCreatorSlot() {
  static auto* c = new Creator;
  return *c;
}

}  // namespace

LoggerFactoryPtr DefaultFactory() {
  static const auto* f = new LoggerFactoryPtr(std::make_shared<ConsoleFactory>());
  return *f;
}

LoggerPtr New(std::string_view name) { return DefaultFactory()->New(name); }

LoggerPtr NewForSubModule(std::string_view name) {
  // The copied pointer keeps the factory alive if another thread replaces it meanwhile. Calling
  // New after the lock is released lets a factory use these functions itself, as std::mutex is not
  // recursive.
  LoggerFactoryPtr f;
  {
    std::lock_guard<std::mutex> lock(FactoryMutex());
    f = SubModuleFactory();
  }
  if (f) return f->New(name);
  return std::make_shared<LoggerByV2>(v2::NewForSubModule(name), std::string(name));
}

void SetSubModuleFactory(LoggerFactoryPtr factory) {
  // Has to be read before the move below, which leaves factory null.
  bool reset = !factory;
  {
    std::lock_guard<std::mutex> lock(FactoryMutex());
    SubModuleFactory() = std::move(factory);
  }
  if (reset) v2::SetLoggerFactoryForSubModule(nullptr);
}

void SetDefaultCreator(Creator creator) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  DefaultCreatorSlot() = std::move(creator);
}

LoggerPtr CreateLogger(std::string_view name, Level level) {
  Creator c;
  {
    std::lock_guard<std::mutex> lock(FactoryMutex());
    c = DefaultCreatorSlot();
  }
  if (c) return c(name, level);
  return New(name);
}

LoggerPtr CreateDebugLogger(std::string_view name) { return CreateLogger(name, Level::kDebug); }

}  // namespace lib::log
