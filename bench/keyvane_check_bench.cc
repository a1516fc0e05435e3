// The periodic pass check when nothing is due: CheckPassStatus over 5,000
// activated passes whose holders are all present and active, with the column
// cipher on, against the bare SELECT of the same rows over libpq plus one
// ListUserInfos of their holders from the same in-process directory. The
// cloud list is unavailable, so the opening reconcile stops at once. The
// table is ANALYZEd first. "ratio" is the service's time over the baseline's,
// in one run.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <map>
#include <string>
#include <vector>

#include "bench/bench_pg.h"
#include "bench/bench_ratio.h"
#include "bench/migrated_schema.h"
#include "internal/data/cfgs/local_configs.h"
#include "internal/data/dao/leveldb_dao/leveldb_dao.h"
#include "internal/data/model/user_asset_keyvane.h"
#include "internal/data/query/gen.h"
#include "internal/service/identity_cloud_service/identity_cloud_service.h"
#include "internal/service/keyvane_service/keyvane_service_impl.h"
#include "internal/service/user_service/user_service.h"
#include "lib/log/logger.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace {

constexpr char kSchema[] = "bench_keyvane_check";
// The number of rows seeded and also the number the bare SELECT must return, so both sides of the
// ratio work on the same set.
constexpr int kPasses = 5000;

namespace icbo = model::bo::identity_cloud_bo;
namespace tovel_bo = model::bo::tovel_bo;

// Every holder at once, from memory: the check's own work is measured.
class MemoryDirectory final : public service::user_service::UserService {
 public:
  template <class T>
  using R = lib::Result<T>;
  // Keyed by UserId and filled during setup, before the service runs its first check; the methods
  // below only read it.
  std::map<std::string, tovel_bo::User> users;
  // Counts ListUserInfos calls alone. The service and the baseline share this directory and both
  // raise it, so a timed run has to compare against a value taken just before, not against a fixed
  // total.
  int calls = 0;

  R<std::optional<service::user_service::AdminBO>> GetAdminInfo(const lib::Context&, const std::string&) override {
    return std::optional<service::user_service::AdminBO>();
  }
  // Does not raise calls, so a check that looked its holders up one by one through here would fail
  // the test of one list call.
  R<std::optional<tovel_bo::User>> GetUserInfo(const lib::Context&, const std::string& id) override {
    auto it = users.find(id);
    if (it == users.end()) return std::optional<tovel_bo::User>();
    return std::optional<tovel_bo::User>(it->second);
  }
  R<std::optional<spec::models::VisitorInfo>> GetVisitor(const lib::Context&, const std::string&,
                                                         const std::string&) override {
    return std::optional<spec::models::VisitorInfo>();
  }
  R<service::user_service::AdminBOs> ListAdminsBySsoIds(const lib::Context&, const std::vector<std::string>&) override {
    return service::user_service::AdminBOs();
  }
  // Answers in the order of ids. An unknown id is left out rather than reported, so the answer can
  // be shorter than the request, and a repeated id gives a repeated user.
  R<tovel_bo::Users> ListUserInfos(const lib::Context&, const std::vector<std::string>& ids) override {
    ++calls;
    tovel_bo::Users out;
    out.reserve(ids.size());
    for (const auto& id : ids)
      if (auto it = users.find(id); it != users.end()) out.emplace_back(it->second);
    return out;
  }
  R<service::user_service::VisitorInfos> ListVisitors(const lib::Context&,
                                                      const std::vector<service::user_service::VisitorQuery>&) override {
    return service::user_service::VisitorInfos();
  }
  R<tovel_bo::Users> SearchPageUsers(const lib::Context&, const std::optional<std::string>&,
                                     const std::optional<std::string>&, int64_t, int64_t) override {
    return tovel_bo::Users();
  }
  R<service::user_service::VisitorInfos> SearchVisitors(const lib::Context&, const std::string&, int64_t,
                                                        int64_t) override {
    return service::user_service::VisitorInfos();
  }
};

// The pass cloud as the check meets it when nothing is due: no pass list, an
// organisation name, and no request expected.
class QuietCloud final : public service::identity_cloud_service::IdentityCloudService {
 public:
  template <class T>
  using R = lib::Result<T>;
  using Ctx = lib::Context;
  // Raised only by UpdateWalletNfc. Setup and every timed run require it to stay at zero, as proof
  // that no pass was taken to be due.
  int updates = 0;

  // A real error, not an empty one: callers get a failed call, which they cannot mistake for an
  // empty but successful answer.
  static lib::Error None() { return lib::NewError("not in this benchmark"); }
  lib::Error ActivateWalletNfc(const Ctx&, const std::vector<icbo::UpdateKeyvaneRequest>&) override { return None(); }
  void CheckSupportKeyvane(const Ctx&) override {}
  R<icbo::RestoreConsoleResponse> ConsoleTransfer(const Ctx&, const std::string&, const std::string&,
                                                  const std::string&) override {
    return lib::Fail(None());
  }
  R<std::vector<icbo::CreatedKeyvane>> CreateWalletCards(const Ctx&, const icbo::CreateKeyvaneRequest&) override {
    return lib::Fail(None());
  }
  // Fails instead of returning an empty list, which would be a valid answer saying that the cloud
  // holds no passes.
  R<std::vector<icbo::CloudKeyvane>> FetchAllCards(const Ctx&) override { return lib::Fail(None()); }
  R<std::vector<icbo::ConsoleSetting>> FetchAllConsoles(const Ctx&) override { return lib::Fail(None()); }
  R<icbo::BillingSetting> FetchConsoleBasicSetting(const Ctx&) override { return lib::Fail(None()); }
  R<icbo::PublicTimezone> GetTimezoneByIp(const Ctx&, const std::string&) override { return lib::Fail(None()); }
  // The one call here that returns a usable value; the others that return a result or an error all
  // fail.
  R<std::string> GetVyrneOrgName(const Ctx&) override { return std::string("Bench Org"); }
  lib::Error RefreshStandardClientAuthToken() override { return None(); }
  R<icbo::BillingSetting> RegisterBillingSetting(const Ctx&, const icbo::UpdateBillingSettingRequest&) override {
    return lib::Fail(None());
  }
  R<icbo::PassActivationResult> ReportPassActivationToCloud(const Ctx&, const icbo::PassActivationParams&) override {
    return lib::Fail(None());
  }
  lib::Error ReportKeyvaneActiveDays(const Ctx&, const icbo::PassActiveDays&) override { return None(); }
  R<icbo::RestoreConsoleResponse> TransferConsolePasses(const Ctx&, const std::string&) override {
    return lib::Fail(None());
  }
  R<icbo::BillingSetting> UpdateBillingSetting(const Ctx&, const icbo::UpdateBillingSettingRequest&) override {
    return lib::Fail(None());
  }
  R<std::vector<icbo::CloudKeyvane>> UpdateWalletCards(const Ctx&,
                                                       const std::vector<icbo::UpdateKeyvaneParams>&) override {
    return lib::Fail(None());
  }
  // Counts the request before failing it, so an unexpected update shows in the counter even if the
  // caller swallows the error.
  lib::Error UpdateWalletNfc(const Ctx&, const icbo::UpdateKeyvaneRequest&) override {
    ++updates;
    return None();
  }
  lib::Error UpdateWalletNfcToAccessCloud(const Ctx&, const std::vector<icbo::UpdateKeyvaneRequest>&) override {
    return None();
  }
};

// What the timed functions share. An empty skip means that everything is ready; otherwise it holds
// the reason, and the later members may still be null because setup returns at the first failure.
struct Setup {
  std::string skip;
  PGconn* bare = nullptr;
  lib::pg::DBPtr db;
  // The directory and the cloud are held here as well as by the service, so that their counters
  // can be read after each check.
  std::shared_ptr<MemoryDirectory> directory;
  std::shared_ptr<QuietCloud> cloud;
  std::shared_ptr<service::keyvane_service::KeyvaneServiceImpl> svc;
};

// Builds the fixture on the first call and returns the same one afterwards. The object is never
// deleted, so no connection or service is torn down during static destruction. Each failing step
// writes skip and returns early.
Setup& Get() {
  static Setup* made = [] {
    auto* r = new Setup;
    auto schema = bench::OpenCipheredSchema(kSchema);
    r->skip = schema.skip;
    r->bare = schema.bare;
    r->db = schema.db;
    // Leaves before the query object is built, since that dereferences the database handle.
    if (!r->skip.empty()) return r;
    auto q = data::query::Use(r->db.get());
    r->directory = std::make_shared<MemoryDirectory>();
    std::vector<data::model::UserAssetKeyvane> rows(kPasses);
    for (int i = 0; i < kPasses; ++i) {
      const std::string n = std::to_string(i);
      auto& p = rows[i];
      // Each pass has its own holder, so the single directory call has to carry 5,000 distinct
      // ids.
      p.UniqueID = "pass-" + n;
      p.UserId = "user-" + n;
      p.UserStatus = "ACTIVE";
      p.Status = "ACTIVE";
      p.CardName.Data = "Card of user " + n;
      p.CardId = "C" + std::to_string(100000 + i);
      p.CardType = "EMPLOYEE";
      p.UserEmail.Data = "user" + n + "@example.com";
      // Times step by one second per pass: pass 4999 is activated at 1700004999 and expires at
      // 1800004999. The expiry has to lie ahead of the clock for the pass not to be due.
      p.ActivatedAt = data::query::Timestamp(std::chrono::seconds(1700000000 + i));
      p.ExpiredAt = data::query::Timestamp(std::chrono::seconds(1800000000 + i));
      if (auto err = p.LoadEncryptData()) {
        r->skip = "index: " + err.Text();
        return r;
      }
      // The directory's user repeats the id, status and e-mail of the pass, so the two sources
      // agree and the check has no difference to act on.
      tovel_bo::User u;
      u.UserId = p.UserId;
      u.Name = "User " + n;
      u.UserStatus = "ACTIVE";
      u.UserEmail = *p.UserEmail.Data;
      u.EmployeeNumber = "E" + n;
      r->directory->users[u.UserId] = u;
    }
    // 5,000 rows at 500 a batch make ten batches.
    if (auto err = q.UserAssetKeyvane.CreateInBatches(rows, 500)) {
      r->skip = "seed: " + err.Text();
      return r;
    }
    PQclear(PQexec(r->bare, "ANALYZE"));

    auto cfg = data::cfgs::NewLocalConfigs(
        data::dao::leveldb_dao::NewPostgresqlLevelDB(data::dao::leveldb_dao::NewLevelDBDao(r->db), nullptr));
    // The settings go through the same database handle as the passes, and are written before the
    // service is built and first run.
    if (auto err = cfg->SetString(lib::Context(), "access_instance_id", "inst-1")) {
      r->skip = "settings: " + err.Text();
      return r;
    }
    if (auto err = cfg->SetBool(lib::Context(), "support-keyvane", true)) {
      r->skip = "settings: " + err.Text();
      return r;
    }
    auto props = std::make_shared<wrapper::prop::PropsImpl>();
    props->Set(wrapper::prop::keys::kSupportKeyvane, "true");
    // The hub's mode: the organisation name comes from the cloud client.
    props->Set(wrapper::prop::keys::kUserAssetServe, "brellin");
    r->cloud = std::make_shared<QuietCloud>();
    service::keyvane_service::KeyvaneServiceDeps d;
    d.identityCloudService = r->cloud;
    d.localConfigs = cfg;
    d.userService = r->directory;
    service::keyvane_service::KeyvaneServiceOptions o;
    o.props = props;
    o.q = q;
    // No schedules or background work: the check alone.
    r->svc = std::make_shared<service::keyvane_service::KeyvaneServiceImpl>(std::move(d), std::move(o));
    // A trial run before any timing. Nothing is returned to test here, so the two counters tell
    // whether the check ran as intended; first-use work also stays out of the measured runs.
    r->svc->CheckPassStatus(lib::Context());
    // Exactly one call is expected. Zero means that the check stopped before asking for holders;
    // more than one means that it no longer asks for them all at once, as the baseline does.
    if (r->directory->calls != 1)
      r->skip = "the check did not reach the directory";
    else if (r->cloud->updates != 0)
      r->skip = "the check found passes due";
    return r;
  }();
  return *made;
}

// Times one check and proves that it did its work. The counter is read first because it keeps
// growing: setup leaves it at 1, a service run makes it 2, and a baseline run after that makes it
// 3.
bool ThroughService(Setup& s, benchmark::State& state) {
  const int before = s.directory->calls;
  s.svc->CheckPassStatus(lib::Context());
  if (s.directory->calls != before + 1 || s.cloud->updates != 0) {
    state.SkipWithError("the check did not run through, or sent a request");
    return false;
  }
  return true;
}

// The same rows in one statement, binary results, then their holders in one call.
bool Bare(Setup& s, benchmark::State& state) {
  // The last argument asks for binary results. Cipher columns come back as stored and are not
  // decrypted here, so the service's decryption counts as its own cost. The column order matters:
  // user_id must stay third, because it is read below by index 2.
  PGresult* rs = PQexecParams(s.bare,
                              "SELECT id, unique_id, user_id, user_status, activated_at, expired_at, "
                              "access_instance_id, organization_type, status, previous_status, card_name, card_id, "
                              "card_type, card_config, bundles, encrypt_data, user_email, last_activity, created_at, "
                              "updated_at, deleted_at FROM user_radidi_keyvane WHERE deleted_at IS NULL",
                              0, nullptr, nullptr, nullptr, nullptr, 1);
  if (!bench::CheckRows(state, rs, kPasses, "bare select")) {
    PQclear(rs);
    return false;
  }
  std::vector<std::string> ids;
  ids.reserve(kPasses);
  // The ids are copied with their explicit length, and must be copied before PQclear frees the
  // memory they point into.
  for (int i = 0; i < kPasses; ++i) ids.emplace_back(PQgetvalue(rs, i, 2), PQgetlength(rs, i, 2));
  PQclear(rs);
  auto users = s.directory->ListUserInfos(lib::Context(), ids);
  // Every seeded holder is in the directory, so a shorter answer means that the rows and the
  // directory have drifted apart.
  if (!users || users->size() != ids.size()) {
    state.SkipWithError("directory answer");
    return false;
  }
  // Keeps the compiler from dropping the unused answer, and with it the work being timed.
  benchmark::DoNotOptimize(users->data());
  return true;
}

// Setup runs at Get, outside both timed functions. Its skip reason is handed to ServedRatio
// together with them: the service first, then the baseline it is divided by.
void BM_KeyvaneCheckNothingDueRatio(benchmark::State& state) {
  Setup& s = Get();
  bench::ServedRatio(
      state, s.skip, [&](benchmark::State& st) { return ThroughService(s, st); },
      [&](benchmark::State& st) { return Bare(s, st); });
}
// The iteration count is fixed at ten instead of being chosen by the library from the elapsed
// time.
BENCHMARK(BM_KeyvaneCheckNothingDueRatio)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
