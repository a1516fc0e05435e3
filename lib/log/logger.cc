#include "lib/log/logger.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace lib::log {

std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "info";
}

std::string FieldText(const FieldValue& v) {
  struct V {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return ToText(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
  };
  return std::visit(V{}, v);
}

void Logger::ExitFatal() {
  std::fflush(stdout);
  std::exit(1);
}

LoggerPtr Logger::CreateChildLogger(std::string_view name) const { return New(name); }

namespace {

std::mutex& ConsoleMutex() {
  static std::mutex mu;
  return mu;
}

// Text lines on standard output: level, time stamp (month-day hours:minutes:seconds.millis),
// message, then the logger's name and the fields.
class ConsoleLogger final : public Logger {
 public:
  ConsoleLogger(std::string name, std::vector<Field> fields)
      : name_(std::move(name)), fields_(std::move(fields)) {}

  LoggerPtr WithField(std::string_view key, FieldValue value) const override {
    auto fields = fields_;
    fields.push_back({std::string(key), std::move(value)});
    return std::make_shared<ConsoleLogger>(name_, std::move(fields));
  }

  void Log(Level level, std::string message) const override {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    int ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d-%02d %02d:%02d:%02d.%03d", tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    std::string word(LevelWord(level));
    for (auto& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string line = word.substr(0, 4) + "[" + stamp + "] " + message;
    line += " logger=" + name_;
    for (const auto& f : fields_) line += " " + f.key + "=" + FieldText(f.value);
    line += '\n';
    std::lock_guard<std::mutex> lock(ConsoleMutex());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  const std::string& Name() const override { return name_; }

 private:
  std::string name_;
  std::vector<Field> fields_;
};

class ConsoleFactory final : public LoggerFactory {
 public:
  LoggerPtr New(std::string_view name) override {
    return std::make_shared<ConsoleLogger>(std::string(name), std::vector<Field>{});
  }
};

std::mutex& FactoryMutex() {
  static std::mutex mu;
  return mu;
}
LoggerFactoryPtr& SubModuleFactory() {
  static LoggerFactoryPtr f;
  return f;
}

}  // namespace

LoggerFactoryPtr DefaultFactory() {
  static const LoggerFactoryPtr f = std::make_shared<ConsoleFactory>();
  return f;
}

LoggerPtr New(std::string_view name) { return DefaultFactory()->New(name); }

LoggerPtr NewForSubModule(std::string_view name) {
  LoggerFactoryPtr f;
  {
    std::lock_guard<std::mutex> lock(FactoryMutex());
    f = SubModuleFactory();
  }
  return (f ? f : DefaultFactory())->New(name);
}

void SetSubModuleFactory(LoggerFactoryPtr factory) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  SubModuleFactory() = std::move(factory);
}

}  // namespace lib::log
