// The push of an unchanged Bluetooth key set: 10,000 and 100,000 keys with
// their holders through the controller's provisioning operation (the real key
// store, the person validator on an in-process directory, the column cipher
// on). Two baselines over the same rows: the bare libpq SELECT of the joined
// rows plus building the key map ("ratio"), and the push done by hand
// ("hand_ratio": the holders looked up in the directory in batches, the stored
// set read in one statement, every pushed key found by its token and compared
// with its stored row and its holder's type; the keys are stored in clear, so
// nothing is decrypted). Both start from the pushed set in memory,
// as the controller call does. "growth" is the time per key at 100,000 over
// that at 10,000. Needs a server (UR_TEST_PGHOST ...).
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench/bench_pg.h"
#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "bench/by_hand.h"
#include "internal/controller/http/user_bt_controller.h"
#include "internal/data/cfgs/local_configs.h"
#include "internal/data/dao/leveldb_dao/leveldb_dao.h"
#include "internal/data/query/gen.h"
#include "internal/event/pubsub.h"
#include "internal/service/user_asset_config/user_asset_config.h"
#include "internal/service/user_bt/user_bt.h"
#include "internal/service/validation_service/validation_service.h"
#include "internal/spec/restapi/operations/user_bt/user_bt.h"
#include "lib/ciphers/ciphers.h"
#include "testing/fake_directory.h"
#include "wrapper/prop/prop.h"

namespace {

struct Setup {
  std::string skip;
  int keys = 0;
  std::string schema;
  PGconn* bare = nullptr;
  lib::pg::DBPtr db;
  std::shared_ptr<testing_support::FakeDirectory> directory;
  spec::models::AccessUserBt push;
};

Setup& Get(int size) {
  static std::map<int, Setup*>& made = *new std::map<int, Setup*>;
  Setup*& s = made[size];
  if (!s) s = [size] {
    auto* r = new Setup;
    r->keys = size;
    r->schema = "user_bt_provision_bench_" + std::to_string(size);
    const char* kSchema = r->schema.c_str();
    if (bench::Env("UR_TEST_PGHOST").empty()) {
      r->skip = "UR_TEST_PGHOST unset: no database to measure against";
      return r;
    }
    r->bare = PQconnectdb(bench::ConnInfo(std::string("-c search_path=") + kSchema).c_str());
    if (PQstatus(r->bare) != CONNECTION_OK) {
      r->skip = std::string("connect: ") + PQerrorMessage(r->bare);
      return r;
    }
    PQsetNoticeProcessor(r->bare, [](void*, const char*) {}, nullptr);
    const std::string dir = std::string(UR_BENCH_SOURCE_DIR) + "/static/migrations/";
    std::string setup = std::string("DROP SCHEMA IF EXISTS ") + kSchema + " CASCADE; CREATE SCHEMA " + kSchema + ";" +
                        bench::ReadFile(dir + "1_user_asset.up.sql") + bench::ReadFile(dir + "10_leveldb.up.sql") +
                        bench::ReadFile(dir + "11_user_bt.up.sql");
    if (!bench::PgOk(PQexec(r->bare, setup.c_str()))) {
      r->skip = std::string("set up: ") + PQerrorMessage(r->bare);
      return r;
    }
    static std::vector<std::string>& schemas = *new std::vector<std::string>;
    if (schemas.empty()) std::atexit([] {
      for (const auto& name : schemas) bench::DropSchema(name.c_str());
    });
    schemas.push_back(r->schema);
    r->directory = std::make_shared<testing_support::FakeDirectory>();
    std::string keys = "INSERT INTO user_bt (pub_key, token, unique_id, bt_type) VALUES ";
    std::string rows = "INSERT INTO user_asset (unique_id, asset_id, user_id, user_type, type) VALUES ";
    auto& users = r->push.Users.emplace();
    for (int i = 0; i < size; ++i) {
      const std::string n = std::to_string(i), user = "user-" + std::to_string(i % 2000);
      r->directory->Add(user);
      keys += (i ? ",('pk-" : "('pk-") + n + "','tok-" + n + "','bt-" + n + "','user_bt')";
      rows += (i ? ",('a" : "('a") + n + "','bt-" + n + "','" + user + "','USER','user_bt')";
      users.push_back(spec::models::UserBtInfo{"pk-" + n, "tok-" + n, user});
    }
    if (!bench::PgOk(PQexec(r->bare, keys.c_str())) || !bench::PgOk(PQexec(r->bare, rows.c_str())) ||
        !bench::PgOk(PQexec(r->bare, "ANALYZE user_bt; ANALYZE user_asset"))) {
      r->skip = std::string("seed: ") + PQerrorMessage(r->bare);
      return r;
    }
    auto db = bench::OpenLayer(kSchema);
    if (!db) {
      r->skip = "open: " + db.error().Text();
      return r;
    }
    r->db = *db;
    return r;
  }();
  return *s;
}

constexpr const char* kStoredSet =
    "SELECT b.pub_key, b.token, a.user_id FROM user_bt b JOIN user_asset a "
    "ON a.asset_id = b.unique_id AND a.deleted_at IS NULL "
    "WHERE b.deleted_at IS NULL AND b.bt_type = 'user_bt'";

// The stored set read bare: the keys joined with their holders, into a map by
// token. False (the benchmark failed) unless every key was read.
bool BareList(Setup& s, benchmark::State& st) {
  PGresult* rows = PQexec(s.bare, kStoredSet);
  if (!bench::CheckRows(st, rows, s.keys, "bare select")) {
    PQclear(rows);
    return false;
  }
  std::unordered_map<std::string, std::pair<std::string, std::string>> byToken;
  const int n = PQntuples(rows);
  byToken.reserve(n);
  for (int i = 0; i < n; ++i)
    byToken.try_emplace(PQgetvalue(rows, i, 1), PQgetvalue(rows, i, 0), PQgetvalue(rows, i, 2));
  PQclear(rows);
  benchmark::DoNotOptimize(byToken.size());
  return true;
}

// The push by hand: the holders looked up in the directory as the push must
// (each distinct holder once, in calls of the validator's batch size: a holder
// the directory knows is a USER, else a VISITOR), the stored set with the
// holders' types in one statement, kept as the result's own text by token;
// each pushed key found by its token and compared with its public key, holder
// and holder type. False unless every key is unchanged.
constexpr const char* kStoredSetTyped =
    "SELECT b.pub_key, b.token, a.user_id, a.user_type FROM user_bt b JOIN user_asset a "
    "ON a.asset_id = b.unique_id AND a.deleted_at IS NULL "
    "WHERE b.deleted_at IS NULL AND b.bt_type = 'user_bt'";

bool HandDone(Setup& s, benchmark::State& st) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> distinct;
  for (const auto& k : *s.push.Users)
    if (k && !k->UserID.empty() && seen.insert(k->UserID).second) distinct.push_back(k->UserID);
  std::unordered_set<std::string> known;
  known.reserve(distinct.size());
  for (size_t at = 0; at < distinct.size(); at += service::validation_service::kValidationBatchSize) {
    const size_t end = std::min(distinct.size(), at + service::validation_service::kValidationBatchSize);
    auto found = s.directory->ListUserInfos(
        lib::Context(), std::vector<std::string>(distinct.begin() + static_cast<std::ptrdiff_t>(at),
                                                 distinct.begin() + static_cast<std::ptrdiff_t>(end)));
    if (!found) {
      st.SkipWithError(("hand-done directory: " + found.error().Text()).c_str());
      return false;
    }
    for (auto& u : *found)
      if (u) known.insert(std::move(u->UserId));
  }
  PGresult* rows = PQexec(s.bare, kStoredSetTyped);
  if (!bench::CheckRows(st, rows, s.keys, "hand-done select")) {
    PQclear(rows);
    return false;
  }
  const int n = PQntuples(rows);
  std::unordered_map<std::string_view, int> byToken;
  byToken.reserve(n);
  for (int i = 0; i < n; ++i) byToken.emplace(bench::Column(rows, i, 1), i);
  int unchanged = 0;
  for (const auto& k : *s.push.Users) {
    if (!k) continue;
    auto it = byToken.find(k->Token);
    if (it == byToken.end()) continue;
    const std::string_view type = known.contains(k->UserID) ? "USER" : "VISITOR";
    unchanged += bench::Column(rows, it->second, 0) == k->PubKey && bench::Column(rows, it->second, 2) == k->UserID &&
                 bench::Column(rows, it->second, 3) == type;
  }
  PQclear(rows);
  if (unchanged != s.keys) {
    st.SkipWithError(("hand-done: " + std::to_string(unchanged) + " unchanged of " + std::to_string(s.keys)).c_str());
    return false;
  }
  return true;
}

void BM_UserBtProvisionUnchanged(benchmark::State& state) {
  Setup& s = Get(static_cast<int>(state.range(0)));
  if (!s.skip.empty()) {
    state.SkipWithError(s.skip.c_str());
    return;
  }
  lib::log::SetSubModuleFactory(std::make_shared<bench::QuietLogs>());
  auto old = lib::ciphers::CIPHER();
  lib::ciphers::SetCIPHER(std::make_shared<lib::ciphers::AesCBCBlock>(lib::ciphers::Bytes(32, 7), lib::ciphers::Bytes(16, 9)));
  const data::query::Query q = data::query::Use(s.db.get());
  auto cfg = data::cfgs::NewLocalConfigs(
      data::dao::leveldb_dao::NewPostgresqlLevelDB(data::dao::leveldb_dao::NewLevelDBDao(s.db), nullptr));
  auto bus = event::NewGoChannelPubSub();
  auto pub = event::pub::NewEventPub(bus, nullptr);
  auto props = std::make_shared<wrapper::prop::PropsImpl>();
  auto keys = service::user_bt::NewUserBtService(s.directory, pub, cfg,
                                                 service::validation_service::NewPersonValidator(s.directory, props),
                                                 {.Query = &q});
  auto controller = controller::http::NewUserBtController(
      nullptr, s.directory, service::user_asset_config::NewUserAssetConfigService(pub, q), keys,
      service::user_bt::NewIdleUserBtMigrationService());
  auto t = bench::Ratios(
      state,
      [&](benchmark::State& st) {
        spec::restapi::operations::user_bt::ProvisionUserBtParams p;
        p.Param = s.push;
        auto answer = controller->UserBtProvision(std::move(p));
        auto* ok = dynamic_cast<spec::restapi::operations::user_bt::ProvisionUserBtOK*>(answer.get());
        if (!ok || !ok->Payload || ok->Payload->Data) {
          st.SkipWithError("unexpected provisioning answer");
          return false;
        }
        return true;
      },
      [&](benchmark::State& st) { return BareList(s, st); }, [&](benchmark::State& st) { return HandDone(s, st); });
  bench::Growth(state, "user_bt_provision", s.keys, t);
  lib::ciphers::SetCIPHER(old);
  lib::log::SetSubModuleFactory(nullptr);
  lib::IgnoreError(bus->Close(), "bench end");
}
BENCHMARK(BM_UserBtProvisionUnchanged)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
