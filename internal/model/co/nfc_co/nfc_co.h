// Conversions between the API's card records and the card service's records.
#pragma once

#include <cstdint>

#include "internal/model/bo/nfc_bo/nfc_bo.h"
#include "internal/spec/models/create_nfc_request.h"
#include "internal/spec/models/nfc_data.h"
#include "internal/spec/models/update_nfc_request.h"
#include "internal/spec/models/user_asset.h"
#include "lib/records/datetime.h"

namespace model::co::nfc_co {

// The API's user_id is not carried: the controller assigns the card itself.
// A display_id of 0 means none, so that the database gives the next number.
model::bo::nfc_bo::CreateNfcRequest FromCreateNfcRequest(const spec::models::CreateNfcRequest& req);
// Each member present exactly when the API record has it; AllowDupAlias,
// DisplayId and AssetId stay absent.
model::bo::nfc_bo::UpdateNfcParams FromUpdateRequest(const spec::models::UpdateNfcRequest& req);
spec::models::NfcData FromNfcData(const model::bo::nfc_bo::NfcData& n);
// Unix seconds in UTC; 0 or less gives the zero date-time.
lib::records::DateTime nfcUnixToStrfmtDateTime(int64_t seconds);
// The card as the generic asset record of the assignment service: type
// "nfc", the plain token as value and the card's fields as metadata.
spec::models::UserAsset ToUserAsset(const model::bo::nfc_bo::NfcData& n);

}  // namespace model::co::nfc_co
