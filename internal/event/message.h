// One message of the in-process event bus: an id, text metadata, the payload
// bytes and its answer (acknowledged or not). The bus hands every subscriber a
// copy of its own, and each copy is answered once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "lib/context.h"

namespace event {

using MessageMetadata = std::map<std::string, std::string, std::less<>>;

class Message;
using MessagePtr = std::shared_ptr<Message>;

class Message {
 public:
  enum class State { kPending, kAcked, kNacked };

  Message(std::string uuid, std::string payload);
  ~Message();
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  std::string UUID;          // unique per publication (a random UUID)
  MessageMetadata Metadata;  // "topic" holds the topic published on
  std::string Payload;       // JSON text

  // Acknowledges the message: the subscriber's next one may come. True when
  // this is the message's answer; false when it was already answered (an
  // earlier Nack stays).
  bool Ack();
  // Negative acknowledgement: the bus hands this subscriber the same message
  // again. False when already answered.
  bool Nack();
  State Answer() const;
  // Waits for the answer or for ctx to end; the answer so far.
  State WaitAnswer(const lib::Context& ctx) const;

  // The context a handler runs under; the empty context unless set.
  lib::Context Context() const;
  void SetContext(lib::Context ctx);

  // A fresh, unanswered message with the same id, metadata and payload, and no context.
  MessagePtr Copy() const;

  // For the bus: fn runs once, on the thread that answers, right after the
  // answer. It must not block.
  void OnAnswer(std::function<void()> fn);

 private:
  struct AnswerState;
  bool answer(State s);
  std::unique_ptr<AnswerState> answer_;
};

// A new message with the id and payload, empty metadata.
MessagePtr NewMessage(std::string uuid, std::string payload);

}  // namespace event
