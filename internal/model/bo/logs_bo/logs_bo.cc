/*
 * Converts the system-log records to and from JSON and formats the timestamps they carry. Each
 * reader first checks that the value is an object, then reads its keys one after another and
 * returns the first error; nested records are read and written through the same helpers. Each
 * writer emits its keys in the order of its statements, and the helper it picks decides whether an
 * empty value is written, left out or turned into null. Readers and writers have to be changed
 * together, since the key names are repeated in both.
 */
#include "internal/model/bo/logs_bo/logs_bo.h"

#include <cstdio>
#include <ctime>

#include "internal/model/bo/json_fields.h"
#include "lib/records/codec.h"

namespace model::bo::logs_bo {
namespace {

namespace rt = lib::records;

using model::bo::fields::CheckObject;
using model::bo::fields::Member;
using model::bo::fields::Put;
using model::bo::fields::PutListOrNull;
using model::bo::fields::PutUnlessEmpty;

}  // namespace

// The where argument serves only the object check; errors on single keys are given the short
// record name and the key instead. The last read's result is returned directly, so success is
// simply its empty error. After a failure, members read earlier keep their new values, so the
// record should not be used.
lib::Error Actor::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (auto err = CheckObject(v, where, "logs_bo.Actor")) return err;
  const char* r = "Actor";
  if (auto e = Member(v, r, "id", UniqueId)) return e;
  if (auto e = Member(v, r, "type", Type)) return e;
  if (auto e = Member(v, r, "display_name", DisplayName)) return e;
  if (auto e = Member(v, r, "alternate_id", AlternateId)) return e;
  return Member(v, r, "alternate_name", AlternateName);
}

// The three main keys are present even when empty; the alternates appear only when they hold text.
void Actor::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "id", UniqueId);
  Put(w, "type", Type);
  Put(w, "display_name", DisplayName);
  PutUnlessEmpty(w, "alternate_id", AlternateId);
  PutUnlessEmpty(w, "alternate_name", AlternateName);
  w.EndObject();
}

lib::Error Event::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (auto err = CheckObject(v, where, "logs_bo.Event")) return err;
  const char* r = "Event";
  if (auto e = Member(v, r, "type", Type)) return e;
  if (auto e = Member(v, r, "display_message", DisplayMessage)) return e;
  if (auto e = Member(v, r, "result", Result)) return e;
  if (auto e = Member(v, r, "reason", Reason)) return e;
  if (auto e = Member(v, r, "published", Published)) return e;
  if (auto e = Member(v, r, "log_key", LogKey)) return e;
  if (auto e = Member(v, r, "log_category", LogCategory)) return e;
  if (auto e = Member(v, r, "level", Level)) return e;
  // Within this class the name Event means the string member, which hides the type of the same
  // name. Code that needs the type here has to write logs_bo::Event.
  return Member(v, r, "event", Event);
}

void Event::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "type", Type);
  Put(w, "display_message", DisplayMessage);
  Put(w, "result", Result);
  // Only the reason can be missing. A level or publishing time of 0 is still written as a number.
  PutUnlessEmpty(w, "reason", Reason);
  Put(w, "published", Published);
  Put(w, "log_key", LogKey);
  Put(w, "log_category", LogCategory);
  Put(w, "level", Level);
  Put(w, "event", Event);
  w.EndObject();
}

lib::Error Authentication::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (auto err = CheckObject(v, where, "logs_bo.Authentication")) return err;
  if (auto e = Member(v, "Authentication", "credential_provider", CredentialProvider)) return e;
  return Member(v, "Authentication", "issuer", Issuer);
}

// Both keys are optional, so a record with neither value is written as the empty object {}.
void Authentication::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  PutUnlessEmpty(w, "credential_provider", CredentialProvider);
  PutUnlessEmpty(w, "issuer", Issuer);
  w.EndObject();
}

// The key "id" fills TargetId here, while in Actor the same key fills UniqueId.
lib::Error Target::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (auto err = CheckObject(v, where, "logs_bo.Target")) return err;
  const char* r = "Target";
  if (auto e = Member(v, r, "type", Type)) return e;
  if (auto e = Member(v, r, "id", TargetId)) return e;
  if (auto e = Member(v, r, "display_name", DisplayName)) return e;
  if (auto e = Member(v, r, "alternate_id", AlternateId)) return e;
  return Member(v, r, "alternate_name", AlternateName);
}

void Target::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "type", Type);
  Put(w, "id", TargetId);
  Put(w, "display_name", DisplayName);
  PutUnlessEmpty(w, "alternate_id", AlternateId);
  PutUnlessEmpty(w, "alternate_name", AlternateName);
  w.EndObject();
}

// Reads the nested records in turn; an error inside one of them ends the reading, and the records
// after it keep their previous contents.
lib::Error Source::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (auto err = CheckObject(v, where, "logs_bo.Source")) return err;
  const char* r = "Source";
  if (auto e = Member(v, r, "actor", Actor)) return e;
  if (auto e = Member(v, r, "event", Event)) return e;
  if (auto e = Member(v, r, "authentication", Authentication)) return e;
  return Member(v, r, "target", Target);
}

void Source::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "actor", Actor);
  Put(w, "event", Event);
  // An absent authentication drops the key altogether, whereas an absent actor is passed to Put as
  // an optional and becomes null. SystemlogArgument treats authentication the second way, so the
  // two forms differ for the same data.
  if (Authentication) Put(w, "authentication", *Authentication);
  // An empty list is written as null, not as [], so consumers must accept both null and an array.
  PutListOrNull(w, "target", Target);
  w.EndObject();
}

// DataSource has no key: reading leaves it as it was and writing skips it, so it doesn't survive a
// round trip through JSON.
lib::Error SystemLog::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (auto err = CheckObject(v, where, "logs_bo.SystemLog")) return err;
  const char* r = "SystemLog";
  if (auto e = Member(v, r, "_id", UniqueId)) return e;
  if (auto e = Member(v, r, "@timestamp", TimeStamp)) return e;
  if (auto e = Member(v, r, "_source", Source)) return e;
  return Member(v, r, "tag", Tag);
}

void SystemLog::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "_id", UniqueId);
  Put(w, "@timestamp", TimeStamp);
  Put(w, "_source", Source);
  Put(w, "tag", Tag);
  w.EndObject();
}

lib::Error Entity::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (auto err = CheckObject(v, where, "logs_bo.Entity")) return err;
  const char* r = "Entity";
  if (auto e = Member(v, r, "type", Type)) return e;
  if (auto e = Member(v, r, "id", ID)) return e;
  if (auto e = Member(v, r, "display_name", DisplayName)) return e;
  if (auto e = Member(v, r, "alternate_id", AlternateId)) return e;
  if (auto e = Member(v, r, "alternate_name", AlternateName)) return e;
  return Member(v, r, "company_id", CompanyId);
}

// Unlike Actor and Target, an entity writes its alternate id and name even when they are empty, so
// all six keys are present every time.
void Entity::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "type", Type);
  Put(w, "id", ID);
  Put(w, "display_name", DisplayName);
  Put(w, "alternate_id", AlternateId);
  Put(w, "alternate_name", AlternateName);
  Put(w, "company_id", CompanyId);
  w.EndObject();
}

lib::Error SystemlogArgument::ReadJSON(const JsonValue& v, const FieldRef& where) {
  if (auto err = CheckObject(v, where, "logs_bo.SystemlogArgument")) return err;
  const char* r = "SystemlogArgument";
  if (auto e = Member(v, r, "actor", Actor)) return e;
  if (auto e = Member(v, r, "event", Event)) return e;
  if (auto e = Member(v, r, "authentication", Authentication)) return e;
  if (auto e = Member(v, r, "target", Target)) return e;
  // Timestamp is the string member here, which hides the functions of that name declared in the
  // namespace.
  if (auto e = Member(v, r, "timestamp", Timestamp)) return e;
  return Member(v, r, "tag", Tag);
}

// All six keys are written whatever is set; absent optional records are not skipped, as Source
// does with its authentication.
void SystemlogArgument::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  Put(w, "actor", Actor);
  Put(w, "event", Event);
  Put(w, "authentication", Authentication);
  PutListOrNull(w, "target", Target);
  Put(w, "timestamp", Timestamp);
  Put(w, "tag", Tag);
  w.EndObject();
}

// Builds the date and time from the local calendar fields and then appends the zone offset that
// applied at that moment, so daylight saving time is taken into account. Fractions of a second are
// lost in the conversion to time_t.
std::string Timestamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Fills the caller's own tm rather than the shared buffer that localtime uses, so concurrent
  // calls don't overwrite each other's result.
  localtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  // Seconds east of UTC, a field that glibc and the BSDs add to tm; standard C++ doesn't promise
  // it.
  long off = tm.tm_gmtoff;
  // Tests the offset, not the zone's name, so a local zone that happens to be at zero also gets
  // "Z".
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is saved before the offset is made positive; otherwise hours and minutes would both
  // come out negative. For example, -12600 becomes '-' and 12600, which gives 3 hours and 30
  // minutes, printed as "-03:30".
  if (off < 0) off = -off;
  // The remainder by 100 holds the hours to two digits, so the zone text is six characters and
  // fits its buffer. Odd seconds in an offset are dropped.
  int hours = static_cast<int>((off / 3600) % 100), minutes = static_cast<int>((off % 3600) / 60);
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", sign, hours, minutes);
  return out + zone;
}

std::string Timestamp() { return Timestamp(std::chrono::system_clock::now()); }

}  // namespace model::bo::logs_bo
