// The card listing, batch, field, count, history and last-activity
// operations on the shipped schema with the AES column cipher.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "internal/pkg/helper/helper.h"
#include "internal/service/brellin_service/api/vyrne_device_api.h"
#include "internal/service/brellin_service/api/vyrne_user_api.h"
#include "internal/service/brellin_service/api/vyrne_visitor_api.h"
#include "internal/service/brellin_service/brellin_service.h"
#include "internal/service/nfc_service/nfc_service_impl.h"
#include "internal/service/nfc_service/nfc_test_fixture.h"
#include "testing/people_peers.h"
#include "testing/fake_vyrne.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace service::nfc_service {
namespace nfc_service_test {

using model::bo::nfc_bo::ListNfcRequest;

// Users from a FakeTovel and visitors from a loopback door-access peer,
// through the real clients.
class NfcOpsTest : public NfcServiceTest {
 protected:
  // Points the fixture's user service at these peers, so that people added through people_ are the
  // ones the card service finds. As a member, people_ is already built when this body runs.
  NfcOpsTest() { users_ = people_.users; }

  // Duplicate aliases are allowed because the ordering tests need several cards that tie on the
  // alias.
  void Rename(const std::string& token, const std::string& alias) {
    UpdateNfcParams p;
    p.Alias = alias;
    p.AllowDupAlias = true;
    ASSERT_FALSE(svc_->UpdateNfc(lib::Context(), token, p));
  }
  // A missing card yields a text that matches no stored id, so the check that uses it fails with a
  // readable value instead of reading through an empty result.
  std::string Id(const std::string& token) {
    auto c = ByToken(token);
    return c ? c->UniqueId : "missing " + token;
  }
  // The listed cards' tokens, in order.
  std::vector<std::string> Listed(const ListNfcRequest& r) {
    auto got = svc_->ListNfc(lib::Context(), r);
    // A failed listing is recorded here and answered with an empty list, so the caller's
    // comparison fails too but the test can go on.
    EXPECT_TRUE(got) << got.error().Text();
    std::vector<std::string> out;
    if (got)
      for (const auto& c : got->Nfcs) out.push_back(c.Token);
    return out;
  }
  // For checks where the order of the cards does not matter.
  std::set<std::string> ListedSet(const ListNfcRequest& r) {
    auto v = Listed(r);
    return {v.begin(), v.end()};
  }
  // Reads the stored row past the service, which gives access to the numeric status and to columns
  // the service's answer shows differently. A missing row fails the test and yields a default row.
  data::model::UserAssetNFC Row(const std::string& token) {
    auto row = q_.UserAssetNFC.Where(q_.UserAssetNFC.UniqueId.Eq(Id(token))).Take();
    EXPECT_TRUE(row);
    return row ? *row : data::model::UserAssetNFC{};
  }
  // Leaves the card without a live assignment row, as the batch save does.
  void DropRows(const std::string& token) {
    // The delete is soft: the row stays in the table with its deletion time, and Rows still lists
    // it, as "/USER//deleted".
    ASSERT_TRUE(q_.UserAsset.Where(q_.UserAsset.AssetId.Eq(Id(token))).Delete());
  }
  // Takes the service as an argument so that the history tests can record through the fixture's
  // service as well as through one built in another mode.
  static lib::Error Record(NfcService& svc, const std::string& token, const std::string& action,
                           const std::string& user, const std::string& op, const std::string& type,
                           const std::string& to) {
    spec::models::CreateNfcRecordRequest r;
    r.Token = token;
    r.Action = action;
    r.UserID = user;
    r.OperatorID = op;
    r.UserType = type;
    r.ToStatus = to;
    // Not a known status name; the history is expected to give it back as "non".
    r.FromStatus = "weird";
    return svc.CreateNfcRecord(lib::Context(), r);
  }
  // Builds one batch item. The name comes before the site, so a visitor item without a new name
  // passes an empty string in between.
  static spec::models::BatchAssignNfcParamItems0 Item(const std::string& token, const std::string& user,
                                                      const std::string& type, const std::string& name = "",
                                                      std::optional<std::string> site = std::nullopt) {
    spec::models::BatchAssignNfcParamItems0 i;
    i.Token = token;
    i.UserID = user;
    i.UserType = type;
    i.Name = name;
    i.SiteID = std::move(site);
    return i;
  }

  testing_support::PeoplePeers people_;
};

// Five cards, listed with different page requests. The expected triple is the page asked for, the
// rows that page holds and the total.
TEST_F(NfcOpsTest, PagingTable) {
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(Create("page-token-" + std::to_string(i)));
  struct Case {
    int64_t page, size;
    bool paginate;
    size_t rows;
    model::bo::http_bo::PageParams want;
  };
  // With size 2 the five cards split into 2, 2 and 1, so page 2 holds two rows and page 3 one.
  // Page 3 of size 20 lies past the end, and a negative page or size holds nothing. The unpaged
  // case returns all five rows although its page numbers describe an empty page.
  const Case cases[] = {
      {1, 20, true, 5, {1, 5, 5}},  {3, 20, true, 0, {3, 0, 5}}, {2, 2, true, 2, {2, 2, 5}},
      {3, 2, true, 1, {3, 1, 5}},   {3, 20, false, 5, {3, 0, 5}}, {1, -1, true, 0, {1, 0, 5}},
      {-2, 20, true, 0, {-2, 0, 5}},
  };
  for (const auto& c : cases) {
    ListNfcRequest r;
    r.Page = c.page;
    r.Size = c.size;
    r.EnablePagination = c.paginate;
    auto got = svc_->ListNfc(lib::Context(), r);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Nfcs.size(), c.rows) << c.page << "/" << c.size;
    EXPECT_EQ(got->Page, c.want) << c.page << "/" << c.size;
  }
  // Checks the arithmetic on its own: (3 - 1) * 20 = 40 rows are skipped, and 45 - 40 = 5 remain
  // for the page.
  auto wide = pkg::helper::GetPageParams(3, 20, 45);
  EXPECT_EQ(wide.offset, 40);
  EXPECT_EQ(wide.rows, 5);
}

// Unpaged, the listing's total is what one read found; paged, the count
// comes first. A failed unpaged read is reported as the count's failure.
TEST_F(NfcOpsTest, UnpagedListingCountsWhatItReadsInOneStatement) {
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(Create("once-token-" + std::to_string(i), "ONCE" + std::to_string(i)));
  struct Case {
    bool paginate;
    std::string nfcId;
    int statements;
    size_t rows;
    int64_t total;
  };
  // Unpaged requests need one statement and ignore the size of 2. Paged ones need a count and a
  // read, so three cards give two rows with a total of 3. The chip id filter brings both forms
  // down to one card.
  const Case cases[] = {{false, "", 1, 3, 3}, {false, "ONCE1", 1, 1, 1}, {true, "", 2, 2, 3}, {true, "ONCE1", 2, 1, 1}};
  for (const auto& c : cases) {
    ListNfcRequest r;
    r.Page = 1;
    r.Size = 2;
    r.EnablePagination = c.paginate;
    if (!c.nfcId.empty()) r.NfcIds = {c.nfcId};
    // The seam's counter also ran during the setup, so the listing's share is taken as a
    // difference.
    const int before = seam_->Statements();
    auto got = svc_->ListNfc(lib::Context(), r);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(seam_->Statements() - before, c.statements) << c.paginate << c.nfcId;
    EXPECT_EQ(got->Nfcs.size(), c.rows) << c.paginate << c.nfcId;
    EXPECT_EQ(got->Page.Total, c.total) << c.paginate << c.nfcId;
  }
  // The earlier messages are dropped and the next SELECT is refused, so the log lines checked
  // below come from the failed unpaged read.
  logs_.Clear();
  seam_->Arm("SELECT");
  EXPECT_FALSE(svc_->ListNfc(lib::Context(), ListNfcRequest{}));
  EXPECT_TRUE(logs_.Has("failed to get total count: refused by the seam"));
  EXPECT_FALSE(logs_.Has("failed to list nfcs"));
}

// The alias decides first, without regard to case, so "Alpha" leads the two cards named "beta" in
// each listing below. What changes is the order within that pair.
TEST_F(NfcOpsTest, OrderIsAliasThenNewestAssignmentAndTheSortKey) {
  ASSERT_FALSE(Create("order-one"));
  ASSERT_FALSE(Create("order-two"));
  ASSERT_FALSE(Create("order-three"));
  Rename("order-one", "beta");
  Rename("order-two", "Alpha");
  Rename("order-three", "beta");
  // Without a sort key the pair is ordered by newest assignment: order-three was created after
  // order-one, so it comes first.
  EXPECT_EQ(Listed({}), (std::vector<std::string>{"order-two", "order-three", "order-one"}));
  // Gives the tied cards activity 20 and 10. Ascending puts order-one (10) before order-three
  // (20), and descending turns the pair round.
  UpdateNfcParams la;
  la.LastActivity = 20;
  ASSERT_FALSE(svc_->UpdateNfc(lib::Context(), "order-three", la));
  la.LastActivity = 10;
  ASSERT_FALSE(svc_->UpdateNfc(lib::Context(), "order-one", la));
  ListNfcRequest r;
  r.SortBy = "last_activity";
  r.SortOrder = "DESC";  // only "desc" sorts descending
  EXPECT_EQ(Listed(r), (std::vector<std::string>{"order-two", "order-one", "order-three"}));
  r.SortOrder = "desc";
  EXPECT_EQ(Listed(r), (std::vector<std::string>{"order-two", "order-three", "order-one"}));
}

// Keeps the last statement holding the needle (by default the paged read)
// with its arguments.
struct PageSeam final : lib::pg::StatementSeam {
  explicit PageSeam(std::string needle = "LIMIT") : needle(std::move(needle)) {}
  // Records the statement and lets it run, since an empty error refuses nothing.
  lib::Error Intercept(const lib::Context&, lib::pg::Tx*, std::string_view sql, const lib::pg::Args& args) override {
    std::lock_guard<std::mutex> l(mu);
    // The test later runs EXPLAIN on the recorded statement through this same handle. Without the
    // second condition that statement, which also holds the needle, would replace the recorded
    // one.
    if (sql.find(needle) != std::string_view::npos && sql.find("EXPLAIN") == std::string_view::npos) {
      this->sql = sql;
      this->args = args;
    }
    return {};
  }
  std::string needle;
  std::mutex mu;
  std::string sql;
  lib::pg::Args args;
};

// A handle on the test schema whose planner may not scan whole tables, with
// the seam on it.
lib::Result<lib::pg::DBPtr> IndexOnlyHandle(std::shared_ptr<lib::pg::StatementSeam> seam, const char* extra = "") {
  // Without a test database the helper returns an error, which the callers' ASSERT shows.
  auto p = testing_support::TestDatabase();
  if (!p) return lib::Fail(lib::NewError("no test database"));
  lib::pg::DBOptions o;
  // The search path leads to the fixture's schema, so this handle sees the same rows as the
  // fixture's own. Turning sequential scans off makes the planner prefer an index even on a few
  // rows. The extra options are appended to the same string and must begin with a space.
  o.params = {{"host", p->host},
              {"port", p->port},
              {"user", p->user},
              {"dbname", p->dbname},
              {"options", std::string("-c search_path=nfc_service_test -c enable_seqscan=off") + extra}};
  o.seam = std::move(seam);
  return lib::pg::DB::Open(lib::Context(), o);
}

// On a handle whose planner may neither scan whole tables nor sort them, the
// default order is read through the alias index over live cards, and only
// the cards that tie on the alias are sorted by their assignment row (newest
// first, a card without one first of all): the pages give exactly the rows,
// order and total of the unpaged listing.
TEST_F(NfcOpsTest, PagesReadThroughTheAliasIndexKeepTheOrderOverTies) {
  // The aliases form three groups once case is ignored: two "alpha", five "beta" and one "gamma".
  // The larger group is what makes the second sort key matter.
  const std::pair<const char*, const char*> cards[] = {{"tie-1", "beta"},  {"tie-2", "Beta"},  {"tie-3", "alpha"},
                                                       {"tie-4", "BETA"},  {"tie-5", "Alpha"}, {"tie-6", "gamma"},
                                                       {"tie-7", "beta"},  {"tie-8", "beta"}};
  for (const auto& [token, alias] : cards) {
    ASSERT_FALSE(Create(token));
    Rename(token, alias);
  }
  // Leaves tie-2 with no live assignment row. Its sort value is then NULL, which PostgreSQL puts
  // first in a descending order.
  DropRows("tie-2");
  ASSERT_TRUE(q_.UserAssetNFC.Where(q_.UserAssetNFC.UniqueId.Eq(Id("tie-8"))).Delete());
  // Within "alpha" the newer tie-5 leads tie-3. Within "beta" the card without a row comes first,
  // then tie-7, tie-4 and tie-1 from newest to oldest. tie-8 is deleted and does not appear.
  const std::vector<std::string> want = {"tie-5", "tie-3", "tie-2", "tie-7", "tie-4", "tie-1", "tie-6"};
  EXPECT_EQ(Listed({}), want);

  auto seen = std::make_shared<PageSeam>();
  // Sorting is discouraged as well, so the plan should take the alias order from the index.
  auto indexed = IndexOnlyHandle(seen, " -c enable_sort=off");
  ASSERT_TRUE(indexed) << indexed.error().Text();
  // A second service over the same rows but on the restricted handle, so its statements pass
  // through the recording seam.
  auto svc = NewNfcService(users_, pub_, nullptr, nullptr, std::make_shared<NfcRegistry>(), nullptr,
                           data::query::Use(indexed->get()));
  std::vector<std::string> paged;
  // Seven cards at two a page fill three pages and leave one card for the fourth. The cut between
  // pages 2 and 3 falls inside the "beta" group, which would show a tie order that changes from
  // page to page.
  for (int64_t page = 1; page <= 4; ++page) {
    ListNfcRequest r;
    r.EnablePagination = true;
    r.Page = page;
    r.Size = 2;
    auto got = svc->ListNfc(lib::Context(), r);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Page.Total, 7) << page;
    EXPECT_EQ(got->Nfcs.size(), page < 4 ? 2u : 1u) << page;
    for (const auto& c : got->Nfcs) paged.push_back(c.Token);
  }
  EXPECT_EQ(paged, want);

  // The recorded statement is the last page's read; it is explained with the arguments it ran
  // with, because its placeholders need them.
  auto plan = (*indexed)->Exec(lib::Context(), "EXPLAIN " + seen->sql, seen->args);
  ASSERT_TRUE(plan) << plan.error().Text();
  std::string text;
  for (int i = 0; i < plan->Rows(); ++i) text.append(plan->Text(i, 0)).append("\n");
  EXPECT_NE(text.find("idx_user_asset_nfc_live_upper_alias"), std::string::npos) << text;
  EXPECT_EQ(text.find("Seq Scan on user_asset_nfc"), std::string::npos) << text;
}

// A page's total is the number of rows the joined listing gives, whether or
// not a condition names the assignment rows: a card with two live assignment
// rows counts twice, one whose second row is deleted once, one without any
// once, a deleted card not at all.
TEST_F(NfcOpsTest, PageTotalCountsTheJoinedRows) {
  // Five cards that differ in their assignment rows. Creating a card already gives it one live
  // row, so count-other counts once without further setup.
  for (const char* token : {"count-twice", "count-once", "count-bare", "count-gone", "count-other"})
    ASSERT_FALSE(Create(token));
  ASSERT_FALSE(Assign("count-twice", "u-count", "USER"));
  ASSERT_FALSE(Assign("count-once", "u-count", "USER"));
  ASSERT_FALSE(Assign("count-gone", "u-count", "USER"));
  DropRows("count-bare");
  // Inserts a further assignment row directly by SQL. The second argument is SQL text, NULL for a
  // live row or now() for a deleted one, and is not a bound value.
  auto extraRow = [&](const std::string& token, const char* deleted) {
    ASSERT_TRUE(db_->Exec(lib::Context(),
                          std::string("INSERT INTO user_asset (unique_id, asset_id, user_id, type, deleted_at) "
                                      "VALUES (gen_random_uuid()::text, $1, 'u-extra', 'nfc', ") +
                              deleted + ")",
                          {Id(token)}));
  };
  extraRow("count-twice", "NULL");
  extraRow("count-once", "now()");
  extraRow("count-gone", "NULL");
  // This card is deleted last, with two live assignment rows still in place, to show that they add
  // nothing once their card is gone.
  ASSERT_TRUE(q_.UserAssetNFC.Where(q_.UserAssetNFC.UniqueId.Eq(Id("count-gone"))).Delete());

  struct Case {
    const char* name;
    ListNfcRequest r;
    size_t rows;
  };
  ListNfcRequest all, byStatus, byCardStatus, byHolder, byAlias;
  byStatus.Status = "assigned";
  byCardStatus.Status = "pending";
  byHolder.UserID = "u-extra";
  byAlias.Alias = "no such alias";
  // No filter gives 2 + 1 + 1 + 1 = 5 for count-twice, count-once, count-bare and count-other.
  // "assigned" gives 2 + 1 = 3, and "pending" the two cards never assigned. For u-extra one row is
  // left, because its other rows are deleted or belong to the deleted card.
  const Case cases[] = {{"no filter", all, 5},           {"assigned", byStatus, 3},  {"pending", byCardStatus, 2},
                        {"assignment filter", byHolder, 1}, {"nothing", byAlias, 0}};
  // Each request runs unpaged and paged, and the paged total must equal the number of unpaged
  // rows. The u-extra case filters on the assignment rows and so takes the joined count; the
  // others are counted from the cards.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Listed(c.r).size(), c.rows);
    ListNfcRequest paged = c.r;
    paged.EnablePagination = true;
    paged.Page = 1;
    paged.Size = 2;
    auto got = svc_->ListNfc(lib::Context(), paged);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Page.Total, static_cast<int64_t>(c.rows));
    EXPECT_EQ(got->Nfcs.size(), std::min<size_t>(c.rows, 2));
  }
}

// A holder's page is counted from the holder's assignment rows, each card
// found through the index of live cards by unique id rather than by reading
// every card: a deleted card of the holder, and other holders' cards, are
// not counted.
TEST_F(NfcOpsTest, HolderPageCountFindsTheCardsThroughTheLiveCardIndex) {
  for (const char* token : {"held-1", "held-2", "held-3", "held-gone", "held-other"}) {
    ASSERT_FALSE(Create(token));
    // Four of the five cards go to u-held and one to u-other, so a count that ignored the holder
    // would give a wrong total.
    ASSERT_FALSE(Assign(token, std::string(token) == "held-other" ? "u-other" : "u-held", "USER"));
  }
  ASSERT_TRUE(q_.UserAssetNFC.Where(q_.UserAssetNFC.UniqueId.Eq(Id("held-gone"))).Delete());
  // The needle picks out the count instead of the page read, because the count's plan is what this
  // test looks at.
  auto seen = std::make_shared<PageSeam>("count(*)");
  auto indexed = IndexOnlyHandle(seen);
  ASSERT_TRUE(indexed) << indexed.error().Text();
  // Gives the planner current statistics for the rows just written, so that its choice rests on
  // the real table contents.
  ASSERT_TRUE((*indexed)->Exec(lib::Context(), "ANALYZE user_asset_nfc, user_asset"));
  auto svc = NewNfcService(users_, pub_, nullptr, nullptr, std::make_shared<NfcRegistry>(), nullptr,
                           data::query::Use(indexed->get()));
  ListNfcRequest r;
  r.UserID = "u-held";
  r.EnablePagination = true;
  r.Page = 1;
  r.Size = 2;
  auto got = svc->ListNfc(lib::Context(), r);
  ASSERT_TRUE(got) << got.error().Text();
  // Of the four cards of u-held one is deleted, which leaves a total of 3, of which a page of size
  // 2 shows two.
  EXPECT_EQ(got->Page.Total, 3);
  EXPECT_EQ(got->Nfcs.size(), 2u);

  auto plan = (*indexed)->Exec(lib::Context(), "EXPLAIN " + seen->sql, seen->args);
  ASSERT_TRUE(plan) << plan.error().Text();
  std::string text;
  for (int i = 0; i < plan->Rows(); ++i) text.append(plan->Text(i, 0)).append("\n");
  // The plan must name the index over live cards.
  EXPECT_NE(text.find("idx_user_asset_nfc_live_unique_id"), std::string::npos) << text;
}

// Each of the searched properties, display id, alias, chip id and holder, has a card of its own,
// so the result shows which condition matched.
TEST_F(NfcOpsTest, FreeTextSearchTable) {
  ASSERT_FALSE(Create("search-disp"));
  ASSERT_FALSE(Create("search-alias"));
  ASSERT_FALSE(Create("search-chip", "AA:BB:CC"));
  ASSERT_FALSE(Create("search-user"));
  ASSERT_FALSE(Create("search-lost"));
  ASSERT_FALSE(Create("search-visit"));
  Rename("search-alias", "Lobby Card");
  ASSERT_FALSE(Assign("search-user", "u-ann", "USER"));
  ASSERT_FALSE(Assign("search-lost", "u-ann", "USER"));
  // A lost card keeps its holder, so a search for the person still finds it unless the status
  // filter leaves it out.
  ASSERT_FALSE(svc_->UpdateNfcStatus(lib::Context(), "search-lost", "loss"));
  ASSERT_FALSE(Assign("search-visit", "v-ann", "VISITOR"));
  // Only the directory's search knows the name: no card carries it.
  people_.AddUser("u-ann", "Ann Person");
  people_.AddUser("u-bob", "Bob Other");
  people_.door.Search("Ann", {"v-ann"});
  // The display id as shown, which includes the offset added to the stored number. A search has to
  // match this form.
  const std::string shown = ByToken("search-disp")->DisplayID;

  struct Case {
    std::string text, status;
    std::set<std::string> want;
  };
  // "lobby" and "bb:cc" are written in lower case and match in part, against "Lobby Card" and
  // "AA:BB:CC". "Ann" is on no card and is found only through the ids the two directories return,
  // and the status then removes the lost card.
  const Case cases[] = {
      {shown, "", {"search-disp"}},
      {"lobby", "", {"search-alias"}},
      {"bb:cc", "", {"search-chip"}},
      {"Ann", "", {"search-user", "search-lost", "search-visit"}},
      {"Ann", "assigned", {"search-user", "search-visit"}},
      {"nothing-like-it", "", {}},
  };
  for (const auto& c : cases) {
    ListNfcRequest r;
    r.SearchCondition = c.text;
    r.Status = c.status;
    EXPECT_EQ(ListedSet(r), c.want) << c.text << " " << c.status;
  }
  // Each text asks each source once for one page of 100.
  auto targets = [](const std::vector<testing_support::PeerRequest>& rs) {
    // A multiset keeps repeated requests, so the counts below can tell one request from two.
    std::multiset<std::string> out;
    for (const auto& r : rs) out.insert(r.target);
    return out;
  };
  // Six cases give six requests to each source. "Ann" is searched in two of them, once with a
  // status and once without, so its target appears twice.
  const auto asked = targets(people_.tovel.Http().Requests());
  EXPECT_EQ(asked.size(), std::size(cases));
  EXPECT_EQ(asked.count("/api/v2/users/search?condition=Ann&page_num=1&page_size=100"), 2u);
  const auto searched = targets(people_.door.Peer().Requests());
  EXPECT_EQ(searched.size(), std::size(cases));
  EXPECT_EQ(searched.count("/api/v2/visitors/search?condition=Ann&page=1&page_size=100"), 2u);
}

// One visitor card is held at s1, one at s2 and one with no site, beside a user's card. Filtering
// visitors by s1 keeps the one at s1 and the one without a site.
TEST_F(NfcOpsTest, SiteAndProvisioningFilters) {
  for (const char* t : {"site-one", "site-two", "site-none", "site-user"}) ASSERT_FALSE(Create(t));
  ASSERT_FALSE(Assign("site-one", "v1", "VISITOR", "s1"));
  ASSERT_FALSE(Assign("site-two", "v2", "VISITOR", "s2"));
  ASSERT_FALSE(Assign("site-none", "v3", "VISITOR"));
  ASSERT_FALSE(Assign("site-user", "u1", "USER"));
  ListNfcRequest r;
  r.SiteID = "s1";
  r.UserType = "VISITOR";
  EXPECT_EQ(ListedSet(r), (std::set<std::string>{"site-one", "site-none"}));
  // For users the site in the request is not applied, so the user's card is listed although it has
  // no site.
  r.UserType = "USER";
  EXPECT_EQ(ListedSet(r), (std::set<std::string>{"site-user"}));

  // Sets the access data status directly on the row, because this card has no QX card id and
  // UpdateNfcAccessData would leave it unchanged.
  ASSERT_TRUE(q_.UserAssetNFC.Where(q_.UserAssetNFC.UniqueId.Eq(Id("site-user")))
                  .UpdateSimple({q_.UserAssetNFC.AccDataStatus.Value("expired")}));
  ListNfcRequest p;
  p.NeedProvision = true;
  EXPECT_EQ(ListedSet(p), (std::set<std::string>{"site-user"}));
  // The provisioning filter itself asks for assigned cards, so together with "pending" no card can
  // match.
  p.Status = "pending";
  EXPECT_TRUE(Listed(p).empty());
}

// Covers a found and an unknown holder for both kinds of subject, then the failure of each
// directory.
TEST_F(NfcOpsTest, UserDetailsAndTheirPlaceholders) {
  for (const char* t : {"det-known", "det-gone", "det-visitor", "det-stranger"}) ASSERT_FALSE(Create(t));
  ASSERT_FALSE(Assign("det-known", "u-known", "USER"));
  ASSERT_FALSE(Assign("det-gone", "u-gone", "USER"));
  ASSERT_FALSE(Assign("det-visitor", "v-1", "VISITOR", "s1"));
  ASSERT_FALSE(Assign("det-stranger", "v-x", "VISITOR"));
  people_.AddUser("u-known", "Known Person");
  people_.door.Add("v-1", "Vera");  // the door-access application names no site

  ListNfcRequest r;
  r.QueryUserDetail = true;
  auto got = svc_->ListNfc(lib::Context(), r);
  ASSERT_TRUE(got) << got.error().Text();
  // Keyed by token, since the checks look at single cards and not at their order.
  std::map<std::string, NfcData> by;
  for (const auto& c : got->Nfcs) by[c.Token] = c;
  EXPECT_EQ(by["det-known"].User->Name, "Known Person");
  EXPECT_EQ(by["det-gone"].User->Name, "Unknown User");
  EXPECT_EQ(by["det-gone"].User->UserId, "u-gone");
  // The card is held at s1 but the visitor record has no site, so the lookup by "v-1+s1" misses
  // and the one by the plain id succeeds.
  EXPECT_EQ(by["det-visitor"].Visitor->FirstName, "Vera");
  EXPECT_EQ(by["det-stranger"].Visitor->FirstName + " " + by["det-stranger"].Visitor->LastName, "Unknown Visitor");
  EXPECT_FALSE(by["det-known"].Visitor);

  // Failed visitors degrade to the placeholder; failed users fail the listing.
  people_.door.Fail(true);
  got = svc_->ListNfc(lib::Context(), r);
  ASSERT_TRUE(got) << got.error().Text();
  for (const auto& c : got->Nfcs)
    if (c.Token == "det-visitor") {
      EXPECT_EQ(c.Visitor->FirstName + " " + c.Visitor->LastName, "Unknown Visitor");
    }
  // The visitor directory is still failing here. The error returned is the user directory's, which
  // is asked first and ends the listing.
  people_.tovel.Peer().AnswerError("user_getUserListByUniqueIds", -32000, "directory down");
  got = svc_->ListNfc(lib::Context(), r);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("directory down"), std::string::npos) << got.error().Text();
}

// Items are saved one after another, each on its own, in contrast to BatchAssignNewNfc, which is
// tested next.
TEST_F(NfcOpsTest, BatchAssignGoesCardByCard) {
  for (const char* t : {"batch-one", "batch-three", "batch-visit"}) ASSERT_FALSE(Create(t));
  // An item without a user renames the card and leaves its state alone; an empty entry in the list
  // is passed over.
  spec::models::BatchAssignNfcParam rename{Item("batch-one", "", "", "Renamed"), std::nullopt};
  ASSERT_FALSE(svc_->BatchAssignNfc(lib::Context(), rename));
  EXPECT_EQ(ByToken("batch-one")->Alias, "Renamed");
  EXPECT_EQ(ByToken("batch-one")->Status, "pending");

  // The second item names an unknown card and stops the batch there: the first card stays assigned
  // and the third is never reached.
  spec::models::BatchAssignNfcParam three{Item("batch-one", "u1", "USER"), Item("no-such-card", "u2", "USER"),
                                          Item("batch-three", "u3", "USER")};
  EXPECT_EQ(Code(svc_->BatchAssignNfc(lib::Context(), three)), "CODE_NOT_EXIST");
  EXPECT_EQ(ByToken("batch-one")->UserID, "u1");
  EXPECT_EQ(ByToken("batch-three")->UserID, "");

  spec::models::BatchAssignNfcParam visit{Item("batch-visit", "v1", "VISITOR", "", "s1")};
  ASSERT_FALSE(svc_->BatchAssignNfc(lib::Context(), visit));
  // Rows writes each assignment row as user/type/site and adds "/deleted" to a deleted one.
  EXPECT_EQ(Rows(Id("batch-visit")), std::vector<std::string>{"v1/VISITOR/s1"});
}

// One refused card undoes the whole batch, while unknown tokens and empty entries are merely
// passed over.
TEST_F(NfcOpsTest, BatchAssignNewIsAllOrNothing) {
  for (const char* t : {"new-one", "new-two", "new-held"}) ASSERT_FALSE(Create(t));
  // This batch takes cards without a live assignment row. The row that creation wrote is therefore
  // removed from two cards, while new-held keeps its row and causes the refusal, although nobody
  // holds it.
  DropRows("new-one");
  DropRows("new-two");
  spec::models::BatchAssignNfcParam all{Item("new-one", "u1", "USER"), Item("new-two", "u2", "USER"),
                                        Item("new-held", "u3", "USER")};
  auto err = svc_->BatchAssignNewNfc(lib::Context(), all);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "nfc already assigned to user");
  // Code 5 is "pending": the first card's new state was undone with the rest, and its only row is
  // the old deleted one.
  EXPECT_EQ(Row("new-one").Status.Int(), 5);
  EXPECT_EQ(Rows(Id("new-one")), std::vector<std::string>{"/USER//deleted"});

  // Empties the recorded events, so the count further down covers just the next batch.
  pub_->Take();
  // Two usable items among an unknown token and an empty entry. The lower-case type "visitor" is
  // stored as "VISITOR", and the given name becomes the card's alias.
  spec::models::BatchAssignNfcParam some{Item("new-one", "u1", "USER"), Item("unknown-token", "u9", "USER"),
                                         std::nullopt, Item("new-two", "v2", "visitor", "Named", "s2")};
  ASSERT_FALSE(svc_->BatchAssignNewNfc(Actor(), some));
  EXPECT_EQ(Rows(Id("new-one")), (std::vector<std::string>{"/USER//deleted", "u1/USER/"}));
  EXPECT_EQ(Rows(Id("new-two")), (std::vector<std::string>{"/USER//deleted", "v2/VISITOR/s2"}));
  EXPECT_EQ(ByToken("new-two")->Alias, "Named");
  EXPECT_EQ(ByToken("new-two")->Status, "assigned");
  // One event and one history record for each card that was assigned; the items passed over leave
  // neither.
  EXPECT_EQ(pub_->Take().size(), 2u);
  auto recs = Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].Action.String(), "register");
  // The record shows the move from "pending" (5) to "assigned" (1).
  EXPECT_EQ(recs[0].FromStatus.Int(), 5);
  EXPECT_EQ(recs[0].ToStatus.Int(), 1);

  // A card named twice takes the later item.
  ASSERT_FALSE(Create("new-twice"));
  DropRows("new-twice");
  spec::models::BatchAssignNfcParam twice{Item("new-twice", "u-first", "USER"), Item("new-twice", "u-later", "USER")};
  ASSERT_FALSE(svc_->BatchAssignNewNfc(lib::Context(), twice));
  EXPECT_EQ(Rows(Id("new-twice")), (std::vector<std::string>{"/USER//deleted", "u-later/USER/"}));
}

// The second batch meets the first held after its row locks, before it
// sets the state: it waits, then finds the row the first wrote.
TEST_F(NfcOpsTest, ConcurrentNewBatchesGiveTheCardOneRow) {
  ASSERT_FALSE(Create("race-new"));
  DropRows("race-new");
  std::atomic<int> refused{0};
  // Either batch may be the one refused, so the lambda accepts that one error text and counts it.
  // Another error fails the test.
  auto batch = [&](int i) {
    spec::models::BatchAssignNfcParam one{Item("race-new", "u" + std::to_string(i), "USER")};
    if (auto err = svc_->BatchAssignNewNfc(lib::Context(), one)) {
      EXPECT_EQ(err.Text(), "nfc already assigned to user");
      ++refused;
    }
  };
  // Holds the first batch at its status update. By then it has its row locks, so the second batch
  // is made to wait for them.
  gate_->Arm("UPDATE \"user_asset_nfc\" SET \"status\"", "");
  EXPECT_TRUE(RaceAtGate([&] { batch(0); }, [&] { batch(1); }));
  EXPECT_EQ(refused.load(), 1);
  // The held batch for u0 wins, and beside the old deleted row there is one new row. Without the
  // locks both batches could have added one.
  EXPECT_EQ(Rows(Id("race-new")), (std::vector<std::string>{"/USER//deleted", "u0/USER/"}));
  EXPECT_EQ(*q_.UserAsset.Where(q_.UserAsset.AssetId.Eq(Id("race-new"))).Count(), 1);
}

// Takes the cards from a holder and checks what must survive: the alias, and a status such as
// "loss" that is not simply "assigned".
TEST_F(NfcOpsTest, BatchUnassignKeepsNamesAndStates) {
  for (const char* t : {"un-held", "un-lost", "un-other"}) ASSERT_FALSE(Create(t));
  Rename("un-held", "Keep me");
  ASSERT_FALSE(Assign("un-held", "u1", "USER"));
  // Held by the same id as un-held but as a visitor, so the call has to match on the id and not on
  // the user type.
  ASSERT_FALSE(Assign("un-lost", "u1", "VISITOR", "s1"));
  ASSERT_FALSE(svc_->UpdateNfcStatus(lib::Context(), "un-lost", "loss"));
  ASSERT_FALSE(Assign("un-other", "u2", "USER"));
  pub_->Take();
  ASSERT_FALSE(svc_->BatchDeassignNfcByUserIds(lib::Context(), {"u1"}));
  EXPECT_EQ(ByToken("un-held")->Status, "pending");
  EXPECT_EQ(ByToken("un-held")->Alias, "Keep me");
  // The lost card stays lost (3) although its holder, type and site are emptied; the assigned card
  // above went back to "pending".
  EXPECT_EQ(Row("un-lost").Status.Int(), 3);
  EXPECT_EQ(Rows(Id("un-lost")), std::vector<std::string>{"//"});
  EXPECT_EQ(ByToken("un-other")->UserID, "u2");
  auto events = pub_->Take();
  // One event for each of the two cards, and no history record for either.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].topic, "nfc_update");
  EXPECT_TRUE(Records().empty());

  // An id that holds no card is not an error, unlike the malformed ids below.
  ASSERT_FALSE(svc_->BatchDeassignNfcByUserIds(lib::Context(), {"nobody"}));
  // An empty or "0" id refuses the whole batch and changes nothing.
  for (const std::vector<std::string>& ids : {std::vector<std::string>{""}, std::vector<std::string>{"u2", "0"}}) {
    auto err = svc_->BatchDeassignNfcByUserIds(lib::Context(), ids);
    ASSERT_TRUE(err);
    EXPECT_EQ(Code(err), "CODE_PARAMS_INVALID");
  }
  EXPECT_EQ(ByToken("un-other")->UserID, "u2");
  EXPECT_EQ(Row("un-lost").Status.Int(), 3);
  // An empty list of cards is accepted and publishes nothing. The check after it also covers the
  // refused batches above, which must not have published either.
  ASSERT_FALSE(svc_->BatchDeassignNfcByAssetIds(lib::Context(), {}));
  EXPECT_TRUE(pub_->Take().empty());
  ASSERT_FALSE(svc_->BatchDeassignNfcByAssetIds(lib::Context(), {Id("un-other")}));
  EXPECT_EQ(ByToken("un-other")->Status, "pending");
}

TEST_F(NfcOpsTest, StatusTable) {
  struct Case {
    std::string status;
    int64_t code;
    std::string rows;
  };
  // Gives for each status its stored code and the assignment row that remains. "pending" empties
  // the whole row, "deleted" keeps the site, and the others keep the holder. An empty status is
  // stored as 0 and also keeps the holder.
  const Case cases[] = {
      {"assigned", 1, "v1/VISITOR/s1"}, {"disabled", 4, "v1/VISITOR/s1"}, {"loss", 3, "v1/VISITOR/s1"},
      {"pending", 5, "//"},             {"deleted", 2, "//s1"},           {"", 0, "v1/VISITOR/s1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh card for each case, so that no case starts from the state another one left behind.
    const std::string token = "status-card-" + std::to_string(n++);
    ASSERT_FALSE(Create(token));
    ASSERT_FALSE(Assign(token, "v1", "VISITOR", "s1"));
    ASSERT_FALSE(svc_->UpdateNfcStatus(lib::Context(), token, c.status)) << c.status;
    EXPECT_EQ(Row(token).Status.Int(), c.code) << c.status;
    EXPECT_EQ(Rows(Id(token)), std::vector<std::string>{c.rows}) << c.status;
  }
  EXPECT_EQ(Code(svc_->UpdateNfcStatus(lib::Context(), "no-such-card", "disabled")), "CODE_NOT_EXIST");

  ASSERT_FALSE(Create("status-seam"));
  ASSERT_FALSE(Assign("status-seam", "u1", "USER"));
  // Refuses the second statement of the transaction. The closing quote in the needle keeps it from
  // matching the update of user_asset_nfc, which has to run first so that its rollback can be
  // seen.
  seam_->Arm("UPDATE \"user_asset\"");
  EXPECT_TRUE(svc_->UpdateNfcStatus(lib::Context(), "status-seam", "deleted"));
  // The status is still 1, "assigned", and the holder is still there, so both writes were undone
  // together.
  EXPECT_EQ(Row("status-seam").Status.Int(), 1);
  EXPECT_EQ(Rows(Id("status-seam")), std::vector<std::string>{"u1/USER/"});
}

// Three of the four cards each fail one precondition for access data; acc-qx meets them and
// carries the rest of the table.
TEST_F(NfcOpsTest, AccessDataTable) {
  CreateNfcRequest qx;
  qx.Token = "acc-qx";
  qx.QxCardID = "QX1";
  ASSERT_FALSE(svc_->CreateNfc(lib::Context(), qx));
  ASSERT_FALSE(Assign("acc-qx", "u1", "USER"));
  ASSERT_FALSE(Create("acc-plain"));
  ASSERT_FALSE(Assign("acc-plain", "u1", "USER"));
  // The request is reused with a new token, so this card and the next have the same QX card id as
  // acc-qx and differ from it in having no holder.
  qx.Token = "acc-free";
  ASSERT_FALSE(svc_->CreateNfc(lib::Context(), qx));
  qx.Token = "acc-rowless";
  ASSERT_FALSE(svc_->CreateNfc(lib::Context(), qx));
  DropRows("acc-rowless");

  // The stored access data and its status, joined by a slash; "/" alone means both are empty.
  auto state = [&](const std::string& token) {
    auto row = Row(token);
    return row.AccData.String() + "/" + row.AccDataStatus;
  };
  struct Case {
    std::string token, data, status, want;
  };
  // The acc-qx cases build on each other, so their order matters. From d2/invalid, sending d3 with
  // "expired" stores d3 but keeps "invalid". Sending d3 again with "" then clears the status, and
  // only after that can d4 bring "expired".
  const Case cases[] = {
      {"acc-plain", "d1", "expired", "/"},   // no QX card id
      {"acc-free", "d1", "expired", "/"},    // no holder
      {"acc-rowless", "d1", "expired", "/"}, // no assignment row
      {"acc-qx", "d1", "expired", "d1/expired"},
      {"acc-qx", "d1", "invalid", "d1/expired"},  // same data: status kept
      {"acc-qx", "d1", "", "d1/"},                // same data, empty status: cleared
      {"acc-qx", "d2", "invalid", "d2/invalid"},
      {"acc-qx", "d3", "expired", "d3/invalid"},  // red stays red
      {"acc-qx", "d3", "", "d3/"},
      {"acc-qx", "d4", "expired", "d4/expired"},
      {"acc-qx", "d5", "invalid", "d5/invalid"},  // yellow to red replaces both
  };
  for (const auto& c : cases) {
    spec::models::UpdateAccDataRequest r;
    r.AccData = c.data;
    r.Status = c.status;
    ASSERT_FALSE(svc_->UpdateNfcAccessData(lib::Context(), c.token, r)) << c.token << " " << c.data;
    EXPECT_EQ(state(c.token), c.want) << c.token << " " << c.data << " " << c.status;
  }
  EXPECT_EQ(Code(svc_->UpdateNfcAccessData(lib::Context(), "no-such-card", {})), "CODE_NOT_EXIST");

  // The card is still held by u1 at this point; clearing works regardless and empties both
  // columns.
  ASSERT_FALSE(svc_->ClearAccDataStatusByNoUser(lib::Context(), "acc-qx", ""));
  EXPECT_EQ(state("acc-qx"), "/");
  // A card without a QX card id is passed over with success, whereas an unknown token below is an
  // error.
  ASSERT_FALSE(svc_->ClearAccDataStatusByNoUser(lib::Context(), "acc-plain", ""));
  auto gone = svc_->ClearAccDataStatusByNoUser(lib::Context(), "no-such-card", "");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone.Text(), "nfc not found");
}

// Two cards wait for provisioning and one is provisioned by its chip id in lower case. The other
// must keep its flag, which shows that the update is limited to the matching card.
TEST_F(NfcOpsTest, ProvisionByNfcIdInAnyCase) {
  CreateNfcRequest r;
  r.Token = "prov-one";
  r.PlainToken = "clear-one";
  r.NfcID = "AB:CD";
  r.NeedProvision = true;
  ASSERT_FALSE(svc_->CreateNfc(lib::Context(), r));
  r.Token = "prov-other";
  r.NfcID = "EF:01";
  ASSERT_FALSE(svc_->CreateNfc(lib::Context(), r));
  ASSERT_FALSE(svc_->ProvisionNfc(lib::Context(), "ab:cd"));
  EXPECT_FALSE(Row("prov-one").NeedProvision);
  EXPECT_EQ(Row("prov-one").PlainToken.String(), "");
  EXPECT_TRUE(Row("prov-other").NeedProvision);
  // A chip id that no card has is accepted without an error.
  ASSERT_FALSE(svc_->ProvisionNfc(lib::Context(), "none"));
}

// Covers the type and status filters alone and together, and the difference between the status
// "deleted" and a card that was really deleted.
TEST_F(NfcOpsTest, CountsByTypeAndStatus) {
  CreateNfcRequest qx;
  qx.Token = "count-qx-1";
  qx.QxCardID = "Q1";
  ASSERT_FALSE(svc_->CreateNfc(lib::Context(), qx));
  qx.Token = "count-qx-2";
  qx.QxCardID = "Q2";
  ASSERT_FALSE(svc_->CreateNfc(lib::Context(), qx));
  ASSERT_FALSE(Assign("count-qx-2", "u1", "USER"));
  ASSERT_FALSE(Create("count-id-1"));
  ASSERT_FALSE(Create("count-id-2"));
  // Only sets the status, so the card is still counted. DeleteNfc below removes count-gone from
  // the counts altogether.
  ASSERT_FALSE(svc_->UpdateNfcStatus(lib::Context(), "count-id-2", "deleted"));
  ASSERT_FALSE(Create("count-gone"));
  ASSERT_FALSE(svc_->DeleteNfc(lib::Context(), "count-gone", {}));
  struct Case {
    std::optional<std::string> type, status;
    int64_t want;
  };
  // Four cards remain, two of each type. Pending are count-qx-1 and count-id-1, since count-qx-2
  // is assigned and count-id-2 has the status "deleted".
  const Case cases[] = {{{}, {}, 4},         {"qx_card", {}, 2},        {"id_card", {}, 2},
                        {{}, "pending", 2},  {"qx_card", "pending", 1}, {{}, "deleted", 1}};
  for (const auto& c : cases) {
    ops::CountNfcCardsParams p;
    p.CardType = c.type;
    p.Status = c.status;
    auto n = svc_->CountNfcsCards(lib::Context(), p);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, c.want) << c.type.value_or("-") << " " << c.status.value_or("-");
  }
  ops::CountNfcCardsParams bad;
  bad.CardType = "bogus";
  seam_->Arm("SELECT");  // any statement would give the seam's error instead
  auto n = svc_->CountNfcsCards(lib::Context(), bad);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "invalid card type");
  // Disarms the seam, which no statement has set off because the bad type was refused before the
  // database was asked.
  seam_->Arm("");
}

// Records three events for one card and checks who is shown as subject and operator, then what
// happens to the history of deleted and unknown cards.
TEST_F(NfcOpsTest, HistoryResolvesPeopleNewestFirst) {
  ASSERT_FALSE(Create("hist-card"));
  auto record = [&](const std::string& token, const std::string& action, const std::string& user,
                    const std::string& op, const std::string& type, const std::string& to) {
    return Record(*svc_, token, action, user, op, type, to);
  };
  ASSERT_FALSE(record("hist-card", "add", "u-known", "op-admin", "USER", "assigned"));
  ASSERT_FALSE(record("hist-card", "register", "v-1", "u-known", "VISITOR", ""));
  ASSERT_FALSE(record("hist-card", "update", "", "nobody", "USER", "pending"));
  people_.AddUser("u-known", "Known Person");
  people_.door.Add("v-1", "Vera", "Visit");
  // Clears the door peer's recorded requests, so that the count at the end covers the history call
  // alone.
  people_.door.Peer().Reset();

  auto got = svc_->GetNfcRecords(lib::Context(), "hist-card");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 3u);
  const auto& newest = (*got)[0];
  EXPECT_EQ(newest.Action, "update");
  // The record has no user id, so no subject is shown, while the unknown operator id still gets
  // the placeholder.
  EXPECT_FALSE(newest.UserInfo);
  EXPECT_EQ(newest.OperatorInfo->Name, "Unknown User");
  EXPECT_EQ(newest.FromStatus, "non");
  const auto& visit = (*got)[1];
  ASSERT_TRUE(visit.VisitorInfo);
  EXPECT_EQ(visit.VisitorInfo->FirstName, "Vera");
  EXPECT_FALSE(visit.UserInfo);
  EXPECT_EQ(visit.OperatorInfo->Name, "Known Person");
  // This record was stored with an empty target status, which comes back as "non", just like the
  // unknown name in FromStatus.
  EXPECT_EQ(visit.ToStatus, "non");
  const auto& oldest = (*got)[2];
  EXPECT_EQ(oldest.UserInfo->Name, "Known Person");
  EXPECT_EQ(oldest.ToStatus, "assigned");
  EXPECT_EQ(oldest.Token, "hist-card");
  // Admins count only in Brellin mode: here the standard mode's user
  // service, whose admin look-up would fail the history, is not asked.
  EXPECT_EQ(oldest.OperatorInfo->Name, "Unknown User");
  // One batch look-up of users and one of visitors for all three records.
  EXPECT_EQ(people_.tovel.Count("user_getUserListByUniqueIds"), 1u);
  EXPECT_EQ(people_.door.Peer().Requests().size(), 1u);

  // A record can still be written for a deleted card, but its history can no longer be read. A
  // token that was never stored is refused already when recording.
  ASSERT_FALSE(Create("hist-gone"));
  ASSERT_FALSE(svc_->DeleteNfc(lib::Context(), "hist-gone", {}));
  ASSERT_FALSE(record("hist-gone", "delete", "u-known", "op", "USER", "deleted"));
  auto gone = svc_->GetNfcRecords(lib::Context(), "hist-gone");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(lib::Is(gone.error(), data::query::ErrRecordNotFound()));
  EXPECT_TRUE(record("never-stored", "add", "u", "op", "USER", ""));
}

TEST_F(NfcOpsTest, HistoryInBrellinModeResolvesAdminsBeforeUsers) {
  namespace bs = service::brellin_service;
  // Stands in for the hub and answers the user, admin and visitor lookups with fixed lists.
  testing_support::FakeVyrne hub;
  // op-admin is returned here as a user too, so the test can show which of the two answers is
  // used.
  hub.Rpc("user_getUserListByUniqueIds",
          {.result = R"([{"unique_id":"u-known","full_name":"Known Person"},)"
                     R"({"unique_id":"op-admin","full_name":"Also A User"}])"});
  hub.Rpc("admin_listAdminsBySsoIds", {.result = R"([{"id":"op-admin","displayName":"The Admin","avatar":"a.png"},)"
                                                 R"({"id":"op-blank"}])"});
  hub.Rpc("visitor_listByQueries", {.result = R"([{"unique_id":"v-1","first_name":"Vera","last_name":"Visit"}])"});
  const bs::api::VyrneRpcOptions rpc{.Endpoint = hub.RpcEndpoint()};
  auto brellin = bs::NewBrellinService(bs::api::NewVyrneDeviceAPI({.BaseURL = hub.Base()}),
                                       bs::api::NewVyrneUserAPI(rpc), bs::api::NewVyrneVisitorAPI(rpc));
  auto props = std::make_shared<wrapper::prop::PropsImpl>();
  props->Set(wrapper::prop::keys::kUserAssetServe, "brellin");
  auto users = user_service::UserServiceProvider(brellin, nullptr, nullptr, nullptr, props);
  ASSERT_TRUE(users);
  // The card service takes its mode from the process-wide properties when it is built.
  struct ServeMode {
    // Remembers the former mode and puts it back in the destructor, so that a failed ASSERT, which
    // leaves the test early, does not change the mode for later tests.
    std::string before = wrapper::prop::Get()->GetString(wrapper::prop::keys::kUserAssetServe);
    ServeMode() { wrapper::prop::Get()->Set(wrapper::prop::keys::kUserAssetServe, "brellin"); }
    ~ServeMode() { wrapper::prop::Get()->Set(wrapper::prop::keys::kUserAssetServe, before); }
  } mode;
  // Built while the mode is set and over the fixture's own database handle, so it sees the card
  // that the fixture's service creates below.
  auto hubSvc = NewNfcService(*users, pub_, nullptr, nullptr, std::make_shared<NfcRegistry>(), nullptr, q_);

  ASSERT_FALSE(Create("hist-hub"));
  ASSERT_FALSE(Record(*hubSvc, "hist-hub", "add", "u-known", "op-admin", "USER", "assigned"));
  ASSERT_FALSE(Record(*hubSvc, "hist-hub", "register", "v-1", "op-blank", "VISITOR", ""));
  ASSERT_FALSE(Record(*hubSvc, "hist-hub", "update", "op-admin", "u-known", "USER", ""));
  ASSERT_FALSE(Record(*hubSvc, "hist-hub", "update", "", "nobody", "USER", ""));
  auto got = hubSvc->GetNfcRecords(lib::Context(), "hist-hub");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 4u);
  // Newest first: an id known nowhere is "Unknown User".
  EXPECT_FALSE((*got)[0].UserInfo);
  EXPECT_EQ((*got)[0].OperatorInfo->Name, "Unknown User");
  // An admin wins over a user of the same id; a user still resolves as one.
  ASSERT_TRUE((*got)[1].UserInfo);
  EXPECT_EQ((*got)[1].UserInfo->Name, "The Admin");
  EXPECT_EQ((*got)[1].UserInfo->SsoID, "op-admin");
  // A person resolved as an admin is identified by the SSO id and has an empty user id; a person
  // resolved as a user has the user id filled.
  EXPECT_EQ((*got)[1].UserInfo->UserID, "");
  EXPECT_EQ((*got)[1].OperatorInfo->Name, "Known Person");
  EXPECT_EQ((*got)[1].OperatorInfo->UserID, "u-known");
  // A visitor takes visitor_info; an admin without any name gets one blank.
  ASSERT_TRUE((*got)[2].VisitorInfo);
  EXPECT_EQ((*got)[2].VisitorInfo->FirstName, "Vera");
  EXPECT_FALSE((*got)[2].UserInfo);
  EXPECT_EQ((*got)[2].OperatorInfo->Name, " ");
  EXPECT_EQ((*got)[3].UserInfo->Name, "Known Person");
  EXPECT_EQ((*got)[3].OperatorInfo->Name, "The Admin");
  EXPECT_EQ((*got)[3].OperatorInfo->Avatar, "a.png");

  // One admin look-up with the distinct ids in the order the records name them.
  std::vector<std::string> adminCalls;
  for (const auto& c : hub.RpcCalls())
    if (c.method == "admin_listAdminsBySsoIds") adminCalls.push_back(c.params);
  // Read from the newest record back, each giving its subject and then its operator: "" and
  // nobody, op-admin and u-known, v-1 and op-blank. The oldest record names u-known and op-admin,
  // which are already in the list. The empty subject id is sent as well.
  EXPECT_EQ(adminCalls, std::vector<std::string>{R"([["","nobody","op-admin","u-known","v-1","op-blank"]])"});
  // A failed admin look-up fails the history.
  hub.Rpc("admin_listAdminsBySsoIds", {.error = R"({"code":-32000,"message":"hub down"})"});
  EXPECT_FALSE(hubSvc->GetNfcRecords(lib::Context(), "hist-hub"));
}

// Two cards share the prefix "ABCDEF" but have different holders, and u1 also holds a card with
// another prefix. So the prefix and the user can each be seen to narrow the update.
TEST_F(NfcOpsTest, LastActivityByTokenPrefixAndUser) {
  for (const char* t : {"ABCDEF01x", "ABCDEF02y", "ZZZZZZ03z"}) ASSERT_FALSE(Create(t));
  ASSERT_FALSE(Assign("ABCDEF01x", "u1", "USER"));
  ASSERT_FALSE(Assign("ABCDEF02y", "u2", "USER"));
  ASSERT_FALSE(Assign("ZZZZZZ03z", "u1", "USER"));
  // The three cards' activity values in one string, in the order the cards were created.
  auto at = [&] {
    return std::to_string(Row("ABCDEF01x").LastActivity) + " " + std::to_string(Row("ABCDEF02y").LastActivity) +
           " " + std::to_string(Row("ZZZZZZ03z").LastActivity);
  };
  auto set = [&](std::optional<std::string> token, std::optional<std::string> prefix, std::optional<std::string> user,
                 int64_t when) {
    model::bo::nfc_bo::UpdateNfcLastActivityParams p;
    p.Token = std::move(token);
    p.TokenPrefix = std::move(prefix);
    p.UserId = std::move(user);
    p.LastActivity = when;
    return svc_->UpdateNfcLastActivity(lib::Context(), p);
  };
  // Three updates that widen: one card by its token, then u1's cards with the prefix, then both
  // cards with the prefix, which leaves 3 on each of them.
  ASSERT_FALSE(set("ABCDEF01x", {}, {}, 1));
  ASSERT_FALSE(set({}, "ABCDEF", "u1", 2));
  ASSERT_FALSE(set({}, "ABCDEF", {}, 3));
  // Compares the first two values only; the third card was not updated, and its starting value is
  // not assumed here.
  EXPECT_EQ(at().substr(0, 4), "3 3 ");
  const std::string before = at();
  // Four requests that succeed and change nothing: an unknown prefix, a user without cards, a
  // prefix longer than the token, and a user given without a prefix.
  ASSERT_FALSE(set({}, "NOPE", {}, 4));
  ASSERT_FALSE(set({}, "ABCDEF", "u-without-cards", 5));
  ASSERT_FALSE(set({}, "ABCDEF01xLONGER", {}, 6));
  ASSERT_FALSE(set({}, {}, "u1", 7));
  EXPECT_EQ(at(), before);
  // A full token, unlike a prefix, has to name an existing card.
  EXPECT_TRUE(set("no-such-card", {}, {}, 8));

  // The prefix with a user leaves that user's other cards and other users' cards.
  ASSERT_FALSE(set({}, "ABCDEF", "u2", 9));
  EXPECT_EQ(Row("ABCDEF02y").LastActivity, 9);
  EXPECT_EQ(Row("ABCDEF01x").LastActivity, 3);
}

// Checks the token's form, 36 upper-case hex digits ending in "FFEE", and that two calls give
// different tokens.
TEST_F(NfcOpsTest, QxCardTokens) {
  auto a = svc_->GenerateQXCardToken(lib::Context());
  auto b = svc_->GenerateQXCardToken(lib::Context());
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  ASSERT_EQ(a->size(), 36u);
  EXPECT_TRUE(a->ends_with("FFEE"));
  EXPECT_TRUE(std::all_of(a->begin(), a->end(), [](char c) { return std::isdigit(c) || (c >= 'A' && c <= 'F'); }));
  // The step from random input to token is fixed, so a known input can be compared exactly. A
  // failed random source is passed on as a failure instead of giving a token.
  EXPECT_EQ(*detail::QXCardTokenOf(std::string("x")), "9DD4E461268C8034F5C8564E155C67A6FFEE");
  EXPECT_FALSE(detail::QXCardTokenOf(lib::Fail(lib::NewError("no randomness"))));
}

// Runs the operations that handle tokens and access data, on both their successful and failing
// paths, and looks for the clear values in the log afterwards.
TEST_F(NfcOpsTest, NoSecretInClearInTheLogs) {
  const std::string token = "SecretCardToken42";
  CreateNfcRequest qx;
  qx.Token = token;
  qx.PlainToken = "SecretPlainToken43";
  qx.QxCardID = "QX9";
  ASSERT_FALSE(svc_->CreateNfc(lib::Context(), qx));
  ASSERT_FALSE(Assign(token, "u1", "USER"));
  // Drops what the setup logged, so the search below covers the operations from here on.
  logs_.Clear();
  ListNfcRequest r;
  r.Token = token;
  r.Tokens = {token, "OtherSecretToken44"};
  r.IncludeAccData = true;
  EXPECT_EQ(Listed(r).size(), 1u);
  spec::models::UpdateAccDataRequest acc;
  acc.AccData = "SecretAccData45";
  acc.Status = "expired";
  ASSERT_FALSE(svc_->UpdateNfcAccessData(lib::Context(), token, acc));
  ASSERT_FALSE(svc_->UpdateNfcStatus(lib::Context(), token, "disabled"));
  // Both items are unusable, one without a user and one with an unknown token, so the batch
  // succeeds without assigning anything and still has something to log.
  spec::models::BatchAssignNfcParam bad{Item("OtherSecretToken44", "", "USER"), Item("OtherSecretToken44", "u", "USER")};
  ASSERT_FALSE(svc_->BatchAssignNewNfc(lib::Context(), bad));
  spec::models::CreateNfcRecordRequest rec;
  rec.Token = token;
  rec.Action = "update";
  rec.UserID = "u1";
  rec.OperatorID = "op";
  ASSERT_FALSE(svc_->CreateNfcRecord(lib::Context(), rec));
  EXPECT_TRUE(svc_->UpdateNfcStatus(lib::Context(), "OtherSecretToken44", "loss"));
  ASSERT_FALSE(svc_->ClearAccDataStatusByNoUser(lib::Context(), token, ""));
  // These lines must be present, because a log that stayed empty would pass the search for secrets
  // without showing anything.
  EXPECT_TRUE(logs_.Has("list nfc with params"));
  EXPECT_TRUE(logs_.Has("invalid batch assign item"));
  for (const auto& m : logs_.Messages())
    for (const char* secret : {"SecretCardToken42", "SecretPlainToken43", "OtherSecretToken44", "SecretAccData45"})
      EXPECT_EQ(m.find(secret), std::string::npos) << m;
}

}  // namespace nfc_service_test
}  // namespace service::nfc_service
