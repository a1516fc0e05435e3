// ListFingerprint with templates through the HTTP stack: 300 and 3,000 prints
// with 8 KB templates, the column cipher on, answered by the fingerprint
// controller over the service on loopback. Two baselines over the same rows:
// the bare SELECT over libpq ("ratio"), and the listing done by hand
// ("hand_ratio": one joined SELECT with libpq, the templates decrypted with
// OpenSSL, the answer written with Boost.JSON's serializer into one buffer).
// "growth" is the time per print at 3,000 over that at 300.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_pg.h"
#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "bench/by_hand.h"
#include "bench/migrated_schema.h"
#include "internal/controller/http/fingerprint_controller.h"
#include "internal/event/pub/pub.h"
#include "internal/server/http/rest/rest.h"
#include "internal/service/fingerprint_service/fingerprint_service_impl.h"
#include "lib/ciphers/ciphers.h"
#include "lib/log/logger.h"

namespace {

constexpr char kSchema[] = "bench_fingerprint_list";
constexpr int kTemplateBytes = 8192;
constexpr char kKey[] = "0123456789abcdef0123456789abcdef";
constexpr char kIV[] = "fedcba9876543210";

struct NoPub final : event::pub::EventPub {
  lib::Error Pub(const lib::Context&, std::string_view, const event::pub::Payload&) override { return {}; }
};

lib::ciphers::Bytes B(std::string_view s) { return lib::ciphers::Bytes(s.begin(), s.end()); }

struct Setup {
  std::string skip;
  int prints = 0;
  PGconn* bare = nullptr;
  lib::pg::DBPtr db;
  service::fingerprint_service::FingerprintServicePtr svc;
  server::http::ServerPtr server;
  std::thread thread;
  int fd = -1;
  std::string request;
  // The client's receive buffer, kept from one answer to the next as a
  // keep-alive client keeps it: its growth is not the service's cost.
  std::vector<char> received;
};

std::string HandDone(Setup& s, benchmark::State* state);
bool ThroughStack(Setup& s, benchmark::State* state, std::string* out);

Setup* Make(int prints) {
  auto* r = new Setup;
  r->prints = prints;
  const std::string schema = std::string(kSchema) + "_" + std::to_string(prints);
  if (bench::Env("UR_TEST_PGHOST").empty()) {
    r->skip = "UR_TEST_PGHOST unset: no database to measure against";
    return r;
  }
  lib::log::SetSubModuleFactory(std::make_shared<bench::QuietLogs>());
  auto aes = std::make_shared<lib::ciphers::AesCBCBlock>(B(kKey), B(kIV));
  if (auto err = aes->Prepare()) {
    r->skip = "cipher: " + err.Text();
    return r;
  }
  lib::ciphers::SetCIPHER(aes);
  bench::MigratedSchema m = bench::OpenMigratedSchema(schema);
  r->bare = m.bare;
  r->db = m.db;
  if (!m.skip.empty()) {
    r->skip = m.skip;
    return r;
  }
  auto q = data::query::Use(r->db.get());
  std::string tmpl;
  for (int i = 0; i < kTemplateBytes / 3 * 4; ++i) tmpl.push_back("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefgh"[i % 34]);
  std::vector<data::model::UserAssetFingerprint> seeded(prints);
  for (int i = 0; i < prints; ++i) {
    auto& f = seeded[i];
    f.UniqueId = "0f8fad5b-d9cb-469f-a165-" + std::to_string(100000000000 + i);
    f.Data.Data = tmpl + std::to_string(i);
    // The service's id pool has 300 indices; a larger set shares them, which
    // the start accepts and the listing does not look at.
    f.FpId = i % 300;
  }
  if (auto err = q.UserAssetFingerprint.CreateInBatches(seeded, 500)) {
    r->skip = "seed: " + err.Text();
    return r;
  }
  PQclear(PQexec(r->bare, "ANALYZE"));
  service::fingerprint_service::FingerprintServiceOptions o;
  o.q = q;
  auto svc = service::fingerprint_service::NewFingerprintService(nullptr, nullptr, nullptr,
                                                                 std::make_shared<NoPub>(), nullptr, o);
  if (!svc) {
    r->skip = "service: " + svc.error().Text();
    return r;
  }
  r->svc = *svc;
  controller::http::Controllers c;
  c.FingerprintController = controller::http::NewFingerprintController(r->svc, nullptr, {});
  auto api = server::http::rest::NewSwaggerAPISpec();
  if (!api) {
    r->skip = "api: " + api.error().Text();
    return r;
  }
  server::http::ServerOptions so;
  so.listen = "127.0.0.1";
  so.port = 0;
  auto srv = server::http::rest::NewHttpServer(so, std::move(c), nullptr, {}, *api, nullptr);
  if (!srv) {
    r->skip = "server: " + srv.error().Text();
    return r;
  }
  r->server = *srv;
  r->thread = std::thread([r] { lib::IgnoreError(r->server->Run(lib::Context()), "runs until the process ends"); });
  r->thread.detach();
  for (int i = 0; i < 200 && r->server->Port() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  r->fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(r->server->Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(r->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    r->skip = "connect to the front failed";
    return r;
  }
  r->request = "GET /api/v1/user_radidi/fingerprint?include_data=true HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // The hand-done listing must give the service's answer.
  std::string served;
  if (!ThroughStack(*r, nullptr, &served)) {
    r->skip = "first listing failed";
    return r;
  }
  const std::string hand = HandDone(*r, nullptr);
  boost::system::error_code ec1, ec2;
  auto mine = boost::json::parse(served.substr(served.find("\r\n\r\n") + 4), ec1);
  auto theirs = boost::json::parse(hand, ec2);
  const auto* listed = ec1 || !mine.is_object() ? nullptr : mine.as_object().if_contains("data");
  if (ec1 || ec2 || mine != theirs || !listed || !listed->is_array() ||
      listed->as_array().size() != static_cast<size_t>(prints))
  {
    const std::string body = served.substr(served.find("\r\n\r\n") + 4);
    size_t at = 0;
    while (at < body.size() && at < hand.size() && body[at] == hand[at]) ++at;
    const size_t from = at > 80 ? at - 80 : 0;
    r->skip = "the hand-done listing differs from the service's at byte " + std::to_string(at) + ": served ..." +
              body.substr(from, 160) + " hand ..." + hand.substr(from, 160);
  }
  return r;
}

Setup& Get(int prints) {
  static std::map<int, Setup*>& made = *new std::map<int, Setup*>;
  auto& s = made[prints];
  if (!s) s = Make(prints);
  return *s;
}

// One request on the kept connection; false when the answer is not 200
// (the benchmark, when given, then fails). The answer into *out when given.
bool ThroughStack(Setup& s, benchmark::State* state, std::string* out) {
  auto fail = [&](const std::string& why) {
    if (state) state->SkipWithError(why.c_str());
    return false;
  };
  if (::send(s.fd, s.request.data(), s.request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(s.request.size()))
    return fail("send failed");
  // Straight into the kept buffer, which grows only past its largest answer.
  std::vector<char>& buf = s.received;
  size_t used = 0, head = std::string::npos, want = 0;
  for (;;) {
    if (buf.size() - used < 65536) buf.resize(std::max(buf.size() * 2, used + 65536));
    ssize_t n = ::recv(s.fd, buf.data() + used, buf.size() - used, 0);
    if (n <= 0) return fail("connection closed");
    used += static_cast<size_t>(n);
    if (head == std::string::npos) {
      const std::string_view got(buf.data(), used);
      head = got.find("\r\n\r\n");
      if (head == std::string::npos) continue;
      if (got.substr(9, 3) != "200") return fail(std::string(got.substr(0, 200)));
      auto cl = got.find("Content-Length: ");
      want = head + 4 + std::stoul(std::string(got.substr(cl + 16, 20)));
      if (buf.size() < want) buf.resize(want);
    }
    if (used >= want) break;
  }
  benchmark::DoNotOptimize(buf.data());
  if (out) out->assign(buf.data(), used);
  return true;
}

// The statement alone, its rows checked.
bool BareSelect(Setup& s, benchmark::State& state) {
  PGresult* rs = PQexecParams(s.bare,
                              "SELECT unique_id, data, fp_id, last_activity, created_at FROM user_asset_fingerprint "
                              "WHERE deleted_at IS NULL",
                              0, nullptr, nullptr, nullptr, nullptr, 1);
  const bool ok = bench::CheckRows(state, rs, s.prints, "bare select");
  PQclear(rs);
  return ok;
}

// The listing by hand: the live prints with their holders in one statement
// (binary results), each template decrypted, the answer serialized into one
// buffer. "" when something failed (the benchmark, when given, then fails).
std::string HandDone(Setup& s, benchmark::State* state) {
  auto fail = [&](const std::string& why) {
    if (state) state->SkipWithError(why.c_str());
    return std::string();
  };
  PGresult* rs = PQexecParams(s.bare,
                              "SELECT f.unique_id, f.data, f.fp_id, floor(extract(epoch FROM f.created_at))::int8, "
                              "a.user_id, a.user_type, coalesce(f.last_activity, 0) FROM user_asset_fingerprint f LEFT JOIN user_asset a "
                              "ON a.asset_id = f.unique_id AND a.type = 'fingerprint' AND a.deleted_at IS NULL "
                              "WHERE f.deleted_at IS NULL ORDER BY f.id",
                              0, nullptr, nullptr, nullptr, nullptr, 1);
  if (PQresultStatus(rs) != PGRES_TUPLES_OK || PQntuples(rs) != s.prints) {
    const std::string why = "hand-done select: " + std::to_string(PQntuples(rs)) + " rows " + PQresultErrorMessage(rs);
    PQclear(rs);
    return fail(why);
  }
  static bench::HandCipher& cipher = *new bench::HandCipher(kKey, kIV);
  const int n = PQntuples(rs);
  boost::json::monotonic_resource mr;
  boost::json::object answer(&mr);
  answer["code"] = "CODE_SUCCESS";
  boost::json::array& data = answer["data"].emplace_array();
  data.reserve(n);
  std::string plain;
  size_t bytes = 64;
  for (int i = 0; i < n; ++i) {
    if (!cipher.Decrypt(PQgetvalue(rs, i, 1), PQgetlength(rs, i, 1), plain)) {
      PQclear(rs);
      return fail("decrypt failed");
    }
    boost::json::object& o = data.emplace_back(boost::json::object(&mr)).as_object();
    o.reserve(7);
    o.emplace("created_at", bench::BinaryInt8(rs, i, 3));
    o.emplace("data", boost::json::string_view(plain));
    o.emplace("fp_id", bench::BinaryInt8(rs, i, 2));
    // The last activity in seconds as the answer's time (none: the zero time).
    char when[32] = "0001-01-01T00:00:00.000Z";
    if (const int64_t t = bench::BinaryInt8(rs, i, 6); t > 0) {
      const time_t secs = static_cast<time_t>(t);
      tm parts{};
      gmtime_r(&secs, &parts);
      std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S.000Z", &parts);
    }
    o.emplace("last_activity_time", boost::json::string_view(when));
    o.emplace("unique_id", bench::Column(rs, i, 0));
    if (!PQgetisnull(rs, i, 4) && PQgetlength(rs, i, 4) > 0) {
      o.emplace("user_id", bench::Column(rs, i, 4));
      o.emplace("user_type", bench::Column(rs, i, 5));
    }
    bytes += plain.size() + PQgetlength(rs, i, 0) + PQgetlength(rs, i, 4) + 128;
  }
  PQclear(rs);
  boost::json::value v(std::move(answer));
  std::string out;
  out.resize(bytes);
  boost::json::serializer sr;
  sr.reset(&v);
  size_t used = 0;
  while (!sr.done()) {
    if (used == out.size()) out.resize(out.size() * 2);
    used += sr.read(out.data() + used, out.size() - used).size();
  }
  out.resize(used);
  return out;
}

void BM_FingerprintListThroughStackRatio(benchmark::State& state) {
  const int prints = static_cast<int>(state.range(0));
  Setup& s = Get(prints);
  if (!s.skip.empty()) {
    state.SkipWithError(s.skip.c_str());
    return;
  }
  auto t = bench::Ratios(
      state, [&](benchmark::State& st) { return ThroughStack(s, &st, nullptr); },
      [&](benchmark::State& st) { return BareSelect(s, st); },
      [&](benchmark::State& st) {
        std::string answer = HandDone(s, &st);
        benchmark::DoNotOptimize(answer.data());
        return !answer.empty();
      });
  bench::Growth(state, "fingerprint_list", prints, t);
}
BENCHMARK(BM_FingerprintListThroughStackRatio)->Arg(300)->Arg(3000)->Unit(benchmark::kMillisecond);

}  // namespace
