// Giving a common credential to a subject and taking it back.
#include "internal/pkg/error/error.h"
#include "internal/service/common_asset_service/common_asset_service_impl.h"
#include "lib/ascii.h"
#include "lib/utils/utils.h"

namespace service::common_asset_service {

// Shifts only the bytes 'A' to 'Z', so 'Q' (81) becomes 81 - 65 + 97 = 113, 'q'. Other bytes,
// including those of multi-byte UTF-8 characters, stay as they are, whatever the locale.
std::string LowerAscii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Finds the transaction that Transaction stored in the context. It counts only if this same
// service object opened it and its callback is still running; a context kept after the transaction
// ended has a null root and is treated as having none.
txScope* CommonRadidIerviceImpl::openScope(const lib::Context& ctx) const {
  const auto* scope = ctx.Value(kTxScopeKey);
  return scope && *scope && (*scope)->owner == this && (*scope)->root ? scope->get() : nullptr;
}

// Every method here starts its database work from this root, so calls made with the context from
// Transaction run on that transaction, and others on the service's own q_.
const data::query::Query& CommonRadidIerviceImpl::rootFor(const lib::Context& ctx) const {
  const txScope* scope = openScope(ctx);
  return scope ? *scope->root : q_;
}

// Holds the event back while a transaction of this service is open, because a rollback would
// otherwise leave an event for a change that never happened. With no open transaction it is
// published at once, so callers must have committed their own work first.
void CommonRadidIerviceImpl::pubAfterCommit(const lib::Context& ctx, commonAssetAction action,
                                            model::bo::asset_bo::AssetData data) {
  if (txScope* scope = openScope(ctx)) {
    scope->topics.emplace_back(action, std::move(data));
    return;
  }
  pubEvent(ctx, action, data);
}

// Runs fn in one transaction and publishes the queued events after it succeeded. fn must pass on
// the context it is given: calls made with the outer one would miss this scope, and their events
// wouldn't wait for it.
lib::Error CommonRadidIerviceImpl::Transaction(const lib::Context& ctx,
                                               const std::function<lib::Error(const lib::Context& tx)>& fn) {
  auto scope = std::make_shared<txScope>();
  scope->owner = this;
  const lib::Context inner = ctx.WithValue(kTxScopeKey, scope);
  lib::Error err = rootFor(ctx).TransactionWithContext(ctx, [&](data::query::Query& tx) -> lib::Error {
    // The root lives only as long as this callback, whatever fn does.
    struct Ending {
      txScope& s;
      ~Ending() { s.root = nullptr; }
    } ending{*scope};
    // From here until the callback ends, openScope finds this transaction through the inner
    // context.
    scope->root = &tx;
    return fn(inner);
  });
  // On failure the queued events are dropped together with the scope. Otherwise each is passed on
  // with the outer ctx, not inner, so it joins an enclosing scope's queue or is published if there
  // is none.
  if (err) return err;
  // Inside an outer transaction of this service, its commit publishes them.
  for (auto& [action, data] : scope->topics) pubAfterCommit(ctx, action, std::move(data));
  return {};
}

// Reads the credential's row and locks it, so it must be called inside a transaction, whose end
// releases the lock. A missing row becomes CODE_NOT_EXIST; other database errors are returned
// unchanged.
lib::Result<data::model::UserAssetCommon> CommonRadidIerviceImpl::lockedAsset(data::query::Query& tx,
                                                                              const std::string& uniqueId) {
  auto& t = tx.UserAssetCommon;
  // The row lock orders two assignments of one credential: the second reads
  // the first one's assignment row once it committed.
  auto row = t.Where(t.UniqueID.Eq(uniqueId)).Clauses("FOR UPDATE").First();
  if (row) return row;
  if (lib::Is(row.error(), data::query::ErrRecordNotFound())) {
    l_->Warnf("asset not exist: %v", uniqueId);
    return lib::Fail(pkg::error::NewErrorResponse(pkg::error::CODE_NOT_EXIST, "asset not exist: " + uniqueId));
  }
  l_->Warnf("failed to check asset existence: %v", row.error());
  return lib::Fail(row.error());
}

// Tells who holds the credential, with an empty optional for a free one and an error for one that
// doesn't exist. If the answer must still hold in a later step, call it with the context from
// Transaction; otherwise the transaction opened here has ended, and the lock with it, by the time
// it returns.
lib::Result<std::optional<AssetHolder>> CommonRadidIerviceImpl::LockHolder(const lib::Context& ctx,
                                                                          const std::string& uniqueId) {
  std::optional<AssetHolder> out;
  lib::Error err = rootFor(ctx).TransactionWithContext(ctx, [&](data::query::Query& tx) -> lib::Error {
    auto asset = lockedAsset(tx, uniqueId);
    if (!asset) return asset.error();
    auto& ua = tx.UserAsset;
    auto held = ua.Where(ua.AssetId.Eq(uniqueId)).First();
    if (held) {
      out = AssetHolder{held->UserID, held->UserType};
      return {};
    }
    if (lib::Is(held.error(), data::query::ErrRecordNotFound())) return {};
    l_->Warnf("failed to get user asset: %v", held.error());
    return held.error();
  });
  if (err) return lib::Fail(err);
  return out;
}

// Locks the credential, checks that nobody holds it, then adds the assignment row. The event is
// filled in along the way but handed over only after the transaction succeeded. A missing user id,
// type or site in the request is treated as an empty string.
lib::Error CommonRadidIerviceImpl::AssignAsset(const lib::Context& ctx, const std::string& uniqueId,
                                               const spec::models::AssignCommonAssetRequest& req) {
  const std::string userId = req.UserID.value_or(std::string());
  // Stored subject types are upper case; the listing and the PIN clean-up compare them so.
  const std::string userType = lib::UpperAscii(req.UserType.value_or(std::string()));
  const std::string site = req.SiteID.value_or(std::string());
  data::model::UserAssetCommonData event;
  lib::Error err = rootFor(ctx).TransactionWithContext(ctx, [&](data::query::Query& tx) -> lib::Error {
    auto asset = lockedAsset(tx, uniqueId);
    if (!asset) return asset.error();
    // Copies the credential's columns into the base part of the event; the holder's fields are set
    // separately.
    static_cast<data::model::UserAssetCommon&>(event) = *asset;
    event.UserID = userId;
    event.UserType = userType;
    event.UserAssetUniqueID = asset->UniqueID;

    auto& ua = tx.UserAsset;
    auto held = ua.Where(ua.AssetId.Eq(uniqueId)).First();
    // Any existing row refuses the request, even one for the same subject, so repeating an
    // assignment fails rather than passing silently.
    if (held)
      return pkg::error::NewErrorResponse(pkg::error::CODE_ASSET_HAS_BIND_USER,
                                          lib::Sprintf("asset %s had been assigned to other user", uniqueId));
    // Only "record not found" means the credential is free; another error must not be mistaken for
    // that, or a second holder could be added.
    if (!lib::Is(held.error(), data::query::ErrRecordNotFound())) {
      l_->Warnf("failed to get user asset: %v", held.error());
      return held.error();
    }

    // The assignment row has an id of its own; AssetId is what links it to the credential, and the
    // lookups here go by that field.
    auto id = lib::utils::NewUUID();
    if (!id) return id.error();
    data::model::UserAsset row;
    row.UniqueID = std::move(*id);
    row.AssetId = uniqueId;
    row.Type = asset->Type;
    row.UserID = userId;
    row.UserType = userType;
    // The site is recorded for visitors only. The comparison works on the upper-cased type, so a
    // request with "visitor" matches too.
    if (userType == "VISITOR" && !site.empty()) row.Metadata.SetSiteID(site);
    if (auto e = ua.Create(row)) {
      l_->Warnf("failed to create user asset : %v", e);
      return e;
    }
    return {};
  });
  if (err) {
    l_->Warnf("failed to assign asset: %v", err);
    return err;
  }
  pubAfterCommit(ctx, commonAssetAction::kCreate, buildResponse(event));
  return {};
}

// Takes the same row lock as AssignAsset, so the two can't interleave on one credential.
// Deassigning a free credential logs a warning and succeeds, which makes a repeated call harmless;
// a credential that doesn't exist is an error.
lib::Error CommonRadidIerviceImpl::DeassignAsset(const lib::Context& ctx, const std::string& uniqueId) {
  // Stays empty, and so publishes nothing, for a free credential.
  data::model::UserAssetCommonData event;
  lib::Error err = rootFor(ctx).TransactionWithContext(ctx, [&](data::query::Query& tx) -> lib::Error {
    auto asset = lockedAsset(tx, uniqueId);
    if (!asset) return asset.error();
    auto& ua = tx.UserAsset;
    auto held = ua.Where(ua.AssetId.Eq(uniqueId)).First();
    if (!held) {
      if (!lib::Is(held.error(), data::query::ErrRecordNotFound())) {
        l_->Warnf("failed to get user asset: %v", held.error());
        return held.error();
      }
      l_->Warnf("user asset not exist: %v", uniqueId);
      return {};
    }
    // The holder is copied from the row about to be deleted, so the event can name who lost the
    // credential.
    static_cast<data::model::UserAssetCommon&>(event) = *asset;
    event.UserID = held->UserID;
    event.UserType = held->UserType;
    event.UserAssetUniqueID = asset->UniqueID;
    if (auto n = ua.Where(ua.AssetId.Eq(uniqueId)).Delete(); !n) {
      l_->Warnf("failed to deassign asset: %v", n.error());
      return n.error();
    }
    return {};
  });
  if (err) {
    l_->Warnf("failed to deassign asset: %v", err);
    return err;
  }
  pubAfterCommit(ctx, commonAssetAction::kDelete, buildResponse(event));
  return {};
}

}  // namespace service::common_asset_service
