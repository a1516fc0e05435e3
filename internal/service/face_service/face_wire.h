// The face engine's calls and replies, and the encoding they travel in on the
// engine's socket. The supervisor and the stand-in engine see only WireCodec,
// so another encoding can replace the JSON one without touching either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace service::face_service {

inline constexpr char kFetchFaceFeatureMethod[] = "FaceAPI.FetchFaceFeature";
inline constexpr char kImageQualityDetectionMethod[] = "FaceAPI.ImageQualityDetection";

// SDK numbers the engine knows.
inline constexpr int64_t kInHouseSDK = 1;
inline constexpr int64_t kConsoleSDK = 2;

struct FetchFaceFeatureRequest {
  std::string ImagePath;  // absolute; the engine reads the photo itself
  std::vector<int64_t> TargetSDK;
  std::string Config;
  bool operator==(const FetchFaceFeatureRequest&) const = default;
};
using ImageQualityDetectionRequest = FetchFaceFeatureRequest;

struct FetchFaceFeatureResponse {
  std::string Feature;  // raw bytes
  int64_t SDK = 0;
  bool operator==(const FetchFaceFeatureResponse&) const = default;
};

struct FetchFeatureReply {
  std::vector<FetchFaceFeatureResponse> Feature;
  bool operator==(const FetchFeatureReply&) const = default;
};

// The Feature bytes of the first response of that SDK; "feature not found"
// when there is none.
lib::Result<std::string> GetFeature(const FetchFeatureReply& reply, int64_t sdk);

// A call as sent: the header (method, sequence number) and the request.
struct EngineCall {
  std::string ServiceMethod;
  uint64_t Seq = 0;
  FetchFaceFeatureRequest Request;
  bool operator==(const EngineCall&) const = default;
};

// A reply as received: the header (method, sequence number, error text) and
// the reply record, which is not used when Error is not empty.
struct EngineReply {
  std::string ServiceMethod;
  uint64_t Seq = 0;
  std::string Error;
  FetchFeatureReply Reply;
  bool operator==(const EngineReply&) const = default;
};

// Reads the messages of one direction of a stream from bytes as they arrive.
// An error means the stream is broken: nothing after it can be read, and
// every later Next answers an error too.
template <class Message>
class MessageDecoder {
 public:
  virtual ~MessageDecoder() = default;
  virtual void Append(std::string_view bytes) = 0;
  // The next whole message; nothing while more bytes are needed.
  virtual lib::Result<std::optional<Message>> Next() = 0;
};
using ReplyDecoder = MessageDecoder<EngineReply>;
using CallDecoder = MessageDecoder<EngineCall>;

class WireCodec {
 public:
  virtual ~WireCodec() = default;
  virtual std::string EncodeCall(const EngineCall& call) const = 0;
  virtual std::string EncodeReply(const EngineReply& reply) const = 0;
  // The client's side reads replies, the engine's side reads calls.
  virtual std::unique_ptr<ReplyDecoder> NewReplyDecoder() const = 0;
  virtual std::unique_ptr<CallDecoder> NewCallDecoder() const = 0;
};
using WireCodecPtr = std::shared_ptr<const WireCodec>;

// The largest frame payload either side accepts.
inline constexpr size_t kMaxFrameBytes = 16u << 20;

// Frames: a 4-byte big-endian length, then that many bytes. A length above
// the cap breaks the stream before any of the payload is buffered.
class FrameReader {
 public:
  explicit FrameReader(size_t maxFrame = kMaxFrameBytes) : max_(maxFrame) {}
  void Append(std::string_view bytes);
  // The next whole payload; nothing while more bytes are needed.
  lib::Result<std::optional<std::string>> Next();

 private:
  size_t max_;
  std::string buf_;
  size_t pos_ = 0;
  lib::Error broken_;
};
// The frame of a payload.
void AppendFrame(std::string& out, std::string_view payload);

// Each message is two frames, each a JSON object: a call is
// {"ServiceMethod","Seq"} then {"ImagePath","TargetSDK","Config"}; a reply is
// {"ServiceMethod","Seq","Error"} then {"Feature":[{"Feature": Base64,"SDK": n}]},
// or {} when it holds no feature.
WireCodecPtr NewJsonWireCodec();

}  // namespace service::face_service
