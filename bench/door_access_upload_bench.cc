// The door-access agent's NFC upload (1,000 cards and 1,000 assignments)
// through the process-wide client Default to a loopback agent, against a bare
// REST client POST of the same body, encoded once beforehand, to the same
// agent. "ratio" is the client's time over the bare POST's.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_ratio.h"
#include "internal/pkg/cloud_api/door_access/client/door_access_client.h"
#include "lib/records/codec.h"
#include "lib/restclient/client.h"
#include "testing/http_peer.h"

namespace {

namespace da = pkg::cloud_api::door_access;
namespace rc = lib::restclient;

// The client gets kBase as its configured base path, while the bare side joins the peer's base,
// kBase and kPath into one URL.
constexpr char kBase[] = "/agent/data_sync/sync_proxy/door-access";
constexpr char kPath[] = "/api/v2/agent/zelvo-access/user_radidi/nfc/sync";

// The peer is made on the first call and deliberately never deleted, so it keeps its port until
// the process ends. Its handler ignores the request and answers every path with the same text, so
// the agent's share is alike on both sides.
testing_support::HttpPeer& Agent() {
  static testing_support::HttpPeer* peer = [] {
    auto* p = new testing_support::HttpPeer();
    p->Handle([](const testing_support::PeerRequest&) {
      return testing_support::PeerReply::Json(200, R"({"code":1,"msg":"success","data":{"mapping":[]}})");
    });
    return p;
  }();
  return *peer;
}

// Builds n cards and n assignments that pair up through the same id. Counting from 100000000000
// keeps the last group of the id at twelve digits: i = 7 gives
// 5f0c7e2a-0000-4000-8000-100000000007.
std::shared_ptr<da::models::UserRadidiPayload> Payload(int n) {
  auto p = std::make_shared<da::models::UserRadidiPayload>();
  auto& cards = p->UserAssetNfcs.emplace();
  auto& assignments = p->UserRadidi.emplace();
  cards.reserve(n);
  assignments.reserve(n);
  for (int i = 0; i < n; ++i) {
    const std::string id = "5f0c7e2a-0000-4000-8000-" + std::to_string(100000000000 + i);
    // The token's product is int arithmetic and fits up to i = 271181, far above the 1000 used
    // here; i = 2 gives tok-15838.
    cards.push_back(da::models::UserAssetNfc{.Alias = "Card " + std::to_string(i),
                                             .ID = id,
                                             .NeedProvision = i % 2 == 0,
                                             .NfcID = "04A1B2C3D4E5" + std::to_string(i),
                                             .Status = 1,
                                             .SysID = "sys-" + std::to_string(i),
                                             .Token = "tok-" + std::to_string(i * 7919),
                                             .QxCardID = "qx-" + std::to_string(i),
                                             .QxCardPubKey = std::string(64, 'k')});
    assignments.push_back(
        da::models::UserAsset{.AssetID = id, .Status = 1, .UserID = "user-" + std::to_string(i), .UserType = "user"});
  }
  return p;
}

void BM_DoorAccessNfcUpload(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string host = "127.0.0.1:" + std::to_string(Agent().Port());
  // SetDefault hands back the client it replaces. It is kept because the default belongs to the
  // whole process and is put back after the measurement.
  da::client::NexilDoorAccessPtr before = da::client::SetDefault(
      da::client::NewHTTPClientWithConfig(nullptr, da::client::TransportConfig{host, kBase, {"http"}}));
  auto payload = Payload(n);
  const lib::Context ctx;

  // Encoding happens here, outside the timing, so the bare side only sends finished bytes.
  auto text = lib::records::Marshal(*payload);
  if (!text) {
    state.SkipWithError("encode");
    return;
  }
  const std::string body = *text + "\n";
  auto bare = rc::New();
  const std::string url = Agent().Base() + kBase + kPath;

  bench::Ratio(
      state,
      [&](benchmark::State& s) {
        // The parameters are built anew for each upload and count towards the client's time; the
        // payload is built once and shared by pointer.
        auto p = std::make_shared<da::client::user_radidi_sync::SyncUserRadidiNfcParams>();
        p->SetPayload(payload);
        p->SetContext(ctx);
        auto got = da::client::Default().UserRadidiSync->SyncUserRadidiNfc(p);
        // The result is tested before its payload is read, since a failed call has none.
        if (!got || !(*got)->GetPayload()->Code) {
          s.SkipWithError("upload");
          return false;
        }
        return true;
      },
      [&](benchmark::State& s) {
        rc::Request r = bare->R();
        r.SetHeader("Content-Type", "application/json");
        r.SetHeader("Accept", "application/json");
        r.SetBody(rc::Body::Bytes(body));
        rc::Outcome out = r.Execute("POST", url);
        // The order matters: resp is tested for null before its status code is read.
        if (out.err || !out.resp || out.resp->StatusCode() != 200) {
          s.SkipWithError("bare post");
          return false;
        }
        benchmark::DoNotOptimize(out.resp->Body());
        return true;
      });
  state.counters["body_bytes"] = static_cast<double>(body.size());
  // Other benchmarks in this process get the earlier default client back.
  da::client::SetDefault(before);
}
// Wall time is used because much of an upload is spent waiting on the socket, which the CPU time
// of this thread would not show.
BENCHMARK(BM_DoorAccessNfcUpload)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
