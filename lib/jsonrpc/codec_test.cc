/*
 * Scripted in-memory connections drive the stream decoder and the stream codec, while the last
 * test runs the stdio codec over real pipes. A test gives ScriptConn the bytes and a chunk size,
 * reads values or batches through the layer under test, then looks at what the connection
 * recorded: text written, deadlines set and closes counted. Small chunks put read boundaries
 * inside tokens, so a result that depended on how the bytes arrive would show up. EndlessConn
 * covers the opposite case, input that never finishes.
 */
#include "lib/jsonrpc/codec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "lib/jsonrpc/json.h"
#include "lib/jsonrpc/transport.h"

namespace lib::jsonrpc {
namespace {

// Hands out scripted bytes in chunks of a fixed size and records writes.
class ScriptConn final : public Conn {
 public:
  ScriptConn(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}

  lib::Result<size_t> Read(char* buf, size_t n) override {
    // The smallest of the three limits wins. Once the script is used up k is 0, which is how Conn
    // reports the end of the stream, so no separate end flag is needed.
    size_t k = std::min({n, chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  lib::Error Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu);
    // Tested before the append, so a failed write leaves the recorded text as it was.
    if (write_err) return write_err;
    written += data;
    return {};
  }
  lib::Error Close() override {
    ++closes;
    return {};
  }
  lib::Error SetWriteDeadline(WriteDeadline d) override {
    std::lock_guard<std::mutex> lock(mu);
    // The deadline is recorded even when the call then returns deadline_err.
    deadlines.push_back(d);
    return deadline_err;
  }

  std::mutex mu;
  std::string written;
  std::vector<WriteDeadline> deadlines;
  lib::Error write_err;
  lib::Error deadline_err;
  std::atomic<int> closes{0};

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// "[" and then "1," for ever: a peer that never ends its value.
class EndlessConn final : public Conn {
 public:
  lib::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = 0;
    // total lives on across calls, so the bracket appears once and the text runs on as "[1,1,1,"
    // however the reads are sized. The buffer is always filled, so the decoder never sees an end
    // of stream here.
    for (; k < n; ++k, ++total) buf[k] = total == 0 ? '[' : (total % 2 ? '1' : ',');
    return k;
  }
  lib::Error Write(std::string_view) override { return {}; }
  lib::Error Close() override { return {}; }
  lib::Error SetWriteDeadline(WriteDeadline) override { return {}; }
  size_t total = 0;
};

// The first string holds a brace, an escaped quote and brackets, which must not count as
// structure. Separators vary between spaces, line feed, tab and CRLF. The closing 42 has nothing
// after it, so only the end of the stream shows that the number is complete.
const char* kStream =
    "{\"a\":[1,{\"b\":\"}\\\"]{\"}]}  [1,2]\n\"s\\\"x\" 123 true\tnull\r\n"
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":-0.5e3}\n\n 42";
const std::vector<std::string> kValues = {
    "{\"a\":[1,{\"b\":\"}\\\"]{\"}]}", "[1,2]", "\"s\\\"x\"", "123", "true", "null",
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":-0.5e3}", "42"};

TEST(StreamDecoderTest, ValuesAcrossAnySplit) {
  // Chunk 1 splits every token and escape, the odd sizes move the boundaries around, and 65536
  // delivers the whole script in one read, so several values are waiting at once.
  for (size_t chunk : {1, 2, 3, 5, 7, 13, 1 << 16}) {
    SCOPED_TRACE(chunk);
    jsonStreamDecoder dec(std::make_shared<ScriptConn>(kStream, chunk), 1 << 20);
    for (const auto& want : kValues) {
      auto v = dec.Decode();
      ASSERT_TRUE(v) << v.error().Text();
      EXPECT_EQ(*v, want);
    }
    EXPECT_TRUE(Is(dec.Decode().error(), ErrEOF()));
    // Asked twice because the end of the stream has to be repeatable.
    EXPECT_TRUE(Is(dec.Decode().error(), ErrEOF()));
  }
}

TEST(StreamDecoderTest, Errors) {
  struct Case {
    const char* data;
    const char* first;  // the value read before the error, or empty
    // kCut is a stream ending inside a value, kEOF one ending between values; callers can tell the
    // two apart by the error.
    enum { kSyntax, kCut, kEOF } want;
  };
  // The second and fourth rows put a good value first: it must still be delivered, and the error
  // belongs to the following call even when both arrived in one read.
  const Case cases[] = {
      {"{x}", "", Case::kSyntax},
      {"{\"a\":1} ]", "{\"a\":1}", Case::kSyntax},
      {"{\"a\":", "", Case::kCut},
      {"[1,2] [3", "[1,2]", Case::kCut},
      {"   \n ", "", Case::kEOF},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {1, 1 << 16}) {
      SCOPED_TRACE(std::string(c.data) + " chunk " + std::to_string(chunk));
      jsonStreamDecoder dec(std::make_shared<ScriptConn>(c.data, chunk), 1 << 20);
      // An empty first means that the very first Decode has to fail.
      if (*c.first) {
        auto v = dec.Decode();
        ASSERT_TRUE(v);
        EXPECT_EQ(*v, c.first);
      }
      auto err = dec.Decode().error();
      switch (c.want) {
        case Case::kSyntax: EXPECT_NE(lib::As<parseError>(err), nullptr) << err.Text(); break;
        case Case::kCut: EXPECT_TRUE(Is(err, ErrUnexpectedEOF())) << err.Text(); break;
        case Case::kEOF: EXPECT_TRUE(Is(err, ErrEOF())) << err.Text(); break;
      }
      // The failure sticks.
      EXPECT_TRUE(Is(dec.Decode().error(), err));
    }
  }
}

TEST(StreamDecoderTest, OverCapEndsTheRead) {
  // Two quotes and 98 letters make exactly 100 bytes, which the cap of 100 still admits; the array
  // that follows is 202 bytes long.
  std::string at_cap = "\"" + std::string(98, 'x') + "\"";  // 100 bytes
  std::string over = "[" + std::string(200, '1') + "]";
  for (size_t chunk : {1, 1 << 16}) {
    // With the large chunk all the bytes arrive in one read, more than 100 of them, yet the first
    // value passes: the cap applies to each value, not to what is buffered.
    jsonStreamDecoder dec(std::make_shared<ScriptConn>(at_cap + "\n" + over + " 1", chunk), 100);
    auto v = dec.Decode();
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, at_cap);
    auto err = dec.Decode().error();
    EXPECT_NE(lib::As<MessageTooLargeError>(err), nullptr) << err.Text();
    EXPECT_EQ(err.Text(), "json-rpc message exceeds 100 bytes");
    EXPECT_TRUE(Is(dec.Decode().error(), err));
  }

  // A value that never ends is not buffered without end.
  auto endless = std::make_shared<EndlessConn>();
  jsonStreamDecoder dec(endless, 1000);
  EXPECT_NE(lib::As<MessageTooLargeError>(dec.Decode().error()), nullptr);
  // The slack of 131072 bytes leaves room for reading ahead in large blocks; what matters is that
  // reading stops soon after the cap.
  EXPECT_LT(endless->total, 1000u + (1u << 17));
}

TEST(StreamCodecTest, ReadBatchSplitsMessages) {
  // The four texts are a batch of two, a single object, an empty array and a syntax error, read in
  // that order from one codec.
  auto conn = std::make_shared<ScriptConn>(
      "[{\"id\":1,\"result\":1},{\"id\":2,\"method\":\"a_b\"}]\n{\"id\":3,\"result\":3}\n[]\n{x", 3);
  auto codec = NewCodec(conn);
  auto r = codec->readBatch();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->batch);
  ASSERT_EQ(r->msgs.size(), 2u);
  // An id with a result classifies as a response, an id with a method as a call.
  EXPECT_EQ(Classify(r->msgs[0]), MessageKind::kResponse);
  EXPECT_EQ(Classify(r->msgs[1]), MessageKind::kCall);
  r = codec->readBatch();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->batch);
  ASSERT_EQ(r->msgs.size(), 1u);
  // ID holds the raw JSON text, hence the string "3" and not a number.
  EXPECT_EQ(r->msgs[0].ID, "3");
  r = codec->readBatch();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->batch);
  // An empty array is a successful read with batch set and no messages, so a caller can't take the
  // first message for granted.
  EXPECT_TRUE(r->msgs.empty());
  EXPECT_NE(lib::As<parseError>(codec->readBatch().error()), nullptr);
}

TEST(StreamCodecTest, WriteFramingDeadlinesAndClose) {
  auto conn = std::make_shared<ScriptConn>("", 1);
  auto codec = NewCodec(conn);
  jsonrpcMessage msg;
  msg.Version = "2.0";
  msg.ID = "1";
  msg.Result = "\"<ok>\"";

  // Taken before the write, so that this time plus 10 seconds is a lower bound for the deadline;
  // the upper bound is taken afterwards.
  auto before = std::chrono::steady_clock::now();
  ASSERT_FALSE(codec->writeJSON(lib::Context(), msg));
  auto [ctx, cancel] = lib::Context().WithTimeout(std::chrono::milliseconds(250));
  ASSERT_FALSE(codec->writeJSON(ctx, std::vector<jsonrpcMessage>{msg, msg}));
  EXPECT_EQ(conn->written,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"\\u003cok\\u003e\"}\n"
            "[{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"\\u003cok\\u003e\"},"
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"\\u003cok\\u003e\"}]\n");
  ASSERT_EQ(conn->deadlines.size(), 2u);
  // Without a deadline of its own a write gets 10 seconds.
  ASSERT_TRUE(conn->deadlines[0]);
  EXPECT_GE(*conn->deadlines[0], before + std::chrono::seconds(10));
  EXPECT_LE(*conn->deadlines[0], std::chrono::steady_clock::now() + std::chrono::seconds(10));
  // The context's deadline reaches the connection unchanged, so exact equality holds.
  EXPECT_EQ(conn->deadlines[1], ctx.Deadline());

  // A connection that cannot take deadlines still writes; write errors come back.
  conn->deadline_err = NewError("set stdio: deadline not supported");
  // A refused deadline does not stop the write, unlike the write error set next, which is handed
  // back to the caller.
  EXPECT_FALSE(codec->writeJSON(lib::Context(), msg));
  conn->write_err = NewError("broken pipe");
  EXPECT_TRUE(Is(codec->writeJSON(lib::Context(), msg), conn->write_err));
  // An unwritable value fails before anything is written.
  conn->write_err = {};
  // Comparing lengths shows that not even part of the bad message reached the connection, since
  // encoding comes before writing.
  size_t len = conn->written.size();
  msg.Result = "{bad";
  EXPECT_TRUE(codec->writeJSON(lib::Context(), msg));
  EXPECT_EQ(conn->written.size(), len);

  EXPECT_FALSE(codec->closed().Done());
  codec->close();
  codec->close();
  EXPECT_TRUE(codec->closed().Done());
  // Two calls to close reach the connection once.
  EXPECT_EQ(conn->closes.load(), 1);
}

TEST(StreamCodecTest, Hooks) {
  auto codec = NewCodec(std::make_shared<ScriptConn>("", 1));
  EXPECT_TRUE(codec->FetchBeforeCallProcHook().empty());
  // This hook returns neither a reply nor an error. It is only stored and counted here, never run.
  codec->RegisterBeforeCallProcHook({[](const jsonrpcMessage&) { return HookResult{}; }});
  EXPECT_EQ(codec->FetchBeforeCallProcHook().size(), 1u);
}

TEST(StdioTest, ReadsAndWritesTheTwoStreams) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  // The codec reads from in[0] and writes to out[1]; the test holds the opposite ends and plays
  // the peer.
  auto connect = NewIOConnect(in[0], out[1]);
  auto codec = connect(lib::Context());
  ASSERT_TRUE(codec);
  // The name is fixed: it is reported even though the descriptor is a pipe.
  EXPECT_EQ((*codec)->remoteAddr(), "/dev/stdin");

  std::string request = "{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"a_b\"}\n";
  // The request is far smaller than a pipe's buffer, so this write doesn't block although nobody
  // is reading yet.
  ASSERT_EQ(write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  auto r = (*codec)->readBatch();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->msgs.at(0).ID, "9");

  // Writes go out although the streams take no deadline.
  ASSERT_FALSE((*codec)->writeJSON(lib::Context(), r->msgs[0].response("true")));
  char buf[256];
  // writeJSON has already returned, so the line is waiting in the pipe and one read collects all
  // of it.
  ssize_t n = read(out[0], buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
            "{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":true}\n");

  // Closing the codec leaves the streams open; a reconnect wraps them again.
  (*codec)->close();
  auto again = connect(lib::Context());
  ASSERT_TRUE(again);
  // No line feed follows: the closing bracket alone completes the value. Closing the write end
  // afterwards is what lets the second read report the end of the stream.
  ASSERT_EQ(write(in[1], "[]", 2), 2);
  ::close(in[1]);
  r = (*again)->readBatch();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->batch);
  EXPECT_TRUE(Is((*again)->readBatch().error(), ErrEOF()));
  // The codec leaves the descriptors to their owner, so the test closes them; in[1] is absent
  // because it was closed above.
  for (int fd : {in[0], out[0], out[1]}) ::close(fd);
}

}  // namespace
}  // namespace lib::jsonrpc
