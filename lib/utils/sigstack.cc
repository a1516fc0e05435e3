/*
 * Maps a region and registers it with the kernel as the calling thread's alternate signal stack,
 * then records it in a thread-local owner that releases it at thread exit.
 */
#include "lib/utils/sigstack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

namespace lib::utils {
namespace {

struct AltStack {
  void* mem = nullptr;
  size_t size = 0;
  ~AltStack() {
    if (!mem) return;
    // The kernel must let go of the region before it is unmapped, or a later signal could land on
    // missing memory.
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(mem, size);
  }
};

thread_local AltStack tls_stack;

}  // namespace

void EnsureAltSignalStack() {
  if (tls_stack.mem) return;
  stack_t cur{};
  if (sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE)) return;  // e.g. a sanitizer's
  // A reported minimum of 20000 gives 80000 bytes; a failed query (-1) gives 65536.
  long min = sysconf(_SC_MINSIGSTKSZ);
  // Room for the handler's stack walk and symbol lookup.
  size_t size = std::max<size_t>(64 * 1024, min > 0 ? static_cast<size_t>(min) * 4 : 0);
  void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mem == MAP_FAILED) return;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = size;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(mem, size);
    return;
  }
  tls_stack.mem = mem;
  tls_stack.size = size;
}

}  // namespace lib::utils
