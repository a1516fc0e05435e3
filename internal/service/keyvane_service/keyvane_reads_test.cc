// The pass reads and figures on the test database with the column cipher on:
// the paged list and its filters, the expiry refresh, the search, the
// assignable passes, the e-mail lists, the single reads, the counts, the
// nearest expiry and the change log. The directory is the fake one on
// loopback (or the fake hub in Brellin mode) behind the real user service.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "internal/data/cfgs/local_configs.h"
#include "internal/data/cfgs/test_schema.h"
#include "internal/data/dao/leveldb_dao/leveldb_dao.h"
#include "internal/data/model/user_asset_keyvane.h"
#include "internal/data/model/user_asset_record.h"
#include "internal/pkg/error/error.h"
#include "internal/service/keyvane_service/keyvane_service_impl.h"
#include "internal/service/tovel_rpc_service/tovel_rpc.h"
#include "internal/service/user_service/user_service.h"
#include "internal/spec/restapi/operations/keyvane/keyvane.h"
#include "lib/ciphers/ciphers.h"
#include "lib/records/datetime.h"
#include "testing/fake_brellin.h"
#include "testing/fake_clock.h"
#include "testing/fake_host_service.h"
#include "testing/fake_identity_cloud_service.h"
#include "testing/fake_timers.h"
#include "testing/fake_tovel.h"
#include "testing/fake_tovel_client.h"
#include "testing/log_capture.h"
#include "testing/manual_sleeper.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace service::keyvane_service {
namespace {

using namespace std::chrono_literals;
namespace keys = wrapper::prop::keys;
namespace ops = spec::restapi::operations::keyvane;
namespace kbo = model::bo::keyvane_bo;
using Strings = std::vector<std::string>;
using PassRow = data::model::UserAssetKeyvane;

// The fake clock starts here and the rows take their times relative to it, so an expiry of kNow -
// 86400 is one day past on every run, whatever the real date.
constexpr int64_t kNow = 1714564800;  // 2024-05-01T12:00:00Z

data::query::Timestamp At(int64_t unix) { return data::query::Timestamp(std::chrono::seconds(unix)); }

// One stored pass; the defaults are an unassigned INACTIVE pass never activated.
struct Pass {
  std::string id;
  std::string status = "INACTIVE";
  std::string user;
  std::string userStatus;
  // No value leaves the card name unset, while "" assigns an empty name. ListFilters stores one
  // row of each kind to show that the alias filter treats them alike.
  std::optional<std::string> name;
  std::string cardId;
  // No value leaves the column unset and 0 stores the Unix epoch. The assignable test needs both,
  // since either must count as never activated.
  std::optional<int64_t> activated;
  std::optional<int64_t> expires;
  std::optional<std::string> email;
  std::vector<data::model::Bundle> bundles;
  // Fills the DeletedAt column and leaves the status as it is. A row whose status is "DELETED" is
  // a different case: GetKeyvane still returns such a pass, while the lists and counts leave out a
  // row with DeletedAt set.
  bool deleted = false;
};

// Records the statements on the pass table and the settings each read asks
// for; once armed, refuses the first statement holding the needle.
class PassSeam final : public lib::pg::StatementSeam {
 public:
  // Runs for each statement on the test database. An empty error lets the statement go on,
  // anything else takes the place of its result. A pass statement is recorded before the needle is
  // tried, so a refused one is in the record too.
  lib::Error Intercept(const lib::Context&, lib::pg::Tx*, std::string_view sql, const lib::pg::Args& args) override {
    std::lock_guard<std::mutex> l(mu_);
    if (sql.find("user_radidi_keyvane") != std::string_view::npos) passes_.emplace_back(sql);
    // A setting's key reaches the database as a string argument of a SELECT, so counting string
    // arguments counts setting reads. Other string arguments are counted as well; they do no harm
    // because SettingReads asks for one full key.
    if (sql.starts_with("SELECT"))
      for (const auto& a : args)
        if (auto* s = std::get_if<std::string>(&a)) ++reads_[*s];
    // An empty needle means not armed. Without that test, find("") would match at position 0 and
    // refuse every statement. Clearing the needle on a hit limits the refusal to one statement, so
    // the reads that follow work again.
    if (!needle_.empty() && sql.find(needle_) != std::string_view::npos) {
      needle_.clear();
      return lib::NewError("refused by the seam");
    }
    return {};
  }
  // The needle is plain text and case counts. Arm right before the call under test, because the
  // next statement that holds the text uses it up, even one sent by a helper such as Add.
  void Arm(std::string needle) {
    std::lock_guard<std::mutex> l(mu_);
    needle_ = std::move(needle);
  }
  // Hands over the record and empties it, so the next call returns just the statements sent in
  // between. Tests call it once to throw away what Add and Make sent, then again to count.
  std::vector<std::string> TakePassStatements() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    out.swap(passes_);
    return out;
  }
  // Counts from the start of the fixture, with the short key turned into the full one under which
  // the setting is stored. A key not read yet gives 0, because the map lookup creates it with that
  // value.
  int SettingReads(const std::string& key) {
    std::lock_guard<std::mutex> l(mu_);
    return reads_[data::cfgs::LocalConfigs::FullKey(key)];
  }

 private:
  std::mutex mu_;
  std::string needle_;
  std::vector<std::string> passes_;
  std::map<std::string, int> reads_;
};

// Keeps the order of the answer. Tests about sorting compare this directly; tests about which rows
// match wrap it in Sorted.
Strings Ids(const kbo::WalletNfcs& nfcs) {
  Strings out;
  for (const auto& n : nfcs) out.push_back(n.UniqueId);
  return out;
}
Strings Sorted(Strings s) {
  std::sort(s.begin(), s.end());
  return s;
}

class KeyvaneReadsTest : public ::testing::Test {
 protected:
  // Without a test database the test is skipped, unless the run demands one; then it goes on, and
  // the assertion on db_ reports the failure.
  void SetUp() override {
    if (!testing_support::TestDatabase() && !testing_support::DatabaseRequired()) GTEST_SKIP();
    auto aes = std::make_shared<lib::ciphers::AesCBCBlock>(lib::ciphers::Bytes(32, 'k'), lib::ciphers::Bytes(16, 'i'));
    // An lib::Error that holds something converts to true, so ASSERT_FALSE on a call means that it
    // succeeded. The same form is used for the other calls here that return just an error.
    ASSERT_FALSE(aes->Prepare());
    // The cipher is shared by the whole process, not held by the fixture. It has to be in place
    // before Add encrypts a row, and TearDown puts the plain one back so that later tests do not
    // inherit this key.
    lib::ciphers::SetCIPHER(aes);
    db_ = data::testdb::OpenMigrated("keyvane_reads_test", 0, seam_);
    ASSERT_TRUE(db_);
    // The settings live in the same database as the passes, so their reads run through the seam
    // too. SettingReads depends on that.
    cfg_ = data::cfgs::NewLocalConfigs(
        data::dao::leveldb_dao::NewPostgresqlLevelDB(data::dao::leveldb_dao::NewLevelDBDao(db_), nullptr));
    directory_ = testing_support::DialFakeTovel(tovel_);
    host_->SetSerials({"SN-1"});
  }
  void TearDown() override { lib::ciphers::SetCIPHER(std::make_shared<lib::ciphers::PlainCipher>()); }

  // Builds the service under test over the fakes. The mode is written to props_ first, because the
  // user service and the pass service are both built from those properties. Rows may be added
  // before or after this call.
  std::shared_ptr<KeyvaneServiceImpl> Make(bool brellin = false) {
    props_->Set(keys::kUserAssetServe, brellin ? "brellin" : "");
    auto users = user_service::UserServiceProvider(brellin_, nullptr, directory_.user, nullptr, props_);
    // EXPECT and not ASSERT, since ASSERT can only be used in a function that returns void. A
    // failed provider therefore falls through to the null userService below.
    EXPECT_TRUE(users);
    KeyvaneServiceDeps d;
    d.identityCloudService = cloud_;
    d.localConfigs = cfg_;
    d.host = host_;
    d.tovelUserRpc = directory_.user;
    d.tovelRoleRpc = tovel_rpc_service::NewRoleService(directory_.rpcClient);
    d.brellinService = brellin_;
    d.userService = users ? *users : nullptr;
    KeyvaneServiceOptions o;
    o.props = props_;
    o.q = data::query::Use(db_.get());
    o.clock = clock_;
    o.sleeper = sleeper_;
    o.cronSleeper = cronSleeper_;
    o.timers = timers_;
    auto svc = NewKeyvaneServiceImpl(std::move(d), std::move(o));
    svc->Drain();
    return svc;
  }

  // Puts a person in the fake directory. A deleted one goes into a separate map, from which the
  // change log can still get a name. The store is shared with the fake server, hence the lock. The
  // avatar path follows from the id, for example "/avatar/u1", and the change log test expects
  // exactly that.
  void AddUser(const std::string& id, const std::string& name, bool deleted = false) {
    std::lock_guard<std::mutex> l(tovel_.Store().mu);
    auto& u = (deleted ? tovel_.Store().deletedUsers : tovel_.Store().users)[id];
    u.UserId = id;
    u.Name = name;
    u.AvatarRelativePath = "/avatar/" + id;
  }

  // Writes the rows straight to the table without going through the service. An ASSERT that fails
  // in here ends this function and not the test that called it, so the test goes on with fewer
  // rows and fails further down as well.
  void Add(const std::vector<Pass>& passes) {
    std::vector<PassRow> rows;
    for (const auto& p : passes) {
      PassRow r;
      r.UniqueID = p.id;
      r.Status = p.status;
      r.UserId = p.user;
      r.UserStatus = p.userStatus;
      if (p.name) r.CardName.Data = *p.name;
      r.CardId = p.cardId;
      r.CardType = "EMPLOYEE";
      if (p.activated) r.ActivatedAt = At(*p.activated);
      if (p.expires) r.ExpiredAt = At(*p.expires);
      if (p.email) r.UserEmail.Data = *p.email;
      r.Bundles = data::model::Bundles(p.bundles);
      // Has to come after the name, the e-mail and the bundles are set, since it prepares the
      // encrypted columns from the clear values. A field set later would miss that step.
      ASSERT_FALSE(r.LoadEncryptData());
      if (p.deleted) r.DeletedAt = data::query::DeletedAt{At(kNow - 60)};
      rows.push_back(std::move(r));
    }
    data::query::userAssetKeyvane t(db_.get());
    ASSERT_FALSE(t.CreateInBatches(rows, 200));
  }

  Strings TakeStatements() { return seam_->TakePassStatements(); }

  lib::Context ctx_;
  testing_support::LogCapture logs_;
  std::shared_ptr<PassSeam> seam_ = std::make_shared<PassSeam>();
  lib::pg::DBPtr db_;
  data::cfgs::LocalConfigsPtr cfg_;
  testing_support::FakeTovel tovel_;
  // Declared after tovel_ and so destroyed before it: the client goes away while the server it was
  // dialled to still exists.
  testing_support::FakeTovelClient directory_;
  std::shared_ptr<testing_support::FakeBrellin> brellin_ = std::make_shared<testing_support::FakeBrellin>();
  std::shared_ptr<testing_support::FakeHostService> host_ = std::make_shared<testing_support::FakeHostService>();
  std::shared_ptr<testing_support::FakeIdentityCloudService> cloud_ =
      std::make_shared<testing_support::FakeIdentityCloudService>();
  std::shared_ptr<wrapper::prop::PropsImpl> props_ = std::make_shared<wrapper::prop::PropsImpl>();
  std::shared_ptr<testing_support::FakeClock> clock_ =
      std::make_shared<testing_support::FakeClock>(lib::Clock::time_point(std::chrono::seconds(kNow)));
  std::shared_ptr<testing_support::FakeSleeper> sleeper_ = std::make_shared<testing_support::FakeSleeper>();
  // Built from clock_, so it must stay below that member; members are initialised in the order of
  // their declaration.
  std::shared_ptr<testing_support::ManualSleeper> cronSleeper_ =
      std::make_shared<testing_support::ManualSleeper>(clock_);
  std::shared_ptr<testing_support::FakeTimers> timers_ = std::make_shared<testing_support::FakeTimers>();
};

// ---- the paged list

TEST_F(KeyvaneReadsTest, ListPagesThroughTheWindow) {
  std::vector<Pass> passes;
  // p0 to p19 are INACTIVE and p20 to p24 SUSPENDED. The number in the name is padded to two
  // digits so that text order equals number order; unpadded, "Card 10" would sort before "Card 2".
  for (int i = 0; i < 25; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "Card %02d", i);
    passes.push_back({.id = "p" + std::to_string(i), .status = i < 20 ? "INACTIVE" : "SUSPENDED", .name = name});
  }
  Add(passes);
  auto svc = Make();
  struct Case {
    const char* name;
    std::optional<std::string> status;
    std::optional<int64_t> page, size;
    size_t rows;
    // Holds the page as asked (0 if none), the number of rows on it (0 if no size was given) and
    // the total of matching rows. Page 3 with size 10 of 25 rows starts after row 20 and gives {3,
    // 5, 25}. A page without a size fetches every row, hence {2, 0, 25}.
    model::bo::http_bo::PageParams want;
    bool fetched;
  } cases[] = {
      {"page 1 of 25", std::nullopt, 1, 10, 10, {1, 10, 25}, true},
      {"page 3 of 25: the last 5", std::nullopt, 3, 10, 5, {3, 5, 25}, true},
      {"page 4 of 25: past the end", std::nullopt, 4, 10, 0, {4, 0, 25}, false},
      {"page 3 of 20: past the end", "INACTIVE", 3, 10, 0, {3, 0, 20}, false},
      {"no page, no size: every row", std::nullopt, std::nullopt, std::nullopt, 25, {0, 0, 25}, true},
      {"a size without page: the first page", std::nullopt, std::nullopt, 10, 10, {0, 10, 25}, true},
      {"a page without size: every row", std::nullopt, 2, std::nullopt, 25, {2, 0, 25}, true},
      {"no matching row", "PENDING", std::nullopt, std::nullopt, 0, {0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ops::ListKeyvaneParams p;
    p.Status = c.status;
    p.PageNum = c.page;
    p.PageSize = c.size;
    // Drops what Add and the previous case sent, so the count below covers one list call.
    TakeStatements();
    auto got = svc->ListKeyvaneWithParam(ctx_, p);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Page, c.want);
    EXPECT_EQ(got->Nfcs.size(), c.rows);
    // The count always runs; the fetch only for a window with rows.
    EXPECT_EQ(TakeStatements().size(), c.fetched ? 2u : 1u);
  }
  // The pages together hold every pass once: the database orders by rank
  // (SUSPENDED before INACTIVE), each page is sorted by rank, then name.
  Strings all;
  for (int64_t page : {1, 2, 3}) {
    ops::ListKeyvaneParams p;
    p.PageNum = page;
    p.PageSize = 10;
    auto got = svc->ListKeyvaneWithParam(ctx_, p);
    ASSERT_TRUE(got);
    for (const auto& n : got->Nfcs) all.push_back(n.UniqueId);
    if (page == 3) {
      // The five SUSPENDED passes come first and push the INACTIVE ones back by five. Pages 1 and
      // 2 hold 20 rows, those five and fifteen INACTIVE ones, which leaves p15 to p19 for page 3.
      EXPECT_EQ(Ids(got->Nfcs), (Strings{"p15", "p16", "p17", "p18", "p19"}));
    }
  }
  // The cases above fix the page sizes at 10, 10 and 5. With 25 different ids among those 25 rows,
  // no pass is missing and none appears twice.
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 25u);
  ops::ListKeyvaneParams first;
  first.PageNum = 1;
  first.PageSize = 3;
  auto top = svc->ListKeyvaneWithParam(ctx_, first);
  ASSERT_TRUE(top);
  EXPECT_EQ(Ids(top->Nfcs), (Strings{"p20", "p21", "p22"}));
}

TEST_F(KeyvaneReadsTest, ListFilters) {
  // The alias rows pin three rules. Case is ignored; the text must stand at the start, so "Cab"
  // does not match "ab"; and the card id counts only if the name is unset or empty. Thus "ab12"
  // matches by its card, while "named-ab" has the name "Zed" and its card "ab99" is not looked at.
  // "gone" would match by name but is deleted.
  Add({
      {.id = "free", .cardId = "F1"},
      {.id = "free-unlinked", .userStatus = "UNLINK", .cardId = "F2"},
      {.id = "held", .status = "ACTIVE", .user = "u1", .cardId = "H1"},
      {.id = "held-unlinked", .status = "ACTIVE", .user = "u2", .userStatus = "UNLINK", .cardId = "H2"},
      {.id = "abc", .name = "Abc", .cardId = "X1"},
      {.id = "ab12", .cardId = "AB12"},
      {.id = "ab12-empty-name", .name = "", .cardId = "ab13"},
      {.id = "cab", .name = "Cab", .cardId = "X2"},
      {.id = "named-ab", .name = "Zed", .cardId = "ab99"},
      {.id = "obrien", .name = "O'Brien {x}", .cardId = "X3"},
      {.id = "gone", .name = "Abe", .cardId = "ab00", .deleted = true},
  });
  AddUser("u1", "Ann");
  auto svc = Make();
  // Unassigned has three states. True wants no holder and no UNLINK status, false wants a holder
  // whether unlinked or not, and unset does not filter. "free-unlinked" is therefore in neither
  // the first nor the second list, only in the third.
  struct Case {
    const char* name;
    std::function<void(ops::ListKeyvaneParams&)> set;
    Strings want;
  } cases[] = {
      {"unassigned", [](auto& p) { p.Unassigned = true; },
       {"ab12", "ab12-empty-name", "abc", "cab", "free", "named-ab", "obrien"}},
      {"assigned", [](auto& p) { p.Unassigned = false; }, {"held", "held-unlinked"}},
      {"either", [](auto&) {},
       {"ab12", "ab12-empty-name", "abc", "cab", "free", "free-unlinked", "held", "held-unlinked", "named-ab",
        "obrien"}},
      {"ids", [](auto& p) { p.Ids = {"held", "cab", "nope"}; }, {"cab", "held"}},
      {"status exact", [](auto& p) { p.Status = "ACTIVE"; }, {"held", "held-unlinked"}},
      {"status in another case", [](auto& p) { p.Status = "active"; }, {}},
      {"alias ab", [](auto& p) { p.Alias = "ab"; }, {"ab12", "ab12-empty-name", "abc"}},
      {"alias in the name's case", [](auto& p) { p.Alias = "ABC"; }, {"abc"}},
      {"alias with a quote", [](auto& p) { p.Alias = "o'b"; }, {"obrien"}},
      {"alias with quote and brace", [](auto& p) { p.Alias = "x'}]\"); --"; }, {}},
      {"alias and status", [](auto& p) { p.Alias = "ab"; p.Status = "ACTIVE"; }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ops::ListKeyvaneParams p;
    c.set(p);
    auto got = svc->ListKeyvaneWithParam(ctx_, p);
    ASSERT_TRUE(got) << got.error().Text();
    // The expected ids must be written in sorted order, because only the answer is sorted here.
    EXPECT_EQ(Sorted(Ids(got->Nfcs)), c.want);
    // No page or size is asked for, so the total has to equal the number of rows returned.
    EXPECT_EQ(got->Page.Total, static_cast<int64_t>(c.want.size()));
  }
  // The holder comes from the directory, once for the whole list.
  const size_t before = tovel_.Count("user_getUserListByUniqueIds");
  ops::ListKeyvaneParams p;
  p.Unassigned = false;
  auto held = svc->ListKeyvaneWithParam(ctx_, p);
  ASSERT_TRUE(held);
  EXPECT_EQ(tovel_.Count("user_getUserListByUniqueIds"), before + 1);
  // u2 is not in the directory. Its pass is still listed, with an empty holder name; an unknown
  // holder is not an error.
  for (const auto& n : held->Nfcs) EXPECT_EQ(n.UserName, n.UniqueId == "held" ? "Ann" : "") << n.UniqueId;
  // The card name is never in the table in clear.
  auto raw = db_->Exec(ctx_, "SELECT count(*) FROM user_radidi_keyvane WHERE encode(card_name, 'escape') LIKE '%Abc%'");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Int64(0, 0).value_or(-1), 0);
}

TEST_F(KeyvaneReadsTest, ExpiredActivePassesAreShownExpiredByTheListsOnly) {
  Add({
      {.id = "late", .status = "ACTIVE", .name = "B late", .expires = kNow - 86400},
      {.id = "fresh", .status = "ACTIVE", .name = "Z fresh", .expires = kNow + 86400},
      {.id = "old", .status = "EXPIRED", .name = "A old"},
      {.id = "idle", .status = "INACTIVE", .name = "C idle"},
      {.id = "old2", .status = "EXPIRED", .name = "C old"},
  });
  auto svc = Make();
  ops::ListKeyvaneParams all;
  auto got = svc->ListKeyvaneWithParam(ctx_, all);
  ASSERT_TRUE(got) << got.error().Text();
  // "late" is stored as ACTIVE but sorts among the expired passes, between "A old" and "C old".
  // The status is therefore refreshed before the sort; sorted by its stored status it would stand
  // next to "fresh".
  EXPECT_EQ(Ids(got->Nfcs), (Strings{"fresh", "idle", "old", "late", "old2"}));
  EXPECT_EQ(got->Nfcs[3].Status, "EXPIRED");
  EXPECT_TRUE(logs_.Has("status expired,need refresh:[late]"));

  ops::ListKeyvaneParams expired;
  // The filter works on the stored status, before the refresh. Asking for EXPIRED misses "late",
  // and asking for ACTIVE still finds it.
  expired.Status = "EXPIRED";
  auto stored = svc->ListKeyvaneWithParam(ctx_, expired);
  ASSERT_TRUE(stored);
  EXPECT_EQ(Ids(stored->Nfcs), (Strings{"old", "old2"}));
  ops::ListKeyvaneParams active;
  active.Status = "ACTIVE";
  auto shown = svc->ListKeyvaneWithParam(ctx_, active);
  ASSERT_TRUE(shown);
  EXPECT_EQ(Sorted(Ids(shown->Nfcs)), (Strings{"fresh", "late"}));

  auto whole = svc->ListKeyvane(ctx_);
  ASSERT_TRUE(whole);
  // The unpaged list applies the same refresh. The check fixes the status of "late" alone.
  for (const auto& n : *whole) EXPECT_EQ(n.Status, n.UniqueId == "late" ? "EXPIRED" : n.Status) << n.UniqueId;
  auto one = svc->GetKeyvane(ctx_, "late");
  ASSERT_TRUE(one) << one.error().Text();
  // The single read returns the stored status without a refresh, so the same pass reads EXPIRED in
  // a list and ACTIVE here.
  EXPECT_EQ(one->Status, "ACTIVE");
}

TEST_F(KeyvaneReadsTest, ListsFailWithTheDirectoryAndAskNothingForNoRows) {
  auto svc = Make();
  auto none = svc->ListKeyvane(ctx_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto noIds = svc->ListKeyvaneByIds(ctx_, {});
  ASSERT_TRUE(noIds);
  EXPECT_TRUE(noIds->empty());
  // With no passes, or with no ids asked for, there are no holders to look up, and the directory
  // must not be called.
  EXPECT_EQ(tovel_.Count("user_getUserListByUniqueIds"), 0u);

  Add({{.id = "p1", .user = "u1"}, {.id = "p2", .user = "u1"}, {.id = "p3"}});
  auto byIds = svc->ListKeyvaneByIds(ctx_, {"p3", "p1"});
  ASSERT_TRUE(byIds);
  EXPECT_EQ(Sorted(Ids(*byIds)), (Strings{"p1", "p3"}));
  // A directory that fails differs from a directory that does not know the holder: the whole list
  // fails, and no passes without names are returned.
  tovel_.Peer().AnswerError("user_getUserListByUniqueIds", 500, "directory down");
  logs_.Clear();
  auto failed = svc->ListKeyvane(ctx_);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("directory down"), std::string::npos) << failed.error().Text();
  // The log was cleared just before the call, so this proves one line per failure.
  EXPECT_EQ(logs_.Count("ListUserInfos failed:"), 1u);
}

// ---- the search

TEST_F(KeyvaneReadsTest, SearchJoinsHoldersAndTextOutsideTheHub) {
  // Unlike the alias filter, the search finds the text anywhere, as in the card id "XLOBX". The
  // text leaves out passes with status DELETED, but a given holder id does not: "deleted-held"
  // comes in through u9 while "deleted" stays out. "both" matches by holder and by text and must
  // appear once.
  Add({
      {.id = "both", .status = "ACTIVE", .user = "u1", .name = "Lobby"},
      {.id = "text", .status = "SUSPENDED", .name = "Lobby two"},
      {.id = "by-card", .cardId = "XLOBX"},
      {.id = "other", .name = "Garage"},
      {.id = "deleted-held", .status = "DELETED", .user = "u9", .name = "Lobby gone"},
      {.id = "deleted", .status = "DELETED", .name = "Lobby old"},
  });
  auto svc = Make();
  auto got = svc->SearchKeyvane(ctx_, "lob", {"u1", "u9"});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Sorted(Ids(*got)), (Strings{"both", "by-card", "deleted-held", "text"}));
  auto text = svc->SearchKeyvane(ctx_, "lob", {});
  ASSERT_TRUE(text);
  EXPECT_EQ(Sorted(Ids(*text)), (Strings{"both", "by-card", "text"}));
  // Outside the hub mode the search uses the holder ids it was given and does not ask the hub.
  EXPECT_TRUE(brellin_->calls.empty());

  // An empty text: every pass but the deleted ones, cut to 100 after the sort.
  std::vector<Pass> many;
  // Four of the passes above are not DELETED, so 104 rows now match, four more than the limit. The
  // cut falls on the rank that sorts last and leaves 96 of these 100.
  for (int i = 0; i < 100; ++i) many.push_back({.id = "m" + std::to_string(i), .status = "EXPIRED"});
  Add(many);
  auto cut = svc->SearchKeyvane(ctx_, "", {});
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->size(), 100u);
  std::map<std::string, int> statuses;
  for (const auto& n : *cut) ++statuses[n.Status];
  // Rank order keeps the four passes of lower rank and drops EXPIRED ones.
  EXPECT_EQ(statuses, (std::map<std::string, int>{{"ACTIVE", 1}, {"SUSPENDED", 1}, {"INACTIVE", 2}, {"EXPIRED", 96}}));
}

TEST_F(KeyvaneReadsTest, SearchInTheHubAddsTheDirectorysFirstPage) {
  // One pass for each way in: p7 through the person the hub finds for the text, p8 through the
  // holder id given by the caller, and "p-text" through its own name.
  Add({{.id = "p7", .user = "u7", .name = "Nope"}, {.id = "p8", .user = "u8"}, {.id = "p-text", .name = "Lobby"}});
  brellin_->users = {model::bo::tovel_bo::User{.UserId = "u7", .Name = "Seven"}};
  auto svc = Make(/*brellin=*/true);
  // Drops the calls recorded up to here, so that front() below is the first call of the search
  // itself.
  brellin_->calls.clear();
  auto got = svc->SearchKeyvane(ctx_, "lob", {"u8"});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Sorted(Ids(*got)), (Strings{"p-text", "p7", "p8"}));
  ASSERT_FALSE(brellin_->calls.empty());
  EXPECT_EQ(brellin_->calls.front(), "SearchPageUsers lob <none> 100 1");
  brellin_->fail = lib::NewError("hub down");
  // A hub that fails makes the whole search fail, even with an empty text, instead of returning
  // the matches from the table alone.
  auto failed = svc->SearchKeyvane(ctx_, "", {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(logs_.Has("SearchKeyvane fail: hub down"));
}

// ---- assignable passes and passes to take over

TEST_F(KeyvaneReadsTest, AssignablePassesAndTheirCount) {
  // A pass is assignable if it has no holder, is neither unlinked nor deleted, and is SUSPENDED or
  // is INACTIVE and was never activated. An activation time of 0 counts as never. Each row that is
  // refused breaks one of these conditions.
  struct Case {
    Pass pass;
    bool assignable;
  } cases[] = {
      {{.id = "inactive-never"}, true},
      {{.id = "inactive-epoch", .activated = 0}, true},
      {{.id = "inactive-activated", .activated = kNow - 3600}, false},
      {{.id = "suspended-activated", .status = "SUSPENDED", .activated = kNow - 3600}, true},
      {{.id = "suspended-never", .status = "SUSPENDED"}, true},
      {{.id = "suspended-unlinked", .status = "SUSPENDED", .userStatus = "UNLINK", .activated = kNow - 3600}, false},
      {{.id = "inactive-held", .user = "u1"}, false},
      {{.id = "active-free", .status = "ACTIVE"}, false},
      {{.id = "inactive-deleted", .deleted = true}, false},
  };
  std::vector<Pass> passes;
  Strings want;
  for (const auto& c : cases) {
    passes.push_back(c.pass);
    if (c.assignable) want.push_back(c.pass.id);
  }
  Add(passes);
  auto svc = Make();
  auto got = svc->ListAssignableKeyvane(ctx_);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Sorted(Ids(*got)), Sorted(want));
  auto n = svc->CountAssignableKeyvane(ctx_);
  ASSERT_TRUE(n);
  // The list and the count are held against the same table of cases, here four passes, so a rule
  // changed in one of them alone shows up.
  EXPECT_EQ(*n, static_cast<int64_t>(want.size()));
}

TEST_F(KeyvaneReadsTest, PassesToTakeOverByEmail) {
  // A pass can be taken over if its stored e-mail is equal including case, it was activated once,
  // it is not DISABLED, and its holder is no longer in the directory. Just u1 is added to the
  // directory, so "live-holder" drops out and the "left" holders count as gone.
  Add({
      {.id = "gone-holder", .status = "ACTIVE", .user = "left1", .activated = kNow - 60, .email = "ann@x.io"},
      {.id = "live-holder", .status = "ACTIVE", .user = "u1", .activated = kNow - 60, .email = "ann@x.io"},
      {.id = "other-case", .status = "ACTIVE", .user = "left2", .activated = kNow - 60, .email = "Ann@x.io"},
      {.id = "disabled", .status = "DISABLED", .user = "left3", .activated = kNow - 60, .email = "ann@x.io"},
      {.id = "never-active", .status = "PENDING", .user = "left4", .email = "ann@x.io"},
      {.id = "bob", .status = "SUSPENDED", .user = "left5", .activated = kNow - 60, .email = "bob@x.io"},
  });
  AddUser("u1", "Ann");
  auto svc = Make();
  auto one = svc->ListAssignableKeyvanesByEmail(ctx_, "ann@x.io");
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(Ids(*one), (Strings{"gone-holder"}));
  EXPECT_EQ(one->front().Status, "ACTIVE");
  auto none = svc->ListAssignableKeyvanesByEmail(ctx_, "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The answer is keyed by the address as given. Two spellings that differ in case stay two keys,
  // the empty entry is skipped, and an address without a pass gets no key at all.
  auto many = svc->ListAssignableKeyvanesByEmails(ctx_, {"ann@x.io", "", "Ann@x.io", "bob@x.io", "eve@x.io"});
  ASSERT_TRUE(many) << many.error().Text();
  std::map<std::string, Strings> got;
  for (const auto& [email, nfcs] : *many) got[email] = Ids(nfcs);
  EXPECT_EQ(got, (std::map<std::string, Strings>{
                     {"Ann@x.io", {"other-case"}}, {"ann@x.io", {"gone-holder"}}, {"bob@x.io", {"bob"}}}));
  TakeStatements();
  auto empty = svc->ListAssignableKeyvanesByEmails(ctx_, {"", ""});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // With nothing but empty addresses the service must return before it sends a statement on the
  // pass table.
  EXPECT_TRUE(TakeStatements().empty());

  // Neither the stored column nor a failing read's log line shows an address.
  auto raw = db_->Exec(ctx_, "SELECT count(*) FROM user_radidi_keyvane WHERE position('ann@' in encode(user_email, 'escape')) > 0");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Int64(0, 0).value_or(-1), 0);
  seam_->Arm("user_radidi_keyvane");
  auto failed = svc->ListAssignableKeyvanesByEmail(ctx_, "ann@x.io");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(logs_.Has("ListAssignableKeyvanesByEmail fail: refused by the seam"));
  // Goes through all lines captured since the test began, not just the one of the failed read.
  for (const auto& line : logs_.Messages()) EXPECT_EQ(line.find("@x.io"), std::string::npos) << line;
}

// ---- single reads

data::model::Bundle B(std::string hash, std::string source, std::string status, std::string token = "") {
  data::model::Bundle b;
  // Must be read before the hash is moved away on the next line.
  b.BundleId = "b-" + hash.substr(0, 6);
  b.AccessTokenHash = std::move(hash);
  b.Source = std::move(source);
  b.BundleStatus = std::move(status);
  b.AccessToken = std::move(token);
  return b;
}

TEST_F(KeyvaneReadsTest, QueryKeyvaneByBundleConditions) {
  const std::string h1(64, '1'), h2(64, '2'), h3(64, '3');
  // The hash, the source and the bundle status may each be met by a different bundle of the same
  // pass. h1 belongs to the "apple" bundle, yet asking for h1 with "google" finds p1 through its
  // second bundle. An empty string is no condition, and with none left p1 is the only pass that is
  // not DELETED.
  Add({
      {.id = "p1", .status = "ACTIVE", .user = "u1",
       .bundles = {B(h1, "apple", "ACTIVE", "tok-1"), B(h2, "google", "SUSPENDED", "tok-2")}},
      {.id = "p-deleted", .status = "DELETED", .bundles = {B(h3, "apple", "ACTIVE")}},
  });
  AddUser("u1", "Ann");
  auto svc = Make();
  struct Case {
    const char* name;
    std::optional<std::string> hash, source, bundleStatus, status;
    std::string want;  // "" for not found
  } cases[] = {
      {"by hash", h1, {}, {}, {}, "p1"},
      {"hash and another bundle's source", h1, "google", {}, {}, "p1"},
      {"hash and another bundle's status", h1, {}, "SUSPENDED", {}, "p1"},
      {"hash and the pass status", h2, {}, {}, "ACTIVE", "p1"},
      {"empty conditions are none", "", "", "", "", "p1"},
      {"another pass status", h1, {}, {}, "SUSPENDED", ""},
      {"a deleted pass never", h3, {}, {}, {}, ""},
      {"a quote and brace stay data", h1 + "\"}]", {}, {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ops::QueryKeyvaneParams p;
    p.AccessTokenHash = c.hash;
    p.Source = c.source;
    p.BundleStatus = c.bundleStatus;
    p.Status = c.status;
    auto got = svc->QueryKeyvane(ctx_, p);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      auto coded = lib::As<pkg::error::ErrorResponse>(got.error());
      ASSERT_TRUE(coded) << got.error().Text();
      EXPECT_EQ(coded->Code, "CODE_NOT_EXIST");
      EXPECT_EQ(coded->Msg, "Keyvane not found");
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->UniqueId, c.want);
      EXPECT_EQ(got->UserName, "Ann");
      ASSERT_EQ(got->Bundles.size(), 2u);
      // The caller gets the token whole; only the log must not show it, which the loop at the end
      // checks.
      EXPECT_EQ(got->Bundles[0].AccessToken, "tok-1");
    }
  }
  // The hash is logged as its first and last four characters, and conditions that were not given
  // appear empty.
  EXPECT_TRUE(logs_.Has("QueryKeyvane not found with params: {AccessTokenHash:1111***1111 Source: BundleStatus: "
                        "Status:SUSPENDED}"));
  seam_->Arm("user_radidi_keyvane");
  ops::QueryKeyvaneParams p;
  p.AccessTokenHash = h1;
  auto failed = svc->QueryKeyvane(ctx_, p);
  ASSERT_FALSE(failed);
  // A failed read must not carry the coded error that stands for "not found", or callers would
  // take an outage for a missing pass.
  EXPECT_FALSE(lib::As<pkg::error::ErrorResponse>(failed.error()));
  EXPECT_TRUE(logs_.Has("QueryKeyvane fail: refused by the seam"));
  // No line shows a token or a whole token hash.
  for (const auto& line : logs_.Messages()) {
    EXPECT_EQ(line.find("tok-"), std::string::npos) << line;
    // Twelve characters are more than the four that the masked form shows at either end, so the
    // masked hash passes and a longer piece of it does not.
    EXPECT_EQ(line.find(h1.substr(0, 12)), std::string::npos) << line;
    EXPECT_EQ(line.find(h3.substr(0, 12)), std::string::npos) << line;
  }
}

TEST_F(KeyvaneReadsTest, SingleReads) {
  Add({{.id = "p1", .status = "ACTIVE", .user = "u1", .name = "Ann's"},
       {.id = "p2", .status = "DELETED", .user = "u2"},
       {.id = "p3", .user = "u3"}});
  AddUser("u1", "Ann");
  AddUser("u2", "Bo");
  auto svc = Make();

  auto missing = svc->GetKeyvane(ctx_, "nope");
  ASSERT_FALSE(missing);
  auto coded = lib::As<pkg::error::ErrorResponse>(missing.error());
  ASSERT_TRUE(coded);
  EXPECT_EQ(coded->Code, "CODE_NOT_EXIST");
  EXPECT_EQ(coded->Msg, "This keyvane not exist");
  auto deleted = svc->GetKeyvane(ctx_, "p2");
  // The status DELETED does not hide a pass from a read by its id, and its holder is still looked
  // up.
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->UserName, "Bo");
  // A failing read is no missing pass.
  seam_->Arm("user_radidi_keyvane");
  auto outage = svc->GetKeyvane(ctx_, "p1");
  ASSERT_FALSE(outage);
  EXPECT_FALSE(lib::As<pkg::error::ErrorResponse>(outage.error()));
  EXPECT_NE(outage.error().Text().find("refused by the seam"), std::string::npos);

  auto held = svc->GetUserKeyvane(ctx_, "u1");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->UniqueId, "p1");
  EXPECT_EQ(held->CardName, "Ann's");
  auto without = svc->GetUserKeyvane(ctx_, "u-none");
  ASSERT_FALSE(without);
  // The read by holder returns the plain record-not-found error, whereas GetKeyvane returns a
  // coded one. Callers have to test for each in its own way.
  EXPECT_TRUE(lib::Is(without.error(), data::query::ErrRecordNotFound()));

  TakeStatements();
  auto noUids = svc->GetKeyvanesByUids(ctx_, {});
  ASSERT_TRUE(noUids);
  EXPECT_TRUE(noUids->empty());
  EXPECT_TRUE(TakeStatements().empty());
  const size_t asked = tovel_.Count("user_getUserInfoByUniqueId");
  auto byUids = svc->GetKeyvanesByUids(ctx_, {"u1", "u2", "u3"});
  ASSERT_TRUE(byUids);
  std::map<std::string, std::string> names;
  for (const auto& n : *byUids) names[n.UniqueId] = n.UserName;
  // p2 is returned in spite of its status DELETED, and p3 has an empty name because u3 is not in
  // the directory.
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"p1", "Ann"}, {"p2", "Bo"}, {"p3", ""}}));
  // The lists fetch their holders with one call for all; here the single-person call is made for
  // each pass, so the cost grows with the number of ids.
  EXPECT_EQ(tovel_.Count("user_getUserInfoByUniqueId"), asked + 3);  // one call per pass
}

// ---- counts and the status summary

TEST_F(KeyvaneReadsTest, CountsUseTheStoredStatus) {
  Add({
      {.id = "suspended", .status = "SUSPENDED", .user = "u1"},
      {.id = "suspended-unlinked", .status = "SUSPENDED", .user = "u2", .userStatus = "UNLINK"},
      {.id = "active-late", .status = "ACTIVE", .user = "u3", .expires = kNow - 60},
      {.id = "expired", .status = "EXPIRED"},
      {.id = "inactive", .status = "INACTIVE"},
      {.id = "deleted", .status = "ACTIVE", .user = "u4", .deleted = true},
  });
  auto svc = Make();
  struct Case {
    std::optional<std::string> status;
    int64_t want;
  } cases[] = {{"SUSPENDED", 1}, {std::nullopt, 5}, {"ACTIVE", 1}, {"EXPIRED", 1}, {"DELETED", 0}};
  // One of the two SUSPENDED rows is unlinked and not counted under that status, yet it is part of
  // the 5 without a status. "active-late" counts as ACTIVE although its expiry has passed, and the
  // soft-deleted row is in none of the numbers.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.value_or("none"));
    auto n = svc->CountKeyvaneByStatus(ctx_, c.status);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, c.want);
  }
  EXPECT_EQ(svc->Count(ctx_).value_or(-1), 5);
  // Three rows that are not deleted have a holder, one of them unlinked. The count gives 2 while
  // assigned_cards in the summary below is 3, so one cannot stand in for the other.
  EXPECT_EQ(svc->CountAssignedKeyvane(ctx_).value_or(-1), 2);
  // Only the row stored as EXPIRED counts; with "active-late" it would be 2.
  EXPECT_EQ(svc->CountExpiredPasses(ctx_).value_or(-1), 1);

  ASSERT_FALSE(cfg_->SetBool(ctx_, "support-keyvane", true));
  props_->Set(keys::kSupportKeyvane, "true");
  auto status = svc->GetPassStatus(ctx_);
  ASSERT_TRUE(status) << status.error().Text();
  // The whole text is compared, so the order of the keys matters too. Fields that are zero or
  // false are left out, which is why agreed_terms does not appear here.
  EXPECT_EQ(status->MarshalBinary().value_or(""),
            R"({"active_cards":1,"assignable_cards":1,"assigned_cards":3,"show_pass_credential":true,"total_cards":5})");

  seam_->Arm("user_radidi_keyvane");
  auto failed = svc->GetPassStatus(ctx_);
  ASSERT_FALSE(failed);
  // The seam refuses the first statement on the pass table, and the log names the assignable
  // count. That count therefore runs first; another order would change this line.
  EXPECT_TRUE(logs_.Has("CountAssignableKeyvane failed:refused by the seam"));
}

TEST_F(KeyvaneReadsTest, AnEmptyTablesSummaryAsksNoSupport) {
  auto svc = Make();
  auto empty = svc->GetPassStatus(ctx_);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(empty->MarshalBinary().value_or(""), "{}");
  // The number covers Make as well as the call, so the terms are read once in all. The support
  // setting is not read when there are no passes.
  EXPECT_EQ(seam_->SettingReads("agreed_keyvane_terms"), 1);
  EXPECT_EQ(seam_->SettingReads("support-keyvane"), 0);
  ASSERT_FALSE(cfg_->SetBool(ctx_, "agreed_keyvane_terms", true));
  auto agreed = svc->GetPassStatus(ctx_);
  ASSERT_TRUE(agreed);
  EXPECT_EQ(agreed->MarshalBinary().value_or(""), R"({"agreed_terms":true})");
}

TEST_F(KeyvaneReadsTest, NearestExpiryCountsItsDayInTheConsolesZone) {
  host_->SetTimezone(std::string("Asia/Tokyo"));  // UTC+9, no daylight saving
  // The first three expiries are at 00:00, 14:30 and 15:30 UTC, all on 6 May. In Tokyo they fall
  // at 09:00 and 23:30 on 6 May and at 00:30 on 7 May, so a day taken in UTC would put the third
  // together with the others.
  const int64_t day5 = 1714953600;                // 2024-05-06T00:00:00Z = 09:00 in Tokyo
  Add({
      {.id = "at-0900", .status = "ACTIVE", .expires = day5},
      {.id = "at-2330", .status = "SUSPENDED", .expires = day5 + 14 * 3600 + 1800},
      {.id = "next-day-in-tokyo", .status = "PENDING", .expires = day5 + 15 * 3600 + 1800},
      {.id = "in-31-days", .status = "ACTIVE", .expires = kNow + 31 * 86400},
      {.id = "expired-yesterday", .status = "ACTIVE", .expires = kNow - 86400},
      {.id = "inactive-tomorrow", .status = "INACTIVE", .expires = kNow + 86400},
  });
  auto svc = Make();
  // Checked first, so that a zone that was not taken over is reported here and not as a wrong
  // count below.
  ASSERT_EQ(svc->Loc()->Name(), "Asia/Tokyo");
  auto info = svc->GetExpiringPassInfo(ctx_);
  ASSERT_TRUE(info) << info.error().Text();
  // The earliest expiry still ahead, and the number of passes that expire on its local day. The
  // pass that expired yesterday and the INACTIVE one due tomorrow are both earlier, and neither
  // may be picked.
  EXPECT_EQ(*info, (ExpiringPassInfo{day5, 2}));

  ASSERT_TRUE(db_->Exec(ctx_, "DELETE FROM user_radidi_keyvane WHERE unique_id <> 'in-31-days'"));
  auto none = svc->GetExpiringPassInfo(ctx_);
  ASSERT_TRUE(none) << none.error().Text();
  // The pass that is left is ACTIVE but expires 31 days ahead, beyond the reach of this read, so
  // the result is empty and not an error.
  EXPECT_EQ(*none, ExpiringPassInfo{});
}

// ---- the change log

TEST_F(KeyvaneReadsTest, ChangeLogNamesThePeopleInIt) {
  Add({{.id = "p1", .status = "ACTIVE", .user = "u1", .name = "Ann's card"}, {.id = "p-quiet"}});
  AddUser("admin", "Admin");
  AddUser("u1", "Ann");
  AddUser("former", "Gus", /*deleted=*/true);
  struct Row {
    std::string actor, user, action;
  };
  // The rows cover the ways a person is resolved: by the list call (admin, u1), by the lookup that
  // includes deleted people (former), not at all (ghost, ghost2), and with no id to look up.
  const std::vector<Row> rows = {
      {"admin", "u1", "ASSIGN"}, {"admin", "former", "UNASSIGN"}, {"ghost", "ghost2", "SUSPEND"}, {"", "", "RESUME"}};
  data::query::userAssetRecord t(db_.get());
  for (size_t i = 0; i < rows.size(); ++i) {
    data::model::UserAssetRecord r;
    r.Type = "keyvane";
    r.AssetID = "p1";
    r.ActorID = rows[i].actor;
    r.UserID = rows[i].user;
    r.Action = rows[i].action;
    // One second apart in the order of insertion, so the order expected below, oldest first, is
    // unambiguous.
    r.CreatedAt = At(kNow - 100 + static_cast<int64_t>(i));
    ASSERT_FALSE(t.Create(r));
  }
  auto svc = Make();
  const size_t listCalls = tovel_.Count("user_getUserListByUniqueIds");
  auto got = svc->ListWalletNfcLogs(ctx_, "p1");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 4u);
  std::vector<kbo::WalletNfcLog> want(4);
  const auto time = [](int64_t s) { return lib::records::DateTime::FromUnix(s); };
  want[0] = {kbo::WalletNfcOperator{"ASSIGN", time(kNow - 100), "admin", "Admin", "/avatar/admin"},
             kbo::WalletNfcTarget{"u1", "Ann", "Ann's card", 0}, "p1"};
  want[1] = {kbo::WalletNfcOperator{"UNASSIGN", time(kNow - 99), "admin", "Admin", "/avatar/admin"},
             kbo::WalletNfcTarget{"former", "Gus", "Ann's card", 0}, "p1"};
  // For people found nowhere the action gets the suffix ".DEL_USER" and their ids are blanked. The
  // last row has empty ids from the start and keeps its action unchanged.
  want[2] = {kbo::WalletNfcOperator{"SUSPEND.DEL_USER", time(kNow - 98), "", "", ""},
             kbo::WalletNfcTarget{"", "", "Ann's card", 0}, "p1"};
  want[3] = {kbo::WalletNfcOperator{"RESUME", time(kNow - 97), "", "", ""},
             kbo::WalletNfcTarget{"", "", "Ann's card", 0}, "p1"};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*got)[i], want[i]) << i;
  // All ids of the log go into one list call, and admin, who acts in two rows, needs no second
  // one.
  EXPECT_EQ(tovel_.Count("user_getUserListByUniqueIds"), listCalls + 1);
  // One call each for the three the list did not return.
  EXPECT_EQ(tovel_.Count("user_getUserInfoByUniqueIdContainsDeleted"), 3u);

  auto quiet = svc->ListWalletNfcLogs(ctx_, "p-quiet");
  ASSERT_TRUE(quiet);
  // A pass that exists but has no records gives an empty log and asks the directory nothing. An
  // unknown pass is an error, as the cases below show.
  EXPECT_TRUE(quiet->empty());
  EXPECT_EQ(tovel_.Count("user_getUserListByUniqueIds"), listCalls + 1);

  struct Bad {
    std::string id, code, msg;
  } bad[] = {{"", "CODE_PARAMS_INVALID", "walletNfcId cannot be empty"},
             {"nope", "CODE_NOT_EXIST", "This keyvane not exist"}};
  for (const auto& b : bad) {
    auto failed = svc->ListWalletNfcLogs(ctx_, b.id);
    ASSERT_FALSE(failed);
    auto coded = lib::As<pkg::error::ErrorResponse>(failed.error());
    ASSERT_TRUE(coded) << failed.error().Text();
    EXPECT_EQ(coded->Code, b.code);
    EXPECT_EQ(coded->Msg, b.msg);
  }
}

}  // namespace
}  // namespace service::keyvane_service
