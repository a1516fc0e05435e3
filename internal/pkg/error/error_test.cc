/*
 * Checks the path from an error code to what the client receives: the status table, the search for
 * an envelope in wrapped and joined errors, the JSON form and the resolving of raised values. The
 * tests share no state apart from the read-only status table.
 */
#include "internal/pkg/error/error.h"

#include <gtest/gtest.h>

#include "lib/format.h"

namespace pkg::error {
namespace {

TEST(HttpCodeTest, StatusOfCodes) {
  struct Case {
    std::string code;
    int status;
  };
  const Case cases[] = {
      {CODE_ALREADY_SETUPED, 409},
      {CODE_PARAMS_INVALID, 400},
      {CODE_USER_RADIDI_ERROR, 500},
      {CODE_NOT_EXIST, 404},
      {CODE_NFC_HAS_BIND_USER, 409},
      {CODE_DEVICE_NOT_FOUND, 404},
      {CODE_ASSET_HAS_BIND_USER, 409},
      {CODE_SERVICE_UNAVAILABLE, 503},
      {CODE_FINGERPRINT_DEVICE_BUSY, 200},
      {CODE_DEVICE_UPLOAD_PHOTO_FACE_COLOR_NOT_PASSED, 200},
      {CODE_CLOUD_UNREACHABLE, 200},
      {CODE_UNAUTHORIZED, 200},
      // Not in the table.
      {CODE_NOT_EXISTS, 500},
      {"SOMETHING_ELSE", 500},
      {"", 500},
  };
  // The empty code is an ordinary miss and also gives 500.
  for (const auto& c : cases) EXPECT_EQ(HttpStatusOf(c.code), c.status) << c.code;
  // 8 rows with their own status and 37 answered with 200.
  EXPECT_EQ(HttpCodeM().size(), 45u);
  // Counting the rows makes this test fail when a code is added or its status moves to or from
  // 200, so both totals must be updated with the table.
  int ok = 0;
  for (const auto& [code, status] : HttpCodeM()) ok += status == 200;
  EXPECT_EQ(ok, 37);
  EXPECT_FALSE(HttpCodeM().contains(CODE_NOT_EXISTS));
}

TEST(ErrorResponseTest, TextIsTheMessageOnly) {
  lib::Error err = NewErrorResponse(CODE_NOT_EXIST, "card 7 not found");
  EXPECT_EQ(err.Text(), "card 7 not found");
  // The plain and the detailed verb print the same text, so the code does not show up in formatted
  // output.
  EXPECT_EQ(lib::Sprintf("%v|%+v", err, err), "card 7 not found|card 7 not found");
  EXPECT_EQ(lib::Wrap(err, "load").Text(), "load: card 7 not found");
}

TEST(ErrorResponseTest, CodeIs) {
  lib::Error envelope = NewErrorResponse(CODE_NOT_EXIST, "gone");
  EXPECT_FALSE(CodeIs(CODE_NOT_EXIST, lib::Error()));
  EXPECT_TRUE(CodeIs(CODE_NOT_EXIST, envelope));
  // Two layers of wrapping do not hide the envelope.
  EXPECT_TRUE(CodeIs(CODE_NOT_EXIST, lib::Wrapf(lib::Wrap(envelope, "inner"), "outer %d", 1)));
  // The two codes differ by one final letter and must not match each other in either direction.
  EXPECT_FALSE(CodeIs(CODE_NOT_EXIST, NewErrorResponse(CODE_NOT_EXISTS, "gone")));
  EXPECT_FALSE(CodeIs(CODE_NOT_EXISTS, envelope));
  // Same text, no envelope.
  EXPECT_FALSE(CodeIs(CODE_NOT_EXIST, lib::NewError("gone")));
  // The first envelope in the chain decides.
  lib::Error joined = lib::Join({NewErrorResponse(CODE_PARAMS_INVALID, "a"), envelope});
  // CODE_PARAMS_INVALID was joined first, so it matches, and the CODE_NOT_EXIST envelope behind it
  // is not seen even though it is in the chain.
  EXPECT_TRUE(CodeIs(CODE_PARAMS_INVALID, joined));
  EXPECT_FALSE(CodeIs(CODE_NOT_EXIST, joined));
}

TEST(ErrorResponseTest, JSON) {
  EXPECT_EQ(ToJSON(ErrorResponse(CODE_NOT_EXIST, "")), R"({"code":"CODE_NOT_EXIST","msg":""})");
  EXPECT_EQ(ToJSON(ErrorResponse()), R"({"code":"","msg":""})");
  EXPECT_EQ(ToJSON(ErrorResponse(CODE_PARAMS_INVALID, "bad \"name\"\\\n\t\x01 caf\xc3\xa9")),
            R"({"code":"CODE_PARAMS_INVALID","msg":"bad \"name\"\\\n\t\u0001 café"})");
  // Bytes that are not UTF-8 still give valid JSON.
  EXPECT_EQ(ToJSON(ErrorResponse("C", "a\xff\xc3")), R"({"code":"C","msg":"a\ufffd\ufffd"})");
}

TEST(ErrorResponseTest, ReturnedAsResponseAnswers200) {
  // The table gives this code 404, but a returned envelope ignores the table; only raising it
  // would produce the 404.
  Answer a = WriteResponse(ErrorResponse(CODE_NOT_EXIST, "gone"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Body(), R"({"code":"CODE_NOT_EXIST","msg":"gone"})");
  EXPECT_STREQ(kJSONContentType, "application/json");
}

TEST(ResolveRaisedTest, ThreeRules) {
  // An envelope in the chain: that envelope, with the table's status.
  lib::Error wrapped = lib::Wrap(NewErrorResponse(CODE_DEVICE_NOT_FOUND, "no reader"), "scan");
  Answer a = ResolveRaised(wrapped);
  // The "scan" prefix from wrapping appears nowhere in the answer.
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.envelope.Code, CODE_DEVICE_NOT_FOUND);
  EXPECT_EQ(a.envelope.Msg, "no reader");

  // An error without one: 500 with the error's text.
  Answer b = ResolveRaised(lib::Wrap(lib::NewError("db down"), "load"));
  EXPECT_EQ(b.status, 500);
  EXPECT_EQ(b.envelope.Code, CODE_USER_RADIDI_ERROR);
  EXPECT_EQ(b.envelope.Msg, "load: db down");

  // A plain text.
  Answer c = ResolveRaised(Raised(std::string("index out of range")));
  EXPECT_EQ(c.status, 500);
  EXPECT_EQ(c.envelope.Code, CODE_USER_RADIDI_ERROR);
  EXPECT_EQ(c.envelope.Msg, "index out of range");

  // Goes through the Raised overload, which must hand the error on so that the table's 409 applies
  // and not the plain-text 500.
  Answer d = ResolveRaised(Raised(NewErrorResponse(CODE_ASSET_HAS_BIND_USER, "bound")));
  EXPECT_EQ(d.status, 409);
  EXPECT_EQ(d.Body(), R"({"code":"CODE_ASSET_HAS_BIND_USER","msg":"bound"})");
}

// Exactly one accessor gives a value and the other gives null, which ResolveRaised relies on when
// it picks a branch.
TEST(RaisedTest, CarriesOneValue) {
  lib::Error err = lib::NewError("x");
  Raised r(err);
  ASSERT_NE(r.error(), nullptr);
  EXPECT_EQ(*r.error(), err);
  EXPECT_EQ(r.text(), nullptr);
  // The text stays readable through the std::exception interface.
  EXPECT_STREQ(r.what(), "x");
  Raised t(std::string("plain"));
  EXPECT_EQ(t.error(), nullptr);
  EXPECT_EQ(*t.text(), "plain");
}

}  // namespace
}  // namespace pkg::error
