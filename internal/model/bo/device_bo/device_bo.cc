/*
 * Converts device, e-mail, push and invitation records between JSON and structs. The readers share
 * one pattern: null succeeds and changes nothing, a value that is not an object fails, then
 * members are read in turn and the first error ends the read. A failed read can therefore leave a
 * record partly filled. The writers emit keys in a fixed order and choose per field between
 * leaving out an empty value, writing it as it is, and writing null. A Device pulls in its
 * settings and images as nested values but spreads its site over its own top level.
 */
#include "internal/model/bo/device_bo/device_bo.h"

#include "internal/model/bo/json_fields.h"

namespace model::bo::device_bo {

using namespace model::bo::fields;

// Null returns before the object check, so the setting keeps what it held. The type check gets the
// caller's position in where, while the members are read under the record name in r. The last
// Member call is returned directly, so its result is the result of the whole read.
lib::Error DeviceConfig::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "device_bo.DeviceConfig")) return err;
  const char* r = "DeviceConfig";
  if (auto e = Member(v, r, "device_id", DeviceId)) return e;
  if (auto e = Member(v, r, "key", Key)) return e;
  if (auto e = Member(v, r, "value", Value)) return e;
  if (auto e = Member(v, r, "tag", Tag)) return e;
  if (auto e = Member(v, r, "name", Name)) return e;
  return Member(v, r, "source", Source);
}

// Key and value are written even when empty, so a setting with a blank value still shows as
// {"key":"a","value":""}.
void DeviceConfig::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  PutUnlessEmpty(w, "device_id", DeviceId);
  Put(w, "key", Key);
  Put(w, "value", Value);
  PutUnlessEmpty(w, "tag", Tag);
  PutUnlessEmpty(w, "name", Name);
  PutUnlessEmpty(w, "source", Source);
  w.EndObject();
}

// Scans from the front, so a later duplicate of a key stays hidden behind the first. The pointer
// refers into this list and is invalid once the list is destroyed or its elements move, for
// example when an append reallocates.
const DeviceConfig* DeviceConfigs::GetConfigByKey(std::string_view key) const {
  for (const auto& c : *this)
    if (c.Key == key) return &c;
  return nullptr;
}

// The base-class reference presents the list to the library as a plain vector. Passing *this could
// select the handling for types with their own ReadJSON and lead back into this method without
// end.
lib::Error DeviceConfigs::ReadJSON(const JsonValue& v, const FieldRef& where) {
  std::vector<DeviceConfig>& list = *this;
  return lib::records::Read(v, list, where);
}

// Uses the same plain vector view as ReadJSON, for the same reason.
void DeviceConfigs::WriteJSON(JsonWriter& w) const {
  const std::vector<DeviceConfig>& list = *this;
  lib::records::Write(w, list);
}

lib::Error Images::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "device_bo.Images")) return err;
  const char* r = "Images";
  if (auto e = Member(v, r, "xs", Xs)) return e;
  if (auto e = Member(v, r, "s", S)) return e;
  if (auto e = Member(v, r, "m", M)) return e;
  if (auto e = Member(v, r, "l", L)) return e;
  if (auto e = Member(v, r, "xl", Xl)) return e;
  if (auto e = Member(v, r, "xxl", Xxl)) return e;
  if (auto e = Member(v, r, "base", Base)) return e;
  return Member(v, r, "animation", Animation);
}

// With no picture set this gives {}, and a Device still writes that under "images".
void Images::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  PutUnlessEmpty(w, "xs", Xs);
  PutUnlessEmpty(w, "s", S);
  PutUnlessEmpty(w, "m", M);
  PutUnlessEmpty(w, "l", L);
  PutUnlessEmpty(w, "xl", Xl);
  PutUnlessEmpty(w, "xxl", Xxl);
  PutUnlessEmpty(w, "base", Base);
  PutUnlessEmpty(w, "animation", Animation);
  w.EndObject();
}

lib::Error Device::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "device_bo.Device")) return err;
  const char* r = "Device";
  if (auto e = Member(v, r, "unique_id", UniqueId)) return e;
  if (auto e = Member(v, r, "name", Name)) return e;
  if (auto e = Member(v, r, "alias", Alias)) return e;
  if (auto e = Member(v, r, "device_type", DeviceType)) return e;
  if (auto e = Member(v, r, "model", Model)) return e;
  if (auto e = Member(v, r, "connected_qxh_id", ConnectedQxhId)) return e;
  if (auto e = Member(v, r, "location_id", LocationId)) return e;
  if (auto e = Member(v, r, "location_name", LocationName)) return e;
  if (auto e = Member(v, r, "firmware", Firmware)) return e;
  if (auto e = Member(v, r, "version", Version)) return e;
  if (auto e = Member(v, r, "ip", Ip)) return e;
  if (auto e = Member(v, r, "mac", Mac)) return e;
  if (auto e = Member(v, r, "hw_type", HwType)) return e;
  if (auto e = Member(v, r, "start_time", StartTime)) return e;
  if (auto e = Member(v, r, "last_seen", LastSeen)) return e;
  if (auto e = Member(v, r, "security_check", SecurityCheck)) return e;
  if (auto e = Member(v, r, "source", Source)) return e;
  if (auto e = Member(v, r, "bom_rev", BomRev)) return e;
  if (auto e = Member(v, r, "guid", Guid)) return e;
  if (auto e = Member(v, r, "need_advisory", NeedAdvisory)) return e;
  if (auto e = Member(v, r, "configs", Configs)) return e;
  if (auto e = Member(v, r, "images", Images)) return e;
  if (auto e = Member(v, r, "is_connected", IsConnected)) return e;
  // The site exists once any of its keys is given, as a value or as null.
  for (std::string_view key : {"site_icon", "site_id", "site_name"}) {
    if (!v.Find(key)) continue;
    // Starts from the site already held, if there is one, and works on a copy. An error in
    // ReadFields thus returns with Site as it was before.
    spec::models::SiteInfo site = Site.value_or(spec::models::SiteInfo{});
    if (auto e = site.ReadFields(v)) return e;
    Site = std::move(site);
    break;
  }
  // Without a site key Site is left alone, so reading into a used Device keeps its old site.
  return {};
}

// Unset optionals go out as null, so a peer can tell an unknown security_check from a false one.
void Device::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "unique_id", UniqueId);
  Put(w, "name", Name);
  Put(w, "alias", Alias);
  Put(w, "device_type", DeviceType);
  PutUnlessEmpty(w, "model", Model);
  Put(w, "connected_qxh_id", ConnectedQxhId);
  Put(w, "location_id", LocationId);
  Put(w, "location_name", LocationName);
  Put(w, "firmware", Firmware);
  Put(w, "version", Version);
  Put(w, "ip", Ip);
  Put(w, "mac", Mac);
  Put(w, "hw_type", HwType);
  Put(w, "start_time", StartTime);
  Put(w, "last_seen", LastSeen);
  Put(w, "security_check", SecurityCheck);
  Put(w, "source", Source);
  Put(w, "bom_rev", BomRev);
  Put(w, "guid", Guid);
  Put(w, "need_advisory", NeedAdvisory);
  // An empty settings list loses its key, unlike images just below, which stays as an object even
  // when empty.
  PutUnlessEmpty(w, "configs", Configs);
  Put(w, "images", Images);
  Put(w, "is_connected", IsConnected);
  // Adds the site's keys to the object that is still open, so it has to come before EndObject.
  // Without a site, no site key is written.
  if (Site) Site->WriteFields(w);
  w.EndObject();
}

// Args is a free JSON value, so its content is not checked against the template here.
lib::Error SendEmailParam::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "device_bo.SendEmailParam")) return err;
  const char* r = "SendEmailParam";
  if (auto e = Member(v, r, "email", Email)) return e;
  if (auto e = Member(v, r, "template", Template)) return e;
  return Member(v, r, "args", Args);
}

void SendEmailParam::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "email", Email);
  Put(w, "template", Template);
  Put(w, "args", Args);
  w.EndObject();
}

lib::Error PushNotificationParam::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "device_bo.PushNotificationParam")) return err;
  const char* r = "PushNotificationParam";
  if (auto e = Member(v, r, "event_type", EventType)) return e;
  if (auto e = Member(v, r, "event_params", EventParams)) return e;
  if (auto e = Member(v, r, "user_ids", UserIds)) return e;
  if (auto e = Member(v, r, "mac_hash", MacHash)) return e;
  if (auto e = Member(v, r, "title", Title)) return e;
  if (auto e = Member(v, r, "body", Body)) return e;
  if (auto e = Member(v, r, "click_action", ClickAction)) return e;
  return Member(v, r, "source", Source);
}

void PushNotificationParam::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "event_type", EventType);
  Put(w, "event_params", EventParams);
  // An empty list is written as null, and null reads back as an empty list. An incoming []
  // therefore does not survive a round trip in that form: it comes back out as null.
  PutListOrNull(w, "user_ids", UserIds);
  Put(w, "mac_hash", MacHash);
  Put(w, "title", Title);
  Put(w, "body", Body);
  Put(w, "click_action", ClickAction);
  Put(w, "source", Source);
  w.EndObject();
}

lib::Error InvitationLink::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (v.is_null()) return {};
  if (auto err = CheckObject(v, where, "device_bo.InvitationLink")) return err;
  const char* r = "InvitationLink";
  if (auto e = Member(v, r, "id", Id)) return e;
  if (auto e = Member(v, r, "link", Link)) return e;
  if (auto e = Member(v, r, "standard_id_hash", StandardIdHash)) return e;
  return Member(v, r, "code", Code);
}

// Nothing is left out here: an empty code is still written as "code":"".
void InvitationLink::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "id", Id);
  Put(w, "link", Link);
  Put(w, "standard_id_hash", StandardIdHash);
  Put(w, "code", Code);
  w.EndObject();
}

}  // namespace model::bo::device_bo
