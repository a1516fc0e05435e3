// Reconciles the stored set of one credential kind with the full set a peer
// pushed: deletes what only the store holds, updates what differs, creates
// what only the push holds. The caller supplies the reads and writes; this
// knows nothing of tables or kinds.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/format.h"
#include "lib/log/logger.h"
#include "lib/result.h"

namespace pkg::db_hook_helper {

// A record type the reconcile can match: GetID gives its key, as a member of
// the record or of what a pointer-like T points to. Equal keys are the same
// credential.
template <class T>
concept ProvisionRecord = requires(const T& t) {
  { t.GetID() } -> std::convertible_to<std::string>;
} || requires(const T& t) {
  { t->GetID() } -> std::convertible_to<std::string>;
};

template <ProvisionRecord T>
std::string ProvisionKey(const T& t) {
  if constexpr (requires { t.GetID(); })
    return t.GetID();
  else
    return t->GetID();
}

namespace detail {

// GetID's own result: a reference when the record keeps its key.
template <ProvisionRecord T>
decltype(auto) KeyOf(const T& t) {
  if constexpr (requires { t.GetID(); })
    return t.GetID();
  else
    return t->GetID();
}

// The positions of a list's records by key, sized for the list up front; a
// later record of a key replaces an earlier one. The keys are views into the
// records when they keep their key, else into keys made once per record.
template <ProvisionRecord T>
class KeyIndex {
 public:
  using Map = std::unordered_map<std::string_view, size_t>;

  explicit KeyIndex(const std::vector<T>& records) {
    map_.reserve(records.size());
    if constexpr (std::is_lvalue_reference_v<decltype(KeyOf(records.front()))>) {
      for (size_t i = 0; i < records.size(); ++i) map_.insert_or_assign(std::string_view(KeyOf(records[i])), i);
    } else {
      made_.reserve(records.size());
      for (const T& r : records) made_.emplace_back(KeyOf(r));
      for (size_t i = 0; i < made_.size(); ++i) map_.insert_or_assign(std::string_view(made_[i]), i);
    }
  }
  KeyIndex(const KeyIndex&) = delete;
  KeyIndex& operator=(const KeyIndex&) = delete;

  const Map& map() const { return map_; }

 private:
  std::vector<std::string> made_;  // never grows after the views into it are taken
  Map map_;
};

}  // namespace detail

// What one supplied write answers: whether it took effect, and what went
// wrong. Both may be set; Done alone is counted, Err alone is logged.
struct WriteOutcome {
  bool Done = false;
  lib::Error Err;
};

// The counts of writes that took effect in one run.
struct Result {
  int Create = 0;
  int Update = 0;
  int Delete = 0;
};

template <ProvisionRecord T>
struct ProvisionFrameWork {
  // Reads the stored set of the kind.
  std::function<lib::Result<std::vector<T>>(const lib::Context&)> List;
  // Rewrites the stored record (first) so that it matches the pushed one (second).
  std::function<WriteOutcome(const lib::Context&, const T& old, const T& pushed)> Update;
  std::function<WriteOutcome(const lib::Context&, const T&)> Create;
  std::function<WriteOutcome(const lib::Context&, const T&)> Delete;
  // True when the stored record (first) already matches the pushed one.
  std::function<bool(const T& stored, const T& pushed)> Equal;
  lib::log::LoggerPtr Log;
  // The kind's name, for the caller; the reconcile does not read it.
  std::string Type;
  // The record as log lines name it: a position, unique id or masked key.
  // The key itself is often a token and is never printed; unset, a line
  // or answering empty, a line names the record's position in its list
  // ("stored #3", "pushed #0").
  std::function<std::string(const T&)> LogKey;

  // One run. The error is set when List fails ("provision list: ..."),
  // before anything is written, and when the context ends before the run is
  // through: the writes made so far stay, the error says how many of the
  // planned ones ran and wraps the context's error. Failing writes are
  // otherwise logged and counted out; the run goes on. All deletes run
  // before any update, all updates before any create; within a group the
  // order is not defined. No transaction is held around the run.
  lib::Result<Result> Provision(const lib::Context& ctx, const std::vector<T>& pushed) const;
};

template <ProvisionRecord T>
lib::Result<Result> ProvisionFrameWork<T>::Provision(const lib::Context& ctx, const std::vector<T>& pushed) const {
  auto listed = List(ctx);
  if (!listed) return lib::Fail(lib::Wrap(listed.error(), "provision list"));
  // The stored set is read once and kept as List made it: no record is
  // copied, and every key is read once.
  const std::vector<T>& stored = *listed;

  // Keyed views into the two lists, by position. Positions, not keys, travel
  // with the plan: they name a record in the log when the caller gives no
  // printable form.
  const detail::KeyIndex<T> storedIndex(stored);
  const detail::KeyIndex<T> pushedIndex(pushed);
  const auto& storedByKey = storedIndex.map();
  const auto& pushedByKey = pushedIndex.map();

  struct Planned {
    const T* old;     // the stored record; null for a create
    const T* pushed;  // the pushed record; null for a delete
    size_t at;        // position in the list the record came from
  };
  std::vector<Planned> deletes, updates, creates;
  for (const auto& [key, s] : storedByKey) {
    auto it = pushedByKey.find(key);
    if (it == pushedByKey.end())
      deletes.push_back(Planned{&stored[s], nullptr, s});
    else if (!Equal(stored[s], pushed[it->second]))
      updates.push_back(Planned{&stored[s], &pushed[it->second], it->second});
  }
  for (const auto& [key, p] : pushedByKey)
    if (!storedByKey.contains(key)) creates.push_back(Planned{nullptr, &pushed[p], p});

  const lib::log::LoggerPtr log = Log ? Log : lib::log::NewForSubModule("provision");
  auto name = [&](const Planned& p) {
    const T& rec = p.pushed ? *p.pushed : *p.old;
    if (LogKey)
      if (std::string shown = LogKey(rec); !shown.empty()) return shown;
    return std::string(p.pushed ? "pushed #" : "stored #") + std::to_string(p.at);
  };

  Result result;
  const size_t planned = deletes.size() + updates.size() + creates.size();
  size_t ran = 0;
  // False once the context has ended: what is left is not tried.
  auto run = [&](const std::vector<Planned>& group, const char* what, int& counter, auto&& write) {
    for (const Planned& p : group) {
      if (ctx.Done()) return false;
      const WriteOutcome o = write(p);
      if (o.Done) ++counter;
      // A write that fails as the context ends was cut off, not refused.
      if (o.Err && !o.Done && ctx.Done()) return false;
      ++ran;
      if (o.Err) log->Warnf(what, name(p), o.Err);
    }
    return true;
  };
  const bool through =
      run(deletes, "delete %s failed %v", result.Delete, [&](const Planned& p) { return Delete(ctx, *p.old); }) &&
      run(updates, "update %s failed %v", result.Update,
          [&](const Planned& p) { return Update(ctx, *p.old, *p.pushed); }) &&
      run(creates, "create %s failed %v", result.Create, [&](const Planned& p) { return Create(ctx, *p.pushed); });

  log->Infof("provision result , toCreate :%d, created: %d; toUpdate: %d, updated: %d; ToDelete: %d, deleted: %d",
             creates.size(), result.Create, updates.size(), result.Update, deletes.size(), result.Delete);
  if (!through) {
    lib::Error cut = ctx.Err() ? ctx.Err() : lib::Canceled();
    lib::Error err = lib::Wrapf(cut, "provision stopped after %d of %d writes (deleted %d, updated %d, created %d)",
                                ran, planned, result.Delete, result.Update, result.Create);
    log->Warnf("%v", err);
    return lib::Fail(std::move(err));
  }
  return result;
}

}  // namespace pkg::db_hook_helper
