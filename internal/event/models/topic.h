// The bus's topic vocabulary: the internal topics every component publishes
// on, the names under which the event server forwards them to the event hub,
// and the topics that stay inside the process.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace event::models {

// The name of a topic.
using Topic = std::string;

// These are views of string literals, so they stay valid for the whole run. The text is the key
// that ForwardName matches; external names are spelled out separately in the table, so changing a
// text here leaves its external name as it was.
inline constexpr std::string_view kTopicNfcDeassign = "nfc_deassign";
inline constexpr std::string_view kTopicNfcCreate = "nfc_create";
inline constexpr std::string_view kTopicNfcUpdate = "nfc_update";
inline constexpr std::string_view kTopicNfcDelete = "nfc_delete";
inline constexpr std::string_view kTopicPinCreate = "pin_create";
inline constexpr std::string_view kTopicPinUpdate = "pin_update";
inline constexpr std::string_view kTopicPinDelete = "pin_delete";
inline constexpr std::string_view kTopicLicenseCreate = "license_create";
inline constexpr std::string_view kTopicLicenseUpdate = "license_update";
inline constexpr std::string_view kTopicLicenseDelete = "license_delete";
inline constexpr std::string_view kTopicQrcodeCreate = "qrcode_create";
inline constexpr std::string_view kTopicQrcodeUpdate = "qrcode_update";
inline constexpr std::string_view kTopicQrcodeDelete = "qrcode_delete";
inline constexpr std::string_view kTopicDataChanged = "data_changed";
inline constexpr std::string_view kTopicFaceCreate = "face_create";
inline constexpr std::string_view kTopicFaceUpdate = "face_update";
inline constexpr std::string_view kTopicFaceDelete = "face_delete";
inline constexpr std::string_view kTopicFaceFeatureMigration = "face_feature_migration";
// The external name cannot be had by swapping underscores for dots and adding a prefix: this topic
// goes out as "user_radidi.config.update", and "face_register_session_update" goes out without its
// "register".
inline constexpr std::string_view kTopicUserRadidiConfigUpdate = "user_radidi_config_update";
inline constexpr std::string_view kTopicKeyvaneCreate = "keyvane_create";
inline constexpr std::string_view kTopicKeyvaneUpdate = "keyvane_update";
inline constexpr std::string_view kTopicKeyvaneDelete = "keyvane_delete";
// ForwardName gives nullopt for this topic and for "bt_create", although both stand in
// InternalEvents.
inline constexpr std::string_view kTopicBtDelete = "bt_delete";
inline constexpr std::string_view kTopicBtCreate = "bt_create";
inline constexpr std::string_view kTopicFaceRegisterSessionUpdate = "face_register_session_update";
inline constexpr std::string_view kTopicKeyvaneSupportChecked = "keyvane_support_checked";
inline constexpr std::string_view kTopicFaceFeatureMissingCountChanged = "face_feature_missing_count_changed";
inline constexpr std::string_view kTopicFingerprintCreate = "fingerprint_create";
inline constexpr std::string_view kTopicFingerprintDelete = "fingerprint_delete";
inline constexpr std::string_view kTopicRestoreData = "restore_data";
// A new internal topic needs its constant, a line in InternalEvents with the size raised from 31
// and, if it is to be forwarded, a pair in the forward table with its 29 raised too. More
// initializers than the stated size do not compile.
inline constexpr std::string_view kTopicDeviceNotifyChange = "device_notify_change";

// Topics that are never forwarded: the directory's user events as the
// subscription re-publishes them, the migration sweep's trigger, and the
// message-box bridge's topics (the prefix followed by the event name).
inline constexpr std::string_view kTopicUserCreated = "user_created";
// The event publisher turns the directory's dotted "user.updated" into this name. It is in neither
// InternalEvents nor the forward table, so a walk over the internal topics does not meet it and
// ForwardName yields nothing for it.
inline constexpr std::string_view kTopicUserUpdated = "user_updated";
inline constexpr std::string_view kTopicUserDeleted = "user_deleted";
inline constexpr std::string_view kTopicTriggerAccessMigration = "trigger_access_migration";
// The trailing underscore belongs to the prefix, since MessageBoxTopic adds no separator of its
// own. The forward table is matched on whole names and has no key starting with this prefix, so
// topics built from it get no external name.
inline constexpr std::string_view kTopicMessageBoxPrefix = "message_box_";

// "message_box_" followed by the event name.
inline Topic MessageBoxTopic(std::string_view event_name) {
  // The result owns its text and does not depend on event_name staying alive. "backup_restore"
  // gives "message_box_backup_restore"; an empty name gives just the prefix.
  Topic t(kTopicMessageBoxPrefix);
  t += event_name;
  return t;
}

// The 31 internal topics, in table order.
inline constexpr std::array<std::string_view, 31> InternalEvents = {
    kTopicNfcDeassign,
    kTopicNfcCreate,
    kTopicNfcUpdate,
    kTopicNfcDelete,
    kTopicPinCreate,
    kTopicPinUpdate,
    kTopicPinDelete,
    kTopicLicenseCreate,
    kTopicLicenseUpdate,
    kTopicLicenseDelete,
    kTopicQrcodeCreate,
    kTopicQrcodeUpdate,
    kTopicQrcodeDelete,
    kTopicDataChanged,
    kTopicFaceCreate,
    kTopicFaceUpdate,
    kTopicFaceDelete,
    kTopicFaceFeatureMigration,
    kTopicUserRadidiConfigUpdate,
    kTopicKeyvaneCreate,
    kTopicKeyvaneUpdate,
    kTopicKeyvaneDelete,
    kTopicBtDelete,
    kTopicBtCreate,
    kTopicFaceRegisterSessionUpdate,
    kTopicKeyvaneSupportChecked,
    kTopicFaceFeatureMissingCountChanged,
    kTopicFingerprintCreate,
    kTopicFingerprintDelete,
    kTopicRestoreData,
    kTopicDeviceNotifyChange,
};

// Internal topic to the external event name it is forwarded under, for 29 of
// the internal topics; "bt_delete" and "bt_create" have no entry.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 29> InernalEventsHalvexV4ForwardTable = {{
    {kTopicNfcDeassign, "user_radidi.nfc.deassign"},
    {kTopicNfcCreate, "user_radidi.nfc.create"},
    {kTopicNfcUpdate, "user_radidi.nfc.update"},
    {kTopicNfcDelete, "user_radidi.nfc.delete"},
    {kTopicPinCreate, "user_radidi.pin.create"},
    {kTopicPinUpdate, "user_radidi.pin.update"},
    {kTopicPinDelete, "user_radidi.pin.delete"},
    {kTopicLicenseCreate, "user_radidi.license.create"},
    {kTopicLicenseUpdate, "user_radidi.license.update"},
    {kTopicLicenseDelete, "user_radidi.license.delete"},
    {kTopicQrcodeCreate, "user_radidi.qrcode.create"},
    {kTopicQrcodeUpdate, "user_radidi.qrcode.update"},
    {kTopicQrcodeDelete, "user_radidi.qrcode.delete"},
    {kTopicDataChanged, "user_radidi.data.changed"},
    {kTopicFaceCreate, "user_radidi.face.create"},
    {kTopicFaceUpdate, "user_radidi.face.update"},
    {kTopicFaceDelete, "user_radidi.face.delete"},
    {kTopicFaceFeatureMigration, "user_radidi.face.feature.migration"},
    {kTopicUserRadidiConfigUpdate, "user_radidi.config.update"},
    {kTopicKeyvaneCreate, "user_radidi.keyvane.create"},
    {kTopicKeyvaneUpdate, "user_radidi.keyvane.update"},
    {kTopicKeyvaneDelete, "user_radidi.keyvane.delete"},
    {kTopicFaceRegisterSessionUpdate, "user_radidi.face.session.update"},
    {kTopicKeyvaneSupportChecked, "user_radidi.keyvane.support.checked"},
    {kTopicFaceFeatureMissingCountChanged, "user_radidi.face.feature.missing.count.changed"},
    {kTopicFingerprintCreate, "user_radidi.fingerprint.create"},
    {kTopicFingerprintDelete, "user_radidi.fingerprint.delete"},
    {kTopicRestoreData, "user_radidi.restore.data"},
    {kTopicDeviceNotifyChange, "user_radidi.device.notify.change"},
}};

// The external name the topic is forwarded under; none when it stays inside.
constexpr std::optional<std::string_view> ForwardName(std::string_view topic) {
  // A linear scan with exact, case-sensitive comparison: "nfc_create" matches the second pair and
  // returns "user_radidi.nfc.create", while "NFC_create" passes all 29 pairs without a match. If a
  // key stood in the table twice, the first pair would win. The returned view points at a literal,
  // so it may outlive the topic passed in.
  for (const auto& [internal, external] : InernalEventsHalvexV4ForwardTable)
    if (internal == topic) return external;
  // Unknown names end here just like topics that stay internal, so an empty result does not tell
  // whether the topic exists.
  return std::nullopt;
}

}  // namespace event::models
