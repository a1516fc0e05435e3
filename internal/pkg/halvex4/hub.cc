#include <boost/json/value.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "internal/pkg/halvex4/event_hub.h"
#include "lib/halvex4/conn.h"
#include "lib/halvex4/message.h"
#include "lib/halvex4/websocket/websocket.h"
#include "lib/log/logger.h"
#include "lib/metadata/metadata.h"
#include "lib/utils/executor.h"

namespace pkg::halvex4 {

namespace {

namespace hx = lib::halvex4;
using lib::halvex4::websocket::UpgradedConnPtr;

// What a register request carries; req_id is not used (the reply takes the
// request's own id).
struct RegisterParams {
  std::vector<std::string> channels;
  std::string client_name;
};

lib::Result<RegisterParams> ReadRegisterParams(const boost::json::value& v) {
  const auto* o = v.if_object();
  if (!o) return lib::Fail(lib::NewError("register params are not an object"));
  RegisterParams p;
  if (const auto* ch = o->if_contains("channels"); ch && !ch->is_null()) {
    const auto* list = ch->if_array();
    if (!list) return lib::Fail(lib::NewError("channels is not a list"));
    for (const auto& c : *list) {
      if (!c.is_string()) return lib::Fail(lib::NewError("a channel is not a text"));
      p.channels.emplace_back(c.get_string());
    }
  }
  if (const auto* n = o->if_contains("client_name"); n && !n->is_null()) {
    if (!n->is_string()) return lib::Fail(lib::NewError("client_name is not a text"));
    p.client_name = std::string(n->get_string());
  }
  if (const auto* r = o->if_contains("req_id"); r && !r->is_null() && !r->is_string())
    return lib::Fail(lib::NewError("req_id is not a text"));
  return p;
}

class HubImpl;

// How long ending a client waits for its send loop to return. Stop wakes the
// loop, and a write to a closed socket fails at once, so this is only reached
// by a write that hangs.
constexpr auto kSendLoopGrace = std::chrono::seconds(1);
// How long the hub, when it goes, waits for the send loops still running.
constexpr auto kShutdownGrace = std::chrono::seconds(2);

// A client's send-loop thread. It is joined once the loop has returned, and
// only then, so that the joiner never blocks on a hung write: a thread's
// thread-local state (the random generator's, for one) is freed by then.
class LoopThread {
 public:
  LoopThread(std::string name, std::function<void()> fn) {
    thread_ = lib::utils::StartSafeThread(std::move(name), [fn = std::move(fn), done = done_] {
      // Also when fn throws.
      struct Done {
        ClosedSignalPtr s;
        ~Done() { s->Fire(); }
      } mark{done};
      fn();
    });
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;
  // A thread nobody could join in time is let go; it holds what it uses.
  ~LoopThread() {
    if (thread_.joinable()) thread_.detach();
  }

  // Joins the thread when its loop returns within grace; false while it runs,
  // and on the thread itself, which cannot join itself.
  bool Join(std::chrono::nanoseconds grace) {
    if (!thread_.joinable()) return true;
    if (thread_.get_id() == std::this_thread::get_id()) return false;
    if (!done_->WaitFor(grace)) return false;
    thread_.join();
    return true;
  }

 private:
  ClosedSignalPtr done_ = std::make_shared<ClosedSignal>();
  std::thread thread_;
};

struct Counters {
  std::atomic<uint64_t> queueFull{0}, lateWrites{0};
};

class ClientImpl final : public Client, public std::enable_shared_from_this<ClientImpl> {
 public:
  ClientImpl(hx::ConnPtr conn, UpgradedConnPtr ws, const HubOptions& o, std::shared_ptr<Counters> counters)
      : halvex4Conn(std::move(conn)),
        wsConn(std::move(ws)),
        logger(lib::log::NewForSubModule("halvex4_client")),
        cap_(o.sendQueue),
        writeTimeout_(o.writeTimeout),
        counters_(std::move(counters)) {}

  std::string Name() const override {
    std::lock_guard<std::mutex> lock(nameMu_);
    return name_;
  }
  void SetName(std::string n) {
    std::lock_guard<std::mutex> lock(nameMu_);
    name_ = std::move(n);
  }

  void Send(const hx::MessagePtr& m, const std::string& topic) override;
  // Queues a reply for the send loop. Unlike Send it never ends the client:
  // on kFull the caller does, outside its lock.
  enum class Queued { kYes, kFull, kStopped };
  Queued Reply(const hx::MessagePtr& m, const std::string& what);

  void StartSendLoop() {
    sendLoop_ = std::make_unique<LoopThread>("halvex4/client", [self = shared_from_this()] { self->SendLoop(); });
  }
  // Stop first. True once the send loop's thread is joined.
  bool JoinSendLoop(std::chrono::nanoseconds grace) { return !sendLoop_ || sendLoop_->Join(grace); }
  // Ends the send loop; what is queued is dropped.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(qmu_);
      stopped_ = true;
      queue_.clear();
    }
    qcv_.notify_all();
  }

  hx::ConnPtr halvex4Conn;
  UpgradedConnPtr wsConn;
  std::set<std::string> channels;  // under the hub's lock
  lib::log::LoggerPtr logger;
  std::atomic<bool> ended{false};
  // Fires once the client has ended.
  const ClosedSignalPtr closed = std::make_shared<ClosedSignal>();
  // Ends the client through the hub (set once it is adopted); an abrupt end
  // drops the socket at once.
  std::function<void(bool abrupt)> end;

 private:
  void SendLoop();

  mutable std::mutex nameMu_;
  std::string name_;
  const size_t cap_;
  const std::chrono::nanoseconds writeTimeout_;
  std::shared_ptr<Counters> counters_;
  std::mutex qmu_;
  std::condition_variable qcv_;
  struct Outgoing {
    hx::MessagePtr msg;
    std::string topic;  // the event name, or what the reply answers
    bool reply = false;
  };
  Queued Enqueue(Outgoing o);
  std::deque<Outgoing> queue_;
  bool stopped_ = false;
  // Set before the client is shared; joined by the hub.
  std::unique_ptr<LoopThread> sendLoop_;
};

ClientImpl::Queued ClientImpl::Enqueue(Outgoing o) {
  {
    std::lock_guard<std::mutex> lock(qmu_);
    if (stopped_) return Queued::kStopped;
    if (queue_.size() >= cap_) return Queued::kFull;
    queue_.push_back(std::move(o));
  }
  qcv_.notify_one();
  return Queued::kYes;
}

ClientImpl::Queued ClientImpl::Reply(const hx::MessagePtr& m, const std::string& what) {
  return Enqueue({m, what, true});
}

void ClientImpl::Send(const hx::MessagePtr& m, const std::string& topic) {
  if (Enqueue({m, topic, false}) != Queued::kFull) return;
  // A client that does not keep up must not hold up the others.
  logger->Warnf("send queue of client %s full, event %s dropped, ending the client", Name(), topic);
  ++counters_->queueFull;
  if (end) end(true);
}

void ClientImpl::SendLoop() {
  for (;;) {
    Outgoing next;
    {
      std::unique_lock<std::mutex> lock(qmu_);
      qcv_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
      if (stopped_) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // Each client's copy of an event gets its own id and time stamp.
    auto copy = next.reply ? next.msg : next.msg->Clone();
    auto start = std::chrono::steady_clock::now();
    auto sent = halvex4Conn->Send(copy);
    if (!sent) {
      logger->Warnf(next.reply ? "send response failed %v" : "send message failed %v", sent.error());
      if (std::chrono::steady_clock::now() - start >= writeTimeout_) {
        logger->Warnf("write to client %s passed its deadline, ending the client", Name());
        ++counters_->lateWrites;
        if (end) end(true);
        return;
      }
      continue;
    }
    if (!next.reply) logger->Infof("send message %s success", next.topic);
  }
}

class HubImpl final : public EventHub, public std::enable_shared_from_this<HubImpl> {
 public:
  explicit HubImpl(HubOptions o) : options_(std::move(o)), logger_(lib::log::NewForSubModule("halvex4_hub")) {
    if (!options_.clock) options_.clock = lib::SystemClock();
  }

  // A hub that goes ends the clients still connected, as nothing would reach
  // them or report them closed any more, and joins every send loop.
  ~HubImpl() override {
    std::vector<std::shared_ptr<ClientImpl>> open, ended;
    {
      std::unique_lock<std::shared_mutex> lock(lock_);
      open.assign(clients_.begin(), clients_.end());
    }
    {
      std::lock_guard<std::mutex> lock(endingMu_);
      ended.swap(ending_);
    }
    // Their callbacks no longer reach this hub, so each ends here only.
    for (const auto& c : open) {
      if (c->ended.exchange(true)) continue;
      c->Stop();
      lib::IgnoreError(c->halvex4Conn->Close(), "the hub is going");
    }
    auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
    auto join = [&](const std::shared_ptr<ClientImpl>& c) {
      auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
      if (!c->JoinSendLoop(left)) logger_->Warnf("send loop of client %s still running as the hub ends", c->Name());
    };
    for (const auto& c : open) {
      join(c);
      c->closed->Fire();
    }
    for (const auto& c : ended) join(c);
  }

  void Run() override {}

  lib::Result<ClosedSignalPtr> AddNewWs(UpgradedConnPtr ws) override {
    if (!ws) return lib::Fail(lib::NewError("no websocket connection"));
    // Hub clients are local applications only.
    std::string peer = ws->RemoteAddr();
    if (!lib::metadata::IsLoopbackAddress(peer))
      return lib::Fail(lib::Errorf("websocket peer %s is not a loopback address", peer));
    auto c = NewClient(ws);
    // Before anything can end the client, so that its end always finds the loop.
    c->StartSendLoop();
    {
      std::unique_lock<std::shared_mutex> lock(lock_);
      clients_.insert(c);
    }
    std::weak_ptr<HubImpl> weakHub = shared_from_this();
    std::weak_ptr<ClientImpl> weakClient = c;
    c->halvex4Conn->On("request", [weakHub, weakClient](const std::string&, const std::string& id,
                                                        const hx::MessagePtr& m) {
      auto hub = weakHub.lock();
      auto client = weakClient.lock();
      if (hub && client) hub->HandleRequest(client, id, m);
    });
    c->end = [weakHub, weakClient](bool abrupt) {
      auto hub = weakHub.lock();
      auto client = weakClient.lock();
      if (hub && client) hub->EndClient(client, abrupt);
    };
    c->halvex4Conn->SetCloseCallback([end = c->end] { end(false); });
    c->halvex4Conn->SetErrorCallback([end = c->end](const lib::Error&) { end(false); });
    c->halvex4Conn->Start();
    logger_->Infof("add new ws %s success", c->Name());
    return c->closed;
  }

  std::vector<ClientPtr> GetTargetClients(const std::string& name) const override {
    std::shared_lock<std::shared_mutex> lock(lock_);
    std::vector<ClientPtr> out;
    auto it = chanels_.find(name);
    if (it == chanels_.end()) return out;
    out.assign(it->second.begin(), it->second.end());
    return out;
  }

  void BroadcastToTargetClients(const hx::MessagePtr& m, const std::string& name,
                                const std::vector<ClientPtr>& clients) override {
    logger_->Infof("broadcast event %s to %d clients", name, clients.size());
    for (const auto& c : clients) {
      logger_->Debugf("send event %s to client %s", name, c->Name());
      c->Send(m, name);
    }
  }

  void Broadcast(const hx::MessagePtr& m, const std::string& name) override {
    BroadcastToTargetClients(m, name, GetTargetClients(name));
  }

  lib::Error SendMessage(const hx::MessagePtr&, const std::string&) override {
    return lib::NewError("not implemented");
  }

  HubStats Stats() const override { return {counters_->queueFull.load(), counters_->lateWrites.load()}; }

  void HandleRequest(const std::shared_ptr<ClientImpl>& c, const std::string& id, const hx::MessagePtr& m) {
    {
      std::shared_lock<std::shared_mutex> lock(lock_);
      if (!clients_.count(c)) return;
    }
    auto action = m->GetHeader().GetString("action");
    if (!action || *action != "register") return;
    boost::json::value body;
    lib::Error err = m->Unmarshal(&body);
    lib::Result<RegisterParams> params = err ? lib::Result<RegisterParams>(lib::Fail(err)) : ReadRegisterParams(body);
    if (!params) {
      logger_->Warnf("unmarshal register params failed %v", params.error());
      return;
    }
    registerClient(c, params->channels, params->client_name, id);
  }

  void registerClient(const std::shared_ptr<ClientImpl>& c, const std::vector<std::string>& channels,
                      const std::string& name, const std::string& reqId) {
    boost::json::value body = {{"client_name", name}};
    auto reply = hx::NewResponseMessage(reqId, 0, "success", lib::quarn::Value::JSON(body),
                                        c->halvex4Conn->UseCompression());
    if (!reply) {
      logger_->Warnf("send response failed %v", reply.error());
      return;
    }
    ClientImpl::Queued queued;
    {
      std::unique_lock<std::shared_mutex> lock(lock_);
      // The client may have ended since the request was taken: an ended
      // client never goes back into the tables.
      if (!clients_.count(c)) return;
      c->SetName(name);
      for (const auto& ch : channels) {
        c->channels.insert(ch);
        chanels_[ch].insert(c);
      }
      // Queued under the lock, so the reply leaves before any event of the
      // new channels.
      queued = c->Reply(*reply, "register");
    }
    if (queued == ClientImpl::Queued::kFull) {
      logger_->Warnf("send queue of client %s full, reply dropped, ending the client", name);
      ++counters_->queueFull;
      EndClient(c, true);
      return;
    }
    logger_->Infof("register client %s success", name);
  }

  void unregisterClient(const std::shared_ptr<ClientImpl>& c) {
    {
      std::unique_lock<std::shared_mutex> lock(lock_);
      clients_.erase(c);
      for (auto& [name, set] : chanels_) set.erase(c);
    }
    logger_->Infof("unregister client %s success", c->Name());
  }

  // Once per client, whichever end comes first. A client that stalls is
  // dropped without a close frame, which it would not read.
  void EndClient(const std::shared_ptr<ClientImpl>& c, bool abrupt) {
    if (c->ended.exchange(true)) return;
    if (abrupt) c->wsConn->Close();
    unregisterClient(c);
    c->Stop();
    lib::IgnoreError(c->halvex4Conn->Close(), "the connection is ending either way");
    // With the socket closed a write in progress fails at once. An abrupt end
    // may come from a broadcast, which must not wait on this client: its loop
    // is joined later.
    if (!c->JoinSendLoop(abrupt ? std::chrono::nanoseconds(0) : kSendLoopGrace)) {
      std::lock_guard<std::mutex> lock(endingMu_);
      ending_.push_back(c);
    }
    ReapEnded();
    c->closed->Fire();
  }

 private:
  std::shared_ptr<ClientImpl> NewClient(const UpgradedConnPtr& ws) {
    auto q = hx::websocket::NewConn(ws, {.writeTimeout = options_.writeTimeout});
    // Reading starts once the handlers are in place, so an early register is not lost.
    auto conn = hx::NewConn(q, {.StartImmediately = false, .DisableCompression = false, .clock = options_.clock});
    return std::make_shared<ClientImpl>(std::move(conn), ws, options_, counters_);
  }

  // Joins the send loops that have returned since their clients ended.
  void ReapEnded() {
    std::vector<std::shared_ptr<ClientImpl>> ended;
    {
      std::lock_guard<std::mutex> lock(endingMu_);
      ended.swap(ending_);
    }
    std::vector<std::shared_ptr<ClientImpl>> running;
    for (auto& c : ended)
      if (!c->JoinSendLoop(std::chrono::nanoseconds(0))) running.push_back(std::move(c));
    if (running.empty()) return;
    std::lock_guard<std::mutex> lock(endingMu_);
    ending_.insert(ending_.end(), running.begin(), running.end());
  }

  HubOptions options_;
  lib::log::LoggerPtr logger_;
  mutable std::shared_mutex lock_;
  std::set<std::shared_ptr<ClientImpl>> clients_;
  std::map<std::string, std::set<ClientPtr>> chanels_;
  std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
  // Ended clients whose send loop was not joined yet.
  std::mutex endingMu_;
  std::vector<std::shared_ptr<ClientImpl>> ending_;
};

}  // namespace

EventHubPtr NewHub(HubOptions options) {
  lib::halvex4::DEBUG = true;
  return std::make_shared<HubImpl>(std::move(options));
}

}  // namespace pkg::halvex4
