// The card service: its constructor and the helpers its operations share.
#include "internal/service/nfc_service/nfc_service.h"

#include <chrono>
#include <type_traits>

#include "internal/pkg/metadata/metadata.h"
#include "internal/service/nfc_service/nfc_service_impl.h"
#include "wrapper/prop/prop.h"

namespace service::nfc_service {
namespace detail {

// Holds what the card operations have in common: conditions on encrypted columns, the conversion
// of rows to responses, existence checks, and the steps that follow a change. Lookups keep a
// missing row apart from a failed query, and each helper decides whether missing means false, an
// empty value or a "record not found" error. After a change the card is read again, published and
// compared with its earlier state to write a history record, so callers must take that earlier
// state before they write. The constructor functions at the end build the service over the default
// or a given query set.
int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Building the comparison can throw. The exception is turned into a condition that matches no row
// and carries the error, so callers can chain it like any other condition.
Expr cipherEq(const data::query::Generic<CipherText>& f, const std::string& value) {
  try {
    return f.Eq(CipherText{value});
  } catch (const data::query::ValueError& e) {
    Expr x;
    x.sql = "FALSE";
    x.error = e.error();
    return x;
  }
}

// One value that cannot be converted makes the whole list FALSE, so the good values do not match
// either.
Expr cipherIn(const data::query::Generic<CipherText>& f, const std::vector<std::string>& values) {
  std::vector<CipherText> cts;
  cts.reserve(values.size());
  for (const auto& v : values) cts.push_back(CipherText{v});
  try {
    return f.In(cts);
  } catch (const data::query::ValueError& e) {
    Expr x;
    x.sql = "FALSE";
    x.error = e.error();
    return x;
  }
}

lib::Result<data::query::Assign> cipherSet(const data::query::Generic<CipherText>& f, const std::string& value) {
  try {
    return f.Value(CipherText{value});
  } catch (const data::query::ValueError& e) {
    return lib::Fail(e.error());
  }
}

// The column is raised to upper case by the database and the value here, so "ab12" finds "AB12".
// The value goes in as a parameter; only the column name becomes part of the SQL text.
Expr upperEq(const data::query::Field& f, const std::string& value) {
  return data::query::Raw("UPPER(" + f.Qualified() + ") = $?", {lib::UpperAscii(value)});
}

// Tells a missing row from a real database failure, which the checks below treat differently.
bool notFound(const lib::Error& err) { return lib::Is(err, data::query::ErrRecordNotFound()); }

lib::Error notExist() { return NewErrorResponse(pkg::error::CODE_NOT_EXIST, "record not found"); }

namespace {

// The texts are copied from a row the caller keeps and moved from one it
// gives up (a listing's rows, read one at a time).
template <class Row>
NfcData responseOf(Row&& row, bool includeAccData, bool includeRestoreToken) {
  // A const row gives const references, so each text is copied. A row passed as an rvalue gives up
  // its texts by move. The choice is made at compile time from Row.
  auto take = [](auto&& v) -> decltype(auto) {
    if constexpr (std::is_const_v<std::remove_reference_t<Row>>)
      return static_cast<const std::remove_reference_t<decltype(v)>&>(v);
    else
      return std::move(v);
  };
  // A column without a value becomes an empty string, so a reader of the response cannot tell the
  // two apart.
  auto plain = [&](auto& c) { return c.Data ? std::string(take(*c.Data)) : std::string(); };
  NfcData n;
  // Read before any text is moved: the state depends on the holder.
  n.Status = row.GetNfcStatus();
  n.SiteID = row.Metadata.GetSiteID();
  n.UniqueId = take(row.UniqueId);
  n.NfcID = take(row.NfcID);
  n.QxCardID = take(row.QxCardID);
  n.NeedProvision = row.NeedProvision;
  n.QxCardPubKey = take(row.QxCardPubKey);
  n.LastActivity = row.LastActivity;
  n.Alias = take(row.Alias);
  n.SysID = take(row.SysID);
  n.CardFormat = take(row.CardFormat);
  n.CardNumber = take(row.CardNumber);
  n.FacilityCode = take(row.FacilityCode);
  n.RawData = take(row.RawData);
  n.CreateTime = row.CreatedAt;
  n.UpdateTime = row.UpdatedAt;
  n.DisplayID = model::bo::nfc_bo::ShownDisplayId(row.DisplayID);
  n.Token = plain(row.Token);
  n.PlainToken = plain(row.PlainToken);
  n.UserID = take(row.UserID);
  n.UserType = take(row.UserType);
  // The access data and its status are filled in only when asked for; otherwise both stay at their
  // defaults.
  if (includeAccData) {
    n.AccData = row.AccData.String();
    n.AccDataStatus = take(row.AccDataStatus);
  }
  if (includeRestoreToken) n.RestoreToken = take(row.RestoreToken);
  return n;
}

}  // namespace

NfcData buildNfcResponse(const UserAssetNfcData& row, bool includeAccData, bool includeRestoreToken) {
  return responseOf(row, includeAccData, includeRestoreToken);
}

// The row's texts may be gone afterwards, so it must not be read again. The overload above leaves
// its row unchanged.
NfcData buildNfcResponse(UserAssetNfcData&& row, bool includeAccData, bool includeRestoreToken) {
  return responseOf(std::move(row), includeAccData, includeRestoreToken);
}

// Copies the card into the base part of a joined row. Whatever the joined row adds to the card
// stays at its default, so the response says nothing beyond the card itself.
NfcData cardOnly(const UserAssetNFC& card, bool includeAccData) {
  UserAssetNfcData row;
  static_cast<UserAssetNFC&>(row) = card;
  return buildNfcResponse(row, includeAccData, false);
}

// Makes card creations wait for each other. PostgreSQL holds this lock until the transaction ends
// and then releases it by itself, so it must be taken on the transaction's own handle and before
// any check that the new card relies on. Outside a transaction it would be gone as soon as the
// statement finished.
lib::Error NfcServiceImpl::LockCardCreation(const lib::Context& ctx, data::query::Query& tx) const {
  auto r = tx.db->Exec(ctx, "SELECT pg_advisory_xact_lock($1)", {kCardCreateLockKey});
  if (!r) {
    l_->Warnf("failed to lock nfc creation: %v", r.error());
    return r.error();
  }
  return {};
}

// A missing publisher is allowed, and a failed publication does not undo or fail the change
// already made.
void NfcServiceImpl::publish(const lib::Context& ctx, const char* topic, const NfcData& card) const {
  if (!eventPub_) return;
  lib::IgnoreError(eventPub_->Pub(ctx, topic, card), "the publisher logs its failures");
}

// Call after the change is written, with the state from before it. Nothing is returned: failures
// are only logged, because the change itself has already happened. If the card cannot be read
// again, neither the event nor the history record is produced.
void NfcServiceImpl::afterSubjectChange(const lib::Context& ctx, const std::string& id, const std::string& action,
                                        const NfcData& before) {
  ops::GetNfcCardParams byId;
  byId.AssetID = id;
  auto after = GetNfc(ctx, byId);
  if (!after) {
    l_->Warnf("failed to get nfc: %v", after.error());
    return;
  }
  publish(ctx, kTopicUpdate, *after);
  // The card for the record is found through before.UniqueId, not through id, so both must name
  // the same card.
  if (auto e = recordChanges(ctx, action, before)) l_->Warnf("record nfc changes failed %v", e);
}

// Takes the query set as an argument, so a caller inside a transaction can pass its own and see
// its uncommitted rows.
lib::Result<bool> NfcServiceImpl::checkTokenExists(const lib::Context& ctx, const data::query::Query& q,
                                                   const std::string& token) const {
  const auto& nfc = q.UserAssetNFC;
  auto n = nfc.WithContext(ctx).Where(cipherEq(nfc.Token, token)).Count();
  if (!n) return lib::Fail(n.error());
  return *n > 0;
}

// Tells whether another card already uses the alias. excludeSelf works only together with a token:
// without one, the card's own alias counts as taken.
lib::Result<bool> NfcServiceImpl::checkAliasExists(const lib::Context& ctx, const std::string& alias,
                                                   const std::optional<std::string>& token,
                                                   const std::optional<bool>& excludeSelf) const {
  const auto& nfc = q_.UserAssetNFC;
  auto d = nfc.WithContext(ctx).Where(nfc.Alias_.Eq(alias));
  // When card T1 keeps its alias "Desk", this leaves T1 out of the search, and only a different
  // card named "Desk" is reported.
  if (excludeSelf.value_or(false) && token) d = std::move(d).Not(cipherEq(nfc.Token, *token));
  auto row = d.Take();
  if (row) return true;
  if (notFound(row.error())) return false;
  l_->Warnf("failed to check alias existence: %v", row.error());
  return lib::Fail(row.error());
}

// The warning is a format string that must have one place for the error. A missing row is a normal
// answer and is not logged.
lib::Result<bool> NfcServiceImpl::firstExists(const lib::Context& ctx, Expr cond, const char* warning) const {
  auto row = q_.UserAssetNFC.WithContext(ctx).Where(std::move(cond)).Take();
  if (row) return true;
  if (notFound(row.error())) return false;
  l_->Warnf(warning, row.error());
  return lib::Fail(row.error());
}

// Has three outcomes: the card, an empty optional when there is none, and an error when the query
// failed. Callers must check both layers.
lib::Result<std::optional<UserAssetNFC>> NfcServiceImpl::getNfcByToken(const lib::Context& ctx,
                                                                       const std::string& token) const {
  const auto& nfc = q_.UserAssetNFC;
  auto row = nfc.WithContext(ctx).Where(cipherEq(nfc.Token, token)).Take();
  if (row) return std::optional<UserAssetNFC>(std::move(*row));
  if (notFound(row.error())) {
    // The token is masked before it reaches the log.
    l_->Warnf("not exist: %v", MaskPii(token));
    return std::optional<UserAssetNFC>();
  }
  l_->Warnf("GetByToken failed %v", row.error());
  return lib::Fail(row.error());
}

// For callers that cannot go on without the card: the empty optional of getNfcByToken becomes a
// "record not found" error here. The failure text is a format string with one place for the error
// and is used only when the query fails.
lib::Result<UserAssetNFC> NfcServiceImpl::findNfcByToken(const lib::Context& ctx, const std::string& token,
                                                         const char* failure) const {
  auto card = getNfcByToken(ctx, token);
  if (!card) {
    l_->Warnf(failure, card.error());
    return lib::Fail(card.error());
  }
  if (!*card) {
    l_->Warnf("nfc not found: %s", MaskPii(token));
    return lib::Fail(notExist());
  }
  // The first star opens the result and the second the optional; both were checked above.
  return std::move(**card);
}

// Ensures that the card has an asset row. If one exists, nothing is written and newRowId goes
// unused, so repeated calls within a transaction add no second row.
lib::Error NfcServiceImpl::makesureAssetExist(const lib::Context& ctx, data::query::Query& tx,
                                              const std::string& assetId, const std::string& newRowId) const {
  const auto& ua = tx.UserAsset;
  auto n = ua.WithContext(ctx).Where(ua.AssetId.Eq(assetId), ua.Type.Eq(kKindNfc)).Count();
  if (!n) return n.error();
  if (*n > 0) {
    l_->Debugf("nfc asset %v already exist", assetId);
    return {};
  }
  l_->Infof("create asset for nfc %v", assetId);
  // The user id is not set, so the new asset row names no holder yet.
  UserAsset asset;
  asset.UniqueID = newRowId;
  asset.AssetId = assetId;
  asset.Type = kKindNfc;
  asset.UserType = "USER";
  return ua.WithContext(ctx).Create(asset);
}

// Compares the given earlier state with the card as now stored and writes the difference as a
// history record. It must run after the change is written, or both states would be equal.
lib::Error NfcServiceImpl::recordChanges(const lib::Context& ctx, const std::string& action, const NfcData& before) {
  auto actor = pkg::metadata::GetActorIdentity(ctx);
  if (!actor || !actor->Actor) {
    // A record needs someone to attribute it to. Without an actor in the context the call succeeds
    // and writes nothing.
    l_->Warnf("failed to get user identities and will not record changes");
    return {};
  }
  ops::GetNfcCardParams byId;
  byId.AssetID = before.UniqueId;
  auto after = GetNfc(ctx, byId);
  if (!after) {
    l_->Warnf("failed to get nfc: %v", after.error());
    return after.error();
  }
  model::bo::nfc_bo::NfcRecord rec;
  rec.SetChanges(actor->Actor->SubjectId, action, before, *after);
  auto row = rec.ToModel();
  if (auto e = q_.UserAssetRecord.WithContext(ctx).Create(row)) {
    l_->Warnf("Insert NFCRecord failed %v", e);
    return e;
  }
  return {};
}

// Hub mode is read once here, so a later change of the setting does not reach an existing service.
// The search executor runs two workers with a capacity of 64.
NfcServiceImpl::NfcServiceImpl(std::shared_ptr<user_service::UserService> userService,
                               std::shared_ptr<event::pub::EventPub> eventPub,
                               std::shared_ptr<user_asset_config::UserAssetConfigService> userAssetConfigService,
                               std::shared_ptr<data::cfgs::LocalConfigs> localConfigs, NfcRegistryPtr registry,
                               std::shared_ptr<validation_service::PersonValidator> personValidator,
                               const data::query::Query& q)
    : l_(lib::log::NewForSubModule("service/nfc")),
      userService_(std::move(userService)),
      eventPub_(std::move(eventPub)),
      hubMode_(wrapper::prop::IsServeBrellin()),
      userAssetConfigService_(std::move(userAssetConfigService)),
      localConfigs_(std::move(localConfigs)),
      registry_(std::move(registry)),
      personValidator_(std::move(personValidator)),
      q_(q),
      search_(std::make_unique<lib::utils::Executor>(
          lib::utils::Executor::Options{.name = "nfc-search", .workers = 2, .capacity = 64})) {}

}  // namespace detail

using detail::NfcServiceImpl;

// Uses the default query set; the overload below takes the one to work on.
NfcServicePtr NewNfcService(std::shared_ptr<user_service::UserService> userService,
                            std::shared_ptr<event::pub::EventPub> eventPub,
                            std::shared_ptr<user_asset_config::UserAssetConfigService> userAssetConfigService,
                            std::shared_ptr<data::cfgs::LocalConfigs> localConfigs, NfcRegistryPtr registry,
                            std::shared_ptr<validation_service::PersonValidator> personValidator) {
  return NewNfcService(std::move(userService), std::move(eventPub), std::move(userAssetConfigService),
                       std::move(localConfigs), std::move(registry), std::move(personValidator), data::query::Q);
}

NfcServicePtr NewNfcService(std::shared_ptr<user_service::UserService> userService,
                            std::shared_ptr<event::pub::EventPub> eventPub,
                            std::shared_ptr<user_asset_config::UserAssetConfigService> userAssetConfigService,
                            std::shared_ptr<data::cfgs::LocalConfigs> localConfigs, NfcRegistryPtr registry,
                            std::shared_ptr<validation_service::PersonValidator> personValidator,
                            const data::query::Query& q) {
  return std::make_shared<NfcServiceImpl>(std::move(userService), std::move(eventPub),
                                          std::move(userAssetConfigService), std::move(localConfigs),
                                          std::move(registry), std::move(personValidator), q);
}

}  // namespace service::nfc_service
