// The user directory's records, as far as the service reads them.
#pragma once

#include "lib/metadata/metadata.h"

namespace model::bo::tovel_bo {

// One subject under which the directory evaluates scopes ("user", "42").
// The same record names a request's actor, so it is one type.
using UserIdentity = lib::metadata::UserIdentity;

}  // namespace model::bo::tovel_bo
