/*
 * Turns fingerprint session results into API records, with an absent result staying absent, and
 * converts Unix seconds to date-times.
 */
#include "internal/model/co/fingerprint_co/fingerprint_co.h"

#include <ctime>

#include "lib/format.h"

namespace model::co::fingerprint_co {
namespace {

// Whole seconds in UTC, whatever the process's time zone.
std::string utcText(std::chrono::system_clock::time_point t) {
  // Flooring first drops the fraction: 1700000000750 ms becomes 1700000000 s. Before the epoch it
  // goes to the earlier second, so -250 ms becomes -1 s.
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  // The result goes into the local tm, so concurrent calls share no buffer.
  gmtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 123 and 10 print as 2023-11.
  return lib::Sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                      tm.tm_min, tm.tm_sec);
}

}  // namespace

std::optional<spec::models::FingerprintSessionResponse> FromFingerprintSessionResult(
    const std::optional<model::bo::fingerprint_bo::FingerprintSessionResult>& r) {
  if (!r) return std::nullopt;
  spec::models::FingerprintSessionResponse out;
  out.AssetID = r->AssetId;
  out.SessionID = r->SessionId;
  out.Status = r->Status;
  out.Progress = static_cast<int32_t>(r->Progress);
  out.Message = r->Message;
  out.Data = r->Data;
  out.LastUpdate = utcText(r->LastUpdate);
  return out;
}

lib::records::DateTime fpUnixToStrfmtDateTime(int64_t seconds) {
  return seconds <= 0 ? lib::records::DateTime() : lib::records::DateTime::FromUnix(seconds);
}

}  // namespace model::co::fingerprint_co
