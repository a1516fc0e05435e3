// The handler of one parsed statement entry, as the hook engine calls it. Kept
// apart from the engine so that the request hook context, which many sources
// include, can adapt to it without the engine's headers.
#pragma once

#include <memory>

#include "lib/context.h"
#include "lib/error.h"

namespace lib::pg {
class Tx;
}

namespace lib::db_hook {
struct SqlContent;
}

namespace lib::db_hook::hook {

class SQLHandler {
 public:
  virtual ~SQLHandler() = default;
  // Runs before the statement is sent; an error refuses it. tx is the
  // transaction the statement runs on (null outside one and for BEGIN): reads
  // the handler makes for the statement go there.
  virtual Error BeforeSQLProcess(const Context& ctx, pg::Tx* tx, const SqlContent& entry) = 0;
};
using SQLHandlerPtr = std::shared_ptr<SQLHandler>;

}  // namespace lib::db_hook::hook
