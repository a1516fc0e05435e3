// What the hub's REST clients (device, report, agent) share: the client's
// settings and envelope steps, and one call with its warning. Included by
// their .cc files only.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/records/codec.h"
#include "lib/format.h"
#include "lib/log/logger.h"
#include "lib/restclient/client.h"

namespace service::brellin_service::api::detail {

// A client over a transport of its own with keep-alive off, the base address
// (trailing "/" removed), the time-out, "User-Agent: user-assets", and the
// envelope steps with the hub's rule whose warnings go to log.
lib::restclient::ClientPtr NewVyrneRestClient(std::string_view baseURL, std::chrono::nanoseconds timeout,
                                              const lib::log::LoggerPtr& log);

// The answer's data as a list.
template <class T>
struct ListData {
  std::vector<T> Items;
  lib::Error ReadJSON(const lib::records::JsonValue& v, const lib::records::FieldRef& where) {
    return lib::records::Read(v, Items, where);
  }
  void WriteJSON(lib::records::JsonWriter& w) const { lib::records::Write(w, Items); }
};

// The answer's data as one plain value (a number, a text, any JSON value).
template <class T>
struct ValueData {
  T Value{};
  lib::Error ReadJSON(const lib::records::JsonValue& v, const lib::records::FieldRef& where) {
    return lib::records::Read(v, Value, where);
  }
  void WriteJSON(lib::records::JsonWriter& w) const { lib::records::Write(w, Value); }
};

// Runs the request; a failure is returned unchanged.
lib::Error Run(lib::restclient::Request& r, std::string_view method, std::string url);
// The same, a failure first logged as a warning with the format ("%v" for the error).
lib::Error Run(lib::restclient::Request& r, std::string_view method, std::string url, const lib::log::LoggerPtr& log,
               lib::log::FormatAt warning);

}  // namespace service::brellin_service::api::detail
