/*
 * Runs the message codec over in-memory streams and compares exact bytes, error texts and close
 * behaviour with fixed expectations. A part is an 8-byte head followed by its data, and a message
 * is a header part and then a body part. PipeStream drives blocking reads, since another thread
 * can feed or close it, while StringStream serves fixed bytes in steps of a chosen size. ReadQuarn
 * may return a null message without an error, so callers loop until one arrives. The last two
 * tests exercise the buffer reader alone, with its cap and its close racing against feeds.
 */
#include "lib/quarn/quarn.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "lib/quarn/io/buffer_reader.h"
#include "testing/watchdog.h"

namespace {

using lib::quarn::Bytes;
using lib::quarn::Message;
using lib::quarn::Partial;
using lib::quarn::Value;
namespace qio = lib::quarn::io;

// A stream that reads from a buffer reader and keeps what is written.
class PipeStream final : public lib::quarn::Stream {
 public:
  // Tests feed and close this directly, so they decide when a Read made by the codec gets bytes or
  // an error.
  qio::BufferReaderPtr in = qio::NewBufferReader();
  std::vector<std::string> writes;
  lib::Result<size_t> Read(char* p, size_t n) override { return in->Read(p, n); }
  lib::Error Write(std::string_view d) override {
    writes.emplace_back(d);
    return {};
  }
  lib::Error Close() override { return in->Close(); }
  std::string Written() const {
    std::string all;
    for (auto& w : writes) all += w;
    return all;
  }
};

// Hands out its bytes, at most step per read, then ErrEOF.
struct StringStream final : lib::quarn::Stream {
  StringStream(std::string d, size_t step) : data(std::move(d)), step(step) {}
  std::string data;
  size_t step;
  size_t at = 0;
  lib::Result<size_t> Read(char* p, size_t n) override {
    if (at == data.size()) return lib::Fail(lib::quarn::ErrEOF());
    // The least of room, step and remainder keeps the copy inside both buffers; with step 1 the
    // 35-byte kMessage takes 35 reads.
    size_t k = std::min({n, step, data.size() - at});
    std::memcpy(p, data.data() + at, k);
    at += k;
    return k;
  }
  lib::Error Write(std::string_view) override { return {}; }
};

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up from turning into negative indexes where char is
  // signed.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string Unhex(std::string_view h) {
  std::string out;
  // Two digits make one byte, so "4e4e" becomes "NN"; a lone last digit is dropped, and std::stoi
  // throws on a pair such as "zz".
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// A header {"type":"event"} and the body "abc", both uncompressed.
const std::string kMessage =
    Unhex("0101000000000010") + R"({"type":"event"})" + Unhex("0202000000000003") + "abc";

std::string WriteMessage(const Message& m) {
  auto s = std::make_shared<PipeStream>();
  auto w = lib::quarn::NewWriter(s, 4096);
  // The stream is inspected right after this call with no separate flush, so WriteQuarn must have
  // passed everything on when it returns.
  EXPECT_FALSE(w->WriteQuarn(m));
  return s->Written();
}

// Reads one message from the chunks fed in order, calling ReadQuarn until it
// gives one; also counts the calls that gave none.
lib::quarn::MessagePtr ReadChunks(const std::vector<std::string>& chunks, int* empty_reads = nullptr) {
  auto s = std::make_shared<PipeStream>();
  auto r = lib::quarn::NewReader(s, 4096);
  std::thread feeder([&] {
    for (auto& c : chunks) EXPECT_FALSE(s->in->Feed(c));
  });
  lib::quarn::MessagePtr got;
  int empty = 0;
  while (!got) {
    auto m = r->ReadQuarn();
    // A failure leaves the loop instead of returning, because destroying feeder before its join
    // would terminate the process.
    if (!m) {
      ADD_FAILURE() << m.error().Text();
      break;
    }
    got = *m;
    if (!got) ++empty;
  }
  feeder.join();
  if (empty_reads) *empty_reads = empty;
  return got;
}

TEST(QuarnTest, BodyPartBytesOfTheTextExample) {
  auto p = lib::quarn::NewPartialFrom(lib::quarn::kTypeBody, Value::Text("abc"), false);
  ASSERT_TRUE(p);
  auto s = std::make_shared<PipeStream>();
  lib::quarn::BufWriter w(s, 4096);
  ASSERT_FALSE(p->Write(w));
  ASSERT_FALSE(w.Flush());
  // In order: type 2, format 2, compression 0, a reserved byte, the length 3 in four bytes with
  // the high byte first, then "abc". Len counts the head too, so it is 8 + 3 = 11.
  EXPECT_EQ(Hex(s->Written()), "0202000000000003616263");
  EXPECT_EQ(p->Len(), 11u);
}

TEST(QuarnTest, AnySplitReadsTheSameMessage) {
  std::vector<std::vector<std::string>> splits;
  splits.push_back({kMessage});
  std::vector<std::string> bytes;
  for (char c : kMessage) bytes.emplace_back(1, c);
  splits.push_back(bytes);
  splits.push_back({kMessage.substr(0, 24), kMessage.substr(24)});  // header, then body
  // The header part ends at 8 + 16 = 24, so the cut at 5 falls inside its head and the cut at 25
  // falls one byte into the body's head.
  splits.push_back({kMessage.substr(0, 5), kMessage.substr(5, 20), kMessage.substr(25)});
  for (size_t i = 0; i < splits.size(); ++i) {
    int empty = 0;
    auto m = ReadChunks(splits[i], &empty);
    ASSERT_TRUE(m) << i;
    std::string body, header;
    EXPECT_FALSE(m->Body->Unmarshal(&body));
    EXPECT_FALSE(m->Header->Unmarshal(&header));
    EXPECT_EQ(body, "abc") << i;
    EXPECT_EQ(header, R"({"type":"event"})") << i;
    EXPECT_EQ(m->Header->Format, lib::quarn::kFormatJSON);
    EXPECT_EQ(m->Body->Format, lib::quarn::kFormatText);
    // Written back, it is the same bytes.
    EXPECT_EQ(WriteMessage(*m), kMessage) << i;
  }
}

TEST(QuarnTest, AMessageStaysPartlyReadBetweenCalls) {
  // A stream that hands out one byte per read: the reader gives no message
  // until the last byte of the body has come.
  auto s = std::make_shared<StringStream>(kMessage, 1);
  auto r = lib::quarn::NewReader(s, 16);
  int calls = 0;
  lib::quarn::MessagePtr got;
  while (!got) {
    auto m = r->ReadQuarn();
    ASSERT_TRUE(m) << m.error().Text();
    got = *m;
    ++calls;
  }
  // More than three calls shows that ReadQuarn came back without a message while bytes were
  // missing, instead of looping inside one call until the body was complete.
  EXPECT_GT(calls, 3);
  std::string body;
  EXPECT_FALSE(got->Body->Unmarshal(&body));
  EXPECT_EQ(body, "abc");
  EXPECT_EQ(s->at, kMessage.size());
  // The end of the stream comes up unwrapped.
  auto next = r->ReadQuarn();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), lib::quarn::ErrEOF());
}

TEST(QuarnTest, HeadTable) {
  struct Case {
    std::string head;
    std::string err;  // empty: accepted
  };
  const Case cases[] = {
      {"0301000000000000", "unknown type 3"},
      {"0001000000000000", "unknown type 0"},
      {"0104000000000000", "unknown format 4"},
      {"0100000000000000", "unknown format 0"},
      {"0101000000a00001", "invalid data length, 10485761"},
      {"0101000000a00000", ""},
      {"01010200000000024e4e", ""},  // compression byte 2: not compressed
      {"010100ff0000000131", ""},    // reserved byte ignored
  };
  // The length limit lies between two rows: 0x00a00000 is 10485760 and passes, while one more is
  // refused. Some accepted rows carry their data after the head, and the row at the limit carries
  // none, which is why ErrEOF is tolerated there.
  for (const auto& c : cases) {
    auto s = std::make_shared<StringStream>(Unhex(c.head), 4096);
    lib::quarn::BufReader r(s, 4096);
    Partial p;
    auto err = p.Read(r);
    if (c.err.empty()) {
      // Accepted: only the data (absent here) is missing.
      EXPECT_TRUE(!err || err == lib::quarn::ErrEOF()) << c.head << ": " << err.Text();
      EXPECT_NE(p.Type, 0) << c.head;
      EXPECT_FALSE(p.UseCompression) << c.head;
      EXPECT_FALSE(p.Validate());
    } else {
      EXPECT_EQ(err.Text(), c.err) << c.head;
    }
  }
}

TEST(QuarnTest, CompressedPartsRoundTrip) {
  boost::json::value v = {{"name", "user_radidi.nfc.create"}, {"n", 3}};
  auto p = lib::quarn::NewPartialFrom(lib::quarn::kTypeHeader, Value::JSON(v), true);
  ASSERT_TRUE(p);
  // The data is a zlib stream (RFC 1950) of the JSON text.
  std::string plain(256, '\0');
  // On entry n is the room in plain, and on success uncompress leaves the real length in it, which
  // the resize below needs.
  uLongf n = plain.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(plain.data()), &n,
                       reinterpret_cast<const Bytef*>(p->Data.data()), p->Data.size()),
            Z_OK);
  plain.resize(n);
  EXPECT_EQ(plain, boost::json::serialize(v));
  Message m;
  *m.Header = *p;
  *m.Body = *lib::quarn::NewPartialFrom(lib::quarn::kTypeBody, Value::Raw(std::string("\0\1\2", 3)), true);
  std::string wire = WriteMessage(m);
  EXPECT_EQ(wire[2], 1);
  // Len covers the head and the deflated data, so this index lands on byte 2 of the body's head,
  // its compression flag.
  EXPECT_EQ(wire[p->Len() + 2], 1);
  auto back = ReadChunks({wire});
  ASSERT_TRUE(back);
  boost::json::value got;
  ASSERT_FALSE(back->Header->Unmarshal(&got));
  EXPECT_EQ(got, v);
  Bytes raw;
  ASSERT_FALSE(back->Body->Unmarshal(&raw));
  // The explicit length is needed: built from the bare literal, the string would end at its
  // leading zero byte and be empty.
  EXPECT_EQ(raw.data, std::string("\0\1\2", 3));
  EXPECT_EQ(back->Body->Format, lib::quarn::kFormatBytes);
}

TEST(QuarnTest, EmptyValues) {
  auto text = lib::quarn::NewPartialFrom(lib::quarn::kTypeBody, Value::Text(""), false);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->Format, lib::quarn::kFormatText);
  EXPECT_EQ(text->DataLength, 0);
  Message m;
  *m.Header = *lib::quarn::NewPartialFrom(lib::quarn::kTypeHeader, Value::JSONText("{}"), false);
  *m.Body = *text;
  auto back = ReadChunks({WriteMessage(m)});
  ASSERT_TRUE(back);
  // Starts non-empty, so an Unmarshal that left the target alone for an empty body would be
  // noticed.
  std::string s = "x";
  EXPECT_FALSE(back->Body->Unmarshal(&s));
  EXPECT_EQ(s, "");

  auto null = lib::quarn::NewPartialFrom(lib::quarn::kTypeBody, Value::JSON(nullptr), false);
  ASSERT_TRUE(null);
  EXPECT_EQ(null->Format, lib::quarn::kFormatJSON);
  EXPECT_EQ(null->Data, "null");
}

TEST(QuarnTest, UnmarshalFailures) {
  Partial text = *lib::quarn::NewPartialFrom(lib::quarn::kTypeBody, Value::Text("not json"), false);
  boost::json::value v;
  // The target decides: a text part into a JSON target is decoded as JSON.
  EXPECT_EQ(text.Unmarshal(&v).Message(), "unmarshal json failed ");
  Partial json = *lib::quarn::NewPartialFrom(lib::quarn::kTypeBody, Value::JSONText("[1]"), false);
  EXPECT_FALSE(json.Unmarshal(&v));
  EXPECT_EQ(boost::json::serialize(v), "[1]");
  EXPECT_EQ(json.Unmarshal(static_cast<std::string*>(nullptr)).Text(), "no ptr or is nil std::string*");
  EXPECT_TRUE(json.Unmarshal(static_cast<boost::json::value*>(nullptr)).Text().starts_with("no ptr or is nil"));

  Partial bad = text;
  bad.UseCompression = true;  // "not json" is no zlib stream
  std::string s;
  EXPECT_TRUE(bad.Unmarshal(&s).Text().starts_with("new zlib read failed")) << bad.Unmarshal(&s).Text();
  // Halving the data keeps the start of the zlib stream, so inflating begins and then runs out of
  // input. That gives another error than bytes which are no zlib stream from the outset.
  Partial cut = *lib::quarn::NewPartialFrom(lib::quarn::kTypeBody, Value::Text(std::string(1000, 'a')), true);
  cut.Data.resize(cut.Data.size() / 2);
  EXPECT_TRUE(cut.Unmarshal(&s).Text().starts_with("read from reader failed")) << cut.Unmarshal(&s).Text();
}

TEST(QuarnTest, InflatingPastTheCapFails) {
  // 65 MiB of zeros deflate to about 65 KiB, well under the part limit.
  z_stream zs{};
  ASSERT_EQ(deflateInit(&zs, Z_BEST_SPEED), Z_OK);
  std::string zeros(1u << 20, '\0'), out;
  char chunk[1 << 16];
  // 65 rounds of 1 MiB make 68157440 bytes, just past the cap of 67108864. Z_FINISH comes with the
  // last round, so the stream is complete and its inflated size is the only reason to refuse it.
  for (int i = 0; i < 65; ++i) {
    zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
    zs.avail_in = zeros.size();
    // A completely filled chunk may mean that more output is pending, so deflate runs again until
    // it leaves room; by then the round's input is used up.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(chunk);
      zs.avail_out = sizeof chunk;
      deflate(&zs, i == 64 ? Z_FINISH : Z_NO_FLUSH);
      out.append(chunk, sizeof chunk - zs.avail_out);
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  Partial bomb;
  bomb.Type = lib::quarn::kTypeBody;
  bomb.Format = lib::quarn::kFormatBytes;
  bomb.UseCompression = true;
  bomb.Data = out;
  bomb.DataLength = static_cast<int64_t>(out.size());
  ASSERT_LT(bomb.DataLength, lib::quarn::kMaxDataLength);
  Bytes raw;
  auto err = bomb.Unmarshal(&raw);
  EXPECT_EQ(err.Text(), "read from reader failed: inflated data over 67108864 bytes");
  // A failed inflate must not hand over the part that was produced before the cap was hit.
  EXPECT_TRUE(raw.data.empty());
}

TEST(QuarnTest, ClosedReaderAndConnection) {
  auto s = std::make_shared<PipeStream>();
  auto r = lib::quarn::NewReader(s, 4096);
  EXPECT_FALSE(r->Close());
  auto got = r->ReadQuarn();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "closed");
  EXPECT_TRUE(s->in->IsClosed());  // closing the reader closed the stream

  auto s2 = std::make_shared<PipeStream>();
  auto c = lib::quarn::NewConnSize(s2, 4096);
  std::thread reader([&] {
    auto m = c->ReadQuarn();  // waits for bytes, then sees the close
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), lib::close::ErrClosed());
  });
  // Nothing is fed to s2, so this close is what ends the reader's wait and has to come before the
  // join. Whether it lands before or during the read, the reader gets ErrClosed.
  EXPECT_FALSE(c->Close());
  reader.join();
  EXPECT_TRUE(s2->in->IsClosed());
  EXPECT_EQ(c->ReadQuarn().error(), lib::close::ErrClosed());
  EXPECT_EQ(c->WriteQuarn(Message{}), lib::close::ErrClosed());
}

// A stream that is also a closer: its errors reach the connection once.
TEST(QuarnTest, StreamErrorsAreReportedOnTheConnection) {
  struct Closing final : lib::quarn::Stream, lib::close::CloserImpl {
    lib::Result<size_t> Read(char*, size_t) override { return lib::Fail(lib::quarn::ErrEOF()); }
    lib::Error Write(std::string_view) override { return {}; }
    lib::Error Close() override { return {}; }
  };
  auto s = std::make_shared<Closing>();
  auto c = lib::quarn::NewConnSize(s, 4096);
  std::atomic<int> reported{0};
  c->SetErrorCallback([&](const lib::Error& e) {
    EXPECT_EQ(e.Text(), "boom");
    ++reported;
  });
  s->Report(lib::NewError("boom"));
  // The count is read straight after Report with no wait, so the test relies on the callback
  // having run within that call.
  EXPECT_EQ(reported, 1);
}

TEST(BufferReaderTest, FeedReadAndClose) {
  auto b = qio::NewBufferReader(8);
  ASSERT_FALSE(b->Feed("abcdef"));
  char buf[4];
  auto n = b->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "abcd");
  // A feed over the cap waits until the reader has made room.
  std::atomic<bool> fed{false};
  // Two bytes are left, and seven more would make nine against a cap of 8, so this feed has to
  // wait for "ef" to be taken. If the main thread reads first, the feed fits at once; both orders
  // pass.
  std::thread feeder([&] {
    EXPECT_FALSE(b->Feed("ghijklm"));
    fed = true;
  });
  n = b->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "ef");
  feeder.join();
  EXPECT_TRUE(fed);
  EXPECT_EQ(b->Buffered(), 7u);
  EXPECT_FALSE(b->Close());
  // Seven bytes are still buffered here, yet Read fails: closing gives up what was not read.
  EXPECT_EQ(b->Read(buf, sizeof buf).error(), lib::close::ErrClosed());
  EXPECT_EQ(b->Feed("x"), lib::close::ErrClosed());
}

TEST(BufferReaderTest, FeedReadCloseRaces) {
  testing_support::Watchdog dog("buffer reader races", std::chrono::seconds(20));
  // In every third round the closer thread closes at an arbitrary moment; in the others the reader
  // closes once it has everything.
  for (int round = 0; round < 20; ++round) {
    auto b = qio::NewBufferReader(64);
    std::atomic<size_t> fedBytes{0};
    size_t readBytes = 0;
    std::thread feeder([&] {
      // The sizes run from 1 to 50 four times, 4 * 1275 = 5100 bytes in all. A feed that fails
      // because of the close ends the loop early.
      for (int i = 0; i < 200; ++i) {
        if (b->Feed(std::string(1 + i % 50, 'x'))) return;
        fedBytes += 1 + i % 50;
      }
    });
    std::thread closer([&] {
      if (round % 2) std::this_thread::yield();
      if (round % 3 == 0) IgnoreError(b->Close(), "the race is the test");
    });
    char buf[16];
    for (;;) {
      auto n = b->Read(buf, sizeof buf);
      if (!n) {
        EXPECT_EQ(n.error(), lib::close::ErrClosed());
        break;
      }
      readBytes += *n;
      // Without this close the next Read would wait for bytes that the finished feeder no longer
      // sends.
      if (round % 3 != 0 && readBytes == 5100) IgnoreError(b->Close(), "all read");
    }
    feeder.join();
    closer.join();
    // fedBytes grows only after Feed has returned, so the reader can briefly be ahead of it. The
    // comparison holds only once the feeder is joined.
    EXPECT_LE(readBytes, fedBytes.load());
    if (round % 3 != 0) {
      EXPECT_EQ(readBytes, 5100u);  // nothing fed was lost
    }
  }
}

}  // namespace
