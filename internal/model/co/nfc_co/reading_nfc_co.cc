/*
 * Writes a reader's report as JSON for the log, with the session id first and the other members
 * only when they hold something.
 */
#include "internal/model/co/nfc_co/reading_nfc_co.h"

#include <string_view>

#include "lib/records/json.h"

namespace model::co::nfc_co {

std::string NfcReaderResultParams::ForLog() const {
  lib::records::JsonWriter w;
  w.BeginObject();
  w.Key("session_id");
  w.String(SessionID);
  auto put = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    w.Key(key);
    w.String(v);
  };
  put("card_id", CardID);
  put("nfc_id", NfcID);
  put("result", Result);
  put("qx_card_id", QxCardID);
  put("user_id", UserID);
  put("sys_id", SysID);
  put("qx_card_pub_key", QxCardPubKey);
  if (NeedProvision) {
    w.Key("need_provision");
    w.Bool(true);
  }
  w.EndObject();
  auto text = w.Finish();
  // If the writer fails, its error text is returned in place of the JSON.
  return text ? *text : text.error().Text();
}

}  // namespace model::co::nfc_co
