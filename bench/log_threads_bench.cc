// One masked log line written to a log file group's hook, from one thread and
// from eight at once: lines per second should grow with threads, not stay
// flat behind the logger's locks. And one unmasked line from a logger with ten
// fields against one with none: the logger's fields should cost little per line.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "lib/log/v2/config.h"
#include "lib/log/v2/file_hook.h"
#include "lib/log/v2/formatters.h"
#include "lib/log/v2/mask.h"
#include "lib/log/v2/structured.h"

namespace {

namespace v2 = lib::log::v2;

// Takes the bytes and keeps only their count, as a file would take them.
class CountingWriter final : public v2::Writer {
 public:
  lib::Error Write(std::string_view data) override {
    bytes_.fetch_add(data.size(), std::memory_order_relaxed);
    return {};
  }

 private:
  std::atomic<size_t> bytes_{0};
};

const v2::FieldLogger& MaskedFileLogger() {
  static const v2::FieldLogger* logger = [] {
    auto protector = v2::NewSensitiveProtecter(std::string(v2::kBuiltinMaskSalt));
    auto formatter = std::make_shared<v2::CallerToFieldsFormatter>(
        std::make_shared<v2::ProtectSensitiveJsonFormatter>(std::make_shared<v2::JsonFormatter>(), protector));
    v2::StructuredOptions o;
    o.level = v2::Level::kDebug;
    o.report_caller = true;
    o.hooks.push_back(std::make_shared<v2::FileHook>(std::make_shared<CountingWriter>(),
                                                     v2::FileLevels(v2::Level::kDebug), formatter));
    auto base = std::make_shared<const v2::FieldLogger>(std::make_shared<v2::StructuredLogger>(std::move(o)));
    auto l = base->WithField("logger", std::string("service/nfc"))->WithField("request_id", std::string("r-0d6f1c"));
    return new v2::FieldLogger(*l->WithField("user_id", int64_t(1042)));
  }();
  return *logger;
}

void LogLines(const v2::FieldLogger& logger, int n) {
  const std::source_location where = std::source_location::current();
  for (int i = 0; i < n; ++i) {
    logger.Log(v2::Level::kInfo,
               "assign card 3f2b9c1e-8a4d-4e2b-9c7f-1a2b3c4d5e6f to user 7d9e8f00-1111-4a2b-8c3d-abcdef012345 "
               "from 192.168.10.24 reader QX-Pro-1A2B device /a1b2c3d4e5f6, done",
               &where);
  }
}

// Each iteration: state.range(0) threads write 500 lines each at once.
// items_per_second is lines per second of wall time, all threads together;
// compare the 8-thread figure with the 1-thread one of the same run.
void BM_MaskedLogLineThreads(benchmark::State& state) {
  const v2::FieldLogger& logger = MaskedFileLogger();
  const int threads = static_cast<int>(state.range(0));
  constexpr int kLines = 500;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) ts.emplace_back([&] { LogLines(logger, kLines); });
    for (auto& t : ts) t.join();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * threads * kLines);
}
BENCHMARK(BM_MaskedLogLineThreads)->Arg(1)->Arg(8)->UseManualTime();

// A file group's logger without masking, carrying state.range(0) fields.
void BM_LogLineFields(benchmark::State& state) {
  auto formatter = std::make_shared<v2::CallerToFieldsFormatter>(std::make_shared<v2::JsonFormatter>());
  v2::StructuredOptions o;
  o.level = v2::Level::kDebug;
  o.report_caller = true;
  o.hooks.push_back(std::make_shared<v2::FileHook>(std::make_shared<CountingWriter>(),
                                                   v2::FileLevels(v2::Level::kDebug), formatter));
  v2::FieldLoggerPtr logger =
      std::make_shared<const v2::FieldLogger>(std::make_shared<v2::StructuredLogger>(std::move(o)));
  for (int i = 0; i < state.range(0); ++i) {
    logger = logger->WithField("field_" + std::to_string(i), std::string("value of field ") + std::to_string(i));
  }
  const std::source_location where = std::source_location::current();
  for (auto _ : state) logger->Log(v2::Level::kInfo, "card assigned", &where);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineFields)->Arg(0)->Arg(10);

}  // namespace
