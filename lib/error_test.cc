/*
 * Checks error chains through their public functions: empty errors stay empty through the
 * wrappers, identity and kind searches reach through wraps and joins, and stacks show only in the
 * detailed text. It also checks how Result carries a value or an error.
 */
#include "lib/error.h"

#include <gtest/gtest.h>

#include "lib/format.h"
#include "lib/result.h"

namespace lib {
namespace {

// A kind with an extra field, so that As has a type to search for and the test can prove it
// returned the right node.
struct CodedNode : ErrorNode {
  explicit CodedNode(std::string m, int c) : ErrorNode(std::move(m)), code(c) {}
  int code;
};

TEST(ErrorTest, EmptyMeansSuccessAndWrapKeepsItEmpty) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_FALSE(Wrap(none, "ctx"));
  EXPECT_FALSE(WithStack(none));
  EXPECT_FALSE(Join({Error(), Error()}));
  EXPECT_EQ(ToText(none), "<nil>");
}

TEST(ErrorTest, ChainTextAndIdentity) {
  const Error sentinel = NewError("SkipCommandSteps");
  // Wrapf formats its context, Wrap takes it as it is; both put one link on top, so the text reads
  // from the last wrap down to the sentinel.
  Error wrapped = Wrapf(Wrap(sentinel, "step two"), "command %s", "assign");
  EXPECT_EQ(wrapped.Text(), "command assign: step two: SkipCommandSteps");
  EXPECT_TRUE(Is(wrapped, sentinel));
  // Same text is not the same error.
  EXPECT_FALSE(Is(NewError("SkipCommandSteps"), sentinel));
  EXPECT_EQ(wrapped.Message(), "command assign");
  EXPECT_EQ(wrapped.Cause().Message(), "step two");
}

TEST(ErrorTest, AsFindsKindThroughWrapsAndJoins) {
  Error coded = MakeError<CodedNode>("bad", 7);
  // The coded node sits in the second branch, under a wrap, so As must give up on the first branch
  // and go on.
  Error joined = Join({NewError("first"), Wrap(coded, "second")});
  auto found = As<CodedNode>(joined);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->code, 7);
  EXPECT_EQ(joined.Text(), "first\nsecond: bad");
  EXPECT_TRUE(Is(joined, coded));
  EXPECT_FALSE(As<CodedNode>(NewError("plain")));
}

TEST(ErrorTest, StackOnlyInDetailedText) {
  Error e = NewErrorWithStack("boom");
  EXPECT_EQ(e.Text(), "boom");
  EXPECT_NE(e.Detailed().find("boom\n"), std::string::npos);
  Error s = WithStack(NewError("inner"));
  EXPECT_EQ(s.Text(), "inner");
  EXPECT_GT(s.Detailed().size(), std::string("inner").size());
  // The plain verb must match Text and the plus flag must match Detailed.
  EXPECT_EQ(Sprintf("%v", s), "inner");
  EXPECT_EQ(Sprintf("%+v", s), s.Detailed());
  // No stack line begins with a digit.
  std::string d = e.Detailed();
  size_t pos = 0;
  // Visits the character after each line feed. The size check covers a feed that ends the text,
  // after which there is nothing to read.
  while ((pos = d.find('\n', pos)) != std::string::npos) {
    ++pos;
    if (pos < d.size()) {
      EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(d[pos])));
    }
  }
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto parse = [](bool ok) -> Result<int> {
    if (!ok) return Fail(NewError("no"));
    return 3;
  };
  EXPECT_EQ(*parse(true), 3);
  EXPECT_EQ(parse(false).error().Text(), "no");
  EXPECT_FALSE(ErrorOf(parse(true)));
}

}  // namespace
}  // namespace lib
