// The event server's route entries: a topic with its handler (or chain of
// handlers), and the typed handler that decodes the payload for its function.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/event/message.h"
#include "internal/event/models/handler.h"
#include "internal/event/models/topic.h"
#include "lib/records/codec.h"
#include "lib/context.h"
#include "lib/error.h"

namespace event::models {

// One entry of the route list.
struct TopicHandler {
  models::Topic Topic;
  HandlerPtr Handler;

  // Chains next after the entry's handler: the chain keeps the first name,
  // stops at the first error and returns the last handler's error.
  void Append(const HandlerPtr& next);
};

// The handler of a topic that only needs subscribing: name "", no work.
HandlerPtr EmptyHandler();

// A handler over a payload decoded as T. A payload that does not decode into
// T fails the handler (so the retry applies); the JSON value null decodes to
// an absent value. The function runs under the message's context.
template <class T>
class H final : public Handler {
 public:
  using Func = std::function<lib::Error(const lib::Context& ctx, const std::optional<T>& value,
                                        const event::MessagePtr& msg)>;

  // name tells this function apart from the other handlers of its topic.
  H(std::string name, Func fn) : name_(std::move(name)), fn_(std::move(fn)) {}

  NamedHandler HandlerFunc() const override {
    return NamedHandler{name_, [fn = fn_](const event::MessagePtr& msg) -> lib::Error {
                          auto parsed = lib::records::ParseJSON(msg->Payload);
                          if (!parsed) return parsed.error();
                          std::optional<T> value;
                          if (auto err = lib::records::Read(*parsed, value, lib::records::FieldRef{}))
                            return err;
                          return fn(msg->Context(), value, msg);
                        }};
  }

 private:
  std::string name_;
  Func fn_;
};

template <class T>
HandlerPtr NewH(std::string name, typename H<T>::Func fn) {
  return std::make_shared<const H<T>>(std::move(name), std::move(fn));
}

inline void TopicHandler::Append(const HandlerPtr& next) {
  NamedHandler first = Handler->HandlerFunc();
  MessageHandlerFunc second = next->HandlerFunc().Func;
  NamedHandler chained{first.Name, [f = std::move(first.Func), s = std::move(second)](const event::MessagePtr& msg) {
                         if (auto err = f(msg)) return err;
                         return s(msg);
                       }};
  Handler = std::make_shared<const HandlerGenerateFunc>([chained] { return chained; });
}

inline HandlerPtr EmptyHandler() {
  // Never destroyed: a handler thread still running at exit may copy it.
  static const HandlerPtr& h = *new HandlerPtr(std::make_shared<const HandlerGenerateFunc>(
      [] { return NamedHandler{"", [](const event::MessagePtr&) { return lib::Error(); }}; }));
  return h;
}

}  // namespace event::models
