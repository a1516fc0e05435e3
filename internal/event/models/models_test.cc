/*
 * Pins the event topic tables and the log line format. The topic tests check the internal list
 * against the forwarding table in both directions, along with some positions and external names
 * that must not shift. The logger test sends one line of each kind through a real logger and
 * compares the captured levels and texts.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/event/models/logger.h"
#include "internal/event/models/topic.h"
#include "testing/log_capture.h"

namespace event::models {
namespace {

TEST(Topics, ThirtyOneInternalTwentyNineForwardedBluetoothNever) {
  std::set<std::string_view> internal(InternalEvents.begin(), InternalEvents.end());
  EXPECT_EQ(internal.size(), 31u);  // no duplicates
  std::set<std::string_view> forwarded, external;
  for (const auto& [topic, name] : InernalEventsHalvexV4ForwardTable) {
    // A forwarded topic must also be an internal one, so a misspelt table key fails here.
    EXPECT_TRUE(internal.count(topic)) << topic;
    EXPECT_TRUE(name.starts_with("user_radidi.")) << name;
    forwarded.insert(topic);
    external.insert(name);
  }
  // Both sets reach 29 only if no two internal topics share an external name. The two left over
  // from 31 are bt_create and bt_delete.
  EXPECT_EQ(forwarded.size(), 29u);
  EXPECT_EQ(external.size(), 29u);
  for (auto t : InternalEvents) EXPECT_EQ(ForwardName(t).has_value(), t != "bt_create" && t != "bt_delete") << t;
  for (auto t : {kTopicUserCreated, kTopicUserUpdated, kTopicUserDeleted, kTopicTriggerAccessMigration})
    EXPECT_FALSE(ForwardName(t)) << t;
  EXPECT_FALSE(ForwardName(MessageBoxTopic("backup_restore")));
  EXPECT_EQ(MessageBoxTopic("access_started"), "message_box_access_started");
}

TEST(Topics, TableOrderAndExternalNames) {
  EXPECT_EQ(InternalEvents.front(), "nfc_deassign");
  // The order is pinned as well as the content: delete stands before create here.
  EXPECT_EQ(InternalEvents[22], "bt_delete");
  EXPECT_EQ(InternalEvents[23], "bt_create");
  EXPECT_EQ(InternalEvents.back(), "device_notify_change");
  const struct {
    std::string_view topic, name;
  } cases[] = {
      {"nfc_create", "user_radidi.nfc.create"},
      {"qrcode_delete", "user_radidi.qrcode.delete"},
      {"data_changed", "user_radidi.data.changed"},
      {"user_radidi_config_update", "user_radidi.config.update"},
      {"face_register_session_update", "user_radidi.face.session.update"},
      {"face_feature_missing_count_changed", "user_radidi.face.feature.missing.count.changed"},
      {"keyvane_support_checked", "user_radidi.keyvane.support.checked"},
      {"restore_data", "user_radidi.restore.data"},
      {"device_notify_change", "user_radidi.device.notify.change"},
  };
  // A topic without a forward name compares as an empty string, so it fails with its name printed
  // and the remaining cases still run.
  for (const auto& c : cases) EXPECT_EQ(ForwardName(c.topic).value_or(""), c.name) << c.topic;
}

TEST(WrapperLogger, LevelsAndTexts) {
  testing_support::LogCapture logs;
  WrapperLogger w(lib::log::NewForSubModule("deps/events/messageRouter"));
  // retry_no is given first but printed last, because the map sorts its keys.
  w.Error("Handler returned error", lib::NewError("boom"), {{"retry_no", "1"}, {"max_retries", "3"}});
  w.Info("Starting handler", {{"topic", "t"}});
  w.Debug("Adding handler", {});
  w.Trace("Sending", {{"b", "2"}, {"a", "1"}});
  // The field given to With must not show up in the later line, which ends in an empty map[].
  auto with = w.With({{"dropped", "x"}});
  with->Debug("after With", {});
  auto lines = logs.Lines();
  // This has to stop the test on a wrong count, as the lines are indexed up to 4 below.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].level, lib::log::Level::kWarning);
  EXPECT_EQ(lines[0].message, "Handler returned error err: boom fields: map[max_retries:3 retry_no:1]");
  EXPECT_EQ(lines[1].level, lib::log::Level::kDebug);
  EXPECT_EQ(lines[1].message, "Starting handler fields: map[topic:t]");
  EXPECT_EQ(lines[2].message, "Adding handler fields: map[]");
  EXPECT_EQ(lines[3].level, lib::log::Level::kDebug);
  EXPECT_EQ(lines[3].message, "Sending fields: map[a:1 b:2]");
  EXPECT_EQ(lines[4].message, "after With fields: map[]");
  EXPECT_EQ(lines[4].logger, "deps/events/messageRouter");
}

}  // namespace
}  // namespace event::models
