// The records of the six captured tables as the change capture's typed
// handlers reach them: field names, one field from one statement value, and
// rows of a locate query, all through the tables' query-layer schemas.
#pragma once

#include "internal/data/model/user_asset.h"
#include "internal/data/model/user_asset_common.h"
#include "internal/data/model/user_asset_face.h"
#include "internal/data/model/user_asset_fingerprint.h"
#include "internal/data/model/user_asset_keyvane.h"
#include "internal/data/model/user_asset_nfc.h"
#include "lib/db_hook/hook/hook.h"

namespace lib::db_hook::hook {

#define UR_HOOK_RECORD_SCHEMA(R)                \
  template <>                                   \
  struct RecordSchemaOf<R> {                    \
    static const RecordSchema<R>& Get();        \
  }

UR_HOOK_RECORD_SCHEMA(data::model::UserAsset);
UR_HOOK_RECORD_SCHEMA(data::model::UserAssetNFC);
UR_HOOK_RECORD_SCHEMA(data::model::UserAssetCommon);
UR_HOOK_RECORD_SCHEMA(data::model::UserAssetFace);
UR_HOOK_RECORD_SCHEMA(data::model::UserAssetFingerprint);
UR_HOOK_RECORD_SCHEMA(data::model::UserAssetKeyvane);

#undef UR_HOOK_RECORD_SCHEMA

}  // namespace lib::db_hook::hook
