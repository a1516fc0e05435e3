/*
 * Decodes URL-encoded pairs and reads multipart bodies as a stream. The multipart parser pulls
 * chunks through a scanner, erases what it has consumed from the front of the shared buffer, and
 * repeats the same cycle per part: boundary line, headers, content. Content goes to memory until
 * the form's shared budget runs out, then a file part moves to an unlinked temporary file. Both
 * kinds of storage sit behind one read-at-offset interface, so a reader does not know which one it
 * has.
 */
#include "internal/spec/runtime/form.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "lib/error.h"
#include "lib/format.h"

namespace spec::runtime {

// ---- query strings

namespace {

// Gives -1 for a character that is not a hex digit; the caller tests for a negative value before
// it combines two digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool FormDecode(std::string_view in, std::string& out) {
  out.clear();
  // One reservation is enough, because each output byte uses up one or three input bytes.
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the input. "%4" has size 2, so 0 + 2 >= 2 fails it, while
      // "%41" passes and gives 4 * 16 + 1 = 65, an "A".
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

}  // namespace

FormValues ParseQuery(std::string_view raw) {
  FormValues out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A pair holding a semicolon is dropped whole, not split: "a=1;b=2&c=3" gives only c=3.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string key, value;
    if (!FormDecode(pair.substr(0, eq), key)) continue;
    // Only the first "=" splits the pair, so "a=b=c" has the value "b=c". A name with no "=" is
    // kept with an empty value.
    if (eq != std::string_view::npos && !FormDecode(pair.substr(eq + 1), value)) continue;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::vector<std::string> ValuesOf(const FormValues& values, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : values)
    if (k == name) out.push_back(v);
  return out;
}

// ---- file content

class FormFile::Data {
 public:
  virtual ~Data() = default;
  // Reads up to n bytes at offset.
  virtual lib::Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) const = 0;
  virtual bool OnDisk() const = 0;
};

namespace {

class MemoryData final : public FormFile::Data {
 public:
  explicit MemoryData(std::string bytes) : bytes_(std::move(bytes)) {}
  lib::Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) const override {
    size_t off = static_cast<size_t>(offset);
    // An offset at or past the end reads as 0 bytes, which means end of content. The test must
    // come before the subtraction below, which would wrap around for a larger offset.
    if (off >= bytes_.size()) return size_t{0};
    size_t k = std::min(n, bytes_.size() - off);
    std::memcpy(buf, bytes_.data() + off, k);
    return k;
  }
  bool OnDisk() const override { return false; }

 private:
  std::string bytes_;
};

// An unlinked temporary file: its name is gone as soon as it is made, so the
// content goes away with the last descriptor.
class FileData final : public FormFile::Data {
 public:
  // Takes over the descriptor; the destructor closes it.
  explicit FileData(int fd) : fd_(fd) {}
  ~FileData() override { ::close(fd_); }
  lib::Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) const override {
    for (;;) {
      // pread takes its own offset and leaves the descriptor's position alone, so several readers
      // can share one descriptor, and the position left by the earlier writes does not matter.
      ssize_t k = ::pread(fd_, buf, n, offset);
      if (k >= 0) return static_cast<size_t>(k);
      if (errno != EINTR) return lib::Fail(lib::Errorf("read form file: %s", std::strerror(errno)));
    }
  }
  bool OnDisk() const override { return true; }
  int fd() const { return fd_; }

 private:
  int fd_;
};

class DataReader final : public server::http::BodyReader {
 public:
  explicit DataReader(std::shared_ptr<const FormFile::Data> data) : data_(std::move(data)) {}
  lib::Result<size_t> Read(char* buf, size_t n) override {
    // After Close the reader has no data and reports the end of the content.
    if (!data_) return size_t{0};
    auto k = data_->ReadAt(buf, n, offset_);
    // The offset moves only after a successful read, so a read repeated after a failure starts at
    // the same byte.
    if (k) offset_ += static_cast<int64_t>(*k);
    return k;
  }
  void Close() override { data_.reset(); }

 private:
  std::shared_ptr<const FormFile::Data> data_;
  int64_t offset_ = 0;
};

// Makes a 0600 file in a private 0700 directory and unlinks both at once.
lib::Result<int> MakeTempFile(const std::string& root) {
  std::string base = root;
  if (base.empty()) {
    const char* env = std::getenv("TMPDIR");
    base = env && *env ? env : "/tmp";
  }
  std::string dir = base + "/ur-form-XXXXXX";
  // mkdtemp replaces the X characters in dir itself, so the file's path can be built only after
  // this call.
  if (::mkdtemp(dir.data()) == nullptr)
    return lib::Fail(lib::Errorf("multipart: temporary directory: %s", std::strerror(errno)));
  std::string path = dir + "/part-XXXXXX";
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  // The cleanup calls below may change errno, so the result of mkostemp is kept for the message.
  // The directory is removed on failure too.
  int saved = errno;
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::unlink(path.c_str());
  }
  ::rmdir(dir.c_str());
  if (fd < 0) return lib::Fail(lib::Errorf("multipart: temporary file: %s", std::strerror(saved)));
  return fd;
}

// write may take fewer bytes than offered; the loop drops what was taken and goes on with the
// rest. An empty error means that everything was written.
lib::Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t k = ::write(fd, bytes.data(), bytes.size());
    if (k < 0) {
      if (errno == EINTR) continue;
      return lib::Errorf("multipart: temporary file: %s", std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(k));
  }
  return {};
}

lib::Error UnexpectedEOF() { return lib::NewError("multipart: NextPart: unexpected EOF"); }

// Reads the body in chunks, keeping a window for the delimiter search.
class Scanner {
 public:
  Scanner(server::http::BodyReader& body, size_t max_total) : body_(body), max_total_(max_total) {}

  // Reads more; false at the end of the body.
  lib::Result<bool> Fill() {
    // Once the body has reported its end it is not read again; later calls return false at once.
    if (eof_) return false;
    char chunk[64 * 1024];
    auto n = body_.Read(chunk, sizeof chunk);
    if (!n) return lib::Fail(n.error());
    if (*n == 0) {
      eof_ = true;
      return false;
    }
    total_ += *n;
    // The limit counts every byte read, boundaries and headers included, and is tested before the
    // chunk joins the buffer. A body of exactly max_total_ bytes still passes.
    if (total_ > max_total_) return lib::Fail(lib::NewError("multipart: message too large"));
    buf_.append(chunk, *n);
    return true;
  }
  std::string& buf() { return buf_; }

 private:
  server::http::BodyReader& body_;
  size_t max_total_;
  size_t total_ = 0;
  bool eof_ = false;
  std::string buf_;
};

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of a parameter of a Content-Disposition header; nothing when absent.
std::optional<std::string> DispositionParam(std::string_view value, std::string_view name) {
  size_t pos = 0;
  while (pos < value.size()) {
    // Each turn starts by looking for the next semicolon, so the disposition type in front of the
    // first one is skipped.
    size_t semi = value.find(';', pos);
    if (semi == std::string_view::npos) return std::nullopt;
    pos = semi + 1;
    std::string_view rest = TrimBlanks(value.substr(pos));
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = TrimBlanks(rest.substr(0, eq));
    std::string_view v = TrimBlanks(rest.substr(eq + 1));
    std::string out;
    if (!v.empty() && v.front() == '"') {
      size_t i = 1;
      for (; i < v.size() && v[i] != '"'; ++i) {
        // A backslash takes the next character literally, so an escaped quote does not end the
        // value. A semicolon inside the quotes is part of the value as well.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        out += v[i];
      }
      // Resumes just after the closing quote. In form-data; name="a"; the parameter starts at 11,
      // eq is 4 and i stops at 2, so pos is 11 + 4 + 1 + 2 + 1 = 19, the next semicolon.
      pos = static_cast<size_t>(rest.data() - value.data()) + eq + 1 + i + 1;
    } else {
      size_t end = v.find(';');
      out = std::string(TrimBlanks(v.substr(0, end)));
      pos = static_cast<size_t>(v.data() - value.data()) + (end == std::string_view::npos ? v.size() : end);
    }
    // The lengths are compared first because key is a view into the header with no terminator of
    // its own. The first parameter with the name wins.
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return out;
  }
  return std::nullopt;
}

}  // namespace

FormFile::FormFile(std::string filename, std::vector<server::http::HeaderField> header,
                   int64_t size, std::shared_ptr<const Data> data)
    : filename_(std::move(filename)), header_(std::move(header)), size_(size), data_(std::move(data)) {}
FormFile::~FormFile() = default;

bool FormFile::OnDisk() const { return data_->OnDisk(); }

server::http::BodyReaderPtr FormFile::Open() const { return std::make_unique<DataReader>(data_); }

lib::Result<MultipartForm> ParseMultipartForm(server::http::BodyReader& body,
                                              std::string_view boundary,
                                              const FormOptions& options) {
  if (boundary.empty()) return lib::Fail(lib::NewError("no multipart boundary param in Content-Type"));
  const std::string dash = "--" + std::string(boundary);
  // The line break before a boundary belongs to the delimiter, so it is not counted as part of the
  // content.
  const std::string delim = "\r\n" + dash;
  Scanner sc(body, options.max_total);
  std::string& buf = sc.buf();
  MultipartForm form;
  // One budget for all parts of the form, not one for each part.
  size_t memory_left = options.max_memory;
  size_t parts = 0;

  // The first boundary line; anything before it is ignored.
  size_t at;
  for (;;) {
    // The search is for the boundary without a leading line break, since the first one may open
    // the body. Two more bytes are awaited, enough to tell a closing "--" from a line end.
    at = buf.find(dash);
    if (at != std::string::npos && buf.size() >= at + dash.size() + 2) break;
    auto more = sc.Fill();
    if (!more) return lib::Fail(more.error());
    if (!*more) return lib::Fail(UnexpectedEOF());
  }
  // The buffer now starts right behind the boundary text. The loop below expects this at the top
  // of each turn, and the content step restores it by erasing the delimiter it found.
  buf.erase(0, at + dash.size());

  for (;;) {
    // After a boundary: "--" ends the form, else blanks and a line break.
    while (buf.size() < 2) {
      auto more = sc.Fill();
      if (!more) return lib::Fail(more.error());
      if (!*more) return lib::Fail(UnexpectedEOF());
    }
    if (buf.compare(0, 2, "--") == 0) break;
    size_t eol;
    for (;;) {
      eol = buf.find("\r\n");
      if (eol != std::string::npos) break;
      // Reached only while no line break is in the buffer, so a body without one cannot make the
      // buffer grow up to the total limit.
      if (buf.size() > 1024) return lib::Fail(lib::NewError("multipart: boundary line too long"));
      auto more = sc.Fill();
      if (!more) return lib::Fail(more.error());
      if (!*more) return lib::Fail(UnexpectedEOF());
    }
    if (!TrimBlanks(std::string_view(buf).substr(0, eol)).empty())
      return lib::Fail(lib::NewError("multipart: expecting a new Part; got line " + buf.substr(0, eol)));
    buf.erase(0, eol + 2);

    // Parts without a name count too. With a limit of 64 the 65th part fails before its headers
    // are read.
    if (++parts > options.max_parts) return lib::Fail(lib::NewError("multipart: too many parts"));

    // The part's headers.
    size_t end;
    for (;;) {
      // A part without headers starts with the blank line itself, which the search for a double
      // line break would miss.
      end = buf.compare(0, 2, "\r\n") == 0 ? 0 : buf.find("\r\n\r\n");
      if (end != std::string::npos) break;
      if (buf.size() > 16 * 1024) return lib::Fail(lib::NewError("multipart: part headers too large"));
      auto more = sc.Fill();
      if (!more) return lib::Fail(more.error());
      if (!*more) return lib::Fail(UnexpectedEOF());
    }
    std::vector<server::http::HeaderField> header;
    std::string_view lines = std::string_view(buf).substr(0, end);
    while (!lines.empty()) {
      size_t nl = lines.find("\r\n");
      std::string_view line = lines.substr(0, nl);
      lines = nl == std::string_view::npos ? std::string_view() : lines.substr(nl + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos)
        return lib::Fail(lib::Errorf("multipart: malformed MIME header line: %s", line));
      header.push_back({std::string(TrimBlanks(line.substr(0, colon))),
                        std::string(TrimBlanks(line.substr(colon + 1)))});
    }
    // Drops the headers with the blank line: two bytes when there were none, four otherwise. The
    // header views point into this buffer, so their text had to be copied out before.
    buf.erase(0, end == 0 ? 2 : end + 4);
    std::string disposition;
    for (const auto& f : header)
      if (strcasecmp(f.name.c_str(), "Content-Disposition") == 0) disposition = f.value;
    std::string name = DispositionParam(disposition, "name").value_or("");
    // A file part has a file name parameter; a text field may well be named "filename".
    std::optional<std::string> given = DispositionParam(disposition, "filename");
    // "filename*" alone is enough to make the part a file, but its value is not decoded, and the
    // file name then stays empty.
    bool is_file = given.has_value() || DispositionParam(disposition, "filename*").has_value();
    std::string filename = given.value_or("");

    // The part's content, up to the next delimiter.
    std::string memory;
    int fd = -1;
    std::shared_ptr<FileData> file;
    int64_t size = 0;
    // Stores one piece of content. With 100 bytes of budget, a part that holds 60 leaves 40; a
    // piece of 50 then does not fit, so the file is made, the 60 go back to the budget, and both
    // pieces are written to the file. Once a part has a file, all its later pieces go there.
    auto sink = [&](std::string_view bytes) -> lib::Error {
      size += static_cast<int64_t>(bytes.size());
      if (fd < 0) {
        if (bytes.size() <= memory_left) {
          memory.append(bytes);
          memory_left -= bytes.size();
          return {};
        }
        // A text field is handed out as a string, so it has no file to move to and fails when the
        // budget is used up.
        if (!is_file) return lib::NewError("multipart: message too large");
        auto made = MakeTempFile(options.temp_root);
        if (!made) return made.error();
        fd = *made;
        // The descriptor gets its owner before the first write, so an error return below still
        // closes it.
        file = std::make_shared<FileData>(fd);
        memory_left += memory.size();
        if (auto err = WriteAll(fd, memory)) return err;
        memory.clear();
      }
      return WriteAll(fd, bytes);
    };
    for (;;) {
      size_t found = buf.find(delim);
      if (found != std::string::npos) {
        if (auto err = sink(std::string_view(buf).substr(0, found))) return lib::Fail(err);
        buf.erase(0, found + delim.size());
        break;
      }
      // Keep what could be the start of the delimiter.
      if (buf.size() > delim.size()) {
        // The last bytes may be the start of a delimiter cut by the chunk's end, so one byte less
        // than its length stays behind. With a delimiter of 5 bytes and 10 in the buffer, 6 are
        // stored and 4 kept.
        size_t keep = delim.size() - 1;
        if (auto err = sink(std::string_view(buf).substr(0, buf.size() - keep))) return lib::Fail(err);
        buf.erase(0, buf.size() - keep);
      }
      auto more = sc.Fill();
      if (!more) return lib::Fail(more.error());
      if (!*more) return lib::Fail(UnexpectedEOF());
    }
    // A part without a name is dropped only here, after its content was read, because the stream
    // has to stand at the next boundary.
    if (name.empty()) continue;
    if (!is_file) {
      form.values.emplace_back(std::move(name), std::move(memory));
      continue;
    }
    std::shared_ptr<const FormFile::Data> data;
    if (file)
      data = std::move(file);
    else
      data = std::make_shared<MemoryData>(std::move(memory));
    form.files[name].push_back(
        std::make_shared<FormFile>(std::move(filename), std::move(header), size, std::move(data)));
  }
  return form;
}

}  // namespace spec::runtime
