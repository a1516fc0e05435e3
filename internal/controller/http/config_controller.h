// The controller of the test operations on one setting, the database pool's
// statistics and the two text dumps of the process. The route table's test
// gate stands before every method.
#pragma once

#include <memory>
#include <string>

#include "internal/controller/http/controllers.h"
#include "lib/result.h"

namespace service::config_service {
class ConfigService;
}
namespace lib::pg {
class DB;
}

namespace controller::http {

class ConfigControllerImpl final : public ConfigController {
 public:
  // db may be null: the pool's statistics are then an empty object.
  ConfigControllerImpl(std::shared_ptr<service::config_service::ConfigService> configService,
                       std::shared_ptr<lib::pg::DB> db);

  ::spec::runtime::ResponderPtr DeleteConfigValue(spec::restapi::operations::test::DeleteConfigValueParams params) override;
  ::spec::runtime::ResponderPtr DumpDBStat(spec::restapi::operations::test::DumpDBStatParams params) override;
  ::spec::runtime::ResponderPtr DumpGoroutine(spec::restapi::operations::test::DumpGoroutineParams params) override;
  ::spec::runtime::ResponderPtr DumpHeap(spec::restapi::operations::test::DumpHeapParams params) override;
  ::spec::runtime::ResponderPtr GetConfigValue(spec::restapi::operations::test::GetConfigValueParams params) override;
  ::spec::runtime::ResponderPtr SetConfigValue(spec::restapi::operations::test::SetConfigValueParams params) override;

 private:
  std::shared_ptr<service::config_service::ConfigService> configService;
  std::shared_ptr<lib::pg::DB> db;
};

// One line per thread of this process: its id, name and scheduler state, as
// /proc/self/task shows them. No stack, memory, environment or argument.
lib::Result<std::string> ThreadDump();
// The allocator's statistics, one "name: value" line each.
std::string HeapStatsDump();

}  // namespace controller::http
