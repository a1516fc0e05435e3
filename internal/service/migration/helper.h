// The import bookkeeping shared by the imports of credentials from the
// door-access application: which of them are done.
#pragma once

#include <memory>
#include <string_view>

#include "lib/context.h"
#include "lib/result.h"

namespace data::cfgs {
class LocalConfigs;
}
namespace service::access_service {
class AccessService;
}

namespace service::migration {

class Helper {
 public:
  virtual ~Helper() = default;
  // Whether the local setting key (e.g. "face-migrated") is present and true.
  // A missing setting is false and no error; a failed read is logged and
  // returned.
  virtual lib::Result<bool> IsMigrated(const lib::Context& ctx, std::string_view key) = 0;
};
using HelperPtr = std::shared_ptr<Helper>;

// localConfigs holds the flags and must not be null; accessService is kept
// for the imports that build on the helper.
HelperPtr NewMigrationHelper(std::shared_ptr<service::access_service::AccessService> accessService,
                             std::shared_ptr<data::cfgs::LocalConfigs> localConfigs);

}  // namespace service::migration
