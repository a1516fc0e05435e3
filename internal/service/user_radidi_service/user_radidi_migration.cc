#include "internal/service/user_radidi_service/user_radidi_migration.h"

#include <charconv>
#include <optional>
#include <unordered_set>

#include "internal/data/query/gen.h"
#include "internal/pkg/helper/helper.h"
#include "internal/spec/models/user_pin_code_metadata.h"
#include "lib/format.h"
#include "lib/log/logger.h"
#include "lib/utils/utils.h"

namespace service::user_radidi_service {
namespace {

using lib::records::JsonValue;

constexpr std::string_view kPinCode = "pin_code";

bool importable(std::string_view kind) { return kind == kPinCode || kind == "license" || kind == "qr_code"; }

// An integer JSON number as it was written, else 0.
int64_t integerOr0(const JsonValue* v) {
  if (!v || !v->is_number()) return 0;
  const std::string& t = v->number_text();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  return ec == std::errc() && end == t.data() + t.size() ? n : 0;
}

// One record whose metadata can be imported.
struct Item {
  const spec::models::UserAsset* asset;
  std::string token;
  std::string plainToken;
  int64_t pinCodeLength = 0;
  std::string uniqueId;  // the record's, empty when absent
  bool saved = false;    // the credential row was written in this import
  bool repeated = false; // an earlier record of this import has its token
};

// The metadata's fields when it is an object with a text token and a text
// plain_token or none.
std::optional<Item> readMetadata(const spec::models::UserAsset& a, bool pin) {
  if (!a.Metadata || !a.Metadata->is_object()) return std::nullopt;
  const JsonValue* token = a.Metadata->Find("token");
  const JsonValue* plain = a.Metadata->Find("plain_token");
  if (!token || !token->is_string() || (plain && !plain->is_string())) return std::nullopt;
  Item it{&a, token->string_value(), plain ? plain->string_value() : std::string()};
  if (pin) it.pinCodeLength = integerOr0(a.Metadata->Find("pin_code_length"));
  it.uniqueId = a.UniqueID.value_or(std::string());
  return it;
}

// How a token is named in a log line. A PIN's token stands for the PIN (it
// is what a PIN is looked up by), so only its length is logged; a masked form
// would keep most of a short one.
std::string loggedToken(std::string_view kind, const std::string& token) {
  if (kind == kPinCode) return lib::Sprintf("***(%d)", token.size());
  return pkg::helper::MaskPii(token);
}

lib::pg::Bytes toBytes(const std::string& s) { return lib::pg::Bytes(s.begin(), s.end()); }

// Which step of the import failed, for its log line.
enum class Step { kNone, kPurge, kRead, kSave };

class UserRadidiMigrationImpl final : public UserRadidiMigrationService {
 public:
  explicit UserRadidiMigrationImpl(const data::query::Query& q)
      : l_(lib::log::NewForSubModule("service/UserRadidiMigration")), q_(q) {}

  lib::Result<std::vector<std::string>> MigrateUserRadidi(const lib::Context& ctx, const std::string& kind,
                                                          const std::vector<spec::models::UserAsset>& assets) override {
    if (!importable(kind)) return lib::Fail(lib::Errorf("invalid user asset type: %s", kind));

    std::vector<Item> items;
    items.reserve(assets.size());
    for (const auto& a : assets) {
      auto it = readMetadata(a, kind == kPinCode);
      if (!it) {
        l_->Warnf("Invalid metadata type for %s: %s", a.UniqueID.value_or(std::string()),
                  a.Metadata ? a.Metadata->KindName() : std::string_view("null"));
        continue;
      }
      items.push_back(std::move(*it));
    }

    // Purge, credentials and assignments in one transaction: a failure leaves
    // the kind as it was, never credentials without their assignment rows.
    Step failed = Step::kNone;
    std::vector<std::string> skipped;
    lib::Error err = q_.TransactionWithContext(ctx, [&](data::query::Query& tx) -> lib::Error {
      if (auto e = purge(tx, kind)) {
        failed = Step::kPurge;
        return e;
      }
      auto existing = existingTokens(tx, kind, items);
      if (!existing) {
        failed = Step::kRead;
        return existing.error();
      }
      if (auto e = saveCredentials(tx, kind, items, *existing)) {
        failed = Step::kSave;
        return e;
      }
      if (auto e = saveAssignments(tx, kind, items, *existing, skipped)) {
        failed = Step::kSave;
        return e;
      }
      return {};
    });
    if (!err) return skipped;

    switch (failed) {
      case Step::kPurge:
        l_->Warnf("Failed to truncate %s data: %v", kind, err);
        return lib::Fail(err);
      case Step::kRead:
        l_->Warnf("Failed to get %s data: %v", kind, err);
        return lib::Fail(err);
      case Step::kSave:
        l_->Warnf("Failed to save %s data: %v", kind, err);
        break;
      case Step::kNone:  // the commit
        break;
    }
    l_->Warnf("Failed to save %s data: %v", kind, err);
    l_->Warnf("Failed to migrate %s data: %v", kind, err);
    return lib::Fail(err);
  }

 private:
  // Removes the kind's soft-deleted rows and its credentials that no live
  // assignment row names.
  static lib::Error purge(data::query::Query& tx, const std::string& kind) {
    auto& c = tx.UserAssetCommon;
    auto& a = tx.UserAsset;
    if (auto n = c.Unscoped().Where(c.Type.Eq(kind), c.DeletedAt.IsNotNull(), c.UniqueID.Neq("")).Delete(); !n)
      return n.error();
    if (auto n = a.Unscoped().Where(a.Type.Eq(kind), a.DeletedAt.IsNotNull()).Delete(); !n) return n.error();
    auto assigned = a.Where(a.Type.Eq(kind)).Pluck(a.AssetId);
    if (!assigned) return assigned.error();
    auto orphans = c.Unscoped().Where(c.Type.Eq(kind));
    if (!assigned->empty()) orphans = std::move(orphans).Where(c.UniqueID.NotIn(*assigned));
    if (auto n = orphans.Delete(); !n) return n.error();
    return {};
  }

  // The tokens among the items' that a live credential of the kind holds,
  // compared in their stored (encrypted) form.
  static lib::Result<std::unordered_set<std::string>> existingTokens(data::query::Query& tx, const std::string& kind,
                                                                     const std::vector<Item>& items) {
    std::unordered_set<std::string> found;
    if (items.empty()) return found;
    std::vector<pkg::valuer::CipherText> tokens;
    tokens.reserve(items.size());
    for (const auto& it : items) tokens.push_back(pkg::valuer::CipherText{it.token});
    auto& c = tx.UserAssetCommon;
    auto rows = c.Select({c.Token}).Where(c.Type.Eq(kind), c.Token.In(tokens)).Find();
    if (!rows) return lib::Fail(rows.error());
    for (auto& r : *rows) found.insert(r.Token.String());
    return found;
  }

  lib::Error saveCredentials(data::query::Query& tx, const std::string& kind, std::vector<Item>& items,
                             const std::unordered_set<std::string>& existing) const {
    std::vector<data::model::UserAssetCommon> rows;
    // One live credential per kind and token: a token repeated within the
    // import is skipped as an existing one, not a failure of the whole import.
    std::unordered_set<std::string> taken;
    for (auto& it : items) {
      if (existing.contains(it.token) || taken.contains(it.token)) {
        it.repeated = !existing.contains(it.token);
        l_->Infof("User asset common %s already exists", loggedToken(kind, it.token));
        continue;
      }
      data::model::UserAssetCommon row;
      row.UniqueID = it.uniqueId;
      row.Type = kind;
      row.Value.Data = it.plainToken;
      row.Token.Data = it.token;
      if (kind == kPinCode) {
        spec::models::UserPinCodeMetadata m;
        m.PinCodeLength = it.pinCodeLength;
        auto json = m.MarshalJSON();
        if (!json) {
          l_->Warnf("Failed to marshal user pin code metadata for %s: %v", it.uniqueId, json.error());
          continue;
        }
        row.Metadata.Data = toBytes(*json);
      }
      row.Status = data::model::CommonStatusActive;
      it.saved = true;
      taken.insert(it.token);
      rows.push_back(std::move(row));
    }
    return tx.UserAssetCommon.Create(rows);
  }

  lib::Error saveAssignments(data::query::Query& tx, const std::string& kind, const std::vector<Item>& items,
                             const std::unordered_set<std::string>& existing, std::vector<std::string>& skipped) const {
    std::vector<data::model::UserAsset> rows;
    for (const auto& it : items) {
      const std::string subject = it.asset->SubjectID.value_or(std::string());
      if (existing.contains(it.token) || it.repeated) {
        l_->Infof("User asset %s already exists and skip user assignemnt to %s", loggedToken(kind, it.token),
                  pkg::helper::MaskUUID(subject));
        skipped.push_back(it.uniqueId);
        continue;
      }
      // A credential that could not be written gets no assignment either.
      if (!it.saved) continue;
      auto id = lib::utils::NewUUID();
      if (!id) return id.error();
      data::model::UserAsset row;
      row.UniqueID = std::move(*id);
      row.AssetId = it.uniqueId;
      row.UserID = subject;
      row.UserType = it.asset->SubjectType.value_or(std::string());  // empty: the column's "USER"
      row.Type = kind;
      rows.push_back(std::move(row));
    }
    return tx.UserAsset.Create(rows);
  }

  lib::log::LoggerPtr l_;
  data::query::Query q_;
};

}  // namespace

UserRadidiMigrationServicePtr NewUserRadidiMigrationService(const data::query::Query& q) {
  return std::make_shared<UserRadidiMigrationImpl>(q);
}

}  // namespace service::user_radidi_service
