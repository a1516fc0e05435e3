// Tests only: writes tar archives byte by byte, with any type character, name
// or global header a writer could put there, and gzips them.
#pragma once

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace service::system_service::raw_tar {

struct Member {
  std::string name;
  char type = '0';
  std::string data;
  std::string link;    // the link target field
  std::string prefix;  // the POSIX name prefix field
};

// Global header records: "<length> <key>=<value>\n" each.
inline std::string Pax(const std::vector<std::pair<std::string, std::string>>& records) {
  std::string out;
  for (const auto& [k, v] : records) {
    const size_t body = 1 + k.size() + 1 + v.size() + 1;  // " k=v\n"
    size_t len = body + 1;
    while (std::to_string(len).size() + body != len) ++len;
    out += std::to_string(len) + " " + k + "=" + v + "\n";
  }
  return out;
}

inline void Octal(char* field, size_t width, unsigned long long v) {
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), v);
}

inline std::string Header(const Member& m) {
  std::string h(512, '\0');
  std::memcpy(h.data(), m.name.data(), std::min<size_t>(m.name.size(), 100));
  Octal(h.data() + 100, 8, 0644);
  Octal(h.data() + 108, 8, 0);
  Octal(h.data() + 116, 8, 0);
  Octal(h.data() + 124, 12, m.data.size());
  Octal(h.data() + 136, 12, 1700000000);
  h[156] = m.type;
  std::memcpy(h.data() + 157, m.link.data(), std::min<size_t>(m.link.size(), 100));
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  std::memcpy(h.data() + 345, m.prefix.data(), std::min<size_t>(m.prefix.size(), 155));
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);  // six digits, NUL, and the blank left in place
  return h;
}

// The members, each padded to a block, then the two zero blocks of the end.
inline std::string Tar(const std::vector<Member>& members, bool end = true) {
  std::string out;
  for (const auto& m : members) {
    out += Header(m);
    out += m.data;
    out.append((512 - m.data.size() % 512) % 512, '\0');
  }
  if (end) out.append(1024, '\0');
  return out;
}

inline std::string Gzip(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

// A complete backup's members: the ".sql" dump, the vault and its key.
inline std::vector<Member> Complete() {
  return {{"backup/", '5'},
          {"backup/zelvo-user-radidi.sql", '0', "select 1;\n"},
          {"backup/ws/", '5'},
          {"backup/ws/zelvo-user-radidi.vlt", '0', "vault"},
          {"backup/ws/zelvo-user-radidi.vlt.uuid", '0', "key"}};
}

}  // namespace service::system_service::raw_tar
