/*
 * Checks the configuration in its two stages: what ParseConfig records from YAML text, and what
 * Init makes of it once defaults are applied. Most inputs are inline; the last test loads the
 * configuration files kept in the source tree. Nothing is logged here, so the directory "/tmp/x"
 * serves just to get past Init's check for an empty one.
 */
#include "lib/log/v2/config.h"

#include <gtest/gtest.h>

#include "lib/log/v2/test_util.h"

namespace lib::log::v2 {
namespace {

TEST(ConfigTest, ParsesKnownKeysAndIgnoresOthers) {
  auto cfg = ParseConfig(R"(
directory: /tmp/x
unknown: 1
allow_files: [http, service]
loggers:
  - name: service/*
    level: debug
    std: true
    force_color: yes
    other: ignored
groups:
  - file: all
    enable: false
    max_size: 0
    mask: true
    mask_salt: s1
    loggers: ["*", "!db/*"]
    fields: ["request_id:abc*"]
)");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  EXPECT_EQ(cfg->directory, "/tmp/x");
  EXPECT_EQ(cfg->allow_files, (std::vector<std::string>{"http", "service"}));
  ASSERT_EQ(cfg->loggers.size(), 1u);
  EXPECT_EQ(cfg->loggers[0].name, "service/*");
  EXPECT_EQ(cfg->loggers[0].level, "debug");
  EXPECT_EQ(cfg->loggers[0].std_out, true);
  // The input says yes, which the YAML library reads as a boolean just like true.
  EXPECT_EQ(cfg->loggers[0].force_color, true);
  ASSERT_EQ(cfg->groups.size(), 1u);
  const auto& g = cfg->groups[0];
  EXPECT_EQ(g.enable, false);
  // A written 0 has to be told apart from the missing max_backups below, which stays unset until
  // Init.
  EXPECT_EQ(g.max_size, 0);
  EXPECT_FALSE(g.max_backups.has_value());
  EXPECT_EQ(g.mask_salt, "s1");
  EXPECT_EQ(g.loggers, (std::vector<std::string>{"*", "!db/*"}));
  EXPECT_EQ(g.fields, (std::vector<std::string>{"request_id:abc*"}));
}

TEST(ConfigTest, BadYamlAndBadValuesFail) {
  // Three different failures: text that is not valid YAML, a word where a number is needed, and a
  // list where the top level must be a mapping.
  EXPECT_FALSE(ParseConfig("groups: [").has_value());
  EXPECT_FALSE(ParseConfig("groups:\n  - file: a\n    max_size: big\n").has_value());
  EXPECT_FALSE(ParseConfig("- a\n- b\n").has_value());
  auto missing = ReadConfigFromFile("/nonexistent/dir/prd.yaml");
  ASSERT_FALSE(missing.has_value());
  // The message has to name the file, so that a wrong path can be recognised from the error.
  EXPECT_NE(missing.error().Text().find("/nonexistent/dir/prd.yaml"), std::string::npos);
}

TEST(ConfigTest, InitNeedsADirectory) {
  Config cfg;
  Error err = cfg.Init();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "log directory is empty");
}

TEST(ConfigTest, InitPicksDefaultsAndFillsMissingValues) {
  auto cfg = ParseConfig(R"(
directory: /tmp/x
loggers:
  - name: ""
    level: error
  - name: "  default "
    level: warning
  - name: default
    std: true
  - name: " http/* "
    level: debug
groups:
  - file: ""
    level: error
  - file: default
    max_size: 3
  - file: " default"
    max_backups: 2
    mask: true
    loggers: ["service/*"]
  - file: a
    max_size: 0
    fields: ["x"]
  - file: b
    level: error
    mask_salt: ""
    loggers: ["*"]
)");
  ASSERT_TRUE(cfg.has_value());
  ASSERT_FALSE(cfg->Init());
  // The empty name is dropped; the last "default" gives the defaults; its
  // missing values come from the built-in ones.
  ASSERT_EQ(cfg->loggers.size(), 3u);
  // The first "default" says warning, but the second replaces it whole and has no level, so the
  // built-in "info" applies.
  EXPECT_EQ(cfg->default_logger.level, "info");
  EXPECT_EQ(cfg->default_logger.std_out, true);
  EXPECT_EQ(cfg->default_logger.force_color, false);
  // The blanks around the name are gone, and std below comes from the second "default" entry.
  EXPECT_EQ(cfg->loggers[2].name, "http/*");
  EXPECT_EQ(cfg->loggers[2].level, "debug");
  EXPECT_EQ(cfg->loggers[2].std_out, true);
  EXPECT_EQ(cfg->loggers[0].level, "warning");  // an earlier "default" entry keeps its own

  ASSERT_EQ(cfg->groups.size(), 4u);
  const GroupConfig& d = cfg->default_group;
  // The 3 of the first default group is not carried over, so the built-in 7 applies.
  EXPECT_EQ(d.max_size, 7);  // the last default group had none
  EXPECT_EQ(d.max_backups, 2);
  EXPECT_EQ(d.max_age, 7);
  EXPECT_EQ(d.mask, true);
  EXPECT_EQ(d.mask_salt, std::string(kBuiltinMaskSalt));
  EXPECT_EQ(d.level, "info");
  EXPECT_EQ(d.enable, true);
  const GroupConfig& a = cfg->groups[2];
  EXPECT_EQ(a.max_size, 0);  // written as 0: stays 0
  // Group a wrote no max_backups and gets the 2 of the last default group, not the built-in 7. Its
  // logger patterns come from there as well.
  EXPECT_EQ(a.max_backups, 2);
  EXPECT_EQ(a.loggers, (std::vector<std::string>{"service/*"}));
  EXPECT_EQ(a.fields, (std::vector<std::string>{"x"}));
  const GroupConfig& b = cfg->groups[3];
  EXPECT_EQ(b.level, "error");
  EXPECT_EQ(b.mask_salt, std::string(kBuiltinMaskSalt));
  EXPECT_TRUE(cfg->groups[1].fields.empty());  // fields are never filled
}

TEST(ConfigTest, BuiltinSaltCanBeReplaced) {
  Config cfg;
  cfg.directory = "/tmp/x";
  // Has to be set before Init, which copies the salt into the default group and from there into
  // group a.
  cfg.builtin_mask_salt = "other";
  cfg.groups.push_back(GroupConfig{.file = "a"});
  ASSERT_FALSE(cfg.Init());
  EXPECT_EQ(cfg.groups[0].mask_salt, "other");
}

TEST(ConfigTest, ShippedConfigurationsPrepare) {
  for (const char* name : {"prd.yaml", "dev.yaml", "test.yaml"}) {
    auto cfg = ReadConfigFromFile(testutil::SourceRoot() + "/static/configs/logger/" + name);
    ASSERT_TRUE(cfg.has_value()) << name << ": " << cfg.error().Text();
    // Overwritten so that Init gets past its directory check whatever the file holds.
    cfg->directory = "/tmp/x";
    ASSERT_FALSE(cfg->Init()) << name;
    EXPECT_FALSE(cfg->groups.empty()) << name;
    if (std::string(name) == "prd.yaml") {
      EXPECT_EQ(cfg->default_group.mask, true);
      // Checked after Init, so a group passes by inheriting the mask from the default group, while
      // one that turns it off itself fails.
      for (const auto& g : cfg->groups) EXPECT_EQ(g.mask, true) << g.file;
    }
  }
}

}  // namespace
}  // namespace lib::log::v2
