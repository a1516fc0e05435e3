/*
 * Keeps reading sessions in a map by id, shared between threads: lookups take the lock shared,
 * changes take it alone. A change never touches a filed session but puts an altered copy in its
 * place, so a pointer fetched earlier keeps its old values.
 */
#include "internal/service/nfc_service/reading_sessions.h"

#include <mutex>

#include "lib/utils/utils.h"

namespace service::nfc_service {

using model::bo::nfc_bo::ReadingNfcSession;

lib::Result<ReadingNfcSessionPtr> ReadingNfcSessions::createSession(const std::string& deviceId,
                                                                    const std::string& wantedId,
                                                                    const std::string& siteId) {
  std::string id = wantedId;
  if (id.empty()) {
    auto fresh = lib::utils::NewUUID();
    // Returns before the map is touched, so the device's earlier session survives.
    if (!fresh) return lib::Fail(fresh.error());
    id = std::move(*fresh);
  }
  auto s = std::make_shared<ReadingNfcSession>();
  s->SessionId = id;
  s->DeviceId = deviceId;
  s->SiteId = siteId;
  ReadingNfcSessionPtr filed = std::move(s);
  // Removal and filing share one lock, so no reader finds the device without a session in between.
  std::unique_lock lock(mutex);
  for (auto it = sessions.begin(); it != sessions.end();) {
    if (it->second->DeviceId == deviceId && it->second->SiteId == siteId)
      it = sessions.erase(it);
    else
      ++it;
  }
  sessions[id] = filed;
  return filed;
}

// Unlike createSession, this removes no other session, and one session may be filed under several
// ids.
void ReadingNfcSessions::CreaateSessionGeneric(const std::string& id, ReadingNfcSessionPtr session) {
  std::unique_lock lock(mutex);
  sessions[id] = std::move(session);
}

void ReadingNfcSessions::DeleteSession(const std::string& id) {
  std::unique_lock lock(mutex);
  sessions.erase(id);
}

ReadingNfcSessionPtr ReadingNfcSessions::GetSession(const std::string& id) const {
  std::shared_lock lock(mutex);
  auto it = sessions.find(id);
  return it == sessions.end() ? nullptr : it->second;
}

ReadingNfcSessionPtr ReadingNfcSessions::UpdateSession(const std::string& id,
                                                       const std::function<void(ReadingNfcSession&)>& change) {
  std::unique_lock lock(mutex);
  auto it = sessions.find(id);
  if (it == sessions.end()) return nullptr;
  const ReadingNfcSessionPtr old = it->second;
  auto copy = std::make_shared<ReadingNfcSession>(*old);
  // Runs under the exclusive lock, so the callback must not call back into this object.
  change(*copy);
  ReadingNfcSessionPtr updated = std::move(copy);
  // Replaces the session under each id that shares it, or those ids would drift apart.
  for (auto& [key, held] : sessions)
    if (held == old) held = updated;
  return updated;
}

size_t ReadingNfcSessions::Size() const {
  std::shared_lock lock(mutex);
  return sessions.size();
}

}  // namespace service::nfc_service
