/*
 * Collects what is left of a file from the descriptor's current offset, in steps of up to 8 KiB,
 * until read returns zero.
 */
#include "lib/read_fd.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/format.h"

namespace lib {

Result<std::string> ReadFd(int fd, const std::string& path, size_t max) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errorf("read %s: %s", path, std::strerror(errno)));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    // Exactly max bytes still pass.
    if (out.size() > max) return Fail(Errorf("read %s: larger than %d bytes", path, max));
  }
}

}  // namespace lib
