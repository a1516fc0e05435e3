// The inputs of the card enrolment: opening a reading session, and a reader's
// report of a reading.
#pragma once

#include <cstdint>
#include <string>

namespace model::co::nfc_co {

// What opening a reading session takes. DeviceType is "access", "camera",
// "sentrel" or "generic"; RequestOrigin is the actor context's origin.
struct InitNfcEnvParams {
  std::string DeviceID;
  std::string DeviceType;
  std::string ActorID;
  std::string UserID;
  std::string SessionID;
  bool ResetQxCard = false;
  std::string RequestOrigin;
  std::string SiteID;
  std::string NfcToken;
  int32_t NfcTimeout = 0;  // milliseconds

  bool IsCameraEnroll() const { return DeviceType == "camera"; }
  bool IsAccessEnroll() const { return DeviceType == "access"; }
  bool IsGeneric() const { return DeviceType == "generic"; }
};

// A reader's report of a reading for a session.
struct NfcReaderResultParams {
  std::string SessionID;
  std::string CardID;
  std::string NfcID;
  std::string Result;
  std::string Token;  // the card's token in clear: never logged
  std::string QxCardID;
  std::string UserID;
  std::string SysID;
  std::string QxCardPubKey;
  bool NeedProvision = false;

  // The JSON form ("session_id", then each member left out when empty), with
  // the token always left out: the form the report is logged in.
  std::string ForLog() const;
};

}  // namespace model::co::nfc_co
