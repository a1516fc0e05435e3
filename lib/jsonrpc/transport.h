// The transports: each is a connect operation that the client calls once when
// opened and again for every reconnection, each call giving a fresh codec.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/jsonrpc/codec.h"
#include "lib/jsonrpc/message.h"
#include "lib/result.h"

namespace lib::jsonrpc {

// Dials one connection, bounded by ctx (its deadline and cancellation).
using reconnectFunc = std::function<lib::Result<ServerCodecPtr>(const lib::Context& ctx)>;

// A connect operation and whether it is the HTTP transport (whose client runs
// every call as one exchange on the caller's thread).
struct Transport {
  reconnectFunc connect;
  bool isHTTP = false;
};

// Unix-domain stream socket at path (DialIPC).
reconnectFunc NewIPCConnect(std::string path, size_t max_message_size = kMaxStreamMessageSize);

// Settings of the websocket dialer.
struct WebsocketDialer {
  size_t ReadBufferSize = 1024;
  size_t WriteBufferSize = 1024;
};
// Largest websocket message accepted; a longer one ends the read loop.
inline constexpr size_t kWebsocketMessageSizeLimit = 5 * 1024 * 1024;

// The websocket handshake failed: the dial error's text, then, when the server
// answered, " (HTTP status <status line>)".
class wsHandshakeError final : public lib::ErrorNode {
 public:
  wsHandshakeError(lib::Error err, std::string status);
  std::string Text() const override { return message_; }
  std::string Detailed() const override { return message_; }
  const lib::Error& err() const { return err_; }
  const std::string& status() const { return status_; }

 private:
  lib::Error err_;
  std::string status_;
};

// Websocket at endpoint (ws:// or wss://; DialWebsocket and
// DialWebsocketWithDialer). origin, when not empty, is sent as "Origin". User
// information in the URL is sent as "Authorization: Basic ..." and removed from
// the URL that is dialled; it never appears in an error text. Fails at once
// when the endpoint does not parse.
lib::Result<reconnectFunc> NewWebsocketConnect(std::string_view endpoint, std::string origin,
                                               WebsocketDialer dialer = {});

// The HTTP client an HTTP transport sends with.
struct HTTPClient {
  // Limit of one exchange; zero means none (the context still bounds it).
  std::chrono::milliseconds Timeout{0};
  // Largest response body read; a longer one fails the exchange.
  size_t MaxResponseSize = kMaxStreamMessageSize;
};

// The codec of the HTTP transport. Messages travel only through its exchanges:
// readBatch waits until the codec is closed and then reports ErrEOF(); writeJSON
// is not used.
class httpConn : public ServerCodec {
 public:
  // One message (sendHTTP): POST it and decode the reply as one message. A
  // status outside 200..299 fails with the status line, a space and the body
  // ("500 Internal Server Error oops"); an undecodable body, an empty one
  // included, fails with the decoder's error.
  virtual lib::Result<jsonrpcMessage> sendHTTP(const lib::Context& ctx,
                                               const jsonrpcMessage& msg) = 0;
  // A batch (sendBatchHTTP): POST the array and decode an array of messages
  // in the order received. A bad status fails with the status line alone.
  virtual lib::Result<std::vector<jsonrpcMessage>> sendBatchHTTP(
      const lib::Context& ctx, const std::vector<jsonrpcMessage>& msgs) = 0;
};

// HTTP POST to endpoint (DialHTTPWithClient). Fails when the endpoint is not an
// http or https URL. The connect operation touches no network.
lib::Result<reconnectFunc> NewHTTPConnect(std::string_view endpoint, HTTPClient client = {});

// The process's standard input and output, or any two descriptors (DialIO).
// Every connect wraps the same two descriptors again; closing does not close them.
reconnectFunc NewIOConnect(int in_fd = 0, int out_fd = 1,
                           size_t max_message_size = kMaxStreamMessageSize);

// The transport for a URL, by its scheme: none (a file path) the unix socket,
// "ws"/"wss" the websocket without origin, "http"/"https" HTTP with a client
// without time limit, "stdio" standard input and output. Any other scheme
// fails with "no known transport for URL scheme %q"; a URL that does not parse
// fails with the parser's error.
lib::Result<Transport> TransportForURL(std::string_view rawurl);

// The URL text with any password replaced by "xxxxx", for diagnostics.
std::string RedactedURL(std::string_view rawurl);

}  // namespace lib::jsonrpc
