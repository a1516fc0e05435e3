/*
 * Removes credentials whose holder is gone, driven by a table of tasks that one generic routine
 * interprets. ExecuteAll lets a single run through at a time and takes the tasks in table order;
 * each reads its assignment rows, looks up credential ids where the task names a table for them,
 * has the persons validated, and then deletes or unassigns what is left over. A failing task
 * records its error and the next one still runs. The latest result per task stays in memory under
 * a mutex, from where GetLastResults builds its answer while a run may be in progress.
 */
#include "internal/commands/cleanup_commands/cleanup_commands.h"

#include <atomic>
#include <cctype>
#include <ctime>
#include <mutex>
#include <set>
#include <vector>

#include "internal/data/query/gen.h"
#include "internal/pkg/db_hook_helper/db_hook_helper.h"
#include "internal/service/validation_service/validation_service.h"
#include "lib/records/datetime.h"
#include "lib/records/json.h"
#include "lib/format.h"
#include "lib/log/logger.h"

namespace commands::cleanup_commands {
namespace {

using service::validation_service::PersonValidationRequest;

// The table a task reads its credential ids from, or clears after the
// assignment rows.
enum class Table { kNone, kNfc, kFace, kCommon, kBt };

enum class Rows {
  kAll,         // every row of the kind
  kAssigned,    // rows with a subject
  kOldOrphans,  // rows without a subject created more than an hour ago
};

// One cleanup job as data: run reads these fields and has no code tied to a task name, so a new
// kind of credential mostly means a new table entry.
struct Task {
  const char* name;
  const char* kind;
  const char* credentialType;
  Rows rows;
  Table tokenFrom;  // kNone: the credential id is the row's asset_id
  Table clears;
  bool unassign;  // NFC: the rows are unassigned, not removed, and the cards set pending
  const char* validationLine;
  const char* removalLine;  // with three numbers unless oneNumber
  bool oneNumber;
};

// The name keys both the stored results and the returned stats, so it must be unique here. Two
// tasks may share a kind or a table: face and orphaned_face split one kind by whether the row has
// a subject, while lpr and qr_code both use the common table and touch only the ids found in rows
// of their own kind.
constexpr Task kTasks[] = {
    {"pin_code", "pin_code", "pin_code", Rows::kAll, Table::kNone, Table::kNone, false,
     "[Cleanup] PIN code validation: %d valid users, %d deleted users",
     "[Cleanup] Deleted %d PIN codes (%d orphaned, %d deleted users)", false},
    {"nfc", "nfc", "nfc", Rows::kAssigned, Table::kNfc, Table::kNone, true,
     "[Cleanup] NFC card validation: %d valid users, %d deleted users",
     "[Cleanup] Deassigned %d NFC cards for deleted users", true},
    {"face", "face", "face", Rows::kAssigned, Table::kNone, Table::kFace, false,
     "[Cleanup] Face validation: %d valid users, %d deleted users", "[Cleanup] Deleted %d faces for deleted users",
     true},
    {"orphaned_face", "face", "", Rows::kOldOrphans, Table::kNone, Table::kFace, false, "",
     "[Cleanup] Deleted %d orphaned faces (older than 1 hour)", true},
    {"lpr", "license", "license", Rows::kAll, Table::kCommon, Table::kCommon, false,
     "[Cleanup] LPR validation: %d valid users, %d deleted users",
     "[Cleanup] Deleted %d LPR records (%d orphaned, %d deleted users)", false},
    {"bt", "user_bt", "bt", Rows::kAll, Table::kBt, Table::kBt, false,
     "[Cleanup] BT validation: %d valid users, %d deleted users",
     "[Cleanup] Deleted %d BT records (%d orphaned, %d deleted users)", false},
    {"qr_code", "qr_code", "qr_code", Rows::kAll, Table::kCommon, Table::kCommon, false,
     "[Cleanup] QR code validation: %d valid users, %d deleted users",
     "[Cleanup] Deleted %d QR code records (%d orphaned, %d deleted users)", false},
};

// Of this many distinct users checked, none known reads as a directory
// failure rather than as everyone having left.
constexpr size_t kNoneKnownGuard = 20;

constexpr int64_t kPending = 5;  // the card state "pending"

// The cast to unsigned char matters because std::tolower is undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The two overloads let the tokensOf template read a token column of either type, cipher text or
// plain string.
std::string tokenText(const pkg::valuer::CipherText& t) { return t.String(); }
std::string tokenText(const std::string& t) { return t; }

// RFC 3339 in the process's local zone, seconds precision.
std::string localRFC3339(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  std::string out(buf);
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is split off first so that the division and the remainder both work on a positive
  // number: an offset of -12600 seconds gives '-', 3 hours and 30 minutes, hence "-03:30".
  off = off < 0 ? -off : off;
  return out + lib::Sprintf("%c%02d:%02d", sign, off / 3600, (off % 3600) / 60);
}

class CleanupCommandImpl final : public CleanupCommand {
 public:
  CleanupCommandImpl(const data::query::Query& q, std::shared_ptr<service::validation_service::PersonValidator> v,
                     wrapper::prop::PropsPtr props, lib::ClockPtr clock)
      : db_(q),
        personValidator_(std::move(v)),
        props_(std::move(props)),
        logger_(lib::log::NewForSubModule("cleanup_command")),
        clock_(clock ? std::move(clock) : lib::SystemClock()) {}

  lib::Result<CleanupStats> ExecuteAll(const lib::Context& ctx) override {
    // The schedule, its manual trigger and the test trigger may overlap.
    bool idle = false;
    // The exchange succeeds only if the flag was false, so a second caller gets an error at once
    // instead of waiting.
    if (!running_.compare_exchange_strong(idle, true)) return lib::Fail(lib::NewError("cleanup already running"));
    // Clears the flag however the function is left. It has to come after the exchange: a refused
    // call would otherwise reset the flag of the run still going on.
    struct Release {
      std::atomic<bool>& flag;
      ~Release() { flag.store(false); }
    } release{running_};

    const auto start = clock_->Now();
    // Durations come from the monotonic clock, so a change of the wall clock during the run does
    // not distort them; the wall clock supplies only the timestamp.
    const auto mono = clock_->Monotonic();
    logger_->Infof("[Cleanup] Starting daily cleanup task at %v", localRFC3339(start));
    const lib::Context runCtx = pkg::db_hook_helper::DisableHook(ctx);

    CleanupStats stats;
    for (const auto& t : kTasks) {
      logger_->Infof("[Cleanup] Executing task: %s", t.name);
      CleanupResult r;
      run(runCtx, t, r);
      {
        // The lock covers just the store, not the task, so a reader during a run sees new results
        // for finished tasks and the previous ones for the rest.
        std::lock_guard<std::mutex> l(mu_);
        taskResults_[r.TaskName] = r;
      }
      if (!r.ErrorMessage.empty())
        logger_->Warnf("[Cleanup] Task %s completed with error: %s (checked: %d, cleaned: %d, duration: %dms)",
                       r.TaskName, r.ErrorMessage, r.Checked, r.Cleaned, r.Duration);
      else
        logger_->Infof("[Cleanup] Task %s completed successfully (checked: %d, cleaned: %d, duration: %dms)",
                       r.TaskName, r.Checked, r.Cleaned, r.Duration);
      // The stats carry counts only; a task's error text goes to the log and the stored result,
      // and ExecuteAll still returns success.
      stats.Tasks[r.TaskName] = CleanupTaskStat{r.Checked, r.Cleaned};
    }
    const int64_t duration =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Monotonic() - mono).count();
    logger_->Infof("[Cleanup] All cleanup tasks completed in %dms", duration);
    stats.LastRunTimestamp = std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count();
    stats.LastRunDuration = duration;
    return stats;
  }

  // The timestamp is the latest task start in whole seconds, with the duration of that task. The
  // comparison is strict, so among tasks started in the same second the first in map order, that
  // is by name, supplies the duration. Before any run the stats are as default-constructed.
  CleanupStats GetLastResults() const override {
    CleanupStats s;
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [name, r] : taskResults_) {
      s.Tasks[name] = CleanupTaskStat{r.Checked, r.Cleaned};
      const int64_t sec = std::chrono::duration_cast<std::chrono::seconds>(r.StartTime.time_since_epoch()).count();
      if (sec > s.LastRunTimestamp) {
        s.LastRunTimestamp = sec;
        s.LastRunDuration = r.Duration;
      }
    }
    return s;
  }

 private:
  struct Row {
    std::string uniqueId, userId, userType, assetId;
  };

  // Fills r in place and reports failure through its ErrorMessage. Every exit passes through
  // finish, directly or by way of fail, so Duration is set on errors too. Cleaned is assigned only
  // after all the writes of the task have succeeded.
  void run(const lib::Context& ctx, const Task& t, CleanupResult& r) const {
    const auto mono = clock_->Monotonic();
    r = CleanupResult{};
    r.TaskName = t.name;
    r.StartTime = clock_->Now();
    auto finish = [&] {
      r.Duration = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Monotonic() - mono).count();
    };
    auto fail = [&](const lib::Error& err) {
      r.ErrorMessage = err.Text();
      finish();
    };

    // 2. The task's assignment rows.
    auto rows = readRows(ctx, t);
    if (!rows) return fail(rows.error());
    if (!t.unassign) r.Checked = static_cast<int64_t>(rows->size());

    // 3. Credential ids from the credential rows.
    std::map<std::string, std::string> tokens;
    if (t.tokenFrom != Table::kNone) {
      std::vector<std::string> assetIds;
      for (const auto& row : *rows) assetIds.push_back(row.assetId);
      if (auto err = readTokens(ctx, t.tokenFrom, assetIds, tokens)) return fail(err);
    }
    // The unassigning task counts its rows only here, so a failed token lookup leaves its Checked
    // at the default, whereas other tasks have theirs set before the lookup.
    if (t.unassign) r.Checked = static_cast<int64_t>(rows->size());

    // 4. Orphans, and one person check per row with a subject.
    std::vector<std::string> orphans;
    std::vector<PersonValidationRequest> requests;
    std::map<std::string, std::vector<std::string>> byUser;
    for (const auto& row : *rows) {
      // Rows of the old-orphans task are read without their user columns, so the task's mode
      // decides, not the empty id. For assigned-only tasks the query already excludes empty
      // subjects and no orphans arise.
      if (t.rows == Rows::kOldOrphans || row.userId.empty()) {
        orphans.push_back(row.uniqueId);
        continue;
      }
      std::string credentialId = row.assetId;
      if (t.tokenFrom != Table::kNone) {
        auto it = tokens.find(row.assetId);
        // A row whose credential has no token entry is still validated, with an empty credential
        // id.
        credentialId = it == tokens.end() ? std::string() : it->second;
      }
      requests.push_back({row.userId, row.userType, "", t.credentialType, std::move(credentialId)});
      // A user may hold several rows and so yield several requests. If u1 has rows a and b and
      // fails twice, the seen set below lets the first failure add a and b and skips the second,
      // so no row is listed or counted twice.
      byUser[row.userId].push_back(row.uniqueId);
    }

    // 5. Rows of persons the directory no longer knows.
    std::vector<std::string> deleted;
    if (!requests.empty()) {
      auto v = personValidator_->ValidatePersonsForProvision(ctx, requests);
      if (!v) return fail(v.error());
      // This must precede the removal: an error here ends the task before anything is written, so
      // its orphans stay as well.
      if (auto err = noneKnown(requests, *v)) return fail(err);
      logger_->Infof(t.validationLine, v->Found.size(), v->Failures.size());
      std::set<std::string> seen;
      for (const auto& f : v->Failures) {
        if (!seen.insert(f.UserID).second) continue;
        auto it = byUser.find(f.UserID);
        if (it != byUser.end()) deleted.insert(deleted.end(), it->second.begin(), it->second.end());
      }
    }

    // 6. Removal.
    std::vector<std::string> removal = orphans;
    removal.insert(removal.end(), deleted.begin(), deleted.end());
    if (!removal.empty()) {
      auto& ua = db_.UserAsset;
      // The kind is matched again beside the ids, which confines the write to rows of this task's
      // kind.
      auto target = ua.WithContext(ctx).Where(ua.UniqueID.In(removal), ua.Type.Eq(t.kind));
      // Emptying the user id also takes the row out of the assigned-only query, so the next run
      // does not pick the same card again.
      auto n = t.unassign ? target.UpdateSimple({ua.UserID.Value(""), ua.UserType.Value("USER")}) : target.Delete();
      if (!n) return fail(n.error());
      std::set<std::string> removed(removal.begin(), removal.end());
      std::vector<std::string> assetIds;
      // The asset ids are taken from the rows read at the start, because by now the assignment
      // rows may be deleted and could not be queried.
      for (const auto& row : *rows)
        if (removed.contains(row.uniqueId)) assetIds.push_back(row.assetId);
      if (t.clears != Table::kNone)
        if (auto err = clear(ctx, t.clears, assetIds)) return fail(err);
      // The card assign command refuses an "assigned" card without holder
      // unless forced: the unassigned cards become pending.
      if (t.unassign) {
        auto& nfc = db_.UserAssetNFC;
        auto pending = nfc.WithContext(ctx).Where(nfc.UniqueId.In(assetIds)).UpdateSimple({nfc.Status.Value(kPending)});
        if (!pending) return fail(pending.error());
      }
      // The count is the number of row ids picked for removal; n above serves only as the error
      // check.
      r.Cleaned = static_cast<int64_t>(removal.size());
      // The argument count must fit the placeholders of removalLine. With 2 orphans and 3 rows of
      // deleted users, the PIN line reads "Deleted 5 PIN codes (2 orphaned, 3 deleted users)", so
      // the last number counts rows, not persons.
      if (t.oneNumber)
        logger_->Infof(t.removalLine, removal.size());
      else
        logger_->Infof(t.removalLine, removal.size(), orphans.size(), deleted.size());
    }
    finish();
  }

  lib::Result<std::vector<Row>> readRows(const lib::Context& ctx, const Task& t) const {
    auto& ua = db_.UserAsset;
    auto q = ua.WithContext(ctx).Where(ua.Type.Eq(t.kind));
    switch (t.rows) {
      case Rows::kAll:
        q = std::move(q).Select({ua.UniqueID, ua.UserID, ua.UserType, ua.AssetId});
        break;
      case Rows::kAssigned:
        q = std::move(q).Where(ua.UserID.Neq(""));
        if (!t.unassign) q = std::move(q).Select({ua.UniqueID, ua.UserID, ua.UserType, ua.AssetId});
        break;
      case Rows::kOldOrphans: {
        // The limit is relative to the injected clock. At 12:00 a row created at 10:59 is
        // selected, while one created at exactly 11:00 is left alone because the comparison is
        // strict.
        const auto hourAgo =
            std::chrono::time_point_cast<std::chrono::microseconds>(clock_->Now() - std::chrono::hours(1));
        q = std::move(q).Where(ua.UserID.Eq(""), ua.CreatedAt.Lt(hourAgo)).Select({ua.UniqueID, ua.AssetId});
        break;
      }
    }
    auto found = q.Find();
    if (!found) return lib::Fail(found.error());
    std::vector<Row> out;
    out.reserve(found->size());
    // The strings can be moved out because the query result is local and not used afterwards.
    for (auto& a : *found)
      out.push_back({std::move(a.UniqueID), std::move(a.UserID), std::move(a.UserType), std::move(a.AssetId)});
    return out;
  }

  // The token of each row named, by unique id; id and get name the table's
  // unique id column and read it from a row.
  template <class T, class Id, class Get>
  static lib::Error tokensOf(const T& table, const Id& id, Get get, const lib::Context& ctx,
                             const std::vector<std::string>& ids, std::map<std::string, std::string>& out) {
    auto rows = table.WithContext(ctx).Select({id, table.Token}).Where(id.In(ids)).Find();
    if (!rows) return rows.error();
    // An id without a row simply gets no entry in out, which run later turns into an empty
    // credential id.
    for (const auto& row : *rows) out[get(row)] = tokenText(row.Token);
    return {};
  }

  // Adds to out and leaves it untouched when there are no ids, sparing a query with an empty list.
  // Faces and kNone have no token to read here and count as success; a further table used as
  // tokenFrom needs its own case.
  lib::Error readTokens(const lib::Context& ctx, Table t, const std::vector<std::string>& ids,
                        std::map<std::string, std::string>& out) const {
    if (ids.empty()) return {};
    switch (t) {
      case Table::kNfc:
        return tokensOf(db_.UserAssetNFC, db_.UserAssetNFC.UniqueId, [](const auto& r) { return r.UniqueId; }, ctx,
                        ids, out);
      case Table::kCommon:
        return tokensOf(db_.UserAssetCommon, db_.UserAssetCommon.UniqueID, [](const auto& r) { return r.UniqueID; },
                        ctx, ids, out);
      case Table::kBt:
        return tokensOf(db_.UserBt, db_.UserBt.UniqueID, [](const auto& r) { return r.UniqueID; }, ctx, ids, out);
      case Table::kFace:
      case Table::kNone:
        break;
    }
    return {};
  }

  // Works for tables whose id column is called UniqueID; the NFC table spells it UniqueId and is
  // never passed here.
  template <class T>
  static lib::Error deleteIn(const T& table, const lib::Context& ctx, const std::vector<std::string>& ids) {
    auto n = table.WithContext(ctx).Where(table.UniqueID.In(ids)).Delete();
    return n ? lib::Error() : n.error();
  }

  // Deletes the credential rows behind removed assignments. NFC has no deletion here, since its
  // cards outlive the assignment and run only changes their status.
  lib::Error clear(const lib::Context& ctx, Table t, const std::vector<std::string>& ids) const {
    switch (t) {
      case Table::kFace:
        return deleteIn(db_.UserAssetFace, ctx, ids);
      case Table::kCommon:
        return deleteIn(db_.UserAssetCommon, ctx, ids);
      case Table::kBt:
        return deleteIn(db_.UserBt, ctx, ids);
      case Table::kNfc:
      case Table::kNone:
        break;
    }
    return {};
  }

  // Many users checked and none of them found: the directory's answer is not
  // to be trusted, so nothing of the task is removed.
  static lib::Error noneKnown(const std::vector<PersonValidationRequest>& requests,
                              const service::validation_service::PersonValidation& v) {
    // Only requests of type "user", in any letter case, are counted, and each id once. With 19
    // such users the check passes even if none is found; with 20 it fails if none is found, and a
    // single known one is enough to pass.
    std::set<std::string> users;
    for (const auto& r : requests)
      if (lower(r.UserType) == "user") users.insert(r.UserID);
    if (users.size() < kNoneKnownGuard) return {};
    for (const auto& id : users)
      if (v.Found.contains(id)) return {};
    return lib::Errorf("the directory knows none of %d users", users.size());
  }

  data::query::Query db_;
  std::shared_ptr<service::validation_service::PersonValidator> personValidator_;
  wrapper::prop::PropsPtr props_;
  lib::log::LoggerPtr logger_;
  lib::ClockPtr clock_;
  // Guards taskResults_; mutable so that the const GetLastResults can lock it.
  mutable std::mutex mu_;
  // One entry per task name, overwritten by each run and held in memory only.
  std::map<std::string, CleanupResult> taskResults_;
  // Kept apart from mu_ so that a long run refuses other runs without blocking readers of the
  // results.
  std::atomic<bool> running_{false};
};

}  // namespace

void CleanupResult::WriteJSON(lib::records::JsonWriter& w) const {
  w.BeginObject();
  w.Key("task_name");
  w.String(TaskName);
  w.Key("checked");
  w.Int(Checked);
  w.Key("cleaned");
  w.Int(Cleaned);
  w.Key("duration_ms");
  w.Int(Duration);
  w.Key("start_time");
  w.String(lib::records::DateTime::FromTimePoint(StartTime).String());
  // The key is written only for a failed task, so its absence tells a reader that the task
  // succeeded.
  if (!ErrorMessage.empty()) {
    w.Key("error_message");
    w.String(ErrorMessage);
  }
  w.EndObject();
}

lib::Result<std::string> CleanupResult::MarshalJSON() const {
  lib::records::JsonWriter w;
  WriteJSON(w);
  return w.Finish();
}

// Writes a complete object without a key, since CleanupStats::WriteJSON has already written the
// task name as the key.
void CleanupTaskStat::WriteJSON(lib::records::JsonWriter& w) const {
  w.BeginObject();
  w.Key("checked");
  w.Int(Checked);
  w.Key("cleaned");
  w.Int(Cleaned);
  w.EndObject();
}

void CleanupStats::WriteJSON(lib::records::JsonWriter& w) const {
  w.BeginObject();
  w.Key("last_run_timestamp");
  w.Int(LastRunTimestamp);
  w.Key("last_run_duration_ms");
  w.Int(LastRunDuration);
  w.Key("tasks");
  // The inner object is opened even without tasks, giving an empty "tasks" object rather than a
  // missing key; the two closing calls below end first it and then the outer one.
  w.BeginObject();
  for (const auto& [name, stat] : Tasks) {
    w.Key(name);
    stat.WriteJSON(w);
  }
  w.EndObject();
  w.EndObject();
}

lib::Result<std::string> CleanupStats::MarshalJSON() const {
  lib::records::JsonWriter w;
  WriteJSON(w);
  return w.Finish();
}

// A null clock is accepted and replaced by the system clock in the constructor; passing one lets a
// caller control the times and the one-hour limit.
CleanupCommandPtr NewCleanupCommand(const data::query::Query& q,
                                    std::shared_ptr<service::validation_service::PersonValidator> personValidator,
                                    wrapper::prop::PropsPtr props, lib::ClockPtr clock) {
  return std::make_shared<CleanupCommandImpl>(q, std::move(personValidator), std::move(props), std::move(clock));
}

}  // namespace commands::cleanup_commands
