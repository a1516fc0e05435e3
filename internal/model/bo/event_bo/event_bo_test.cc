/*
 * Pins the exact JSON text of the event payloads, key order and left-out members included, and
 * checks which texts lib::records::Unmarshal reads back or refuses.
 */
#include "internal/model/bo/event_bo/event_bo.h"

#include <gtest/gtest.h>

#include "lib/records/codec.h"

namespace model::bo::event_bo {
namespace {

// A failed marshal is reported with its error text but does not stop the test; the empty string
// returned then makes the comparison fail as well.
template <class T>
std::string JSON(const T& v) {
  auto text = v.MarshalJSON();
  EXPECT_TRUE(text) << text.error().Text();
  return text ? *text : std::string();
}

// The texts peers of the event hub read: fixed.
TEST(EventPayloads, WrittenForms) {
  EXPECT_EQ(JSON(DataChangedEvent{1700000000, ""}), R"({"timestamp":1700000000,"reason":""})");
  EXPECT_EQ(JSON(DataChangedEvent{1700000000, "restore"}), R"({"timestamp":1700000000,"reason":"restore"})");
  // An empty reason drops the key here, while DataChangedEvent above keeps it as "".
  EXPECT_EQ(JSON(DeviceNotifyChangeEvent{1700000000, ""}), R"({"timestamp":1700000000})");
  EXPECT_EQ(JSON(DeviceNotifyChangeEvent{5, "console_transfer"}), R"({"timestamp":5,"reason":"console_transfer"})");
  EXPECT_EQ(JSON(FaceFeatureMigrationEvent{7}), R"({"timestamp":7})");
  EXPECT_EQ(JSON(SupportKeyvaneCheckedEvent{true}), R"({"is_support":true})");
  EXPECT_EQ(JSON(SupportKeyvaneCheckedEvent{false}), R"({"is_support":false})");
  EXPECT_EQ(JSON(FaceFeatureMissingCountChangedEvent{0}), R"({"count":0})");
  EXPECT_EQ(JSON(RestoreDataEvent{1700000001}), R"({"timestamp":1700000001})");
}

TEST(EventPayloads, ReadBack) {
  DataChangedEvent d;
  // Unmarshal returns an error, so false means success; the unknown key "x" is passed over.
  ASSERT_FALSE(lib::records::Unmarshal(R"({"timestamp":3,"reason":"restore","x":1})", d));
  EXPECT_EQ(d, (DataChangedEvent{3, "restore"}));
  DeviceNotifyChangeEvent n;
  ASSERT_FALSE(lib::records::Unmarshal(R"({"timestamp":4})", n));
  EXPECT_EQ(n, (DeviceNotifyChangeEvent{4, ""}));
  SupportKeyvaneCheckedEvent s;
  // A string is not accepted for a bool.
  EXPECT_TRUE(lib::records::Unmarshal(R"({"is_support":"yes"})", s));
  RestoreDataEvent r;
  EXPECT_TRUE(lib::records::Unmarshal(R"([1])", r));
}

}  // namespace
}  // namespace model::bo::event_bo
