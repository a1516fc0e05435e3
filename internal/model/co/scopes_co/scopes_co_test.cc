/*
 * Checks how identity lists are parsed, searched, matched and normalised, through one table of
 * cases. Each row pairs a lambda with the text it should give; a Shown overload turns the result,
 * whatever its type, into that text, and the loop at the end compares the two. Each lambda builds
 * its own input, so rows share nothing and can be added or reordered freely.
 */
#include "internal/model/co/scopes_co/scopes_co.h"

#include <gtest/gtest.h>

#include <functional>

namespace model::co::scopes_co {
namespace scopes_co_test {

// Results rendered as text, so one table covers every operation: "-" for no
// value, "type|id" for a parsed entry, "[a b]" for a list.
std::string Shown(const std::optional<IdentityEntry>& e) { return e ? e->Type + "|" + e->Id : "-"; }
// A missing id and an id whose text is "-" look alike here, so the inputs should not use "-" as an
// id.
std::string Shown(const std::optional<std::string>& id) { return id ? *id : "-"; }
// Wrapping the ids in an Identity borrows its String, which gives the "[a b]" form.
std::string Shown(const std::vector<std::string>& ids) { return Identity(ids).String(); }
std::string Shown(bool b) { return b ? "true" : "false"; }
std::string Shown(const Identity& ids) { return ids.String(); }

// got runs in the loop, not while the table is built, so a mismatch is reported under its row's
// name.
struct Case {
  const char* name;
  std::function<std::string()> got;
  std::string want;
};

TEST(IdentityListTest, Operations) {
  // Parsing trims blanks, but Is looks at the stored text: " role:7" gives no match for "role:7".
  // Types are compared whole, so "roles:c" is not a role. In the list case "role:" has no id,
  // "bad" has no colon and "role:a:x" has two, which leaves b and a in input order. Normalize
  // sorts byte-wise, so "B:1" comes before "a:1".
  const Case cases[] = {
      {"parse plain", [] { return Shown(ParseIdentity("user:1")); }, "user|1"},
      {"parse trims both parts", [] { return Shown(ParseIdentity(" user : 1 ")); }, "user|1"},
      {"parse two colons", [] { return Shown(ParseIdentity("a:b:c")); }, "-"},
      {"parse nothing before the colon", [] { return Shown(ParseIdentity(":1")); }, "-"},
      {"parse nothing after the colon", [] { return Shown(ParseIdentity("user:")); }, "-"},
      {"parse only blanks after the colon", [] { return Shown(ParseIdentity("user: \t")); }, "-"},
      {"parse no colon", [] { return Shown(ParseIdentity("user")); }, "-"},
      {"two user entries give no user", [] { return Shown(Identity{"user:1", "user:2"}.GetUserId()); }, "-"},
      {"no user entry gives no user", [] { return Shown(Identity{"role:1"}.GetUserId()); }, "-"},
      {"a user entry with blanks gives the trimmed id",
       [] { return Shown(Identity{" user : u1 ", "role:r"}.GetUserId()); }, "u1"},
      {"an invalid user entry does not count as a second one",
       [] { return Shown(Identity{"user:u1", "user:a:b"}.GetUserId()); }, "u1"},
      {"single role", [] { return Shown(Identity{"role:r1", "user:u"}.GetSingleRoleId()); }, "r1"},
      {"single role of two", [] { return Shown(Identity{"role:r1", "role:r2"}.GetSingleRoleId()); }, "-"},
      {"single role key",
       [] { return Shown(Identity{"role_by_system_key:admin", "role:r1"}.GetSingleRoleKey()); }, "admin"},
      {"role ids leave the role keys out",
       [] { return Shown(Identity{"role:r1", "role_by_system_key:k", "role:r2"}.GetRoleIds()); }, "[r1 r2]"},
      {"role keys", [] { return Shown(Identity{"role_by_system_key:k1", "role:r"}.GetRoleKeys()); }, "[k1]"},
      {"list keeps order and skips invalid entries",
       [] { return Shown(Identity{"role:b", "role:", "bad", "role:a:x", " role :a", "roles:c"}.ListIdsByType("role")); },
       "[b a]"},
      {"any role over a list holding one", [] { return Shown(Identity{"user:1", "role:7"}.Is("role:<.*>")); }, "true"},
      {"any role over a list holding none", [] { return Shown(Identity{"user:1", "roles:7"}.Is("role:<.*>")); },
       "false"},
      {"any role ignores an entry stored with a leading blank",
       [] { return Shown(Identity{" role:7"}.Is("role:<.*>")); }, "false"},
      {"exact subject held", [] { return Shown(Identity{"user:1", "role:7"}.Is("role:7")); }, "true"},
      {"exact subject held only with a leading blank", [] { return Shown(Identity{" role:7"}.Is("role:7")); },
       "false"},
      {"invalid subject", [] { return Shown(Identity{"a:b:c"}.Is("a:b:c")); }, "false"},
      {"normalize sorts, trims and drops duplicates and invalid entries",
       [] { return Shown(Identity{"b:2", "a:1", "a:1", "bad"}.Normalize()); }, "[a:1 b:2]"},
      {"normalize makes a trimmed entry equal to its plain twin",
       [] { return Shown(Identity{" a : 1", "a:1", "B:1"}.Normalize()); }, "[B:1 a:1]"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(c.got(), c.want) << c.name;
}

}  // namespace scopes_co_test
}  // namespace model::co::scopes_co
