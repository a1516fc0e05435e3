#include <cstdio>
#include <cstdlib>

#include "internal/app/app.h"
#include "internal/app/process.h"

// The stop signals are blocked before anything else of the program runs (the
// libraries' constructors, then main): a SIGTERM in the first milliseconds
// waits for the signal thread and ends the start with status 0.
__attribute__((section(".preinit_array"), used)) static void (*const kBlockStopSignals)(int, char**, char**) =
    app::BlockStopSignalsEarly;

int main(int argc, char** argv) {
  int code = app::RunMain(argc, argv, app::InitApp);
  // Parts on threads of their own end with the process: skip static destructors
  // that they might still be using.
  std::fflush(nullptr);
  std::_Exit(code);
}
