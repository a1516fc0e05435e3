// Checks, for a batch of pushed credentials, which of the persons they name
// still exist in the person directory, so that provisioning does not store
// credentials of departed persons again. It decides nothing about the
// credentials; the callers filter.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/service/user_service/user_service.h"
#include "lib/context.h"
#include "lib/result.h"
#include "wrapper/prop/prop.h"

namespace lib::records {
class JsonWriter;
}

namespace service::validation_service {

// One per credential that names a person.
struct PersonValidationRequest {
  std::string UserID;
  std::string UserType;  // "USER" or "VISITOR", in any case
  std::string SiteID;    // the visitor's site, may be empty
  std::string CredentialType;
  std::string CredentialID;
};

// One per person not found.
struct PersonValidationError {
  std::string UserID;          // "user_id"
  std::string UserType;        // "user_type": "USER" or "VISITOR"
  std::string SiteID;          // "site_id", left out when empty
  std::string Reason;          // "reason": always "person_not_found"
  std::string CredentialType;  // "credential_type", left out when empty
  std::string CredentialID;    // "credential_id", left out when empty; already masked

  void WriteJSON(lib::records::JsonWriter& w) const;
  lib::Result<std::string> MarshalJSON() const;
  friend bool operator==(const PersonValidationError&, const PersonValidationError&) = default;
};

struct PersonValidation {
  // Every person found, users and visitors together.
  std::map<std::string, bool> Found;
  // Users' failures first, then visitors'.
  std::vector<PersonValidationError> Failures;
};

class PersonValidator {
 public:
  virtual ~PersonValidator() = default;
  // The persons found and the failures. An error only when a directory
  // lookup fails ("failed to validate users: ...", "failed to validate
  // visitors: ..."); a missing person is a failure, never an error. With
  // provision.person_validation_enabled false (read at every call) every
  // request with a person id counts as found and nothing is asked.
  virtual lib::Result<PersonValidation> ValidatePersonsForProvision(
      const lib::Context& ctx, const std::vector<PersonValidationRequest>& requests) = 0;
};
using PersonValidatorPtr = std::shared_ptr<PersonValidator>;

// The directory is asked in calls of at most this many ids: one unbounded
// call would break on the message cap of the directory's transport.
inline constexpr size_t kValidationBatchSize = 200;

// props null: the process-wide properties.
PersonValidatorPtr NewPersonValidator(user_service::UserServicePtr users, wrapper::prop::PropsPtr props = nullptr);

}  // namespace service::validation_service
