#include "internal/service/system_service/backup_archive.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>

#include "lib/format.h"

namespace service::system_service {
namespace {

constexpr size_t kBlock = 512;
// A global header's records are held in memory; real ones are a few lines.
constexpr int64_t kMaxPaxHeaderBytes = 1 << 20;

const lib::Error& ErrTooLarge() {
  static const lib::Error& err = *new lib::Error(lib::NewError("backup archive too large"));
  return err;
}

lib::Error ErrTruncated(std::string_view what) { return lib::Errorf("%s: unexpected end of input", what); }

// The type character as a quoted character literal: '0', 'x', '\x00'.
std::string QuoteType(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (c == '\'' || c == '\\') return std::string("'\\") + c + "'";
  if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
  return lib::Sprintf("'\\x%02x'", static_cast<unsigned>(u));
}

// The gzip members of the input, inflated in turn, with the inflated total
// counted against the limit. The end of the input before a member's end (and
// its checksum) is an error.
class GzipStream {
 public:
  GzipStream(const ArchiveReader& read, int64_t maxBytes) : read_(read), maxBytes_(maxBytes) {}
  ~GzipStream() {
    if (started_) inflateEnd(&zs_);
  }
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  lib::Error Start() {
    // 16 + 15: the gzip wrapper only, with the largest window.
    if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return lib::NewError("gzip: cannot start the decompressor");
    started_ = true;
    if (auto err = Refill()) return err;
    if (zs_.avail_in == 0) return ErrTruncated("gzip");
    return {};
  }

  // Up to n bytes; 0 only at the end of the last member.
  lib::Result<size_t> Read(char* out, size_t n) {
    if (done_ || n == 0) return size_t{0};
    zs_.next_out = reinterpret_cast<Bytef*>(out);
    zs_.avail_out = static_cast<uInt>(n);
    for (;;) {
      if (zs_.avail_in == 0 && !inputEnded_) {
        if (auto err = Refill()) return lib::Fail(err);
      }
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      const size_t produced = n - zs_.avail_out;
      if (rc == Z_STREAM_END) {
        // Another member may follow, as concatenated gzip files do.
        if (zs_.avail_in == 0 && !inputEnded_) {
          if (auto err = Refill()) return lib::Fail(err);
        }
        if (zs_.avail_in == 0) {
          done_ = true;
        } else if (inflateReset(&zs_) != Z_OK) {
          return lib::Fail(lib::NewError("gzip: cannot restart the decompressor"));
        }
        if (produced > 0 || done_) return Count(produced);
        continue;
      }
      if (rc == Z_OK) {
        if (produced > 0) return Count(produced);
        continue;
      }
      if (rc == Z_BUF_ERROR) {
        if (zs_.avail_in == 0 && inputEnded_) return lib::Fail(ErrTruncated("gzip"));
        if (produced > 0) return Count(produced);
        continue;
      }
      return lib::Fail(lib::Errorf("gzip: %s", zs_.msg ? zs_.msg : "invalid data"));
    }
  }

 private:
  lib::Error Refill() {
    auto got = read_(in_.data(), in_.size());
    if (!got) return got.error();
    if (*got == 0) inputEnded_ = true;
    zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
    zs_.avail_in = static_cast<uInt>(*got);
    return {};
  }

  lib::Result<size_t> Count(size_t produced) {
    total_ += static_cast<int64_t>(produced);
    if (total_ > maxBytes_) return lib::Fail(ErrTooLarge());
    return produced;
  }

  const ArchiveReader& read_;
  const int64_t maxBytes_;
  z_stream zs_{};
  bool started_ = false;
  bool inputEnded_ = false;
  bool done_ = false;
  int64_t total_ = 0;
  std::array<char, 64 * 1024> in_{};
};

// Fills buf with exactly n bytes; the count read when the stream ended first.
lib::Result<size_t> ReadFull(GzipStream& gz, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = gz.Read(buf + got, n - got);
    if (!r) return r;
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

lib::Error Skip(GzipStream& gz, int64_t n) {
  std::array<char, 32 * 1024> sink;
  while (n > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(n, sink.size()));
    auto r = ReadFull(gz, sink.data(), want);
    if (!r) return r.error();
    if (*r < want) return ErrTruncated("tar");
    n -= static_cast<int64_t>(want);
  }
  return {};
}

// A NUL-terminated field.
std::string_view Field(const char* block, size_t off, size_t len) {
  std::string_view f(block + off, len);
  if (auto z = f.find('\0'); z != std::string_view::npos) f = f.substr(0, z);
  return f;
}

// An octal number field (blanks and NULs around it), or the base-256 form a
// GNU writer uses for values that octal cannot hold.
lib::Result<int64_t> Number(const char* block, size_t off, size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(block + off);
  if (p[0] & 0x80) {
    if (p[0] == 0xff) return lib::Fail(lib::NewError("tar: invalid number"));
    uint64_t v = p[0] & 0x7f;
    for (size_t i = 1; i < len; ++i) {
      if (v >> 55) return lib::Fail(lib::NewError("tar: invalid number"));
      v = (v << 8) | p[i];
    }
    if (v > static_cast<uint64_t>(INT64_MAX)) return lib::Fail(lib::NewError("tar: invalid number"));
    return static_cast<int64_t>(v);
  }
  std::string_view f(block + off, len);
  while (!f.empty() && (f.front() == ' ' || f.front() == '\0')) f.remove_prefix(1);
  while (!f.empty() && (f.back() == ' ' || f.back() == '\0')) f.remove_suffix(1);
  if (f.empty()) return int64_t{0};
  int64_t v = 0;
  for (char c : f) {
    if (c < '0' || c > '7' || v > (INT64_MAX >> 3)) return lib::Fail(lib::NewError("tar: invalid number"));
    v = v * 8 + (c - '0');
  }
  return v;
}

// The stored checksum matches the sum of the header's bytes with the
// checksum field taken as blanks, summed unsigned or (old writers) signed.
bool ChecksumOK(const char* block) {
  auto stored = Number(block, 148, 8);
  if (!stored) return false;
  int64_t unsignedSum = 0, signedSum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    const char c = (i >= 148 && i < 156) ? ' ' : block[i];
    unsignedSum += static_cast<unsigned char>(c);
    signedSum += static_cast<signed char>(c);
  }
  return *stored == unsignedSum || *stored == signedSum;
}

bool AllZero(const char* block) {
  return std::all_of(block, block + kBlock, [](char c) { return c == '\0'; });
}

// The keys of a global header's records ("<length> <key>=<value>\n" each).
lib::Result<std::vector<std::string>> PaxKeys(std::string_view data) {
  const auto bad = [] { return lib::Fail(lib::NewError("tar: invalid pax header")); };
  std::vector<std::string> keys;
  while (!data.empty()) {
    size_t sp = data.find(' ');
    if (sp == 0 || sp == std::string_view::npos || sp > 19) return bad();
    size_t len = 0;
    for (size_t i = 0; i < sp; ++i) {
      if (data[i] < '0' || data[i] > '9') return bad();
      len = len * 10 + static_cast<size_t>(data[i] - '0');
    }
    if (len <= sp + 1 || len > data.size() || data[len - 1] != '\n') return bad();
    std::string_view body = data.substr(sp + 1, len - sp - 2);
    size_t eq = body.find('=');
    if (eq == 0 || eq == std::string_view::npos) return bad();
    keys.emplace_back(body.substr(0, eq));
    data.remove_prefix(len);
  }
  return keys;
}

}  // namespace

const std::vector<std::vector<std::string>>& RequiredBackupMembers() {
  static const auto& groups = *new std::vector<std::vector<std::string>>{
      {"backup/zelvo-user-radidi.dump", "backup/zelvo-user-radidi.sql"},
      {"backup/ws/zelvo-user-radidi.vlt"},
      {"backup/ws/zelvo-user-radidi.vlt.uuid"},
  };
  return groups;
}

bool hasUnsafePathEntry(std::string_view name) {
  if (!name.empty() && name.front() == '/') return true;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part == "." || part == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

lib::Error CheckBackupArchive(const ArchiveReader& read, const ArchiveLimits& limits, const lib::log::Logger* log) {
  GzipStream gz(read, limits.maxBytes);
  if (auto err = gz.Start()) return err;
  std::set<std::string, std::less<>> seen;
  int64_t members = 0;
  std::array<char, kBlock> block;
  for (;;) {
    auto got = ReadFull(gz, block.data(), kBlock);
    if (!got) return got.error();
    if (*got == 0) break;  // no end marker, but nothing cut either
    if (*got < kBlock) return ErrTruncated("tar");
    if (AllZero(block.data())) {
      // The end: a second zero block, or the end of the input after the first.
      got = ReadFull(gz, block.data(), kBlock);
      if (!got) return got.error();
      if (*got != 0 && *got < kBlock) return ErrTruncated("tar");
      if (*got == kBlock && !AllZero(block.data())) return lib::NewError("tar: invalid header");
      break;
    }
    if (++members > limits.maxMembers) return ErrTooLarge();
    if (!ChecksumOK(block.data())) return lib::NewError("tar: invalid header checksum");
    auto size = Number(block.data(), 124, 12);
    if (!size) return size.error();
    std::string name(Field(block.data(), 0, 100));
    // Only the POSIX form has a name prefix; GNU keeps other fields there.
    if (std::memcmp(block.data() + 257, "ustar\0", 6) == 0) {
      if (std::string_view prefix = Field(block.data(), 345, 155); !prefix.empty())
        name = std::string(prefix) + "/" + name;
    }
    const char type = block[156];
    if (hasUnsafePathEntry(name)) return lib::Errorf("backup archive has unsafe path entry: %q", name);
    if (type != '0' && type != '5' && type != 'g') {
      const std::string quoted = QuoteType(type);
      if (log)
        log->Warnf("rejected backup archive member %q with disallowed type %s (link target %q)", name, quoted,
                   Field(block.data(), 157, 100));
      return lib::Errorf("backup archive has unsupported entry type %s for %q", quoted, name);
    }
    const int64_t padded = (*size + static_cast<int64_t>(kBlock) - 1) / static_cast<int64_t>(kBlock) *
                           static_cast<int64_t>(kBlock);
    if (type == 'g') {
      // An extractor applies these records to every member that follows.
      if (*size > kMaxPaxHeaderBytes) return lib::NewError("backup archive has unsafe pax header");
      std::string data(static_cast<size_t>(padded), '\0');
      auto r = ReadFull(gz, data.data(), data.size());
      if (!r) return r.error();
      if (*r < data.size()) return ErrTruncated("tar");
      data.resize(static_cast<size_t>(*size));
      auto keys = PaxKeys(data);
      if (!keys) return keys.error();
      for (const auto& k : *keys)
        if (k == "path" || k == "linkpath") return lib::NewError("backup archive has unsafe pax header");
    } else if (auto err = Skip(gz, padded)) {
      return err;
    }
    seen.insert(std::move(name));
  }
  // Whatever follows the end marker is read too, so a cut or corrupted
  // stream fails its checksum here.
  std::array<char, 32 * 1024> sink;
  for (;;) {
    auto r = gz.Read(sink.data(), sink.size());
    if (!r) return r.error();
    if (*r == 0) break;
  }
  for (const auto& group : RequiredBackupMembers()) {
    if (std::none_of(group.begin(), group.end(), [&](const std::string& n) { return seen.count(n) > 0; })) {
      std::string msg = lib::Sprintf("backup is missing a required file (one of: %v)", group);
      if (log) log->Warnf("%s", msg);
      return lib::NewError(std::move(msg));
    }
  }
  return {};
}

lib::Error CheckBackupArchiveFd(int fd, const ArchiveLimits& limits, const lib::log::Logger* log) {
  ArchiveReader read = [fd](char* buf, size_t size) -> lib::Result<size_t> {
    for (;;) {
      const ssize_t n = ::read(fd, buf, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return lib::Fail(lib::Errorf("read: %s", std::strerror(errno)));
    }
  };
  return CheckBackupArchive(read, limits, log);
}

}  // namespace service::system_service
