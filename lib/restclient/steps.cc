// The built-in request and response steps of every try.
#include "lib/restclient/steps.h"

#include <zlib.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "lib/records/json.h"
#include "lib/format.h"

namespace lib::restclient {

namespace {

constexpr char kNoContent[] = "***** NO CONTENT *****";
// The entry in the request's values under which requestLogger leaves its text for responseLogger
// to pick up.
const std::string kRequestLogKey = "__requestLog";

// Decides in one place whether a body is built, sent and shown in the debug log. Methods other
// than HEAD, OPTIONS and GET pass, unknown ones included.
bool isPayloadSupported(std::string_view m, bool allow_get) {
  if (m == "HEAD" || m == "OPTIONS") return false;
  if (m == "GET") return allow_get;
  return true;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

bool IsStructured(Body::Kind k) { return k == Body::Kind::kRecord || k == Body::Kind::kMap || k == Body::Kind::kList; }

// Client values, then per request key the request's instead.
Values Merge(const Values& client, const Values& request) {
  Values out = client;
  for (const auto& [k, vs] : request) out[k] = vs;
  return out;
}

std::string Base64(std::string_view in) {
  static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  // An empty input enters neither the loop nor a tail branch and gives an empty text.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += {t[n >> 18], t[(n >> 12) & 63], t[(n >> 6) & 63], t[n & 63]};
  }
  if (i + 1 == in.size()) {
    // One byte left over gives two digits and two pad signs. For "a", 0x61, the top six bits are
    // 24, 'Y', and the low two bits shifted up are 16, 'Q', so the result is "YQ==".
    uint32_t n = uint8_t(in[i]) << 16;
    out += {t[n >> 18], t[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    // Two bytes left over give three digits and one pad sign: "ab" becomes "YWI=".
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {t[n >> 18], t[(n >> 12) & 63], t[(n >> 6) & 63], '='};
  }
  return out;
}

// ---- multipart

std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string RandomBoundary() {
  // The generator is shared by all requests, so drawing from it needs the lock. Each digit takes
  // the low 4 bits of one draw.
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  static const char hex[] = "0123456789abcdef";
  std::string b;
  for (int i = 0; i < 60; ++i) b += hex[gen() & 15];
  return b;
}

// Appends parts to a buffer it does not own, which must outlive it and stay in place. The boundary
// is fixed at construction, so ContentType() may be asked for before or after the parts are
// written, but Close() must come last.
class MultipartWriter {
 public:
  explicit MultipartWriter(std::string* out) : out_(out), boundary_(RandomBoundary()) {}
  void Part(std::string_view field, std::string_view file_name, std::string_view content_type,
            std::string_view content) {
    *out_ += parts_++ ? "\r\n--" : "--";
    *out_ += boundary_ + "\r\n";
    if (!IsStringEmpty(file_name))
      *out_ += lib::Sprintf("Content-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n", EscapeQuotes(field),
                            EscapeQuotes(file_name));
    else
      *out_ += lib::Sprintf("Content-Disposition: form-data; name=\"%s\"\r\n", EscapeQuotes(field));
    if (!IsStringEmpty(content_type)) *out_ += "Content-Type: " + std::string(content_type) + "\r\n";
    *out_ += "\r\n";
    out_->append(content);
  }
  std::string ContentType() const { return "multipart/form-data; boundary=" + boundary_; }
  // The closing delimiter has two more dashes after the boundary. It needs the line break in front
  // only when a part came before it.
  void Close() { *out_ += (parts_ ? "\r\n--" : "--") + boundary_ + "--\r\n"; }

 private:
  std::string* out_;
  std::string boundary_;
  // Parts written so far. The first delimiter goes without a leading line break, since nothing
  // stands before it.
  int parts_ = 0;
};

// Reads from the stream's current position, which lets writeMultipartFormFile fetch what follows
// its first block. An empty rest marks only ss as failed, and str() then gives an empty text.
lib::Result<std::string> ReadAll(std::istream& in) {
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return lib::Fail(lib::NewError("read error"));
  return ss.str();
}

lib::Error writeMultipartFormFile(MultipartWriter& w, std::string_view field, std::string_view file_name,
                                  std::istream* in) {
  if (!in) return lib::NewError("EOF");
  // Filled with zeros because the whole block is sniffed later, even after a short read. A file
  // holding just "hello" leaves 507 zeros behind the text, and SniffContentType answers
  // application/octet-stream for them.
  std::string block(512, '\0');
  in->read(block.data(), 512);
  std::streamsize n = in->gcount();
  if (in->bad()) return lib::NewError("read error");
  // An empty file stops the whole request with "EOF", unlike a multipart field, which may be
  // empty.
  if (n == 0) return lib::NewError("EOF");
  // The part's type comes from the whole block, zeros included.
  std::string ct = SniffContentType(block);
  std::string content = block.substr(0, static_cast<size_t>(n));
  // The end is noticed only when the read came up short. A file of exactly 512 bytes gets here
  // too, and ReadAll then adds nothing.
  if (!in->eof()) {
    auto rest = ReadAll(*in);
    if (!rest) return rest.error();
    content += *rest;
  }
  w.Part(field, file_name, ct, content);
  return {};
}

lib::Error handleMultipart(Client& c, Request& r) {
  // Starts a fresh buffer, and the writer keeps a pointer into it, so bodyBuf must not be reset or
  // replaced before Close().
  r.bodyBuf.emplace();
  MultipartWriter w(&*r.bodyBuf);
  // Client and request fields are both written, one after the other. A key set on both sides gives
  // parts for both, whereas handleFormData lets the request's values replace the client's.
  for (const auto& [k, vs] : c.FormData)
    for (const auto& v : vs) w.Part(k, "", "", v);
  for (const auto& [k, vs] : r.FormData) {
    for (const auto& v : vs) {
      // A request key such as "@doc" makes the value a file path: the part is named "doc" and
      // carries the last path component as its file name. Client fields get no such treatment and
      // go out as text.
      if (k.starts_with("@")) {
        std::ifstream f(v, std::ios::binary);
        if (!f) return lib::Errorf("open %s: no such file or directory", v);
        if (auto err = writeMultipartFormFile(w, k.substr(1), std::filesystem::path(v).filename().string(), &f))
          return err;
      } else {
        w.Part(k, "", "", v);
      }
    }
  }
  for (const auto& f : r.multipartFiles)
    if (auto err = writeMultipartFormFile(w, f.ParamName, f.Name, f.Reader.get())) return err;
  for (const auto& f : r.multipartFields) {
    std::string content;
    // A field without a reader is written as a part with empty content.
    if (f.Reader) {
      auto all = ReadAll(*f.Reader);
      if (!all) return all.error();
      content = std::move(*all);
    }
    w.Part(f.Param, f.FileName, f.ContentType, content);
  }
  // Replaces a Content-Type set earlier, because the receiver can split the body only with the
  // boundary chosen here.
  HeaderSet(r.header, hdrContentTypeKey, w.ContentType());
  w.Close();
  return {};
}

lib::Error handleFormData(Client& c, Request& r) {
  r.bodyBuf = EncodeValues(Merge(c.FormData, r.FormData));
  HeaderSet(r.header, hdrContentTypeKey, formContentType);
  // Tells fmtRequestBody to show bodyBuf, since the form does not live in r.body.
  r.isFormData = true;
  return {};
}

lib::Result<std::string> jsonMarshal(Client& c, Request& r, const Body& b) {
  // The client's own marshaller runs only while both flags are on, so either side can switch it
  // off. The other path encodes the body directly and ends it with a line break, which counts
  // towards the Content-Length.
  if (c.jsonEscapeHTML && r.jsonEscapeHTML) return c.JSONMarshal(b);
  auto text = b.EncodeJSON();
  if (!text) return text;
  return *text + "\n";
}

lib::Error handleRequestBody(Client& c, Request& r) {
  r.bodyBuf.reset();
  std::string ct = HeaderGet(r.header, hdrContentTypeKey);
  Body& b = r.body;
  switch (b.kind()) {
    case Body::Kind::kStream:
      // The length can be known only after reading the stream to its end, so it is buffered here
      // and dropped from the body. Without the flag it is left for createHTTPRequest to read.
      if (c.setContentLength || r.setContentLength) {
        auto all = ReadAll(*b.stream());
        if (!all) return all.error();
        r.bodyBuf = std::move(*all);
        b.ClearStream();
      }
      return {};
    case Body::Kind::kBytes:
    case Body::Kind::kText:
      r.bodyBuf = b.data();
      return {};
    default:
      break;
  }
  // Records, maps and lists can be sent only as JSON. DetectContentType picks that type for them
  // when none was set, so the error below is met when a header names something else.
  if (IsJSONType(ct) && IsStructured(b.kind())) {
    auto text = jsonMarshal(c, r, b);
    if (!text) return text.error();
    r.bodyBuf = std::move(*text);
    return {};
  }
  // No XML encoder exists here: an XML record body has no encoding.
  return lib::NewError("unsupported 'Body' type/value");
}

// ---- debug logs

std::string MaskedValue(std::string_view key, const std::vector<std::string>& vs) {
  // The whole value is replaced, including the scheme word in front of a token.
  if (key == "Authorization" || key == "Proxy-Authorization" || key == "Cookie" || key == "Set-Cookie")
    return "***** MASKED *****";
  std::string joined;
  for (size_t i = 0; i < vs.size(); ++i) joined += (i ? ", " : "") + vs[i];
  return Trim(joined);
}

std::string composeHeaders(const Header& h) {
  std::string out;
  for (const auto& [k, vs] : h) {
    if (!out.empty()) out += '\n';
    out += "\t" + Trim(k + ": " + MaskedValue(k, vs));
  }
  return out;
}

std::string TooLarge(const char* what, size_t n) { return lib::Sprintf("***** %s TOO LARGE (size - %d) *****", what, n); }

std::string fmtRequestBody(Client& c, Request& r) {
  const Body& b = r.body;
  if (!isPayloadSupported(r.Method, c.AllowGetMethodPayload)) return kNoContent;
  if (b.kind() == Body::Kind::kStream) return "***** BODY IS A STREAM READER *****";
  if (r.isMultiPart || r.isFormData) {
    size_t n = r.bodyBuf ? r.bodyBuf->size() : 0;
    // A body of exactly the limit is still shown; one byte more leaves just the size.
    if (static_cast<int64_t>(n) > c.debugBodySizeLimit) return TooLarge("REQUEST", n);
    return r.bodyBuf ? *r.bodyBuf : std::string();
  }
  if (b.empty()) return kNoContent;
  std::string ct = HeaderGet(r.header, hdrContentTypeKey);
  std::string text;
  // The record is encoded again for the log rather than taken from bodyBuf, so what the client's
  // own marshaller changes does not appear here.
  if (IsJSONType(ct) && IsStructured(b.kind())) {
    auto enc = b.EncodeJSON();
    auto ind = enc ? IndentJSON(*enc) : lib::Result<std::string>(lib::Fail(enc.error()));
    text = ind ? *ind : kNoContent;
  } else if (b.kind() == Body::Kind::kText && IsJSONType(ct)) {
    auto ind = IndentJSON(b.data());
    text = ind ? *ind : kNoContent;
  } else if (b.kind() == Body::Kind::kText) {
    text = b.data();
  } else if (b.kind() == Body::Kind::kBytes) {
    return lib::Sprintf("***** BODY IS byte(s) (size - %d) *****", b.data().size());
  } else {
    text = kNoContent;
  }
  if (static_cast<int64_t>(text.size()) > c.debugBodySizeLimit) return TooLarge("REQUEST", text.size());
  return text;
}

std::string fmtResponseBody(Client& c, Response& resp) {
  const std::string& body = resp.Body();
  if (body.empty()) return kNoContent;
  // Checked before the JSON is indented, so a large answer costs no parsing just for the log.
  if (static_cast<int64_t>(body.size()) > c.debugBodySizeLimit) return TooLarge("RESPONSE", body.size());
  if (IsJSONType(HeaderGet(resp.header(), hdrContentTypeKey))) {
    auto ind = IndentJSON(body);
    if (ind) return *ind;
    return lib::Sprintf("*** Error: Unable to format response body - \"%s\" ***\n\nLog Body as-is:\n%s",
                        ind.error().Text(), Trim(body));
  }
  return Trim(body);
}

// RFC 3339 with nanoseconds, trailing zeros of the fraction dropped, local offset.
std::string Rfc3339Nano(lib::Clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() % 1000000000;
  if (ns < 0) ns += 1000000000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (ns) {
    // Padding to nine digits keeps the leading zeros: 120000000 becomes ".12" and 5000 becomes
    // ".000005". The trimming stops because ns is not 0, so some digit is not '0'.
    std::string frac = lib::Sprintf("%09d", static_cast<long long>(ns));
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that the division and remainder are positive: -12600 seconds
  // gives '-', 3 hours and 30 minutes, "-03:30".
  off = std::labs(off);
  return out + lib::Sprintf("%c%02d:%02d", std::string(1, sign), off / 3600, (off % 3600) / 60);
}

// Gives the path and query as on the request line, without a fragment. An empty path becomes "/",
// so a query of a=1 on a bare host reads "/?a=1". A URL that does not parse is returned whole.
std::string RequestURI(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return url;
  std::string path(u->encoded_path());
  if (path.empty()) path = "/";
  if (u->has_query()) path += "?" + std::string(u->encoded_query());
  return path;
}

std::string HostOfURL(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  return u ? std::string(u->encoded_host_and_port()) : std::string();
}

const std::regex& JsonPattern() {
  // Takes json itself, a "+json" suffix or a "json-" prefix, followed by a semicolon or the end.
  // "application/problem+json; charset=utf-8" matches, "application/json5" does not. The
  // expression is compiled once, on first use.
  static const std::regex re("(application|text)/(json|.*\\+json|json\\-.*)(;|$)", std::regex::icase);
  return re;
}
const std::regex& XmlPattern() {
  static const std::regex re("(application|text)/(xml|.*\\+xml)(;|$)", std::regex::icase);
  return re;
}

lib::Result<std::string> Gunzip(std::string_view in, int64_t max) {
  z_stream zs{};
  // 15 is zlib's largest window, and adding 32 makes it detect a gzip or zlib header by itself.
  if (inflateInit2(&zs, 15 + 32) != Z_OK) return lib::Fail(lib::NewError("gzip: cannot start"));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return lib::Fail(lib::Errorf("gzip: invalid data (%d)", rc));
    }
    out.append(buf, sizeof buf - zs.avail_out);
    // Tested after each block, so a small input that inflates enormously is stopped once the
    // output is at most one 16384-byte block over max. Each early return has to release the zlib
    // state first.
    if (static_cast<int64_t>(out.size()) > max) {
      inflateEnd(&zs);
      return lib::Fail(lib::Wrapf(ErrResponseTooLarge(), "answer larger than %d bytes", max));
    }
    // All input is used and zlib left room in the buffer, so it has nothing more to give although
    // the end mark has not come: the data was cut short. With a full buffer there may be output
    // still waiting, and the loop goes on.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return lib::Fail(lib::NewError("gzip: unexpected EOF"));
    }
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace

bool IsJSONType(std::string_view ct) { return std::regex_search(ct.begin(), ct.end(), JsonPattern()); }
bool IsXMLType(std::string_view ct) { return std::regex_search(ct.begin(), ct.end(), XmlPattern()); }

std::string EscapeHTML(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  // In valid JSON these three characters can occur only inside strings, so replacing them byte by
  // byte keeps the document's meaning.
  for (char ch : json) {
    switch (ch) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += ch;
    }
  }
  return out;
}

lib::Result<std::string> IndentJSON(std::string_view json) {
  // The loop below does not check anything itself. It relies on valid input for its brackets to
  // match and for depth not to fall below zero.
  if (auto v = lib::records::ParseJSON(json); !v) return lib::Fail(v.error());
  std::string out;
  int depth = 0;
  // escaped covers the one character after a backslash, so the quote in "a\"b" does not end the
  // string and brackets or commas inside it cause no line breaks.
  bool in_string = false, escaped = false;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 3, ' ');
  };
  for (size_t i = 0; i < json.size(); ++i) {
    char ch = json[i];
    if (in_string) {
      out += ch;
      if (escaped) escaped = false;
      else if (ch == '\\') escaped = true;
      else if (ch == '"') in_string = false;
      continue;
    }
    switch (ch) {
      case ' ': case '\t': case '\n': case '\r': break;
      case '"': in_string = true; out += ch; break;
      case '{': case '[': {
        out += ch;
        // Looks past white space, so "{ }" comes out as "{}". Jumping i to the closing bracket
        // keeps it from reaching the case below, which would lower a depth that was not raised.
        size_t j = json.find_first_not_of(" \t\r\n", i + 1);
        if (j != std::string_view::npos && (json[j] == '}' || json[j] == ']')) {
          out += json[j];  // an empty container stays on its line
          i = j;
        } else {
          ++depth;
          newline();
        }
        break;
      }
      case '}': case ']': --depth; newline(); out += ch; break;
      case ',': out += ch; newline(); break;
      case ':': out += ": "; break;
      default: out += ch;
    }
  }
  return out;
}

std::string SniffContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  std::string_view ws = data;
  while (!ws.empty() && (ws.front() == '\t' || ws.front() == '\n' || ws.front() == '\x0c' || ws.front() == '\r' ||
                         ws.front() == ' '))
    ws.remove_prefix(1);
  static const char* const kHtml[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV",
                                      "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (const char* sig : kHtml) {
    size_t n = std::strlen(sig);
    // The byte after the signature is read below, so the text must be longer than it. That byte
    // must be a space or '>': "<a href" counts as HTML, "<abc" does not.
    if (ws.size() <= n) continue;
    bool match = true;
    for (size_t i = 0; i < n && match; ++i)
      match = std::toupper(static_cast<unsigned char>(ws[i])) == static_cast<unsigned char>(sig[i]);
    if (match && (ws[n] == ' ' || ws[n] == '>')) return "text/html; charset=utf-8";
  }
  if (ws.starts_with("<?xml")) return "text/xml; charset=utf-8";
  struct Magic {
    std::string_view sig;
    const char* type;
  };
  // Signatures containing a zero byte need their length given. Built from a plain literal, the one
  // starting with \x00 would be empty, and every input starts with an empty text.
  static const Magic kMagic[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {std::string_view("\xFE\xFF", 2), "text/plain; charset=utf-16be"},
      {std::string_view("\xFF\xFE", 2), "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"BM", "image/bmp"},
      {std::string_view("\x1F\x8B\x08", 3), "application/x-gzip"},
      {std::string_view("PK\x03\x04", 4), "application/zip"},
      {std::string_view("Rar!\x1A\x07\x00", 7), "application/x-rar-compressed"},
      {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
  };
  for (const auto& m : kMagic)
    if (data.starts_with(m.sig)) return m.type;
  // Bytes 4 to 7 hold the size in a RIFF file and are skipped; 14 is where the compared range 8 to
  // 13 ends.
  if (data.size() >= 14 && data.substr(0, 4) == "RIFF" && data.substr(8, 6) == "WEBPVP") return "image/webp";
  // Control bytes mark the data as binary, except tab, line feed, form feed, carriage return and
  // escape. Bytes from 0x80 up pass as text, and so does empty data.
  for (unsigned char ch : data)
    if (ch <= 0x08 || ch == 0x0B || (ch >= 0x0E && ch <= 0x1A) || (ch >= 0x1C && ch <= 0x1F))
      return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

std::string DetectContentType(const Body& b) {
  switch (b.kind()) {
    case Body::Kind::kRecord:
    case Body::Kind::kMap:
    case Body::Kind::kList:
      return jsonContentType;
    case Body::Kind::kBytes:
      return SniffContentType(b.data());
    default:
      return plainTextType;
  }
}

lib::Error Unmarshalc(Client& c, std::string_view ct, std::string_view raw, const Target& target) {
  if (IsJSONType(ct)) return c.JSONUnmarshal(raw, target);
  // XML answers are not decoded: no XML decoder exists here.
  return {};
}

// ---- request steps

lib::Error parseRequestURL(Client& c, Request& r) {
  std::string url = r.URL;
  auto apply = [&](const std::map<std::string, std::string>& params) -> lib::Error {
    for (const auto& [name, value] : params) {
      std::string key = "{" + name + "}";
      // A parameter without a placeholder in the URL is skipped before its value is checked, so an
      // empty value is an error only where it would be inserted.
      if (url.find(key) == std::string::npos) continue;
      // Escaping leaves these segments as they are, and they would reach another endpoint.
      if (value.empty() || value == "." || value == "..")
        return lib::Errorf("path parameter %q may not be %q", name, value);
      std::string esc = PathEscape(value);
      for (size_t pos; (pos = url.find(key)) != std::string::npos;) url.replace(pos, key.size(), esc);
    }
    return {};
  };
  // Request parameters go first and use up their placeholders, so a client parameter of the same
  // name finds nothing left to replace. This has to precede the parsing, because braces are not
  // valid in a URI.
  if (auto err = apply(r.pathParams)) return err;
  if (auto err = apply(c.pathParams)) return err;

  auto ref = boost::urls::parse_uri_reference(url);
  if (!ref) return lib::Errorf("parse %q: %s", url, ref.error().message());
  boost::urls::url u(*ref);
  // A URL without a scheme is taken as a path under the client's host: "users" becomes "/users"
  // and is appended to HostURL(). The joined text is parsed as a reference again, so a host
  // without a scheme is accepted until createHTTPRequest adds one.
  if (!u.has_scheme()) {
    std::string text(u.buffer());
    if (!text.empty() && text.front() != '/') text = "/" + text;
    text = c.HostURL() + text;
    auto again = boost::urls::parse_uri_reference(text);
    if (!again) return lib::Errorf("parse %q: %s", text, again.error().message());
    u = *again;
  }
  Values merged = Merge(c.QueryParam, r.QueryParam);
  if (!merged.empty()) {
    std::string enc = EncodeValues(merged);
    // The URL's own query is kept in front and not merged by key: "a=1" in the URL with a
    // parameter a of 2 gives "a=1&a=2".
    std::string q = u.has_query() ? std::string(u.encoded_query()) : std::string();
    if (!IsStringEmpty(q)) q += "&" + enc;
    else q = enc;
    u.set_encoded_query(q);
  }
  r.URL = std::string(u.buffer());
  return {};
}

lib::Error parseRequestHeader(Client& c, Request& r) {
  // A request header replaces all the client's values for its key. The merged set is stored back
  // into the request, where the later steps read and extend it.
  Header h = c.header;
  for (const auto& [k, vs] : r.header) h[k] = vs;
  if (IsStringEmpty(HeaderGet(h, hdrUserAgentKey))) HeaderSet(h, hdrUserAgentKey, kDefaultUserAgent);
  std::string ct = HeaderGet(h, hdrContentTypeKey);
  if (IsStringEmpty(HeaderGet(h, hdrAcceptKey)) && !ct.empty() && (IsJSONType(ct) || IsXMLType(ct)))
    HeaderSet(h, hdrAcceptKey, ct);
  r.header = std::move(h);
  return {};
}

lib::Error parseRequestBody(Client& c, Request& r) {
  r.bodyBuf.reset();
  if (isPayloadSupported(r.Method, c.AllowGetMethodPayload)) {
    // Multipart wins over form fields, and those over a plain body. A PATCH marked as multipart
    // falls through to the other two.
    if (r.isMultiPart && r.Method != "PATCH") {
      if (auto err = handleMultipart(c, r)) return err;
    } else if (!c.FormData.empty() || !r.FormData.empty()) {
      if (auto err = handleFormData(c, r)) return err;
    } else if (!r.body.empty()) {
      // The type must be settled before handleRequestBody, which reads the header to decide
      // whether the body can be encoded.
      if (IsStringEmpty(HeaderGet(r.header, hdrContentTypeKey)))
        HeaderSet(r.header, hdrContentTypeKey, DetectContentType(r.body));
      if (auto err = handleRequestBody(c, r)) return err;
    }
  }
  if ((c.setContentLength || r.setContentLength) && r.bodyBuf)
    HeaderSet(r.header, hdrContentLengthKey, std::to_string(r.bodyBuf->size()));
  return {};
}

lib::Error createHTTPRequest(Client& c, Request& r) {
  auto hr = std::make_shared<HttpRequest>();
  hr->Method = r.Method;
  hr->URL = r.URL;
  if (r.Method.empty() || r.Method.find_first_of(" \t\r\n") != std::string::npos)
    return lib::Errorf("invalid method %q", r.Method);
  if (r.bodyBuf) {
    hr->body = r.bodyBuf;
  } else if (r.body.kind() == Body::Kind::kStream && isPayloadSupported(r.Method, c.AllowGetMethodPayload)) {
    // A copy for re-sending: the stream is read whole once.
    auto all = ReadAll(*r.body.stream());
    if (!all) return all.error();
    hr->body = std::move(*all);
    // Reading has used up the stream, so the request keeps the bytes in its place and a later try
    // can send the same content.
    r.body = Body::Bytes(*hr->body);
  }
  hr->Close = c.closeConnection;
  // A pointer, not a copy: the cookies added below and the credentials from addCredentials still
  // reach the outgoing request. The Request must therefore outlive it.
  hr->header = &r.header;
  for (const auto* list : {&c.Cookies, &r.Cookies})
    for (const auto& ck : *list) HeaderAdd(r.header, "Cookie", ck.String());
  if (hr->URL.find("://") == std::string::npos && !c.scheme.empty()) hr->URL = c.scheme + "://" + r.URL;
  if (c.trace || r.trace) r.trace_ = std::make_shared<clientTrace>();
  hr->ctx = r.Context();
  r.RawRequest = std::move(hr);
  return {};
}

lib::Error addCredentials(Client& c, Request& r) {
  const std::optional<User>& user = r.UserInfo ? r.UserInfo : c.UserInfo;
  if (user) {
    HeaderSet(r.header, hdrAuthorizationKey, "Basic " + Base64(user->Username + ":" + user->Password));
    if (!c.DisableWarn && !r.URL.starts_with("https")) c.log->Warnf("Using Basic Auth in HTTP mode is not secure, use HTTPS");
  }
  std::string scheme = !IsStringEmpty(r.AuthScheme) ? r.AuthScheme : !IsStringEmpty(c.AuthScheme) ? c.AuthScheme : "Bearer";
  std::string token = !IsStringEmpty(r.Token) ? r.Token : c.Token();
  // Runs after the basic credentials and sets the same header, so a token wins when both are
  // present. For token and scheme alike, the request's value goes before the client's.
  if (!IsStringEmpty(token)) HeaderSet(r.header, hdrAuthorizationKey, scheme + " " + token);
  return {};
}

lib::Error requestLogger(Client& c, Request& r) {
  const HttpRequest& hr = *r.RawRequest;
  // A copy of what is sent. If the callback changes it, the log text built below follows, while
  // the request itself stays as it is.
  RequestLog rl{*hr.header, fmtRequestBody(c, r)};
  if (c.requestLog)
    if (auto err = c.requestLog(rl)) return err;
  std::string text = "\n" + std::string(78, '=') + "\n~~~ REQUEST ~~~\n";
  text += lib::Sprintf("%s  %s  %s\n", hr.Method, RequestURI(hr.URL), "HTTP/1.1");
  text += lib::Sprintf("HOST   : %s\n", HostOfURL(hr.URL));
  text += lib::Sprintf("HEADERS:\n%s\n", composeHeaders(rl.header));
  text += lib::Sprintf("BODY   :\n%v\n", rl.Body);
  text += std::string(78, '-') + "\n";
  // Kept until responseLogger can print request and answer as one entry. Another try overwrites it
  // with its own text.
  r.values[kRequestLogKey] = std::move(text);
  return {};
}

// ---- response steps

lib::Error responseLogger(Client& c, Response& resp) {
  if (!c.Debug) return {};
  ResponseLog rl{resp.header(), fmtResponseBody(c, resp)};
  if (c.responseLog)
    if (auto err = c.responseLog(rl)) return err;
  Request& r = *resp.request;
  std::string text = r.values[kRequestLogKey] + "~~~ RESPONSE ~~~\n";
  text += lib::Sprintf("STATUS       : %s\n", resp.Status());
  text += lib::Sprintf("PROTO        : %s\n", resp.Proto());
  text += lib::Sprintf("RECEIVED AT  : %v\n", Rfc3339Nano(resp.ReceivedAt()));
  text += lib::Sprintf("TIME DURATION: %v\n", lib::DurationString(resp.Time()));
  text += "HEADERS      :\n" + composeHeaders(rl.header) + "\n";
  if (r.isSaveResponse) text += "BODY         :\n***** RESPONSE WRITTEN INTO FILE *****\n";
  else text += lib::Sprintf("BODY         :\n%v\n", rl.Body);
  text += std::string(78, '=') + "\n";
  c.log->Debugf(text);
  return {};
}

lib::Error parseResponseBody(Client& c, Response& resp) {
  // Leaves the result target untouched, which is why an envelope wrapped around it still holds
  // code 0 after a 204.
  if (resp.StatusCode() == 204) return {};
  Request& r = *resp.request;
  // A forced type overrides the answer's own header, and the fallback serves only when both are
  // empty.
  std::string ct = r.forceContentType;
  if (IsStringEmpty(ct)) ct = HeaderGet(resp.header(), hdrContentTypeKey);
  if (IsStringEmpty(ct)) ct = r.fallbackContentType;
  if (!IsJSONType(ct) && !IsXMLType(ct)) return {};
  int code = resp.StatusCode();
  if (code > 199 && code < 300) {
    // A success drops the error target, so one set on the request is not mistaken for a filled
    // one. Statuses 300 to 399 enter neither branch, and their body is not decoded.
    r.Error = Target();
    if (r.Result) return Unmarshalc(c, ct, resp.Body(), r.Result);
    return {};
  }
  if (code > 399) {
    // The client's factory is asked only when the request brought no error target of its own.
    if (!r.Error && c.Error) r.Error = c.Error();
    if (r.Error) return Unmarshalc(c, ct, resp.Body(), r.Error);
  }
  return {};
}

lib::Error saveResponseIntoFile(Client& c, Response& resp) {
  Request& r = *resp.request;
  if (!r.isSaveResponse) return {};
  namespace fs = std::filesystem;
  std::string file = r.outputFile;
  // The output directory applies to relative names; a path starting with "/" is used as given.
  if (!c.outputDirectory.empty() && !file.starts_with("/")) file = c.outputDirectory + "/" + file;
  fs::path path = fs::path(file).lexically_normal();
  std::error_code ec;
  fs::path dir = path.parent_path();
  // exists() returns false both for a missing directory and for a failed lookup, and ec tells the
  // two apart before anything is created.
  if (!dir.empty() && !fs::exists(dir, ec)) {
    if (ec) return lib::Errorf("stat %s: %s", dir.string(), ec.message());
    fs::create_directories(dir, ec);
    if (ec) return lib::Errorf("mkdir %s: %s", dir.string(), ec.message());
    fs::permissions(dir, fs::perms(0755), ec);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return lib::Errorf("open %s: cannot create", path.string());
  const std::string* raw = resp.RawBody();
  auto body = raw ? readBody(c, *resp.RawResponse) : lib::Result<std::string>(std::string());
  if (!body) return body.error();
  out.write(body->data(), static_cast<std::streamsize>(body->size()));
  // Closing flushes the buffered data, so it must come before the check for a write error to be
  // seen.
  out.close();
  if (!out) return lib::Errorf("write %s: failed", path.string());
  resp.size = static_cast<int64_t>(body->size());
  return {};
}

lib::Result<std::string> readBody(Client& c, const HttpResponse& raw) {
  std::string enc = HeaderGet(raw.header, hdrContentEncodingKey);
  std::transform(enc.begin(), enc.end(), enc.begin(), ::tolower);
  // The body is passed on as it is when it was already uncompressed or is empty, because Gunzip
  // treats empty input as an error. Encodings other than gzip are also returned undecoded.
  if (enc == "gzip" && raw.ContentLength != 0 && !raw.Uncompressed && !raw.body.empty())
    return Gunzip(raw.body, c.MaxResponseSize());
  return raw.body;
}

}  // namespace lib::restclient
