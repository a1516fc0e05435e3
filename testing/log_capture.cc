/*
 * Captures log output in memory by installing a factory whose loggers append to one shared sink.
 * The capture, the factory and each logger hold the sink by shared pointer, so a logger that
 * outlives the capture still writes to live memory. Reading methods work on a copy taken under the
 * sink's lock, so logging can go on meanwhile.
 */
#include "testing/log_capture.h"

#include <mutex>

namespace testing_support {

struct LogCapture::Sink {
  mutable std::mutex mu;
  std::vector<LogLine> lines;
};

namespace {

class CapturingLogger final : public lib::log::Logger {
 public:
  CapturingLogger(std::shared_ptr<LogCapture::Sink> sink, std::string name,
                  std::vector<lib::log::Field> fields)
      : sink_(std::move(sink)), name_(std::move(name)), fields_(std::move(fields)) {}
  lib::log::LoggerPtr WithField(std::string_view key, lib::log::FieldValue value) const override {
    // The fields are copied and this logger stays as it was: adding b to a logger with field a
    // yields one with a and b, while the first still has a alone.
    auto f = fields_;
    f.push_back({std::string(key), std::move(value)});
    return std::make_shared<CapturingLogger>(sink_, name_, std::move(f));
  }
  void Log(lib::log::Level level, std::string message) const override {
    std::lock_guard<std::mutex> lock(sink_->mu);
    sink_->lines.push_back({name_, level, std::move(message), fields_});
  }
  const std::string& Name() const override { return name_; }

 private:
  std::shared_ptr<LogCapture::Sink> sink_;
  std::string name_;
  std::vector<lib::log::Field> fields_;
};

class CapturingFactory final : public lib::log::LoggerFactory {
 public:
  explicit CapturingFactory(std::shared_ptr<LogCapture::Sink> sink) : sink_(std::move(sink)) {}
  lib::log::LoggerPtr New(std::string_view name) override {
    return std::make_shared<CapturingLogger>(sink_, std::string(name), std::vector<lib::log::Field>{});
  }

 private:
  std::shared_ptr<LogCapture::Sink> sink_;
};

}  // namespace

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  lib::log::SetSubModuleFactory(std::make_shared<CapturingFactory>(sink_));
}

LogCapture::~LogCapture() { lib::log::SetSubModuleFactory(nullptr); }

std::vector<LogLine> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(sink_->mu);
  return sink_->lines;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  for (auto& l : Lines()) out.push_back(l.message);
  return out;
}

size_t LogCapture::Count(std::string_view text) const {
  size_t n = 0;
  // Counts lines, not occurrences: a line "retry, retry" adds one for "retry". An empty text
  // matches every line.
  for (auto& l : Lines())
    if (l.message.find(text) != std::string::npos) ++n;
  return n;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(sink_->mu);
  sink_->lines.clear();
}

}  // namespace testing_support
