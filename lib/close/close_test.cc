#include "lib/close/close.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "lib/utils/executor.h"

namespace lib::close {
namespace {

// Returns as soon as pred holds, and gives up after 10000 tries with 1 ms sleeps, so no sooner
// than about ten seconds. pred runs repeatedly on the calling thread while other threads work, so
// it must read atomics or take a lock.
template <class F>
bool Eventually(F pred) {
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}
// A count that must not grow cannot be polled for, so tests drain the executor first and then
// compare.
void Settle() { utils::DefaultExecutor().Drain(); }

TEST(CloseableBaseTest, ClosesOnceFromManyThreads) {
  CloseableBase c;
  std::atomic<int> runs{0};
  c.SetCloseCallback([&] { ++runs; });
  EXPECT_FALSE(c.IsClosed());
  std::vector<std::thread> ts;
  // Eight threads race to close and a ninth call follows after the joins; runs must still be 1.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { c.Close(); });
  for (auto& t : ts) t.join();
  c.Close();
  EXPECT_TRUE(c.IsClosed());
  EXPECT_EQ(runs.load(), 1);

  // Plain variables are enough here: they are read right after Report, so the test relies on the
  // error function running inside that call.
  int reports = 0;
  Error got;
  c.SetErrorCallback([&](const Error& e) {
    ++reports;
    got = e;
  });
  Error first = NewError("first");
  c.Report(first);
  c.Report(NewError("second"));
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(got, first);
  EXPECT_EQ(ErrClosed().Text(), "Closed");
}

TEST(CloseableBaseTest, LaterHandlerWins) {
  CloseableBase c;
  int which = 0;
  c.SetCloseHandler([&] { which = 1; });
  c.SetCloseCallback([&] { which = 2; });
  c.Close();
  EXPECT_EQ(which, 2);
}

TEST(CloserImplTest, HandlerErrorOnceThenNothing) {
  CloserImpl c;
  int handled = 0, called = 0;
  // Atomic because the OnClose subscriber runs on another thread; handled and called are plain
  // since both functions run before Close returns.
  std::atomic<int> published{0};
  Error fail = NewError("flush failed");
  c.SetCloseHandler([&] {
    ++handled;
    return fail;
  });
  c.SetCloseCallback([&] {
    EXPECT_EQ(handled, 1);  // the handler runs first
    ++called;
  });
  c.OnClose([&] { ++published; });
  EXPECT_EQ(c.Close(), fail);
  EXPECT_TRUE(c.IsClosed());
  // Even though the first Close failed, the second gives no error: the handler's result is handed
  // out once.
  EXPECT_FALSE(c.Close());
  EXPECT_TRUE(Eventually([&] { return published.load() == 1; }));
  Settle();
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(called, 1);
  EXPECT_EQ(published.load(), 1);
}

TEST(CloserImplTest, MissingHandlerNotice) {
  CloserImpl c;
  std::atomic<int> called{0}, published{0};
  c.SetCloseCallback([&] { ++called; });
  c.OnClose([&] { ++published; });
  // Capturing must start before Close, which writes the notice while it runs.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(c.Close());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("did not SetCloseHandler, CloserImpl \n"), std::string::npos) << err;
  EXPECT_GT(err.size(), std::string("did not SetCloseHandler, CloserImpl \n").size() + 25);  // a stack follows
  EXPECT_EQ(called.load(), 1);
  EXPECT_TRUE(Eventually([&] { return published.load() == 1; }));
}

TEST(CloserImplTest, ThrowingHandlerStillFinishes) {
  CloserImpl c;
  std::atomic<int> called{0}, published{0};
  // The exception leaves Close, yet the callback and the "close" event must still happen and the
  // closer must count as closed.
  c.SetCloseHandler([]() -> Error { throw std::runtime_error("x"); });
  c.SetCloseCallback([&] { ++called; });
  c.OnClose([&] { ++published; });
  EXPECT_THROW(c.Close(), std::runtime_error);
  EXPECT_EQ(called.load(), 1);
  EXPECT_TRUE(Eventually([&] { return published.load() == 1; }));
  EXPECT_FALSE(c.Close());
}

TEST(CloserImplTest, ReportOnceAndOnlyWhileOpen) {
  CloserImpl open;
  std::atomic<int> callbacks{0}, events{0};
  Error seen;
  std::mutex mu;
  open.SetErrorCallback([&](const Error&) { ++callbacks; });
  open.OnError([&](const Error& e) {
    std::lock_guard<std::mutex> lock(mu);
    seen = e;
    // Raised after seen is stored and under the same lock, so a test that sees events at 1 finds
    // seen filled in.
    ++events;
  });
  Error e1 = NewError("e1");
  open.Report(e1);
  open.Report(NewError("e2"));
  EXPECT_TRUE(Eventually([&] { return events.load() == 1; }));
  Settle();
  EXPECT_EQ(callbacks.load(), 1);
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(seen, e1);
  }
  EXPECT_FALSE(open.IsClosed());  // reporting does not close

  CloserImpl closed;
  closed.SetCloseHandler([] { return Error(); });
  int after = 0;
  closed.SetErrorCallback([&](const Error&) { ++after; });
  EXPECT_FALSE(closed.Close());
  closed.Report(NewError("late"));
  // A second late report shows that dropping the first one does not let the next through.
  closed.Report(NewError("later"));
  Settle();
  EXPECT_EQ(after, 0);
}

// A closer that counts the Close calls it receives.
class CountingCloser final : public Closer {
 public:
  CountingCloser() {
    // Without a handler, each close would print the missing-handler notice to standard error.
    impl.SetCloseHandler([] { return Error(); });
  }
  Error Close() override {
    // Counted before forwarding, so calls that find impl already closed show up too. It also means
    // closes is at least 1 once IsClosed is true.
    ++closes;
    return impl.Close();
  }
  bool IsClosed() const override { return impl.IsClosed(); }
  Unsubscribe OnClose(CloseCallback cb) override { return impl.OnClose(std::move(cb)); }
  Unsubscribe OnError(ErrorCallback cb) override { return impl.OnError(std::move(cb)); }
  void SetCloseCallback(CloseCallback cb) override { impl.SetCloseCallback(std::move(cb)); }
  void SetErrorCallback(ErrorCallback cb) override { impl.SetErrorCallback(std::move(cb)); }

  // Public so that a test can call Report, which the Closer interface does not offer.
  CloserImpl impl;
  std::atomic<int> closes{0};
};

TEST(CloserImplTest, BindClosesAndForwardsErrors) {
  CloserImpl a;
  a.SetCloseHandler([] { return Error(); });
  std::atomic<int> a_errors{0};
  a.SetErrorCallback([&](const Error&) { ++a_errors; });
  auto b = std::make_shared<CountingCloser>();
  // The null entry must be skipped without disturbing the binding to b.
  a.Bind({b, nullptr});
  b->impl.Report(NewError("b broke"));
  EXPECT_TRUE(Eventually([&] { return a_errors.load() == 1; }));
  EXPECT_FALSE(a.Close());
  EXPECT_TRUE(Eventually([&] { return b->IsClosed(); }));
  EXPECT_EQ(b->closes.load(), 1);
}

// A closer that keeps its subscribers where the test can see them, and can
// raise an error after it has closed (which CloserImpl itself never does).
class ManualCloser final : public Closer {
 public:
  Error Close() override {
    // Callbacks are copied under the lock and run after it is released. A callback may call an
    // Unsubscribe from Add, which locks the same mutex and erases from these maps; running it
    // under the lock would deadlock.
    std::vector<CloseCallback> cbs;
    {
      std::lock_guard<std::mutex> lock(mu);
      ++closes;
      if (closed) return {};
      closed = true;
      for (auto& [id, cb] : on_close) cbs.push_back(cb);
    }
    for (auto& cb : cbs) cb();
    return {};
  }
  bool IsClosed() const override {
    std::lock_guard<std::mutex> lock(mu);
    return closed;
  }
  Unsubscribe OnClose(CloseCallback cb) override { return Add(on_close, std::move(cb)); }
  Unsubscribe OnError(ErrorCallback cb) override { return Add(on_error, std::move(cb)); }
  void SetCloseCallback(CloseCallback) override {}
  void SetErrorCallback(ErrorCallback) override {}

  // Does not look at closed, so errors can be raised after Close. The copy is made for the same
  // reason as in Close.
  void RaiseError(const Error& err) {
    std::vector<ErrorCallback> cbs;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto& [id, cb] : on_error) cbs.push_back(cb);
    }
    for (auto& cb : cbs) cb(err);
  }
  size_t ErrorSubscribers() const {
    std::lock_guard<std::mutex> lock(mu);
    return on_error.size();
  }

  int closes = 0;

 private:
  // Both maps draw ids from one counter: the first subscription gets 0, the next 1, whichever map
  // it goes to. The returned function erases by id, so a second call finds nothing. It holds this
  // and a reference to the map, so it must not be called after the closer is gone.
  template <class F>
  Unsubscribe Add(std::map<int, F>& to, F cb) {
    std::lock_guard<std::mutex> lock(mu);
    int id = next++;
    to.emplace(id, std::move(cb));
    return [this, &to, id] {
      std::lock_guard<std::mutex> lock(mu);
      to.erase(id);
    };
  }
  mutable std::mutex mu;
  bool closed = false;
  int next = 0;
  std::map<int, CloseCallback> on_close;
  std::map<int, ErrorCallback> on_error;
};

TEST(CloserImplTest, ClosedValueIsLeftAlone) {
  CloserImpl a;
  a.SetCloseHandler([] { return Error(); });
  std::atomic<int> a_errors{0};
  a.SetErrorCallback([&](const Error&) { ++a_errors; });
  auto b = std::make_shared<ManualCloser>();
  a.Bind({b});
  // Proves the subscription existed, so that the 0 found after closing means it was removed.
  ASSERT_EQ(b->ErrorSubscribers(), 1u);
  EXPECT_FALSE(b->Close());
  Settle();
  // b's close ends both subscriptions: its later errors do not reach a, and
  // closing a does not close b again.
  EXPECT_EQ(b->ErrorSubscribers(), 0u);
  b->RaiseError(NewError("after close"));
  EXPECT_FALSE(a.Close());
  Settle();
  // The one call is the test's own; closing a must not add a second.
  EXPECT_EQ(b->closes, 1);
  EXPECT_EQ(a_errors.load(), 0);
}

TEST(CloserImplTest, UnsubscribedCallbackDoesNotRun) {
  CloserImpl c;
  c.SetCloseHandler([] { return Error(); });
  std::atomic<int> kept{0}, dropped{0};
  c.OnClose([&] { ++kept; });
  Unsubscribe unsub = c.OnClose([&] { ++dropped; });
  unsub();
  unsub();
  EXPECT_FALSE(c.Close());
  // Once kept has run, the "close" event is known to have gone out, so dropped staying 0 means
  // something.
  EXPECT_TRUE(Eventually([&] { return kept.load() == 1; }));
  Settle();
  EXPECT_EQ(dropped.load(), 0);
}

TEST(CloserImplTest, SubscribeAsyncEndsWithTheCloser) {
  auto other = std::make_shared<Bus>();
  CloserImpl c;
  c.SetCloseHandler([] { return Error(); });
  std::atomic<int> got{0};
  c.SubscribeAsync(other, "tick", [&](const BusArgs&) { ++got; });
  other->Publish("tick");
  other->Publish("tick");
  // Both ticks must arrive before closing, since closing ends the subscription and could lose one
  // still on its way.
  EXPECT_TRUE(Eventually([&] { return got.load() == 2; }));
  EXPECT_FALSE(c.Close());
  // The subscription may end a little after Close returns, so the third tick waits until no
  // subscriber is left.
  EXPECT_TRUE(Eventually([&] { return other->Subscribers("tick") == 0; }));
  other->Publish("tick");
  Settle();
  EXPECT_EQ(got.load(), 2);
}

}  // namespace
}  // namespace lib::close
