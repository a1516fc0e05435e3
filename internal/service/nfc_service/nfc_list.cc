// The card listing: filters, free-text search, sorting, paging and the
// holders' details; and the cards of one subject.
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "internal/service/nfc_service/nfc_service_impl.h"
#include "internal/service/user_service/user_service.h"

namespace service::nfc_service::detail {
namespace {

using data::query::Do;
using data::query::OrderExpr;
using data::query::Raw;

// How many users and visitors a free-text search asks the directory for.
constexpr int64_t kSearchPageSize = 100;

// UPPER(column) LIKE %UPPER(value)%; wildcards in the value act as wildcards.
Expr upperContains(const data::query::Field& f, const std::string& value) {
  // The value travels as a bound argument, never as SQL text. For example "bb:cc" is bound as
  // "%BB:CC%" and finds "AA:BB:CC".
  return Raw("UPPER(" + f.Qualified() + ") LIKE $?", {"%" + lib::UpperAscii(value) + "%"});
}

// The request for a log line: no token form.
std::string listForLog(model::bo::nfc_bo::ListNfcRequest r) {
  // Token and Tokens are left out on purpose. A new request field that carries a token or access
  // data must not be added to this line either.
  lib::records::JsonWriter w;
  w.BeginObject();
  auto str = [&](std::string_view k, const std::string& v) {
    w.Key(k);
    w.String(v);
  };
  auto flag = [&](std::string_view k, bool v) {
    w.Key(k);
    w.Bool(v);
  };
  auto num = [&](std::string_view k, int64_t v) {
    w.Key(k);
    w.Int(v);
  };
  auto list = [&](std::string_view k, const std::vector<std::string>& v) {
    w.Key(k);
    w.BeginArray();
    for (const auto& s : v) w.String(s);
    w.EndArray();
  };
  flag("query_user_detail", r.QueryUserDetail);
  str("alias", r.Alias);
  str("card_type", r.CardType);
  str("display_id", r.DisplayID);
  // Optional fields are written only when set, so the line tells an absent value from an empty or
  // false one.
  if (r.EnablePagination) flag("enable_pagination", *r.EnablePagination);
  flag("include_acc_data", r.IncludeAccData);
  flag("need_provision", r.NeedProvision);
  str("nfc_id", r.NfcID);
  flag("only_disable", r.OnlyDisable);
  num("page", r.Page);
  str("search_condition", r.SearchCondition);
  num("size", r.Size);
  if (r.SortBy) str("sort_by", *r.SortBy);
  if (r.SortOrder) str("sort_order", *r.SortOrder);
  str("status", r.Status);
  str("qx_card_id", r.QxCardID);
  list("unique_ids", r.UniqueIds);
  str("user_id", r.UserID);
  list("user_ids", r.UserIds);
  str("user_type", r.UserType);
  if (r.SiteID) str("site_id", *r.SiteID);
  list("nfc_ids", r.NfcIds);
  w.EndObject();
  auto text = w.Finish();
  return text ? *text : text.error().Text();
}

// The listing's total. Unless a condition names the assignment rows, it is
// counted without joining them: each live card counts once, and once more for
// every live assignment row of it beyond the first, as the joined rows do.
// Both parts are read from indexes, where the join read every card and every
// assignment row.
lib::Result<int64_t> countListed(const data::query::Query& q, const Do<UserAssetNfcData>& d) {
  // An error held by the query's conditions must come out before their SQL text and arguments are
  // used below.
  if (auto err = d.CondError()) return lib::Fail(err);
  const Expr cond = d.BeCond();
  const auto& nfc = q.UserAssetNFC;
  const auto& ua = q.UserAsset;
  // The quoted table of a qualified column.
  auto tableOf = [](const data::query::Field& f) { return f.Qualified().substr(0, f.Qualified().rfind('.')); };
  const std::string assignments = tableOf(ua.AssetId);
  // A condition on the assignment table needs the join, so the ordinary count is used. The dot in
  // the needle keeps the card table, whose name begins with the same letters, from matching.
  if (cond.sql.find(assignments + ".") != std::string::npos) return d.Count();
  const std::string cards = tableOf(nfc.UniqueId);
  // This SQL is put together by hand, so the test for live cards has to be written out. The
  // parentheses keep an OR inside the conditions from escaping that test.
  const std::string where =
      " WHERE " + nfc.DeletedAt.Qualified() + " IS NULL" + (cond.sql.empty() ? "" : " AND (" + cond.sql + ")");
  const std::string asset = lib::pg::QuoteIdent(ua.AssetId.ColumnName());
  // Four live cards, one of them with two live assignment rows, give 4 + (2 - 1) = 5. COALESCE
  // covers the case where no card has a second row, since a sum over no rows is NULL. The join to
  // the cards drops the extra rows of deleted or filtered-out cards.
  Expr e{"SELECT ((SELECT count(*) FROM " + cards + where + ") + (SELECT COALESCE(sum(extra.k - 1), 0) FROM (SELECT " +
             asset + ", count(*) AS k FROM " + assignments + " WHERE " +
             lib::pg::QuoteIdent(ua.DeletedAt.ColumnName()) + " IS NULL GROUP BY " + asset +
             " HAVING count(*) > 1) extra JOIN " + cards + " ON " + nfc.UniqueId.Qualified() + " = extra." + asset +
             where + "))::bigint",
         cond.args};
  // The conditions appear twice in the statement, so their arguments are needed twice, in the same
  // order.
  e.args.insert(e.args.end(), cond.args.begin(), cond.args.end());
  auto r = d.UnderlyingDB()->Exec(d.GetContext(), data::query::Number(e.sql), e.args, data::query::kPlainRead);
  if (!r) return lib::Fail(r.error());
  return r->Int64(0, 0);
}

}  // namespace

// Runs in a fixed order: filters, sort keys, total, page window, rows, then the holders' details.
// The total must be known before the window, because the window is cut to the rows that exist.
lib::Result<model::bo::nfc_bo::ListNfcResult> NfcServiceImpl::ListNfc(const lib::Context& ctx,
                                                                      const model::bo::nfc_bo::ListNfcRequest& req) {
  // The line copies and writes out the whole request: only when it is shown.
  if (l_->Enabled(lib::log::Level::kDebug)) l_->Debugf("list nfc with params: %v", listForLog(req));
  const auto& nfc = q_.UserAssetNFC;
  // The alias, compared in upper case, is the first sort key; applySorting adds the second, which
  // decides between cards with equal aliases.
  auto d = data::query::UserAssetNfcDataDo(q_.db.get()).WithContext(ctx).Order(OrderExpr{"UPPER(" + nfc.Alias_.Qualified() + ")"});
  d = applyFilters(ctx, std::move(d), req);
  d = applySorting(std::move(d), req);

  // Unpaged, the rows read are the rows counted: one statement gives both,
  // and its failure is the count's.
  const bool paged = req.EnablePagination.value_or(false);
  pkg::helper::PageResult paging;
  if (paged) {
    // Counted before Offset and Limit are set, so the total covers the whole filtered listing and
    // not one page.
    auto total = countListed(q_, d);
    if (!total) {
      l_->Warnf("failed to get total count: %v", total.error());
      return lib::Fail(total.error());
    }
    // With 45 cards, page 3 of size 20 gives offset 40 and 5 rows. A page past the end gives 0
    // rows and is not an error.
    paging = pkg::helper::GetPageParams(req.Page, req.Size, *total);
    d = std::move(d).Offset(paging.offset).Limit(paging.rows);
  }
  // Each row becomes its answer as it is read: no list of the full rows is
  // kept beside the answer.
  model::bo::nfc_bo::ListNfcResult out;
  // The first callback turns a row into its answer; the second takes the row count and reserves
  // the space for it.
  auto readErr = d.Each(
      [&](UserAssetNfcData& row) { out.Nfcs.push_back(buildNfcResponse(std::move(row), req.IncludeAccData, false)); },
      [&](size_t n) { out.Nfcs.reserve(n); });
  if (readErr) {
    if (paged)
      l_->Warnf("failed to list nfcs: %v", readErr);
    else
      l_->Warnf("failed to get total count: %v", readErr);
    return lib::Fail(readErr);
  }
  // The page numbers still follow the request although every row is returned: page 3 of size 20
  // over 5 cards is answered as page 3 with 0 rows of 5, beside all 5 cards.
  if (!paged) paging = pkg::helper::GetPageParams(req.Page, req.Size, static_cast<int64_t>(out.Nfcs.size()));
  out.Page = paging.page;
  if (req.QueryUserDetail) {
    lib::Error err;
    addUserDetails(ctx, out.Nfcs, err);
    if (err) return lib::Fail(err);
  }
  return out;
}

// Each filled request field adds a condition and the conditions are joined by AND, so fields that
// contradict each other give an empty listing. Empty fields add nothing.
Do<UserAssetNfcData> NfcServiceImpl::applyFilters(const lib::Context& ctx, Do<UserAssetNfcData> d,
                                                  const model::bo::nfc_bo::ListNfcRequest& req) {
  const auto& nfc = q_.UserAssetNFC;
  const auto& ua = q_.UserAsset;
  if (!req.Status.empty()) d = std::move(d).Where(nfc.Status.Eq(data::model::NFCStatusStr(req.Status).Int()));
  if (!req.UserType.empty()) d = std::move(d).Where(ua.UserType.Eq(req.UserType));
  if (req.SiteID && !req.SiteID->empty() && req.UserType == "VISITOR") {
    // Cards held at that site, or held with no site at all.
    auto ids = ua.WithContext(ctx)
                   .Where(Raw("COALESCE(" + ua.Metadata.Qualified() + " ->> 'site_id', '') IN ($?, '')", {*req.SiteID}))
                   .Pluck(ua.AssetId);
    // A failed site lookup is logged and the listing goes on without the site condition.
    if (!ids)
      l_->Warnf("failed to query site_id from metadata: %v", ids.error());
    else
      d = std::move(d).Where(nfc.UniqueId.In(*ids));
  }
  if (!req.Token.empty()) d = std::move(d).Where(cipherEq(nfc.Token, req.Token));
  if (!req.Tokens.empty()) d = std::move(d).Where(cipherIn(nfc.Token, req.Tokens));
  if (!req.NfcIds.empty()) d = std::move(d).Where(nfc.NfcID.In(req.NfcIds));
  if (!req.UniqueIds.empty()) d = std::move(d).Where(nfc.UniqueId.In(req.UniqueIds));
  if (!req.UserID.empty()) d = std::move(d).Where(ua.UserID.Eq(req.UserID));
  // The card type is told from the QX card id: present for "qx_card", empty for "id_card". Another
  // value adds no condition.
  if (req.CardType == "qx_card") d = std::move(d).Where(nfc.QxCardID.Neq(""));
  if (req.CardType == "id_card") d = std::move(d).Where(nfc.QxCardID.Eq(""));
  if (!req.UserIds.empty()) d = std::move(d).Where(ua.UserID.In(req.UserIds));
  // Answered from the access data's status on assigned cards, not from the card's own
  // NeedProvision column.
  if (req.NeedProvision)
    d = std::move(d).Where(nfc.AccDataStatus.In({"expired", "invalid"}),
                           nfc.Status.Eq(data::model::NFCStatusAssigned.Int()));
  if (!req.Alias.empty()) d = std::move(d).Where(upperContains(nfc.Alias_, req.Alias));
  if (!req.QxCardID.empty()) d = std::move(d).Where(nfc.QxCardID.Eq(req.QxCardID));
  // The text may match the display id, alias, chip id or holder. These alternatives form one OR,
  // which is then joined by AND with the other filters, so "Ann" with status "assigned" leaves out
  // Ann's lost card.
  if (!req.SearchCondition.empty()) {
    const std::string& text = req.SearchCondition;
    std::vector<Expr> any;
    // The shown display id is the stored number plus the offset.
    any.push_back(Raw("CAST(" + nfc.DisplayID.Qualified() + " + " + std::to_string(model::bo::nfc_bo::kDisplayIdOffset) +
                          " AS TEXT) LIKE $?",
                      {"%" + text + "%"}));
    any.push_back(upperContains(nfc.Alias_, text));
    any.push_back(upperContains(nfc.NfcID, text));
    auto subjects = searchUserByCondition(ctx, text);
    if (!subjects.empty()) any.push_back(ua.UserID.In(subjects));
    d = std::move(d).Where(data::query::Or(std::move(any)));
  }
  return d;
}

// Collects the ids of users and visitors that match the text, asking both sources at the same
// time. A source that fails is logged and adds no ids, so the listing still searches the card's
// own columns.
std::vector<std::string> NfcServiceImpl::searchUserByCondition(const lib::Context& ctx, const std::string& text) {
  if (!userService_) return {};
  // The visitor search runs on the executor while this thread asks for users.
  struct Visitors {
    std::mutex mu;
    std::condition_variable done;
    bool finished = false;
    lib::Result<user_service::VisitorInfos> got = user_service::VisitorInfos{};
  };
  // The state is shared and the task copies what it uses: if the user search below throws, this
  // call ends while the task may still be running.
  auto visitors = std::make_shared<Visitors>();
  auto users = userService_;
  auto search = [visitors, users, ctx, text] {
    lib::Result<user_service::VisitorInfos> got = user_service::VisitorInfos{};
    try {
      got = users->SearchVisitors(ctx, text, kSearchPageSize, 1);
    } catch (...) {
      // The waiting request must still be woken.
      got = lib::Fail(lib::NewError("visitor search: " + lib::utils::CurrentExceptionText()));
    }
    // The search itself runs without the lock; only the hand-over of its result is guarded.
    std::lock_guard<std::mutex> l(visitors->mu);
    visitors->got = std::move(got);
    visitors->finished = true;
    visitors->done.notify_all();
  };
  // A full queue runs the search here, after the user search.
  const bool queued = search_->Submit(search);

  std::vector<std::string> ids;
  auto found = userService_->SearchPageUsers(ctx, text, std::nullopt, kSearchPageSize, 1);
  if (!found) {
    l_->Warnf("failed to search user by condition: %v", found.error());
  } else {
    for (const auto& u : *found)
      if (u) ids.push_back(u->UserId);
  }
  // Must come before the lock below, since search() takes the same mutex itself and would block
  // forever.
  if (!queued) search();
  std::unique_lock<std::mutex> l(visitors->mu);
  // The predicate covers a search that finished before this wait began, including one run just
  // above on this thread.
  visitors->done.wait(l, [&] { return visitors->finished; });
  if (!visitors->got) {
    l_->Warnf("failed to search visitor by condition: %v", visitors->got.error());
  } else {
    for (const auto& v : *visitors->got)
      if (v) ids.push_back(v->UniqueID);
  }
  return ids;
}

// Adds the second sort key. An absent or unknown key means newest assignment first. For a known
// key only the exact text "desc" sorts descending, so "DESC" sorts ascending.
Do<UserAssetNfcData> NfcServiceImpl::applySorting(Do<UserAssetNfcData> d,
                                                  const model::bo::nfc_bo::ListNfcRequest& req) const {
  // Sort keys come from this fixed table only.
  const data::query::Field* key = nullptr;
  if (req.SortBy == "create_time") key = &q_.UserAsset.CreatedAt;
  if (req.SortBy == "update_time") key = &q_.UserAsset.UpdatedAt;
  if (req.SortBy == "last_activity") key = &q_.UserAssetNFC.LastActivity;
  if (!key) return std::move(d).Order(q_.UserAsset.CreatedAt.Desc());
  return std::move(d).Order(req.SortOrder == "desc" ? key->Desc() : key->Asc());
}

// Gathers the holders' ids, asks for users and visitors in one call each, then fills in the cards.
// A failed user lookup is handed back through err and stops the work; a failed visitor lookup is
// only logged, and those cards get the placeholder.
void NfcServiceImpl::addUserDetails(const lib::Context& ctx, std::vector<NfcData>& cards, lib::Error& err) {
  std::vector<std::string> userIds;
  std::vector<user_service::VisitorQuery> visitorQueries;
  for (const auto& c : cards) {
    if (c.UserID.empty()) continue;
    if (c.UserType == "USER") userIds.push_back(c.UserID);
    if (c.UserType == "VISITOR") visitorQueries.push_back({c.UserID, c.SiteID});
  }
  std::unordered_map<std::string, model::bo::tovel_bo::User> users;
  std::unordered_map<std::string, spec::models::VisitorInfo> visitors;
  if (!userIds.empty() && userService_) {
    auto got = userService_->ListUserInfos(ctx, userIds);
    if (!got) {
      l_->Warnf("failed to listUserInfos: %v", got.error());
      err = got.error();
      return;
    }
    for (auto& u : *got)
      if (u) users.insert_or_assign(u->UserId, std::move(*u));
  }
  if (!visitorQueries.empty() && userService_) {
    auto got = userService_->ListVisitors(ctx, visitorQueries);
    if (!got) {
      l_->Warnf("failed to listVisitors: %v", got.error());
    } else {
      for (auto& v : *got) {
        if (!v) continue;
        // A visitor is stored under "id+site" when the site is known, and under the plain id as
        // well. The plain entry comes last because it moves the record away.
        if (v->Site && !v->Site->UniqueID.empty()) visitors.insert_or_assign(v->UniqueID + "+" + v->Site->UniqueID, *v);
        visitors.insert_or_assign(v->UniqueID, std::move(*v));
      }
    }
  }
  for (auto& c : cards) {
    if (c.UserID.empty()) continue;
    if (c.UserType == "USER") {
      // An id the lookup did not return gets a placeholder that keeps the id, so the card still
      // shows who holds it. The same happens when there is no user service.
      if (auto it = users.find(c.UserID); it != users.end()) {
        c.User = it->second;
      } else {
        l_->Warnf("user not found: %s", c.UserID);
        model::bo::tovel_bo::User unknown;
        unknown.UserId = c.UserID;
        unknown.Name = "Unknown User";
        c.User = std::move(unknown);
      }
    } else if (c.UserType == "VISITOR") {
      const std::string key = c.SiteID.empty() ? c.UserID : c.UserID + "+" + c.SiteID;
      // The entry for the card's own site is preferred; the plain id is the fallback, for example
      // when the visitor record names no site.
      auto it = visitors.find(key);
      if (it == visitors.end()) it = visitors.find(c.UserID);
      if (it != visitors.end()) {
        c.Visitor = it->second;
      } else {
        l_->Warnf("visitor not found with key: %s or %s", key, c.UserID);
        spec::models::VisitorInfo unknown;
        unknown.UniqueID = c.UserID;
        unknown.FirstName = "Unknown";
        unknown.LastName = "Visitor";
        c.Visitor = std::move(unknown);
      }
    }
  }
}

// Lists the cards of one subject, narrowed by user type when one is given. No order is set, a
// subject without cards gives an empty list, and access data is included only when asked for.
lib::Result<std::vector<NfcData>> NfcServiceImpl::GetUserNfc(const lib::Context& ctx, const std::string& userId,
                                                             const std::optional<std::string>& userType,
                                                             const std::optional<bool>& includeAccData) {
  const auto& ua = q_.UserAsset;
  auto d = data::query::UserAssetNfcDataDo(q_.db.get()).WithContext(ctx).Where(ua.UserID.Eq(userId));
  if (userType) d = std::move(d).Where(ua.UserType.Eq(*userType));
  auto rows = d.Find();
  if (!rows) {
    l_->Warnf("failed to get user nfcs: %v", rows.error());
    return lib::Fail(rows.error());
  }
  std::vector<NfcData> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(buildNfcResponse(r, includeAccData.value_or(false), false));
  return out;
}

}  // namespace service::nfc_service::detail
