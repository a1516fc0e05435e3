/*
 * Adapts an upgraded websocket to the byte stream that a quarn frame connection runs on. The first
 * Read starts a reader thread, which feeds the payloads of binary messages into a buffer reader
 * that Read takes its bytes from, while Write sends its bytes directly as one binary message. Read
 * errors are reported to the owner by the reader thread, and closing from either side ends in
 * CloseSequence.
 */
#include "lib/halvex4/websocket/websocket.h"

#include <atomic>
#include <mutex>

#include "lib/close/close.h"
#include "lib/quarn/io/buffer_reader.h"
#include "lib/utils/executor.h"

namespace lib::halvex4::websocket {

namespace {

using lib::close::ErrClosed;

class websocketConn final : public quarn::Stream,
                            public lib::close::CloserImpl,
                            public std::enable_shared_from_this<websocketConn> {
 public:
  websocketConn(UpgradedConnPtr ws, Options o)
      : l_(quarn::NewLogger("websocketConn")), ws_(std::move(ws)), o_(o), bufferReader_(quarn::io::NewBufferReader()) {
    SetCloseHandler([this] { return CloseSequence(); });
  }

  void StartReading() {
    // The thread holds a shared reference, so the object outlives ReadLoop even if the owner lets
    // go. This needs an object already owned by a shared_ptr, so it cannot be done in the
    // constructor.
    utils::SafeThread("halvex4/websocket", [self = shared_from_this()] { self->ReadLoop(); });
  }

  Result<size_t> Read(char* p, size_t n) override {
    if (IsClosed()) return Fail(ErrClosed());
    // Reading the socket starts with the first read, once the owner listens:
    // a peer that is gone at once is then reported to someone.
    std::call_once(started_, [this] { StartReading(); });
    return bufferReader_->Read(p, n);
  }

  lib::Error Write(std::string_view data) override {
    if (IsClosed()) return ErrClosed();
    auto deadline = o_.writeTimeout.count() > 0
                        ? std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(o_.writeTimeout)
                        : UpgradedConn::Deadline::max();
    if (auto err = ws_->WriteBinary(std::string(data), deadline)) {
      l_->Warnf("write message failed %v", err);
      return err;
    }
    return {};
  }

  lib::Error Close() override { return CloserImpl::Close(); }

 private:
  void ReadLoop() {
    while (!IsClosed()) {
      auto m = ws_->ReadMessage();
      // ReadMessage blocks, so Close may have run meanwhile; the error it then gives is expected
      // and is not reported.
      if (IsClosed()) return;
      // Only code 1000 counts as an orderly end. Code 1001, for example, falls to the next branch
      // and is reported as "websocket: close 1001".
      if (m && m->kind == WsMessage::Kind::kClose && m->closeCode == 1000) {
        l_->Infof("receive normal close message");
        peerClosed_ = true;  // the close frame was answered already
        IgnoreError(Close(), "the close event tells the owner");
        return;
      }
      if (!m || m->kind == WsMessage::Kind::kClose) {
        auto err = m ? Errorf("websocket: close %d", m->closeCode) : m.error();
        l_->Warnf("read message failed %v", err);
        Report(err);
        return;
      }
      if (m->kind == WsMessage::Kind::kText) {
        l_->Warnf("received text message, ignore %v bytes", m->data.size());
        continue;
      }
      if (auto err = bufferReader_->Feed(m->data)) {
        if (IsClosed()) return;
        l_->Warnf("feed failed %v", err);
        Report(err);
        return;
      }
    }
  }

  lib::Error CloseSequence() {
    l_->Infof("close");
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(o_.closeTimeout);
    // The close frame must go first, since ws_->Close drops the connection at once.
    if (auto err = ws_->WriteClose(1000, "", deadline)) {
      if (!peerClosed_) l_->Warnf("send close message failed %v", err);
    }
    ws_->Close();
    if (auto err = bufferReader_->Close()) l_->Warnf("close buff reader failed %v", err);
    return {};
  }

  quarn::LoggerPtr l_;
  UpgradedConnPtr ws_;
  const Options o_;
  quarn::io::BufferReaderPtr bufferReader_;
  // Set by the reader before it calls Close, so that CloseSequence does not warn when its own
  // close frame fails.
  std::atomic<bool> peerClosed_{false};
  std::once_flag started_;
};

}  // namespace

quarn::ConnPtr NewConn(UpgradedConnPtr ws, Options options) {
  auto c = std::make_shared<websocketConn>(std::move(ws), options);
  return quarn::NewConnSize(c, 4096);
}

}  // namespace lib::halvex4::websocket
