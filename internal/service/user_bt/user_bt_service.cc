#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "internal/data/query/gen.h"
#include "internal/event/models/topic.h"
#include "internal/model/bo/event_bo/event_bo.h"
#include "internal/pkg/db_hook_helper/provision.h"
#include "internal/pkg/helper/helper.h"
#include "internal/pkg/helper/key_lock.h"
#include "internal/service/user_bt/user_bt.h"
#include "lib/records/codec.h"
#include "lib/log/logger.h"
#include "lib/utils/utils.h"

namespace service::user_bt {
namespace {

using data::query::ErrRecordNotFound;
using pkg::db_hook_helper::WriteOutcome;
using pkg::helper::MaskPii;
using spec::models::UserBtInfo;

constexpr std::string_view kUserType = "USER";
constexpr std::string_view kVisitorType = "VISITOR";

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// The key as "%+v" prints it, its token and public key masked.
std::string MaskedKey(const UserBtInfo& k) {
  return "{PubKey:" + MaskPii(k.PubKey) + " Token:" + MaskPii(k.Token) + " UserID:" + k.UserID + "}";
}

// A stored key row as the payload of "bt_create" and "bt_delete".
struct RowPayload {
  const data::model::UserBt& row;
  lib::Result<std::string> MarshalJSON() const { return lib::records::Marshal(row); }
};

// Pushes of the key set run one at a time in the process: two at once would
// both create the same new token and give its key two holders.
std::mutex& ProvisionMutex() {
  static std::mutex mu;
  return mu;
}

// The rows of a result by the text of one column, the first row of each
// text kept: an open-addressed table of row numbers, made once per read with
// no allocation per row.
class FirstRowBy {
 public:
  FirstRowBy(const lib::pg::ResultSet& rs, int col) : rs_(rs), col_(col) {
    const int n = rs.Rows();
    size_t cap = 16;
    while (cap < static_cast<size_t>(n) * 2) cap <<= 1;
    slots_.assign(cap, -1);
    mask_ = cap - 1;
    for (int r = 0; r < n; ++r) {
      int& slot = find(rs.Text(r, col));
      if (slot < 0) slot = r;
    }
  }
  // The row whose column is key, or -1.
  int Find(std::string_view key) { return find(key); }

 private:
  int& find(std::string_view key) {
    for (size_t i = std::hash<std::string_view>{}(key) & mask_;; i = (i + 1) & mask_) {
      int& slot = slots_[i];
      if (slot < 0 || rs_.Text(slot, col_) == key) return slot;
    }
  }

  const lib::pg::ResultSet& rs_;
  const int col_;
  std::vector<int> slots_;
  size_t mask_ = 0;
};

UserBtInfo Info(const UserBt& k) {
  UserBtInfo i;
  i.PubKey = k.PubKey;
  i.Token = k.Token;
  i.UserID = k.UserID;
  return i;
}

class UserBtServiceImpl final : public UserBtService {
 public:
  UserBtServiceImpl(user_service::UserServicePtr users, event::pub::EventPubPtr pub, data::cfgs::LocalConfigsPtr cfg,
                    validation_service::PersonValidatorPtr validator, data::query::Query q, lib::ClockPtr clock)
      : l_(lib::log::NewForSubModule("service/user_bt")),
        users_(std::move(users)),
        pub_(std::move(pub)),
        cfg_(std::move(cfg)),
        validator_(std::move(validator)),
        q_(std::move(q)),
        clock_(clock ? std::move(clock) : lib::SystemClock()) {}

  lib::Error AddUserBts(const lib::Context& ctx, const std::optional<spec::models::AccessUserBt>& req) override {
    if (!req || !req->Users || req->Users->empty()) {
      l_->Warnf("userBts is nil or empty");
      return lib::NewError("userBts is nil or empty");
    }
    // The holders are looked up before anything changes: a passing directory
    // failure must fail the bulk (the peer sends it again), not store every
    // holder as a visitor for good.
    std::vector<std::string_view> ids;
    {
      std::unordered_set<std::string_view> seen;
      for (const auto& u : *req->Users)
        if (u && !u->UserID.empty() && seen.insert(u->UserID).second) ids.push_back(u->UserID);
    }
    auto users = userMap(ctx, ids);
    if (!users) return users.error();
    if (req->Force) {
      if (auto err = ClearUserBt(ctx)) {
        l_->Warnf("failed to clear user asset config: %v", err);
        return err;
      }
    }
    // Each key in a transaction of its own; none is held around them.
    const lib::Context withUsers = ctx.WithValue(userInfoCacheKey, std::move(*users));
    for (const auto& u : *req->Users) {
      if (!u) continue;
      if (auto err = InsertUserBt(withUsers, *u)) l_->Warnf("failed to add user bt: %v", err);
    }
    // Only now: a bulk that failed before this point leaves the old revision,
    // so the peer sends it again.
    if (req->Revision > 0) storeRevision(ctx, kUserBtRevision, req->Revision);
    return {};
  }

  lib::Error ClearUserBt(const lib::Context& ctx) override {
    lib::Error err = q_.TransactionWithContext(ctx, [&](data::query::Query& tx) -> lib::Error {
      auto& b = tx.UserBt;
      if (auto n = b.Where(b.BtType.Eq(std::string(kAssetType))).Delete(); !n) {
        l_->Warnf("failed to delete all user bts: %v", n.error());
        return n.error();
      }
      auto& a = tx.UserAsset;
      if (auto n = a.Where(a.Type.Eq(std::string(kAssetType))).Delete(); !n) {
        l_->Warnf("failed to delete all user asset: %v", n.error());
        return n.error();
      }
      return {};
    });
    if (err) l_->Warnf("failed to clear all user bt transaction: %v", err);
    return err;
  }

  lib::Error DeleteUserBt(const lib::Context& ctx, const UserBtInfo& key) override {
    const std::string token = MaskPii(key.Token), pubKey = MaskPii(key.PubKey);
    data::model::UserBt row;
    lib::Error err = q_.TransactionWithContext(ctx, [&](data::query::Query& tx) -> lib::Error {
      if (auto e = lockToken(tx, key.Token)) return e;
      auto& b = tx.UserBt;
      auto keyRows = b.Where(b.Token.Eq(key.Token), b.PubKey.Eq(key.PubKey), b.BtType.Eq(std::string(kAssetType)));
      auto found = keyRows.Take();
      if (!found) {
        l_->Warnf("failed to get user bt by token %s and pubkey %s: %v", token, pubKey, found.error());
        return found.error();
      }
      row = std::move(*found);
      auto& a = tx.UserAsset;
      auto held = a.Where(a.AssetId.Eq(row.UniqueID), a.Type.Eq(std::string(kAssetType)));
      auto holders = held.Pluck(a.UserID);
      if (!holders) {
        l_->Warnf("failed to delete user asset by token %s and pubkey %s: %v", token, pubKey, holders.error());
        return holders.error();
      }
      // A key held by someone else is not the caller's to delete: the same
      // answer as for an unknown key, and its assignment is not orphaned.
      if (!holders->empty() && std::find(holders->begin(), holders->end(), key.UserID) == holders->end()) {
        l_->Warnf("failed to get user bt by token %s and pubkey %s: %v", token, pubKey, ErrRecordNotFound());
        return ErrRecordNotFound();
      }
      if (auto n = a.Where(a.AssetId.Eq(row.UniqueID), a.UserID.Eq(key.UserID)).Delete(); !n) {
        l_->Warnf("failed to delete user asset by token %s and pubkey %s: %v", token, pubKey, n.error());
        return n.error();
      }
      if (auto n = keyRows.Delete(); !n) {
        l_->Warnf("failed to delete user bt by token %s and pubkey %s: %v", token, pubKey, n.error());
        return n.error();
      }
      return {};
    });
    if (err) {
      l_->Warnf("failed to delete user bt transaction: %v", err);
      return err;
    }
    // After the commit, so that a listener reading at once no longer finds the key.
    lib::IgnoreError(pub_->Pub(ctx, event::models::kTopicBtDelete, RowPayload{row}), "the publisher logs its failures");
    return {};
  }

  lib::Result<int64_t> GetBtConfigRevision(const lib::Context& ctx) override {
    return readRevision(ctx, kBtConfigRevision, "failed to get bt config revision: %v");
  }

  lib::Result<int64_t> GetBtRevision(const lib::Context& ctx) override {
    return readRevision(ctx, kUserBtRevision, "failed to get bt revision: %v");
  }

  lib::Result<spec::models::UserBtConfigs> GetUserBtConfigs(const lib::Context& ctx) override {
    auto revision = GetBtConfigRevision(ctx);
    if (!revision) {
      l_->Warnf("failed to get bt config revision: %v", revision.error());
      return lib::Fail(revision.error());
    }
    spec::models::UserBtConfigs out;
    out.BtConfigRevision = *revision;
    return out;
  }

  lib::Result<spec::models::AccessUserBt> GetUserBts(const lib::Context& ctx) override {
    spec::models::AccessUserBt out;
    auto& list = out.Users.emplace();
    auto err = eachAssigned(
        ctx, [&](size_t n) { list.reserve(n); },
        [&](std::string_view pubKey, std::string_view token, std::string_view userId) {
          auto& info = list.emplace_back().emplace();
          info.PubKey = pubKey;
          info.Token = token;
          info.UserID = userId;
        });
    if (err) return lib::Fail(err);
    auto revision = GetBtRevision(ctx);
    if (!revision) {
      l_->Warnf("failed to get bt revision: %v", revision.error());
      return lib::Fail(revision.error());
    }
    out.Revision = *revision;
    return out;
  }

  lib::Result<bool> ProvisionUserBtData(const lib::Context& ctx, const UserBts& keys) override {
    std::lock_guard<std::mutex> lock(ProvisionMutex());
    // The holders first: their types decide the validation, and a failed
    // look-up fails the push before anything is written.
    // A push names few holders for many keys: each is asked for once, and
    // validated with its first key.
    std::vector<std::string_view> ids;
    std::vector<const UserBt*> firstKeys;
    {
      std::unordered_set<std::string_view> named;
      named.reserve(keys.size());
      for (const auto& k : keys)
        if (!k.UserID.empty() && named.insert(k.UserID).second) {
          ids.push_back(k.UserID);
          firstKeys.push_back(&k);
        }
    }
    auto users = userMap(ctx, ids);
    if (!users) return lib::Fail(users.error());
    const std::optional<UserBts> valid = validatePersonsForProvision(ctx, keys, firstKeys, *users);
    const UserBts& kept = valid ? *valid : keys;
    const lib::Context c = ctx.WithValue(userInfoCacheKey, std::move(*users));

    pkg::db_hook_helper::ProvisionFrameWork<UserBt> fw;
    fw.List = [this](const lib::Context& x) { return provisionList(x); };
    fw.Update = [this](const lib::Context& x, const UserBt& old, const UserBt& pushed) {
      return provisionUpdate(x, old, pushed);
    };
    fw.Create = [this](const lib::Context& x, const UserBt& k) { return provisionCreate(x, k); };
    fw.Delete = [this](const lib::Context& x, const UserBt& k) { return provisionDelete(x, k); };
    // The key is the token: log lines show it masked.
    fw.LogKey = [](const UserBt& k) { return MaskPii(k.Token); };
    fw.Equal = [](const UserBt& a, const UserBt& b) { return provisionEqual(a, b); };
    fw.Log = l_;
    fw.Type = std::string(kAssetType);
    pkg::db_hook_helper::Result took;
    auto result = fw.Provision(c, kept, &took);
    if (!result) l_->Warnf("execute provision failed %v", result.error());
    // Also when the run was cut off: what it committed stays, and a later
    // equal push would find nothing left to announce.
    const bool changed = took.Changed();
    if (changed) {
      model::bo::event_bo::DataChangedEvent e;
      e.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
      lib::IgnoreError(pub_->Pub(ctx, event::models::kTopicDataChanged, e), "the publisher logs its failures");
    }
    if (!result) return lib::Fail(result.error());
    return changed;
  }

  lib::Error SetBtConfigRevision(const lib::Context& ctx, int64_t revision) override {
    storeRevision(ctx, kBtConfigRevision, revision);
    return {};
  }

  lib::Error SetBtRevision(const lib::Context& ctx, int64_t revision) override {
    storeRevision(ctx, kUserBtRevision, revision);
    return {};
  }

  lib::Result<bool> UpdateUserBtConfigs(const lib::Context& ctx,
                                        const std::optional<spec::models::UserBtConfigsUpdate>& req) override {
    if (!req) return lib::Fail(lib::NewError("configs is nil"));
    if (req->BtConfigRevision <= 0) return false;
    auto current = GetBtConfigRevision(ctx);
    const int64_t was = current ? *current : 0;
    storeRevision(ctx, kBtConfigRevision, req->BtConfigRevision);
    return was != req->BtConfigRevision;
  }

  lib::Error InsertUserBt(const lib::Context& ctx, const UserBtInfo& key) override {
    if (key.UserID.empty() || TrimSpace(key.Token).empty() || TrimSpace(key.PubKey).empty()) {
      std::string text = "invalid params: userBt=" + MaskedKey(key);
      l_->Warnf("%s", text);
      return lib::NewError(std::move(text));
    }
    std::string_view userType;
    if (const UserInfoMap* known = ctx.Value(userInfoCacheKey)) {
      userType = known->contains(key.UserID) ? kUserType : kVisitorType;
    } else {
      // A failed look-up fails the key: typing the holder a visitor would
      // stick after the directory is back.
      auto user = users_->GetUserInfo(ctx, key.UserID);
      if (!user) {
        l_->Warnf("get user info failed: %v", user.error());
        return lib::Wrap(user.error(), "get user info failed");
      }
      userType = *user && !(*user)->UserId.empty() ? kUserType : kVisitorType;
    }

    data::model::UserBt row;
    lib::Error err = q_.TransactionWithContext(ctx, [&](data::query::Query& tx) -> lib::Error {
      // Adds, pushes and deletes of one token queue here: two adds would
      // both find no row and store the token twice.
      if (auto e = lockToken(tx, key.Token)) return e;
      auto& b = tx.UserBt;
      auto found = b.Where(b.Token.Eq(key.Token)).First();
      if (found) {
        row = std::move(*found);
        if (TrimSpace(row.PubKey) != TrimSpace(key.PubKey)) {
          auto n = b.Where(b.UniqueID.Eq(row.UniqueID)).UpdateSimple({b.PubKey.Value(key.PubKey)});
          if (!n) return lib::Wrap(n.error(), "update pub_key failed");
          row.PubKey = key.PubKey;
        }
      } else if (!lib::Is(found.error(), ErrRecordNotFound())) {
        return lib::Wrap(found.error(), "check existing user bt failed");
      } else {
        auto id = lib::utils::NewUUID();
        if (!id) return lib::Wrap(id.error(), "insert user bt failed");
        row = data::model::UserBt{};
        row.PubKey = key.PubKey;
        row.Token = key.Token;
        row.BtType = std::string(kAssetType);
        row.UniqueID = std::move(*id);
        if (auto e = b.Create(row)) return lib::Wrap(e, "insert user bt failed");
      }
      auto& a = tx.UserAsset;
      auto assignments = a.Where(a.AssetId.Eq(row.UniqueID), a.Type.Eq(std::string(kAssetType)));
      auto held = assignments.First();
      if (held) {
        if (held->UserID == key.UserID) {
          l_->Infof("user bt already exists, token=%s user_id=%s", MaskPii(key.Token), key.UserID);
          return {};
        }
        if (auto n = assignments.Delete(); !n) return lib::Wrap(n.error(), "delete old user asset failed");
      } else if (!lib::Is(held.error(), ErrRecordNotFound())) {
        return lib::Wrap(held.error(), "query user asset failed");
      }
      auto id = lib::utils::NewUUID();
      if (!id) return lib::Wrap(id.error(), "upsert user asset failed");
      data::model::UserAsset ua;
      ua.UniqueID = std::move(*id);
      ua.AssetId = row.UniqueID;
      ua.UserID = key.UserID;
      ua.UserType = std::string(userType);
      ua.Type = std::string(kAssetType);
      if (auto e = a.Create(ua)) return lib::Wrap(e, "upsert user asset failed");
      return {};
    });
    if (err) {
      l_->Warnf("failed to insert user bt/asset in tx: %v", err);
      return err;
    }
    lib::IgnoreError(pub_->Pub(ctx, event::models::kTopicBtCreate, RowPayload{row}), "the publisher logs its failures");
    return {};
  }

 private:
  // The token's lock until tx ends; its failure fails the write.
  lib::Error lockToken(data::query::Query& tx, const std::string& token) const {
    if (auto err = pkg::helper::LockKeyInTx(tx.ctx, *tx.db.get(), kAssetType, token)) {
      l_->Warnf("lock bt %s failed: %v", MaskPii(token), err);
      return err;
    }
    return {};
  }

  // Every live key row in the order the store gives them, with the holder
  // of its first live assignment; a row without one is logged and skipped.
  // sized learns how many rows were read, fn sees each assigned key as views
  // into the results, which live until the call returns: the rows are read
  // as the server's text, without a record per row.
  template <class S, class F>
  lib::Error eachAssigned(const lib::Context& ctx, S&& sized, F&& fn) const {
    const auto& b = q_.UserBt;
    auto rows = b.WithContext(ctx).Select(std::vector<data::query::Field>{b.PubKey, b.Token, b.UniqueID, b.BtType}).Rows();
    if (!rows) {
      l_->Warnf("failed to list all user bts: %v", rows.error());
      return rows.error();
    }
    constexpr int kPubKey = 0, kToken = 1, kUniqueID = 2, kBtType = 3;
    const int n = rows->Rows();
    bool anyOfKind = false;
    for (int r = 0; r < n && !anyOfKind; ++r)
      anyOfKind = rows->Text(r, kBtType) == kAssetType && !rows->Text(r, kUniqueID).empty();
    lib::pg::ResultSet held;
    if (anyOfKind) {
      // The holders of the kind's keys, named by a sub-query: a list of every
      // key's id would cost the planner a look-up per id.
      const auto& a = q_.UserAsset;
      auto keys = b.WithContext(ctx)
                      .Select(std::vector<data::query::Field>{b.UniqueID})
                      .Where(b.BtType.Eq(std::string(kAssetType)), b.UniqueID.Neq(""));
      auto found = a.WithContext(ctx)
                       .Select(std::vector<data::query::Field>{a.AssetId, a.UserID})
                       .Where(data::query::Columns({a.AssetId}).In(keys.SubQuery()))
                       .Rows();
      if (!found) {
        l_->Warnf("failed to batch query user assets by asset_ids: %v", found.error());
        return found.error();
      }
      held = std::move(*found);
    }
    // The first assignment read of a key counts.
    FirstRowBy holderOf(held, 0);
    sized(static_cast<size_t>(n));
    for (int r = 0; r < n; ++r) {
      const std::string_view id = rows->Text(r, kUniqueID);
      const int h = holderOf.Find(id);
      if (h < 0) {
        l_->Infof("user asset not found for bt %s", id);
        continue;
      }
      fn(rows->Text(r, kPubKey), rows->Text(r, kToken), held.Text(h, 1));
    }
    return {};
  }

  lib::Result<int64_t> readRevision(const lib::Context& ctx, std::string_view name, const char* warning) const {
    auto v = cfg_->GetDefInt64(ctx, name, 0);
    if (v.err) {
      l_->Warnf(warning, v.err);
      return lib::Fail(v.err);
    }
    return v.value;
  }

  // Stores of the revisions are not reported to the callers.
  void storeRevision(const lib::Context& ctx, std::string_view name, int64_t value) const {
    if (auto err = cfg_->SetInt64(ctx, name, value)) l_->Warnf("failed to set %s: %v", name, err);
  }

  // The directory users among ids (each named once), in calls of bounded
  // size. Any failed call fails the whole look-up.
  lib::Result<UserInfoMap> userMap(const lib::Context& ctx, const std::vector<std::string_view>& ids) const {
    UserInfoMap out;
    out.reserve(ids.size());
    std::vector<std::string> batch;
    for (size_t i = 0; i < ids.size(); i += validation_service::kValidationBatchSize) {
      const size_t end = std::min(ids.size(), i + validation_service::kValidationBatchSize);
      batch.assign(ids.begin() + static_cast<std::ptrdiff_t>(i), ids.begin() + static_cast<std::ptrdiff_t>(end));
      auto found = users_->ListUserInfos(ctx, batch);
      if (!found) {
        l_->Warnf("batch get user info failed: %v", found.error());
        return lib::Fail(found.error());
      }
      for (auto& u : *found)
        if (u && !u->UserId.empty()) out.insert(std::move(u->UserId));
    }
    return out;
  }

  // The keys whose holders passed, when some did not; none when all keys stay.
  // firstKeys: the first key of each holder, in push order.
  std::optional<UserBts> validatePersonsForProvision(const lib::Context& ctx, const UserBts& keys,
                                                     const std::vector<const UserBt*>& firstKeys,
                                                     const UserInfoMap& users) const {
    if (!validator_) return std::nullopt;
    std::vector<validation_service::PersonValidationRequest> requests;
    requests.reserve(firstKeys.size());
    // One request per holder, its first key's: the validator keeps only the
    // first request of each person anyway.
    for (const UserBt* k : firstKeys) {
      // Typed as the directory knows the holder: a visitor's key is checked
      // against the visitors, not dropped as an unknown user.
      requests.push_back({k->UserID, std::string(users.contains(k->UserID) ? kUserType : kVisitorType), "",
                          std::string(kAssetType), k->Token});
    }
    if (requests.empty()) return std::nullopt;
    auto checked = validator_->ValidatePersonsForProvision(ctx, requests);
    if (!checked) {
      l_->Warnf("[UserBT Provision] Person validation service error, skipping validation and continuing: %v",
                checked.error());
      return std::nullopt;
    }
    if (checked->Failures.empty()) return std::nullopt;
    l_->Warnf("[UserBT Provision] Person validation failed for %d persons, filtering invalid items and continuing",
              checked->Failures.size());
    UserBts out;
    for (const auto& k : keys) {
      if (!k.UserID.empty()) {
        auto it = checked->Found.find(k.UserID);
        if (it == checked->Found.end() || !it->second) continue;
      }
      out.push_back(k);
    }
    return out;
  }

  // The keys GetUserBts lists, read the same way (its revision included,
  // whose failed read fails the list), made straight into the reconcile's
  // records.
  lib::Result<UserBts> provisionList(const lib::Context& ctx) {
    UserBts out;
    auto err = eachAssigned(
        ctx, [&](size_t n) { out.reserve(n); },
        [&](std::string_view pubKey, std::string_view token, std::string_view userId) {
          out.push_back(UserBt{std::string(pubKey), std::string(token), std::string(userId)});
        });
    if (err) return lib::Fail(err);
    auto revision = GetBtRevision(ctx);
    if (!revision) {
      l_->Warnf("failed to get bt revision: %v", revision.error());
      return lib::Fail(revision.error());
    }
    return out;
  }

  // The holder moves in place, keeping the user type; a new public key is
  // written under the same row.
  WriteOutcome provisionUpdate(const lib::Context& ctx, const UserBt& old, const UserBt& pushed) {
    const std::string masked = MaskPii(old.Token);
    const bool moveHolder = old.UserID != pushed.UserID;
    const bool newKey = old.PubKey != pushed.PubKey;
    if (!moveHolder && !newKey) return {};
    if (moveHolder) l_->Infof("change BT %v's user_id from %v to %v", masked, old.UserID, pushed.UserID);
    if (newKey) l_->Infof("change BT %v's pub_key", masked);
    lib::Error err = q_.TransactionWithContext(ctx, [&](data::query::Query& tx) -> lib::Error {
      if (auto e = lockToken(tx, old.Token)) return e;
      auto& b = tx.UserBt;
      auto found = b.Where(b.Token.Eq(old.Token)).First();
      if (!found) return lib::Wrap(found.error(), "get existing user bt failed");
      if (newKey)
        if (auto n = b.Where(b.UniqueID.Eq(found->UniqueID)).UpdateSimple({b.PubKey.Value(pushed.PubKey)}); !n)
          return n.error();
      if (moveHolder) {
        auto& a = tx.UserAsset;
        if (auto n = a.Where(a.AssetId.Eq(found->UniqueID)).UpdateSimple({a.UserID.Value(pushed.UserID)}); !n)
          return n.error();
      }
      return {};
    });
    if (err) {
      l_->Warnf("update user_id of BT %v failed, %v", masked, err);
      return {false, err};
    }
    return {true, {}};
  }

  WriteOutcome provisionCreate(const lib::Context& ctx, const UserBt& k) {
    if (auto err = InsertUserBt(ctx, Info(k))) return {false, err};
    return {true, {}};
  }

  WriteOutcome provisionDelete(const lib::Context& ctx, const UserBt& k) {
    if (auto err = DeleteUserBt(ctx, Info(k))) return {false, err};
    return {true, {}};
  }

  static bool provisionEqual(const UserBt& stored, const UserBt& pushed) { return stored == pushed; }

  const lib::log::LoggerPtr l_;
  const user_service::UserServicePtr users_;
  const event::pub::EventPubPtr pub_;
  const data::cfgs::LocalConfigsPtr cfg_;
  const validation_service::PersonValidatorPtr validator_;
  const data::query::Query q_;
  const lib::ClockPtr clock_;
};

class IdleUserBtMigrationService final : public UserBtMigrationService {
 public:
  bool IsRunningMigration(const lib::Context&) override { return false; }
};

}  // namespace

UserBtServicePtr NewUserBtService(user_service::UserServicePtr users, event::pub::EventPubPtr pub,
                                  data::cfgs::LocalConfigsPtr cfg, validation_service::PersonValidatorPtr validator,
                                  UserBtServiceOptions options) {
  data::query::Query q = options.Query ? *options.Query : data::query::Q;
  return std::make_shared<UserBtServiceImpl>(std::move(users), std::move(pub), std::move(cfg), std::move(validator),
                                             std::move(q), std::move(options.Clock));
}

UserBtMigrationServicePtr NewIdleUserBtMigrationService() { return std::make_shared<IdleUserBtMigrationService>(); }

}  // namespace service::user_bt
