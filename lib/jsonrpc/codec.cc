/*
 * Turns a connection into a codec for JSON-RPC messages. Reading cuts the byte stream into single
 * JSON values, which are then parsed into messages; writing encodes a message or batch and sends
 * it under a deadline. NewCodec supplies both halves for a stream, while NewFuncCodec accepts any
 * encode and decode pair. Writes are serialized by a mutex but reads are not, so only one thread
 * may read at a time.
 */
#include "lib/jsonrpc/codec.h"

#include <mutex>

#include "lib/format.h"
#include "lib/jsonrpc/json.h"

namespace lib::jsonrpc {

MessageTooLargeError::MessageTooLargeError(size_t limit)
    : lib::ErrorNode(Sprintf("json-rpc message exceeds %d bytes", limit)) {}

lib::Result<std::string> EncodeOutgoing(const OutgoingJSON& v) {
  if (const auto* m = std::get_if<jsonrpcMessage>(&v)) return EncodeMessage(*m);
  return EncodeBatch(std::get<std::vector<jsonrpcMessage>>(v));
}

namespace {

class jsonCodec final : public ServerCodec {
 public:
  jsonCodec(std::shared_ptr<deadlineCloser> conn, EncodeFunc encode, DecodeFunc decode)
      : decode_(std::move(decode)), encode_(std::move(encode)), conn_(std::move(conn)) {
    // Optional: a connection without this interface leaves the address empty.
    if (auto* ra = dynamic_cast<ConnRemoteAddr*>(conn_.get())) remote_ = ra->RemoteAddr();
    std::tie(closeCh_, closeCancel_) = lib::Context().WithCancel();
  }

  std::vector<BeforeCallProcHook> FetchBeforeCallProcHook() const override {
    std::lock_guard<std::mutex> lock(hookMu_);
    return beforeCallProcHook_;
  }

  void RegisterBeforeCallProcHook(std::vector<BeforeCallProcHook> hooks) override {
    std::lock_guard<std::mutex> lock(hookMu_);
    // Replaces the whole list rather than adding to it.
    beforeCallProcHook_ = std::move(hooks);
  }

  void close() override {
    // Takes no write lock, so a blocked write cannot delay closing. The context is cancelled
    // first, so a reader woken by the closed connection already finds closed() done.
    std::call_once(closer_, [this] {
      closeCancel_();
      lib::IgnoreError(conn_->Close(), "closing for good; nothing waits for the outcome");
    });
  }

  lib::Context closed() const override { return closeCh_; }

  lib::Result<readBatchResult> readBatch() override {
    auto raw = decode_();
    if (!raw) return Fail(raw.error());
    auto parsed = parseMessage(*raw);
    return readBatchResult{std::move(parsed.msgs), parsed.batch};
  }

  std::string remoteAddr() const override { return remote_; }

  lib::Error writeJSON(const lib::Context& ctx, const OutgoingJSON& v) override {
    // Encoded before the lock: an encoding error sends nothing, and slow encoding does not hold up
    // other writers.
    auto text = EncodeOutgoing(v);
    if (!text) return text.error();
    std::lock_guard<std::mutex> lock(encMu_);
    auto deadline = ctx.Deadline();
    // Computed under the lock, so time spent waiting for another writer does not use up the
    // default timeout. Setting the deadline and writing share the lock to keep each deadline with
    // its own write.
    if (!deadline) deadline = std::chrono::steady_clock::now() + kDefaultWriteTimeout;
    // A connection without deadlines still writes.
    lib::IgnoreError(conn_->SetWriteDeadline(deadline), "a connection without deadlines still writes");
    return encode_(*text);
  }

 private:
  std::string remote_;
  std::once_flag closer_;
  lib::Context closeCh_;
  lib::CancelFunc closeCancel_;
  DecodeFunc decode_;
  std::mutex encMu_;
  EncodeFunc encode_;
  std::shared_ptr<deadlineCloser> conn_;
  mutable std::mutex hookMu_;
  std::vector<BeforeCallProcHook> beforeCallProcHook_;
};

constexpr size_t kReadChunk = 64 * 1024;

}  // namespace

ServerCodecPtr NewFuncCodec(std::shared_ptr<deadlineCloser> conn, EncodeFunc encode,
                            DecodeFunc decode) {
  return std::make_shared<jsonCodec>(std::move(conn), std::move(encode), std::move(decode));
}

ServerCodecPtr NewCodec(ConnPtr conn, size_t max_size) {
  auto dec = std::make_shared<jsonStreamDecoder>(conn, max_size);
  // The raw pointer stays valid because the codec owns the connection beside this function.
  EncodeFunc encode = [c = conn.get()](std::string_view json) {
    std::string line;
    line.reserve(json.size() + 1);
    line.append(json);
    line += '\n';
    return c->Write(line);
  };
  DecodeFunc decode = [dec] { return dec->Decode(); };
  return NewFuncCodec(std::move(conn), std::move(encode), std::move(decode));
}

struct jsonStreamDecoder::Impl {
  ConnPtr conn;
  size_t max_size;
  std::string buf;  // bytes read and not yet handed out
  ValueSplitter splitter;
  lib::Error err;  // sticky after the first failure

  // Appends up to one chunk; false at the end of the stream (err untouched) or
  // on a read error (err set).
  bool ReadMore(bool* eof) {
    size_t old = buf.size();
    buf.resize(old + kReadChunk);
    auto n = conn->Read(buf.data() + old, kReadChunk);
    if (!n) {
      buf.resize(old);
      err = n.error();
      return false;
    }
    buf.resize(old + *n);
    if (*n == 0) {
      *eof = true;
      return false;
    }
    return true;
  }

  // Returns one value per call and keeps surplus bytes: after reading {"a":1} {"b":2} the second
  // call needs no further read.
  lib::Result<std::string> Decode() {
    if (err) return Fail(err);
    // Skip white space between values.
    size_t start = SkipJSONSpace(buf, 0);
    while (start == buf.size()) {
      buf.clear();
      bool eof = false;
      if (!ReadMore(&eof)) {
        if (eof) err = ErrEOF();
        return Fail(err);
      }
      start = SkipJSONSpace(buf, 0);
    }
    buf.erase(0, start);
    splitter.Reset();
    size_t scanned = 0;
    for (;;) {
      lib::Error perr;
      // Feeds only bytes not yet scanned, so a value spread over many chunks is not rescanned from
      // its start.
      scanned += splitter.Feed(buf.data() + scanned, buf.size() - scanned, &perr);
      if (perr) {
        err = perr;
        return Fail(err);
      }
      if (splitter.Done()) break;
      // Stops an unfinished value from growing the buffer without end. A value completed within
      // one chunk skips this test, hence the second check below.
      if (scanned > max_size) {
        err = MakeError<MessageTooLargeError>(max_size);
        return Fail(err);
      }
      bool eof = false;
      if (!ReadMore(&eof)) {
        if (!eof) return Fail(err);
        // The end of the stream completes a number; anything else is cut off.
        if (auto ferr = splitter.Finish()) {
          err = ferr;
          return Fail(err);
        }
        break;
      }
    }
    std::string_view v(buf.data(), scanned);
    // Trailing white space does not count towards the limit.
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' ||
                          v.back() == '\n'))
      v.remove_suffix(1);
    if (v.size() > max_size) {
      err = MakeError<MessageTooLargeError>(max_size);
      return Fail(err);
    }
    std::string out(v);
    // Removes all scanned bytes, white space included; the copy comes first because v points into
    // buf.
    buf.erase(0, scanned);
    return out;
  }
};

jsonStreamDecoder::jsonStreamDecoder(ConnPtr conn, size_t max_size)
    : impl_(std::make_unique<Impl>()) {
  impl_->conn = std::move(conn);
  impl_->max_size = max_size;
}

// Defined here because destroying the unique_ptr needs the complete Impl.
jsonStreamDecoder::~jsonStreamDecoder() = default;

lib::Result<std::string> jsonStreamDecoder::Decode() { return impl_->Decode(); }

}  // namespace lib::jsonrpc
