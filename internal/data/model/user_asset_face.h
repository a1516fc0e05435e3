// The face table `user_asset_face`: the face photo's place in the image store,
// the features computed from it, and the token and checksum it is found by.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/data/query/cipher_codec.h"
#include "internal/data/query/schema.h"
#include "lib/records/record.h"

namespace data::model {

// The JSON object held (encrypted) in the `feature` column.
struct FaceFeature {
  std::string FeatureMe;       // "feature_me": Base64 of the console kit's feature
  std::string FeatureArc;      // "feature_arc"
  std::string FeatureInHouse;  // "feature_in_house": Base64 of the in-house kit's feature
  std::string FeatureError;    // "feature_error": code of a failed generation to retry

  // All four keys, in this order, each a text.
  void WriteJSON(lib::records::JsonWriter& w) const;
  // Any object: other keys are ignored, a missing key or null leaves its field
  // empty; a member of another type fails the whole read. null reads as empty.
  lib::Error ReadJSON(const lib::records::JsonValue& v, const lib::records::FieldRef& where);

  bool operator==(const FaceFeature&) const = default;
};

struct UserAssetFace {
  uint64_t ID = 0;
  std::string UniqueID;  // the face's asset id
  pkg::valuer::CipherText Feature;       // JSON of a FaceFeature
  pkg::valuer::CipherText ResourcePath;  // the photo in the face image store
  pkg::valuer::CipherText Token;
  std::string TokenHash;  // checksum of the uploaded photo, clear; "" when none
  int64_t LastActivity = 0;
  query::Timestamp CreatedAt;
  query::Timestamp UpdatedAt;
  query::DeletedAt DeletedAt;

  static constexpr const char* TableName() { return "user_asset_face"; }
  static std::shared_ptr<const query::Schema<UserAssetFace>> Schema();

  void SetFeature(const std::string& v) { Feature.Data = v; }
  std::string GetFeature() const { return Feature.String(); }
  void SetResourcePath(const std::string& v) { ResourcePath.Data = v; }
  std::string GetResourcePath() const { return ResourcePath.String(); }
  void SetToken(const std::string& v) { Token.Data = v; }
  std::string GetToken() const { return Token.String(); }
  // Parses the feature text (empty when absent); " decode face feature: ..."
  // with the call stack when it is not a feature object.
  lib::Result<FaceFeature> DecodeFeture() const;
};

// A face with the fields of its assignment row (joined on asset_id = unique_id).
struct UserAssetFaceData : UserAssetFace {
  std::string UserID;
  std::string UserType = "USER";
  std::string AssetUniqueID;  // unique_id of the assignment row

  // The face columns, then "user_id", "user_type" and "asset_unique_id".
  static std::shared_ptr<const query::Schema<UserAssetFaceData>> Schema();
};

}  // namespace data::model
