/*
 * Keeps one live configuration row per asset kind, made of a salt and a small JSON metadata text,
 * and announces changes to other parts of the program as events. The get-or-create and
 * update-or-create calls do their writing under one mutex, while a direct creation runs without
 * it, so the conflict clause of the insert decides what happens when they meet. An event goes out
 * after a direct creation or a replaced salt, but not for a row made by get-or-create or for a
 * change of metadata alone. The JSON texts are assembled by hand, which fixes their key order and
 * escaping.
 */
#include "internal/service/user_asset_config/user_asset_config.h"

#include <mutex>
#include <optional>

#include "internal/data/model/user_bt.h"
#include "internal/data/query/gen.h"
#include "lib/json_text.h"
#include "lib/log/logger.h"

namespace service::user_asset_config {
namespace {

using data::model::UserAssetConfig;

// The escaping of the peers' JSON encoder.
constexpr unsigned kEscape = lib::kJsonEscapeHTML | lib::kJsonEscapeLineSeparators;
// Applies to salts drawn here; a salt given by a caller may have any length except zero.
constexpr size_t kSaltLength = 5;

// The stored metadata text: {"app_key":…}, the key written even when empty.
std::string MetadataJSON(const data::model::ConfigMetadata& m) {
  // An AppKey of "k1" gives {"app_key":"k1"}. UpdateOrCreateUserAssetConfig compares this text
  // with the stored one, so a change of format would make unchanged metadata look new.
  std::string out = "{\"app_key\":";
  lib::AppendJsonString(out, m.AppKey, kEscape);
  out += '}';
  return out;
}

lib::pg::Bytes ToBytes(const std::string& s) { return lib::pg::Bytes(s.begin(), s.end()); }

// A stored row as an event payload.
struct RowPayload {
  // Borrowed, not copied: the payload may be used only while the row lives.
  const UserAssetConfig& row;
  lib::Result<std::string> MarshalJSON() const { return MarshalConfigRow(row); }
};

class UserAssetConfigServiceImpl final : public UserAssetConfigService {
 public:
  UserAssetConfigServiceImpl(event::pub::EventPubPtr pub, const data::query::Query& q, lib::utils::RandomSource random)
      : l_(lib::log::NewForSubModule("service/UserAssetConfig")),
        pub_(std::move(pub)),
        q_(q),
        random_(std::move(random)) {}

  // Takes no lock itself. UpdateOrCreateUserAssetConfig calls it with mu_ held, and since
  // std::mutex isn't recursive, locking here would deadlock.
  lib::Result<UserAssetConfig> CreateUserAssetConfig(const lib::Context& ctx, const UserAssetConfigBO& req) override {
    if (req.Salt.empty()) {
      l_->Warnf("refuse to create user asset [%s] config with empty salt", req.Type);
      return lib::Fail(lib::NewError("empty salt"));
    }
    // A creation racing another one (the NFC import calls this unlocked)
    // replaces the live row's salt and metadata instead of adding a row.
    auto row = insert(ctx, req.Type, req.Salt, MetadataJSON(req.Metadata), false);
    // A failed insert ends here, so no event announces a row that wasn't stored. A failed event,
    // in turn, doesn't undo the creation.
    if (!row) return row;
    RowPayload payload{*row};
    lib::IgnoreError(pub_->Pub(ctx, kTopicConfigUpdate, payload), "the publisher logs its failures");
    return row;
  }

  // Reads without the lock first, so callers don't queue once the row exists. A row created here
  // has a random salt and no metadata.
  lib::Result<UserAssetConfig> GetOrCreateUserAssetConfig(const lib::Context& ctx, const std::string& kind) override {
    auto found = getUserAssetConfig(ctx, kind);
    if (!found) {
      l_->Warnf("failed to get user asset config: %v", found.error());
      return lib::Fail(found.error());
    }
    if (*found) return std::move(**found);

    std::lock_guard<std::mutex> lock(mu_);
    // Another caller may have created the row while this one waited for the lock; the second read
    // finds it and saves drawing a salt.
    found = getUserAssetConfig(ctx, kind);
    if (!found) return lib::Fail(found.error());
    if (*found) return std::move(**found);
    auto salt = lib::utils::RandomLetters(kSaltLength, random_);
    if (!salt) {
      l_->Warnf("failed to draw user asset [%s] config salt: %v", kind, salt.error());
      return lib::Fail(lib::Wrap(salt.error(), "draw salt"));
    }
    // A salt stored meanwhile (a direct creation) is kept: its row comes back.
    return insert(ctx, kind, *salt, std::nullopt, true);
  }

  // A missing row is an error here and is logged as a warning, unlike in
  // GetOrCreateUserAssetConfig.
  lib::Result<UserAssetConfig> GetUserAssetConfig(const lib::Context& ctx, const std::string& kind) override {
    auto row = lookup(ctx, kind);
    if (!row) l_->Warnf("failed to get user asset [%s] config: %v", kind, row.error());
    return row;
  }

  // Returns true when a row was created or its salt replaced. A change of metadata alone returns
  // false, as does a request that changes nothing.
  lib::Result<bool> UpdateOrCreateUserAssetConfig(const lib::Context& ctx, const UserAssetConfigBO& req) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (req.Salt.empty()) l_->Warnf("empty salt for user asset [%s] config", req.Type);
    const std::string metadata = MetadataJSON(req.Metadata);

    // Can be called with mu_ held because it takes no lock.
    auto row = GetUserAssetConfig(ctx, req.Type);
    if (!row) {
      // Only a missing row leads to a creation; after another error it is unknown whether a row
      // exists.
      if (!lib::Is(row.error(), data::query::ErrRecordNotFound())) return lib::Fail(row.error());
      l_->Infof("create user asset: %s config", req.Type);
      // An empty salt fails at this point, whereas for an existing row it means that the stored
      // salt stays.
      auto created = CreateUserAssetConfig(ctx, req);
      if (!created) return lib::Fail(created.error());
      return true;
    }

    auto& t = q_.UserAssetConfig;
    bool replaced = false;
    if (!req.Salt.empty() && req.Salt != row->Salt.String()) {
      l_->Infof("update user asset: %s config salt", req.Type);
      UserAssetConfig set;
      set.Salt.Data = req.Salt;
      if (auto err = update(ctx, row->UniqueID, t.Salt, set)) return lib::Fail(err);
      // Sent after the salt is stored. The payload is the request, so its JSON has the request's
      // shape and not the row shape that a creation publishes.
      lib::IgnoreError(pub_->Pub(ctx, kTopicConfigUpdate, req), "the publisher logs its failures");
      replaced = true;
    }
    // An empty AppKey leaves the stored metadata alone, so this call can't clear it.
    if (!req.Metadata.AppKey.empty() && metadata != row->Metadata.String()) {
      l_->Infof("update user asset: %s config metadata", req.Type);
      UserAssetConfig set;
      set.Metadata.Data = ToBytes(metadata);
      if (auto err = update(ctx, row->UniqueID, t.Metadata, set)) return lib::Fail(err);
    }
    return replaced;
  }

 private:
  lib::Result<UserAssetConfig> lookup(const lib::Context& ctx, const std::string& kind) const {
    const auto& t = q_.UserAssetConfig;
    return t.WithContext(ctx).Where(t.Type.Eq(kind)).First();
  }

  // The kind's live row, nothing when there is none.
  lib::Result<std::optional<UserAssetConfig>> getUserAssetConfig(const lib::Context& ctx,
                                                                 const std::string& kind) const {
    auto row = lookup(ctx, kind);
    if (row) return std::optional<UserAssetConfig>(std::move(*row));
    // Turns "not found" into an empty optional, so callers can tell an absent row from a failed
    // query.
    if (lib::Is(row.error(), data::query::ErrRecordNotFound())) return std::optional<UserAssetConfig>();
    return lib::Fail(row.error());
  }

  // Stores the kind's live row. keep_live: a live row that exists stays as it
  // is and comes back; otherwise its salt and metadata are replaced.
  lib::Result<UserAssetConfig> insert(const lib::Context& ctx, const std::string& kind, const std::string& salt,
                                      std::optional<std::string> metadata, bool keep_live) const {
    auto id = lib::utils::NewUUID();
    if (!id) {
      l_->Warnf("failed to create user asset config: %v", id.error());
      return lib::Fail(id.error());
    }
    UserAssetConfig row;
    row.UniqueID = std::move(*id);
    row.Type = kind;
    row.Salt.Data = salt;
    // Without metadata the column stays unset, which differs from a stored {"app_key":""}.
    if (metadata) row.Metadata.Data = ToBytes(*metadata);
    const auto& t = q_.UserAssetConfig;
    // Setting the conflict column to itself leaves the live row unchanged but
    // still gives it back.
    auto d = keep_live ? t.WithContext(ctx).Omit({t.UpdatedAt}).Clauses(data::query::OneLiveConfigPerType(t, {t.Type}))
                       : t.WithContext(ctx).Clauses(data::query::OneLiveConfigPerType(t));
    // The row is input and result at once: after a conflict it holds the live row, whose id is not
    // the one drawn above.
    if (auto err = d.Create(row)) {
      l_->Warnf("failed to create user asset config: %v", err);
      return lib::Fail(err);
    }
    return row;
  }

  lib::Error update(const lib::Context& ctx, const std::string& unique_id, const data::query::Field& column,
                    const UserAssetConfig& set) const {
    const auto& t = q_.UserAssetConfig;
    // Selecting a single column keeps the empty fields of set from overwriting the rest of the
    // row. An update that matches no row isn't treated as an error.
    auto n = t.WithContext(ctx).Where(t.UniqueID.Eq(unique_id)).Select(std::vector<data::query::Field>{column}).Updates(set);
    if (!n) {
      l_->Warnf("failed to update user asset config: %v", n.error());
      return n.error();
    }
    return {};
  }

  const lib::log::LoggerPtr l_;
  std::mutex mu_;  // around row creation and update
  const event::pub::EventPubPtr pub_;
  const data::query::Query q_;
  const lib::utils::RandomSource random_;
};

}  // namespace

// Metadata appears as a nested object: {"type":"a","salt":"b","metadata":{"app_key":"c"}}.
lib::Result<std::string> UserAssetConfigBO::MarshalJSON() const {
  std::string out = "{\"type\":";
  lib::AppendJsonString(out, Type, kEscape);
  out += ",\"salt\":";
  lib::AppendJsonString(out, Salt, kEscape);
  out += ",\"metadata\":";
  out += MetadataJSON(Metadata);
  out += '}';
  return out;
}

// Here salt and metadata are wrapped in a "Data" member, and the metadata bytes are written as
// base64, or null when unset.
lib::Result<std::string> MarshalConfigRow(const UserAssetConfig& row) {
  std::string out = "{\"id\":" + std::to_string(row.ID) + ",\"unique_id\":";
  lib::AppendJsonString(out, row.UniqueID, kEscape);
  out += ",\"type\":";
  lib::AppendJsonString(out, row.Type, kEscape);
  out += ",\"salt\":{\"Data\":";
  lib::AppendJsonString(out, row.Salt.String(), kEscape);
  out += "},\"metadata\":{\"Data\":";
  if (row.Metadata.Data)
    lib::AppendJsonBase64(out, *row.Metadata.Data);
  else
    out += "null";
  out += "},\"created_at\":";
  lib::AppendJsonString(out, data::model::TimeRFC3339(row.CreatedAt));
  out += ",\"updated_at\":";
  lib::AppendJsonString(out, data::model::TimeRFC3339(row.UpdatedAt));
  out += ",\"deleted_at\":";
  if (row.DeletedAt)
    lib::AppendJsonString(out, data::model::TimeRFC3339(*row.DeletedAt));
  else
    out += "null";
  out += '}';
  return out;
}

// The mutex belongs to the instance, so two services over one database don't exclude each other;
// the insert's conflict clause still covers them.
UserAssetConfigServicePtr NewUserAssetConfigService(event::pub::EventPubPtr pub, const data::query::Query& q,
                                                    lib::utils::RandomSource random) {
  return std::make_shared<UserAssetConfigServiceImpl>(std::move(pub), q, std::move(random));
}

}  // namespace service::user_asset_config
