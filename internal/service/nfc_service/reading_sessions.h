// The table of open card reading sessions, shared by the enrolment commands
// and the Vyrne card back end. Sessions are immutable snapshots: a change
// stores a new copy under the table's write lock, so a reader holding a
// snapshot never sees a half-made change.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "internal/model/bo/nfc_bo/reading_nfc.h"
#include "lib/result.h"

namespace service::nfc_service {

using ReadingNfcSessionPtr = std::shared_ptr<const model::bo::nfc_bo::ReadingNfcSession>;

class ReadingNfcSessions {
 public:
  // Removes every session of that device and site, then files a new one
  // holding only its id, the device and the site, under wantedId (a new UUID
  // when empty). A failing random source is the error and nothing changes.
  lib::Result<ReadingNfcSessionPtr> createSession(const std::string& deviceId, const std::string& wantedId,
                                                  const std::string& siteId);
  lib::Result<ReadingNfcSessionPtr> CreateSession(const std::string& deviceId, const std::string& siteId) {
    return createSession(deviceId, "", siteId);
  }
  // Files session under id as well, replacing an entry of that id; nothing
  // else is removed.
  void CreaateSessionGeneric(const std::string& id, ReadingNfcSessionPtr session);
  // An unknown id is no error.
  void DeleteSession(const std::string& id);
  // The snapshot filed under id; null when none.
  ReadingNfcSessionPtr GetSession(const std::string& id) const;
  // Applies change to a copy of the session filed under id and files the copy
  // in place of every entry that held that session (a session filed under
  // two ids stays one). The new snapshot; null when no session has that id.
  // change runs under the write lock: it must not block.
  ReadingNfcSessionPtr UpdateSession(const std::string& id,
                                     const std::function<void(model::bo::nfc_bo::ReadingNfcSession&)>& change);
  size_t Size() const;

 private:
  mutable std::shared_mutex mutex;
  std::map<std::string, ReadingNfcSessionPtr> sessions;
};
using ReadingNfcSessionsPtr = std::shared_ptr<ReadingNfcSessions>;

inline ReadingNfcSessionsPtr NewReadingNfcSessions() { return std::make_shared<ReadingNfcSessions>(); }

}  // namespace service::nfc_service
