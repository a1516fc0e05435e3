// The provisioning reconcile on a large kind: 100,000 stored records against a
// push of 100,000 where a tenth changed (half of those rewritten, half
// replaced by new keys), with writes that do nothing, measured beside building
// the two key maps alone; "ratio" is reconcile time / map time.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_ratio.h"
#include "internal/pkg/db_hook_helper/provision.h"

namespace {

namespace dh = ::pkg::db_hook_helper;

// Must stay a multiple of 20: the loop in Data() changes records by i % 20, and the benchmark
// expects exactly kRecords / 20 = 5,000 of each kind of change.
constexpr int kRecords = 100000;

struct Card {
  std::string token;
  std::string subject;
  int64_t updatedAt = 0;
  std::string GetID() const { return token; }
};
using CardPtr = std::shared_ptr<const Card>;

// Adding to a 12-digit base keeps every key 36 characters long: i = 7 ends in 100000000007, and
// the largest index used, 199,990, ends in 100000199990.
std::string Token(int i) {
  std::string t = "0f8fad5b-d9cb-469f-a165-" + std::to_string(100000000000 + i);
  return t;
}

struct Sets {
  std::vector<CardPtr> stored, pushed;
};

// Built on the first call and never freed, so the references handed out, and the addresses KeyMaps
// takes, stay valid for the whole run.
const Sets& Data() {
  static const Sets* sets = [] {
    auto* s = new Sets;
    s->stored.reserve(kRecords);
    s->pushed.reserve(kRecords);
    for (int i = 0; i < kRecords; ++i) {
      Card c{Token(i), "user-" + std::to_string(i % 5000), 1700000000};
      // Stored as a copy before c is edited, so the changes below reach the pushed record alone.
      s->stored.push_back(std::make_shared<const Card>(c));
      if (i % 20 == 0) c.updatedAt += 1;                  // rewritten
      // Index kRecords + i lies past every stored one, so the new key matches nothing: record 10
      // becomes key 100,010, which costs one create for the new key and one delete for the old.
      if (i % 20 == 10) c.token = Token(kRecords + i);    // replaced
      s->pushed.push_back(std::make_shared<const Card>(std::move(c)));
    }
    return s;
  }();
  return *sets;
}

class QuietLogger final : public lib::log::Logger {
 public:
  lib::log::LoggerPtr WithField(std::string_view, lib::log::FieldValue) const override {
    return std::make_shared<QuietLogger>();
  }
  void Log(lib::log::Level, std::string) const override {}
  bool Enabled(lib::log::Level) const override { return false; }
  const std::string& Name() const override { return name_; }

 private:
  std::string name_ = "bench";
};

dh::ProvisionFrameWork<CardPtr> Framework() {
  dh::ProvisionFrameWork<CardPtr> f;
  // Returns a copy of the vector, so copying 100,000 shared pointers counts towards the reconcile
  // time.
  f.List = [](const lib::Context&) -> lib::Result<std::vector<CardPtr>> { return Data().stored; };
  f.Create = [](const lib::Context&, const CardPtr&) { return dh::WriteOutcome{true, {}}; };
  f.Delete = [](const lib::Context&, const CardPtr&) { return dh::WriteOutcome{true, {}}; };
  f.Update = [](const lib::Context&, const CardPtr&, const CardPtr&) { return dh::WriteOutcome{true, {}}; };
  f.Equal = [](const CardPtr& a, const CardPtr& b) { return a->subject == b->subject && a->updatedAt == b->updatedAt; };
  f.Log = std::make_shared<QuietLogger>();
  f.Type = "nfc";
  return f;
}

// The baseline copies each key into a map reserved at full size, so no rehashing is timed, and
// holds plain pointers, so no reference counts change.
void KeyMaps() {
  const Sets& s = Data();
  std::unordered_map<std::string, const CardPtr*> stored, pushed;
  stored.reserve(s.stored.size());
  pushed.reserve(s.pushed.size());
  for (const auto& c : s.stored) stored.insert_or_assign(c->GetID(), &c);
  for (const auto& c : s.pushed) pushed.insert_or_assign(c->GetID(), &c);
  benchmark::DoNotOptimize(stored.size() + pushed.size());
}

void BM_ProvisionReconcile(benchmark::State& state) {
  Data();  // built outside the timing
  const auto fw = Framework();
  const lib::Context ctx;
  bench::Ratio(
      state,
      [&](benchmark::State& st) {
        auto r = fw.Provision(ctx, Data().pushed);
        // A failed or miscounted run ends the benchmark with an error, so no ratio rests on a
        // reconcile that did different work.
        if (!r || r->Update != kRecords / 20 || r->Create != kRecords / 20 || r->Delete != kRecords / 20) {
          st.SkipWithError("unexpected reconcile result");
          return false;
        }
        benchmark::DoNotOptimize(r);
        return true;
      },
      KeyMaps);
}
BENCHMARK(BM_ProvisionReconcile)->Unit(benchmark::kMillisecond);

}  // namespace
