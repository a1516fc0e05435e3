// The import of a kind's common credentials (PIN codes, licence plates, QR
// codes) together with the subjects that hold them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/spec/models/user_asset.h"
#include "lib/context.h"
#include "lib/result.h"

namespace data::query {
struct Query;
}

namespace service::user_radidi_service {

class UserRadidiMigrationService {
 public:
  virtual ~UserRadidiMigrationService() = default;
  // Purges the kind's deleted and unassigned credentials, then stores every
  // record whose metadata holds a text `token` (and a text `plain_token`, or
  // none) with one assignment row to its subject, all in one transaction: a
  // failure leaves the kind's rows as they were. A record whose token is
  // already stored is left out and its unique id returned; records with other
  // metadata are left out silently. Kinds other than "pin_code", "license"
  // and "qr_code" fail with "invalid user asset type: <kind>".
  virtual lib::Result<std::vector<std::string>> MigrateUserRadidi(const lib::Context& ctx, const std::string& kind,
                                                                  const std::vector<spec::models::UserAsset>& assets) = 0;
};
using UserRadidiMigrationServicePtr = std::shared_ptr<UserRadidiMigrationService>;

// q is the query root the rows go through; its handle must outlive the service.
UserRadidiMigrationServicePtr NewUserRadidiMigrationService(const data::query::Query& q);

}  // namespace service::user_radidi_service
