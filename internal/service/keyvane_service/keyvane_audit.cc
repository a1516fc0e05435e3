// The audit entries of the pass service in the directory's system log: what a
// cloud pass list changed, and the status moves the service itself made. Only
// in QX mode; entries are built, posted one after another and dropped.
#include <cctype>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/data/model/user_asset_keyvane.h"
#include "internal/pkg/system_builder/system_builder.h"
#include "internal/service/keyvane_service/keyvane_service_impl.h"
#include "internal/service/user_service/user_service.h"
#include "lib/format.h"

namespace service::keyvane_service {

namespace icbo = model::bo::identity_cloud_bo;
namespace logs_bo = model::bo::logs_bo;
using PassRow = data::model::UserAssetKeyvane;
using data::model::Bundle;

namespace {

// Goes onto an entry only together with a log key; AuditPost leaves both out when there is no key.
constexpr char kAuditCategory[] = "pass_insights";
constexpr char kAuditStatusMessage[] = "Update Pass Status";
constexpr char kAuditBundleMessage[] = "Update Bundle Status";
constexpr char kAuditDisabled[] = "DISABLED";
constexpr char kAuditSuspendedToDisabled[] = "access.insights.pass.status.suspended_to_disabled";

// One target in its place: an entity, or a bundle.
struct AuditTarget {
  // Read only when bundle is null. It may be empty, as entityForUser returns nothing for an empty
  // user id; AuditPost then still hands the empty value to the builder in its turn.
  std::optional<logs_bo::Entity> entity;
  // Borrowed, not owned: it points into a stored row or a cloud card, which must outlive the
  // AuditPost call.
  const Bundle* bundle = nullptr;
};

AuditTarget AuditEntity(std::string type, std::string id, std::string name) {
  logs_bo::Entity e;
  e.Type = std::move(type);
  e.ID = std::move(id);
  e.DisplayName = std::move(name);
  return {std::move(e), nullptr};
}
AuditTarget AuditPass(const std::string& uniqueId, const std::string& cardName) {
  return AuditEntity("wallet_nfc", uniqueId, cardName);
}
// A status has no id of its own, so the ID stays empty and the status text travels as the display
// name.
AuditTarget AuditFrom(const std::string& status) { return AuditEntity("from_status", "", status); }
AuditTarget AuditTo(const std::string& status) { return AuditEntity("to_status", "", status); }

std::string AuditLower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for non-ASCII bytes.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
// Builds the event type from both statuses: "ACTIVE" and "SUSPENDED" give
// "access.pass.status.active_to_suspended".
std::string AuditStatusType(const std::string& from, const std::string& to) {
  return lib::Sprintf("access.pass.status.%s_to_%s", AuditLower(from), AuditLower(to));
}

// The notable pass transitions, with the user-status condition that the
// cloud-list step applies.
struct AuditInsight {
  const char* from;
  const char* to;
  const char* key;
  // Checked by logKeyvaneStatusChange only. The lifecycle path has no row and card to pass in, so
  // it uses the key without asking. A plain function pointer means the lambdas in the table cannot
  // capture anything.
  bool (*holds)(const PassRow& stored, const icbo::CloudKeyvane& card);
};
// Each from/to pair may appear once: AuditFindInsight stops at the first match, so a second row
// for the same pair would never be reached.
const AuditInsight kAuditInsights[] = {
    {"ACTIVE", "SUSPENDED", "access.insights.pass.status.active_to_suspended",
     [](const PassRow&, const icbo::CloudKeyvane& c) { return c.UserStatus == "DEACTIVATED"; }},
    {"SUSPENDED", "DISABLED", kAuditSuspendedToDisabled,
     [](const PassRow&, const icbo::CloudKeyvane& c) { return c.UserStatus == "DELETED" || c.UserStatus == "UNLINK"; }},
    {"PENDING", "INACTIVE", "access.insights.pass.status.pending_to_inactive",
     [](const PassRow&, const icbo::CloudKeyvane& c) { return c.UserStatus == "DEACTIVATED"; }},
    {"SUSPENDED", "ACTIVE", "access.insights.pass.status.suspended_to_active",
     [](const PassRow& s, const icbo::CloudKeyvane& c) {
       // The one condition that needs the stored row too: the user must have been deactivated
       // before and be active now, so a pass resumed for another cause does not match.
       return s.UserStatus == "DEACTIVATED" && c.UserStatus == "ACTIVE";
     }},
};
// Matches both statuses exactly, upper case included, and returns a pointer into the static table,
// or null for a pair that is not listed.
const AuditInsight* AuditFindInsight(const std::string& from, const std::string& to) {
  for (const auto& i : kAuditInsights)
    if (from == i.from && to == i.to) return &i;
  return nullptr;
}

// Every entry of this file goes out through here, with a builder of its own, so no target or key
// carries over from one entry to the next. Targets are added in the order of the vector, which
// makes the order in each caller's list part of the entry.
void AuditPost(const logs_bo::LogsRPCInterfacePtr& logs, const lib::ClockPtr& clock, const lib::Context& ctx,
               const std::string& type, const char* message, const char* key,
               const std::vector<AuditTarget>& targets) {
  auto b = pkg::system_builder::NewBuilder(logs, clock);
  b.Data().Tag = "access";
  logs_bo::Actor actor;
  actor.Type = "service";
  actor.DisplayName = "User Radidi";
  b.Source().Actor = std::move(actor);
  b.Source().Event.Type = type;
  b.Source().Event.DisplayMessage = message;
  // Null and the empty string both mean an entry without key and category.
  if (key && *key) {
    b.Source().Event.LogKey = key;
    b.Source().Event.LogCategory = kAuditCategory;
  }
  for (const auto& t : targets) {
    // A set bundle wins over the entity, so a target carries one or the other.
    if (t.bundle)
      b.TargetWithBundle(t.bundle);
    else
      b.TargetWithEntities({t.entity});
  }
  b.Post(ctx);
}

}  // namespace

// Gives nothing for an empty id. With an id there is always an entity: if the lookup fails or
// finds no user, the name stays "unknown" and the id still tells who it was. Each call asks the
// user service again, so callers with several entries should keep the result.
std::optional<logs_bo::Entity> KeyvaneServiceImpl::entityForUser(const lib::Context& ctx, const std::string& userId) {
  if (userId.empty()) return std::nullopt;
  std::string name = "unknown";
  if (d_.userService) {
    auto user = d_.userService->GetUserInfo(ctx, userId);
    if (user && *user) name = (*user)->Name;
  }
  logs_bo::Entity e;
  e.Type = "user";
  e.ID = userId;
  e.DisplayName = std::move(name);
  return e;
}

// Compares the rows as they were before the update with the cloud's cards, matched by pass id. The
// walk follows the cards, so a stored pass that the cloud list lacks gets no entry. The flag at
// the end is not read.
void KeyvaneServiceImpl::recordKeyvaneUpdate(const lib::Context& ctx, const std::vector<PassRow>& before,
                                             const std::vector<icbo::CloudKeyvane>& after, bool) {
  if (!d_.logsRPC || !isQXMode()) return;
  std::unordered_map<std::string, const PassRow*> stored;
  stored.reserve(before.size());
  // The map points into the caller's rows, which must stay unchanged until the loop below ends. If
  // an id occurs twice, the later row counts.
  for (const auto& row : before) stored[row.UniqueID] = &row;
  for (const auto& card : after) {
    auto at = stored.find(card.UniqueId);
    if (at == stored.end()) {
      logKeyvaneNewCard(ctx, card);
      continue;
    }
    const PassRow& row = *at->second;
    logKeyvaneStatusChange(ctx, row, card);
    // Only the step into UNLINK counts as a removal; a row already at UNLINK goes to the bundle
    // comparison like the others. The two branches exclude each other because the removal logs the
    // stored bundles as deleted itself.
    if (row.UserStatus != "UNLINK" && card.UserStatus == "UNLINK")
      logKeyvaneUserRemoved(ctx, row, card);
    else
      logKeyvaneBundleDiff(ctx, row, card);
  }
}

void KeyvaneServiceImpl::logKeyvaneNewCard(const lib::Context& ctx, const icbo::CloudKeyvane& card) {
  AuditPost(d_.logsRPC, o_.clock, ctx, "access.wallet_nfc.update", "Create Keyvane from Cloud", nullptr,
            {AuditPass(card.UniqueId, card.CardName), {entityForUser(ctx, card.UserId)}});
}

void KeyvaneServiceImpl::logKeyvaneStatusChange(const lib::Context& ctx, const PassRow& stored,
                                                const icbo::CloudKeyvane& card) {
  const std::string& from = stored.Status.String();
  const std::string& to = card.Status;
  if (from == to) return;
  const AuditInsight* insight = AuditFindInsight(from, to);
  // A listed transition whose condition fails leaves no entry at all, while an unlisted one is
  // posted without a key. ACTIVE to SUSPENDED with the user still ACTIVE is dropped; PENDING to
  // ACTIVE is logged plainly.
  if (insight && !insight->holds(stored, card)) return;
  // For a pass that became INACTIVE the entry names the holder from the stored row, not the one on
  // the card.
  const std::string& userId = to == "INACTIVE" ? stored.UserId : card.UserId;
  AuditPost(d_.logsRPC, o_.clock, ctx, AuditStatusType(from, to), kAuditStatusMessage, insight ? insight->key : nullptr,
            {AuditPass(card.UniqueId, card.CardName), {entityForUser(ctx, userId)}, AuditFrom(from), AuditTo(to)});
}

void KeyvaneServiceImpl::logKeyvaneUserRemoved(const lib::Context& ctx, const PassRow& stored,
                                               const icbo::CloudKeyvane& card) {
  // The card may come without a user id once the user is unlinked; the stored holder then stands
  // in.
  const std::string& userId = card.UserId.empty() ? stored.UserId : card.UserId;
  const std::string& from = stored.Status.String();
  const AuditTarget pass = AuditPass(card.UniqueId, card.CardName);
  // Looked up once and shared by the status entry and all bundle entries below.
  const AuditTarget user{entityForUser(ctx, userId)};
  if (from != kAuditDisabled)
    AuditPost(d_.logsRPC, o_.clock, ctx, AuditStatusType(from, kAuditDisabled), kAuditStatusMessage,
              from == "SUSPENDED" ? kAuditSuspendedToDisabled : nullptr,
              {pass, user, AuditFrom(from), AuditTo(kAuditDisabled)});
  // One entry for each stored bundle that was not yet disabled: ACTIVE, DISABLED and SUSPENDED
  // bundles give two entries. The card's own bundles play no part.
  for (const auto& b : stored.Bundles.items()) {
    if (b.BundleStatus == kAuditDisabled) continue;
    AuditPost(d_.logsRPC, o_.clock, ctx, "access.bundle.delete", kAuditBundleMessage, "access.insights.bundle.delete",
              {pass, {std::nullopt, &b}, user});
  }
}

// Walks the card's bundles against the stored ones. A known bundle is logged when its status
// differs, an unknown one only when it arrives ACTIVE, and a stored bundle that the card no longer
// lists is passed over.
void KeyvaneServiceImpl::logKeyvaneBundleDiff(const lib::Context& ctx, const PassRow& stored,
                                              const icbo::CloudKeyvane& card) {
  std::unordered_map<std::string, const Bundle*> before;
  for (const auto& b : stored.Bundles.items()) before[b.BundleId] = &b;
  for (const auto& b : card.Bundles) {
    auto at = before.find(b.BundleId);
    if (at != before.end()) {
      if (at->second->BundleStatus != b.BundleStatus) logBundleStatusChange(ctx, stored, card, b, *at->second);
    } else if (b.BundleStatus == "ACTIVE") {
      logBundleNew(ctx, card, b);
    }
  }
}

// The targets stand in the order bundle, user, pass here, unlike the other bundle entries, which
// start with the pass.
void KeyvaneServiceImpl::logBundleNew(const lib::Context& ctx, const icbo::CloudKeyvane& card, const Bundle& bundle) {
  AuditPost(d_.logsRPC, o_.clock, ctx, "access.bundle.active_by_user", "User active bundle",
            "access.insights.bundle.active_by_user",
            {{std::nullopt, &bundle}, {entityForUser(ctx, card.UserId)}, AuditPass(card.UniqueId, card.CardName)});
}

void KeyvaneServiceImpl::logBundleStatusChange(const lib::Context& ctx, const PassRow& stored,
                                               const icbo::CloudKeyvane& card, const Bundle& now,
                                               const Bundle& before) {
  const char* type = nullptr;
  const char* key = nullptr;
  const bool disabled = now.BundleStatus == kAuditDisabled;
  // A bundle disabled while the pass kept its status counts as the user's own deletion; if the
  // pass status moved in the same update, it is a plain deletion. With the pass ACTIVE on both
  // sides the type is delete_by_user; with ACTIVE to SUSPENDED it is delete.
  if (disabled && stored.Status.String() == card.Status) {
    type = "access.bundle.delete_by_user";
    key = "access.insights.bundle.delete_by_user";
  } else if (disabled) {
    type = "access.bundle.delete";
    key = "access.insights.bundle.delete";
  } else if (now.BundleStatus == "SUSPENDED") {
    type = "access.bundle.suspend";
    key = "access.insights.bundle.suspend";
  } else if (now.BundleStatus == "ACTIVE") {
    // New bundles never get here, so ACTIVE means a return from some other status.
    type = "access.bundle.resume";
    key = "access.insights.bundle.resume";
  } else {
    // Other statuses have no event type and are not logged.
    return;
  }
  std::string userId = card.UserId.empty() ? stored.UserId : card.UserId;
  // A disabled bundle is put down to the user recorded on the stored bundle, if there is one,
  // ahead of the pass holder. This is why userId is a copy and not a reference.
  if (disabled && !before.UserId.empty()) userId = before.UserId;
  AuditPost(d_.logsRPC, o_.clock, ctx, type, kAuditBundleMessage, key,
            {AuditPass(card.UniqueId, card.CardName), {std::nullopt, &now}, {entityForUser(ctx, userId)},
             AuditFrom(before.BundleStatus), AuditTo(now.BundleStatus), AuditEntity("reason", "", now.Reason)});
}

// For status moves made by the service itself, not read from a cloud list. It does not come
// through recordKeyvaneUpdate, so it repeats the guard, and it logs listed transitions only: here
// a pair without an insight is dropped, not posted without a key.
void KeyvaneServiceImpl::logPassLifecycleStatusChange(const lib::Context& ctx, const std::string& uniqueId,
                                                      const std::string& cardName, const std::string& userId,
                                                      const std::string& oldStatus, const std::string& newStatus) {
  if (!d_.logsRPC || !isQXMode()) return;
  const AuditInsight* insight = AuditFindInsight(oldStatus, newStatus);
  if (!insight) return;
  AuditPost(d_.logsRPC, o_.clock, ctx, AuditStatusType(oldStatus, newStatus), kAuditStatusMessage, insight->key,
            {AuditPass(uniqueId, cardName), {entityForUser(ctx, userId)}, AuditFrom(oldStatus), AuditTo(newStatus)});
}

}  // namespace service::keyvane_service
