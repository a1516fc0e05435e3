// Builds one system-log entry (time stamps, a success result by default, the
// result of an operation, targets) and publishes it through the directory's
// logs call. A builder belongs to the thread that made it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/model/bo/logs_bo/logs_bo.h"
#include "internal/model/bo/logs_bo/logs_rpc.h"
#include "lib/clock.h"
#include "lib/context.h"
#include "lib/log/logger.h"

namespace pkg::system_builder {

namespace logs_bo = model::bo::logs_bo;

class Builder {
 public:
  Builder(logs_bo::LogsRPCInterfacePtr logs, lib::ClockPtr clock);

  // The entry under construction; callers set the actor, the event's type and
  // display message, the log key and category, and the tag.
  logs_bo::SystemLog& Data() { return data; }
  const logs_bo::SystemLog& Data() const { return data; }
  logs_bo::Source& Source() { return *data.Source; }

  // No error: "SUCCESS" and no reason; an error: "FAILURE" and its text.
  Builder& EventResultByError(const lib::Error& err);

  // Appends a target per object that is present and gives an entity; each
  // object offers GetSystemlogEntity() -> std::optional<logs_bo::Entity>.
  template <class... T>
  Builder& TargetWithEnity(const T*... objects) {
    (AddEntity(objects ? objects->GetSystemlogEntity() : std::optional<logs_bo::Entity>()), ...);
    return *this;
  }
  Builder& TargetWithEntities(const std::vector<std::optional<logs_bo::Entity>>& entities);

  // Appends the target of the phone or watch that holds a pass; nothing for a
  // null bundle. The bundle offers Source, DeviceType, DeviceName, DeviceId.
  template <class B>
  Builder& TargetWithBundle(const B* bundle) {
    if (bundle)
      AddBundle(bundle->Source, static_cast<int64_t>(bundle->DeviceType), bundle->DeviceName, bundle->DeviceId);
    return *this;
  }

  // Publishes the entry; a failure is logged ("publish systemlog failed: %v")
  // and the entry is lost. No retry.
  void Post(const lib::Context& ctx);

  // The bundle target for the device fields.
  static logs_bo::Target BundleTarget(std::string_view source, int64_t device_type, std::string_view device_name,
                                      std::string_view device_id);

 private:
  void AddEntity(const std::optional<logs_bo::Entity>& e);
  void AddBundle(std::string_view source, int64_t device_type, std::string_view device_name,
                 std::string_view device_id);

  logs_bo::LogsRPCInterfacePtr logs;
  logs_bo::SystemLog data;
  lib::log::LoggerPtr l;
};

// A builder whose entry carries now as its time stamps, no actor, a "SUCCESS"
// result and no targets.
Builder NewBuilder(logs_bo::LogsRPCInterfacePtr logs, lib::ClockPtr clock = lib::SystemClock());

}  // namespace pkg::system_builder
