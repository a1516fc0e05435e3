// The read side of the pass service: the paged and filtered list, the whole
// table, lists by ids and holders, the search, the single reads and the
// assignable passes. Nothing here writes, publishes or locks. Outside text
// reaches the database only as bound parameters.
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/data/model/user_asset_keyvane.h"
#include "internal/model/bo/tovel_bo/tovel_bo.h"
#include "internal/pkg/error/error.h"
#include "internal/pkg/helper/helper.h"
#include "internal/service/keyvane_service/keyvane_service_impl.h"
#include "internal/service/user_service/user_service.h"
#include "internal/spec/restapi/operations/keyvane/keyvane.h"
#include "lib/records/json.h"
#include "lib/utils/utils.h"

namespace service::keyvane_service {

namespace dq = data::query;
namespace kbo = model::bo::keyvane_bo;
namespace tovel_bo = model::bo::tovel_bo;
namespace ops = spec::restapi::operations::keyvane;
using PassRow = data::model::UserAssetKeyvane;
using PassRows = std::vector<PassRow>;

namespace {

// The first limit caps the passes a search returns, after merging and sorting. The second caps how
// many users the directory is asked for, so a broad text matches the holders on its first page
// alone.
constexpr size_t kPassSearchLimit = 100;
constexpr int64_t kPassSearchUsers = 100;

// The column handles, for conditions built outside a bound table object.
const dq::userAssetKeyvane& PassCols() {
  // Built on first use, which the language makes safe between threads, and never freed, so code
  // that runs during shutdown can still use it.
  static const dq::userAssetKeyvane& t = *new dq::userAssetKeyvane();
  return t;
}

// The status rank of the lists, as KeyvaneStatus::Order gives it in memory;
// the id breaks ties, so that pages neither overlap nor leave rows out.
const std::vector<dq::OrderExpr>& PassRankOrder() {
  // A status outside the six named ones, DELETED for example, gets 7 and comes last.
  static const std::vector<dq::OrderExpr>& o = *new std::vector<dq::OrderExpr>{
      dq::OrderExpr{"CASE " + PassCols().Status.Qualified() +
                    " WHEN 'PENDING' THEN 1 WHEN 'ACTIVE' THEN 2 WHEN 'SUSPENDED' THEN 3 WHEN 'INACTIVE' THEN 4"
                    " WHEN 'EXPIRED' THEN 5 WHEN 'DISABLED' THEN 6 ELSE 7 END"},
      PassCols().ID.Asc()};
  return o;
}

// The JSON is bound as a parameter, but the column text goes into the SQL as it stands. It must
// therefore be built from the column handles and not from a caller's input.
dq::Expr PassJsonContains(const std::string& column, std::string json) {
  return dq::Raw(column + " @> $?::jsonb", {std::move(json)});
}

// The card name's search index holds the hex of every encrypted prefix of the
// upper-cased name, so the hex of the whole upper-cased text is a
// case-insensitive prefix match. A cipher that cannot encrypt makes the
// condition refuse its statement.
dq::Expr PassNameMatch(const std::string& text) {
  // For "ann" this upper-cases to "ANN", encrypts that and asks whether the index array contains
  // its hex, which it does for a card named "Annex".
  const pkg::valuer::CipherText upper{data::model::ToUpperUTF8(text)};
  auto enc = upper.Value();
  if (!enc) return dq::Expr{"FALSE", {}, enc.error()};
  const auto& bytes = enc->value_or(pkg::valuer::Bytes{});
  lib::records::JsonWriter w;
  w.BeginArray();
  // The view is given its length because cipher bytes may include zeros, which would end a C
  // string early.
  w.String(lib::utils::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  w.EndArray();
  auto json = w.Finish();
  if (!json) return dq::Expr{"FALSE", {}, json.error()};
  return PassJsonContains("(" + PassCols().EncryptData.Qualified() + " -> 'hexs')", std::move(*json));
}

// ILIKE ignores case. The caller places the % signs: the list passes "12%" for a prefix, the
// search passes "%12%" for a match anywhere.
dq::Expr PassCardIdLike(std::string pattern) {
  return dq::Raw(PassCols().CardId.Qualified() + " ILIKE $?", {std::move(pattern)});
}

// A pass nobody holds that may be given to a new holder: INACTIVE and never
// activated, or SUSPENDED.
dq::Expr PassAssignable() {
  // An activation time at the epoch counts as none. An INACTIVE pass with time 0 qualifies and one
  // activated yesterday does not, while a SUSPENDED pass qualifies whatever its time. UNLINK
  // passes are left out even without a holder.
  const auto& t = PassCols();
  const std::string& activated = t.ActivatedAt.Qualified();
  return dq::And({t.UserId.Eq(""), t.UserStatus.Neq("UNLINK"),
                  t.Status.In({std::string("INACTIVE"), std::string("SUSPENDED")}),
                  dq::Raw("(" + t.Status.Qualified() + " = 'SUSPENDED' OR " + activated + " IS NULL OR EXTRACT(EPOCH FROM " +
                          activated + ") = 0)")});
}

// An activated pass that still names a holder and is not disabled.
dq::Expr PassTakeoverCandidate() {
  // A missing activation time makes the comparison NULL, which a WHERE clause does not accept, so
  // never activated passes drop out without a separate test.
  const auto& t = PassCols();
  return dq::And({dq::Raw("EXTRACT(EPOCH FROM " + t.ActivatedAt.Qualified() + ") > 0"), t.UserId.Neq(""),
                  t.Status.Neq("DISABLED")});
}

// The rows, in order, whose holder the directory no longer returns (all
// rows name one); one directory call, holders repeated as the rows name them.
lib::Result<std::vector<const PassRow*>> PassesOfDepartedHolders(service::user_service::UserService& users,
                                                                 const lib::log::Logger& l, const lib::Context& ctx,
                                                                 const PassRows& rows) {
  // The result points into the caller's rows, which must stay alive and unchanged while it is
  // used.
  std::vector<const PassRow*> out;
  if (rows.empty()) return out;
  std::vector<std::string> holders;
  holders.reserve(rows.size());
  for (const auto& r : rows) holders.push_back(r.UserId);
  auto known = users.ListUserInfos(ctx, holders);
  if (!known) {
    l.Warnf("Failed to get user infos: %v", known.error());
    // The error has to end the lookup: going on with an empty answer would make every holder look
    // departed and offer passes that are still in use.
    return lib::Fail(known.error());
  }
  // The views refer to the users in known, which lives until the function returns.
  std::unordered_set<std::string_view> present;
  for (const auto& u : *known)
    if (u) present.insert(u->UserId);
  for (const auto& r : rows)
    if (!present.contains(r.UserId)) out.push_back(&r);
  return out;
}

// Absent and empty filters look the same in this text, and the query treats them the same way too.
std::string PassLookupText(const ops::QueryKeyvaneParams& p) {
  // The token hash finds the pass: only its masked form is logged.
  return "{AccessTokenHash:" + pkg::helper::MaskUUID(p.AccessTokenHash.value_or("")) +
         " Source:" + p.Source.value_or("") + " BundleStatus:" + p.BundleStatus.value_or("") +
         " Status:" + p.Status.value_or("") + "}";
}

}  // namespace

// The reads in this file start from this query, so each statement carries its caller's context.
dq::Do<PassRow> KeyvaneServiceImpl::passes(const lib::Context& ctx) const {
  return o_.q.UserAssetKeyvane.WithContext(ctx);
}

// ---- holders and the expiry refresh

kbo::WalletNfc KeyvaneServiceImpl::warpUserInfo(const PassRow& row) {
  // A failed directory lookup is logged and the pass goes out without its holder, so a single read
  // does not fail with the directory. checkStatus differs on both counts: it fails the list, and
  // it also marks expired passes.
  std::optional<tovel_bo::User> user;
  if (!row.UserId.empty()) {
    // Not the caller's context: a finished request still gets its holder.
    auto got = d_.userService->GetUserInfo(lib::Context(), row.UserId);
    if (!got)
      l->Warnf("GetUserInfo failed:%v", got.error());
    else
      user = std::move(*got);
  }
  // Holds no or one pointer into user, which stays alive until the conversion is done.
  std::vector<const tovel_bo::User*> users;
  if (user) users.push_back(&*user);
  return kbo::ToWalletNfcBo(&row, users);
}

// Turns rows into results with one directory call for all holders, keeping the order of the rows.
// If that call fails the whole list fails; a holder the directory merely does not return leaves
// the pass without one.
lib::Result<kbo::WalletNfcs> KeyvaneServiceImpl::checkStatus(const lib::Context& ctx, const PassRows& rows) {
  kbo::WalletNfcs out;
  if (rows.empty()) return out;
  // Read once, so all rows of a list are judged against the same moment.
  const auto now = o_.clock->Now();
  std::vector<std::string> ids;
  {
    // Each holder is asked for once, even with several passes. The views point into rows, so no
    // strings are copied for the check.
    std::unordered_set<std::string_view> seen;
    for (const auto& r : rows)
      if (!r.UserId.empty() && seen.insert(r.UserId).second) ids.push_back(r.UserId);
  }
  // Declared outside the block because the keys and pointers in byId refer into it; it must not
  // change once the map is filled.
  tovel_bo::Users users;
  std::unordered_map<std::string_view, const tovel_bo::User*> byId;
  if (!ids.empty()) {
    auto got = d_.userService->ListUserInfos(ctx, ids);
    if (!got) {
      l->Warnf("ListUserInfos failed:%v", got.error());
      return lib::Fail(got.error());
    }
    users = std::move(*got);
    byId.reserve(users.size());
    for (const auto& u : users)
      if (u) byId.emplace(u->UserId, &*u);
  }
  out.reserve(rows.size());
  std::vector<std::string> expired;
  std::vector<const tovel_bo::User*> holder;
  for (const auto& r : rows) {
    // The vector is reused from row to row; without this the previous row's holder would be given
    // to the next pass.
    holder.clear();
    if (!r.UserId.empty())
      if (auto it = byId.find(r.UserId); it != byId.end()) holder.push_back(it->second);
    kbo::WalletNfc n = kbo::ToWalletNfcBo(&r, holder);
    // Only the returned copy changes; the stored status stays ACTIVE. The comparison is strict, so
    // a pass is still ACTIVE at the exact moment of its expiry and EXPIRED just after it.
    if (n.Status == "ACTIVE" && n.ExpiredAt && now > n.ExpiredAt->ToTimePoint()) {
      n.Status = "EXPIRED";
      expired.push_back(n.UniqueId);
    }
    out.push_back(std::move(n));
  }
  if (!expired.empty()) l->Infof("status expired,need refresh:%v", expired);
  return out;
}

// ---- lists

lib::Result<ListKeyvaneResult> KeyvaneServiceImpl::ListKeyvaneWithParam(const lib::Context& ctx,
                                                                        const ops::ListKeyvaneParams& p) {
  const auto& t = o_.q.UserAssetKeyvane;
  auto d = passes(ctx);
  // Three states: absent means no filter, true means passes without a holder, false means passes
  // with one. An UNLINK pass without a holder is in neither of the last two.
  if (p.Unassigned) {
    if (*p.Unassigned)
      d = std::move(d).Where(t.UserId.Eq(""), t.UserStatus.Neq("UNLINK"));
    else
      d = std::move(d).Where(t.UserId.Neq(""));
  }
  // An empty id list means no filter here, whereas ListKeyvaneByIds answers it with an empty list.
  if (!p.Ids.empty()) d = std::move(d).Where(t.UniqueID.In(p.Ids));
  if (p.Status) d = std::move(d).Where(t.Status.Eq(*p.Status));
  if (p.Alias) {
    // A name prefix, or the card id's prefix of a pass without a name.
    const std::string& name = t.CardName.Qualified();
    // The card id is tried just for passes without a name, so a named pass is not found by its
    // card id here. SearchKeyvane matches either one.
    d = std::move(d).Where(dq::Or({PassNameMatch(*p.Alias),
                                   dq::And({dq::Raw("(" + name + " IS NULL OR length(" + name + ") = 0)"),
                                            PassCardIdLike(*p.Alias + "%")})}));
  }
  // Counted before order and window are added, so the total covers all matching rows and the page
  // can be worked out from it.
  auto total = d.Count();
  if (!total) {
    l->Warnf("CountUserAssetKeyvane failed: %v", total.error());
    return lib::Fail(total.error());
  }
  const int64_t size = p.PageSize.value_or(0);
  const auto w = pkg::helper::GetPageWindow(p.PageNum.value_or(0), size, *total);
  ListKeyvaneResult out;
  // Filled in before the early return, so an empty page still tells the caller its position and
  // total.
  out.Page = w.page;
  // No page size is no window; a window of no rows (or no matching row at
  // all) fetches nothing, so rows written since the count stay out.
  const bool windowed = size > 0;
  if (*total == 0 || (windowed && w.limit <= 0)) return out;
  for (const auto& o : PassRankOrder()) d = std::move(d).Order(o);
  if (windowed) d = std::move(d).Offset(w.offset).Limit(w.limit);
  auto rows = d.Find();
  if (!rows) {
    l->Warnf("FindUserAssetKeyvane fail: %v", rows.error());
    return lib::Fail(rows.error());
  }
  auto nfcs = checkStatus(ctx, *rows);
  if (!nfcs) return lib::Fail(nfcs.error());
  // The database ranked by the stored status, and checkStatus may since have turned an ACTIVE pass
  // (rank 2) into an EXPIRED one (rank 5). Sorting again moves it within this page; which rows the
  // page holds is already settled.
  kbo::Sort(*nfcs);
  out.Nfcs = std::move(*nfcs);
  return out;
}

lib::Result<kbo::WalletNfcs> KeyvaneServiceImpl::ListKeyvane(const lib::Context& ctx) {
  auto rows = passes(ctx).Find();
  if (!rows) {
    l->Warnf("FindUserAssetKeyvane fail: %v", rows.error());
    return lib::Fail(rows.error());
  }
  return checkStatus(ctx, *rows);
}

lib::Result<kbo::WalletNfcs> KeyvaneServiceImpl::ListKeyvaneByIds(const lib::Context& ctx,
                                                                  const std::vector<std::string>& uniqueIds) {
  if (uniqueIds.empty()) return kbo::WalletNfcs{};
  // Ids without a row are simply missing from the result, and the rows need not come in the order
  // of the ids.
  auto rows = passes(ctx).Where(o_.q.UserAssetKeyvane.UniqueID.In(uniqueIds)).Find();
  if (!rows) {
    l->Warnf("FindUserAssetKeyvane fail: %v", rows.error());
    return lib::Fail(rows.error());
  }
  return checkStatus(ctx, *rows);
}

// Merges two queries, the passes of the matching holders and then the passes whose name or card id
// matches, and drops repeats by UniqueID. The directory is searched by the text in brellin mode
// only; the holders given by the caller are used in either mode.
lib::Result<kbo::WalletNfcs> KeyvaneServiceImpl::SearchKeyvane(const lib::Context& ctx, const std::string& condition,
                                                               const std::vector<std::string>& userIds) {
  const auto& t = o_.q.UserAssetKeyvane;
  std::vector<std::string> holders = userIds;
  if (brellin()) {
    auto users = d_.userService->SearchPageUsers(ctx, condition, std::nullopt, kPassSearchUsers, 1);
    if (!users) {
      l->Warnf("SearchKeyvane fail: %v", users.error());
      return lib::Fail(users.error());
    }
    for (const auto& u : *users)
      if (u) holders.push_back(u->UserId);
  }
  PassRows found;
  std::unordered_set<std::string> ids;
  if (!holders.empty()) {
    auto rows = passes(ctx).Where(t.UserId.In(holders)).Find();
    if (!rows) {
      l->Warnf("ListByUserIds failed:%v", rows.error());
      return lib::Fail(rows.error());
    }
    // The id is copied into the set before the row is moved from, so the order inside this
    // condition matters.
    for (auto& r : *rows)
      if (ids.insert(r.UniqueID).second) found.push_back(std::move(r));
  }
  // With an empty condition this query has no text filter and returns the passes that are not
  // DELETED; the cut at the end still applies.
  auto d = passes(ctx).Where(t.Status.Neq("DELETED"));
  if (!condition.empty())
    d = std::move(d).Where(dq::Or({PassNameMatch(condition), PassCardIdLike("%" + condition + "%")}));
  auto rows = d.Find();
  // No matching row is a normal outcome here, as the holder query may already have found some.
  if (!rows && !lib::Is(rows.error(), dq::ErrRecordNotFound())) {
    l->Warnf("ListBySearch failed:%v", rows.error());
    return lib::Fail(rows.error());
  }
  if (rows)
    for (auto& r : *rows)
      if (ids.insert(r.UniqueID).second) found.push_back(std::move(r));
  auto nfcs = checkStatus(ctx, found);
  if (!nfcs) return lib::Fail(nfcs.error());
  kbo::Sort(*nfcs);
  // Cut after sorting, so the passes that drop out are those that sort last.
  if (nfcs->size() > kPassSearchLimit) nfcs->resize(kPassSearchLimit);
  return nfcs;
}

lib::Result<kbo::WalletNfcs> KeyvaneServiceImpl::ListAssignableKeyvane(const lib::Context& ctx) {
  auto rows = passes(ctx).Where(PassAssignable()).Find();
  if (!rows) {
    l->Warnf("FindUserAssetKeyvane fail: %v", rows.error());
    return lib::Fail(rows.error());
  }
  return checkStatus(ctx, *rows);
}

lib::Result<int64_t> KeyvaneServiceImpl::CountAssignableKeyvane(const lib::Context& ctx) {
  // Uses the same condition as ListAssignableKeyvane, so the number and the list agree as long as
  // the table does not change in between.
  auto n = passes(ctx).Where(PassAssignable()).Count();
  if (!n) {
    l->Warnf("FindUserAssetKeyvane fail: %v", n.error());
    return lib::Fail(n.error());
  }
  return *n;
}

// ---- passes a person of an address can take over

lib::Result<kbo::WalletNfcs> KeyvaneServiceImpl::ListAssignableKeyvanesByEmail(const lib::Context& ctx,
                                                                               const std::string& email) {
  if (email.empty()) return kbo::WalletNfcs{};
  const auto& t = o_.q.UserAssetKeyvane;
  // The address is compared in its encrypted form, which works because equal texts give equal
  // cipher text.
  auto rows = passes(ctx).Where(PassTakeoverCandidate(), t.UserEmail.Eq(pkg::valuer::CipherText{email})).Find();
  if (!rows) {
    l->Warnf("ListAssignableKeyvanesByEmail fail: %v", rows.error());
    return lib::Fail(rows.error());
  }
  // Having a holder in the row is not enough to rule a pass out: it can be taken over once the
  // directory no longer returns that holder.
  auto left = PassesOfDepartedHolders(*d_.userService, *l, ctx, *rows);
  if (!left) return lib::Fail(left.error());
  kbo::WalletNfcs out;
  out.reserve(left->size());
  for (const PassRow* r : *left) out.push_back(warpUserInfo(*r));
  return out;
}

lib::Result<std::map<std::string, kbo::WalletNfcs>> KeyvaneServiceImpl::ListAssignableKeyvanesByEmails(
    const lib::Context& ctx, const std::vector<std::string>& emails) {
  std::map<std::string, kbo::WalletNfcs> out;
  std::vector<pkg::valuer::CipherText> asked;
  for (const auto& e : emails)
    if (!e.empty()) asked.push_back(pkg::valuer::CipherText{e});
  // With no usable address there is nothing to ask, so neither the database nor the directory is
  // called.
  if (asked.empty()) return out;
  const auto& t = o_.q.UserAssetKeyvane;
  auto rows = passes(ctx).Where(PassTakeoverCandidate(), t.UserEmail.In(asked)).Find();
  if (!rows) {
    l->Warnf("ListAssignableKeyvanesByEmails fail: %v", rows.error());
    return lib::Fail(rows.error());
  }
  auto left = PassesOfDepartedHolders(*d_.userService, *l, ctx, *rows);
  if (!left) return lib::Fail(left.error());
  // Keyed by the address in the row. An address without such a pass gets no key, so callers must
  // look it up and not expect an empty list.
  for (const PassRow* r : *left) out[r->UserEmail.String()].push_back(warpUserInfo(*r));
  return out;
}

// ---- single reads

lib::Result<kbo::WalletNfc> KeyvaneServiceImpl::GetKeyvane(const lib::Context& ctx, const std::string& uniqueId) {
  auto row = passes(ctx).Where(o_.q.UserAssetKeyvane.UniqueID.Eq(uniqueId)).Take();
  if (!row) {
    // Only a missing row is "not exist": an outage is not a missing pass.
    if (lib::Is(row.error(), dq::ErrRecordNotFound()))
      return lib::Fail(pkg::error::NewErrorResponse(pkg::error::CODE_NOT_EXIST, "This keyvane not exist"));
    return lib::Fail(row.error());
  }
  return warpUserInfo(*row);
}

dq::Do<PassRow> KeyvaneServiceImpl::addKeyvaneQueryConditions(dq::Do<PassRow> d,
                                                              const ops::QueryKeyvaneParams& p) const {
  const auto& t = o_.q.UserAssetKeyvane;
  d = std::move(d).Where(t.Status.Neq("DELETED"));
  // Each condition stands alone: different bundles of one pass may meet them.
  auto bundle = [&](const char* key, const std::optional<std::string>& v) {
    // An empty filter counts as absent; searching for an empty value would otherwise shut out the
    // passes that have one set.
    if (!v || v->empty()) return;
    // A source "x" becomes [{"source":"x"}], which the bundles column contains when at least one
    // of its bundles has that member, whatever else the bundle holds.
    lib::records::JsonWriter w;
    w.BeginArray();
    w.BeginObject();
    w.Key(key);
    w.String(*v);
    w.EndObject();
    w.EndArray();
    auto json = w.Finish();
    // If the JSON cannot be built the query is made to fail. Dropping the filter instead would let
    // it return a pass the caller did not ask for.
    d = std::move(d).Where(json ? PassJsonContains(t.Bundles.Qualified(), std::move(*json))
                                : dq::Expr{"FALSE", {}, json.error()});
  };
  bundle("access_token_hash", p.AccessTokenHash);
  bundle("source", p.Source);
  bundle("bundle_status", p.BundleStatus);
  if (p.Status && !p.Status->empty()) d = std::move(d).Where(t.Status.Eq(*p.Status));
  return d;
}

lib::Result<kbo::WalletNfc> KeyvaneServiceImpl::QueryKeyvane(const lib::Context& ctx,
                                                             const ops::QueryKeyvaneParams& p) {
  // The check saves building the masked text when debug logging is off.
  if (l->Enabled(lib::log::Level::kDebug))
    l->Debugf("QueryKeyvane Params: accessTokenHash=%v, source=%v, bundleStatus=%v, status=%v",
              pkg::helper::MaskUUID(p.AccessTokenHash.value_or("")), p.Source.value_or(""),
              p.BundleStatus.value_or(""), p.Status.value_or(""));
  // Takes one row and sets no order, so when several passes meet the filters the database decides
  // which is returned.
  auto row = addKeyvaneQueryConditions(passes(ctx), p).Take();
  if (!row) {
    if (lib::Is(row.error(), dq::ErrRecordNotFound())) {
      l->Warnf("QueryKeyvane not found with params: %+v", PassLookupText(p));
      return lib::Fail(pkg::error::NewErrorResponse(pkg::error::CODE_NOT_EXIST, "Keyvane not found"));
    }
    l->Warnf("QueryKeyvane fail: %v", row.error());
    return lib::Fail(row.error());
  }
  return warpUserInfo(*row);
}

lib::Result<kbo::WalletNfc> KeyvaneServiceImpl::GetUserKeyvane(const lib::Context& ctx, const std::string& userId) {
  auto row = passes(ctx).Where(o_.q.UserAssetKeyvane.UserId.Eq(userId)).Take();
  if (!row) {
    // The store's not-found error unchanged: callers read it as "no pass".
    l->Warnf("FindUserAssetKeyvane fail: %v", row.error());
    return lib::Fail(row.error());
  }
  return warpUserInfo(*row);
}

// Asks the directory once per pass and not once per list. A failed lookup costs that pass its
// holder but does not fail the call, and expired passes are not marked as checkStatus would mark
// them.
lib::Result<kbo::WalletNfcs> KeyvaneServiceImpl::GetKeyvanesByUids(const lib::Context& ctx,
                                                                   const std::vector<std::string>& userIds) {
  kbo::WalletNfcs out;
  if (userIds.empty()) return out;
  auto rows = passes(ctx).Where(o_.q.UserAssetKeyvane.UserId.In(userIds)).Find();
  if (!rows) {
    l->Warnf("FindUserAssetKeyvanesByUids fail: %v", rows.error());
    return lib::Fail(rows.error());
  }
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(warpUserInfo(r));
  return out;
}

}  // namespace service::keyvane_service
