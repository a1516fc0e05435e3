// Register sessions: kept in memory for five minutes after their last write,
// announced on every update.
#include "internal/event/models/topic.h"
#include "internal/event/pub/pub.h"
#include "internal/service/brellin_service/api/vyrne_device_api.h"
#include "internal/service/face_service/face_service_impl.h"
#include "lib/records/json.h"
#include "lib/utils/utils.h"

namespace service::face_service {

namespace bo = model::bo::face_bo;

// Built on first use, which C++ makes thread-safe for local statics, and returned by reference, so
// callers share one error to match with lib::Is.
const lib::Error& ErrSessionNotFound() {
  static const lib::Error e = lib::NewError("session not found");
  return e;
}

// The caller gets a copy: later updates change the cached session only and are seen by reading it
// again by its id. If no id can be made, nothing is stored.
lib::Result<bo::FaceRegisterSession> FaceServiceImpl::CreateFaceRegisterSession(const lib::Context&,
                                                                                const std::string& userId,
                                                                                const std::string& userType) {
  auto id = lib::utils::NewUUID();
  if (!id) return lib::Fail(id.error());
  bo::FaceRegisterSession s;
  s.SessionId = std::move(*id);
  s.UserId = userId;
  s.UserType = userType;
  faceRegisterSessions_.Set(s.SessionId, s);
  return s;
}

// An expired session and an id that never existed give the same error.
lib::Result<bo::FaceRegisterSession> FaceServiceImpl::GetFaceRegisterSession(const lib::Context&,
                                                                             const std::string& sessionId) {
  auto s = faceRegisterSessions_.Get(sessionId);
  if (!s) return lib::Fail(ErrSessionNotFound());
  return std::move(*s);
}

// Success means the session was stored, not that the event arrived: sending failures are only
// logged.
lib::Error FaceServiceImpl::UpdateFaceRegisterSession(const lib::Context& ctx, const std::string& sessionId,
                                                      const bo::FaceRegisterUpdate& update) {
  // Read, change a copy, write back: the register thread is the one writer.
  auto s = faceRegisterSessions_.Get(sessionId);
  if (!s) return ErrSessionNotFound();
  // Unset fields keep their stored value, so a later update without a face id does not lose the
  // one set before.
  if (update.FaceId) s->FaceId = *update.FaceId;
  if (update.Status) s->Status = *update.Status;
  if (update.Error) s->Error = *update.Error;
  // Stored before it is announced, so a listener that reads the session on the event finds the new
  // state. The write also restarts the five minutes, even for an update with no field set.
  faceRegisterSessions_.Set(sessionId, *s);
  SendFaceRegisterSessionEvent(ctx, *s);
  return {};
}

void FaceServiceImpl::DeleteFaceRegisterSession(const lib::Context&, const std::string& sessionId) {
  faceRegisterSessions_.Delete(sessionId);
}

// The mode picks one channel, publisher or hub, never both.
void FaceServiceImpl::SendFaceRegisterSessionEvent(const lib::Context& ctx, const bo::FaceRegisterSession& session) {
  const bo::FaceRegisterSessionEvent event = session.ToEvent();
  if (!isBrellinMode_) {
    if (eventPub_)
      lib::IgnoreError(eventPub_->Pub(ctx, event::models::kTopicFaceRegisterSessionUpdate, event),
                       "the publisher logs its failures");
    return;
  }
  if (!vyrneReportAPI_) {
    l_->Warnf("Brellin mode enabled but vyrneReportAPI is nil, result not reported");
    return;
  }
  auto text = event.MarshalJSON();
  // The client takes a parsed document, so the event goes through its JSON text. A marshalling
  // failure is carried over as a failed result, and one check covers both.
  auto doc = text ? lib::records::ParseJSON(*text) : lib::Result<lib::records::JsonValue>(lib::Fail(text.error()));
  if (!doc) {
    l_->Warnf("Failed to report face session result to VYRNE: %v", doc.error());
    return;
  }
  if (auto err = vyrneReportAPI_->PostFaceSessionEvent(ctx, *doc))
    l_->Warnf("Failed to report face session result to VYRNE: %v", err);
}

}  // namespace service::face_service
