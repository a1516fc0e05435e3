// The filter records of the assignment listings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace model::bo::user_radidi_bo {

// A subject's credentials of the kinds named in Types.
struct GetSubjectRadidiParams {
  std::optional<std::string> Status;  // accepted and not applied
  std::string SubjectID;
  std::vector<std::string> SubjectIds;  // faces and common kinds only
  std::string SubjectType;              // "USER", "VISITOR" in any case, or "" for any
  std::string Token;                    // common kinds only
  std::optional<std::string> Types;     // comma-separated kinds; required
  std::optional<std::string> SiteID;    // the visitor's site (cards and common kinds)
  friend bool operator==(const GetSubjectRadidiParams&, const GetSubjectRadidiParams&) = default;
};

// The credentials of the kinds named in Types across subjects.
struct ListRadidiParams {
  std::string Status;  // accepted and not applied
  std::string SubjectID;                // common kinds only
  std::vector<std::string> SubjectIds;  // common kinds only
  std::string SubjectType;              // common kinds only
  std::string Token;                    // common kinds only
  std::string Types;                    // comma-separated kinds; required
  std::string Value;                    // common kinds only
  std::optional<int64_t> LastUpdateTime;  // faces only: Unix seconds, 0 for all
  friend bool operator==(const ListRadidiParams&, const ListRadidiParams&) = default;
};

// One row of the grouped fingerprint count.
struct CountRow {
  std::string UserID;  // "user_id"
  int64_t Count = 0;   // "count"
};

}  // namespace model::bo::user_radidi_bo
