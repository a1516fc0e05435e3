// The read side of faces: a face row joined with its assignment row.
#include <unordered_map>

#include "internal/pkg/error/error.h"
#include "internal/pkg/helper/helper.h"
#include "internal/service/face_service/face_service_impl.h"

namespace service::face_service {

namespace bo = model::bo::face_bo;
namespace dq = data::query;
using data::model::UserAssetFaceData;

namespace {

// Reads faces, mostly as face rows joined with the assignment row that names the holder, and turns
// them into FaceData. Column lists and join conditions come from one shared, constant FaceViews; a
// method builds its query from them, runs it and decodes the feature text row by row. Lists that
// ask for changes since a time also take in deleted rows, which carry status 2. A feature that
// cannot be decoded fails the call, except in ListAllBoundFaces, which skips the row.
constexpr char kFaceType[] = "face";

// The column lists and join conditions, built once.
struct FaceViews {
  dq::userAssetFace f;
  dq::userAsset ua;
  dq::Expr base;     // every face column, the assignment's asset_id, user_id, user_type, type, unique_id
  dq::Expr record;   // the same without the assignment's unique_id
  dq::Expr bound;    // the reader list: feature only of live faces
  // For readers that ignore features. It also lacks last_activity, so ListAllBoundFaces reports 0
  // for it.
  dq::Expr boundNoFeature;
  dq::Expr on;       // asset_id = unique_id
  dq::Expr onLive;   // and the assignment row is live
  dq::OrderExpr holderFirst;  // the live assignment row, else the newest

  // Only assembles SQL text from column names and touches no database. All names are qualified
  // with their table, since the joined tables share names such as unique_id and deleted_at.
  FaceViews() {
    auto list = [](std::vector<std::string> cols) {
      dq::Expr e;
      for (auto& c : cols) {
        if (!e.sql.empty()) e.sql += ", ";
        e.sql += c;
      }
      return e;
    };
    std::vector<std::string> faceCols;
    // Taken from the schema, so a column added to the model reaches record and base without a
    // change here; the two bound lists are written out by hand.
    for (const auto& c : data::model::UserAssetFace::Schema()->info.columns)
      faceCols.push_back(dq::Field(data::model::UserAssetFace::TableName(), c.name).Qualified());
    const std::vector<std::string> holder = {ua.AssetId.Qualified(), ua.UserID.Qualified(), ua.UserType.Qualified(),
                                             ua.Type.Qualified()};
    auto cols = faceCols;
    cols.insert(cols.end(), holder.begin(), holder.end());
    // Built before the alias is appended to cols, which is all that sets it apart from base.
    record = list(cols);
    // Without the alias the result would have two columns named unique_id, the face's and the
    // assignment's.
    cols.push_back(ua.UniqueID.As("asset_unique_id").sql);
    base = list(cols);
    // A deleted face comes back with a NULL feature, so its biometric data is not read out while
    // its id, times and holder still are.
    std::vector<std::string> b = {f.UniqueID.Qualified(),
                                  "CASE WHEN " + f.DeletedAt.Qualified() + " IS NULL THEN " + f.Feature.Qualified() +
                                      " END AS \"feature\"",
                                  f.ResourcePath.Qualified(),
                                  f.Token.Qualified(),
                                  f.TokenHash.Qualified(),
                                  f.CreatedAt.Qualified(),
                                  f.UpdatedAt.Qualified(),
                                  f.DeletedAt.Qualified(),
                                  f.LastActivity.Qualified()};
    b.insert(b.end(), holder.begin(), holder.end());
    bound = list(b);
    std::vector<std::string> nb = {f.ID.Qualified(),        f.UniqueID.Qualified(),  f.Token.Qualified(),
                                   f.TokenHash.Qualified(), f.CreatedAt.Qualified(), f.UpdatedAt.Qualified(),
                                   f.DeletedAt.Qualified(), f.ResourcePath.Qualified()};
    nb.insert(nb.end(), holder.begin(), holder.end());
    boundNoFeature = list(nb);
    on = ua.AssetId.EqCol(f.UniqueID);
    // The live test belongs in the join condition. In a left join, a face whose only assignment is
    // deleted then still appears, with no holder; as a WHERE condition it would remove that face.
    onLive = dq::And({ua.AssetId.EqCol(f.UniqueID), ua.DeletedAt.IsNull()});
    // PostgreSQL sorts true above false, so IS NULL DESC puts the live row first. With rows
    // deleted at 10:00 and 12:00 and one live, the live one wins; without it, the 12:00 one. The
    // ID settles ties.
    holderFirst = dq::OrderExpr{ua.DeletedAt.Qualified() + " IS NULL DESC, " + ua.DeletedAt.Qualified() + " DESC, " +
                                ua.ID.Qualified() + " DESC"};
  }
};

// Built on the first call, which the language makes thread-safe, and constant from then on, so
// concurrent requests can share it.
const FaceViews& V() {
  static const FaceViews v;
  return v;
}

dq::Timestamp UnixSecond(int64_t s) { return dq::Timestamp(std::chrono::seconds(s)); }

// Judged by the face row alone; a deleted assignment does not make a face count as deleted.
int64_t RowStatus(const UserAssetFaceData& r) { return r.DeletedAt ? 2 : 1; }

// Empties its argument, so callers must read FeatureError and test the features before they call
// it.
bo::FaceFeature ToBO(data::model::FaceFeature&& f) {
  return bo::FaceFeature{std::move(f.FeatureMe), std::move(f.FeatureArc), std::move(f.FeatureInHouse),
                         std::move(f.FeatureError)};
}

// includeDeleted switches two things together: Unscoped lets deleted face rows in, and the join
// then accepts deleted assignments, so that a deleted face can still show its holder. The left
// join keeps faces without an assignment.
dq::Do<UserAssetFaceData> buildBaseFaceQuery(const dq::Query& q, const lib::Context& ctx, bool includeDeleted) {
  const auto& v = V();
  auto d = dq::Do<UserAssetFaceData>(UserAssetFaceData::Schema(), q.db)
               .WithContext(ctx)
               .Select(std::vector<dq::Expr>{v.base})
               .LeftJoin(data::model::UserAsset::TableName(), includeDeleted ? v.on : v.onLive);
  if (includeDeleted) d = std::move(d).Unscoped();
  return d;
}

// The conditions add up, and a null request adds none. The user and the time are matched on the
// assignment row, so either filter leaves out faces that have none.
dq::Do<UserAssetFaceData> applyFilters(dq::Do<UserAssetFaceData> d, const spec::models::ListRadidiRequest* req) {
  if (!req) return d;
  const auto& v = V();
  if (!req->UserID.empty()) d = std::move(d).Where(v.ua.UserID.Eq(req->UserID));
  if (req->LastUpdateTime != 0) d = std::move(d).Where(v.ua.UpdatedAt.Gt(UnixSecond(req->LastUpdateTime)));
  // An empty id list means no filter, not an empty result.
  if (req->UniqueIds && !req->UniqueIds->empty()) d = std::move(d).Where(v.f.UniqueID.In(*req->UniqueIds));
  return d;
}

}  // namespace

lib::Result<FaceData> FaceServiceImpl::getFaceData(const lib::Context& ctx, const std::string& faceId) {
  return getFaceData(q_, ctx, faceId);
}

// Takes the query object from the caller, so that a read inside a transaction sees that
// transaction's own writes. An unknown id gives CODE_NOT_EXIST, while a database error is passed
// on as it is.
lib::Result<FaceData> FaceServiceImpl::getFaceData(const dq::Query& q, const lib::Context& ctx,
                                                   const std::string& faceId) {
  const auto& v = V();
  // The join also accepts deleted assignments, so one face can match several rows; the order and
  // the limit of 1 pick the live holder or else the latest former one.
  auto rows = dq::Do<UserAssetFaceData>(UserAssetFaceData::Schema(), q.db)
                  .WithContext(ctx)
                  .Select(std::vector<dq::Expr>{v.record})
                  .LeftJoin(data::model::UserAsset::TableName(), v.on)
                  .Where(v.f.UniqueID.Eq(faceId))
                  .Order(v.holderFirst)
                  .Limit(1)
                  .Find();
  if (!rows) {
    l_->Warnf("[GetUserFace] get user asset face failed: %v", rows.error());
    return lib::Fail(rows.error());
  }
  if (rows->empty())
    return lib::Fail(pkg::error::NewErrorResponse(pkg::error::CODE_NOT_EXIST, lib::Sprintf("face not exist: %v", faceId)));
  return FaceData::FromPO(rows->front());
}

// Counts first, then fetches. The count is taken before order, offset and limit are added, so it
// covers all filtered rows and not just one page.
lib::Result<FaceList> FaceServiceImpl::ListFaces(const lib::Context& ctx, const spec::models::ListRadidiRequest* req) {
  // The level is tested first to spare the marshalling when debug lines are off.
  if (req && l_->Enabled(lib::log::Level::kDebug)) {
    auto text = req->MarshalBinary();
    l_->Debugf("[ListFaces] list faces with params: %v", text ? *text : std::string());
  }
  // Asking for changes since a time brings in deleted rows, so that the caller can learn of
  // removals.
  auto d = applyFilters(buildBaseFaceQuery(q_, ctx, req && req->LastUpdateTime != 0), req);
  auto total = d.Count();
  if (!total) {
    l_->Warnf("[ListFaces] get total count failed: %v", total.error());
    return lib::Fail(total.error());
  }
  FaceList out;
  bool fetch = *total > 0;
  if (req) {
    // The page number is reported even when nothing is fetched or pagination is off; only
    // EnablePagination limits the rows.
    const auto w = pkg::helper::GetPageWindow(req->Page, req->Size, *total);
    out.Page = w.page;
    if (req->EnablePagination.value_or(false)) {
      // A stable order, so that pages neither overlap nor leave rows out.
      d = std::move(d).Order(V().f.ID.Asc()).Offset(w.offset).Limit(w.limit);
      // A window without rows needs no query.
      fetch = fetch && w.limit > 0;
    }
  }
  if (!fetch) return out;
  auto rows = d.Find();
  if (!rows) {
    l_->Warnf("[ListFaces] list faces failed: %v", rows.error());
    return lib::Fail(rows.error());
  }
  out.Faces.reserve(rows->size());
  for (auto& r : *rows) {
    auto feature = r.DecodeFeture();
    if (!feature) {
      l_->Warnf("[ListFaces] unmarshal face feature failed: %v", feature.error());
      return lib::Fail(feature.error());
    }
    FaceData f;
    f.FaceId = std::move(r.UniqueID);
    f.UserId = std::move(r.UserID);
    f.FaceToken = r.GetToken();
    // Copied out before the next line moves the feature's strings.
    f.GenerateFeatureError = feature->FeatureError;
    f.Feature = ToBO(std::move(*feature));
    f.ResourcePath = r.GetResourcePath();
    f.CreatedAt = r.CreatedAt;
    f.UpdatedAt = r.UpdatedAt;
    f.Status = RowStatus(r);
    f.LastActivity = r.LastActivity;
    out.Faces.push_back(std::move(f));
  }
  return out;
}

// Lists live faces, with an empty holder where no live assignment exists. The provisioning run
// compares a push with this list, so a bad feature fails it as a whole: a silently skipped row
// would make a stored face look absent.
lib::Result<std::vector<FaceData>> FaceServiceImpl::ListAllFaces(const lib::Context& ctx) {
  auto rows = buildBaseFaceQuery(q_, ctx, false).Find();
  if (!rows) {
    l_->Warnf("[ListAllFaces] list faces failed: %v", rows.error());
    return lib::Fail(rows.error());
  }
  std::vector<FaceData> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    auto feature = r.DecodeFeture();
    if (!feature) {
      l_->Warnf("[ListAllFaces] unmarshal face feature failed: %v", feature.error());
      return lib::Fail(feature.error());
    }
    FaceData f;
    // Both ids are the face's own; the copy has to come before the move.
    f.UserAssetUniqueID = r.UniqueID;
    f.FaceId = std::move(r.UniqueID);
    f.UserId = std::move(r.UserID);
    f.UserType = std::move(r.UserType);
    f.FaceToken = r.GetToken();
    f.Feature = ToBO(std::move(*feature));
    f.FacePath = r.GetResourcePath();
    f.LastActivity = r.LastActivity;
    out.push_back(std::move(f));
  }
  return out;
}

// The condition on the user drops faces without a live assignment, although the base query is a
// left join. A user with several faces gets one entry for each.
lib::Result<std::vector<FaceData>> FaceServiceImpl::GetUserFaceByUserIDs(const lib::Context& ctx,
                                                                         const std::vector<std::string>& userIds) {
  auto rows = buildBaseFaceQuery(q_, ctx, false).Where(V().ua.UserID.In(userIds)).Find();
  if (!rows) {
    l_->Warnf("GetUserFace faces failed: %v", rows.error());
    return lib::Fail(rows.error());
  }
  std::vector<FaceData> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    auto feature = r.DecodeFeture();
    if (!feature) {
      l_->Warnf("[GetUserFace] unmarshal face feature failed: %v", feature.error());
      return lib::Fail(feature.error());
    }
    FaceData f;
    f.FaceId = std::move(r.UniqueID);
    f.UserId = std::move(r.UserID);
    f.FaceToken = r.GetToken();
    f.GenerateFeatureError = feature->FeatureError;
    f.Feature = ToBO(std::move(*feature));
    f.ResourcePath = r.GetResourcePath();
    f.LastActivity = r.LastActivity;
    f.CreatedAt = r.CreatedAt;
    f.UpdatedAt = r.UpdatedAt;
    out.push_back(std::move(f));
  }
  return out;
}

// Answers with one face for the whole list of users, found in two steps: the assignment, then the
// face it points to. No assignment is a normal, empty answer.
lib::Result<std::optional<FaceData>> FaceServiceImpl::GetUserFace(const lib::Context& ctx,
                                                                 const std::vector<std::string>& userIds) {
  auto& ua = q_.UserAsset;
  auto asset = ua.WithContext(ctx).Where(ua.UserID.In(userIds), ua.Type.Eq(kFaceType)).First();
  if (!asset) {
    if (lib::Is(asset.error(), dq::ErrRecordNotFound())) return std::optional<FaceData>();
    l_->Warnf("[GetUserFace] get user asset face failed: %v", asset.error());
    return lib::Fail(asset.error());
  }
  auto& fq = q_.UserAssetFace;
  // An assignment that points to no live face is an error, unlike a user without an assignment.
  auto face = fq.WithContext(ctx).Where(fq.UniqueID.Eq(asset->AssetId)).First();
  if (!face) {
    l_->Warnf("[GetUserFace] get user asset face failed: %v", face.error());
    return lib::Fail(face.error());
  }
  auto feature = face->DecodeFeture();
  if (!feature) {
    l_->Warnf("[GetUserFace] unmarshal face feature failed: %v", feature.error());
    return lib::Fail(feature.error());
  }
  FaceData f;
  f.FaceId = face->UniqueID;
  f.UserId = asset->UserID;
  f.FaceToken = face->GetToken();
  f.ResourcePath = face->GetResourcePath();
  // A missing feature matters only for an enabled SDK. With FaceMe on, the in-house SDK off and
  // both features empty, the first half makes it true; with both off it is false. It is worked out
  // before ToBO empties the strings.
  f.ShouldReuploadPhoto = (ShouldEnableFacemeSDK(ctx) && feature->FeatureMe.empty()) ||
                          (ShouldEnableInHouseSDK(ctx) && feature->FeatureInHouse.empty());
  f.GenerateFeatureError = feature->FeatureError;
  f.Feature = ToBO(std::move(*feature));
  return std::optional<FaceData>(std::move(f));
}

// The inner join leaves out faces without an assignment. Without a time, both rows must be live.
// With one, deleted rows count too and the face's updated_at must be later: for 100, a face
// deleted at 150 is returned with status 2 and no feature.
lib::Result<std::vector<FaceData>> FaceServiceImpl::ListAllBoundFaces(const lib::Context& ctx,
                                                                      const bo::ListAllFaceParams& params) {
  const auto& v = V();
  const bool ignore = params.IgnoreFaceFeature.value_or(false);
  const int64_t since = params.LastUpdateTime.value_or(0);
  auto d = dq::Do<UserAssetFaceData>(UserAssetFaceData::Schema(), q_.db)
               .WithContext(ctx)
               .Select(std::vector<dq::Expr>{ignore ? v.boundNoFeature : v.bound})
               .Join(data::model::UserAsset::TableName(), since != 0 ? v.on : v.onLive);
  if (since != 0) d = std::move(d).Unscoped().Where(v.f.UpdatedAt.Gt(UnixSecond(since)));
  auto rows = d.Find();
  if (!rows) {
    l_->Warnf("[ListFaces] list faces failed: %v", rows.error());
    return lib::Fail(rows.error());
  }
  std::vector<FaceData> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    FaceData f;
    // Deleted faces skip this block because the query gives them no feature; the empty check would
    // otherwise drop them and hide the deletion from the reader.
    if (!ignore && !r.DeletedAt) {
      // A live face without a feature is of no use to a reader that wants features, so it is left
      // out instead of failing the list.
      if (r.GetFeature().empty()) {
        l_->Infof("[ListFaces] found invalid data %s", r.UniqueID);
        continue;
      }
      auto feature = r.DecodeFeture();
      if (!feature) {
        // The feature is a secret: its length, never its text.
        l_->Warnf("[ListFaces] unmarshal face feature failed: %v,value:%d bytes", feature.error(), r.GetFeature().size());
        continue;
      }
      f.Feature = ToBO(std::move(*feature));
    }
    // Moved only here, since the log line for an empty feature still needs the id.
    f.FaceId = std::move(r.UniqueID);
    f.UserId = std::move(r.UserID);
    f.FaceToken = r.GetToken();
    f.CreatedAt = r.CreatedAt;
    f.UpdatedAt = r.UpdatedAt;
    f.Status = RowStatus(r);
    f.ResourcePath = r.GetResourcePath();
    f.LastActivity = ignore ? 0 : r.LastActivity;
    out.push_back(std::move(f));
  }
  return out;
}

// Returns the holder of each live face found, in the order of the face query and not of userIds. A
// user with two faces appears twice, one without a face not at all.
lib::Result<std::vector<std::string>> FaceServiceImpl::CheckUserFacesExist(const lib::Context& ctx,
                                                                           const std::vector<std::string>& userIds) {
  auto& ua = q_.UserAsset;
  auto assets = ua.WithContext(ctx).Where(ua.UserID.In(userIds), ua.Type.Eq(kFaceType)).Find();
  if (!assets) {
    l_->Warnf("[CheckUserFacesExist] get user assets failed: %v", assets.error());
    return lib::Fail(assets.error());
  }
  std::unordered_map<std::string, std::string> holderOf;
  std::vector<std::string> ids;
  for (auto& a : *assets) {
    // If two assignments name the same face, the later one gives the holder, while the face id is
    // queried once.
    auto [it, fresh] = holderOf.insert_or_assign(a.AssetId, a.UserID);
    if (fresh) ids.push_back(a.AssetId);
  }
  auto& fq = q_.UserAssetFace;
  auto faces = fq.WithContext(ctx).Where(fq.UniqueID.In(ids)).Find();
  if (!faces) {
    l_->Warnf("[CheckUserFacesExist] get user asset faces failed: %v", faces.error());
    return lib::Fail(faces.error());
  }
  std::vector<std::string> out;
  for (const auto& face : *faces) {
    auto it = holderOf.find(face.UniqueID);
    // The ids asked for are the map's keys, so a miss is not expected; it is logged and passed
    // over.
    if (it == holderOf.end()) {
      l_->Warnf("[CheckUserFacesExist] user asset not exist: %v", face.UniqueID);
      continue;
    }
    out.push_back(it->second);
  }
  return out;
}

// Each figure costs a query and is fetched only when its flag is set; otherwise its field keeps
// its default.
lib::Result<spec::models::AssetMetric> FaceServiceImpl::GetAssetMetric(const lib::Context& ctx,
                                                                       const bo::GetAssetMetricParams& params) {
  spec::models::AssetMetric m;
  if (params.ReturnCount.value_or(false)) {
    auto& ua = q_.UserAsset;
    // Counts assignment rows of the face type, not face rows.
    auto n = ua.WithContext(ctx).Where(ua.Type.Eq(kFaceType)).Count();
    if (!n) {
      l_->Warnf("[GetAssetMetric] get asset count failed: %v", n.error());
      return lib::Fail(n.error());
    }
    m.Count = *n;
  }
  if (params.ReturnLastUpdate.value_or(false)) {
    auto& fq = q_.UserAssetFace;
    dq::Timestamp last{};
    // Unscoped, so that a deletion, which sets updated_at too, also moves the last update forward.
    if (auto err = fq.WithContext(ctx).Unscoped().Select(std::vector<dq::Expr>{fq.UpdatedAt.Max()}).Scan(last)) {
      l_->Warnf("[GetAssetMetric] get asset last update failed: %v", err);
      return lib::Fail(err);
    }
    // With no face rows there is no maximum, and the field stays unset instead of reporting the
    // epoch.
    if (last != dq::Timestamp{})
      m.LastUpdateSecond = std::chrono::duration_cast<std::chrono::seconds>(last.time_since_epoch()).count();
  }
  return m;
}

}  // namespace service::face_service
