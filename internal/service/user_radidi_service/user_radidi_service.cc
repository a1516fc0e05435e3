/*
 * Routes asset requests for a subject to the command or service behind the requested kind, and
 * turns the records that come back into one common list. Assigning, unassigning and the reads by
 * type look the kind up in a constant table, whose flags say which operations take it, then switch
 * on its family. Assigning a PIN first reads what the subject holds and, when something is found,
 * swaps it inside one store transaction. That read and the swap run under a mutex shared by the
 * whole service object. Reads append to a single output list, and the first failing read ends the
 * call with its error.
 */
#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>

#include "internal/data/query/gen.h"
#include "internal/model/co/nfc_co/nfc_co.h"
#include "internal/pkg/error/error.h"
#include "internal/service/user_radidi_service/user_radidi_service_impl.h"
#include "internal/spec/models/asset_action_request.h"
#include "internal/spec/models/asset_metric.h"
#include "internal/spec/models/asset_query_param.h"
#include "internal/spec/models/common_asset_metadata.h"
#include "internal/spec/models/fingerprint_metadata.h"
#include "internal/spec/models/nfc_metadata.h"
#include "internal/spec/models/user_asset.h"
#include "internal/spec/models/user_pin_code_metadata.h"
#include "lib/ascii.h"
#include "lib/format.h"
#include "lib/log/logger.h"

namespace service::user_radidi_service {
namespace {

using model::bo::asset_bo::AssetData;
using model::bo::face_bo::FaceData;
using model::bo::fingerprint_bo::Fingerprint;
using model::bo::nfc_bo::NfcData;
using model::bo::user_radidi_bo::GetSubjectRadidiParams;
using model::bo::user_radidi_bo::ListRadidiParams;
using spec::models::UserAsset;
using lib::records::DateTime;

// Written by RemoveUserAssignmentRadidi to the cards of a removed user, in the same transaction
// that clears their holder.
constexpr int64_t kNfcStatusPending = 5;
// Which commands and services serve a kind.
enum class Family { kNfc, kFace, kCommon, kFingerprint };

// The flags are separate because the kinds are not served evenly: a fingerprint can be unassigned
// and listed but is not read by GetSubjectRadidi, while the two visitor passes are the other way
// round. The reads by type skip a kind whose flag is off without an error, whereas DeAssignAsset
// fails it as unsupported.
struct KindRow {
  std::string_view name;
  Family family;
  bool deassign;     // DeAssignAsset serves it
  bool subjectRead;  // GetSubjectRadidi reads it
  bool listRead;     // ListAssignmentRadidi reads it
};

// The dispatch table. Every kind listed is served by AssignAsset.
constexpr KindRow kKinds[] = {
    {"nfc", Family::kNfc, true, true, true},
    {"face", Family::kFace, true, true, true},
    {"license", Family::kCommon, true, true, true},
    {"qr_code", Family::kCommon, true, true, true},
    {"pin_code", Family::kCommon, true, true, true},
    {"visitor_credential_google_pass", Family::kCommon, false, true, false},
    {"visitor_credential_apple_pass", Family::kCommon, false, true, false},
    {"fingerprint", Family::kFingerprint, true, false, true},
};

// The kinds a subject holds one of at most: assigning one replaces the
// subject's others.
const std::set<std::string_view>& singleAssignmentTypes() {
  // Built on the first call and kept; the views point at string literals, so they stay valid.
  static const std::set<std::string_view> kinds{"pin_code", "face"};
  return kinds;
}

// The match is exact: "nfc" is found, "NFC" and " nfc" are not. Null means an unknown kind and
// must be checked before use; any other result points into the constant table and stays valid for
// good.
const KindRow* findKind(std::string_view kind) {
  for (const auto& k : kKinds)
    if (k.name == kind) return &k;
  return nullptr;
}

lib::Error unsupported(std::string_view kind) { return lib::NewError("unsupported asset type: " + std::string(kind)); }

// Splits at every comma, without trimming; "" gives no part.
std::vector<std::string> splitTypes(const std::string& types) {
  std::vector<std::string> out;
  if (types.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = types.find(',', start);
    // For "nfc,face" the first comma is at 3, giving "nfc" and a new start of 4; no comma follows,
    // so the rest, "face", is the last part. "nfc," gives "nfc" and "", and callers drop the empty
    // part because no table row has that name.
    out.push_back(types.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Zero or negative seconds mean no activity was recorded, so the result is an empty DateTime and
// not a date at or before 1970.
DateTime lastActivityTime(int64_t seconds) { return seconds <= 0 ? DateTime() : DateTime::FromUnix(seconds); }

// Goes through the record's own serialised text, so the JSON has the shape that type defines. A
// failure in either step gives nullopt, which leaves the metadata unset and does not fail the
// whole listing.
template <class T>
std::optional<lib::records::JsonValue> toJson(const T& rec) {
  auto text = rec.MarshalBinary();
  if (!text) return std::nullopt;
  auto v = lib::records::ParseJSON(*text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

UserAsset fromNfc(const NfcData& n) { return model::co::nfc_co::ToUserAsset(n); }

// Metadata is rebuilt for license and pin_code only; other common kinds leave it unset.
UserAsset fromCommon(const AssetData& c) {
  UserAsset a;
  a.UniqueID = c.UniqueId;
  a.SubjectID = c.UserID;
  a.SubjectType = c.UserType;
  a.Type = spec::models::UserAssetType(c.Type);
  a.CreatedAt = DateTime::FromTimePoint(c.CreateTime);
  a.UpdatedAt = DateTime::FromTimePoint(c.UpdateTime);
  a.Value = c.PlainToken;
  a.Token = c.Token;
  a.SiteID = c.SiteID;
  a.LastActivityTime = lastActivityTime(c.LastActivity);
  if (c.Type == "license") {
    spec::models::CommonAssetMetadata m;
    m.Token = c.Token;
    m.PlainToken = c.PlainToken;
    a.Metadata = toJson(m);
  } else if (c.Type == "pin_code") {
    // Only the length is taken from the stored metadata; both tokens come from the record itself.
    // UnmarshalJSON returns an error, so the negation means it succeeded. Empty or unreadable
    // metadata leaves the length at 0.
    spec::models::UserPinCodeMetadata stored;
    int64_t length = 0;
    if (!c.Metadata.empty() && !stored.UnmarshalJSON(c.Metadata)) length = stored.PinCodeLength;
    spec::models::UserPinCodeMetadata m;
    m.Token = c.Token;
    m.PlainToken = c.PlainToken;
    m.PinCodeLength = length;
    if (auto text = m.MarshalJSON())
      if (auto v = lib::records::ParseJSON(*text)) a.Metadata = std::move(*v);
  }
  return a;
}

UserAsset fromFingerprint(const Fingerprint& f) {
  UserAsset a;
  a.UserID = f.UserId;
  a.SubjectID = f.UserId;
  // The subject type is fixed here and not read from the record, and the same user id fills both
  // UserID and SubjectID.
  a.SubjectType = "USER";
  a.UniqueID = f.UniqueId;
  a.Type = spec::models::UserAssetType("fingerprint");
  spec::models::FingerprintMetadata m;
  m.FpID = f.FingerprintId;
  m.Data = f.Data;
  a.Metadata = toJson(m);
  a.LastActivityTime = lastActivityTime(f.LastActivity);
  return a;
}

template <class T, class F>
void appendConverted(UserAssets& out, const std::vector<T>& items, F convert) {
  // Counts what out already holds, since several kinds share one list: with 3 entries present and
  // 2 to add, room is asked for 5.
  out.reserve(out.size() + items.size());
  for (const auto& it : items) out.push_back(convert(it));
}

// Keeps no request data between calls. Dependencies are used without a null check, so whoever
// builds the service must set each one its callers will reach.
class UserRadidiServiceImpl final : public UserRadidiService {
 public:
  UserRadidiServiceImpl(const data::query::Query& q, UserRadidiServiceDeps deps)
      : l(lib::log::NewForSubModule("service/UserRadidiService")), q_(q), d_(std::move(deps)) {}

  lib::Result<UserAssets> AssignAsset(const lib::Context& ctx, const spec::models::AssetActionRequest& req,
                                      const std::string& subjectId, const std::string& subjectType,
                                      const std::optional<std::string>& xSiteid) override {
    // A request without a type becomes "", which matches no table row and is refused as
    // unsupported.
    const std::string kind = req.AssetType ? req.AssetType->str() : std::string();
    const KindRow* row = findKind(kind);
    if (!row) return lib::Fail(unsupported(kind));

    // Deferred so that only the single-assignment kinds wait for each other. Once taken, it is
    // held until the method returns, which keeps a second assignment through this object from
    // slipping in between the read of what is held and its replacement.
    std::unique_lock<std::mutex> lock(assignMu, std::defer_lock);
    const std::string subjectTypeUpper = lib::UpperAscii(subjectType);
    // Only visitors are assigned with a site; for "user" the site is dropped even when one was
    // given. The replace check below still reads with the site as it came.
    const std::string site = xSiteid && subjectTypeUpper == "VISITOR" ? *xSiteid : std::string();
    if (singleAssignmentTypes().contains(kind)) {
      lock.lock();
      // A face replaces the subject's earlier one inside the face service's
      // own transaction, and one the subject holds is passed over: an
      // unassignment here would remove the face for good.
      if (row->family == Family::kCommon) {
        GetSubjectRadidiParams p;
        p.SubjectID = subjectId;
        p.SubjectType = subjectType;
        p.SiteID = xSiteid;
        p.Types = kind;
        auto current = GetSubjectRadidi(ctx, p);
        // Without knowing what is held, going on could leave the subject with two credentials of a
        // kind limited to one, so a failed read fails the assignment.
        if (!current) {
          l->Warnf("GetSubjectRadidi for replace check: %v", current.error());
          return lib::Fail(current.error());
        }
        std::vector<std::string> previous;
        // Entries without an id are left out because the unassignment works by id. The wanted
        // credential is not filtered out: a subject that holds p1 and asks for p1 has it
        // unassigned and assigned again.
        for (const auto& a : *current)
          if (a.UniqueID && !a.UniqueID->empty()) previous.push_back(*a.UniqueID);
        if (!previous.empty())
          return replaceCommon(ctx, *row, previous, req, subjectId, subjectType, subjectTypeUpper, site);
      }
    }

    // Reached by the kinds without a limit, by faces, and by a PIN when the read found none to
    // replace. A missing id list is passed on as an empty one.
    return runAssign(ctx, *row, req.AssetIds.value_or(std::vector<std::string>{}), subjectId, subjectTypeUpper,
                     req.ForceTransfer, site);
  }

  lib::Result<UserAssets> DeAssignAsset(const lib::Context& ctx, const std::string& subjectId,
                                        const std::string& subjectType,
                                        const spec::models::AssetActionRequest& req) override {
    const std::string kind = req.AssetType ? req.AssetType->str() : std::string();
    const KindRow* row = findKind(kind);
    // Unknown kinds and the visitor passes get the same error. The call below asks for the holder
    // check, so a caller cannot unassign a credential that is listed under another subject.
    if (!row || !row->deassign) return lib::Fail(unsupported(kind));
    return deAssign(ctx, *row, subjectId, subjectType, req.AssetIds.value_or(std::vector<std::string>{}), true);
  }

  // Unassigns by user id, so the caller needs no face ids. The subject type is ignored, and an id
  // that CheckSubjectId refuses never reaches the face service.
  lib::Error DeAssignByAssetType(const lib::Context& ctx, const std::string& assetType, const std::string& subjectId,
                                 const std::string&) override {
    if (assetType != "face") return unsupported(assetType);
    if (auto err = CheckSubjectId(subjectId)) return err;
    auto r = d_.faceService->DeassignByUserId(ctx, subjectId);
    return r ? lib::Error() : r.error();
  }

  lib::Result<UserAssets> GetSubjectRadidi(const lib::Context& ctx, const GetSubjectRadidiParams& p) override {
    // Only an absent Types is an error. An empty string, or a list naming just unknown or unread
    // kinds such as "fingerprint", gives an empty list and success.
    if (!p.Types) return lib::Fail(lib::NewError("types is required"));
    UserAssets out;
    const std::string subjectType = lib::UpperAscii(p.SubjectType);
    const std::vector<std::string> parts = splitTypes(*p.Types);
    // The common kinds differ only in their kind: with several named, one
    // read gives each its list, appended where the kind is named.
    std::vector<std::string> commonKinds;
    // Collects each common kind once, in the order first named: "license,nfc,pin_code,license"
    // gives license and pin_code. Two or more entries switch the loop below to the combined read.
    for (const auto& part : parts)
      if (const KindRow* row = findKind(part); row && row->subjectRead && row->family == Family::kCommon &&
                                                std::find(commonKinds.begin(), commonKinds.end(), part) == commonKinds.end())
        commonKinds.push_back(part);
    std::optional<std::vector<common_asset_service::AssetList>> commonLists;
    for (const auto& part : parts) {
      const KindRow* row = findKind(part);
      if (!row || !row->subjectRead) continue;
      lib::Error err;
      if (row->family == Family::kCommon && commonKinds.size() > 1) {
        // The combined read waits for the first common part, so a failure of a kind named earlier
        // is returned first; later common parts reuse its lists.
        if (!commonLists) {
          auto r = commonRequest("", subjectType, p.SubjectID, p.SubjectIds, p.Token);
          r.SiteID = p.SiteID.value_or(std::string());
          auto lists = d_.commonRadidIervice->ListRadidiOfKinds(ctx, r, commonKinds);
          if (!lists) return lib::Fail(lists.error());
          commonLists = std::move(*lists);
        }
        // The part is always found, since the loop above collected every part passing the same
        // tests. The index relies on the service returning one list per kind, in the order of
        // commonKinds. A kind named twice is appended twice from the same list.
        const size_t k = std::find(commonKinds.begin(), commonKinds.end(), part) - commonKinds.begin();
        appendConverted(out, (*commonLists)[k].Items, fromCommon);
        continue;
      }
      switch (row->family) {
        case Family::kNfc: {
          model::bo::nfc_bo::ListNfcRequest r;
          r.UserType = subjectType;
          r.UserID = p.SubjectID;
          r.SiteID = p.SiteID;
          err = appendNfc(ctx, r, out);
          break;
        }
        case Family::kFace:
          // A given SubjectIds list takes the place of SubjectID; otherwise the single id is
          // wrapped in a list. The subject type plays no part in this read.
          err = appendFaces(ctx,
                            d_.faceService->GetUserFaceByUserIDs(
                                ctx, p.SubjectIds.empty() ? std::vector<std::string>{p.SubjectID} : p.SubjectIds),
                            out);
          break;
        // Only one distinct common kind was named. If it is named twice, as in
        // "pin_code,pin_code", it is read and appended twice.
        case Family::kCommon: {
          auto r = commonRequest(part, subjectType, p.SubjectID, p.SubjectIds, p.Token);
          r.SiteID = p.SiteID.value_or(std::string());
          err = appendCommon(ctx, r, out);
          break;
        }
        // The table turns subjectRead off for fingerprints, so the check above skips them before
        // the switch; the case keeps the switch complete.
        case Family::kFingerprint:
          break;
      }
      if (err) return lib::Fail(err);
    }
    return out;
  }

  lib::Result<UserAssets> ListAssignmentRadidi(const lib::Context& ctx, const ListRadidiParams& p) override {
    // Stricter than GetSubjectRadidi, where an empty string succeeds. The filters also differ by
    // family: common kinds get the subject, token and value, faces only the update time, and
    // nothing from p reaches the card and fingerprint reads.
    if (p.Types.empty()) return lib::Fail(lib::NewError("types is required"));
    UserAssets out;
    const std::string subjectType = lib::UpperAscii(p.SubjectType);
    for (const auto& part : splitTypes(p.Types)) {
      const KindRow* row = findKind(part);
      if (!row || !row->listRead) continue;
      lib::Error err;
      switch (row->family) {
        case Family::kNfc:
          err = appendNfc(ctx, model::bo::nfc_bo::ListNfcRequest{}, out);
          break;
        case Family::kFace: {
          spec::models::ListRadidiRequest r;
          r.LastUpdateTime = p.LastUpdateTime.value_or(0);
          err = appendFaces(ctx, d_.faceService->ListFaces(ctx, &r), out);
          break;
        }
        case Family::kCommon: {
          auto r = commonRequest(part, subjectType, p.SubjectID, p.SubjectIds, p.Token);
          r.Value = p.Value;
          err = appendCommon(ctx, r, out);
          break;
        }
        case Family::kFingerprint: {
          auto fps = d_.fingerprintService->ListFingerprint(ctx, true);
          if (!fps) {
            // The break leaves only the switch; the check after it returns the error.
            err = fps.error();
            break;
          }
          appendConverted(out, *fps, fromFingerprint);
          break;
        }
      }
      if (err) return lib::Fail(err);
    }
    return out;
  }

  // A kind other than face or nfc is looked up among the common credentials by id alone, and the
  // kind itself is not part of that request. For faces, the listing still runs with the caller's
  // context; only the conversion gets the background one.
  lib::Result<UserAssets> ListRadidiByIDs(const lib::Context& ctx, const spec::models::AssetQueryParam& param,
                                          const std::optional<std::string>&) override {
    const std::vector<std::string> ids = param.UniqueIds.value_or(std::vector<std::string>{});
    const std::string& kind = param.AssetType.str();
    UserAssets out;
    if (kind == "face") {
      spec::models::ListRadidiRequest r;
      r.UniqueIds = ids;
      // No request values: these records never carry face features.
      if (auto err = appendFaces(lib::Context::Background(), d_.faceService->ListFaces(ctx, &r), out))
        return lib::Fail(err);
      return out;
    }
    if (kind == "nfc") {
      // The cards themselves, not common credentials that share an id.
      model::bo::nfc_bo::ListNfcRequest r;
      r.UniqueIds = ids;
      if (auto err = appendNfc(ctx, r, out)) return lib::Fail(err);
      return out;
    }
    model::bo::asset_bo::ListRadidiRequest r;
    r.UniqueIds = ids;
    if (auto err = appendCommon(ctx, r, out)) return lib::Fail(err);
    return out;
  }

  // Only faces have a metric; "nfc" gives the error "nfc not impl". The two optional flags go on
  // as they came, so unset stays distinct from false.
  lib::Result<spec::models::AssetMetric> GetRadidiMetric(const lib::Context& ctx, const std::string& assetType,
                                                         const std::optional<bool>& returnCount,
                                                         const std::optional<bool>& returnLastUpdate) override {
    if (assetType != "face") return lib::Fail(lib::Errorf("%s not impl", assetType));
    model::bo::face_bo::GetAssetMetricParams params;
    params.AssetType = assetType;
    params.ReturnCount = returnCount;
    params.ReturnLastUpdate = returnLastUpdate;
    return d_.faceService->GetAssetMetric(ctx, params);
  }

  // Reads what the user holds of the kind, then unassigns those ids in one call. The holder check
  // is off because the ids were just read as this user's.
  lib::Error OnUserDeleted(const lib::Context& ctx, const std::string& userId, std::string_view assetType) override {
    if (auto err = CheckSubjectId(userId)) return err;
    GetSubjectRadidiParams p;
    p.SubjectID = userId;
    p.Types = std::string(assetType);
    auto held = GetSubjectRadidi(ctx, p);
    if (!held) return held.error();
    std::vector<std::string> ids;
    for (const auto& a : *held) ids.push_back(a.UniqueID.value_or(std::string()));
    if (ids.empty()) return {};
    l->Infof("delete %s asset ids %v", assetType, ids);
    const KindRow* row = findKind(assetType);
    // A visitor pass can be read but not unassigned, so a user holding one ends here with an
    // error. With nothing held, the call has already returned successfully, whatever the kind.
    if (!row || !row->deassign) return unsupported(assetType);
    auto r = deAssign(ctx, *row, userId, "", ids, false);
    return r ? lib::Error() : r.error();
  }

  lib::Error RemoveUserAssignmentRadidi(const lib::Context& ctx, const std::string& userId) override {
    if (auto err = CheckSubjectId(userId)) return err;
    auto& ua = q_.UserAsset;
    // The ids are collected first because clearing the assignments wipes the user id that finds
    // them, and the card table below is updated by card id alone.
    auto cards = ua.WithContext(ctx).Where(ua.UserID.Eq(userId), ua.Type.Eq("nfc")).Pluck(ua.AssetId);
    if (!cards) {
      l->Warnf("failed to fetch user nfcs %v", cards.error());
      return cards.error();
    }
    // Cards outlive their user and other kinds do not. For a user with one card and one PIN, the
    // card's assignment row stays with an empty holder and its card gets the pending status, while
    // the PIN's assignment row is deleted. All writes go through tx, which is what makes them one
    // transaction.
    return q_.TransactionWithContext(ctx, [&](data::query::Query& tx) -> lib::Error {
      auto& a = tx.UserAsset;
      auto& n = tx.UserAssetNFC;
      if (!cards->empty()) {
        auto cleared = a.Where(a.Type.Eq("nfc"), a.AssetId.In(*cards)).UpdateSimple({a.UserID.Value(""), a.UserType.Value("")});
        if (!cleared) {
          l->Warnf("failed to batch deassign nfc: %v", cleared.error());
          return cleared.error();
        }
        auto pending = n.Where(n.UniqueId.In(*cards)).UpdateSimple({n.Status.Value(kNfcStatusPending)});
        if (!pending) {
          l->Warnf("failed to batch deassign nfc: %v", pending.error());
          return pending.error();
        }
      }
      // The type test is what keeps card rows: without it, a card given to this user after the ids
      // were read would lose its row.
      auto removed = a.Where(a.UserID.Eq(userId), a.Type.Neq("nfc")).Delete();
      if (!removed) {
        l->Warnf("failed to delete user asset: %v", removed.error());
        return removed.error();
      }
      return {};
    });
  }

  // A subject without fingerprints is absent from the map, not present with 0: if u1 has two and
  // u2 none, the result is just u1 with 2. Callers must treat a missing key as zero. An empty id
  // list returns before any query is built.
  lib::Result<std::map<std::string, int64_t>> CountFingerprintsBySubjectIDs(
      const lib::Context& ctx, const std::vector<std::string>& subjectIds) override {
    std::map<std::string, int64_t> out;
    if (subjectIds.empty()) return out;
    auto& ua = q_.UserAsset;
    auto rs = ua.WithContext(ctx)
                  .Select(std::vector<data::query::Expr>{data::query::Expr{ua.UserID.Qualified(), {}},
                                                         data::query::Raw("count(*)")})
                  .Where(ua.Type.Eq("fingerprint"), ua.UserID.In(subjectIds))
                  .Group(ua.UserID)
                  .Rows();
    if (!rs) return lib::Fail(rs.error());
    // Columns are read by position and follow the Select above: 0 is the user id, 1 the count.
    // Reordering one means changing the other.
    for (int r = 0; r < rs->Rows(); ++r) {
      auto n = rs->Int64(r, 1);
      if (!n) return lib::Fail(n.error());
      out[std::string(rs->Text(r, 0))] = *n;
    }
    return out;
  }

 private:
  // Expects the subject type already in upper case and passes it on unchanged. Only the card and
  // common commands take a site. The ids come by value so they can be moved into the command.
  lib::Result<UserAssets> runAssign(const lib::Context& ctx, const KindRow& row, std::vector<std::string> ids,
                                    const std::string& subjectId, const std::string& subjectTypeUpper, bool force,
                                    const std::string& site) {
    switch (row.family) {
      case Family::kNfc:
        return d_.assignNfcCommand->Run(ctx, {std::move(ids), subjectId, subjectTypeUpper, force, site});
      case Family::kFace:
        return d_.assignFaceCommand->Run(ctx, {std::move(ids), subjectId, subjectTypeUpper, force});
      case Family::kCommon:
        return d_.assignCommonCommand->Run(ctx, {std::move(ids), subjectId, subjectTypeUpper, force, site});
      case Family::kFingerprint:
        return d_.assignFingerprintCommand->Run(ctx, {std::move(ids), subjectId, subjectTypeUpper, force});
    }
    return lib::Fail(unsupported(row.name));
  }

  // The unassign of the kind; with checkOwner a named credential held by
  // another subject is refused first.
  lib::Result<UserAssets> deAssign(const lib::Context& ctx, const KindRow& row, const std::string& subjectId,
                                   const std::string& subjectType, std::vector<std::string> ids, bool checkOwner) {
    const std::string subjectTypeUpper = lib::UpperAscii(subjectType);
    if (checkOwner)
      if (auto err = checkHolders(ctx, row, ids, subjectId, subjectTypeUpper)) return lib::Fail(err);
    switch (row.family) {
      case Family::kNfc:
        // The card command is given no subject, so for cards the holder check above is the only
        // place in this service where the holder is compared.
        return d_.deAssignNfcCommand->Run(ctx, {std::move(ids), "", ""});
      case Family::kFace:
        return d_.deAssignFaceCommand->Run(ctx, {std::move(ids), subjectId, subjectTypeUpper});
      case Family::kCommon:
        return d_.deAssignCommonCommand->Run(ctx, {std::move(ids), subjectId, subjectTypeUpper});
      case Family::kFingerprint:
        return d_.deAssignFingerprintCommand->Run(ctx, {std::move(ids), subjectId, subjectTypeUpper});
    }
    return lib::Fail(unsupported(row.name));
  }

  // Refuses the first named credential whose holder is another subject;
  // unassigned ones pass. Fingerprints: their unassign command refuses itself.
  lib::Error checkHolders(const lib::Context& ctx, const KindRow& row, const std::vector<std::string>& ids,
                          const std::string& subjectId, const std::string& subjectTypeUpper) {
    // With no ids there is no holder to compare, and the unassign command still runs with the
    // empty list.
    if (ids.empty() || row.family == Family::kFingerprint) return {};
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> holders;  // id -> (holder, type)
    switch (row.family) {
      case Family::kNfc: {
        model::bo::nfc_bo::ListNfcRequest r;
        r.UniqueIds = ids;
        auto cards = d_.nfcService->ListNfc(ctx, r);
        if (!cards) return cards.error();
        for (const auto& c : cards->Nfcs) holders.push_back({c.UniqueId, {c.UserID, c.UserType}});
        break;
      }
      case Family::kFace: {
        spec::models::ListRadidiRequest r;
        r.UniqueIds = ids;
        auto faces = d_.faceService->ListFaces(ctx, &r);
        if (!faces) return faces.error();
        for (const auto& f : faces->Faces) holders.push_back({f.FaceId, {f.UserId, f.UserType}});
        break;
      }
      case Family::kCommon: {
        model::bo::asset_bo::ListRadidiRequest r;
        r.UniqueIds = ids;
        auto assets = d_.commonRadidIervice->ListRadidi(ctx, r);
        if (!assets) return assets.error();
        for (const auto& a : assets->Items) holders.push_back({a.UniqueId, {a.UserID, a.UserType}});
        break;
      }
      case Family::kFingerprint:
        break;
    }
    // Walking the ids on the outside makes the error name the first refused one in request order,
    // whatever order the store answered in. An id the store did not return passes as well.
    for (const auto& id : ids) {
      for (const auto& [uid, holder] : holders) {
        if (uid != id || holder.first.empty()) continue;
        // Both id and type must match, since a user and a visitor could share an id. For subject
        // u1 of type USER, a holder u1 stored as "user" passes after upper-casing, while u1 as
        // "VISITOR" or u2 as "USER" is refused.
        if (holder.first != subjectId || lib::UpperAscii(holder.second) != subjectTypeUpper)
          return pkg::error::NewErrorResponse(
              pkg::error::CODE_PARAMS_INVALID,
              lib::Sprintf("%s %s is not assigned to subject %s", row.name, id, subjectId));
      }
    }
    return {};
  }

  // A replacement of common credentials: the unassignment, the assignment
  // and, when either fails, the give-back are one transaction of their store,
  // the give-back being its rollback. A request that ends part-way so changes
  // nothing: no credential taken, another's not moved, none assigned twice.
  lib::Result<UserAssets> replaceCommon(const lib::Context& ctx, const KindRow& row,
                                        const std::vector<std::string>& previous,
                                        const spec::models::AssetActionRequest& req, const std::string& subjectId,
                                        const std::string& subjectType, const std::string& subjectTypeUpper,
                                        const std::string& site) {
    l->Infof("[AssignAsset] already assigned, deassign first: %v", previous);
    UserAssets assigned;
    // Both steps must be given tx and not ctx: the context is what carries the transaction down to
    // the commands, and a step run with ctx would not be undone with the other.
    lib::Error err = d_.commonRadidIervice->Transaction(ctx, [&](const lib::Context& tx) -> lib::Error {
      // The unassignment has to come first. When the wanted PIN is the one already held, the
      // reverse order would take away the assignment just made. The holder check is skipped, as
      // previous was read as this subject's under the lock.
      auto gone = deAssign(tx, row, subjectId, subjectType, previous, false);
      if (!gone) {
        l->Warnf("DeAssignAsset (replace existing): %v", gone.error());
        return gone.error();
      }
      auto r = runAssign(tx, row, req.AssetIds.value_or(std::vector<std::string>{}), subjectId, subjectTypeUpper,
                         req.ForceTransfer, site);
      if (!r) return r.error();
      // Handed to the caller only if the transaction as a whole succeeds; an error after this
      // point, such as a failed commit, discards it.
      assigned = std::move(*r);
      return {};
    });
    if (err) {
      l->Warnf("restored %s %v to subject %s after a failed assignment", row.name, previous, subjectId);
      return lib::Fail(err);
    }
    return assigned;
  }

  // On a failed listing, out is left as it was, because converting starts only after the check.
  // The other append helpers keep the same rule.
  lib::Error appendNfc(const lib::Context& ctx, const model::bo::nfc_bo::ListNfcRequest& r, UserAssets& out) {
    auto cards = d_.nfcService->ListNfc(ctx, r);
    if (!cards) return cards.error();
    appendConverted(out, cards->Nfcs, fromNfc);
    return {};
  }
  lib::Error appendCommon(const lib::Context& ctx, const model::bo::asset_bo::ListRadidiRequest& r, UserAssets& out) {
    auto assets = d_.commonRadidIervice->ListRadidi(ctx, r);
    if (!assets) return assets.error();
    appendConverted(out, assets->Items, fromCommon);
    return {};
  }
  // The listed faces through the converter, with ctx; the listing's error.
  lib::Error appendFaces(const lib::Context& ctx, const lib::Result<face_service::FaceList>& list, UserAssets& out) {
    if (!list) return list.error();
    appendFaceList(ctx, list->Faces, out);
    return {};
  }
  // Serves the lookup by user ids, which returns a bare vector where the listing returns a
  // FaceList.
  lib::Error appendFaces(const lib::Context& ctx, const lib::Result<std::vector<FaceData>>& faces, UserAssets& out) {
    if (!faces) return faces.error();
    appendFaceList(ctx, *faces, out);
    return {};
  }
  // Faces are converted as a batch by a function from the dependencies, which needs the context
  // and the face service, unlike the per-record converters of the other kinds.
  void appendFaceList(const lib::Context& ctx, const std::vector<FaceData>& faces, UserAssets& out) {
    auto converted = d_.convertFace(ctx, faces, *d_.faceService);
    out.insert(out.end(), std::make_move_iterator(converted.begin()), std::make_move_iterator(converted.end()));
  }
  // Fills only the filters both reads by type share; the callers add the site or the value. The
  // combined read passes "" as the kind because it hands its kinds over separately.
  static model::bo::asset_bo::ListRadidiRequest commonRequest(const std::string& kind, const std::string& subjectType,
                                                              const std::string& subjectId,
                                                              const std::vector<std::string>& subjectIds,
                                                              const std::string& token) {
    model::bo::asset_bo::ListRadidiRequest r;
    r.Type = kind;
    r.UserType = subjectType;
    r.UserID = subjectId;
    r.UserIds = subjectIds;
    r.Token = token;
    return r;
  }

  lib::log::LoggerPtr l;
  // Used directly only to remove a deleted user's assignments and to count fingerprints; the other
  // methods go through the dependencies.
  data::query::Query q_;
  UserRadidiServiceDeps d_;
  // Taken only in AssignAsset, for pin_code and face, and shared by all subjects. It is not
  // recursive, so nothing called while it is held may assign one of these kinds through the same
  // object.
  std::mutex assignMu;
};

}  // namespace

UserRadidiServicePtr NewUserRadidiService(const data::query::Query& q, UserRadidiServiceDeps deps) {
  return std::make_shared<UserRadidiServiceImpl>(q, std::move(deps));
}

}  // namespace service::user_radidi_service
