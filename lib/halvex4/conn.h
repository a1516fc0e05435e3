// One event-protocol connection over a frame connection: a read loop that
// hands each message to handlers (never on the loop's own thread), writes
// serialised one message at a time, and requests that wait for their reply.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "lib/close/bus.h"
#include "lib/close/close.h"
#include "lib/context.h"
#include "lib/halvex4/message.h"
#include "lib/quarn/quarn.h"

namespace lib::utils {
class Executor;
}

namespace lib::halvex4 {

// A request id the caller chose; without it a request gets a new UUID.
inline const lib::ContextKey<std::string> kRequestIdKey;

// Messages read but not yet dispatched, per connection; the read loop waits
// for room past this.
inline constexpr size_t kMaxInDispatch = 64;

// The error code of the "error" answer to a message that could not be handled
// because its connection's queue was full.
inline constexpr int64_t kErrorCodeBusy = 503;

struct ConnOptions {
  bool StartImmediately = true;
  bool DisableCompression = false;
  lib::ClockPtr clock;  // the time stamps' clock; the system clock when null
  // Tasks (dispatches and handler calls) waiting on the connection's strand.
  size_t strandQueue = 4 * kMaxInDispatch;
};

// kind, id, message
using MessageHandler = std::function<void(const std::string&, const std::string&, const MessagePtr&)>;

class Conn final : public lib::close::CloserImpl, public std::enable_shared_from_this<Conn> {
 public:
  // Use NewConn.
  Conn(quarn::ConnPtr q, ConnOptions options);
  ~Conn() override;

  // Starts the read loop on a thread of its own; later calls do nothing.
  void Start();
  // The handler runs for every publication of the name (a kind, or a message
  // id). Each connection has a strand of its own: its messages are dispatched
  // and its handlers run one at a time, in order, on the connection's thread,
  // so a slow handler or a slow peer holds up this connection only. A handler
  // must therefore not wait for a reply on its own connection.
  lib::close::Unsubscribe On(const std::string& name, MessageHandler fn);
  // As On, for the first publication only.
  lib::close::Unsubscribe Once(const std::string& name, MessageHandler fn);
  const std::shared_ptr<lib::close::Bus>& Events() const { return bus_; }

  // Writes one message under the write lock; gives its id.
  Result<std::string> Send(const MessagePtr& m);
  // Writes without the write lock.
  lib::Error WriteQuarn(const MessagePtr& m);

  // Send, then wait for the reply with the same id ("Cancelled" when ctx ends).
  Result<MessagePtr> Request(const lib::Context& ctx, std::string_view action, const quarn::Value& body);
  Result<MessagePtr> Cmd(const lib::Context& ctx, const quarn::Value& payload);
  Result<MessagePtr> HttpRequest(const lib::Context& ctx, std::string_view method, std::string_view path,
                                 const StringMap& headers, const quarn::Value& body);
  // The first message published under the id, of any kind.
  Result<MessagePtr> WaitForResponse(const lib::Context& ctx, std::string_view kind, const std::string& id);

  lib::Error Log(int64_t level, const boost::json::value& meta, const quarn::Value& body);
  lib::Error Event(std::string_view name, const quarn::Value& body);
  lib::Error Error(std::string_view id, int64_t code, std::string_view error);
  lib::Error SendResponse(std::string_view id, int64_t code, std::string_view error, const quarn::Value& body);
  lib::Error SendCmdResponse(std::string_view id, int64_t exitCode, const quarn::Value& body);
  lib::Error SendHttpResponse(std::string_view id, int64_t statusCode, std::string_view statusMessage,
                         const StringMap& headers, const quarn::Value& body);

  bool UseCompression() const { return useCompression_; }
  // Messages that were not handled because the strand was full; each request
  // among them was answered with an "error" of kErrorCodeBusy.
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  friend std::shared_ptr<Conn> NewConn(quarn::ConnPtr q, ConnOptions options);
  // The frame connection's errors are reported here.
  void ListenErrors();
  struct Waiter;
  void ReadLoop();
  void Dispatch(const MessagePtr& m);
  void DispatchDone();
  // Counts a message nobody will handle and answers it when it asks for one.
  void Refuse(const std::string& type, const std::string& id);
  Result<MessagePtr> RoundTrip(const lib::Context& ctx, Result<MessagePtr> built, std::string_view kind);
  lib::Error SendBuilt(Result<MessagePtr> built);
  std::shared_ptr<Waiter> Expect(const std::string& id);

  quarn::LoggerPtr l_;
  quarn::ConnPtr conn_;
  // Before the bus, which delivers on it and must go first.
  std::shared_ptr<utils::Executor> strand_;
  std::shared_ptr<std::atomic<std::thread::id>> strandThread_;
  std::shared_ptr<lib::close::Bus> bus_;
  lib::ClockPtr clock_;
  const bool useCompression_;
  std::mutex connMutex_;
  std::once_flag started_;

  std::mutex dispatchMu_;
  std::condition_variable dispatchRoom_;
  size_t inDispatch_ = 0;
  std::atomic<uint64_t> dropped_{0};
};
using ConnPtr = std::shared_ptr<Conn>;

ConnPtr NewConn(quarn::ConnPtr q, ConnOptions options = {});

}  // namespace lib::halvex4
