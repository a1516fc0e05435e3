// An alternate signal stack per thread, so that a fatal-signal handler still
// runs, and writes its report, after the thread has overflowed its own stack.
#pragma once

namespace lib::utils {

// Gives the calling thread an alternate signal stack unless it has one
// already. The stack is freed when the thread ends. Call at the start of every
// launched thread and of the main thread.
void EnsureAltSignalStack();

}  // namespace lib::utils
