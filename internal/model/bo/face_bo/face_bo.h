// The face records as the face service hands them out: the face, the
// register session and its announcement, and the parameter records of the
// face reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/result.h"

namespace lib::records {
class JsonWriter;
}
namespace data::model {
struct UserAssetFaceData;
}

namespace model::bo::face_bo {

// The features the face kits computed; the JSON keys are the member comments.
struct FaceFeature {
  std::string FeatureMe;       // "feature_me"
  std::string FeatureArc;      // "feature_arc"
  std::string FeatureInHouse;  // "feature_in_house"
  std::string FeatureError;    // "feature_error"
  friend bool operator==(const FaceFeature&, const FaceFeature&) = default;
};

struct FaceData {
  std::string FaceId;    // the face's unique id
  std::string UserId;    // from its assignment row; empty when unassigned
  std::string UserType;  // likewise
  std::chrono::system_clock::time_point UpdatedAt{};
  std::string FaceToken;
  int64_t Status = 0;  // 1 live, 2 deleted, 0 not set
  std::string ResourcePath;
  std::string GenerateFeatureError;
  std::chrono::system_clock::time_point CreatedAt{};
  int64_t LastActivity = 0;  // Unix seconds
  FaceFeature Feature;
  std::string FacePath;           // the photo's path in the image store
  std::string UserStatus;         // never set by the face service
  bool ShouldReuploadPhoto = false;
  std::string UserAssetUniqueID;  // the assignment row's id (the face's own in ListAllFaces)
  friend bool operator==(const FaceData&, const FaceData&) = default;

  // The event payload: the four feature keys at the top level, both times
  // always written (RFC 3339 in UTC with up to nine fraction digits).
  void WriteJSON(lib::records::JsonWriter& w) const;
  lib::Result<std::string> MarshalJSON() const;

  // From a joined row: the id, token and path always; the rest only when the
  // feature text decodes (then Status 1, times as created, no update time).
  static FaceData FromPO(const data::model::UserAssetFaceData& row);
};

// The parameters of the reader list.
struct ListAllFaceParams {
  std::optional<bool> IgnoreFaceFeature;
  std::optional<int64_t> LastUpdateTime;  // Unix seconds
};

// The parameters of the face metric; AssetType is not looked at.
struct GetAssetMetricParams {
  std::string AssetType;
  std::optional<bool> ReturnCount;
  std::optional<bool> ReturnLastUpdate;
};

// What a capture answers.
struct CheckFaceImageQualityResult {
  std::string FaceID;
  std::string FaceFeature;         // feature_me
  std::string FaceFeatureInHouse;  // feature_in_house
  lib::Error GenerateFeatureError;  // the kit-loading error when the features were deferred
};

// One face of a provisioning push or of the stored set.
struct ProvisionFace {
  std::string FaceId;
  std::string UserId;
  std::string UserType;
  std::string ResourcePath;
  std::string Token;
  std::string Feature;  // the JSON text of a FaceFeature
  int64_t Status = 0;
  std::string UniqueID;
  friend bool operator==(const ProvisionFace&, const ProvisionFace&) = default;

  // The reconcile's key.
  const std::string& GetID() const { return Token; }
  // The stored item (this) already matches the pushed one.
  bool Equal(const ProvisionFace& pushed) const;
};
// Equal in feature_me, feature_arc and feature_in_house; identical texts are
// equal, and a text that is no feature record equals nothing else.
bool CompareFaceFeatures(const std::string& a, const std::string& b);
using ProvisionFaces = std::vector<ProvisionFace>;

// The step a register session is at.
enum class FaceRegisterSessionStatus : int64_t {
  kPending = 0,
  kDetectQuality = 1,
  kAssign = 2,
  kCompleted = 3,
  kFailed = 4,
};

// The announced form of a session.
struct FaceRegisterSessionEvent {
  std::string SessionId;   // "session_id"
  std::string UserId;      // "user_id"
  std::string UserType;    // "user_type"
  std::string FaceId;      // "face_id"
  int64_t Status = 0;      // "status"
  std::string Error;       // "error": the code of a coded error, else its text
  bool IgnoreNotifyPush = false;  // "ignore_notify_push"
  friend bool operator==(const FaceRegisterSessionEvent&, const FaceRegisterSessionEvent&) = default;

  void WriteJSON(lib::records::JsonWriter& w) const;
  lib::Result<std::string> MarshalJSON() const;
};

struct FaceRegisterSession {
  std::string SessionId;
  std::string UserId;
  std::string UserType;
  std::string FaceId;
  FaceRegisterSessionStatus Status = FaceRegisterSessionStatus::kPending;
  lib::Error Error;
  bool IgnoreNotifyPush = false;

  FaceRegisterSessionEvent ToEvent() const;
};

// An update of a session; absent members keep the session's value.
struct FaceRegisterUpdate {
  std::optional<std::string> FaceId;
  std::optional<FaceRegisterSessionStatus> Status;
  std::optional<lib::Error> Error;
};

// The two codes of an engine that cannot load a kit. A face whose features
// were deferred for either stores "CODE_FACE_LOAD_SDK_OOM"; an announcement
// carries the code as it came; the API form of a session answers
// "CODE_FACE_LOAD_SDK_OOM" for the init failure too.
enum class KitLoadCodeUse { kStored, kAnnounced, kAnswered };
std::string KitLoadCode(std::string_view code, KitLoadCodeUse use);
// True for either kit-loading code.
bool IsKitLoadCode(std::string_view code);

}  // namespace model::bo::face_bo
