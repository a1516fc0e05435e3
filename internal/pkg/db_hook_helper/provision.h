// Reconciles the stored set of one credential kind with the full set a peer
// pushed: deletes what only the store holds, updates what differs, creates
// what only the push holds. The caller supplies the reads and writes; this
// knows nothing of tables or kinds.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"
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

  // One run. The error is set only when List fails ("provision list: ..."),
  // before anything is written. Failing writes are logged and counted out;
  // the run goes on. All deletes run before any update, all updates before
  // any create; within a group the order is not defined. No transaction is
  // held around the run.
  lib::Result<Result> Provision(const lib::Context& ctx, const std::vector<T>& pushed) const;
};

template <ProvisionRecord T>
lib::Result<Result> ProvisionFrameWork<T>::Provision(const lib::Context& ctx, const std::vector<T>& pushed) const {
  auto listed = List(ctx);
  if (!listed) return lib::Fail(lib::Wrap(listed.error(), "provision list"));
  const std::vector<T>& stored = *listed;

  // Keyed views into the two lists; a later record of a key replaces an
  // earlier one.
  using Map = std::unordered_map<std::string, const T*>;
  auto index = [](const std::vector<T>& records) {
    Map m;
    m.reserve(records.size());
    for (const T& r : records) m.insert_or_assign(ProvisionKey(r), &r);
    return m;
  };
  const Map storedByKey = index(stored);
  const Map pushedByKey = index(pushed);

  struct Pair {
    const std::string* key;
    const T* old;
    const T* pushed;
  };
  std::vector<std::pair<const std::string*, const T*>> deletes, creates;
  std::vector<Pair> updates;
  for (const auto& [key, old] : storedByKey) {
    auto it = pushedByKey.find(key);
    if (it == pushedByKey.end())
      deletes.emplace_back(&key, old);
    else if (!Equal(*old, *it->second))
      updates.push_back(Pair{&key, old, it->second});
  }
  for (const auto& [key, rec] : pushedByKey)
    if (!storedByKey.contains(key)) creates.emplace_back(&key, rec);

  const lib::log::LoggerPtr log = Log ? Log : lib::log::NewForSubModule("provision");
  auto count = [&](const WriteOutcome& o, const char* what, const std::string& key, int& counter) {
    if (o.Err) log->Warnf(what, key, o.Err);
    if (o.Done) ++counter;
  };

  Result result;
  for (const auto& [key, rec] : deletes) count(Delete(ctx, *rec), "delete %s failed %v", *key, result.Delete);
  for (const Pair& p : updates) count(Update(ctx, *p.old, *p.pushed), "update %s failed %v", *p.key, result.Update);
  for (const auto& [key, rec] : creates) count(Create(ctx, *rec), "create %s failed %v", *key, result.Create);

  log->Infof("provision result , toCreate :%d, created: %d; toUpdate: %d, updated: %d; ToDelete: %d, deleted: %d",
             creates.size(), result.Create, updates.size(), result.Update, deletes.size(), result.Delete);
  return result;
}

}  // namespace pkg::db_hook_helper
