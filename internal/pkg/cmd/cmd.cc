/*
 * Creates the skip sentinel once, on first call, and never destroys it.
 */
#include "internal/pkg/cmd/cmd.h"

namespace pkg::cmd {

const lib::Error& SkipCommandSteps() {
  static const lib::Error& sentinel = *new lib::Error(lib::NewError("SkipCommandSteps"));
  return sentinel;
}

}  // namespace pkg::cmd
