/*
 * Runs a protocol connection over loopback websockets and checks how messages are published,
 * skipped, refused and answered, and how the connection ends. For each accepted websocket the
 * fixture builds a Side, whose callbacks run on other threads and only record what happened under
 * the Side's mutex. The test thread takes the Side with NextSide, registers the handlers it needs,
 * calls Start, and then waits for the recorded results with Next or WaitEnded. The server side is
 * not started by its options, so nothing is read before the handlers are in place. Peers are
 * either protocol clients or raw websockets that send hand-made frames.
 */
#include "lib/halvex4/conn.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "lib/halvex4/websocket/websocket.h"
#include "testing/hub_client.h"
#include "testing/watchdog.h"
#include "testing/ws_loopback.h"

namespace {

namespace hx = lib::halvex4;
using lib::halvex4::websocket::UpgradedConn;
using lib::halvex4::websocket::UpgradedConnPtr;
using lib::halvex4::websocket::WsMessage;
using lib::quarn::Value;
using namespace std::chrono_literals;

// Counts the binary messages the server side reads.
class CountingConn final : public UpgradedConn {
 public:
  explicit CountingConn(UpgradedConnPtr c) : c_(std::move(c)) {}
  // Counts after the read has returned, so a failed read or a text message leaves the count alone;
  // the result is passed on unchanged.
  lib::Result<WsMessage> ReadMessage() override {
    auto m = c_->ReadMessage();
    if (m && m->kind == WsMessage::Kind::kBinary) ++binary;
    return m;
  }
  lib::Error WriteBinary(std::string d, Deadline dl) override { return c_->WriteBinary(std::move(d), dl); }
  lib::Error WriteClose(int code, std::string r, Deadline dl) override { return c_->WriteClose(code, std::move(r), dl); }
  void Close() override { c_->Close(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  std::atomic<int> binary{0};

 private:
  UpgradedConnPtr c_;
};

// The server's side of each connection as a protocol connection whose
// messages, closes and errors the test can wait for.
class Fixture : public ::testing::Test {
 protected:
  // Everything one connection reports. mu guards got, and the two counters are also raised under
  // it, so a waiter on cv cannot miss a change between its check and its sleep.
  struct Side {
    hx::ConnPtr conn;
    std::shared_ptr<CountingConn> ws;
    std::atomic<int> closes{0}, errors{0};
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::tuple<std::string, std::string, hx::MessagePtr>> got;  // kind, id, message

    void Note(const std::string& k, const std::string& id, const hx::MessagePtr& m) {
      std::lock_guard<std::mutex> lock(mu);
      got.emplace_back(k, id, m);
      cv.notify_all();
    }
    // A handler that notes into the side while it lives.
    static hx::MessageHandler Noter(const std::shared_ptr<Side>& side, std::string prefix = "") {
      // The connection keeps the handler and the Side keeps the connection, so a shared pointer
      // here would form a cycle and neither would be freed.
      std::weak_ptr<Side> weak = side;
      return [weak, prefix](const std::string& k, const std::string& id, const hx::MessagePtr& m) {
        if (auto s = weak.lock()) s->Note(prefix + k, id, m);
      };
    }
    // The next noted publication, or null after a second.
    std::optional<std::tuple<std::string, std::string, hx::MessagePtr>> Next() {
      std::unique_lock<std::mutex> lock(mu);
      if (!cv.wait_for(lock, 5s, [&] { return !got.empty(); })) return std::nullopt;
      auto v = got.front();
      got.pop_front();
      return v;
    }
    // True after the first close or error. It does not tell which, and a second report may still
    // follow.
    bool WaitEnded() {
      std::unique_lock<std::mutex> lock(mu);
      return cv.wait_for(lock, 5s, [&] { return closes + errors > 0; });
    }
  };

  Fixture()
      : server_([this](UpgradedConnPtr ws) {
          // Runs for each accepted websocket. The callbacks are set before the Side is put in
          // sides_, so a test that gets it from NextSide can start it without losing an early
          // close or error.
          auto side = std::make_shared<Side>();
          side->ws = std::make_shared<CountingConn>(std::move(ws));
          side->conn = hx::NewConn(hx::websocket::NewConn(side->ws), sideOptions_);
          std::weak_ptr<Side> weak = side;
          side->conn->SetCloseCallback([weak] {
            auto s = weak.lock();
            if (!s) return;
            std::lock_guard<std::mutex> lock(s->mu);
            ++s->closes;
            s->cv.notify_all();
          });
          side->conn->SetErrorCallback([weak](const lib::Error&) {
            auto s = weak.lock();
            if (!s) return;
            std::lock_guard<std::mutex> lock(s->mu);
            ++s->errors;
            s->cv.notify_all();
          });
          {
            std::lock_guard<std::mutex> lock(mu_);
            sides_.push_back(side);
          }
          cv_.notify_all();
        }) {}

  ~Fixture() override {
    for (auto& s : sides_) IgnoreError(s->conn->Close(), "test end");
  }

  // Hands each connection out once, in the order recorded: with one in sides_ and taken_ at 0 it
  // returns sides_[0], and the next call waits for a second. A timeout fails the test and gives
  // null, which callers must check.
  std::shared_ptr<Side> NextSide() {
    std::unique_lock<std::mutex> lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 5s, [&] { return sides_.size() > taken_; }));
    return sides_.size() > taken_ ? sides_[taken_++] : nullptr;
  }

  // Before the server, whose threads read it.
  hx::ConnOptions sideOptions_{.StartImmediately = false};
  testing_support::WsServer server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Side>> sides_;
  size_t taken_ = 0;
};

using HalvexConnTest = Fixture;

TEST_F(HalvexConnTest, RequestIsPublishedUnderItsKindAndId) {
  testing_support::Watchdog dog("publish", 20s);
  auto client = testing_support::DialHub(server_.Port());
  ASSERT_TRUE(client);
  auto side = NextSide();
  ASSERT_TRUE(side);
  side->conn->On("request", Side::Noter(side, "on:"));
  side->conn->Once("fixed-id", Side::Noter(side, "once:"));
  side->conn->Start();

  auto ctx = lib::Context().WithValue(hx::kRequestIdKey, std::string("fixed-id"));
  // The deadline ends only the client's wait; the request itself has been sent and still reaches
  // both server handlers.
  auto [short_ctx, cancel] = ctx.WithTimeout(100ms);
  auto reply = (*client)->Request(short_ctx, "register", Value::JSONText(R"({"channels":[]})"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().Text(), "Cancelled");  // nobody answers

  // One request gives two publications, one under its kind and one under its id. The set keeps the
  // test independent of which comes first.
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    auto n = side->Next();
    ASSERT_TRUE(n);
    seen.insert(std::get<0>(*n));
    EXPECT_EQ(std::get<1>(*n), "fixed-id");
    EXPECT_EQ(std::get<2>(*n)->GetHeader().MustGetString("action"), "register");
  }
  EXPECT_EQ(seen, (std::set<std::string>{"on:request", "once:request"}));

  // A reply under the id reaches the waiting request; the one-time handler
  // is gone and fires no more.
  std::thread answer([&] {
    // A failed assertion here leaves only the lambda; the client then gets no answer and runs into
    // its own deadline.
    auto n = side->Next();
    ASSERT_TRUE(n);
    EXPECT_FALSE(side->conn->SendResponse(std::get<1>(*n), 0, "success", Value::JSONText("{}")));
  });
  auto ctx2 = lib::Context().WithValue(hx::kRequestIdKey, std::string("fixed-id"));
  auto [ctx3, cancel3] = ctx2.WithTimeout(5s);
  auto ok = (*client)->Request(ctx3, "register", Value::JSONText("{}"));
  // Joined before the assertion below, which may return from the test: destroying a thread that is
  // still joinable ends the process.
  answer.join();
  ASSERT_TRUE(ok) << ok.error().Text();
  hx::Header h = (*ok)->GetHeader();
  EXPECT_EQ(h.MustGetType(), "response");
  EXPECT_EQ(h.MustGetId(), "fixed-id");
  EXPECT_EQ(h.MustGetString("error"), "success");
  cancel();
  cancel3();
}

TEST_F(HalvexConnTest, MessagesWithoutAUsableTypeAreSkipped) {
  testing_support::Watchdog dog("skip", 20s);
  auto raw = testing_support::DialWs(server_.Port());
  ASSERT_TRUE(raw);
  auto side = NextSide();
  ASSERT_TRUE(side);
  side->conn->On("event", Side::Noter(side));
  side->conn->Start();

  // Frames written by hand: no type, an empty type, a numeric type, a
  // numeric id; a text websocket message; then a good event.
  auto frame = [](const std::string& header) {
    lib::quarn::Message q;
    *q.Header = *lib::quarn::NewPartialFrom(lib::quarn::kTypeHeader, Value::JSONText(header), false);
    *q.Body = *lib::quarn::NewPartialFrom(lib::quarn::kTypeBody, Value::Text("x"), false);
    auto bytes = testing_support::EncodeQuarn(q);
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : std::string();
  };
  // The last header has a valid type, so only its id can keep it from the "event" handler.
  // Messages are dispatched in order, so finding "good" first below shows that none before it was
  // published as an event.
  for (const char* h : {R"({"id":"a"})", R"({"type":""})", R"({"type":5})", R"({"type":"event","id":9})"})
    ASSERT_FALSE((*raw)->WriteBinary(frame(h), UpgradedConn::Deadline::max()));
  ASSERT_FALSE(testing_support::WriteTextMessage(*raw, "hello"));
  ASSERT_FALSE((*raw)->WriteBinary(frame(R"({"type":"event","id":"good"})"), UpgradedConn::Deadline::max()));

  auto n = side->Next();
  ASSERT_TRUE(n);
  EXPECT_EQ(std::get<1>(*n), "good");
  EXPECT_FALSE(side->conn->IsClosed());
  EXPECT_EQ(side->errors + side->closes, 0);

  // A header that is not an object ends reading with one reported error.
  ASSERT_FALSE((*raw)->WriteBinary(frame("[1,2]"), UpgradedConn::Deadline::max()));
  ASSERT_TRUE(side->WaitEnded());
  std::this_thread::sleep_for(50ms);  // room for a second report, which must not come
  EXPECT_EQ(side->errors, 1);
  EXPECT_EQ(side->closes, 0);
  (*raw)->Close();
}

TEST_F(HalvexConnTest, ThrowingHandlersDoNotStopTheReadLoop) {
  testing_support::Watchdog dog("throwing handlers", 20s);
  auto raw = testing_support::DialWs(server_.Port());
  ASSERT_TRUE(raw);
  auto side = NextSide();
  ASSERT_TRUE(side);
  // More throws than messages may be in dispatch at once: each must give
  // its place back, or the good event would never be read.
  std::weak_ptr<Side> weak = side;
  side->conn->On("event", [weak](const std::string& k, const std::string& id, const hx::MessagePtr& m) {
    if (id != "good") throw std::runtime_error("handler failed");
    if (auto s = weak.lock()) s->Note(k, id, m);
  });
  side->conn->Start();
  auto frame = [](const std::string& id) {
    lib::quarn::Message q;
    *q.Header = *lib::quarn::NewPartialFrom(
        lib::quarn::kTypeHeader, Value::JSONText(R"({"type":"event","id":")" + id + R"("})"), false);
    *q.Body = *lib::quarn::NewPartialFrom(lib::quarn::kTypeBody, Value::Text("x"), false);
    auto bytes = testing_support::EncodeQuarn(q);
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : std::string();
  };
  for (size_t i = 0; i < hx::kMaxInDispatch + 6; ++i)
    ASSERT_FALSE((*raw)->WriteBinary(frame("t" + std::to_string(i)), UpgradedConn::Deadline::max()));
  ASSERT_FALSE((*raw)->WriteBinary(frame("good"), UpgradedConn::Deadline::max()));
  auto n = side->Next();
  ASSERT_TRUE(n);
  EXPECT_EQ(std::get<1>(*n), "good");
  EXPECT_FALSE(side->conn->IsClosed());
  (*raw)->Close();
}

TEST_F(HalvexConnTest, LargeBodyCrossesSeveralWebsocketMessages) {
  testing_support::Watchdog dog("large", 20s);
  // Repeated text compresses well, so with compression the body might fit in a single websocket
  // message and the count below would prove nothing.
  auto client = testing_support::DialHub(server_.Port(), {.DisableCompression = true});
  ASSERT_TRUE(client);
  auto side = NextSide();
  ASSERT_TRUE(side);
  side->conn->On("event", Side::Noter(side));
  side->conn->Start();
  std::string body(10000, 'b');
  // Index 25 is 'z' and 26 is 'a' again. Pieces joined in the wrong order would usually show,
  // while a run of one letter would hide them.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  ASSERT_FALSE((*client)->Event("big", Value::Text(body)));
  auto n = side->Next();
  ASSERT_TRUE(n);
  std::string got;
  ASSERT_FALSE(std::get<2>(*n)->Unmarshal(&got));
  EXPECT_EQ(got, body);
  EXPECT_GT(side->ws->binary.load(), 1);
}

// A message that finds its connection's strand full is not dropped
// silently: a request is answered with an "error" and each one is counted.
TEST_F(HalvexConnTest, FullStrandAnswersWithAnErrorAndCounts) {
  testing_support::Watchdog dog("full strand", 20s);
  // Set before the client dials, because the server reads the options when it builds its side of
  // the connection.
  sideOptions_.strandQueue = 3;
  auto client = testing_support::DialHub(server_.Port());
  ASSERT_TRUE(client);
  // A Side without a connection, used only as a queue for the "error" answers that reach the
  // client.
  auto answers = std::make_shared<Side>();
  (*client)->On("error", Side::Noter(answers));
  auto side = NextSide();
  ASSERT_TRUE(side);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int handled = 0;
  // Holds the strand until release is set. It captures the test's locals by reference, so no call
  // may be left when the test returns; the wait for settled below sees to that.
  side->conn->On("request", [&](const std::string&, const std::string&, const hx::MessagePtr&) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
    ++handled;
    cv.notify_all();
  });
  side->conn->Start();

  constexpr uint64_t kSent = 20;
  std::set<std::string> ids;
  for (uint64_t i = 0; i < kSent; ++i) {
    auto req = hx::NewRequestMessage("work", Value::JSONText("{}"), false);
    ASSERT_TRUE(req);
    auto id = (*client)->Send(*req);
    ASSERT_TRUE(id);
    ids.insert(*id);
  }
  // The first handler holds the strand; past its queue the rest are refused.
  auto check = [&](const std::tuple<std::string, std::string, hx::MessagePtr>& n) {
    hx::Header h = std::get<2>(n)->GetHeader();
    EXPECT_EQ(h.MustGetInt("errorCode"), hx::kErrorCodeBusy);
    EXPECT_TRUE(ids.count(std::get<1>(n)));
  };
  // This answer has to arrive while the handler is still blocked, which shows that a refusal does
  // not wait for the strand. With release set earlier, the strand might drain fast enough to
  // refuse nothing.
  auto first = answers->Next();
  ASSERT_TRUE(first);
  check(*first);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  auto settled = [&] {
    std::lock_guard<std::mutex> lock(mu);
    // Each request is either handled or dropped, so the two add up to 20 in the end, for instance
    // 4 handled and 16 dropped.
    return static_cast<uint64_t>(handled) + side->conn->Dropped() == kSent;
  };
  for (int i = 0; i < 1000 && !settled(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(settled());
  // Starts at 1 because the first answer was taken above: with 16 dropped, 15 more must come. The
  // number no longer changes once settled.
  for (uint64_t i = 1; i < side->conn->Dropped(); ++i) {
    auto n = answers->Next();
    ASSERT_TRUE(n);
    check(*n);
  }
  EXPECT_GT(side->conn->Dropped(), 0u);
}

TEST_F(HalvexConnTest, PeerCloseAndDropEachEndTheConnOnce) {
  testing_support::Watchdog dog("ends", 20s);
  {
    auto client = testing_support::DialHub(server_.Port());
    ASSERT_TRUE(client);
    auto side = NextSide();
    ASSERT_TRUE(side);
    side->conn->Start();
    ASSERT_FALSE((*client)->Close());  // a close frame with 1000
    ASSERT_TRUE(side->WaitEnded());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(side->closes, 1);
    EXPECT_EQ(side->errors, 0);
    EXPECT_TRUE(side->conn->IsClosed());
  }
  {
    auto raw = testing_support::DialWs(server_.Port());
    ASSERT_TRUE(raw);
    auto side = NextSide();
    ASSERT_TRUE(side);
    side->conn->Start();
    (*raw)->Close();  // the socket goes without a close frame
    ASSERT_TRUE(side->WaitEnded());
    std::this_thread::sleep_for(50ms);
    // Checks the sum as well, so a close reported beside the error fails the test too.
    EXPECT_EQ(side->closes + side->errors, 1);
    EXPECT_EQ(side->errors, 1);
  }
}

}  // namespace
