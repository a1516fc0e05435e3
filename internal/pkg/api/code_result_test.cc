/*
 * Checks both branches of ToCodeError, text code and number, and that GetData returns the stored
 * text.
 */
#include "internal/pkg/api/code_result.h"

#include <gtest/gtest.h>

#include "lib/errors/errors.h"

namespace pkg::api {
namespace {

TEST(CodeResultTest, ToCodeError) {
  CodeResult text;
  text.isStrCode = true;
  text.CodeS = "CODE_DEVICE_NOT_FOUND";
  // Set to show that the number is ignored once isStrCode is true: Equal(7) must be false below.
  text.CodeI = 7;
  // The %d must come out untouched, which shows that the message is not used as a format.
  text.Msg = "no device 50%d";
  lib::Error err = text.ToCodeError();
  auto coded = lib::errors::AsCode(err);
  ASSERT_TRUE(coded);
  EXPECT_TRUE(coded->Code()->Equal("CODE_DEVICE_NOT_FOUND"));
  EXPECT_FALSE(coded->Code()->Equal(7));
  EXPECT_EQ(coded->Code()->Description(), "no device 50%d");
  EXPECT_EQ(coded->Message(), "no device 50%d");
  // Message and description are the same text, so it shows twice.
  EXPECT_EQ(err.Text(), "CODE_DEVICE_NOT_FOUND: no device 50%d, no device 50%d");
  EXPECT_FALSE(err.Cause());
  EXPECT_EQ(lib::errors::As<lib::errors::codeError>(err)->Source(), "");

  CodeResult number;
  // isStrCode keeps its default false, so the code's name is the decimal text "-401", yet
  // comparing the code with that text gives false.
  number.CodeI = -401;
  number.Msg = "token expired";
  auto icoded = lib::errors::AsCode(number.ToCodeError());
  ASSERT_TRUE(icoded);
  EXPECT_EQ(icoded->Code()->Name(), "-401");
  EXPECT_TRUE(icoded->Code()->Equal(-401));
  EXPECT_FALSE(icoded->Code()->Equal("-401"));
  EXPECT_EQ(icoded->Message(), "token expired");
}

TEST(CodeResultTest, GetDataIsTheRawValue) {
  CodeResult r;
  r.Data = R"({"id":1})";
  EXPECT_EQ(r.GetData(), R"({"id":1})");
}

}  // namespace
}  // namespace pkg::api
