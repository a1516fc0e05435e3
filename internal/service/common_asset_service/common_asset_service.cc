/*
 * Creates, looks up, lists and updates credentials of the common store (PIN codes, licence plates,
 * QR codes) and announces new ones as events. A credential and its holder live in two tables, tied
 * by the assignment's AssetId equal to the credential's UniqueID, so a credential can exist with
 * no holder. Listings build one query in three steps (base, filters, order), turn rows into
 * response items and then attach directory records in a single batched look-up. Creation runs in a
 * transaction under a key lock, and its event goes out only after that transaction has ended
 * without error.
 */
#include "internal/service/common_asset_service/common_asset_service_impl.h"

#include <algorithm>
#include <map>
#include <span>
#include <unordered_map>
#include <utility>

#include "internal/data/query/gen.h"
#include "internal/pkg/error/assert/assert.h"
#include "internal/pkg/error/error.h"
#include "internal/pkg/helper/helper.h"
#include "internal/pkg/helper/key_lock.h"
#include "internal/service/user_asset_config/user_asset_config.h"
#include "internal/service/user_service/user_service.h"
#include "lib/casefold/casefold.h"
#include "lib/format.h"
#include "lib/log/logger.h"
#include "lib/utils/utils.h"

namespace service::common_asset_service {
namespace {

using data::model::UserAssetCommon;
using data::model::UserAssetCommonData;
using model::bo::asset_bo::AssetData;
using model::bo::asset_bo::CheckAssetExistsParams;
using model::bo::asset_bo::ListRadidiRequest;
using model::bo::asset_bo::UpdateCommonAssetRequest;
using model::bo::asset_bo::UpdateCredentialLastActivityParams;
using pkg::valuer::CipherText;

using commonAssetEventID = std::pair<std::string, commonAssetAction>;

// Keyed by kind and action together, so a new kind needs one entry per action; pubEvent sends
// nothing for a pair that is not here. The table is a function-local static, built on the first
// call.
const std::map<commonAssetEventID, std::string>& commonAssetEventIDMap() {
  static const std::map<commonAssetEventID, std::string> m = {
      {{kKindPinCode, commonAssetAction::kCreate}, "pin_create"},
      {{kKindPinCode, commonAssetAction::kUpdate}, "pin_update"},
      {{kKindPinCode, commonAssetAction::kDelete}, "pin_delete"},
      {{kKindLicense, commonAssetAction::kCreate}, "license_create"},
      {{kKindLicense, commonAssetAction::kUpdate}, "license_update"},
      {{kKindLicense, commonAssetAction::kDelete}, "license_delete"},
      {{kKindQrCode, commonAssetAction::kCreate}, "qrcode_create"},
      {{kKindQrCode, commonAssetAction::kUpdate}, "qrcode_update"},
      {{kKindQrCode, commonAssetAction::kDelete}, "qrcode_delete"},
  };
  return m;
}

// Puts plain text in the wrapper type of the token and value columns. Writes and equality
// conditions both go through it, so a look-up compares in the same form in which the column was
// stored.
CipherText Cipher(const std::string& s) {
  CipherText c;
  c.Data = s;
  return c;
}

// Changes only the bytes A to Z and keeps the length, whatever the locale, so prefix lengths stay
// valid after folding.
std::string AsciiLower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Treats a present but empty string like an absent one, so an empty selector falls through to the
// next. The pointer refers into the argument, which must outlive its use.
const std::string* Given(const std::optional<std::string>& v) { return v && !v->empty() ? &*v : nullptr; }

std::string SiteOf(const data::model::Metadata& m) { return m.GetSiteID(); }

}  // namespace

// Gives callers outside this unit the same wrapping, so that their conditions on the token column
// match what is stored here.
CipherText CommonCipher(const std::string& s) { return Cipher(s); }

// Maps a joined row of credential and assignment. PlainToken is filled from the Value column and
// Token from the Token column, which is easy to mix up. The User record is left unset here;
// addHolders fills it for listings.
AssetData buildResponse(const UserAssetCommonData& row) {
  AssetData a;
  a.UniqueId = row.UniqueID;
  a.CreateTime = row.CreatedAt;
  a.UpdateTime = row.UpdatedAt;
  a.LastActivity = row.LastActivity;
  a.PlainToken = row.Value.String();
  a.Token = row.Token.String();
  a.Metadata = row.Metadata.String();
  a.Status = data::model::ConvertStatusToString(row.Status.Int());
  a.Type = row.Type;
  a.UserID = row.UserID;
  a.UserType = row.UserType;
  a.UserAssetUniqueID = row.UserAssetUniqueID;
  a.SiteID = SiteOf(row.UserAssetMetadata);
  return a;
}

CommonRadidIerviceImpl::CommonRadidIerviceImpl(const data::query::Query& q, std::shared_ptr<user_service::UserService> users,
                       std::shared_ptr<user_asset_config::UserAssetConfigService> configs,
                       std::shared_ptr<data::cfgs::LocalConfigs> settings, event::pub::EventPubPtr pub,
                       std::shared_ptr<validation_service::PersonValidator> validator)
    : l_(lib::log::NewForSubModule("service/common_asset")),
      q_(q),
      userService_(std::move(users)),
      userAssetConfigService_(std::move(configs)),
      localConfigs_(std::move(settings)),
      pub_(std::move(pub)),
      personValidator_(std::move(validator)) {}

// Reports a credential as existing only when someone holds it: a stored credential without an
// assignment gives the same default answer as an unknown one. A holder type other than USER or
// VISITOR gives Exists without ExistUser.
lib::Result<spec::models::CommonAssetCheckData> CommonRadidIerviceImpl::CheckAssetExists(const lib::Context& ctx,
                                                                 const CheckAssetExistsParams& p) {
  spec::models::CommonAssetCheckData out;
  auto found = checkExist(ctx, p);
  if (!found) return lib::Fail(found.error());
  if (!*found) return out;
  const auto& ua = q_.UserAsset;
  // The assignment points at the credential through AssetId, so the credential must be found
  // first.
  auto holder = ua.WithContext(ctx).Where(ua.AssetId.Eq((*found)->UniqueID)).First();
  if (!holder) {
    if (lib::Is(holder.error(), data::query::ErrRecordNotFound())) return out;
    l_->Warnf("failed to get user asset: %v", holder.error());
    return lib::Fail(holder.error());
  }
  out.Exists = true;
  if (holder->UserType == "USER") {
    auto user = userService_->GetUserInfo(ctx, holder->UserID);
    if (!user) return lib::Fail(user.error());
    spec::models::UserInfo info;
    info.UserID = holder->UserID;
    // The directory can answer without error and without a user; the id from the assignment set
    // above then stays, and the names are left empty.
    if (*user) {
      info.UserID = (*user)->UserId;
      info.FirstName = (*user)->FirstName;
      info.LastName = (*user)->LastName;
      info.Name = (*user)->Name;
      info.Avatar = (*user)->AvatarRelativePath;
    }
    out.ExistUser = std::move(info);
  } else if (holder->UserType == "VISITOR") {
    // The visitor is looked up together with the site recorded in the assignment's metadata, not
    // by id alone.
    auto visitor = userService_->GetVisitor(ctx, holder->UserID, SiteOf(holder->Metadata));
    if (!visitor) return lib::Fail(visitor.error());
    spec::models::UserInfo info;
    info.UserID = holder->UserID;
    if (*visitor) {
      info.UserID = (*visitor)->UniqueID;
      info.FirstName = (*visitor)->FirstName;
      info.LastName = (*visitor)->LastName;
      info.Name = (*visitor)->FirstName + " " + (*visitor)->LastName;
    }
    out.ExistUser = std::move(info);
  }
  return out;
}

// Ends in one of three ways: a new credential is stored and announced, a stored credential with no
// holder is reused and its id returned, or a held one is refused as already existing. No
// assignment is written here; the caller gets the id to link a holder to.
lib::Result<std::string> CommonRadidIerviceImpl::CreateAsset(const lib::Context& ctx,
                                     const spec::models::CreateCommonAssetRequest& req) {
  // An absent type becomes the empty kind and an absent value the empty string, so the steps below
  // need not tell absent from empty.
  const std::string kind = req.AssetType ? req.AssetType->str() : std::string();
  const std::string value = req.AssetValue.value_or(std::string());
  // Both empty would store the same token for every such credential.
  if (auto err = CheckCreationHasValue(req)) return lib::Fail(err);
  // Log lines in this method use the masked form of the token.
  const std::string masked = pkg::helper::MaskPii(req.AssetToken);
  auto taken = [&] {
    return lib::Fail(pkg::error::NewErrorResponse(
        pkg::error::CODE_CREDS_PIN_CODE_CREDS_ALREADY_EXIST,
        lib::Sprintf("This %s %s already exists. Please enter a different one.", kind, value)));
  };
  // The look-up and the insert under one lock on (kind, token): two creations
  // of one key would otherwise both find none and store it twice.
  std::string id;
  bool created = false;
  // Set inside the transaction and read after it. A held credential is no database error, so the
  // callback returns success and the refusal is built once the transaction is over.
  bool held = false;
  lib::Error err = q_.TransactionWithContext(ctx, [&](data::query::Query& tx) -> lib::Error {
    // Has to come before the look-up: a lock taken after it would let a second creation act on a
    // result that is already out of date.
    if (auto e = pkg::helper::LockKeyInTx(ctx, *tx.db.get(), kind, req.AssetToken)) {
      l_->Warnf("lock token %v failed %v", masked, e);
      return e;
    }
    auto& t = tx.UserAssetCommon;
    // Not found is the normal path to a new row; any other error ends the transaction, since
    // taking it for "none" would go on to insert.
    auto existing = t.Where(t.Token.Eq(Cipher(req.AssetToken)), t.Type.Eq(kind)).First();
    if (!existing && !lib::Is(existing.error(), data::query::ErrRecordNotFound())) {
      l_->Warnf("ExistByToken failed %v", existing.error());
      return existing.error();
    }
    if (existing) {
      l_->Infof("already exist assetRequest with token %v", masked);
      auto& ua = tx.UserAsset;
      // Counts assignments to decide between reuse and refusal: with 0 holders the credential is
      // free to be handed out again, with 1 or more it is taken.
      auto holders = ua.Where(ua.AssetId.Eq(existing->UniqueID)).Count();
      if (!holders) {
        l_->Warnf("count exist user asset failed %v", holders.error());
        return holders.error();
      }
      if (*holders > 0) {
        held = true;
        return {};
      }
      // Fills in a value only where none is stored. A row with an empty value and a request for
      // "1234" ends with "1234"; a row that already holds "9999" keeps it, and the request's value
      // is not stored.
      if (existing->Value.String().empty() && !value.empty()) {
        auto n = t.Where(t.UniqueID.Eq(existing->UniqueID)).UpdateSimple({t.Value.Value(Cipher(value))});
        if (!n) {
          l_->Warnf("backfill value for asset %s failed: %v", existing->UniqueID, n.error());
          return n.error();
        }
      }
      id = existing->UniqueID;
      return {};
    }
    auto newId = lib::utils::NewUUID();
    if (!newId) return newId.error();
    UserAssetCommon row;
    row.UniqueID = *newId;
    row.Type = kind;
    row.Value = Cipher(value);
    row.Token = Cipher(req.AssetToken);
    row.Status = data::model::CommonStatusActive;
    // The metadata of a PIN is derived from the length of its value, not from the digits: "1234"
    // passes 4, and a PIN given only by its token passes 0.
    if (kind == kKindPinCode) {
      std::string meta = model::bo::asset_bo::PinCodeMetadata(value.size());
      row.Metadata.Data = pkg::valuer::Bytes(meta.begin(), meta.end());
    }
    if (auto e = t.Create(row)) {
      l_->Warnf("failed to create user asset: %v", e);
      return e;
    }
    id = std::move(*newId);
    // Marks the one path that leads to an event; reuse and backfill leave it false.
    created = true;
    return {};
  });
  // The unique index refuses a live twin that a writer outside the lock stored.
  if (err && lib::pg::SqlState(err) == lib::pg::kUniqueViolation) return taken();
  if (err) return lib::Fail(err);
  if (held) return taken();
  // A reused credential was not created by this call, so its id is returned without a create
  // event.
  if (!created) return id;

  // The event is built from the request and the new id instead of reading the row back. It has no
  // holder fields, as nobody is assigned at this point.
  UserAssetCommonData event;
  event.UniqueID = id;
  event.Type = kind;
  event.Value = Cipher(value);
  event.Token = Cipher(req.AssetToken);
  event.Status = data::model::CommonStatusActive;
  AssetData data = buildResponse(event);
  data.CreateTime = {};
  data.UpdateTime = {};
  pubEvent(ctx, commonAssetAction::kCreate, data);
  return id;
}

// Filters and order are applied before the branch on paging, so the count and the page read are
// taken over the same conditions.
lib::Result<AssetList> CommonRadidIerviceImpl::ListRadidi(const lib::Context& ctx, const ListRadidiRequest& req) {
  auto d = applySorting(applyFilters(ctx, buildBaseQuery(ctx), req), req);
  // Unpaged, the rows read are the rows counted: one statement gives both,
  // and its failure is the count's.
  const bool paged = req.EnablePagination.value_or(false);
  pkg::helper::PageResult page;
  if (paged) {
    auto total = d.Count();
    if (!total) {
      l_->Warnf("failed to get total count: %v", total.error());
      return lib::Fail(total.error());
    }
    // The total must be known before the offset and limit are set, and it is counted on the query
    // while it is still unlimited.
    page = pkg::helper::GetPageParams(req.Page, req.Size, *total);
    d = std::move(d).Offset(page.offset).Limit(page.rows);
  }
  auto rows = d.Find();
  if (!rows) {
    if (paged)
      l_->Warnf("failed to list assets: %v", rows.error());
    else
      l_->Warnf("failed to get total count: %v", rows.error());
    return lib::Fail(rows.error());
  }
  // Only the page description is computed here; the rows are already read, and all of them are
  // returned.
  if (!paged) page = pkg::helper::GetPageParams(req.Page, req.Size, static_cast<int64_t>(rows->size()));
  AssetList out;
  out.Page = page.page;
  out.Items.reserve(rows->size());
  for (const auto& row : *rows) out.Items.push_back(buildResponse(row));
  if (auto err = addHolders(ctx, req, std::span<AssetList>(&out, 1))) return lib::Fail(err);
  return out;
}

// Answers several kinds with one row query and one holder look-up instead of a listing per kind.
// The result runs parallel to kinds: out[k] belongs to kinds[k], and a kind without rows keeps an
// empty list in its place.
lib::Result<std::vector<AssetList>> CommonRadidIerviceImpl::ListRadidiOfKinds(const lib::Context& ctx,
                                                                             const ListRadidiRequest& req,
                                                                             const std::vector<std::string>& kinds) {
  std::vector<AssetList> out(kinds.size());
  if (kinds.empty()) return out;
  ListRadidiRequest r = req;
  // A type left in the request would be combined with the list of kinds by AND and would cut the
  // other kinds out.
  r.Type.clear();
  r.EnablePagination.reset();
  // The kinds' rows in the listing's order: each kind's rows keep it.
  const auto& t = q_.UserAssetCommon;
  auto rows = applySorting(applyFilters(ctx, buildBaseQuery(ctx), r), r).Where(t.Type.In(kinds)).Find();
  if (!rows) {
    l_->Warnf("failed to get total count: %v", rows.error());
    return lib::Fail(rows.error());
  }
  // There is no break on a match, so a kind named twice gets its rows in both places.
  for (const auto& row : *rows)
    for (size_t k = 0; k < kinds.size(); ++k)
      if (row.Type == kinds[k]) out[k].Items.push_back(buildResponse(row));
  // Each list gets its page description from its own row count, not from the total over the kinds.
  for (auto& list : out)
    list.Page = pkg::helper::GetPageParams(req.Page, req.Size, static_cast<int64_t>(list.Items.size())).page;
  if (auto err = addHolders(ctx, req, out)) return lib::Fail(err);
  return out;
}

// Collects the holder ids over all lists, asks the directory once and writes the records back into
// the items. The lists are changed in place, which lets the single listing pass itself as a span
// of one.
lib::Error CommonRadidIerviceImpl::addHolders(const lib::Context& ctx, const ListRadidiRequest& req,
                                              std::span<AssetList> lists) {
  std::vector<std::string> holders;
  for (const auto& list : lists)
    for (const auto& item : list.Items)
      if (!item.UserID.empty()) holders.push_back(item.UserID);
  lib::Result<model::bo::tovel_bo::Users> users;
  // The timeout also decides what a failure means. With one set, a failed or late look-up is
  // logged and the listing goes out without holder records; without one, the error fails the
  // listing.
  if (req.HolderLookupTimeout) {
    auto [bounded, cancel] = ctx.WithTimeout(*req.HolderLookupTimeout);
    users = userService_->ListUserInfos(bounded, holders);
    cancel();
    if (!users) {
      l_->Warnf("holders' directory records left out: %v", users.error());
      // Replaces the error with an empty set, so the loops below can dereference users and simply
      // match nothing.
      users.emplace();
    }
  } else {
    users = userService_->ListUserInfos(ctx, holders);
    if (!users) return users.error();
  }
  // The map holds pointers into users, which must stay unchanged until the items are filled.
  // Should an id occur twice, the first record is kept.
  std::unordered_map<std::string, const model::bo::tovel_bo::User*> byId;
  for (const auto& u : *users)
    if (u) byId.emplace(u->UserId, &*u);
  for (auto& list : lists)
    for (auto& item : list.Items) {
      if (item.UserID.empty()) continue;
      auto it = byId.find(item.UserID);
      // Copies the record into the item, so the result does not depend on the local set. A holder
      // the directory does not return keeps only its UserID.
      if (it != byId.end()) item.User = *it->second;
    }
  return {};
}

// Reads the row, lays the given fields over it, checks the resulting token against other rows and
// then writes both columns. An unknown id is answered as not existing.
lib::Error CommonRadidIerviceImpl::UpdateAsset(const lib::Context& ctx, const std::string& uniqueId,
                       const UpdateCommonAssetRequest& req) {
  const auto& t = q_.UserAssetCommon;
  auto row = t.WithContext(ctx).Where(t.UniqueID.Eq(uniqueId)).First();
  if (!row) {
    if (lib::Is(row.error(), data::query::ErrRecordNotFound()))
      return pkg::error::NewErrorResponse(pkg::error::CODE_NOT_EXIST, "asset not exist: " + uniqueId);
    l_->Warnf("failed to get asset: %v", row.error());
    return row.error();
  }
  // A field absent from the request keeps its stored content, while a present but empty one
  // overwrites it.
  if (req.CredentialToken) row->Token = Cipher(*req.CredentialToken);
  if (req.CredentialValue) row->Value = Cipher(*req.CredentialValue);
  // The row itself is excluded, so a change of the value alone does not collide with its own
  // token. The check is not limited to one kind: a token used by a plate also blocks a PIN.
  auto dup = t.WithContext(ctx).Where(t.Token.Eq(row->Token), t.UniqueID.Neq(uniqueId)).Count();
  if (!dup) {
    l_->Warnf("failed to check token duplicated: %v", dup.error());
    return dup.error();
  }
  if (*dup > 0) return pkg::error::NewErrorResponse(pkg::error::CODE_PARAMS_INVALID, "asset token duplicated: " + uniqueId);
  // Without the request's change-capture context: this write is not passed on.
  auto n = t.WithContext(lib::Context())
               .Where(t.UniqueID.Eq(uniqueId))
               .UpdateSimple({t.Token.Value(row->Token), t.Value.Value(row->Value)});
  if (!n) {
    l_->Warnf("failed to update asset: %v", n.error());
    // A live twin stored after the count: the same answer as a counted one.
    if (lib::pg::SqlState(n.error()) == lib::pg::kUniqueViolation)
      return pkg::error::NewErrorResponse(pkg::error::CODE_PARAMS_INVALID, "asset token duplicated: " + uniqueId);
    return n.error();
  }
  return {};
}

// Resolves the selectors to credential ids first and stamps them all in one statement. No match is
// a success that writes nothing.
lib::Error CommonRadidIerviceImpl::UpdateCommonAssetLastActivity(const lib::Context& ctx, const UpdateCredentialLastActivityParams& p) {
  auto ids = resolveCommonAssetUniqueIds(ctx, p);
  if (!ids) return ids.error();
  if (ids->empty()) return {};
  const auto& t = q_.UserAssetCommon;
  auto n = t.WithContext(ctx).Where(t.UniqueID.In(*ids)).UpdateSimple({t.LastActivity.Value(p.LastActivity)});
  if (!n) {
    l_->Warnf("UpdateCommonAssetLastActivity failed: %v", n.error());
    return n.error();
  }
  return {};
}

// The credential of the kind with the value in the named column, or none.
lib::Result<std::optional<UserAssetCommon>> CommonRadidIerviceImpl::checkExist(const lib::Context& ctx, const CheckAssetExistsParams& p) {
  // The field type chooses the column, and an unknown one fails before any query is made. The kind
  // is part of the condition, so the same token under another kind does not count.
  const auto& t = q_.UserAssetCommon;
  data::query::Expr cond;
  if (p.FieldType == model::bo::asset_bo::kCheckFieldToken)
    cond = t.Token.Eq(Cipher(p.Value));
  else if (p.FieldType == model::bo::asset_bo::kCheckFieldValue)
    cond = t.Value.Eq(Cipher(p.Value));
  else
    return lib::Fail(lib::Errorf("provider invalid field type %s in CheckAssetExists", p.FieldType));
  auto row = t.WithContext(ctx).Where(std::move(cond), t.Type.Eq(p.AssetType)).First();
  // Three outcomes are kept apart: a row, an empty optional for "none", and an error for a failed
  // read. Callers must test the result before the optional.
  if (row) return std::optional<UserAssetCommon>(std::move(*row));
  if (lib::Is(row.error(), data::query::ErrRecordNotFound())) return std::optional<UserAssetCommon>();
  l_->Warnf("failed to check value existence: %v", row.error());
  return lib::Fail(row.error());
}

// Rows of this query carry credential and assignment columns, so the filter and sort steps can
// name fields of both tables.
data::query::Do<UserAssetCommonData> CommonRadidIerviceImpl::buildBaseQuery(const lib::Context& ctx) const {
  return data::query::UserAssetCommonDataDo(rootFor(ctx).db.get()).WithContext(ctx);
}

// Each filter that is set narrows the result further, and an empty one sets no condition.
data::query::Do<UserAssetCommonData> CommonRadidIerviceImpl::applyFilters(const lib::Context& ctx, data::query::Do<UserAssetCommonData> d,
                                                  const ListRadidiRequest& req) const {
  const auto& t = q_.UserAssetCommon;
  const auto& ua = q_.UserAsset;
  if (!req.UserType.empty()) d = std::move(d).Where(ua.UserType.Eq(req.UserType));
  if (!req.SiteID.empty() && req.UserType == "VISITOR") {
    // Assignments without a site, or with an empty one, match every site.
    const std::string site = ua.Metadata.Qualified() + "->>'site_id'";
    // The site is resolved to credential ids in a query of its own, and the listing is then
    // narrowed to those ids. The site text is passed as a bound value; only the column expression
    // is put into the SQL.
    auto ids = rootFor(ctx).UserAsset.WithContext(ctx)
                   .Where(data::query::Raw("(" + site + " = $? OR " + site + " IS NULL OR " + site + " = '')",
                                           {lib::pg::Value(req.SiteID)}))
                   .Pluck(ua.AssetId);
    if (!ids) {
      l_->Warnf("failed to query site_id from metadata: %v", ids.error());
    } else if (ids->empty()) {
      // No assignment fits the site, so the listing has to be empty. Adding no condition here
      // would list the visitors of every site instead.
      d = std::move(d).Where(t.UniqueID.Eq("__no_match__"));
    } else {
      d = std::move(d).Where(t.UniqueID.In(*ids));
    }
  }
  if (!req.Token.empty()) d = std::move(d).Where(t.Token.Eq(Cipher(req.Token)));
  if (!req.Value.empty()) d = std::move(d).Where(t.Value.Eq(Cipher(req.Value)));
  if (!req.UniqueIds.empty()) d = std::move(d).Where(t.UniqueID.In(req.UniqueIds));
  // The user id "0" counts as no user filter, like an empty one. UserID and UserIds apply
  // together: "u1" with {"u1", "u2"} leaves only u1, and "u3" with the same list leaves nothing.
  if (!req.UserID.empty() && req.UserID != "0") d = std::move(d).Where(ua.UserID.Eq(req.UserID));
  if (!req.UserIds.empty()) d = std::move(d).Where(ua.UserID.In(req.UserIds));
  if (!req.Type.empty()) d = std::move(d).Where(t.Type.Eq(req.Type));
  return d;
}

// One order key from a fixed table; outside text never reaches the SQL.
data::query::Do<UserAssetCommonData> CommonRadidIerviceImpl::applySorting(data::query::Do<UserAssetCommonData> d,
                                                  const ListRadidiRequest& req) const {
  const auto& ua = q_.UserAsset;
  // Without a sort key the order is that of the assignment ids, ascending; a SortOrder given alone
  // has no effect.
  if (!req.SortBy) return std::move(d).Order(ua.ID.Asc());
  const bool desc = req.SortOrder && *req.SortOrder == "desc";
  if (*req.SortBy == "create_time") return std::move(d).Order(desc ? ua.CreatedAt.Desc() : ua.CreatedAt.Asc());
  if (*req.SortBy == "update_time") return std::move(d).Order(desc ? ua.UpdatedAt.Desc() : ua.UpdatedAt.Asc());
  // An unknown sort key gives the newest assignments first, whatever SortOrder says.
  return std::move(d).Order(ua.CreatedAt.Desc());
}

// Uses the first selector given, in the order unique id, token, token prefix, value, user id. The
// user id also narrows the prefix search and is required for the value search; it is a selector of
// its own only when nothing stronger is given. An empty list means no match, which differs from an
// error.
lib::Result<std::vector<std::string>> CommonRadidIerviceImpl::resolveCommonAssetUniqueIds(const lib::Context& ctx,
                                                                  const UpdateCredentialLastActivityParams& p) {
  const auto& t = q_.UserAssetCommon;
  const auto& ua = q_.UserAsset;
  const bool pinOrLicense = p.AssetType == kKindPinCode || p.AssetType == kKindLicense;
  // Returned as given, with no check that such a credential exists.
  if (const auto* id = Given(p.UniqueId)) return std::vector<std::string>{*id};
  if (const auto* token = Given(p.Token)) {
    // An exact token has to be stored: a missing row is returned as an error here, while the
    // searches below answer an empty list.
    auto row = t.WithContext(ctx).Where(t.Token.Eq(Cipher(*token))).Select(std::vector<data::query::Field>{t.UniqueID}).First();
    if (!row) {
      l_->Warnf("resolve common asset by token failed: %v", row.error());
      return lib::Fail(row.error());
    }
    return std::vector<std::string>{row->UniqueID};
  }
  if (const auto* prefix = Given(p.TokenPrefix)) {
    if (!pinOrLicense)
      return lib::Fail(lib::Errorf("asset_type must be pin_code or license for common asset, got %s", p.AssetType));
    auto d = t.WithContext(ctx).Where(t.Type.Eq(p.AssetType));
    if (const auto* user = Given(p.UserId)) {
      auto held = ua.WithContext(ctx).Where(ua.UserID.Eq(*user), ua.Type.Eq(p.AssetType)).Pluck(ua.AssetId);
      if (!held) {
        l_->Warnf("resolve common asset by user_id for token_prefix failed: %v", held.error());
        return lib::Fail(held.error());
      }
      // With nothing held there can be no match, so the credentials need not be read.
      if (held->empty()) return std::vector<std::string>{};
      d = std::move(d).Where(t.UniqueID.In(*held));
    }
    auto rows = std::move(d).Select(std::vector<data::query::Field>{t.UniqueID, t.Token}).Find();
    if (!rows) {
      l_->Warnf("resolve common asset by token_prefix failed: %v", rows.error());
      return lib::Fail(rows.error());
    }
    // The prefix is compared on the readable token after the rows are loaded, not in the SQL,
    // where equality on the wrapped column is the only token test used. The cost therefore grows
    // with the credentials of the kind, unless a user narrows them.
    const std::string want = AsciiLower(*prefix);
    std::vector<std::string> out;
    for (auto& r : *rows) {
      std::string tok = AsciiLower(r.Token.String());
      // A token shorter than the prefix cannot match, because compare cuts the range at the
      // token's end. Prefix "04AB" matches the token "04abcd" but not "04a".
      if (tok.compare(0, want.size(), want) == 0) out.push_back(std::move(r.UniqueID));
    }
    return out;
  }
  if (const auto* value = Given(p.Value)) {
    if (p.AssetType != kKindLicense)
      return lib::Fail(lib::Errorf("asset_type must be license for value-based lookup, got %s", p.AssetType));
    const auto* user = Given(p.UserId);
    // The value search looks only among plates this user holds, so without a user it is refused
    // instead of searching everyone's.
    if (!user) return lib::Fail(lib::NewError("user_id is required for value-based lookup"));
    auto held = ua.WithContext(ctx).Where(ua.UserID.Eq(*user), ua.Type.Eq(kKindLicense)).Pluck(ua.AssetId);
    if (!held) {
      l_->Warnf("resolve common asset by value: get user assets failed: %v", held.error());
      return lib::Fail(lib::Wrap(held.error(), "resolve common asset by value: get user assets failed"));
    }
    if (held->empty()) return std::vector<std::string>{};
    auto rows = t.WithContext(ctx)
                    .Where(t.Type.Eq(kKindLicense), t.UniqueID.In(*held))
                    .Select(std::vector<data::query::Field>{t.UniqueID, t.Value})
                    .Find();
    if (!rows) {
      l_->Warnf("resolve common asset by value: get assets failed: %v", rows.error());
      return lib::Fail(lib::Wrap(rows.error(), "resolve common asset by value: get assets failed"));
    }
    std::vector<std::string> out;
    // Plates are compared without regard to letter case, so "ab12" finds "AB12". Several ids can
    // come back.
    for (auto& r : *rows)
      if (lib::casefold::EqualFold(r.Value.String(), *value)) out.push_back(std::move(r.UniqueID));
    return out;
  }
  if (const auto* user = Given(p.UserId)) {
    if (!pinOrLicense)
      return lib::Fail(lib::Errorf("asset_type must be pin_code or license for common asset, got %s", p.AssetType));
    auto held = ua.WithContext(ctx).Where(ua.UserID.Eq(*user), ua.Type.Eq(p.AssetType)).Pluck(ua.AssetId);
    if (!held) {
      l_->Warnf("resolve common asset by user_id failed: %v", held.error());
      return lib::Fail(lib::Wrap(held.error(), "resolve common asset by user_id failed"));
    }
    // With the user as the only selector, the result is every credential of the kind assigned to
    // that user.
    return std::move(*held);
  }
  return lib::Fail(lib::NewError("one of unique_id, token, token_prefix, or user_id is required"));
}

// Returns nothing on purpose: the credential is already stored when this runs, so neither an
// unmapped kind nor a failed publication may turn the caller's result into an error.
void CommonRadidIerviceImpl::pubEvent(const lib::Context& ctx, commonAssetAction action, const AssetData& data) {
  const auto& m = commonAssetEventIDMap();
  auto it = m.find({data.Type, action});
  if (it == m.end()) {
    l_->Warnf("unknown event id: %v", data.Type);
    return;
  }
  lib::IgnoreError(pub_->Pub(ctx, it->second, data), "the publisher logs its failures");
}


// Hashes the value followed directly by the salt configured for the kind: value "AB1" with salt
// "cs" hashes "AB1cs". The order matters, and a changed salt gives a different token for the same
// value.
std::string SaltedToken(const lib::Context& ctx, user_asset_config::UserAssetConfigService& configs,
                        const std::string& kind, const std::string& value) {
  auto row = configs.GetUserAssetConfig(ctx, kind);
  // Has to stay ahead of the next statement, which reads the salt through row and needs it to hold
  // a config.
  pkg::error::assert::NoError(row ? lib::Error() : row.error());
  return pkg::helper::Sha256(value + row->Salt.String());
}

// Either field alone is enough; only a request with both empty is refused. An absent value counts
// as empty.
lib::Error CheckCreationHasValue(const spec::models::CreateCommonAssetRequest& req) {
  if (req.AssetValue.value_or(std::string()).empty() && req.AssetToken.empty())
    return pkg::error::NewErrorResponse(pkg::error::CODE_PARAMS_INVALID, "asset value or token is required");
  return {};
}

CommonRadidIervicePtr NewCommonRadidIervice(const data::query::Query& q,
                                            std::shared_ptr<user_service::UserService> users,
                                            std::shared_ptr<user_asset_config::UserAssetConfigService> configs,
                                            std::shared_ptr<data::cfgs::LocalConfigs> settings,
                                            event::pub::EventPubPtr pub,
                                            std::shared_ptr<validation_service::PersonValidator> validator) {
  return std::make_shared<CommonRadidIerviceImpl>(q, std::move(users), std::move(configs), std::move(settings),
                                                  std::move(pub), std::move(validator));
}

}  // namespace service::common_asset_service
