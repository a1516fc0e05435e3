/*
 * Checks that the record survives a trip through JSON text, with empty strings dropped on writing
 * and empty again after reading.
 */
#include "internal/model/bo/user_bt/user_bt.h"

#include <gtest/gtest.h>

#include "lib/records/codec.h"

namespace model::bo::user_bt {
namespace user_bt_record {

TEST(UserBtRecord, JsonLeavesEmptyMembersOutAndReadsBack) {
  struct Case {
    UserBt key;
    const char* json;
  } cases[] = {
      {{"pk", "tok", "u1"}, R"({"pub_key":"pk","token":"tok","user_id":"u1"})"},
      {{"", "tok", ""}, R"({"token":"tok"})"},
      {{}, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = c.key.MarshalJSON();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.json);
    UserBt back;
    // Unmarshal returns an error, so a false result means the text was read.
    ASSERT_FALSE(lib::records::Unmarshal(c.json, back));
    EXPECT_EQ(back, c.key);
    EXPECT_EQ(back.GetID(), c.key.Token);
  }
  UserBt bad;
  // A number is refused for a string member, not turned into "7".
  EXPECT_TRUE(lib::records::Unmarshal(R"({"token":7})", bad));
}

}  // namespace user_bt_record
}  // namespace model::bo::user_bt
