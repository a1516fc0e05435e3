/*
 * Encodes and decodes messages over buffered streams, and inflates, deflates and parses the data
 * of their parts. Reading goes in steps: a call takes what one read of the stream gives, the
 * part's own fields keep the progress, and the caller repeats until IsComplete. Marshal compresses
 * and Plain inflates, so Data holds the same bytes as the wire. The logger factory is shared by
 * the whole process and guarded by a mutex.
 */
#include "lib/quarn/quarn.h"

#include <zlib.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace lib::quarn {

// Allocated once and not freed, so the reference stays valid even while other statics are
// destroyed at exit.
const Error& ErrEOF() {
  static const Error& err = *new Error(NewError("EOF"));
  return err;
}

namespace {

// Errors of the stream that pass up as they are.
bool PassUp(const Error& err) { return Is(err, ErrEOF()); }

Error WrapUnlessEOF(Error err, std::string_view context) {
  if (PassUp(err)) return err;
  return Wrap(std::move(err), context);
}

Result<std::string> Deflate(std::string_view in) {
  // compressBound gives the worst case, so the output has room. n goes in as the capacity and
  // comes back as the length used, hence the resize below.
  uLongf n = compressBound(in.size());
  std::string out(n, '\0');
  int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &n,
                     reinterpret_cast<const Bytef*>(in.data()), in.size(), Z_DEFAULT_COMPRESSION);
  if (rc != Z_OK) return Fail(Errorf("zlib: deflate failed (%d)", rc));
  out.resize(n);
  return out;
}

// Inflates a zlib stream, refusing more than kMaxInflated bytes.
Result<std::string> Inflate(std::string_view in) {
  // The two-byte stream header: deflate, a window zlib accepts, a valid check.
  if (in.size() < 2) return Fail(Wrap(NewError("unexpected EOF"), "new zlib read failed"));
  auto cmf = static_cast<unsigned char>(in[0]), flg = static_cast<unsigned char>(in[1]);
  // For the common header 78 9c, the low four bits of 78 are 8 (deflate), the high ones 7 (a 32
  // KiB window), and 0x789c = 30876 = 31 * 996. Bit 0x20 asks for a preset dictionary, which is
  // refused because none is supplied.
  if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0 || (flg & 0x20))
    return Fail(Wrap(NewError("zlib: invalid header"), "new zlib read failed"));
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return Fail(Wrap(NewError("zlib: init failed"), "new zlib read failed"));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char chunk[16384];
  int rc = Z_OK;
  // Only the stream's end mark finishes the loop. Input cut short leaves inflate unable to go on,
  // which gives Z_BUF_ERROR and is reported as an unexpected EOF.
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      std::string why = rc == Z_BUF_ERROR ? "unexpected EOF" : (zs.msg ? zs.msg : "zlib: invalid data");
      return Fail(Wrap(NewError(why), "read from reader failed"));
    }
    size_t got = sizeof chunk - zs.avail_out;
    // Tested before the append, so a small input that expands hugely is stopped with at most
    // kMaxInflated bytes held.
    if (out.size() + got > kMaxInflated) {
      inflateEnd(&zs);
      return Fail(Wrap(Errorf("inflated data over %d bytes", kMaxInflated), "read from reader failed"));
    }
    out.append(chunk, got);
  }
  inflateEnd(&zs);
  return out;
}

// Must be held while the function that Factory() refers to is read or replaced.
std::mutex factoryMu;
LoggerFactory& Factory() {
  static LoggerFactory f = [](std::string_view) -> LoggerPtr { return std::make_shared<NullLogger>(); };
  return f;
}

}  // namespace

// --- buffered streams

BufReader::BufReader(StreamPtr s, size_t size) : s_(std::move(s)), buf_(std::max<size_t>(size, 16), '\0') {}

// The view points into the buffer and holds only until the next Peek or Read. A request larger
// than the buffer could never be met, so it fails at once.
Result<std::string_view> BufReader::Peek(size_t n) {
  if (n > buf_.size()) return Fail(NewError("bufio: buffer full"));
  while (w_ - r_ < n) {
    if (r_ > 0) {
      // Moves the unread bytes to the front so that all free room is at the end. As fewer than n
      // bytes are held and n fits the buffer, the read below has room for at least one byte.
      std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
      w_ -= r_;
      r_ = 0;
    }
    auto got = s_->Read(buf_.data() + w_, buf_.size() - w_);
    if (!got) return Fail(got.error());
    w_ += *got;
  }
  return std::string_view(buf_.data() + r_, n);
}

void BufReader::Discard(size_t n) { r_ += std::min(n, w_ - r_); }

Result<size_t> BufReader::Read(char* p, size_t n) {
  if (n == 0) return size_t{0};
  // Buffered bytes go out first and the stream is read at most once, so the result may be shorter
  // than n.
  if (r_ == w_) {
    r_ = w_ = 0;
    if (n >= buf_.size()) return s_->Read(p, n);  // large reads skip the buffer
    auto got = s_->Read(buf_.data(), buf_.size());
    if (!got) return Fail(got.error());
    w_ = *got;
  }
  size_t k = std::min(n, w_ - r_);
  std::memcpy(p, buf_.data() + r_, k);
  r_ += k;
  return k;
}

BufWriter::BufWriter(StreamPtr s, size_t size) : s_(std::move(s)), buf_(size > 0 ? size : 4096, '\0') {}

Error BufWriter::Write(std::string_view data) {
  // With a buffer of 10 holding 4, writing 15 bytes copies 6, flushes 10 and keeps the last 9.
  // Writing 25 leaves 19 after the flush, which go straight to the stream.
  while (data.size() > buf_.size() - n_ && !err_) {
    if (n_ == 0) {
      // Large writes go straight through rather than in buffer-sized pieces.
      err_ = s_->Write(data);
      return err_;
    }
    size_t k = buf_.size() - n_;
    std::memcpy(buf_.data() + n_, data.data(), k);
    n_ += k;
    data.remove_prefix(k);
    if (auto err = Flush()) return err;
  }
  // The first stream error sticks: later writes and flushes return it without touching the stream,
  // as bytes after a gap would break the framing.
  if (err_) return err_;
  std::memcpy(buf_.data() + n_, data.data(), data.size());
  n_ += data.size();
  return {};
}

Error BufWriter::Flush() {
  if (err_) return err_;
  if (n_ == 0) return {};
  err_ = s_->Write(std::string_view(buf_.data(), n_));
  n_ = 0;
  return err_;
}

// --- values and parts

Value Value::JSON(const boost::json::value& v) { return Value(kFormatJSON, boost::json::serialize(v)); }

Error Partial::Marshal(const Value& v) {
  std::string out;
  if (UseCompression) {
    auto z = Deflate(v.data());
    if (!z) {
      const char* what = v.format() == kFormatBytes  ? "write binary failed"
                         : v.format() == kFormatText ? "write string failed"
                                                     : "write json failed";
      return Wrap(z.error(), what);
    }
    out = std::move(*z);
  } else {
    out = v.data();
  }
  // The fields change only once encoding has succeeded, so a failure leaves the part as it was.
  // Type is the caller's to set.
  Format = v.format();
  Data = std::move(out);
  DataLength = static_cast<int64_t>(Data.size());
  return {};
}

Result<std::string> Partial::Plain() const {
  if (!UseCompression) return Data;
  return Inflate(Data);
}

Error Partial::Unmarshal(std::string* text) const {
  auto plain = Plain();
  if (!plain) return plain.error();
  // Checked after inflating, so damaged data reports its own error even when the target is null.
  if (!text) return NewError("no ptr or is nil std::string*");
  *text = std::move(*plain);
  return {};
}

Error Partial::Unmarshal(Bytes* bytes) const {
  auto plain = Plain();
  if (!plain) return plain.error();
  if (!bytes) return NewError("no ptr or is nil quarn::Bytes*");
  bytes->data = std::move(*plain);
  return {};
}

Error Partial::Unmarshal(boost::json::value* json) const {
  auto plain = Plain();
  if (!plain) return plain.error();
  if (!json) return NewError("no ptr or is nil boost::json::value*");
  boost::system::error_code ec;
  auto v = boost::json::parse(*plain, ec);
  if (ec) return Wrap(NewError(ec.message()), "unmarshal json failed ");
  *json = std::move(v);
  return {};
}

Error Partial::Validate() const {
  if (Type != kTypeHeader && Type != kTypeBody) return Errorf("unknown type %v", int(Type));
  if (Format < kFormatJSON || Format > kFormatBytes) return Errorf("unknown format %v", int(Format));
  if (DataLength > kMaxDataLength) return Errorf("invalid data length, %v", DataLength);
  return {};
}

bool Partial::IsComplete() const {
  // The initial DataLength of -1 keeps a fresh part incomplete, while a part of length 0 is
  // complete as soon as its head is read.
  return Type != 0 && DataLength >= 0 && static_cast<int64_t>(Data.size()) == DataLength;
}

Error Partial::Write(BufWriter& w) const {
  const char head[4] = {static_cast<char>(Type), static_cast<char>(Format),
                        static_cast<char>(UseCompression ? 1 : 0), 0};
  if (auto err = w.Write(std::string_view(head, 4))) return Wrap(err, "write header's head failed");
  // The length sent is the size of Data, not DataLength. 300 is 0x0000012c and goes out as 00 00
  // 01 2c.
  auto n = static_cast<uint32_t>(Data.size());
  const char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
  if (auto err = w.Write(std::string_view(len, 4))) return Wrap(err, "write header's length failed");
  if (auto err = w.Write(Data)) return Wrap(err, "write header's data failed");
  return {};
}

Error Partial::Read(BufReader& r) {
  if (Type == 0) {
    // Peek gives all eight bytes or fails without consuming any, so after an error Type is still 0
    // and the head can be tried again.
    auto head = r.Peek(8);
    if (!head) return WrapUnlessEOF(head.error(), "peek head failed");
    const auto* b = reinterpret_cast<const unsigned char*>(head->data());
    Partial next;
    next.Type = b[0];
    next.Format = b[1];
    next.UseCompression = b[2] == 1;
    // Widened before shifting, because a first byte of 0x80 or more shifted by 24 would not fit an
    // int.
    next.DataLength = (int64_t(b[4]) << 24) | (int64_t(b[5]) << 16) | (int64_t(b[6]) << 8) | int64_t(b[7]);
    r.Discard(8);
    // Comes before the reserve below, so a head announcing 4 GiB fails before memory is set aside
    // for it.
    if (auto err = next.Validate()) return err;
    *this = std::move(next);
    Data.reserve(static_cast<size_t>(DataLength));
  }
  size_t have = Data.size(), want = static_cast<size_t>(DataLength);
  if (have >= want) return {};
  char chunk[16384];
  // Never asks for more than this part lacks, as the bytes after it belong to the next part. A
  // part of 40000 bytes takes at least three calls, since one call adds at most 16384.
  auto got = r.Read(chunk, std::min(sizeof chunk, want - have));
  if (!got) return WrapUnlessEOF(got.error(), "read data failed");
  Data.append(chunk, *got);
  return {};
}

Result<Partial> NewPartialFrom(uint8_t type, const Value& v, bool compress) {
  Partial p;
  p.Type = type;
  p.UseCompression = compress;
  if (auto err = p.Marshal(v)) return Fail(err);
  return p;
}

Error Message::Write(BufWriter& w) const {
  if (auto err = Header->Write(w)) return err;
  if (auto err = Body->Write(w)) return err;
  // The parts may still sit in the buffer; without the flush the peer could wait for a message
  // already counted as written.
  if (auto err = w.Flush()) return Wrap(err, "flush failed");
  return {};
}

Error Message::Read(BufReader& r) {
  if (!Header->IsComplete()) {
    if (auto err = Header->Read(r)) return err;
    // An unfinished header is no error; the body must wait, as its bytes follow the header's. Once
    // the header is complete, the same call goes on to the body.
    if (!Header->IsComplete()) return {};
  }
  if (!Body->IsComplete()) return Body->Read(r);
  return {};
}

// --- loggers

void SetLoggerFactory(LoggerFactory f) {
  std::lock_guard<std::mutex> lock(factoryMu);
  Factory() = std::move(f);
}

LoggerPtr NewLogger(std::string_view name) {
  LoggerFactory f;
  {
    std::lock_guard<std::mutex> lock(factoryMu);
    // Copied under the lock but called outside it, so a factory that itself calls NewLogger does
    // not deadlock on the mutex.
    f = Factory();
  }
  return f(name);
}

}  // namespace lib::quarn
