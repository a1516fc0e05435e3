// The fingerprint records of the service layer as API records.
#pragma once

#include <cstdint>
#include <optional>

#include "internal/model/bo/fingerprint_bo/session_result.h"
#include "internal/spec/models/fingerprint_session_response.h"
#include "lib/records/datetime.h"

namespace model::co::fingerprint_co {

// The session view as the API answers it: data always present (empty until a
// template is stored), last_update as "YYYY-MM-DDTHH:MM:SSZ" in UTC.
std::optional<spec::models::FingerprintSessionResponse> FromFingerprintSessionResult(
    const std::optional<model::bo::fingerprint_bo::FingerprintSessionResult>& r);

// Unix seconds as an API date-time in UTC; 0 or less is the zero date-time.
lib::records::DateTime fpUnixToStrfmtDateTime(int64_t seconds);

}  // namespace model::co::fingerprint_co
