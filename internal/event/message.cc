/*
 * Keeps the answer of a bus message, which leaves pending once, for acked or nacked, and then
 * stays. Ack and Nack both go through one function that settles the state under the mutex, then
 * wakes waiters and runs the registered callback. The mutex also guards the context, but not the
 * public id, metadata and payload.
 */
#include "internal/event/message.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace event {

struct Message::AnswerState {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  State state = State::kPending;
  lib::Context ctx;
  std::function<void()> on_answer;
};

Message::Message(std::string uuid, std::string payload)
    : UUID(std::move(uuid)), Payload(std::move(payload)), answer_(std::make_unique<AnswerState>()) {}

Message::~Message() = default;

bool Message::Ack() { return answer(State::kAcked); }
bool Message::Nack() { return answer(State::kNacked); }

bool Message::answer(State s) {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lock(answer_->mu);
    if (answer_->state != State::kPending) return false;
    answer_->state = s;
    // The callback is taken out under the lock and run after it is released, so it may call back
    // into this message without deadlock.
    fn = std::move(answer_->on_answer);
    answer_->on_answer = nullptr;
  }
  answer_->cv.notify_all();
  if (fn) fn();
  return true;
}

Message::State Message::Answer() const {
  std::lock_guard<std::mutex> lock(answer_->mu);
  return answer_->state;
}

Message::State Message::WaitAnswer(const lib::Context& ctx) const {
  // Taking the mutex before notifying closes a gap: a cancel landing between the loop's ctx.Done()
  // check and its wait would otherwise notify nobody, and the waiter could sleep on.
  auto reg = ctx.OnCancel([this] {
    { std::lock_guard<std::mutex> lock(answer_->mu); }
    answer_->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(answer_->mu);
  for (;;) {
    if (answer_->state != State::kPending || ctx.Done()) return answer_->state;
    if (auto d = ctx.Deadline())
      answer_->cv.wait_until(lock, *d);
    else
      answer_->cv.wait(lock);
  }
}

lib::Context Message::Context() const {
  std::lock_guard<std::mutex> lock(answer_->mu);
  return answer_->ctx;
}

void Message::SetContext(lib::Context ctx) {
  std::lock_guard<std::mutex> lock(answer_->mu);
  answer_->ctx = std::move(ctx);
}

MessagePtr Message::Copy() const {
  auto m = std::make_shared<Message>(UUID, Payload);
  m->Metadata = Metadata;
  return m;
}

// When the answer came first, fn runs at once on the calling thread. While pending, a second
// registration replaces the first.
void Message::OnAnswer(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(answer_->mu);
    if (answer_->state == State::kPending) {
      answer_->on_answer = std::move(fn);
      return;
    }
  }
  fn();
}

MessagePtr NewMessage(std::string uuid, std::string payload) {
  return std::make_shared<Message>(std::move(uuid), std::move(payload));
}

}  // namespace event
