/*
 * Fills one log entry step by step and hands it to the logs call. The constructor creates
 * data.Source, which the result and target methods dereference, so it must stay set for as long as
 * they are used. Targets pile up in call order, while a later result replaces an earlier one.
 */
#include "internal/pkg/system_builder/system_builder.h"

namespace pkg::system_builder {

Builder::Builder(logs_bo::LogsRPCInterfacePtr logs_call, lib::ClockPtr clock)
    : logs(std::move(logs_call)), l(lib::log::NewForSubModule("system_builder")) {
  if (!clock) clock = lib::SystemClock();
  // One clock reading feeds both time fields, so the text stamp and the millisecond count describe
  // the same instant.
  auto now = clock->Now();
  data.TimeStamp = logs_bo::Timestamp(now);
  data.Source.emplace();
  data.Source->Event.Result = logs_bo::kResultSuccess;
  data.Source->Event.Published = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

Builder NewBuilder(logs_bo::LogsRPCInterfacePtr logs, lib::ClockPtr clock) {
  return Builder(std::move(logs), std::move(clock));
}

Builder& Builder::EventResultByError(const lib::Error& err) {
  auto& ev = data.Source->Event;
  if (err) {
    ev.Result = logs_bo::kResultFailure;
    ev.Reason = err.Text();
  } else {
    ev.Result = logs_bo::kResultSuccess;
    // Without this, a failure followed by a success on the same builder would keep the old reason.
    ev.Reason.clear();
  }
  return *this;
}

void Builder::AddEntity(const std::optional<logs_bo::Entity>& e) {
  if (!e) return;
  data.Source->Target.push_back(logs_bo::Target{e->Type, e->ID, e->DisplayName, e->AlternateId, e->AlternateName});
}

Builder& Builder::TargetWithEntities(const std::vector<std::optional<logs_bo::Entity>>& entities) {
  for (const auto& e : entities) AddEntity(e);
  return *this;
}

logs_bo::Target Builder::BundleTarget(std::string_view source, int64_t device_type, std::string_view device_name,
                                      std::string_view device_id) {
  // Only the exact text "google" counts. The source decides the pass kind for types 1 to 3 and
  // unknown ones, while types 20 to 22 override it: "apple" with type 20 gives "google_pass", with
  // type 7 "apple_pass".
  bool google = source == "google";
  std::string name;
  switch (device_type) {
    case 1:
      name = "iPhone";
      break;
    case 2:
      name = "iPad";
      break;
    case 3:
      name = "Apple Watch";
      break;
    case 20:
      name = "Android Phone";
      if (!device_name.empty()) name += " " + std::string(device_name);
      google = true;
      break;
    case 21:
      name = "Android tablet";
      google = true;
      break;
    case 22:
      name = "smartwatch";
      google = true;
      break;
    default:
      name = "Unknown Device";
  }
  return logs_bo::Target{"bundle", std::string(device_id), name, std::to_string(device_type),
                         google ? "google_pass" : "apple_pass"};
}

void Builder::AddBundle(std::string_view source, int64_t device_type, std::string_view device_name,
                        std::string_view device_id) {
  data.Source->Target.push_back(BundleTarget(source, device_type, device_name, device_id));
}

void Builder::Post(const lib::Context& ctx) {
  // A builder without a logs call is allowed; its entry is dropped silently.
  if (!logs) return;
  // The entry is neither moved nor cleared, so a second Post sends it again with its first time
  // stamps.
  if (auto err = logs->Publish(ctx, data)) l->Warnf("publish systemlog failed: %v", err);
}

}  // namespace pkg::system_builder
