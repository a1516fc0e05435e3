// The check of a backup archive (a gzip-compressed tar) before anything
// trusts it. The tar headers are read here, not by an archive library, so the
// member types are seen exactly as written: a library would fold long-name
// and extended headers into the member that follows them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/log/logger.h"
#include "lib/result.h"

namespace service::system_service {

// Reads up to size bytes into buf: the count, 0 at the end, or an error.
using ArchiveReader = std::function<lib::Result<size_t>(char* buf, size_t size)>;

struct ArchiveLimits {
  // Members of any type, global headers included.
  int64_t maxMembers = 100000;
  // Inflated bytes, headers and padding included.
  int64_t maxBytes = int64_t{16} << 30;
};

// The groups of members a backup must hold, each satisfied by any one name.
const std::vector<std::vector<std::string>>& RequiredBackupMembers();

// True when the member name begins with "/" or has a "." or ".." element.
bool hasUnsafePathEntry(std::string_view name);

// Reads the whole archive from read and checks it: every member's name is
// safe, its type is a regular file ('0'), a directory ('5') or a global header
// ('g') whose records set neither "path" nor "linkpath", and the required
// groups are present. log (may be null) receives the warning lines of a
// refused member type and of a missing group. Errors: the gzip or tar fault
// ("gzip: ...", "tar: ...", truncated input included), "backup archive too
// large", "backup archive has unsafe path entry: %q", "backup archive has
// unsupported entry type %q for %q", "backup archive has unsafe pax header",
// "backup is missing a required file (one of: %v)".
lib::Error CheckBackupArchive(const ArchiveReader& read, const ArchiveLimits& limits, const lib::log::Logger* log);

// The same over an open descriptor (read from its current offset, not closed).
lib::Error CheckBackupArchiveFd(int fd, const ArchiveLimits& limits, const lib::log::Logger* log);

}  // namespace service::system_service
