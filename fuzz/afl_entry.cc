// The entry of an instrumented driver (scripts/fuzz), on afl++'s own runtime
// (afl-compiler-rt.o) in persistent mode: the driver's one-time set-up runs
// once before the fork server starts (deferred start-up), and each child then
// takes many inputs from shared memory, where a fork per input cost tens of
// milliseconds.
//
// The drivers are instrumented by afl-g++ in its classic mode (see scripts/fuzz),
// whose code keeps its own pointer to the coverage map and would start a fork
// server of its own at its first edge. This file is compiled without
// instrumentation and hands it the runtime's map before any instrumented code
// runs, so only the runtime's fork server speaks to afl-fuzz. The runtime's
// macros (__AFL_LOOP, __AFL_INIT) are not defined for an uninstrumented file,
// so its entry points are declared here.
//
// Built with UR_FUZZ_FORK_PER_INPUT, a child runs one input and ends: for a
// driver whose state cannot be put back between inputs.
//
// Outside afl-fuzz it runs each file named on the command line once, or
// standard input.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" {
// The classic instrumentation's shared map pointer (a common symbol in each
// instrumented object), and the runtime's.
unsigned char* __afl_global_area_ptr = nullptr;
extern unsigned char* __afl_area_ptr;
// The runtime's test case in shared memory; null when afl-fuzz offers none.
extern unsigned char* __afl_fuzz_ptr;
extern unsigned int* __afl_fuzz_len;
// Tells the runtime that the program reads its input from shared memory.
int __afl_sharedmem_fuzzing = 1;
int __afl_persistent_loop(unsigned int max_count);
void __afl_manual_init(void);
}

namespace {

// afl-fuzz looks for these in the program to choose persistent mode and the
// deferred start.
__attribute__((used)) volatile const char* const kSignatures[] = {"##SIG_AFL_PERSISTENT##",
                                                                   "##SIG_AFL_DEFER_FORKSRV##"};

// A child starts afresh after this many inputs, so state a parser leaks
// cannot pile up for ever.
#ifdef UR_FUZZ_FORK_PER_INPUT
constexpr unsigned kInputsPerChild = 1;
#else
constexpr unsigned kInputsPerChild = 20000;
#endif

// After the runtime's constructors (which map the coverage memory under
// afl-fuzz) and before those of the instrumented code.
__attribute__((constructor(101))) void ShareCoverageMap() { __afl_global_area_ptr = __afl_area_ptr; }

bool ReadAll(int fd, std::vector<uint8_t>& out) {
  out.clear();
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.insert(out.end(), buf, buf + n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint8_t> input;
  if (argc >= 2) {
    for (int i = 1; i < argc; ++i) {
      int fd = ::open(argv[i], O_RDONLY | O_CLOEXEC);
      if (fd < 0 || !ReadAll(fd, input)) {
        std::fprintf(stderr, "cannot read %s\n", argv[i]);
        return 2;
      }
      ::close(fd);
      LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    return 0;
  }
  // The driver's one-time set-up (static tables, the API document), before
  // the fork server starts, so that no child repeats it.
  LLVMFuzzerTestOneInput(nullptr, 0);
  __afl_manual_init();
  while (__afl_persistent_loop(kInputsPerChild)) {
    if (__afl_fuzz_ptr) {
      LLVMFuzzerTestOneInput(__afl_fuzz_ptr, *__afl_fuzz_len);
      continue;
    }
    // Without afl-fuzz's shared memory (a plain run, afl-showmap): standard input.
    if (!ReadAll(0, input)) return 2;
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  return 0;
}
