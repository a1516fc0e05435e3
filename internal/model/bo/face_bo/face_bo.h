// The face record as the face service hands it out.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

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
  int64_t Status = 0;
  std::string ResourcePath;
  std::string GenerateFeatureError;
  std::chrono::system_clock::time_point CreatedAt{};
  int64_t LastActivity = 0;  // Unix seconds
  FaceFeature Feature;
  friend bool operator==(const FaceData&, const FaceData&) = default;
};

}  // namespace model::bo::face_bo
