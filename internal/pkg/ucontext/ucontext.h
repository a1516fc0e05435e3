// A context that outlives the request it was taken from.
#pragma once

#include "lib/context.h"

namespace pkg::ucontext {

// Keeps ctx's values but is never cancelled and has no deadline.
inline lib::Context Detach(const lib::Context& ctx) { return ctx.Detach(); }

}  // namespace pkg::ucontext
