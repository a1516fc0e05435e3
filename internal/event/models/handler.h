// What the router runs for a topic: named handler functions over one bus
// message.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "internal/event/message.h"
#include "lib/error.h"

namespace event::models {

// Handles one message; no error acknowledges it, an error nacks it.
using MessageHandlerFunc = std::function<lib::Error(const event::MessagePtr& msg)>;

// A handler's name with its function.
struct NamedHandler {
  std::string Name;
  MessageHandlerFunc Func;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // The name (part of the router handler's name) and the function.
  virtual NamedHandler HandlerFunc() const = 0;
};
using HandlerPtr = std::shared_ptr<const Handler>;

// A function that gives the name and the function; used to wrap chains.
class HandlerGenerateFunc final : public Handler {
 public:
  explicit HandlerGenerateFunc(std::function<NamedHandler()> gen) : gen_(std::move(gen)) {}
  NamedHandler HandlerFunc() const override { return gen_(); }

 private:
  std::function<NamedHandler()> gen_;
};

}  // namespace event::models
