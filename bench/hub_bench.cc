// The event hub's fan-out: one forwarded event to 1, 10 and 50 registered
// loopback clients until each has read it, against writing the same
// pre-encoded bytes to as many bare websockets. And message encoding with
// compression against a bare deflate of the same body. "ratio" is hub (or
// encoding) time / baseline time.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bench/bench_support.h"
#include "internal/pkg/halvex4/event_hub.h"
#include "lib/halvex4/conn.h"
#include "lib/halvex4/message.h"
#include "lib/log/logger.h"
#include "testing/hub_client.h"
#include "testing/ws_loopback.h"

namespace {

namespace hx = lib::halvex4;
using Clock = std::chrono::steady_clock;
using lib::halvex4::websocket::UpgradedConn;
using lib::halvex4::websocket::UpgradedConnPtr;

// One event as JSON text. The fan-out benchmark sends it as a JSON value; the compression
// benchmark repeats it as plain text, where the joined copies need not form one valid document.
const std::string kPayload =
    R"({"id":"7f1c2a4e-0d7b-4a61-9a57-3c1d7e0b2f11","card_no":"04A1B2C3D4E5F6","status":"assigned",)"
    R"("subject":{"type":"user","id":"u-1029","name":"Reader Twelve"},"updated_at":"2026-12-15T10:00:00.000Z"})";

// Each iteration delivers the event once through the hub and once over the bare sockets, back to
// back, so a change in machine load tends to touch both sums. Setup happens before the loop and is
// not timed.
void BM_HubFanOutRatio(benchmark::State& state) {
  lib::log::SetSubModuleFactory(std::make_shared<bench::QuietLogs>());
  const int clients = static_cast<int>(state.range(0));

  // The hub with its registered clients.
  bench::Arrivals hubGot;
  bench::ServedHub served;
  // A true result means failure. The topic must equal the one looked up in the loop, or the
  // broadcast would have no targets.
  if (served.Register(clients, "user_radidi.nfc.create", hubGot)) return state.SkipWithError("dial or register failed");
  auto& hub = served.hub;

  // The baseline: bare websockets and readers that only take each message.
  std::mutex bareMu;
  std::condition_variable bareCv;
  std::vector<UpgradedConnPtr> bareServerSide;
  // The callback may run on another thread than the benchmark's, hence the lock around the vector
  // and the notification.
  testing_support::WsServer bareServer([&](UpgradedConnPtr c) {
    std::lock_guard<std::mutex> lock(bareMu);
    bareServerSide.push_back(c);
    bareCv.notify_all();
  });
  bench::Arrivals bareGot;
  std::vector<UpgradedConnPtr> bareClients;
  std::vector<std::thread> readers;
  for (int i = 0; i < clients; ++i) {
    auto c = testing_support::DialWs(bareServer.Port());
    if (!c) return state.SkipWithError("dial failed");
    bareClients.push_back(*c);
    // The reader holds its own copy of the connection pointer and loops until ReadMessage yields
    // nothing, which closing the connection below brings about.
    readers.emplace_back([c = *c, &bareGot] {
      while (c->ReadMessage()) bareGot.Add();
    });
  }
  {
    // A finished dial does not show that the server's callback has stored its end yet. After this
    // wait the vector is complete, and the timed loop reads it without the lock.
    std::unique_lock<std::mutex> lock(bareMu);
    bareCv.wait(lock, [&] { return bareServerSide.size() == static_cast<size_t>(clients); });
  }

  auto event = hx::NewEventMessage("user_radidi.nfc.create", lib::quarn::Value::JSONText(kPayload), true);
  if (!event) return state.SkipWithError("event failed");
  // Encoded once outside the loop, so the baseline pays for writing and reading alone.
  auto encoded = testing_support::EncodeFrames(*event);
  if (!encoded) return state.SkipWithError("encode failed");

  Clock::duration hubTime{}, bareTime{};
  uint64_t rounds = 0;
  for (auto _ : state) {
    ++rounds;
    auto t0 = Clock::now();
    auto targets = hub->GetTargetClients("user_radidi.nfc.create");
    hub->BroadcastToTargetClients(*event, "user_radidi.nfc.create", targets);
    // The arrival count is never reset, so the target is cumulative: with 10 clients, round 3
    // waits for 30 messages.
    bool ok1 = hubGot.WaitFor(rounds * clients);
    auto t1 = Clock::now();
    bool ok2 = true;
    // WriteBinary returns an error that is true on failure; after the first one the remaining
    // writes and the wait are skipped.
    for (auto& c : bareServerSide) ok2 = ok2 && !c->WriteBinary(*encoded, UpgradedConn::Deadline::max());
    ok2 = ok2 && bareGot.WaitFor(rounds * clients);
    auto t2 = Clock::now();
    if (!ok1 || !ok2) return state.SkipWithError("delivery failed");
    hubTime += t1 - t0;
    bareTime += t2 - t1;
  }
  // A ratio of the summed times, not a mean of the ratios per round.
  if (bareTime.count() > 0)
    state.counters["ratio"] = static_cast<double>(hubTime.count()) / static_cast<double>(bareTime.count());

  served.CloseClients();
  // Closing comes before joining, since a reader blocked in ReadMessage would otherwise never end.
  for (auto& c : bareClients) c->Close();
  for (auto& t : readers) t.join();
  lib::log::SetSubModuleFactory(nullptr);
}
// Wall time is used because much of the work runs on threads whose CPU time the benchmark thread
// would not show.
BENCHMARK(BM_HubFanOutRatio)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ToQuarnCompressedRatio(benchmark::State& state) {
  auto clock = lib::SystemClock();
  std::string body;
  while (body.size() < 4096) body += kPayload;
  Clock::duration encode{}, bare{};
  // compressBound gives the worst-case size, so compress2 cannot fail for lack of room.
  std::string out(compressBound(body.size()), '\0');
  for (auto _ : state) {
    auto t0 = Clock::now();
    // Building the message is timed together with its encoding. A failure here is carried into q,
    // so one check after the timing covers both steps.
    auto m = hx::NewEventMessage("user_radidi.nfc.create", lib::quarn::Value::Text(body), true);
    auto q = m ? (*m)->ToQuarn(*clock) : lib::Result<lib::quarn::MessagePtr>(lib::Fail(m.error()));
    auto t1 = Clock::now();
    // compress2 reads the buffer's capacity from n and overwrites it with the compressed length,
    // so n must be set anew on every pass.
    uLongf n = out.size();
    int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(body.data()),
                       body.size(), Z_DEFAULT_COMPRESSION);
    auto t2 = Clock::now();
    if (!q || rc != Z_OK) return state.SkipWithError("encoding failed");
    benchmark::DoNotOptimize((*q)->Body->Data.data());
    benchmark::DoNotOptimize(out.data());
    encode += t1 - t0;
    bare += t2 - t1;
  }
  if (bare.count() > 0)
    state.counters["ratio"] = static_cast<double>(encode.count()) / static_cast<double>(bare.count());
}
BENCHMARK(BM_ToQuarnCompressedRatio)->Unit(benchmark::kMicrosecond);

}  // namespace
