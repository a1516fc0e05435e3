// The records of a card reading session: the session as the session table
// holds it, the outcome a reader reported, and a session as the camera
// application reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/model/bo/nfc_bo/nfc_bo.h"

namespace model::bo::nfc_bo {

inline constexpr char kCardTypeQx[] = "qx_card";
inline constexpr char kCardTypeId[] = "id_card";

// The outcome of one reading.
struct ReadingNfcResult {
  std::string CardId;
  std::string NfcId;
  std::string PlainToken;    // as the reader reported it: never logged in clear
  std::string EncryptToken;  // the stored form of the token
  std::string QXCardId;
  std::optional<UserNfc> NFC;  // absent for a failed reading
  std::string Result;          // "success", "provision_failed" or the reader's own text
  std::optional<std::string> HotelAccessData;
  std::optional<int32_t> LockPolicyVersion;
  std::string UserId;
  bool FirstEnroll = false;  // the card was not stored yet when the reading arrived
  std::string SiteID;        // the session's site, filled in when the result is read

  std::string GetCardType() const { return QXCardId.empty() ? kCardTypeId : kCardTypeQx; }
  friend bool operator==(const ReadingNfcResult&, const ReadingNfcResult&) = default;
};

// One open reading session.
struct ReadingNfcSession {
  std::string Source;  // "sentrel" or "vyrne" for a device served by a back end; else empty
  std::string SessionId;
  std::string DeviceId;
  std::string DeviceType;  // "camera" for camera sessions, else empty
  std::string ActorId;
  std::string SiteId;
  std::optional<ReadingNfcResult> Result;  // absent until a reader reported

  friend bool operator==(const ReadingNfcSession&, const ReadingNfcSession&) = default;
};

// A card session as the camera application reports it.
struct NfcSession {
  std::string CardV2PubKey;
  std::string DeviceMac;
  std::string NfcID;
  std::string Result;
  std::string SessionID;
  std::string SysID;
  std::string Token;
  std::string QxCardID;

  friend bool operator==(const NfcSession&, const NfcSession&) = default;
};

}  // namespace model::bo::nfc_bo
