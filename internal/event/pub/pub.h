// The publisher through which components announce their changes on the
// in-process event bus. The bus and the publisher over it are made once at
// assembly; components hold the interface.
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <string_view>

#include "lib/context.h"
#include "lib/result.h"

namespace event::pub {

// A value that gives its JSON text: the API records and the payload records.
template <class T>
concept JsonPayload = requires(const T& v) {
  { v.MarshalJSON() } -> std::convertible_to<lib::Result<std::string>>;
} || requires(const T& v) {
  { v.MarshalBinary() } -> std::convertible_to<lib::Result<std::string>>;
};

// The payload of one publication, encoded by the publisher. It refers to the
// caller's value and lives only for the call it is passed to.
class Payload {
 public:
  template <JsonPayload T>
  Payload(const T& v)  // NOLINT: any encodable value is a payload
      : value_(&v), encode_(&EncodeOf<T>) {}

  // A JSON text that is passed on as it is.
  static Payload RawJSON(std::string_view json) {
    Payload p;
    p.raw_ = json;
    return p;
  }

  // The payload's JSON text, or the encoding error.
  lib::Result<std::string> Encode() const {
    if (!encode_) return std::string(raw_);
    return encode_(value_);
  }

 private:
  Payload() = default;
  template <class T>
  static lib::Result<std::string> EncodeOf(const void* p) {
    const T& v = *static_cast<const T*>(p);
    if constexpr (requires { v.MarshalJSON(); })
      return v.MarshalJSON();
    else
      return v.MarshalBinary();
  }

  const void* value_ = nullptr;
  lib::Result<std::string> (*encode_)(const void*) = nullptr;
  std::string_view raw_;
};

class EventPub {
 public:
  virtual ~EventPub() = default;
  // Encodes the payload and publishes it under the topic, with a new message
  // id. The context is not handed to the subscribers. Returns the encoding
  // or publishing error (the publisher has logged it).
  virtual lib::Error Pub(const lib::Context& ctx, std::string_view topic, const Payload& payload) = 0;
};
using EventPubPtr = std::shared_ptr<EventPub>;

}  // namespace event::pub
