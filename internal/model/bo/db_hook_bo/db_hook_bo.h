// What the change capture hands its upload callbacks: each credential row
// paired with the assignment row that holds it. Either half may be absent.
#pragma once

#include <memory>
#include <string>

#include "internal/data/model/user_asset.h"
#include "internal/data/model/user_asset_common.h"
#include "internal/data/model/user_asset_face.h"
#include "internal/data/model/user_asset_fingerprint.h"
#include "internal/data/model/user_asset_keyvane.h"
#include "internal/data/model/user_asset_nfc.h"

namespace model::bo::db_hook_bo {

namespace dm = data::model;

struct UserNfcRadidiData {
  std::shared_ptr<dm::UserAsset> Asset;
  std::shared_ptr<dm::UserAssetNFC> AssetNfc;
};

struct UserFaceRadidiData {
  std::shared_ptr<dm::UserAsset> Asset;
  std::shared_ptr<dm::UserAssetFace> AssetFace;
};

struct UserQrCodeRadidiData {
  std::shared_ptr<dm::UserAsset> Asset;
  std::shared_ptr<dm::UserAssetCommon> AssetQrCode;
};

struct UserFingerprintRadidiData {
  std::shared_ptr<dm::UserAsset> Asset;
  std::shared_ptr<dm::UserAssetFingerprint> AssetFingerprint;
};

struct UserKeyvaneData {
  std::shared_ptr<dm::UserAssetKeyvane> Keyvane;
};

// A PIN code or licence plate with the subject of its assignment row.
struct UserAssetCommonData : dm::UserAssetCommon {
  std::string UserID;
  std::string UserType = "USER";
  std::string UserAssetUniqueID;  // the assignment row's unique_id

  static constexpr const char* TableName() { return "user_asset_common"; }
  // "user" when the holder is a user (any letter case), else "visitor".
  std::string GetCloudUserType() const;
  bool OwnerByUser() const;
};

}  // namespace model::bo::db_hook_bo
