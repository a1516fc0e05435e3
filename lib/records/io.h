// The body readers (consumers) and answer writers (producers) of the API, and
// the small views of a target or a payload they work on, so that neither
// needs to know the record types.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/records/body.h"
#include "lib/records/json.h"
#include "lib/error.h"
#include "lib/result.h"

namespace lib::records {

class TapeReader;

// Where a consumer puts the body. Each way of taking a value is optional.
struct BodyTarget {
  std::string type_name;  // for error texts ("models.AssignNfcRequest")
  // Takes a decoded JSON value (records, lists, any value, plain values).
  std::function<lib::Error(const JsonValue&)> read_json;
  // Reads straight from the tokens of the body; false leaves the body to
  // read_json (the tape read cannot tell the tree's answer), with the
  // target as it was before.
  std::function<bool(TapeReader&)> read_tape;
  // A target that parses itself from text.
  std::function<lib::Error(std::string_view)> unmarshal_text;
  // A text target.
  std::string* text = nullptr;
  // The target's current value as text, for error texts.
  std::function<std::string()> describe;
};

// What a producer writes. Exactly the members that apply are set.
struct Payload {
  std::string type_name;
  // Marshals itself to text.
  std::function<lib::Result<std::string>()> marshal_text;
  const lib::Error* error = nullptr;
  // Has a text form of its own (enumerations).
  std::function<std::string()> string_form;
  // Records, lists and JSON values.
  std::function<void(JsonWriter&)> write_json;
  const std::string* text = nullptr;
  bool empty = false;  // no value at all
};

class Consumer {
 public:
  virtual ~Consumer() = default;
  // Reads body (null: no reader) into target.
  virtual lib::Error Consume(BodyReader* body, BodyTarget& target) const = 0;
};

class Producer {
 public:
  virtual ~Producer() = default;
  // Appends the payload's bytes to out (null: no writer).
  virtual lib::Error Produce(std::string* out, const Payload& payload) const = 0;
};

using ConsumerPtr = std::shared_ptr<const Consumer>;
using ProducerPtr = std::shared_ptr<const Producer>;

// The largest body the JSON and text readers take in one piece; the server's
// own cap is smaller, so this only guards a reader without one.
inline constexpr size_t kMaxConsumedBody = size_t{1} << 30;

// Decodes the first JSON value of the body (text after it is ignored); a
// number that lands in a field holding any JSON value keeps its exact text.
// A body of blanks only fails with EndOfInput().
ConsumerPtr JSONConsumer();
// Reads nothing and succeeds: multipart bodies are parsed by the binder.
ConsumerPtr MultipartformConsumer();
// The whole body as text, or through the target's text parse; an empty body
// leaves the target as it is.
ConsumerPtr TxtConsumer();
// One JSON value and a line feed; "<", ">" and "&" are written as they are.
ProducerPtr JSONProducer();
// A text as it is, a record as JSON, an error as its message.
ProducerPtr TxtProducer();

}  // namespace lib::records
