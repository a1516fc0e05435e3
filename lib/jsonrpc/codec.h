// The codec the client and the inbound handler work through, the byte-stream
// interfaces under it, and the stream codec that carries one JSON text per line.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/jsonrpc/message.h"
#include "lib/result.h"

namespace lib::jsonrpc {

// Write deadline used when the context has none.
inline constexpr std::chrono::seconds kDefaultWriteTimeout{10};
// Largest JSON text the stream codec reads; a peer that sends a longer one is
// disconnected with ErrMessageTooLarge.
inline constexpr size_t kMaxStreamMessageSize = 16 * 1024 * 1024;

// A text that exceeds the read cap ends the connection's reading.
class MessageTooLargeError final : public lib::ErrorNode {
 public:
  explicit MessageTooLargeError(size_t limit);
};

// A value written by writeJSON: one message or a batch of them.
using OutgoingJSON = std::variant<jsonrpcMessage, std::vector<jsonrpcMessage>>;
lib::Result<std::string> EncodeOutgoing(const OutgoingJSON& v);

// Offered every single received message before it is handled. Returns a reply
// (then written back and the message is not handled further), an error without
// a reply (the message is dropped), or neither (the next hook is asked).
struct HookResult {
  std::optional<jsonrpcMessage> reply;
  lib::Error err;
};
using BeforeCallProcHook = std::function<HookResult(const jsonrpcMessage&)>;

// One read: the messages of one JSON text and whether it was a JSON array.
struct readBatchResult {
  std::vector<jsonrpcMessage> msgs;
  bool batch = false;
};

// The part of a codec the inbound handler writes through.
class jsonWriter {
 public:
  virtual ~jsonWriter() = default;
  // Cancelled once the codec is closed: Done(), WaitFor() or OnCancel() on it.
  virtual lib::Context closed() const = 0;
  // Names the peer, for diagnostics.
  virtual std::string remoteAddr() const = 0;
  // Writes v as one JSON text; ctx's deadline bounds the write (10 s when none).
  // Fails with the encoding error or the connection's write error.
  virtual lib::Error writeJSON(const lib::Context& ctx, const OutgoingJSON& v) = 0;
};

// What the client needs of a transport. Safe for one reader and any number of
// writers at once.
class ServerCodec : public jsonWriter {
 public:
  virtual std::vector<BeforeCallProcHook> FetchBeforeCallProcHook() const = 0;
  virtual void RegisterBeforeCallProcHook(std::vector<BeforeCallProcHook> hooks) = 0;
  // Closes the codec the first time; later calls do nothing. Any thread.
  virtual void close() = 0;
  // Reads one JSON text. Errors: a parseError for bad syntax (answer it with
  // -32700), ErrEOF() at the end of the stream, MessageTooLargeError, or the
  // connection's own error.
  virtual lib::Result<readBatchResult> readBatch() = 0;
};
using ServerCodecPtr = std::shared_ptr<ServerCodec>;

using WriteDeadline = std::optional<std::chrono::steady_clock::time_point>;

// A connection that can be closed and given a write deadline.
class deadlineCloser {
 public:
  virtual ~deadlineCloser() = default;
  // Closes the connection; a read or write blocked on it returns an error.
  virtual lib::Error Close() = 0;
  // Later writes fail with a time-out error once the deadline passes; none
  // means no limit.
  virtual lib::Error SetWriteDeadline(WriteDeadline deadline) = 0;
};

// A byte stream.
class Conn : public deadlineCloser {
 public:
  // Reads at least one byte into buf; 0 bytes means the end of the stream.
  virtual lib::Result<size_t> Read(char* buf, size_t n) = 0;
  // Writes all of data or fails.
  virtual lib::Error Write(std::string_view data) = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

// Offered by connections that can name their peer.
class ConnRemoteAddr {
 public:
  virtual ~ConnRemoteAddr() = default;
  virtual std::string RemoteAddr() const = 0;
};

// Writes one JSON text (framing is the operation's own). Called under the
// codec's write lock, after the write deadline is set.
using EncodeFunc = std::function<lib::Error(std::string_view json)>;
// Reads the next complete JSON value as raw text.
using DecodeFunc = std::function<lib::Result<std::string>()>;

// The stream codec over conn: each value is written as its JSON text and a
// line feed; reads take one complete JSON value at a time, at most max_size
// bytes long.
ServerCodecPtr NewCodec(ConnPtr conn, size_t max_size = kMaxStreamMessageSize);
// The stream codec with the given operations. remote is conn's RemoteAddr when
// it offers one, else empty.
ServerCodecPtr NewFuncCodec(std::shared_ptr<deadlineCloser> conn, EncodeFunc encode,
                            DecodeFunc decode);

// Reads JSON values one at a time from a byte stream, whatever the split of
// the bytes. White space between values is skipped.
class jsonStreamDecoder {
 public:
  jsonStreamDecoder(ConnPtr conn, size_t max_size);
  ~jsonStreamDecoder();
  // The next value's raw text. ErrEOF() at a clean end of stream, ErrUnexpectedEOF()
  // inside a value, a parseError for bad syntax, MessageTooLargeError when the
  // value grows beyond max_size; the conn's read error otherwise. After an
  // error every later call fails the same way.
  lib::Result<std::string> Decode();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lib::jsonrpc
