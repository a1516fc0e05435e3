// The six row handlers and the upload task.
#include <any>
#include <map>
#include <unordered_map>

#include "internal/data/query/record_schema.h"
#include "internal/service/db_hook_service/db_hook_service_impl.h"
#include "lib/pg/db.h"

namespace service::db_hook_service {
namespace {

namespace hook = lib::db_hook::hook;
namespace dm = data::model;
using lib::db_hook::SqlContent;
using pkg::db_hook_helper::HookCtx;

// Held by pointer, so that what is attached to the hook context and what a handler appends to are
// the same vector.
template <class T>
using ListPtr = std::shared_ptr<std::vector<T>>;
// The rows removed by DELETE, keyed by unique_id.
template <class T>
using RemovedPtr = std::shared_ptr<std::map<std::string, T>>;

// The models spell the field UniqueID or UniqueId; these overloads give the templates below one
// way to read it. A new row type needs its own overload.
const std::string& Uid(const dm::UserAsset& r) { return r.UniqueID; }
const std::string& Uid(const dm::UserAssetNFC& r) { return r.UniqueId; }
const std::string& Uid(const dm::UserAssetCommon& r) { return r.UniqueID; }
const std::string& Uid(const dm::UserAssetFace& r) { return r.UniqueID; }
const std::string& Uid(const dm::UserAssetFingerprint& r) { return r.UniqueId; }
const std::string& Uid(const dm::UserAssetKeyvane& r) { return r.UniqueID; }

// Holds the value under name when it is of type V; otherwise null.
template <class V>
V DataOf(const HookCtx& h, const std::string& name) {
  // The any is a copy, but V is a shared pointer here, so the caller still reaches the stored
  // object. any_cast needs the exact type: a value attached as another type reads as null, just as
  // an empty one does.
  std::any a = h.GetData(name);
  if (auto* p = std::any_cast<V>(&a)) return *p;
  return nullptr;
}

// Returns a copy, so a caller may move rows out of it without emptying the list in the context. A
// list that was never attached reads as empty.
template <class T>
std::vector<T> ReadList(const HookCtx& h, const std::string& name) {
  auto p = DataOf<ListPtr<T>>(h, name);
  return p ? *p : std::vector<T>{};
}

// The statements of one request run one after another (see HookCtx), so the
// list is appended in place.
template <class T>
void Append(HookCtx& h, const std::string& name, std::vector<T>&& rows) {
  // Only the first call for a name attaches a list; later calls find the same vector and extend
  // it. An empty rows argument still attaches an empty list.
  auto list = DataOf<ListPtr<T>>(h, name);
  if (!list) {
    list = std::make_shared<std::vector<T>>();
    h.AttachData(name, list);
  }
  for (auto& r : rows) list->push_back(std::move(r));
}

// Keeps the last image of a deleted row, since a later SELECT can't find it. A second delete of
// the same unique_id replaces the first image.
template <class T>
void Remember(HookCtx& h, const std::string& list, const T& row) {
  const std::string name = kRemovedPrefix + list;
  auto removed = DataOf<RemovedPtr<T>>(h, name);
  if (!removed) {
    removed = std::make_shared<std::map<std::string, T>>();
    h.AttachData(name, removed);
  }
  (*removed)[Uid(row)] = row;
}

// Inside a transaction the upload is attached as uploadUserRadidiTask, otherwise as
// directUploadUserRadidiTask, both under kUploadTask. A failure is logged and also returned, so
// the handler reports it for its statement.
lib::Error FileTask(const DbHookCorePtr& core, const lib::Context& ctx, HookCtx& h) {
  if (h.IsInTx()) {
    auto err = h.AttachAction(ctx, kUploadTask, [core](const lib::Context& c, HookCtx& hk) {
      return core->uploadUserRadidiTask(c, hk);
    });
    if (err) core->logger->Warnf("attach upload user-assets task failed %v", err);
    return err;
  }
  auto err = h.AttachAction(ctx, kUploadTask, [core](const lib::Context& c, HookCtx& hk) {
    return core->directUploadUserRadidiTask(c, hk);
  });
  if (err) core->logger->Warnf("execute upload user-assets task failed %v", err);
  return err;
}

lib::Error HookMiss() { return lib::NewErrorWithStack("hook context miss"); }

// Keeps order and duplicates; Distinct removes the duplicates where a query needs single ids.
template <class T>
std::vector<std::string> Uids(const std::vector<T>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(Uid(r));
  return out;
}

// The handlers of one table. accept picks the rows a statement collects
// into the list (all when null); none accepted files no task unless
// alwaysFile says a row of a kind the task completes itself was written.
template <class T>
struct RowHandler {
  // The fields core, list and l are filled in by Register; callers set just the functions below,
  // each of which may be null.
  DbHookCorePtr core;
  std::string list;
  lib::log::LoggerPtr l;
  std::function<bool(const T&)> accept;
  std::function<bool(const T&)> relevant;  // null: every row
  std::function<void(const lib::log::Logger&, HookCtx&, const std::vector<T>&, const char* op)> onEntry;

  // Shared path of the create, update and delete handlers: log, remember deleted rows, filter,
  // append, file the task. onEntry runs first because it must see the rows before they are
  // filtered and moved from.
  lib::Error collect(const lib::Context& ctx, std::vector<T> rows, bool removed, const char* op) const {
    auto h = pkg::db_hook_helper::GetHookCtx(ctx);
    if (!h) return HookMiss();
    if (onEntry) onEntry(*l, *h, rows, op);
    // Without a relevant function any starts true, so the task is filed whatever the rows are.
    // With one, a statement that touches no relevant row leaves neither a list nor a task.
    bool any = !relevant;
    std::vector<T> kept;
    kept.reserve(rows.size());
    for (auto& r : rows) {
      if (relevant && relevant(r)) any = true;
      // Must come before the next line, which moves the row away. It also covers rows that accept
      // turns down, so a deleted PIN code can still be found by queryCommonAsset.
      if (removed) Remember(*h, list, r);
      if (!accept || accept(r)) kept.push_back(std::move(r));
    }
    if (!any) return {};
    // kept may be empty here: a statement writing one pin_code row adds nothing to the list, yet
    // the task is filed, because the row was relevant.
    Append(*h, list, std::move(kept));
    return FileTask(core, ctx, *h);
  }

  hook::HookInterface<T> Interface(std::string table) const {
    hook::HookInterface<T> intf;
    intf.TableName = std::move(table);
    intf.Logger = l;
    // The handlers share a const copy of this object, so they outlive the original and don't see
    // later changes to it.
    auto self = std::make_shared<const RowHandler<T>>(*this);
    intf.CreateHandler = [self](const lib::Context& ctx, const SqlContent&, std::vector<hook::CreateHook<T>> rows) {
      std::vector<T> out;
      out.reserve(rows.size());
      for (auto& r : rows) out.push_back(std::move(r.New));
      return self->collect(ctx, std::move(out), false, "OnCreate");
    };
    intf.UpdateHandler = [self](const lib::Context& ctx, const SqlContent&, std::vector<hook::UpdateHook<T>> rows) {
      std::vector<T> out;
      out.reserve(rows.size());
      for (auto& r : rows) out.push_back(std::move(r.New));
      return self->collect(ctx, std::move(out), false, "OnUpdate");
    };
    // A row removed for good goes out as deleted, at the statement's time.
    intf.DeleteHandler = [self](const lib::Context& ctx, const SqlContent&, std::vector<hook::DeleteHook<T>> rows) {
      // Read once, so that all rows of one statement carry the same deletion time. It is set on
      // the rows in memory only.
      const auto now = self->core->Now();
      std::vector<T> out;
      out.reserve(rows.size());
      for (auto& r : rows) {
        r.RM.DeletedAt = now;
        out.push_back(std::move(r.RM));
      }
      return self->collect(ctx, std::move(out), true, "OnDelete");
    };
    return intf;
  }
};

// Overwrites core, list and l of the given handler. They must be set before Interface is called,
// as that takes the copy the handlers work with.
template <class T>
lib::Error Register(hook::HookEngine& engine, const DbHookCorePtr& core, const char* logger, const char* list,
                    RowHandler<T> h = {}) {
  h.core = core;
  h.list = list;
  h.l = lib::log::NewForSubModule(logger);
  return hook::RegisterHook<T>(engine, h.Interface(T::TableName()));
}

bool IsCommonKind(const std::string& type) { return type == "pin_code" || type == "license" || type == "qr_code"; }

// Rows of a result by unique_id, the newest (highest id) where several share one.
template <class T>
lib::Result<std::unordered_map<std::string, T>> Newest(lib::Result<lib::pg::ResultSet> rs) {
  // A failed query and a failed decoding both come back as the error, so callers check one result.
  if (!rs) return lib::Fail(rs.error());
  auto rows = hook::RecordSchemaOf<T>::Get().read(*rs);
  if (!rows) return lib::Fail(rows.error());
  std::unordered_map<std::string, T> out;
  for (auto& r : *rows) {
    auto it = out.find(Uid(r));
    if (it == out.end()) {
      // The key is copied out first, because r is moved in the same call that stores it.
      std::string key = Uid(r);
      out.emplace(std::move(key), std::move(r));
    } else if (r.ID > it->second.ID) {
      // With ids 7 and 9 under one unique_id, 9 is kept whichever comes first in the result.
      it->second = std::move(r);
    }
  }
  return out;
}

// Has no filter on deleted_at, so a row only marked as deleted is still found and goes out with
// its mark. The text is built once per row type.
template <class T>
const std::string& ReReadSQL() {
  static const std::string sql = std::string("SELECT * FROM ") + T::TableName() + " WHERE unique_id = ANY($1)";
  return sql;
}

// Keeps the first occurrence: a, b, a becomes a, b.
std::vector<std::string> Distinct(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::unordered_map<std::string, bool> seen;
  for (const auto& id : ids)
    if (seen.emplace(id, true).second) out.push_back(id);
  return out;
}

// The collected rows as the transaction holds them: one per unique_id, in
// the order first collected. A row the transaction no longer holds went with
// a save point and is dropped, unless a DELETE removed it.
template <class T>
lib::Result<std::vector<T>> Committed(DbHookCore& core, const lib::Context& ctx, const HookCtx& h,
                                      const std::string& list) {
  std::vector<T> rows = ReadList<T>(h, list);
  lib::pg::Tx* tx = TxOf(ctx);
  // Without a transaction there is nothing to read again, so the collected rows are returned as
  // they are, duplicates included.
  if (!tx || rows.empty()) return rows;
  // From here on the collected rows serve only for their ids; the content comes from the query, so
  // a row updated three times goes out once, in its latest state.
  const auto ids = Distinct(Uids(rows));
  auto found = Newest<T>(core.query->Query(ctx, tx, ReReadSQL<T>(), {lib::pg::TextArray(ids)}));
  if (!found) return lib::Fail(found.error());
  auto removed = DataOf<RemovedPtr<T>>(h, kRemovedPrefix + list);
  std::vector<T> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    // The row in the database wins over a remembered delete. If a DELETE was undone by a save
    // point, or the row was inserted again, the live row is sent. Moving is fine since ids holds
    // each id once.
    if (auto it = found->find(id); it != found->end()) {
      out.push_back(std::move(it->second));
    } else if (removed) {
      // A row inserted and then deleted in the same transaction ends here and is sent as deleted.
      // One whose insert was rolled back is in neither map and is left out.
      if (auto r = removed->find(id); r != removed->end()) out.push_back(r->second);
    }
  }
  return out;
}

// Entries of one kind keyed by the credential's id, in the order first met.
template <class P>
class Keyed {
 public:
  // Creates an empty entry for a new key. at_ stores positions rather than pointers because items_
  // may reallocate; for the same reason, a returned reference is good only until the next new key.
  P& operator[](const std::string& key) {
    auto [it, fresh] = at_.emplace(key, items_.size());
    if (fresh) {
      items_.emplace_back();
      keys_.push_back(key);
    }
    return items_[it->second];
  }
  // Relies on keys_ and items_ growing together, so that index i means the same entry in both.
  template <class Missing>
  std::vector<std::string> KeysWhere(Missing missing) const {
    std::vector<std::string> out;
    for (size_t i = 0; i < items_.size(); ++i)
      if (missing(items_[i])) out.push_back(keys_[i]);
    return out;
  }
  // Entries may be changed through this reference, but not added, removed or reordered, or the
  // positions in at_ would be wrong.
  std::vector<P>& items() { return items_; }

 private:
  std::vector<P> items_;
  std::vector<std::string> keys_;
  std::unordered_map<std::string, size_t> at_;
};

// An unset callback or an empty list counts as success, so a plugin may leave out kinds it does
// not handle.
template <class T>
lib::Error Call(const UploadCallback<T>& cb, const lib::Context& ctx, const std::vector<T>& data) {
  if (!cb || data.empty()) return {};
  return cb(ctx, data);
}

}  // namespace

// Compares the bare name exactly: user_asset_nfc matches, but public.user_asset_nfc does not.
bool IsCapturedTable(std::string_view t) {
  return t == "user_asset_nfc" || t == "user_asset_face" || t == "user_asset" || t == "user_asset_common" ||
         t == "user_radidi_keyvane" || t == "user_asset_fingerprint";
}

lib::Error RegisterRowHandlers(hook::HookEngine& engine, const DbHookCorePtr& core) {
  // Registration goes on after a failure. The first error is returned and later ones are dropped,
  // so an error does not mean that no handler was registered.
  lib::Error first;
  auto keep = [&](lib::Error err) {
    if (!first) first = std::move(err);
  };
  keep(Register<dm::UserAssetNFC>(engine, core, "service/db_hook/user-assets-nfc", kNfcList));
  keep(Register<dm::UserAssetFace>(engine, core, "service/db_hook/user-assets-face", kFaceList));
  RowHandler<dm::UserAsset> assets;
  assets.onEntry = [](const lib::log::Logger& l, HookCtx& h, const std::vector<dm::UserAsset>& rows,
                       const char* op) {
    // Ids only: the rows carry metadata of the holder.
    if (std::string_view(op) == "OnCreate") l.Infof("user-assets create hook ctx: %v %v", h.Id(), Uids(rows));
  };
  keep(Register<dm::UserAsset>(engine, core, "service/db_hook/user-assets", kUserRadidiList, std::move(assets)));
  // PIN codes and licence plates are taken from their assignment rows by
  // the task; only QR codes are collected here.
  RowHandler<dm::UserAssetCommon> common;
  common.accept = [](const dm::UserAssetCommon& r) { return r.Type == "qr_code"; };
  common.relevant = [](const dm::UserAssetCommon& r) { return IsCommonKind(r.Type); };
  keep(Register<dm::UserAssetCommon>(engine, core, "service/db_hook/user-assets-common", kQrCodeList,
                                     std::move(common)));
  keep(Register<dm::UserAssetKeyvane>(engine, core, "service/db_hook/user-assets-keyvane", kKeyvaneList));
  RowHandler<dm::UserAssetFingerprint> fingerprints;
  fingerprints.onEntry = [](const lib::log::Logger& l, HookCtx&, const std::vector<dm::UserAssetFingerprint>&,
                            const char* op) { l.Infof("userRadidiFingerprintHandler %s", op); };
  keep(Register<dm::UserAssetFingerprint>(engine, core, "service/db_hook/user-assets-fingerprint", kFingerprintList,
                                          std::move(fingerprints)));
  return first;
}

lib::Error DbHookCore::directUploadUserRadidiTask(const lib::Context& ctx, HookCtx& hook) {
  return uploadUserRadidiTask(ctx, hook);
}

// Joins assignment rows with their credentials through AssetId, giving one entry per assignment in
// the order of rows. Two assignments of one credential therefore give two entries.
lib::Result<std::vector<db_hook_bo::UserAssetCommonData>> DbHookCore::queryCommonAsset(
    const lib::Context& ctx, const std::vector<std::string>& ids, const std::vector<dm::UserAsset>& rows,
    const std::map<std::string, dm::UserAssetCommon>* removed) {
  static const std::string sql = "SELECT * FROM user_asset_common WHERE unique_id = ANY($1) AND deleted_at IS NULL";
  auto found = Newest<dm::UserAssetCommon>(query->Query(ctx, TxOf(ctx), sql, {lib::pg::TextArray(Distinct(ids))}));
  if (!found) return lib::Fail(found.error());
  std::vector<db_hook_bo::UserAssetCommonData> out;
  for (const auto& a : rows) {
    const dm::UserAssetCommon* c = nullptr;
    // A live credential is preferred; a deleted one is taken from the remembered rows, if there
    // are any.
    if (auto it = found->find(a.AssetId); it != found->end())
      c = &it->second;
    else if (removed)
      if (auto r = removed->find(a.AssetId); r != removed->end()) c = &r->second;
    // An assignment whose credential is in neither place is skipped without an error.
    if (!c) continue;
    db_hook_bo::UserAssetCommonData d;
    // The credential's columns are copied first and the assignment's values laid over them; the
    // other way round, the copy would undo the DeletedAt set below.
    static_cast<dm::UserAssetCommon&>(d) = *c;
    // A withdrawn assignment goes out as deleted even when the credential lives on. If the
    // assignment has no deletion time, the credential's own is kept.
    if (a.DeletedAt) d.DeletedAt = a.DeletedAt;
    d.UserID = a.UserID;
    d.UserType = a.UserType;
    d.UserAssetUniqueID = a.UniqueID;
    out.push_back(std::move(d));
  }
  return out;
}

// Reads all six lists as they now stand, pairs assignments with credentials, then calls the plugin
// kind by kind. A failed read of a list ends the task before anything is sent. The first failing
// callback ends it too, but kinds already sent, PIN codes and licences first, are not taken back.
lib::Error DbHookCore::uploadUserRadidiTask(const lib::Context& ctx, HookCtx& h) {
  auto assets = Committed<dm::UserAsset>(*this, ctx, h, kUserRadidiList);
  if (!assets) return assets.error();
  auto nfcs = Committed<dm::UserAssetNFC>(*this, ctx, h, kNfcList);
  if (!nfcs) return nfcs.error();
  auto faces = Committed<dm::UserAssetFace>(*this, ctx, h, kFaceList);
  if (!faces) return faces.error();
  auto qrs = Committed<dm::UserAssetCommon>(*this, ctx, h, kQrCodeList);
  if (!qrs) return qrs.error();
  auto passes = Committed<dm::UserAssetKeyvane>(*this, ctx, h, kKeyvaneList);
  if (!passes) return passes.error();
  auto prints = Committed<dm::UserAssetFingerprint>(*this, ctx, h, kFingerprintList);
  if (!prints) return prints.error();
  lib::pg::Tx* tx = TxOf(ctx);
  // Fetched once, so all kinds of this run go through the same plugin object.
  const auto plugin = Plugin();

  // Each entry joins an assignment, filed under its AssetId, with the credential row of that
  // unique_id. Either half may be missing when only one of the two tables was written.
  Keyed<db_hook_bo::UserNfcRadidiData> nfc;
  Keyed<db_hook_bo::UserFaceRadidiData> face;
  Keyed<db_hook_bo::UserQrCodeRadidiData> qr;
  Keyed<db_hook_bo::UserFingerprintRadidiData> fp;
  std::vector<std::string> pinIds, licenseIds;
  std::vector<dm::UserAsset> pinRows, licenseRows;
  // For the keyed kinds, the last assignment with a given AssetId stays; for PIN codes and
  // licences every row is kept. Other types are ignored.
  for (auto& a : *assets) {
    if (a.Type == "nfc") {
      nfc[a.AssetId].Asset = std::make_shared<dm::UserAsset>(a);
    } else if (a.Type == "face") {
      face[a.AssetId].Asset = std::make_shared<dm::UserAsset>(a);
    } else if (a.Type == "qr_code") {
      qr[a.AssetId].Asset = std::make_shared<dm::UserAsset>(a);
    } else if (a.Type == "fingerprint") {
      fp[a.AssetId].Asset = std::make_shared<dm::UserAsset>(a);
    } else if (a.Type == "pin_code") {
      pinIds.push_back(a.AssetId);
      pinRows.push_back(a);
    } else if (a.Type == "license") {
      licenseIds.push_back(a.AssetId);
      licenseRows.push_back(a);
    }
  }
  // The key is read before the row is moved: the right side of = runs first.
  for (auto& n : *nfcs) {
    auto& e = nfc[n.UniqueId];
    e.AssetNfc = std::make_shared<dm::UserAssetNFC>(std::move(n));
  }

  for (auto& f : *faces) {
    auto& e = face[f.UniqueID];
    e.AssetFace = std::make_shared<dm::UserAssetFace>(std::move(f));
  }
  // Covers an assignment written without its face row. A failure here is only logged, and the
  // entry is then sent without AssetFace.
  if (auto missing = face.KeysWhere([](const auto& e) { return !e.AssetFace; }); !missing.empty()) {
    static const std::string sql = "SELECT * FROM user_asset_face WHERE unique_id = ANY($1) AND deleted_at IS NULL";
    auto found = Newest<dm::UserAssetFace>(query->Query(ctx, tx, sql, {lib::pg::TextArray(missing)}));
    if (!found) {
      logger->Warnf("query face data failed: %v", found.error());
    } else {
      // The ids come from missing, so face[id] finds an existing entry and adds none.
      for (auto& [id, row] : *found) face[id].AssetFace = std::make_shared<dm::UserAssetFace>(std::move(row));
    }
  }

  // Deleted PIN code and licence rows lie under the QR code list's name too, because one handler
  // serves the whole user_asset_common table. The pointer is held here so the map outlives the raw
  // pointers passed below.
  const auto removedCommon = DataOf<RemovedPtr<dm::UserAssetCommon>>(h, std::string(kRemovedPrefix) + kQrCodeList);
  if (!pinIds.empty()) {
    auto pins = queryCommonAsset(ctx, pinIds, pinRows, removedCommon.get());
    if (!pins) return pins.error();
    // Unlike Call, this does not test for an empty list, so the callback also runs when no
    // assignment found its credential.
    if (plugin->UploadRadidiPinCodeCallback)
      if (auto err = plugin->UploadRadidiPinCodeCallback(ctx, *pins)) return err;
  }
  if (!licenseIds.empty()) {
    auto plates = queryCommonAsset(ctx, licenseIds, licenseRows, removedCommon.get());
    if (!plates) return plates.error();
    if (plugin->UploadRadidiLicenseCallback)
      if (auto err = plugin->UploadRadidiLicenseCallback(ctx, *plates)) return err;
  }

  for (auto& q : *qrs) {
    auto& e = qr[q.UniqueID];
    e.AssetQrCode = std::make_shared<dm::UserAssetCommon>(std::move(q));
  }
  // Same completion as for faces; the type condition keeps other kinds of the shared table out.
  if (auto missing = qr.KeysWhere([](const auto& e) { return !e.AssetQrCode; }); !missing.empty()) {
    static const std::string sql =
        "SELECT * FROM user_asset_common WHERE unique_id = ANY($1) AND type = 'qr_code' AND deleted_at IS NULL";
    auto found = Newest<dm::UserAssetCommon>(query->Query(ctx, tx, sql, {lib::pg::TextArray(missing)}));
    if (!found) {
      logger->Warnf("query qr code data failed: %v", found.error());
    } else {
      for (auto& [id, row] : *found) qr[id].AssetQrCode = std::make_shared<dm::UserAssetCommon>(std::move(row));
    }
  }

  std::vector<db_hook_bo::UserKeyvaneData> keyvanes;
  keyvanes.reserve(passes->size());
  // These rows are sent on their own, without being paired with an assignment.
  for (auto& k : *passes) keyvanes.push_back({std::make_shared<dm::UserAssetKeyvane>(std::move(k))});

  for (auto& f : *prints) {
    auto& e = fp[f.UniqueId];
    e.AssetFingerprint = std::make_shared<dm::UserAssetFingerprint>(std::move(f));
  }

  if (auto err = Call(plugin->UploadRadidiNfcCallback, ctx, nfc.items())) return err;
  // The same conditions as in Call, so the line is logged only when faces are about to be sent.
  if (!face.items().empty() && plugin->UploadRadidiFaceCallback) {
    // Ids only: the rows carry features, tokens and resource paths.
    std::vector<std::string> ids;
    // An entry without AssetFace was created by an assignment, so Asset is set whenever the second
    // branch reads it.
    for (const auto& e : face.items()) ids.push_back(e.AssetFace ? e.AssetFace->UniqueID : e.Asset->AssetId);
    logger->Infof("uploadUserRadidiTask faceDataList: %v", lib::Sprintf("%d %v", ids.size(), ids));
  }
  if (auto err = Call(plugin->UploadRadidiFaceCallback, ctx, face.items())) return err;
  if (auto err = Call(plugin->UploadRadidiQrCodeCallback, ctx, qr.items())) return err;
  if (auto err = Call(plugin->UploadRadidiKeyvaneCallback, ctx, keyvanes)) return err;
  if (auto err = Call(plugin->UploadRadidiFingerprintCallback, ctx, fp.items())) return err;
  return {};
}

}  // namespace service::db_hook_service
