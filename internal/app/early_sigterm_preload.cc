// Preloaded into the service by a process test: raises SIGTERM from a library
// constructor, a stop signal that comes before the program's main.
#include <signal.h>

namespace {

__attribute__((constructor)) void RaiseSigterm() { raise(SIGTERM); }

}  // namespace
