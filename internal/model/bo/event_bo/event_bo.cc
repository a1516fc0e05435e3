/*
 * Turns the bus's event payloads into JSON and back. A sender fills a record and calls
 * MarshalJSON, which passes it to the shared codec to get the text; a receiver's text comes in
 * through ReadJSON. The payload carries no event name, so the topic has to tell the receiver which
 * record to read. Unlike the device records, these readers do not let null through early: it goes
 * to CheckObject like any other value.
 */
#include "internal/model/bo/event_bo/event_bo.h"

#include "internal/model/bo/json_fields.h"
#include "lib/records/codec.h"

namespace model::bo::event_bo {
namespace {

using model::bo::fields::CheckObject;
using model::bo::fields::Member;
using model::bo::fields::Put;
using model::bo::fields::PutUnlessEmpty;

}  // namespace

// The timestamp is read first, so a wrong reason can fail the read after Timestamp has already
// changed.
lib::Error DataChangedEvent::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (auto err = CheckObject(v, where, "event_bo.DataChangedEvent")) return err;
  if (auto e = Member(v, "DataChangedEvent", "timestamp", Timestamp)) return e;
  return Member(v, "DataChangedEvent", "reason", Reason);
}

void DataChangedEvent::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "timestamp", Timestamp);
  Put(w, "reason", Reason);
  w.EndObject();
}

// The Result has to be checked before its text is used, since marshalling can report an error.
lib::Result<std::string> DataChangedEvent::MarshalJSON() const { return lib::records::Marshal(*this); }

lib::Error DeviceNotifyChangeEvent::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (auto err = CheckObject(v, where, "event_bo.DeviceNotifyChangeEvent")) return err;
  if (auto e = Member(v, "DeviceNotifyChangeEvent", "timestamp", Timestamp)) return e;
  return Member(v, "DeviceNotifyChangeEvent", "reason", Reason);
}

// With time 5 and no reason this gives {"timestamp":5}, where DataChangedEvent gives
// {"timestamp":5,"reason":""}. The two writers are not interchangeable.
void DeviceNotifyChangeEvent::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "timestamp", Timestamp);
  PutUnlessEmpty(w, "reason", Reason);
  w.EndObject();
}

lib::Result<std::string> DeviceNotifyChangeEvent::MarshalJSON() const { return lib::records::Marshal(*this); }

lib::Error FaceFeatureMigrationEvent::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (auto err = CheckObject(v, where, "event_bo.FaceFeatureMigrationEvent")) return err;
  return Member(v, "FaceFeatureMigrationEvent", "timestamp", Timestamp);
}

void FaceFeatureMigrationEvent::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "timestamp", Timestamp);
  w.EndObject();
}

lib::Result<std::string> FaceFeatureMigrationEvent::MarshalJSON() const { return lib::records::Marshal(*this); }

lib::Error SupportKeyvaneCheckedEvent::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (auto err = CheckObject(v, where, "event_bo.SupportKeyvaneCheckedEvent")) return err;
  return Member(v, "SupportKeyvaneCheckedEvent", "is_support", IsSupport);
}

// A false is written out, so a negative answer reaches listeners as {"is_support":false} and not
// as an empty object.
void SupportKeyvaneCheckedEvent::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "is_support", IsSupport);
  w.EndObject();
}

lib::Result<std::string> SupportKeyvaneCheckedEvent::MarshalJSON() const { return lib::records::Marshal(*this); }

lib::Error FaceFeatureMissingCountChangedEvent::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (auto err = CheckObject(v, where, "event_bo.FaceFeatureMissingCountChangedEvent")) return err;
  return Member(v, "FaceFeatureMissingCountChangedEvent", "count", Count);
}

// Zero is written too, so listeners learn that the count has dropped to nothing from {"count":0}.
void FaceFeatureMissingCountChangedEvent::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "count", Count);
  w.EndObject();
}

lib::Result<std::string> FaceFeatureMissingCountChangedEvent::MarshalJSON() const {
  return lib::records::Marshal(*this);
}

lib::Error RestoreDataEvent::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (auto err = CheckObject(v, where, "event_bo.RestoreDataEvent")) return err;
  return Member(v, "RestoreDataEvent", "timestamp", Timestamp);
}

// Gives the same text as FaceFeatureMigrationEvent for the same time; nothing in it tells the two
// apart.
void RestoreDataEvent::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "timestamp", Timestamp);
  w.EndObject();
}

lib::Result<std::string> RestoreDataEvent::MarshalJSON() const { return lib::records::Marshal(*this); }

}  // namespace model::bo::event_bo
