/*
 * Turns stored face rows and register sessions into the records that are announced, and compares
 * faces for provisioning. FaceData::FromPO fills a face from a row, and WriteJSON builds its
 * payload with NanoTime giving the time text. FaceRegisterSession::ToEvent flattens a session,
 * with KitLoadCode settling which kit-loading code is shown. ProvisionFace::Equal rests on
 * CompareFaceFeatures, which decodes both feature texts. No state is kept between calls, and a
 * failed decode gives a partial face or an unequal answer instead of an error.
 */
#include "internal/model/bo/face_bo/face_bo.h"

#include <cstdio>

#include "internal/data/model/user_asset_face.h"
#include "internal/model/bo/json_fields.h"
#include "internal/pkg/error/error.h"
#include "lib/records/codec.h"

namespace model::bo::face_bo {
namespace {

using model::bo::fields::Put;
using model::bo::fields::PutUnlessEmpty;

// RFC 3339 in UTC with the fraction's trailing zeros left out; the unset time
// point is the zero time of the records, 0001-01-01T00:00:00Z.
std::string NanoTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // The unset value equals the clock's epoch, so 1970-01-01T00:00:00Z itself is written as year 1
  // too.
  if (t == system_clock::time_point{}) return "0001-01-01T00:00:00Z";
  const auto ns = time_point_cast<nanoseconds>(t);
  // Rounding down, not toward zero, keeps the time of day from going negative before 1970: one
  // second before the epoch is 1969-12-31 at 23:59:59.
  const auto day = floor<days>(ns);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> tod{ns - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                        static_cast<int>(tod.seconds().count()));
  std::string out(buf, n);
  long long frac = tod.subseconds().count();
  if (frac > 0) {
    char f[24];  // room for any long long, though subseconds stay below 10^9
    // The padding to nine digits keeps the place value before the zeros are cut: 500000000 gives
    // ".500000000" and then ".5", and 5000000 gives ".005". As the fraction is not zero here, the
    // loop meets a nonzero digit before it can reach the point.
    std::snprintf(f, sizeof f, ".%09lld", frac);
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  out += 'Z';
  return out;
}

}  // namespace

void FaceData::WriteJSON(lib::records::JsonWriter& w) const {
  w.BeginObject();
  PutUnlessEmpty(w, "user_type", UserType);
  PutUnlessEmpty(w, "user_id", UserId);
  Put(w, "face_id", FaceId);
  Put(w, "face_path", FacePath);
  Put(w, "face_token", FaceToken);
  // A face whose feature text did not decode still has 0 here, so its payload has no "status" key.
  if (Status != 0) Put(w, "status", Status);
  PutUnlessEmpty(w, "user_status", UserStatus);
  PutUnlessEmpty(w, "resource_path", ResourcePath);
  if (ShouldReuploadPhoto) Put(w, "should_reupload_photo", true);
  PutUnlessEmpty(w, "generate_feature_error", GenerateFeatureError);
  Put(w, "created_at", NanoTime(CreatedAt));
  Put(w, "updated_at", NanoTime(UpdatedAt));
  PutUnlessEmpty(w, "user_asset_unique_id", UserAssetUniqueID);
  if (LastActivity != 0) Put(w, "last_activity", LastActivity);
  Put(w, "feature_me", Feature.FeatureMe);
  Put(w, "feature_arc", Feature.FeatureArc);
  Put(w, "feature_in_house", Feature.FeatureInHouse);
  Put(w, "feature_error", Feature.FeatureError);
  w.EndObject();
}

lib::Result<std::string> FaceData::MarshalJSON() const {
  lib::records::JsonWriter w;
  WriteJSON(w);
  return w.Finish();
}

FaceData FaceData::FromPO(const data::model::UserAssetFaceData& row) {
  FaceData d;
  d.FaceId = row.UniqueID;
  d.FaceToken = row.GetToken();
  d.FacePath = row.GetResourcePath();
  auto feature = row.DecodeFeture();
  // The three members set so far are kept, and the rest stay at their defaults.
  if (!feature) return d;
  d.Feature = FaceFeature{std::move(feature->FeatureMe), std::move(feature->FeatureArc),
                          std::move(feature->FeatureInHouse), std::move(feature->FeatureError)};
  d.UserAssetUniqueID = row.AssetUniqueID;
  d.UserType = row.UserType;
  d.UserId = row.UserID;
  d.Status = 1;
  d.ResourcePath = d.FacePath;
  d.CreatedAt = row.CreatedAt;
  d.LastActivity = row.LastActivity;
  return d;
}

void FaceRegisterSessionEvent::WriteJSON(lib::records::JsonWriter& w) const {
  w.BeginObject();
  Put(w, "session_id", SessionId);
  Put(w, "user_id", UserId);
  Put(w, "user_type", UserType);
  Put(w, "face_id", FaceId);
  Put(w, "status", Status);
  Put(w, "error", Error);
  Put(w, "ignore_notify_push", IgnoreNotifyPush);
  w.EndObject();
}

lib::Result<std::string> FaceRegisterSessionEvent::MarshalJSON() const {
  lib::records::JsonWriter w;
  WriteJSON(w);
  return w.Finish();
}

FaceRegisterSessionEvent FaceRegisterSession::ToEvent() const {
  FaceRegisterSessionEvent e;
  e.SessionId = SessionId;
  e.UserId = UserId;
  e.UserType = UserType;
  e.FaceId = FaceId;
  e.Status = static_cast<int64_t>(Status);
  e.IgnoreNotifyPush = IgnoreNotifyPush;
  if (Error) {
    // As finds a coded error under added wrapping, so a wrapped init failure is still announced by
    // its code. An error without a code is announced by its text, such as "disk full".
    auto coded = lib::As<pkg::error::ErrorResponse>(Error);
    e.Error = coded ? KitLoadCode(coded->Code, KitLoadCodeUse::kAnnounced) : Error.Text();
  }
  return e;
}

bool IsKitLoadCode(std::string_view code) {
  return code == pkg::error::CODE_FACE_LOAD_SDK_OOM || code == pkg::error::CODE_FACE_LOAD_SDK_INIT_FAILED;
}

std::string KitLoadCode(std::string_view code, KitLoadCodeUse use) {
  switch (use) {
    case KitLoadCodeUse::kStored:
      if (IsKitLoadCode(code)) return pkg::error::CODE_FACE_LOAD_SDK_OOM;
      break;
    case KitLoadCodeUse::kAnnounced:
      break;
    case KitLoadCodeUse::kAnswered:
      // CODE_FACE_LOAD_SDK_OOM needs no test, as the return below hands it back unchanged.
      if (code == pkg::error::CODE_FACE_LOAD_SDK_INIT_FAILED) return pkg::error::CODE_FACE_LOAD_SDK_OOM;
      break;
  }
  return std::string(code);
}

}  // namespace model::bo::face_bo

namespace model::bo::face_bo {

namespace {

// A feature text as a record; an empty text is none.
lib::Result<data::model::FaceFeature> decodeFeatureText(const std::string& text) {
  // Refused before the holder sees it, so an empty text counts as undecodable.
  if (text.empty()) return lib::Fail(lib::NewError("unexpected end of JSON input"));
  data::model::UserAssetFace holder;
  holder.SetFeature(text);
  return holder.DecodeFeture();
}

}  // namespace

bool CompareFaceFeatures(const std::string& a, const std::string& b) {
  // Comes before any decoding, so two empty or two broken texts are equal, while an empty text and
  // "{}" are not.
  if (a == b) return true;
  auto x = decodeFeatureText(a);
  if (!x) return false;
  auto y = decodeFeatureText(b);
  if (!y) return false;
  // FeatureError takes no part, so texts that differ just in feature_error are equal.
  return x->FeatureMe == y->FeatureMe && x->FeatureArc == y->FeatureArc && x->FeatureInHouse == y->FeatureInHouse;
}

// FaceId, UniqueID and Status are not compared, unlike in operator==, so a pushed face that
// differs in those alone counts as matching.
bool ProvisionFace::Equal(const ProvisionFace& pushed) const {
  return UserId == pushed.UserId && UserType == pushed.UserType && Token == pushed.Token &&
         ResourcePath == pushed.ResourcePath && CompareFaceFeatures(Feature, pushed.Feature);
}

}  // namespace model::bo::face_bo
