// The supervisor of the face-recognition engine: starts it as a child on
// first need, reaches it over its unix socket, stops it when idle, kills an
// engine left from an earlier run, and replaces one that stops answering.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/service/face_service/face_wire.h"
#include "lib/clock.h"
#include "lib/context.h"
#include "lib/result.h"

namespace wrapper::prop {
class Props;
}

namespace service::face_service {

class FaceProcess {
 public:
  virtual ~FaceProcess() = default;
  // Ensures the engine runs and asks it for the features of a photo. An
  // engine error report comes back translated (MappErr); a transport error
  // as it is; no answer within the call deadline is
  // CODE_FACE_LOAD_SDK_INIT_FAILED and the engine is replaced.
  virtual lib::Result<std::vector<FetchFaceFeatureResponse>> fetchFaceFeature(const lib::Context& ctx,
                                                                              const FetchFaceFeatureRequest& req) = 0;
  // As fetchFaceFeature; success means the photo passed the quality check.
  virtual lib::Error imageQualityDetection(const lib::Context& ctx, const ImageQualityDetectionRequest& req) = 0;
  // 1 running and in use, 2 running and idle, 3 not running.
  virtual int getState() = 0;
  // The running engine's process id, 0 when none runs.
  virtual int64_t getPidId() = 0;
};
using FaceProcessPtr = std::shared_ptr<FaceProcess>;

struct FaceProcessOptions {
  // The engine's memory limit, dial tries and executable
  // (face.process.memory_limit, face.process.connect_retries,
  // face.process.exec) and path.workspace are read at every start; null:
  // the process-wide properties.
  std::shared_ptr<const wrapper::prop::Props> props;
  // Empty: <path.workspace>/face_chlid_process, created 0700.
  std::string workingDirectory;
  std::string socketName = "face_sdk.sock";
  std::string lockName = "face.lock";
  std::chrono::nanoseconds idleTick = std::chrono::seconds(60);
  // The idle limit after a start, doubled by each call up to the most.
  std::chrono::nanoseconds idleLimit = std::chrono::seconds(60);
  std::chrono::nanoseconds maxIdleLimit = std::chrono::seconds(480);
  // How long a call waits for its answer.
  std::chrono::nanoseconds callDeadline = std::chrono::seconds(60);
  // The pause after a failed dial, and between the probes of a killed orphan.
  std::chrono::nanoseconds pause = std::chrono::seconds(1);
  lib::ClockPtr clock;      // null: the system clock
  lib::SleeperPtr sleeper;  // the pauses; null: real sleeps
  lib::SleeperPtr waits;    // the idle ticker's waits and the call deadline; null: real sleeps
  WireCodecPtr codec;       // null: the JSON encoding
};

// No engine is started here. Destroying the supervisor stops its ticker and
// output readers; the engine itself outlives it, and the next run's first
// start kills it through "face.lock".
FaceProcessPtr NewFaceProcess(FaceProcessOptions options = {});

}  // namespace service::face_service
