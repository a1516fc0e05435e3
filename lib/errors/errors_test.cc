/*
 * Checks coded errors from the inside out: how codes compare, how message arguments become text,
 * what each format flag writes, and how chain searches see coded links. Most cases build an error
 * through the public helpers, find the coded node with AsCode or As, and compare its exact text.
 * The expected strings thus fix the separators and the order of the parts.
 */
#include "lib/errors/errors.h"

#include <gtest/gtest.h>

namespace lib::errors {
namespace {

// Builds the flags by hand so that a test can call the formatting hook directly, without going
// through Sprintf.
FmtSpec Spec(bool plus, bool hash, char verb = 'v') {
  FmtSpec s;
  s.verb = verb;
  s.plus = plus;
  s.hash = hash;
  return s;
}

TEST(CodeTest, StringCodeEqual) {
  StringCode code("E_U_UNAUTHORIZED", "token expired");
  StringCode other_desc("E_U_UNAUTHORIZED", "something else");
  StringCode other_name("E_U_FORBIDDEN", "token expired");
  // Shares its name and description with the StringCode above, so only the kind of code can make
  // them unequal.
  IntCode int_code("E_U_UNAUTHORIZED", 401, "token expired");
  EXPECT_TRUE(code.Equal(std::string("E_U_UNAUTHORIZED")));
  EXPECT_TRUE(code.Equal("E_U_UNAUTHORIZED"));
  EXPECT_FALSE(code.Equal("E_U_FORBIDDEN"));
  EXPECT_TRUE(code.Equal(&other_desc));
  EXPECT_FALSE(code.Equal(&other_name));
  EXPECT_FALSE(code.Equal(401));
  // Another kind of code with the same name is not equal.
  EXPECT_FALSE(code.Equal(&int_code));
  // The empty value holds the monostate alternative, which equals no code.
  EXPECT_FALSE(code.Equal(CodeValue{}));
}

TEST(CodeTest, IntCodeEqual) {
  auto code = NewIntCode("404", 404, "not found");
  // Same value under another name and description: the two must be equal, since only the number
  // counts.
  auto same_value = NewIntCode("NOT_FOUND", 404, "");
  StringCode text_code("404", "not found");
  EXPECT_EQ(code->Value(), 404);
  EXPECT_EQ(code->Name(), "404");
  EXPECT_TRUE(code->Equal(404));
  EXPECT_TRUE(code->Equal(int64_t{404}));
  EXPECT_FALSE(code->Equal(500));
  // The code's name is "404" too, but an IntCode does not compare its name with a text.
  EXPECT_FALSE(code->Equal("404"));
  EXPECT_TRUE(code->Equal(same_value.get()));
  EXPECT_FALSE(code->Equal(&text_code));
}

TEST(CodedErrorTest, ToMsg) {
  EXPECT_EQ(toMsg(), "");
  // One text is never a format.
  EXPECT_EQ(toMsg("100%d sure"), "100%d sure");
  EXPECT_EQ(toMsg("got %d of %s", 3, "five"), "got 3 of five");
  auto code = std::make_shared<StringCode>("C");
  // A lone message keeps its percent sign even when passed on through NewCode; only further
  // arguments turn it into a format.
  EXPECT_EQ(NewCode(code, "50%s off").Message(), "50%s off");
  EXPECT_EQ(NewCode(code, "n=%d", 7).Message(), "n=7");
  EXPECT_EQ(NewCode(code).Message(), "");
}

TEST(CodedErrorTest, CodeErrorForms) {
  struct Case {
    std::string name, desc, msg;
    std::string plain, plus;
  };
  // Each row holds name, description and message, then the text expected without flags and with
  // the plus flag. The message appears in the last column only.
  const Case cases[] = {
      {"E1", "", "", "E1", "E1"},
      {"E1", "desc", "", "E1: desc", "E1: desc"},
      {"E1", "", "msg", "E1", "E1, msg"},
      // A peer answer: description and message are the same text, shown twice.
      {"E1", "bad token", "bad token", "E1: bad token", "E1: bad token, bad token"},
  };
  for (const auto& c : cases) {
    Error err = NewCode(std::make_shared<StringCode>(c.name, c.desc), c.msg);
    auto coded = AsCode(err);
    ASSERT_TRUE(coded);
    EXPECT_EQ(coded->Format(Spec(false, false)), c.plain);
    EXPECT_EQ(coded->Format(Spec(true, false)), c.plus);
    // Hash gives the same text as plus because a codeError has no cause to write in detail.
    EXPECT_EQ(coded->Format(Spec(false, true)), c.plus);
    // Verbs other than v write nothing, whatever the flags.
    EXPECT_EQ(coded->Format(Spec(false, false, 's')), "");
    EXPECT_EQ(coded->Format(Spec(true, false, 'd')), "");
    EXPECT_EQ(err.Text(), c.plus);
    EXPECT_EQ(Format(err, Spec(false, false)), c.plain);
    EXPECT_EQ(Sprintf("%+v", err), c.plus);
    EXPECT_EQ(Sprintf("%v", err), c.plain);
  }
}

TEST(CodedErrorTest, WrapCodeText) {
  Error cause = NewError("json: bad input");
  Error err = WrapCode(cause, std::make_shared<StringCode>("CODE_UNMARSHAL_FAILED"), "unmarshal failed");
  // The code has no description, so the message follows the name directly after ", ".
  EXPECT_EQ(err.Text(), "CODE_UNMARSHAL_FAILED, unmarshal failed. Caused By: json: bad input");
  // WrapCode puts a stack link between the coded error and its cause, and the search must pass
  // through it.
  EXPECT_TRUE(Is(err, cause));

  auto coded = AsCode(err);
  ASSERT_TRUE(coded);
  EXPECT_EQ(coded->Format(Spec(false, false)), "CODE_UNMARSHAL_FAILED");
  EXPECT_EQ(coded->Format(Spec(false, false, 'q')), "");
  // Hash shows the cause in detail, with the stack WrapCode recorded.
  std::string hash = coded->Format(Spec(false, true));
  const std::string head = "CODE_UNMARSHAL_FAILED, unmarshal failed. Caused By: json: bad input\n";
  // The head ends in the line feed that starts the stack, and the size check below proves that
  // something follows it.
  EXPECT_EQ(hash.substr(0, head.size()), head);
  EXPECT_GT(hash.size(), head.size());
  // With both flags the plus suffix comes first.
  std::string both = coded->Format(Spec(true, true));
  // The 13 is the length of ". Caused By: ". The plus form is the same as Text, so the second
  // suffix must begin right where Text ends.
  EXPECT_EQ(both.substr(0, err.Text().size() + 13), err.Text() + ". Caused By: ");

  // WithCode records no stack: the hash form is the plain one.
  Error plain = WithCode(cause, std::make_shared<StringCode>("C", "d"), "m");
  // Without a stack the cause's detailed text is just its message, so nothing follows "bad input".
  EXPECT_EQ(AsCode(plain)->Format(Spec(false, true)), "C: d, m. Caused By: json: bad input");
}

TEST(CodedErrorTest, CauseThatIsCodedIsWrittenInItsPlainForm) {
  Error inner = NewCode(std::make_shared<StringCode>("INNER", "desc"), "inner msg");
  Error outer = WithCode(inner, NewIntCode("7", 7, ""), "outer msg");
  // The inner error keeps its name and description but loses "inner msg", since the plus form
  // writes the cause without flags. The hash form below writes it with plus and so keeps the
  // message.
  EXPECT_EQ(outer.Text(), "7, outer msg. Caused By: INNER: desc");
  EXPECT_EQ(AsCode(outer)->Format(Spec(false, true)),
            "7, outer msg. Caused By: INNER: desc, inner msg");
}

TEST(CodedErrorTest, NoErrorGivesNoError) {
  auto code = std::make_shared<StringCode>("C");
  EXPECT_FALSE(WithCode(Error(), code, "m"));
  // The check for an empty error comes first, so no message is formatted either.
  EXPECT_FALSE(WrapCode(Error(), code, "m %d", 1));
  EXPECT_FALSE(WithStack(Error()));
}

TEST(CodedErrorTest, ChainSearch) {
  Error root = NewError("io failure");
  Error coded = WithCode(root, std::make_shared<StringCode>("CODE_DEVICE_NOT_FOUND"), "no device");
  // Puts a plain link on top, so AsCode has to go down one level to find the coded error.
  Error wrapped = Wrapf(coded, "call %s", "peer");

  auto found = AsCode(wrapped);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->Code()->Equal("CODE_DEVICE_NOT_FOUND"));
  EXPECT_EQ(found->Message(), "no device");
  // Unwrap exposes the cause to the chain search.
  EXPECT_TRUE(Is(wrapped, root));
  auto* with = dynamic_cast<const withCode*>(found.get());
  ASSERT_TRUE(with);
  // Compares identity, not text. It holds because WithCode stores the cause directly; WrapCode
  // would have put a stack link in between.
  EXPECT_EQ(with->Unwrap(), root);
  EXPECT_EQ(with->Cause(), root);

  // Any withCode matches any other withCode; a codeError does not.
  Error unrelated = WithCode(NewError("x"), NewIntCode("1", 1, ""));
  // The codes differ, and the match still comes from the withCode below the plain wrap.
  EXPECT_TRUE(Is(wrapped, unrelated));
  // A codeError keeps the base Matches, which returns false, and it has no cause to search.
  EXPECT_FALSE(Is(NewCode(std::make_shared<StringCode>("C")), unrelated));

  EXPECT_FALSE(AsCode(NewError("plain")));
  EXPECT_FALSE(AsCode(Error()));
  EXPECT_TRUE(As<codeError>(NewCode(std::make_shared<StringCode>("C"))));
}

TEST(CodedErrorTest, GenericWithOptions) {
  Error err = NewCodeGeneric(std::make_shared<StringCode>("E", "d"),
                             {WithMsg("first"), WithSource("vyrne"), WithMsg("n=%d", 2)});
  auto coded = As<codeError>(err);
  ASSERT_TRUE(coded);
  EXPECT_EQ(coded->Message(), "n=2");
  EXPECT_EQ(coded->Source(), "vyrne");
  EXPECT_EQ(err.Text(), "E: d, n=2");

  // With no options the message and the source both stay empty.
  auto bare = As<codeError>(NewCodeGeneric(std::make_shared<StringCode>("E"), {}));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Message(), "");
  EXPECT_EQ(bare->Source(), "");
  EXPECT_EQ(As<codeError>(NewCode(std::make_shared<StringCode>("E"), "m"))->Source(), "");
}

// New and Errorf record a stack by themselves, while NewError needs WithStack around it. The stack
// is not compared by content, which varies between builds; a detailed text longer than the plain
// one is enough.
TEST(CodedErrorTest, ForwardersRecordTheStack) {
  Error a = New("boom");
  EXPECT_EQ(a.Text(), "boom");
  EXPECT_GT(a.Detailed().size(), a.Text().size());
  Error b = Errorf("n=%d", 3);
  EXPECT_EQ(b.Text(), "n=3");
  EXPECT_GT(b.Detailed().size(), b.Text().size());
  Error c = WithStack(NewError("plain"));
  EXPECT_EQ(c.Text(), "plain");
  EXPECT_GT(c.Detailed().size(), c.Text().size());
}

}  // namespace
}  // namespace lib::errors
