/*
 * Pins down the wording, codes and names of the API errors and what is served for them. Messages
 * are compared as whole strings, and names are followed through nested composites with Flatten. A
 * table then runs Serve over coded, plain, nested and empty errors. Where a test needs fields
 * beyond the text, it reaches the concrete type through lib::As.
 */
#include "lib/records/errors.h"

#include <gtest/gtest.h>

#include <array>

namespace lib::records {
namespace {

constexpr std::array<std::string_view, 2> kSubjects = {"USER", "VISITOR"};

TEST(ErrorsTest, MessagesBeginWithTheName) {
  EXPECT_EQ(Required("asset_ids").Text(), "asset_ids in body is required");
  EXPECT_EQ(Required("field_type", "query").Text(), "field_type in query is required");
  EXPECT_EQ(EnumFail("user_type", "body", "user", kSubjects).Text(),
            "user_type in body should be one of [USER VISITOR]");
  EXPECT_EQ(ExceedsMinimum("page", "body", 1, -1).Text(),
            "page in body should be greater than or equal to 1");
  EXPECT_EQ(ExceedsMaximum("fpId", "body", 9, 10).Text(), "fpId in body should be less than or equal to 9");
  EXPECT_EQ(InvalidType("created_at", "body", "date-time", "x").Text(),
            "created_at in body must be of type date-time: \"x\"");
  // An empty value still shows as a pair of quotes, so the message keeps its shape.
  EXPECT_EQ(ParseError("assignNfcRequest", "body", "", "unexpected EOF").Text(),
            "parsing assignNfcRequest body from \"\" failed, because unexpected EOF");

  auto e = lib::As<ValidationError>(EnumFail("t", "body", "x", kSubjects));
  // The checks below dereference e, so a wrong type has to end the test here.
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code(), kEnumFailCode);
  EXPECT_EQ(e->name(), "t");
  EXPECT_EQ(e->in(), "body");
  EXPECT_EQ(e->value(), "x");
  EXPECT_EQ(e->values(), (std::vector<std::string>{"USER", "VISITOR"}));
  EXPECT_EQ(CodeOf(Required("a")), kRequiredFailCode);
  EXPECT_EQ(CodeOf(ExceedsMinimum("a", "body", 1, 0)), kMinFailCode);
  EXPECT_EQ(CodeOf(ExceedsMaximum("a", "body", 1, 2)), kMaxFailCode);
  EXPECT_EQ(CodeOf(InvalidType("a", "body", "int64", "x")), kInvalidTypeCode);
  // A plain error has no code, which is different from code 0; Serve falls back to 500 for it.
  EXPECT_EQ(CodeOf(lib::NewError("plain")), std::nullopt);
}

TEST(ErrorsTest, NamesArePrefixedThroughComposites) {
  // A nameless error (as an enumeration's own Validate gives) takes the prefix as its name.
  auto nameless = ValidateName(EnumFail("", "body", "x", kSubjects), "type");
  EXPECT_EQ(lib::As<ValidationError>(nameless)->name(), "type");
  EXPECT_EQ(nameless.Text(), "type in body should be one of [USER VISITOR]");

  // Two levels of naming: the members of inner get "user_asset" first and "items.2" with the outer
  // list, while "users" gets "items.2" alone.
  auto inner = CompositeValidationError({Required("unique_id"), Required("token")});
  auto outer = CompositeValidationError({ValidateName(inner, "user_asset"), Required("users")});
  auto named = ValidateName(outer, "items.2");
  auto flat = Flatten(named);
  // Guards the indexing below.
  ASSERT_EQ(flat.size(), 3u);
  EXPECT_EQ(lib::As<ValidationError>(flat[0])->name(), "items.2.user_asset.unique_id");
  EXPECT_EQ(flat[0].Text(), "items.2.user_asset.unique_id in body is required");
  EXPECT_EQ(flat[1].Text(), "items.2.user_asset.token in body is required");
  EXPECT_EQ(flat[2].Text(), "items.2.users in body is required");
  // Naming makes copies: the original keeps its names.
  EXPECT_EQ(Flatten(inner)[0].Text(), "unique_id in body is required");
  // An error without a name field passes through unchanged.
  EXPECT_EQ(ValidateName(lib::NewError("other"), "x").Text(), "other");
}

TEST(ErrorsTest, CompositeText) {
  // The error in the middle is empty and must leave neither a line in the text nor a member in the
  // list.
  auto c = CompositeValidationError({Required("a"), lib::Error(), Required("b")});
  EXPECT_EQ(c.Text(), "validation failure list:\na in body is required\nb in body is required");
  EXPECT_EQ(lib::As<CompositeError>(c)->errors().size(), 2u);
  // Without members the colon is missing too.
  EXPECT_EQ(CompositeValidationError({}).Text(), "validation failure list");
  EXPECT_EQ(CodeOf(c), kCompositeErrorCode);
}

TEST(ErrorsTest, ServingTheFirstError) {
  struct Case {
    lib::Error err;
    int status;
    int code;
    std::string message;
  };
  // The first leaf in depth-first order wins: "asset_ids" is served ahead of its sibling and of
  // "z". Codes 602 and 606 turn into status 422, 415 is kept, and nested empty composites behave
  // like a single empty one.
  const Case cases[] = {
      {CompositeValidationError(
           {CompositeValidationError({Required("asset_ids"), EnumFail("asset_type", "body", "x", kSubjects)}),
            Required("z")}),
       422, 602, "asset_ids in body is required"},
      {CompositeValidationError({NewAPIError(415, "unsupported media type \"text/plain\"")}), 415, 415,
       "unsupported media type \"text/plain\""},
      {CompositeValidationError({}), 500, 500, "Unknown error"},
      {CompositeValidationError({CompositeValidationError({})}), 500, 500, "Unknown error"},
      {EnumFail("status.status", "body", "deleted", kSubjects), 422, 606,
       "status.status in body should be one of [USER VISITOR]"},
      {lib::NewError("boom"), 500, 500, "boom"},
      {CompositeValidationError({lib::Wrap(lib::NewError("b"), "a")}), 500, 500, "a: b"},
  };
  for (const auto& c : cases) {
    // The status is compared apart from the code, since the two differ for validation errors.
    auto s = Serve(c.err);
    EXPECT_EQ(s.status, c.status) << c.err.Text();
    EXPECT_EQ(s.code, c.code) << c.err.Text();
    EXPECT_EQ(s.message, c.message) << c.err.Text();
  }
  // The body carries the validation code 602, not the status 422.
  EXPECT_EQ(Serve(Required("a")).Body(), R"({"code":602,"message":"a in body is required"})");
}

}  // namespace
}  // namespace lib::records
