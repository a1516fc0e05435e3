// Close-once building blocks for long-lived objects.
//
// CloseableBase: objects that only need to close once and then run their own
// clean-up (embed it, set the close function).
// CloserImpl: connection objects that also publish "close" and "error" events,
// so that a chain of connections closes together and errors travel up it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/close/bus.h"
#include "lib/error.h"

namespace lib::close {

// For owners to return when used after closing: "Closed".
const Error& ErrClosed();

using HandleErrorFunc = std::function<void(const Error&)>;
using HandleCloseFunc = std::function<void()>;

class CloseableBase {
 public:
  CloseableBase() = default;
  CloseableBase(const CloseableBase&) = delete;
  CloseableBase& operator=(const CloseableBase&) = delete;

  // Both set the close function; the later call wins.
  void SetCloseHandler(HandleCloseFunc fn);
  void SetCloseCallback(HandleCloseFunc fn);
  void SetErrorCallback(HandleErrorFunc fn);

  // The first call (from any thread) marks the object closed and runs the
  // close function outside the lock; later calls do nothing.
  void Close();
  bool IsClosed() const { return closed_.load(); }
  // The first call passes err to the error function; later calls do nothing.
  void Report(const Error& err);

 protected:
  // Owners may set these directly while constructing.
  HandleErrorFunc errorFunc;
  HandleCloseFunc closeFunc;

 private:
  std::atomic<bool> closed_{false};
  std::atomic<bool> reported_{false};
};

using ErrorCallback = std::function<void(const Error&)>;
using CloseCallback = std::function<void()>;
using CloseHandler = std::function<Error()>;
// Ends a subscription; calling it again does nothing.
using Unsubscribe = std::function<void()>;

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
  virtual bool IsClosed() const = 0;
  // Runs cb once, on another thread, when this closes.
  virtual Unsubscribe OnClose(CloseCallback cb) = 0;
  // Runs cb once, on another thread, with the first error reported while open.
  virtual Unsubscribe OnError(ErrorCallback cb) = 0;
  virtual void SetCloseCallback(CloseCallback cb) = 0;
  virtual void SetErrorCallback(ErrorCallback cb) = 0;
};
using CloserPtr = std::shared_ptr<Closer>;

class CloserImpl : public Closer {
 public:
  CloserImpl();
  ~CloserImpl() override;
  CloserImpl(const CloserImpl&) = delete;
  CloserImpl& operator=(const CloserImpl&) = delete;

  // Once: marks closed, runs the close handler (its error is the result; with
  // no handler a notice and a stack go to standard error), then the close
  // callback, then publishes "close". Later calls give no error and do nothing.
  Error Close() override;
  bool IsClosed() const override;
  Unsubscribe OnClose(CloseCallback cb) override;
  Unsubscribe OnError(ErrorCallback cb) override;
  void SetCloseCallback(CloseCallback cb) override;
  void SetErrorCallback(ErrorCallback cb) override;
  void SetCloseHandler(CloseHandler h);

  // Once in a life and only while open: runs the error callback and publishes
  // "error". An error reported after closing is dropped.
  void Report(const Error& err);

  // Errors of each value reach this closer's Report until the value closes.
  void ListenErrorOf(const std::vector<CloserPtr>& values);
  // Closing this closer closes each value (not once the value has closed).
  void BindClose(const std::vector<CloserPtr>& values);
  // ListenErrorOf, then BindClose.
  void Bind(const std::vector<CloserPtr>& values);
  // Subscribes fn to a topic of another bus until this closer closes.
  void SubscribeAsync(const std::shared_ptr<Bus>& other, const std::string& topic, BusHandler fn);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lib::close
