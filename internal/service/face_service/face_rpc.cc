/*
 * Go enters each call in pending_ under mu_ and then writes it; the reader thread takes it out
 * when its answer arrives and finishes it. A failed write, a failed read and Close all meet in
 * Break, which empties pending_ and fails what was there. mu_ guards that table and the recorded
 * error, while writeMu_ only keeps writers apart, so answers are still matched while a sender
 * blocks.
 */
#include "internal/service/face_service/face_rpc.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/format.h"
#include "lib/utils/executor.h"

namespace service::face_service {

// result_ starts as an error, so reading Result() too early gives a failure. ctx_ derives from the
// caller's context, so a waiter woken through Done() must ask Finished() whether an answer came.
PendingCall::PendingCall(const lib::Context& parent) : result_(lib::Fail(lib::NewError("face engine call pending"))) {
  auto [ctx, cancel] = parent.WithCancel();
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

PendingCall::~PendingCall() { cancel_(); }

bool PendingCall::Finished() const {
  std::lock_guard<std::mutex> lock(mu_);
  return finished_;
}

lib::Result<EngineReply> PendingCall::Result() const {
  std::lock_guard<std::mutex> lock(mu_);
  return result_;
}

void PendingCall::Finish(lib::Result<EngineReply> result) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (finished_) return;
    finished_ = true;
    result_ = std::move(result);
  }
  // Cancelled after the result is stored and the lock released, so a woken waiter finds finished_
  // set and mu_ free.
  cancel_();
}

lib::Result<std::shared_ptr<EngineClient>> EngineClient::Dial(const std::string& path, WireCodecPtr codec) {
  sockaddr_un addr{};
  // The copy below includes the terminating NUL: with Linux's 108-byte sun_path, a path of 107
  // bytes fits and one of 108 is refused.
  if (path.size() >= sizeof addr.sun_path) return lib::Fail(lib::Errorf("dial unix %s: socket path too long", path));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return lib::Fail(lib::Errorf("dial unix %s: %s", path, std::strerror(errno)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Formatted before close, which may overwrite errno.
    auto err = lib::Errorf("dial unix %s: %s", path, std::strerror(errno));
    ::close(fd);
    return lib::Fail(err);
  }
  return std::shared_ptr<EngineClient>(new EngineClient(fd, std::move(codec)));
}

EngineClient::EngineClient(int fd, WireCodecPtr codec) : fd_(fd), codec_(std::move(codec)) {
  reader_ = lib::utils::StartSafeThread("face_process/rpc", [this] { ReadLoop(); });
}

EngineClient::~EngineClient() {
  Close(lib::NewError("face engine connection closed"));
  // Close has woken the blocked read. Joining before the descriptor is closed keeps the reader off
  // a number the process may already have reused.
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
}

size_t EngineClient::Outstanding() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_.size();
}

PendingCallPtr EngineClient::Go(const lib::Context& ctx, const std::string& method,
                                const FetchFaceFeatureRequest& request) {
  auto call = std::make_shared<PendingCall>(ctx);
  uint64_t seq;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Checked under the lock that Break takes: a call either sees the error here or is in pending_
    // for Break to fail. It is entered before the write because its answer may arrive before send
    // returns.
    if (brokenBy_) {
      auto err = brokenBy_;
      call->Finish(lib::Fail(err));
      return call;
    }
    seq = nextSeq_++;
    call->seq = seq;
    pending_[seq] = call;
  }
  const std::string bytes = codec_->EncodeCall({method, seq, request});
  // Held over the whole loop, since send may take only part of a frame and another call's bytes
  // must not land in between.
  std::lock_guard<std::mutex> lock(writeMu_);
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL: an engine that went away is an error here, never SIGPIPE.
    ssize_t w = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      Break(lib::Errorf("write to face engine: %s", std::strerror(errno)));
      break;
    }
    off += static_cast<size_t>(w);
  }
  return call;
}

void EngineClient::Abandon(const PendingCallPtr& call) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = pending_.find(call->seq);
  // A call refused by a broken client keeps seq 0, and numbering starts at 1, so it matches
  // nothing here.
  if (it != pending_.end() && it->second == call) pending_.erase(it);
}

void EngineClient::Close(const lib::Error& err) {
  Break(err);
  ::shutdown(fd_, SHUT_RDWR);
}

void EngineClient::Break(const lib::Error& err) {
  std::map<uint64_t, PendingCallPtr> failed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!brokenBy_) brokenBy_ = err;
    broken_ = true;
    // Swapped out so that Finish runs without mu_, which Abandon also needs. Go adds nothing once
    // brokenBy_ is set, so a second Break finds the table empty.
    failed.swap(pending_);
  }
  for (auto& [seq, call] : failed) call->Finish(lib::Fail(err));
}

void EngineClient::ReadLoop() {
  auto decoder = codec_->NewReplyDecoder();
  std::vector<char> buf(64 * 1024);
  lib::Error end;
  while (!end) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      end = lib::Errorf("read from face engine: %s", std::strerror(errno));
      break;
    }
    if (n == 0) {
      end = lib::NewError("face engine connection closed");
      break;
    }
    decoder->Append(std::string_view(buf.data(), static_cast<size_t>(n)));
    // One read may bring part of a reply or several, so the decoder is drained before the next
    // read.
    while (true) {
      auto m = decoder->Next();
      if (!m) {
        // The break leaves only the inner loop; the error now in end stops the outer one.
        end = m.error();
        break;
      }
      if (!*m) break;
      PendingCallPtr call;
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = pending_.find((*m)->Seq);
        if (it == pending_.end()) continue;  // an answer to a call given up
        call = std::move(it->second);
        pending_.erase(it);
      }
      call->Finish(std::move(**m));
    }
  }
  // Shut down as well, so the engine sees the end of a stream it broke.
  Close(end);
}

}  // namespace service::face_service
