/*
 * Checks the raising helpers by catching what they throw and resolving it to the client's answer,
 * so status, code and message are verified together with the status table in error.cc.
 */
#include "internal/pkg/error/assert/assert.h"

#include <gtest/gtest.h>

namespace pkg::error::assert {
namespace {

// The answer the recovery step would give to what fn raises.
template <class F>
Answer AnswerOf(F fn) {
  try {
    fn();
  } catch (const Raised& r) {
    return ResolveRaised(r);
  }
  // ADD_FAILURE records the failure without returning, which FAIL could not do in a function with
  // a result; the empty Answer has status 0.
  ADD_FAILURE() << "nothing raised";
  return {};
}

TEST(NoErrorTest, NothingForNoError) { EXPECT_NO_THROW(NoError(lib::Error())); }

TEST(NoErrorTest, PlainErrorBecomesInternalError) {
  Answer a = AnswerOf([] { NoError(lib::Wrap(lib::NewError("disk full"), "save")); });
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.envelope.Code, CODE_USER_RADIDI_ERROR);
  EXPECT_EQ(a.envelope.Msg, "save: disk full");
}

TEST(NoErrorTest, ErrorWithEnvelopeIsRaisedUnchanged) {
  // The wrapped text would read "load user: user 3 not found", while the answer must carry only
  // the envelope's message.
  lib::Error err = lib::Wrap(NewErrorResponse(CODE_NOT_EXIST, "user 3 not found"), "load user");
  try {
    NoError(err);
    FAIL() << "nothing raised";
  } catch (const Raised& r) {
    ASSERT_NE(r.error(), nullptr);
    EXPECT_EQ(*r.error(), err);
    Answer a = ResolveRaised(r);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.envelope.Code, CODE_NOT_EXIST);
    EXPECT_EQ(a.envelope.Msg, "user 3 not found");
  }
}

TEST(CodePanicTest, StatusesAndMessageUnchanged) {
  struct Case {
    std::string code;
    int status;
  };
  // CODE_NOT_EXISTS has no row in the table and so falls to 500.
  const Case cases[] = {
      {CODE_NOT_EXISTS, 500},
      {CODE_UNAUTHORIZED, 200},
      {CODE_FINGERPRINT_DEVICE_BUSY, 200},
      {CODE_ASSET_HAS_BIND_USER, 409},
      {CODE_SERVICE_UNAVAILABLE, 503},
  };
  for (const auto& c : cases) {
    // The percent signs would be altered if the message passed through a formatter.
    Answer a = AnswerOf([&] { CodePanic(c.code, "100%d sure %s"); });
    EXPECT_EQ(a.status, c.status) << c.code;
    EXPECT_EQ(a.envelope.Code, c.code);
    EXPECT_EQ(a.envelope.Msg, "100%d sure %s");
  }
}

// Counts how often it is formatted. The counter sits behind a pointer because String is const.
struct Counted {
  int* calls;
  std::string String() const {
    ++*calls;
    return "counted";
  }
};

TEST(CodeTruefTest, RaisesOnlyWhenFalseAndFormatsOnlyThen) {
  int calls = 0;
  Counted v{&calls};
  EXPECT_NO_THROW(CodeTruef(true, CODE_PARAMS_INVALID, "bad %v", v));
  EXPECT_EQ(calls, 0);

  // The same argument is now formatted once: %v becomes "counted" and %d becomes 3.
  Answer a = AnswerOf([&] { CodeTruef(false, CODE_PARAMS_INVALID, "bad %v, size %d", v, 3); });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.envelope.Code, CODE_PARAMS_INVALID);
  EXPECT_EQ(a.envelope.Msg, "bad counted, size 3");
}

}  // namespace
}  // namespace pkg::error::assert
