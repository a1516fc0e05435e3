#include <cstdio>
#include <cstdlib>

#include "internal/app/app.h"

int main(int argc, char** argv) {
  int code = app::RunMain(argc, argv, app::InitApp);
  // Parts on threads of their own end with the process: skip static destructors
  // that they might still be using.
  std::fflush(nullptr);
  std::_Exit(code);
}
