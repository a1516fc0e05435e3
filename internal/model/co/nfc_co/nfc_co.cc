/*
 * Copies card records member by member between the API's types and the card service's, and builds
 * the generic asset record from a card. Requests go inwards through FromCreateNfcRequest and
 * FromUpdateRequest; stored cards go outwards through FromNfcData or ToUserAsset. The functions
 * share no state and report no errors. Most members are copied as they are, so the places that
 * need care are those that default, convert or leave out a value.
 */
#include "internal/model/co/nfc_co/nfc_co.h"

#include "internal/spec/models/nfc_metadata.h"
#include "lib/records/json.h"

namespace model::co::nfc_co {

using model::bo::nfc_bo::CreateNfcRequest;
using model::bo::nfc_bo::UpdateNfcParams;

CreateNfcRequest FromCreateNfcRequest(const spec::models::CreateNfcRequest& req) {
  CreateNfcRequest out;
  out.NeedProvision = req.NeedProvision;
  out.NfcID = req.NfcID;
  // An absent token and an empty one become the same empty text here, so later code cannot tell
  // them apart.
  out.PlainToken = req.PlainToken.value_or("");
  out.SysID = req.SysID;
  out.Token = req.Token.value_or("");
  out.QxCardID = req.QxCardID;
  out.QxCardPubKey = req.QxCardPubKey;
  out.Alias = req.Alias;
  out.AssetID = req.AssetID;
  out.Source = req.Source;
  out.DeviceId = req.DeviceID;
  // A request with 0 leaves the member absent, while 12 is carried as 12.
  if (req.DisplayID != 0) out.DisplayID = req.DisplayID;
  out.CardFormat = req.CardFormat;
  out.CardNumber = req.CardNumber;
  out.FacilityCode = req.FacilityCode;
  out.RawData = req.RawData;
  return out;
}

// No defaults are filled in, unlike in the create request. A request with only Alias set gives
// parameters in which UserId is still absent, which keeps "not sent" distinct from a sent value.
UpdateNfcParams FromUpdateRequest(const spec::models::UpdateNfcRequest& req) {
  UpdateNfcParams out;
  out.AccDataStatus = req.AccDataStatus;
  out.Alias = req.Alias;
  out.LastActivity = req.LastActivity;
  out.NfcID = req.NfcID;
  out.RestoreToken = req.RestoreToken;
  out.Status = req.Status;
  out.UserId = req.UserID;
  out.UserType = req.UserType;
  out.QxCardPubKey = req.QxCardPubKey;
  out.NeedProvision = req.NeedProvision;
  out.QxCardId = req.QxCardID;
  out.SysId = req.SysID;
  out.NewNFCToken = req.NewNfcToken;
  out.CardFormat = req.CardFormat;
  out.CardNumber = req.CardNumber;
  out.FacilityCode = req.FacilityCode;
  out.RawData = req.RawData;
  return out;
}

spec::models::NfcData FromNfcData(const model::bo::nfc_bo::NfcData& n) {
  spec::models::NfcData out;
  out.UniqueID = n.UniqueId;
  out.AccData = n.AccData;
  out.AccDataStatus = n.AccDataStatus;
  out.Alias = n.Alias;
  out.CreateTime = model::bo::nfc_bo::ApiTime(n.CreateTime);
  out.DisplayID = n.DisplayID;
  // Stays a number of Unix seconds in this form; ToUserAsset turns the same value into a
  // date-time.
  out.LastActivity = n.LastActivity;
  out.NeedProvision = n.NeedProvision;
  out.QxCardPubKey = n.QxCardPubKey;
  out.NfcID = n.NfcID;
  out.PlainToken = n.PlainToken;
  out.RestoreToken = n.RestoreToken;
  out.Status = n.Status;
  out.SysID = n.SysID;
  out.Token = n.Token;
  out.QxCardID = n.QxCardID;
  out.UpdateTime = model::bo::nfc_bo::ApiTime(n.UpdateTime);
  out.UserID = n.UserID;
  out.UserType = n.UserType;
  out.CardFormat = spec::models::CardFormat(n.CardFormat);
  out.CardNumber = n.CardNumber;
  out.FacilityCode = n.FacilityCode;
  out.RawData = n.RawData;
  out.CardType = n.GetCardType();
  // The user object is written only when the card has its user attached; UserID above is copied
  // either way.
  if (n.User) {
    spec::models::UserInfo u;
    u.Avatar = n.User->AvatarRelativePath;
    u.FirstName = n.User->FirstName;
    u.LastName = n.User->LastName;
    u.Name = n.User->Name;
    u.SsoID = n.User->SsoUuid;
    u.UserID = n.User->UserId;
    // The worker id repeats the user id, so both API members hold the same text.
    u.WorkerID = n.User->UserId;
    out.User = std::move(u);
  }
  if (n.Visitor) out.Visitor = *n.Visitor;
  return out;
}

// The zero date-time stands for "no activity"; converting 0 directly would show 1 January 1970
// instead.
lib::records::DateTime nfcUnixToStrfmtDateTime(int64_t seconds) {
  return seconds <= 0 ? lib::records::DateTime() : lib::records::DateTime::FromUnix(seconds);
}

// The owner becomes the subject, by id and type. The card format, card number, facility code and
// raw data are not carried, neither in the record nor in its metadata.
spec::models::UserAsset ToUserAsset(const model::bo::nfc_bo::NfcData& n) {
  spec::models::UserAsset a;
  a.UniqueID = n.UniqueId;
  a.SubjectID = n.UserID;
  a.SubjectType = n.UserType;
  a.Type = spec::models::UserAssetType("nfc");
  a.CreatedAt = lib::records::DateTime::FromTimePoint(n.CreateTime);
  a.UpdatedAt = lib::records::DateTime::FromTimePoint(n.UpdateTime);
  a.Value = n.PlainToken;
  a.Token = n.Token;
  a.LastActivityTime = nfcUnixToStrfmtDateTime(n.LastActivity);
  spec::models::NfcMetadata m;
  m.Token = n.Token;
  m.Status = n.Status;
  m.AccData = n.AccData;
  m.AccDataStatus = n.AccDataStatus;
  m.Alias = n.Alias;
  m.SysID = n.SysID;
  m.QxCardID = n.QxCardID;
  m.NfcID = n.NfcID;
  m.DisplayID = n.DisplayID;
  m.PlainToken = n.PlainToken;
  m.NeedProvision = n.NeedProvision;
  m.QxCardPubKey = n.QxCardPubKey;
  // The metadata member takes a generic JSON value, so the typed record is written as text and
  // parsed back. If either step fails, Metadata keeps its default and the asset is still returned.
  if (auto text = m.MarshalBinary())
    if (auto v = lib::records::ParseJSON(*text)) a.Metadata = std::move(*v);
  return a;
}

}  // namespace model::co::nfc_co
