// One credential event from the publisher through the bus and the event
// server (test mode: no throttle) to 1 and 10 registered loopback hub
// clients, against the same event, built beforehand, handed straight to the
// hub. "ratio" is the whole road's time / the hub hand-over's.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bench/bench_support.h"
#include "internal/controller/event/access_controller.h"
#include "internal/event/pub/pub.h"
#include "internal/event/pubsub.h"
#include "internal/pkg/halvex4/event_hub.h"
#include "internal/server/event/event_server.h"
#include "lib/halvex4/conn.h"
#include "lib/halvex4/message.h"
#include "lib/log/logger.h"
#include "testing/hub_client.h"
#include "testing/ws_loopback.h"
#include "wrapper/prop/prop.h"

namespace {

namespace hx = lib::halvex4;
using Clock = std::chrono::steady_clock;
using lib::halvex4::websocket::UpgradedConnPtr;

// The same text is published on the bus and wrapped into the ready-made event, so both sides
// deliver the same content.
const std::string kPayload =
    R"({"unique_id":"7f1c2a4e-0d7b-4a61-9a57-3c1d7e0b2f11","card_number":"04A1B2C3D4E5F6","status":"assigned",)"
    R"("user_id":"u-1029","display_id":1029,"updated_at":"2026-12-15T10:00:00.000Z"})";
// Clients register for this name, while the publisher uses the topic "nfc_create"; the road's
// arrivals are counted only once the event comes out under the clients' name.
constexpr const char* kEventName = "user_radidi.nfc.create";

void BM_PubToHubClientsRatio(benchmark::State& state) {
  lib::log::SetSubModuleFactory(std::make_shared<bench::QuietLogs>());
  const int clients = static_cast<int>(state.range(0));

  bench::Arrivals got;
  bench::ServedHub served;
  if (served.Register(clients, kEventName, got)) return state.SkipWithError("dial or register failed");
  auto& hub = served.hub;

  auto bus = event::NewGoChannelPubSub();
  auto props = std::make_shared<wrapper::prop::PropsImpl>();
  controller::event::AccessControllerOptions ao;
  ao.props = props;
  auto access = controller::event::NewAccessController(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, ao);
  server::event::EventServerOptions so;
  so.props = props;
  so.isTesting = [] { return true; };
  auto server = server::event::NewEventServer(bus, controller::event::EventControllers{access}, hub, so);
  std::thread runner([&] { lib::IgnoreError(server->Run({}), "ends with Shutdown"); });
  // Run sets up its handlers on the other thread, so this polls until 33 are listed and the first
  // publish finds them in place. 5000 sleeps of 1 ms bound the wait to a little over 5 s.
  for (int i = 0; i < 5000 && server->HandlerNames().size() < 33; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto pub = event::pub::NewEventPub(bus, nullptr);

  // The event and its target list are made once, which leaves only the hand-over and the delivery
  // in the direct time.
  auto event = hx::NewEventMessage(kEventName, lib::quarn::Value::JSONText(kPayload), true);
  if (!event) return state.SkipWithError("event failed");
  auto targets = hub->GetTargetClients(kEventName);

  Clock::duration road{}, direct{};
  // A running total, as the arrivals are not reset between waits. With 10 clients the first
  // iteration waits for 10 and then 20, the second for 30 and then 40. Each wait ends before the
  // next clock reading, so deliveries of one side do not run into the other's time.
  uint64_t expected = 0;
  bool ok = true;
  for (auto _ : state) {
    auto t0 = Clock::now();
    ok = ok && !pub->Pub({}, "nfc_create", event::pub::Payload::RawJSON(kPayload));
    ok = ok && got.WaitFor(expected += clients);
    auto t1 = Clock::now();
    hub->BroadcastToTargetClients(*event, kEventName, targets);
    ok = ok && got.WaitFor(expected += clients);
    auto t2 = Clock::now();
    // A failed iteration leaves before its times are added to the sums.
    if (!ok) break;
    road += t1 - t0;
    direct += t2 - t1;
  }
  // Google Benchmark accepts a loop that was left early only when the run is marked as skipped.
  if (!ok) state.SkipWithError("delivery failed");
  // Without a finished iteration both sums are zero and the ratio would be 0/0.
  if (direct.count() > 0)
    state.counters["ratio"] = static_cast<double>(road.count()) / static_cast<double>(direct.count());

  // Shutdown has to come before join, because Run returns only then and join would wait for it
  // forever.
  lib::IgnoreError(server->Shutdown({}), "benchmark end");
  runner.join();
  served.CloseClients();
  lib::log::SetSubModuleFactory(nullptr);
}
BENCHMARK(BM_PubToHubClientsRatio)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
