// The client of the face engine's socket: one stream connection, calls
// numbered by sequence, several outstanding at once, answers matched by their
// number. A broken connection fails every outstanding call with the
// transport's error and stays broken; its owner drops it and dials anew.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/service/face_service/face_wire.h"
#include "lib/context.h"
#include "lib/result.h"

namespace service::face_service {

// One call on its way: Done() is cancelled when the answer or the failure is
// in, so a waiter can sleep on it.
class PendingCall {
 public:
  explicit PendingCall(const lib::Context& parent);
  ~PendingCall();
  const lib::Context& Done() const { return ctx_; }
  bool Finished() const;
  // The answer once Finished; the first Finish wins.
  lib::Result<EngineReply> Result() const;
  void Finish(lib::Result<EngineReply> result);
  uint64_t seq = 0;  // set by the client that sends it

 private:
  mutable std::mutex mu_;
  bool finished_ = false;
  lib::Result<EngineReply> result_;
  lib::Context ctx_;
  lib::CancelFunc cancel_;
};
using PendingCallPtr = std::shared_ptr<PendingCall>;

class EngineClient {
 public:
  // Connects to the unix socket at path; an error when nothing accepts.
  static lib::Result<std::shared_ptr<EngineClient>> Dial(const std::string& path, WireCodecPtr codec);
  ~EngineClient();  // fails what is outstanding and ends the reader
  EngineClient(const EngineClient&) = delete;
  EngineClient& operator=(const EngineClient&) = delete;

  // Sends the call. The answer arrives on the handle; a failed write, or a
  // client already broken, finishes it with that error at once.
  PendingCallPtr Go(const lib::Context& ctx, const std::string& method, const FetchFaceFeatureRequest& request);
  // Forgets a call whose caller stopped waiting: it no longer counts as
  // outstanding, and a late answer is dropped.
  void Abandon(const PendingCallPtr& call);
  // Fails every outstanding call with err and breaks the connection.
  void Close(const lib::Error& err);
  bool Broken() const { return broken_.load(); }
  size_t Outstanding() const;

 private:
  EngineClient(int fd, WireCodecPtr codec);
  void ReadLoop();
  void Break(const lib::Error& err);

  const int fd_;
  const WireCodecPtr codec_;
  std::mutex writeMu_;
  mutable std::mutex mu_;
  uint64_t nextSeq_ = 1;
  std::map<uint64_t, PendingCallPtr> pending_;
  lib::Error brokenBy_;
  std::atomic<bool> broken_{false};
  std::thread reader_;
};
using EngineClientPtr = std::shared_ptr<EngineClient>;

}  // namespace service::face_service
