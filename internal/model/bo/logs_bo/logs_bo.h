// The records of a system-log entry that services send to the user
// directory's system log, with their JSON forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/records/record.h"

namespace lib::records {
class JsonWriter;
}

namespace model::bo::logs_bo {

using lib::records::FieldRef;
using lib::records::JsonValue;
using lib::records::JsonWriter;

inline constexpr char kResultSuccess[] = "SUCCESS";
inline constexpr char kResultFailure[] = "FAILURE";

struct Actor {
  std::string UniqueId;       // "id"
  std::string Type;           // "type"
  std::string DisplayName;    // "display_name"
  std::string AlternateId;    // "alternate_id", left out when empty
  std::string AlternateName;  // "alternate_name", left out when empty

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const Actor&, const Actor&) = default;
};

struct Event {
  std::string Type;            // "type"
  std::string DisplayMessage;  // "display_message"
  std::string Result;          // "result": "SUCCESS" or "FAILURE"
  std::string Reason;          // "reason", left out when empty
  int64_t Published = 0;       // "published": Unix milliseconds
  std::string LogKey;          // "log_key"
  std::string LogCategory;     // "log_category"
  int64_t Level = 0;           // "level"
  std::string Event;           // "event"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const logs_bo::Event&, const logs_bo::Event&) = default;
};

struct Authentication {
  std::string CredentialProvider;  // "credential_provider", left out when empty
  std::string Issuer;              // "issuer", left out when empty

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const Authentication&, const Authentication&) = default;
};

struct Target {
  std::string Type;           // "type"
  std::string TargetId;       // "id"
  std::string DisplayName;    // "display_name"
  std::string AlternateId;    // "alternate_id", left out when empty
  std::string AlternateName;  // "alternate_name", left out when empty

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const Target&, const Target&) = default;
};

struct Source {
  std::optional<logs_bo::Actor> Actor;                    // "actor" (null when absent)
  logs_bo::Event Event;                                   // "event"
  std::optional<logs_bo::Authentication> Authentication;  // "authentication", left out when absent
  std::vector<logs_bo::Target> Target;                    // "target" (null when empty)

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const logs_bo::Source&, const logs_bo::Source&) = default;
};

struct SystemLog {
  std::string UniqueId;                   // "_id"
  std::string TimeStamp;                  // "@timestamp": RFC 3339 with the zone offset
  std::optional<logs_bo::Source> Source;  // "_source"
  std::string Tag;                        // "tag"
  std::string DataSource;                 // not written

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const SystemLog&, const SystemLog&) = default;
};

// What an object of the system reports about itself as a target.
struct Entity {
  std::string Type;           // "type"
  std::string ID;             // "id"
  std::string DisplayName;    // "display_name"
  std::string AlternateId;    // "alternate_id"
  std::string AlternateName;  // "alternate_name"
  std::string CompanyId;      // "company_id"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
  friend bool operator==(const Entity&, const Entity&) = default;
};

// The one parameter of the directory's logs call.
struct SystemlogArgument {
  std::optional<logs_bo::Actor> Actor;                    // "actor"
  std::optional<logs_bo::Event> Event;                    // "event"
  std::optional<logs_bo::Authentication> Authentication;  // "authentication", null when absent
  std::vector<logs_bo::Target> Target;                    // "target"
  std::string Timestamp;                                  // "timestamp"
  std::string Tag;                                        // "tag"

  lib::Error ReadJSON(const JsonValue& v, const FieldRef& where);
  void WriteJSON(JsonWriter& w) const;
};

// Now (or t) as RFC 3339 in local time with the zone offset ("Z" for UTC),
// whole seconds.
std::string Timestamp();
std::string Timestamp(std::chrono::system_clock::time_point t);

}  // namespace model::bo::logs_bo
