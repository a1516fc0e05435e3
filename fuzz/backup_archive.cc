// The backup archive check: the input is an archive's bytes (gzip, then tar),
// read with the service's member limit and a lowered inflate limit. The
// answer may not depend on how the bytes arrive: read whole and in small
// uneven pieces, the check gives the same text.
#include <cstring>

#include "fuzz/check.h"
#include "internal/service/system_service/backup_archive.h"

namespace {

std::string CheckIn(const uint8_t* data, size_t size, size_t piece) {
  size_t at = 0;
  service::system_service::ArchiveReader read = [&](char* buf, size_t want) -> lib::Result<size_t> {
    const size_t n = std::min({want, piece, size - at});
    if (n) std::memcpy(buf, data + at, n);
    at += n;
    return n;
  };
  service::system_service::ArchiveLimits limits;
  // Bounds the work per input; the service's own is larger.
  limits.maxBytes = 8 << 20;
  return service::system_service::CheckBackupArchive(read, limits, nullptr).Text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string whole = CheckIn(data, size, size_t{1} << 20);
  const std::string pieces = CheckIn(data, size, 7);
  fuzz::Check(whole == pieces, "the answer depends on how the input is read", whole + "\n" + pieces);
  return 0;
}
