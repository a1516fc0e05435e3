/*
 * Checks the wire encoding in two ways: messages sent through the codec must come back equal
 * however the stream is cut, and hand-made bad frames must fail with the expected text. The round
 * trips compare whole vectors through the defaulted equality of the message structs, so order and
 * count matter too. A fresh decoder is made for each stream, because a decoder keeps its position
 * and its failure.
 */
#include "internal/service/face_service/face_wire.h"

#include <gtest/gtest.h>

namespace service::face_service {
namespace {

std::string Frame(std::string_view payload) {
  std::string out;
  AppendFrame(out, payload);
  return out;
}

// Every message reads back the same, also when it arrives a byte at a time.
TEST(FaceWire, CallsAndRepliesReadBackFromAnySplit) {
  auto codec = NewJsonWireCodec();
  const std::vector<EngineCall> calls = {
      {kFetchFaceFeatureMethod, 1, {"/w/faces/a", {1, 2}, R"({"device_id":"d\"1"})"}},
      {kImageQualityDetectionMethod, 18446744073709551615u, {"/w/faces/b", {1}, "inhouse"}},
      {kFetchFaceFeatureMethod, 0, {"", {}, ""}},
  };
  // The length is given because the text starts with a zero byte, which would end it at once. The
  // bytes 0xff and 0x80 exercise the unsigned casts in Base64.
  const std::string binary("\0\xff\x01 \x80", 5);
  const std::vector<EngineReply> replies = {
      {kFetchFaceFeatureMethod, 1, "", {{{binary, 1}, {std::string(128, 'x'), 2}, {"a", 2}, {"ab", 1}}}},
      {kImageQualityDetectionMethod, 2, "", {}},
      {kFetchFaceFeatureMethod, 3, R"({"Code":4,"Message":"blurred"})", {}},
  };
  std::string callStream, replyStream;
  for (const auto& c : calls) callStream += codec->EncodeCall(c);
  for (const auto& r : replies) replyStream += codec->EncodeReply(r);

  // Pieces of 1 cut inside the length prefixes, pieces of 7 cross frame borders, and the full size
  // delivers all the messages in one Append.
  for (size_t piece : {size_t{1}, size_t{7}, callStream.size()}) {
    auto d = codec->NewCallDecoder();
    std::vector<EngineCall> got;
    for (size_t i = 0; i < callStream.size(); i += piece) {
      d->Append(std::string_view(callStream).substr(i, piece));
      // One piece can complete several messages, so Next is called until it has nothing more to
      // give.
      while (true) {
        auto m = d->Next();
        ASSERT_TRUE(m.has_value()) << m.error().Text();
        if (!*m) break;
        got.push_back(**m);
      }
    }
    EXPECT_EQ(got, calls) << "piece " << piece;
  }
  for (size_t piece : {size_t{1}, size_t{5}, replyStream.size()}) {
    auto d = codec->NewReplyDecoder();
    std::vector<EngineReply> got;
    for (size_t i = 0; i < replyStream.size(); i += piece) {
      d->Append(std::string_view(replyStream).substr(i, piece));
      while (true) {
        auto m = d->Next();
        ASSERT_TRUE(m.has_value()) << m.error().Text();
        if (!*m) break;
        got.push_back(**m);
      }
    }
    EXPECT_EQ(got, replies) << "piece " << piece;
  }
}

TEST(FaceWire, FeatureIsBase64OnTheWire) {
  auto bytes = NewJsonWireCodec()->EncodeReply({kFetchFaceFeatureMethod, 9, "", {{{"abc", 2}}}});
  EXPECT_NE(bytes.find(R"({"Feature":[{"Feature":"YWJj","SDK":2}]})"), std::string::npos) << bytes;
  // The first '}' closes the header object. It sits at offset 4 + n - 1 for a header of n bytes,
  // so its position minus 3 is n. This holds while the header is shorter than 256 bytes and has no
  // inner '}'.
  EXPECT_EQ(bytes.substr(0, 4), std::string("\0\0\0", 3) + char(bytes.find('}') - 3));
}

// A frame over the cap breaks the stream at its length, before its payload
// arrives; a malformed message breaks it too, and it stays broken.
TEST(FaceWire, BrokenStreams) {
  auto codec = NewJsonWireCodec();
  // A valid header, so that the cases using it fail in the body and not before.
  const std::string header = Frame(R"({"ServiceMethod":"FaceAPI.FetchFaceFeature","Seq":1,"Error":""})");
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // No payload follows, so the error has to come from the length alone.
  const std::string over("\x01\x00\x00\x01", 4);  // 16 MiB + 1
  const std::vector<Case> cases = {
      {"over the cap", over, "face engine frame of 16777217 bytes is over the limit of 16777216 bytes"},
      {"header not JSON", Frame("nope") + Frame("{}"), "malformed face engine header"},
      {"header a list", Frame("[]") + Frame("{}"), "malformed face engine header: not an object"},
      {"no Seq", Frame(R"({"ServiceMethod":"x"})") + Frame("{}"), "Seq is missing"},
      {"negative Seq", Frame(R"({"Seq":-1})") + Frame("{}"), "Seq is not a sequence number"},
      {"empty body frame", header + Frame(""), "malformed face engine body"},
      {"Feature not a list", header + Frame(R"({"Feature":{}})"), "Feature is not a list"},
      {"feature not Base64", header + Frame(R"({"Feature":[{"Feature":"YWJ","SDK":1}]})"), "not Base64"},
      {"SDK not an integer", header + Frame(R"({"Feature":[{"Feature":"","SDK":1.5}]})"), "SDK is not an integer"},
  };
  for (const auto& c : cases) {
    auto d = codec->NewReplyDecoder();
    d->Append(c.bytes);
    auto m = d->Next();
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_NE(m.error().Text().find(c.error), std::string::npos) << c.name << ": " << m.error().Text();
    // A well-formed reply after the failure must not bring the decoder back to life.
    d->Append(codec->EncodeReply({kFetchFaceFeatureMethod, 2, "", {}}));
    EXPECT_FALSE(d->Next().has_value()) << c.name << ": a broken stream stays broken";
  }
}

TEST(FaceWire, GetFeatureTakesTheFirstOfTheSdk) {
  // Two entries share SDK 2; the lookup must stop at "console" and not go on to "second".
  FetchFeatureReply r{{{"in-house", 1}, {"console", 2}, {"second", 2}}};
  EXPECT_EQ(GetFeature(r, 2).value(), "console");
  EXPECT_EQ(GetFeature(r, 1).value(), "in-house");
  auto none = GetFeature(FetchFeatureReply{{{"in-house", 1}}}, 2);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "feature not found");
}

}  // namespace
}  // namespace service::face_service
