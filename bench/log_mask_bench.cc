// One JSON log line of typical length through a masking group's formatters.
#include <benchmark/benchmark.h>

#include "lib/log/v2/config.h"
#include "lib/log/v2/formatters.h"
#include "lib/log/v2/mask.h"

namespace {

namespace v2 = lib::log::v2;

// The message carries two UUIDs, an IPv4 address, a reader name and a device path, so masking has
// real replacements to make.
v2::Entry TypicalEntry() {
  v2::Entry e;
  e.time = std::chrono::system_clock::now();
  e.level = v2::Level::kInfo;
  e.message =
      "assign card 3f2b9c1e-8a4d-4e2b-9c7f-1a2b3c4d5e6f to user 7d9e8f00-1111-4a2b-8c3d-abcdef012345 "
      "from 192.168.10.24 reader QX-Pro-1A2B device /a1b2c3d4e5f6, done";
  e.data = {{"logger", std::string("service/nfc")},
            {"request_id", std::string("r-0d6f1c")},
            {"user_id", int64_t(1042)}};
  // Gives CallerToFieldsFormatter a caller to turn into fields.
  e.caller = std::source_location::current();
  return e;
}

void BM_MaskedJsonLine(benchmark::State& state) {
  auto protector = v2::NewSensitiveProtecter(std::string(v2::kBuiltinMaskSalt));
  v2::CallerToFieldsFormatter f(
      std::make_shared<v2::ProtectSensitiveJsonFormatter>(std::make_shared<v2::JsonFormatter>(), protector));
  const v2::Entry entry = TypicalEntry();
  size_t bytes = 0;
  for (auto _ : state) {
    // Format takes the entry by non-const reference and may change it, so each pass starts from a
    // fresh copy; otherwise later passes could meet text already masked.
    v2::Entry e = entry;
    auto line = f.Format(e);
    bytes += line->size();
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_MaskedJsonLine);

// The same entry, copy and outer formatter without the masking layer: the gap to BM_MaskedJsonLine
// is the cost of masking.
void BM_PlainJsonLine(benchmark::State& state) {
  v2::CallerToFieldsFormatter f(std::make_shared<v2::JsonFormatter>());
  const v2::Entry entry = TypicalEntry();
  for (auto _ : state) {
    v2::Entry e = entry;
    auto line = f.Format(e);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_PlainJsonLine);

}  // namespace
