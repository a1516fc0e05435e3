// Compiles: the returned error is read.
#include "lib/result.h"

lib::Error Step();
lib::Result<int> Count();

bool Caller() {
  auto err = Step();
  lib::IgnoreError(Count(), "the count is only a hint");
  return static_cast<bool>(err);
}
