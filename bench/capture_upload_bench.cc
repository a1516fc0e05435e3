// One card created and assigned through the card service with the change
// capture on in the door-access agent mode, each COMMIT uploading to a
// loopback agent that answers code 1, against the same two calls with no
// capture mode set, in the same run. "ratio" is captured over uncaptured;
// there is no goal: the upload is one HTTP exchange per commit by design.
// The column cipher on, logs quiet.
//
// Needs a server: UR_TEST_PGHOST and the rest (bench_pg.h).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "bench/migrated_schema.h"
#include "internal/data/query/gen.h"
#include "internal/event/pub/pub.h"
#include "internal/pkg/cloud_api/door_access/client/door_access_client.h"
#include "internal/pkg/db_hook_helper/db_hook_helper.h"
#include "internal/service/access_service/api/access_api.h"
#include "internal/service/db_hook_service/db_hook_service.h"
#include "internal/service/db_hook_service/nexil_transport.h"
#include "internal/service/db_hook_service/pavix_plugin.h"
#include "internal/service/nfc_service/nfc_service.h"
#include "lib/db_hook/postgres_parser/postgres_parser.h"
#include "testing/fake_clock.h"
#include "testing/http_peer.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace {

namespace dhs = service::db_hook_service;
constexpr const char* kSchema = "capture_upload_bench";

struct QuietPub final : event::pub::EventPub {
  lib::Error Pub(const lib::Context&, std::string_view, const event::pub::Payload&) override { return {}; }
};

struct Setup {
  std::string skip;
  testing_support::HttpPeer agent;
  std::atomic<int64_t> uploads{0};
  lib::pg::DBPtr db;
  dhs::HookPasserImplPtr passer;
  dhs::DbHookServicePtr svc;
  service::nfc_service::NfcServicePtr nfc;
  std::atomic<int64_t> next{0};
};

Setup& Get() {
  static Setup* s = [] {
    auto* r = new Setup;
    r->agent.Handle([r](const testing_support::PeerRequest&) {
      ++r->uploads;
      return testing_support::PeerReply::Json(200, R"({"code":1,"msg":"success","data":{"mapping":[]}})");
    });
    auto m = bench::OpenCipheredSchema(kSchema);
    if (!m.skip.empty()) {
      r->skip = m.skip;
      return r;
    }
    auto o = bench::LayerOptions(kSchema);
    auto drv = lib::db_hook::NewHookDriver();
    o.seam = drv;
    auto c = lib::pg::DB::Open(lib::Context(), o);
    if (!c) {
      r->skip = "open: " + c.error().Text();
      return r;
    }
    r->db = *c;
    auto props = std::make_shared<wrapper::prop::PropsImpl>();
    props->Set(wrapper::prop::keys::kUserAssetServe, std::string("pavix"));
    service::access_service::api::AccessAPIOptions ao;
    ao.BaseURL = "http://127.0.0.1:1";
    r->passer = dhs::NewHookPasserImpl(nullptr, service::access_service::api::NewAccessAPI(ao),
                                       {.props = props, .sleeper = std::make_shared<testing_support::ParkedSleeper>()});
    auto plugin = dhs::CreateHookPlugin(dhs::NewPavixHookPluginImpl(nullptr, nullptr), dhs::HookPasser(r->passer));
    auto engine = lib::db_hook::hook::NewHookEngine(plugin.HookGuard, dhs::NewGormQuery(r->db));
    r->svc = dhs::NewDbHookService(drv, engine, r->passer, plugin, lib::db_hook::postgres_parser::NewPostgresParser());
    // The service's client, at the loopback agent of the run.
    pkg::cloud_api::door_access::client::SetDefault(pkg::cloud_api::door_access::client::New(
        dhs::NewNexilTransport({.host = "127.0.0.1:" + std::to_string(r->agent.Port())}), nullptr));
    r->nfc = service::nfc_service::NewNfcService(nullptr, std::make_shared<QuietPub>(), nullptr, nullptr,
                                                 std::make_shared<service::nfc_service::NfcRegistry>(), nullptr,
                                                 data::query::Use(r->db.get()));
    return r;
  }();
  return *s;
}

// Creates a card and assigns it to a user, as the API's two calls do.
bool CreateAndAssign(benchmark::State& state, Setup& s, const lib::Context& ctx) {
  const std::string n = std::to_string(s.next++);
  model::bo::nfc_bo::CreateNfcRequest req;
  req.Token = "bench-token-" + n;
  req.PlainToken = "plain-" + n;
  req.NfcID = "NFC" + n;
  if (auto err = s.nfc->CreateNfc(ctx, req)) {
    state.SkipWithError(err.Text().c_str());
    return false;
  }
  spec::models::AssignNfcRequest a;
  a.UserID = "bench-user";
  a.UserType = "USER";
  if (auto err = s.nfc->AssignNfc(ctx, req.Token, a)) {
    state.SkipWithError(err.Text().c_str());
    return false;
  }
  return true;
}

void BM_CaptureUpload_CreateAndAssignCard(benchmark::State& state) {
  Setup& s = Get();
  if (!s.skip.empty()) {
    state.SkipWithError(s.skip.c_str());
    return;
  }
  // Each call is a request of its own, with its own hook context.
  auto request = [] { return pkg::db_hook_helper::InitHookCtx(lib::Context()); };
  const int64_t before = s.uploads;
  int64_t captured = 0;
  bench::Ratio(
      state,
      [&](benchmark::State& st) {
        lib::IgnoreError(s.svc->UpdatePavixState({}, true), "never fails");
        ++captured;
        return CreateAndAssign(st, s, request());
      },
      [&](benchmark::State& st) {
        lib::IgnoreError(s.svc->UpdatePavixState({}, false), "never fails");
        return CreateAndAssign(st, s, request());
      });
  lib::IgnoreError(s.svc->UpdatePavixState({}, false), "never fails");
  // Two commits per captured iteration, each one upload.
  if (captured > 0) state.counters["uploads_per_iteration"] = static_cast<double>(s.uploads - before) / captured;
}
BENCHMARK(BM_CaptureUpload_CreateAndAssignCard)->UseRealTime();

}  // namespace
