// A batch save of 10,000 new cards through the card service, AES column
// cipher on, against one bare multi-row INSERT of the same rows (already
// encrypted) over libpq. The table is emptied, untimed, before each side.
// Needs a server (UR_TEST_PGHOST ...). "ratio" is the project's time over
// the baseline's.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <string>

#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "bench/served_stack.h"
#include "internal/data/query/gen.h"
#include "internal/event/pub/pub.h"
#include "internal/service/nfc_service/nfc_service.h"

namespace {

// Sets the batch save of the card service against a single hand-built INSERT. Setup makes both
// forms of the same cards once per process, the items for the service and the statement text for
// libpq, and the benchmark hands each to its side of RatioWithReset. Both sides write the same
// table, so the reset has to come first, or a side would meet the rows left by the other.
constexpr int kCards = 10000;

// Reports success for each event without sending it, so publishing adds next to nothing to the
// save's time.
struct QuietPub final : event::pub::EventPub {
  lib::Error Pub(const lib::Context&, std::string_view, const event::pub::Payload&) override { return {}; }
};

struct SaveSetup {
  std::string skip;
  bench::ServedStack stack;
  service::nfc_service::NfcServicePtr nfc;
  std::vector<spec::models::BatchSaveNfcItem> items;
  std::string insert;  // the baseline's one statement
};

// Built on the first call and never freed. A failed setup is kept too, with its reason in skip, so
// later calls report it rather than try again.
SaveSetup& Setup() {
  static SaveSetup* s = [] {
    auto* r = new SaveSetup;
    lib::log::SetSubModuleFactory(std::make_shared<bench::QuietLogs>());
    r->skip = r->stack.Open("nfc_batch_save_bench", UR_BENCH_SOURCE_DIR);
    if (!r->skip.empty()) return r;
    r->nfc = service::nfc_service::NewNfcService(nullptr, std::make_shared<QuietPub>(), nullptr, nullptr,
                                                 std::make_shared<service::nfc_service::NfcRegistry>(), nullptr,
                                                 r->stack.q);
    r->insert =
        "INSERT INTO user_asset_nfc (unique_id, token, plain_token, status, nfc_id, alias, qx_card_id, sys_id, "
        "qx_card_pub_key, need_provision) VALUES ";
    for (int i = 0; i < kCards; ++i) {
      const std::string n = std::to_string(i);
      spec::models::BatchSaveNfcItem& item = r->items.emplace_back();
      item.NfcID = "NFC" + n;
      item.Token = "new-card-token-" + n;
      item.PlainToken = "plain-" + n;
      item.Alias = "alias-" + n;
      // The index is padded to 12 digits to complete a UUID: 42 has two digits, so ten zeros go
      // before it, giving 00000000-0000-4000-8000-000000000042. Tokens are encrypted while the
      // text is built, which keeps that cost out of the baseline.
      r->insert += std::string(i ? "," : "") + "('00000000-0000-4000-8000-" + std::string(12 - n.size(), '0') + n +
                   "'," + bench::ServedStack::CipherLiteral(item.Token) + "," +
                   bench::ServedStack::CipherLiteral(item.PlainToken) + ",5,'" + *item.NfcID + "','" + item.Alias +
                   "','','','',false)";
    }
    return r;
  }();
  return *s;
}

void BM_NfcBatchSaveNew(benchmark::State& state) {
  SaveSetup& s = Setup();
  if (!s.skip.empty()) {
    state.SkipWithError(s.skip.c_str());
    return;
  }
  bench::RatioWithReset(
      state, [&] { PQclear(PQexec(s.stack.bare, "TRUNCATE user_asset_nfc, user_asset_record")); },
      [&](benchmark::State& st) {
        auto got = s.nfc->BatchSaveNfcCards(lib::Context(), s.items);
        // The size is compared before front() is read, so an empty answer fails here without
        // touching a missing element.
        if (!got || got->size() != s.items.size() || got->front().Operation != "created") {
          st.SkipWithError(got ? "not every card was created" : got.error().Text().c_str());
          return false;
        }
        return true;
      },
      [&] { PQclear(PQexec(s.stack.bare, s.insert.c_str())); });
}
BENCHMARK(BM_NfcBatchSaveNew)->Unit(benchmark::kMillisecond);

}  // namespace
