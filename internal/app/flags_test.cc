/*
 * Runs FlagSet::Parse over tables of argument lists and compares the resulting values, or the
 * exact error text, with what each row expects. Every row parses into a new set from Make, so no
 * value carries over from one row to the next.
 */
#include "internal/app/flags.h"

#include <gtest/gtest.h>

namespace app {
namespace {

FlagSet Make() {
  FlagSet f("Zelvo User Radidi Backend");
  f.String("prop", "", "path of app props");
  f.Int("procs", 4, "how many procs used");
  f.Bool("restore_start", false, "restore start");
  return f;
}

TEST(FlagSetTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string prop;
    int procs;
    bool restore;
  };
  // "--prop=b=c" splits at the first equals sign only, giving "b=c". In the last two rows "--" or
  // a positional word ends the flags, so the later "-prop x" leaves prop at its default "".
  std::vector<Case> cases = {
      {{}, "", 4, false},
      {{"-prop", "a.yaml"}, "a.yaml", 4, false},
      {{"-prop=a.yaml", "--procs", "2"}, "a.yaml", 2, false},
      {{"--prop=b=c", "-restore_start"}, "b=c", 4, true},
      {{"-restore_start=false", "-procs=-1"}, "", -1, false},
      {{"-restore_start", "--", "-prop", "x"}, "", 4, true},
      {{"-procs", "3", "positional", "-prop", "x"}, "", 3, false},
  };
  for (const auto& c : cases) {
    auto f = Make();
    // A true Error means failure; ASSERT ends the test there, before values of a failed parse are
    // compared.
    ASSERT_FALSE(f.Parse(c.args)) << c.args.size();
    EXPECT_EQ(f.GetString("prop"), c.prop);
    EXPECT_EQ(f.GetInt("procs"), c.procs);
    EXPECT_EQ(f.GetBool("restore_start"), c.restore);
  }
}

TEST(FlagSetTest, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  std::vector<Case> cases = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-prop"}, "flag needs an argument: -prop"},
      {{"-procs", "x"}, "invalid value \"x\" for flag -procs: parse error"},
      {{"-restore_start=maybe"}, "invalid boolean value \"maybe\" for -restore_start: parse error"},
      {{"---prop"}, "bad flag syntax: ---prop"},
  };
  for (const auto& c : cases) {
    auto f = Make();
    EXPECT_EQ(f.Parse(c.args).Text(), c.err);
  }
  auto f = Make();
  // Asking for help is not an error: Parse succeeds and the caller must look at help().
  EXPECT_FALSE(f.Parse({"-h"}));
  EXPECT_TRUE(f.help());
  EXPECT_NE(f.Usage().find("Zelvo User Radidi Backend"), std::string::npos);
}

}  // namespace
}  // namespace app
