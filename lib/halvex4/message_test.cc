/*
 * Tests halvex4 messages end to end: constructors for each kind build a message, ToQuarn turns it
 * into a frame under a fake clock, and NewMessageFromQuarn takes a frame back. HeaderOf decodes
 * the header part of a frame, so those checks see the written header and not the message's own
 * copy. The remaining cases cover cloning, refused input and typed lookups of header keys.
 */
#include "lib/halvex4/message.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/fake_clock.h"

namespace {

namespace hx = lib::halvex4;
using lib::quarn::Value;
using testing_support::FakeClock;

// EXPECT is used because ASSERT needs a function that returns void; after a failed decode the
// caller goes on with a null value.
boost::json::value HeaderOf(const lib::quarn::Message& q) {
  boost::json::value v;
  EXPECT_FALSE(q.Header->Unmarshal(&v));
  return v;
}

TEST(HalvexMessageTest, ToQuarnSetsIdAndWholeSecondTimestamp) {
  // 12:00:00.900 on some day: the time stamp drops the 900 ms.
  FakeClock clock(FakeClock::time_point(std::chrono::milliseconds(1700049600900)));
  auto m = hx::NewEventMessage("user_radidi.nfc.create", Value::JSONText(R"({"id":1})"), false);
  ASSERT_TRUE(m);
  auto q = (*m)->ToQuarn(clock);
  ASSERT_TRUE(q);
  auto h = HeaderOf(**q);
  std::string id(h.at("id").as_string());
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(h.at("timestamp").as_int64(), 1700049600000);
  // Keys are written in sorted order.
  std::string text;
  ASSERT_FALSE((*q)->Header->Unmarshal(&text));
  EXPECT_EQ(text, R"({"id":")" + id + R"(","name":"user_radidi.nfc.create","timestamp":1700049600000,"type":"event"})");
  // The body part is shared, not copied.
  EXPECT_EQ((*q)->Body.get(), (*m)->Body().get());

  // Written again later: the same id, a new time stamp.
  clock.Advance(std::chrono::milliseconds(2500));
  // The clock now reads 1700049603400, which is cut to 1700049603000. The first stamp, with its
  // 900 ms, is the one that tells cutting from rounding.
  auto again = (*m)->ToQuarn(clock);
  ASSERT_TRUE(again);
  auto h2 = HeaderOf(**again);
  EXPECT_EQ(h2.at("id").as_string(), id);
  EXPECT_EQ(h2.at("timestamp").as_int64(), 1700049603000);
  EXPECT_EQ(h2.at("timestamp").as_int64() % 1000, 0);
}

TEST(HalvexMessageTest, CompressionFollowsTheFlag) {
  FakeClock clock;
  for (bool compress : {true, false}) {
    auto m = hx::NewEventMessage("e", Value::JSONText("{}"), compress);
    ASSERT_TRUE(m);
    auto q = (*m)->ToQuarn(clock);
    ASSERT_TRUE(q);
    EXPECT_EQ((*q)->Header->UseCompression, compress);
    EXPECT_EQ((*q)->Body->UseCompression, compress);
    // The name must decode the same with either flag value.
    EXPECT_EQ(HeaderOf(**q).at("name"), "e");
  }
}

TEST(HalvexMessageTest, KindsCarryTheirKeys) {
  struct Case {
    // Kept as a Result, so a constructor that fails is caught by the ASSERT in the loop below.
    lib::Result<hx::MessagePtr> m;
    std::string want;  // the header without id and timestamp
  };
  hx::StringMap hdrs{{"b", "2"}, {"a", "1"}};
  Case cases[] = {
      {hx::NewRequestMessage("register", Value::JSONText("{}"), false), R"({"action":"register","type":"request"})"},
      {hx::NewResponseMessage("r1", 0, "success", Value::JSONText("{}"), false),
       R"({"error":"success","errorCode":0,"id":"r1","type":"response"})"},
      {hx::NewCmdResponse("c1", 2, Value::Text("out"), false), R"({"exitCode":2,"id":"c1","type":"cmdResponse"})"},
      {hx::NewHttpRequestMessage("GET", "/x", hdrs, Value::Text(""), false),
       R"({"headers":{"a":"1","b":"2"},"method":"GET","path":"/x","type":"httpRequest"})"},
      {hx::NewHttpResponseMessage("h1", 404, "Not Found", {}, Value::Text(""), false),
       R"({"headers":{},"id":"h1","statusCode":404,"statusMessage":"Not Found","type":"httpResponse"})"},
      {hx::NewLogMessage(3, boost::json::value{{"k", "v"}}, Value::Text("line"), false),
       R"({"level":3,"meta":{"k":"v"},"type":"log"})"},
      {hx::NewErrorMessage("e1", 7, "bad", false), R"({"error":"bad","errorCode":7,"id":"e1","type":"error"})"},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.m);
    // Read from the message before ToQuarn is called, so kinds built without an id show none, and
    // no timestamp is there yet.
    hx::Header h = (*c.m)->GetHeader();
    EXPECT_EQ(h.ToJSON(), c.want);
  }
  std::string body;
  // Index 6 is the NewErrorMessage case, the one constructor here that is given no body; its body
  // reads as an empty object. Moving the cases means changing this index.
  ASSERT_FALSE((*cases[6].m)->Unmarshal(&body));
  EXPECT_EQ(body, "{}");
}

TEST(HalvexMessageTest, EmptyTypeIsRefused) {
  FakeClock clock;
  // The constructor accepts the empty type; the refusal comes from ToQuarn.
  auto m = hx::NewMessage("", Value::Text("x"), false);
  ASSERT_TRUE(m);
  auto q = (*m)->ToQuarn(clock);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "no type");
}

TEST(HalvexMessageTest, FromQuarnAndClone) {
  FakeClock clock;
  auto m = hx::NewEventMessage("e", Value::Text("body"), true);
  ASSERT_TRUE(m);
  (*m)->Context["k"] = 1;
  auto q = (*m)->ToQuarn(clock);
  ASSERT_TRUE(q);
  auto back = hx::NewMessageFromQuarn(**q);
  ASSERT_TRUE(back);
  hx::Header h = (*back)->GetHeader();
  EXPECT_EQ(h.MustGetType(), "event");
  // A FakeClock made without a time starts at 1700000000000 ms, a whole second, so nothing is cut
  // off.
  EXPECT_EQ(*h.GetInt("timestamp"), 1700000000000);
  std::string body;
  ASSERT_FALSE((*back)->Unmarshal(&body));
  EXPECT_EQ(body, "body");

  // A clone has its own header and context, and shares the body part.
  auto c = (*m)->Clone();
  c->SetHeader("id", "other");
  c->Context["k"] = 2;
  // ToQuarn above wrote an id into the header of m, so there is one to compare.
  EXPECT_NE((*m)->GetHeader().MustGetId(), "other");
  EXPECT_EQ(std::any_cast<int>((*m)->Context["k"]), 1);
  EXPECT_EQ(c->Body().get(), (*m)->Body().get());
  EXPECT_TRUE(c->UseCompression());

  // A header that is not an object is refused.
  lib::quarn::Message bad;
  *bad.Header = *lib::quarn::NewPartialFrom(lib::quarn::kTypeHeader, Value::JSONText("[1]"), false);
  auto r = hx::NewMessageFromQuarn(bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("unmarshal header failed")) << r.error().Text();
}

TEST(HalvexMessageTest, HeaderLookups) {
  auto h = hx::Header::FromJSON(boost::json::parse(R"({"s":"t","n":5.9,"i":7,"o":{}})"));
  ASSERT_TRUE(h);
  EXPECT_EQ(*h->GetString("s"), "t");
  // A fraction is cut, not rounded: 5.9 gives 5.
  EXPECT_EQ(*h->GetInt("n"), 5);
  EXPECT_EQ(*h->GetInt("i"), 7);
  // Lookups do not convert: a number is not given as a string, nor a string as a number.
  EXPECT_FALSE(h->GetString("n"));
  EXPECT_FALSE(h->GetInt("s"));
  EXPECT_EQ(h->GetString("x").error(), hx::ErrNotExist());
  EXPECT_EQ(h->Get("x").error(), hx::ErrNotExist());
  EXPECT_TRUE(h->ExistHeader("o"));
  EXPECT_THROW(h->MustGetString("x"), std::logic_error);
}

}  // namespace
