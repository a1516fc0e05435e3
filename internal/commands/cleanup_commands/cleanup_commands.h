// The scheduled credential cleanup: task by task, removes the assignment rows
// without a subject and those of persons the directory no longer knows, with
// the credential rows they name (cards of missing persons are unassigned and
// set pending instead), and keeps the last outcome of every task.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "lib/clock.h"
#include "lib/context.h"
#include "lib/result.h"
#include "wrapper/prop/prop.h"

namespace data::query {
struct Query;
}
namespace lib::records {
class JsonWriter;
}
namespace service::validation_service {
class PersonValidator;
}

namespace commands::cleanup_commands {

// The outcome of one task.
struct CleanupResult {
  std::string TaskName;                              // "task_name"
  int64_t Checked = 0;                               // "checked": assignment rows examined
  int64_t Cleaned = 0;                               // "cleaned": 0 unless the removal finished
  int64_t Duration = 0;                              // "duration_ms"
  std::chrono::system_clock::time_point StartTime{};  // "start_time"
  std::string ErrorMessage;                          // "error_message", left out when empty

  void WriteJSON(lib::records::JsonWriter& w) const;
  lib::Result<std::string> MarshalJSON() const;
};

struct CleanupTaskStat {
  int64_t Checked = 0;  // "checked"
  int64_t Cleaned = 0;  // "cleaned"
  friend bool operator==(const CleanupTaskStat&, const CleanupTaskStat&) = default;
  void WriteJSON(lib::records::JsonWriter& w) const;
};

// The summary of a run.
struct CleanupStats {
  int64_t LastRunTimestamp = 0;                   // "last_run_timestamp", Unix seconds
  int64_t LastRunDuration = 0;                    // "last_run_duration_ms"
  std::map<std::string, CleanupTaskStat> Tasks;  // "tasks"

  void WriteJSON(lib::records::JsonWriter& w) const;
  lib::Result<std::string> MarshalJSON() const;
};

class CleanupCommand {
 public:
  virtual ~CleanupCommand() = default;
  // Runs the seven tasks in order with change capture switched off; task
  // failures are in their results only. A run started while another runs
  // returns the error "cleanup already running" at once and changes nothing.
  virtual lib::Result<CleanupStats> ExecuteAll(const lib::Context& ctx) = 0;
  // The kept outcomes: the counts per task, and the start second and the
  // duration of the task that started last.
  virtual CleanupStats GetLastResults() const = 0;
};
using CleanupCommandPtr = std::shared_ptr<CleanupCommand>;

// q: the query root the tasks run on (its handle must outlive the command).
// clock null: the process clock.
CleanupCommandPtr NewCleanupCommand(const data::query::Query& q,
                                    std::shared_ptr<service::validation_service::PersonValidator> personValidator,
                                    wrapper::prop::PropsPtr props, lib::ClockPtr clock = nullptr);

}  // namespace commands::cleanup_commands
