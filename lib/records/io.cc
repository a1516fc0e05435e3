/*
 * Moves bodies between bytes and records through the callbacks and pointers that BodyTarget and
 * Payload carry, so the code here needs no knowledge of the record types. The JSON and text
 * consumers read the whole body before they fill the target, and the producers append to the
 * caller's string. Which members are set decides the path, in a fixed order of preference. The
 * implementations hold no state, so one shared instance of each serves all callers.
 */
#include "lib/records/io.h"

#include "lib/format.h"
#include "lib/records/tape.h"

namespace lib::records {
namespace {

class JSONConsumerImpl final : public Consumer {
 public:
  lib::Error Consume(BodyReader* body, BodyTarget& target) const override {
    if (body == nullptr) return lib::NewError("JSONConsumer requires a reader");
    auto text = ReadAll(*body, kMaxConsumedBody);
    if (!text) return text.error();
    // A false from read_tape is no error: the text is parsed again as a tree, and read_json
    // decides the result. The same target may thus be handed to both readers in turn.
    if (target.read_tape && text->size() <= kMaxTapeText) {
      // The same parse as the tree's, so a body that is no JSON fails alike.
      Tape tape;
      if (lib::Error err = ParseFirstJSONTape(*text, tape)) return err;
      TapeReader r(tape);
      if (target.read_tape(r)) return {};
    }
    auto doc = ParseFirstJSON(*text);
    if (!doc) return doc.error();
    // Checked after the parse, so malformed JSON is reported ahead of a target that cannot take
    // JSON.
    if (!target.read_json) return lib::Errorf("json: cannot unmarshal into %s", target.type_name);
    return target.read_json(*doc);
  }
};

class MultipartConsumerImpl final : public Consumer {
 public:
  // Succeeds without reading the body or touching the target.
  lib::Error Consume(BodyReader*, BodyTarget&) const override { return {}; }
};

class TxtConsumerImpl final : public Consumer {
 public:
  lib::Error Consume(BodyReader* body, BodyTarget& target) const override {
    if (body == nullptr) return lib::NewError("TextConsumer requires a reader");
    auto text = ReadAll(*body, kMaxConsumedBody);
    if (!text) return text.error();
    // An empty body succeeds and leaves the target as it was, even for a type that the code below
    // would refuse.
    if (text->empty()) return {};
    if (target.unmarshal_text) {
      if (auto err = target.unmarshal_text(*text)) return lib::Errorf("text consumer: %v", err);
      return {};
    }
    if (target.text != nullptr) {
      *target.text = std::move(*text);
      return {};
    }
    return lib::Errorf("%v (%s) is not supported by the TextConsumer, %s",
                       target.describe ? target.describe() : std::string(), target.type_name,
                       "can be resolved by supporting TextUnmarshaler interface");
  }
};

class JSONProducerImpl final : public Producer {
 public:
  lib::Error Produce(std::string* out, const Payload& p) const override {
    if (out == nullptr) return lib::NewError("JSONProducer requires a writer");
    JsonWriter w;
    // The order matters when a payload has several forms set: the record's own writer comes first,
    // and a payload with none is written as null.
    if (p.write_json) {
      p.write_json(w);
    } else if (p.text != nullptr) {
      w.String(*p.text);
    } else if (p.string_form) {
      w.String(p.string_form());
    } else if (p.error != nullptr) {
      // An error value has no members of its own to write.
      w.BeginObject();
      w.EndObject();
    } else {
      w.Null();
    }
    auto text = w.Finish();
    // Returns before out is touched, so a failed payload adds nothing to it.
    if (!text) return text.error();
    if (out->empty()) {
      *out = std::move(*text);
    } else {
      *out += *text;
    }
    *out += '\n';
    return {};
  }
};

// Prefers other forms than the JSON producer: marshal_text first, then the error, the string form,
// JSON and last the plain text. No newline is added.
class TxtProducerImpl final : public Producer {
 public:
  lib::Error Produce(std::string* out, const Payload& p) const override {
    if (out == nullptr) return lib::NewError("TextProducer requires a writer");
    // Comes before the choice of a form, so an empty payload fails even if one is set.
    if (p.empty) return lib::NewError("no data given to produce text from");
    if (p.marshal_text) {
      auto text = p.marshal_text();
      if (!text) return lib::Errorf("text producer: %v", text.error());
      *out += *text;
      return {};
    }
    if (p.error != nullptr) {
      *out += p.error->Message();
      return {};
    }
    if (p.string_form) {
      *out += p.string_form();
      return {};
    }
    if (p.write_json) {
      JsonWriter w;
      p.write_json(w);
      auto text = w.Finish();
      if (!text) return text.error();
      *out += *text;
      return {};
    }
    if (p.text != nullptr) {
      *out += *p.text;
      return {};
    }
    return lib::Errorf("%s is not a supported type by the TextProducer", p.type_name);
  }
};

}  // namespace

ConsumerPtr JSONConsumer() {
  // A function-local static is initialized once, even when several threads make the first call
  // together.
  static const ConsumerPtr c = std::make_shared<JSONConsumerImpl>();
  return c;
}
ConsumerPtr MultipartformConsumer() {
  static const ConsumerPtr c = std::make_shared<MultipartConsumerImpl>();
  return c;
}
ConsumerPtr TxtConsumer() {
  static const ConsumerPtr c = std::make_shared<TxtConsumerImpl>();
  return c;
}
ProducerPtr JSONProducer() {
  static const ProducerPtr p = std::make_shared<JSONProducerImpl>();
  return p;
}
ProducerPtr TxtProducer() {
  static const ProducerPtr p = std::make_shared<TxtProducerImpl>();
  return p;
}

}  // namespace lib::records
