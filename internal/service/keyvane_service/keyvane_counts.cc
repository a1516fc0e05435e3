// The pass figures: counts on the stored status, the status summary, the
// nearest expiry and a pass's change log with the names of the people in it.
#include <chrono>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/data/cfgs/local_configs.h"
#include "internal/data/model/user_asset_keyvane.h"
#include "internal/data/model/user_asset_record.h"
#include "internal/model/bo/tovel_bo/tovel_bo.h"
#include "internal/pkg/error/error.h"
#include "internal/service/keyvane_service/keyvane_service_impl.h"
#include "internal/service/tovel_rpc_service/user_rpc.h"

namespace service::keyvane_service {

namespace dq = data::query;
namespace kbo = model::bo::keyvane_bo;
namespace tovel_bo = model::bo::tovel_bo;

namespace {

constexpr auto kPassExpiryWindow = std::chrono::seconds(2592000);  // 30 days
constexpr char kPassAgreedTerms[] = "agreed_keyvane_terms";

// Both queries of GetExpiringPassInfo use this, so the count covers the same kind of pass as the
// nearest one. A pass stored as EXPIRED is left out whatever its date. The null check is also what
// lets the caller dereference ExpiredAt.
dq::Expr PassExpiryCandidates(const dq::userAssetKeyvane& t) {
  return dq::And({t.Status.In({std::string("ACTIVE"), std::string("SUSPENDED"), std::string("PENDING")}),
                  t.ExpiredAt.IsNotNull()});
}

// Query bounds are cut to whole microseconds. Where the system clock ticks finer the rest is
// dropped: 1.2345678 s becomes 1.234567 s.
dq::Timestamp PassTimestamp(std::chrono::system_clock::time_point t) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(t);
}

}  // namespace

lib::Result<int64_t> KeyvaneServiceImpl::Count(const lib::Context& ctx) {
  auto n = passes(ctx).Count();
  if (!n) {
    l->Warnf("CountUserAssetKeyvane failed:%v", n.error());
    return lib::Fail(n.error());
  }
  return *n;
}

// Without a status this gives the same figure as Count, UNLINK holders included. With one, even an
// empty string, the status must match and UNLINK rows drop out. Of three passes, all ACTIVE and
// one of them UNLINK, asking for ACTIVE gives 2 and nullopt gives 3.
lib::Result<int64_t> KeyvaneServiceImpl::CountKeyvaneByStatus(const lib::Context& ctx,
                                                              const std::optional<std::string>& status) {
  const auto& t = o_.q.UserAssetKeyvane;
  auto d = passes(ctx);
  if (status) d = std::move(d).Where(t.Status.Eq(*status), t.UserStatus.Neq("UNLINK"));
  auto n = d.Count();
  if (!n) {
    l->Warnf("CountKeyvaneByStatus failed:%v", n.error());
    return lib::Fail(n.error());
  }
  return *n;
}

lib::Result<int64_t> KeyvaneServiceImpl::CountAssignedKeyvane(const lib::Context& ctx) {
  const auto& t = o_.q.UserAssetKeyvane;
  auto n = passes(ctx).Where(t.UserId.Neq(""), t.UserStatus.Neq("UNLINK")).Count();
  if (!n) {
    l->Warnf("CountAssignedKeyvane failed:%v", n.error());
    return lib::Fail(n.error());
  }
  return *n;
}

// Goes by the stored status alone: a pass whose date has gone by but whose row still says ACTIVE
// is not counted.
lib::Result<int64_t> KeyvaneServiceImpl::CountExpiredPasses(const lib::Context& ctx) {
  auto n = passes(ctx).Where(o_.q.UserAssetKeyvane.Status.Eq("EXPIRED")).Count();
  if (!n) {
    l->Warnf("CountExpiredPasses failed:%v", n.error());
    return lib::Fail(n.error());
  }
  return *n;
}

// The first query finds the soonest expiry in the window, the second counts the candidates
// expiring on that same calendar day. At 1 March 10:00, with passes expiring on 5 March 09:00, 5
// March 22:00 and 6 March, the result is the time of 5 March 09:00 and a count of 2.
lib::Result<ExpiringPassInfo> KeyvaneServiceImpl::GetExpiringPassInfo(const lib::Context& ctx) {
  const auto& t = o_.q.UserAssetKeyvane;
  // Read once, so both ends of the window start from the same instant. A pass expiring exactly now
  // is out, one expiring exactly 30 days on is in.
  const auto now = o_.clock->Now();
  auto nearest = passes(ctx)
                     .Where(PassExpiryCandidates(t), t.ExpiredAt.Gt(PassTimestamp(now)),
                            t.ExpiredAt.Lte(PassTimestamp(now + kPassExpiryWindow)))
                     .Order(t.ExpiredAt.Asc())
                     .Take();
  ExpiringPassInfo out;
  if (!nearest) {
    // No pass in the window is a normal answer, so the untouched result goes back instead of an
    // error.
    if (lib::Is(nearest.error(), dq::ErrRecordNotFound())) return out;
    l->Warnf("GetExpiringPassInfo failed to get nearest pass:%v", nearest.error());
    return lib::Fail(nearest.error());
  }
  const auto expiry = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*nearest->ExpiredAt);
  out.ExpiringSoonTime = std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count();
  // The calendar day of that expiry on the console's clock.
  lib::timezone::Civil day = loc->ToCivil(expiry);
  day.hour = day.minute = day.second = 0;
  // Midnight on the console's clock, turned back into an instant for the query. For a console at
  // UTC+2, an expiry at 23:30 UTC belongs to the next day.
  const auto start = loc->FromCivil(day);
  // The range is half open, so a pass expiring at the next midnight is left to the following day.
  // It is not cut at the 30-day edge: a later expiry on the same day still counts.
  auto n = passes(ctx)
               .Where(PassExpiryCandidates(t), t.ExpiredAt.Gte(PassTimestamp(start)),
                      t.ExpiredAt.Lt(PassTimestamp(start + std::chrono::hours(24))))
               .Count();
  if (!n) {
    l->Warnf("GetExpiringPassInfo failed to count same day passes:%v", n.error());
    return lib::Fail(n.error());
  }
  out.ExpiringPassCount = *n;
  return out;
}

// One call per figure, stopping at the first failure, so the caller gets the full set or an error.
lib::Result<spec::models::KeyvaneStatus> KeyvaneServiceImpl::GetPassStatus(const lib::Context& ctx) {
  const auto& t = o_.q.UserAssetKeyvane;
  spec::models::KeyvaneStatus out;
  auto assignable = CountAssignableKeyvane(ctx);
  if (!assignable) {
    l->Warnf("CountAssignableKeyvane failed:%v", assignable.error());
    return lib::Fail(assignable.error());
  }
  out.AssignableCards = *assignable;
  auto total = Count(ctx);
  if (!total) {
    l->Warnf("Count Keyvane failed:%v", total.error());
    return lib::Fail(total.error());
  }
  out.TotalCards = *total;
  auto active = passes(ctx).Where(t.Status.Eq("ACTIVE")).Count();
  if (!active) {
    l->Warnf("Count Active Keyvane failed:%v", active.error());
    return lib::Fail(active.error());
  }
  out.ActiveCards = *active;
  // Unlike CountAssignedKeyvane, holders that left the directory count here.
  auto assigned = passes(ctx).Where(t.UserId.IsNotNull(), t.UserId.Neq("")).Count();
  if (!assigned) {
    l->Warnf("Count Assigned Keyvane failed:%v", assigned.error());
    return lib::Fail(assigned.error());
  }
  out.AssignedCards = *assigned;
  auto agreed = d_.localConfigs->GetDefBool(ctx, kPassAgreedTerms, false);
  if (agreed.err) {
    l->Warnf("failed to get agreed keyvane terms: %v", agreed.err);
    return lib::Fail(agreed.err);
  }
  out.AgreedTerms = agreed.value;
  out.ShowPassCredential = out.TotalCards >= 1 && SupportKeyvane();
  return out;
}

// Reads the pass and its records, looks up each person once, then joins them in memory. The
// directory gets one batch call plus one call per user missing from it, however many rows name the
// same person.
lib::Result<std::vector<kbo::WalletNfcLog>> KeyvaneServiceImpl::ListWalletNfcLogs(const lib::Context& ctx,
                                                                                   const std::string& walletNfcId) {
  if (walletNfcId.empty())
    return lib::Fail(pkg::error::NewErrorResponse(pkg::error::CODE_PARAMS_INVALID, "walletNfcId cannot be empty"));
  auto pass = GetKeyvane(ctx, walletNfcId);
  if (!pass) {
    l->Warnf("GetKeyvane failed:%v", pass.error());
    return lib::Fail(pass.error());
  }
  const auto& r = o_.q.UserAssetRecord;
  auto rows = r.WithContext(ctx).Where(r.AssetID.Eq(walletNfcId)).Find();
  if (!rows) {
    l->Warnf("ListByWalletNfcId failed:%v", rows.error());
    return lib::Fail(rows.error());
  }
  std::vector<std::string> ids;
  {
    // The set holds views into the strings of rows, so rows must not change while it lives. Rows
    // with actor and user (A, B), (A, C) and (empty, B) give the ids A, B, C.
    std::unordered_set<std::string_view> seen;
    for (const auto& row : *rows)
      for (const std::string* id : {&row.ActorID, &row.UserID})
        if (!id->empty() && seen.insert(*id).second) ids.push_back(*id);
  }
  std::unordered_map<std::string, tovel_bo::User> byId;
  if (!ids.empty()) {
    auto users = d_.tovelUserRpc->GetUserListByUniqueIds(ctx, ids);
    if (!users) {
      l->Warnf("GetUserListByUniqueIds failed:%v", users.error());
      return lib::Fail(users.error());
    }
    for (auto& u : *users)
      if (u) {
        // Copied first, because the user that owns this string is moved into the map by the next
        // statement.
        std::string id = u->UserId;
        byId.emplace(std::move(id), std::move(*u));
      }
    // Users deleted since are asked for one by one; a failure leaves them out.
    for (const auto& id : ids) {
      if (byId.contains(id)) continue;
      auto gone = d_.tovelUserRpc->GetUserInfoByUniqueIdContainsDeleted(ctx, id);
      if (gone && *gone) byId.emplace(id, std::move(**gone));
    }
  }
  std::vector<kbo::WalletNfcLog> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    kbo::WalletNfcLog e;
    e.WalletNfcId = walletNfcId;
    auto& op = e.Operator.emplace();
    op.Action = row.Action.String();
    op.Time = lib::records::DateTime::FromTimePoint(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(row.CreatedAt));
    auto& target = e.Target.emplace();
    target.CardName = pass->CardName;
    if (!row.ActorID.empty())
      if (auto it = byId.find(row.ActorID); it != byId.end()) {
        op.UserId = it->second.UserId;
        op.UserName = it->second.Name;
        op.UserAvatar = it->second.AvatarRelativePath;
      }
    if (!row.UserID.empty()) {
      if (auto it = byId.find(row.UserID); it != byId.end()) {
        target.UserId = it->second.UserId;
        target.UserName = it->second.Name;
      } else {
        // Reached when neither lookup found the user. A deleted user that the second lookup did
        // find is shown by name, without this suffix.
        op.Action += ".DEL_USER";
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace service::keyvane_service
