// Reconciles the stored set of one credential kind with the full set a peer
// pushed: deletes what only the store holds, updates what differs, creates
// what only the push holds. The caller supplies the reads and writes; this
// knows nothing of tables or kinds.
#pragma once

#include <concepts>
#include <cstdint>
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

// The keys of the stored and the pushed list in one open-addressed table:
// each distinct key once, with the position of its last record on either
// side (a later record of a key replaces an earlier one). Each key is hashed
// once, the table is compact (no chained nodes), and the plan walks both
// lists in their own order, so a run reads each record's key once and the
// records mostly in sequence.
// The keys are views into the records when they keep their key, else into
// keys made once per record.
template <ProvisionRecord T>
class KeyPairing {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Slot {
    std::string_view key;
    uint64_t hash = 0;
    uint32_t stored = kNone;  // kNone: the push alone holds the key
    uint32_t pushed = kNone;  // kNone: the store alone holds the key
    bool used() const { return stored != kNone || pushed != kNone; }
  };

  KeyPairing(const std::vector<T>& stored, const std::vector<T>& pushed) : slots_(std::move(Reuse())) {
    size_t cap = 16;
    while (cap < (stored.size() + pushed.size()) * 3 / 2 + 1) cap <<= 1;
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
    storedAt_.resize(stored.size());
    pushedAt_.resize(pushed.size());
    if constexpr (kKeepsKey) {
      for (size_t i = 0; i < stored.size(); ++i) Claim(KeyOf(stored[i]), storedAt_[i]).stored = static_cast<uint32_t>(i);
      for (size_t i = 0; i < pushed.size(); ++i) Claim(KeyOf(pushed[i]), pushedAt_[i]).pushed = static_cast<uint32_t>(i);
    } else {
      made_.reserve(stored.size() + pushed.size());
      for (const T& r : stored) made_.emplace_back(KeyOf(r));
      for (const T& r : pushed) made_.emplace_back(KeyOf(r));
      for (size_t i = 0; i < stored.size(); ++i) Claim(made_[i], storedAt_[i]).stored = static_cast<uint32_t>(i);
      for (size_t i = 0; i < pushed.size(); ++i)
        Claim(made_[stored.size() + i], pushedAt_[i]).pushed = static_cast<uint32_t>(i);
    }
  }
  ~KeyPairing() {
    // The table's memory serves the thread's next run (no fresh pages to
    // fault in), unless it is large: at most 2 MB stay with each thread.
    constexpr size_t kKeepSlots = size_t{1} << 16;
    if (slots_.capacity() <= kKeepSlots) Reuse() = std::move(slots_);
  }
  KeyPairing(const KeyPairing&) = delete;
  KeyPairing& operator=(const KeyPairing&) = delete;

  // The slot of the stored record at i, and of the pushed record at i; a
  // record that a later one of its key replaced is no longer its slot's.
  const Slot& Stored(size_t i) const { return slots_[storedAt_[i]]; }
  const Slot& Pushed(size_t i) const { return slots_[pushedAt_[i]]; }

 private:
  static constexpr bool kKeepsKey = std::is_lvalue_reference_v<decltype(KeyOf(std::declval<const T&>()))>;

  // The slot of key, claimed for it when new; at learns where it is.
  Slot& Claim(std::string_view key, uint32_t& at) {
    const uint64_t h = std::hash<std::string_view>{}(key);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      at = static_cast<uint32_t>(i);
      if (!s.used()) {
        s.key = key;
        s.hash = h;
        return s;
      }
      if (s.hash == h && s.key == key) return s;
    }
  }
  // Taken by one table at a time: a run inside another's write starts empty.
  static std::vector<Slot>& Reuse() {
    thread_local std::vector<Slot> spare;
    return spare;
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  std::vector<uint32_t> storedAt_, pushedAt_;  // each record's slot
  std::vector<std::string> made_;  // never grows after the views into it are taken
};

}  // namespace detail

// Whether two records of the list have the same key: lets a reader skip the
// ordering that only decides which of them counts. An open-addressed table of
// positions and hash tags: no allocation per record, and a key is read again
// only when the tags match. Up to 2 MB of it stay with the thread.
template <ProvisionRecord T>
bool RepeatsKey(const std::vector<T>& records) {
  struct Slot {
    uint32_t at = UINT32_MAX;  // UINT32_MAX: free
    uint32_t tag = 0;
  };
  size_t cap = 16;
  while (cap < records.size() * 2) cap <<= 1;
  thread_local std::vector<Slot> kept;
  std::vector<Slot> own;
  std::vector<Slot>& table = cap <= (size_t{1} << 18) ? kept : own;
  table.assign(cap, Slot{});
  const size_t mask = cap - 1;
  for (size_t i = 0; i < records.size(); ++i) {
    decltype(auto) key = detail::KeyOf(records[i]);
    const std::string_view k = key;
    const uint64_t h = std::hash<std::string_view>{}(k);
    const auto tag = static_cast<uint32_t>(h >> 32);
    for (size_t at = h & mask;; at = (at + 1) & mask) {
      Slot& s = table[at];
      if (s.at == UINT32_MAX) {
        s = Slot{static_cast<uint32_t>(i), tag};
        break;
      }
      if (s.tag == tag && std::string_view(detail::KeyOf(records[s.at])) == k) return true;
    }
  }
  return false;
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
  bool Changed() const { return Create > 0 || Update > 0 || Delete > 0; }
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
  // tookEffect, when given, receives the counts however the run ends: a run
  // cut off part-way has committed writes its caller must still announce.
  lib::Result<Result> Provision(const lib::Context& ctx, const std::vector<T>& pushed,
                                Result* tookEffect = nullptr) const;
};

template <ProvisionRecord T>
lib::Result<Result> ProvisionFrameWork<T>::Provision(const lib::Context& ctx, const std::vector<T>& pushed,
                                                     Result* tookEffect) const {
  if (tookEffect) *tookEffect = Result{};
  auto listed = List(ctx);
  if (!listed) return lib::Fail(lib::Wrap(listed.error(), "provision list"));
  // The stored set is read once and kept as List made it: no record is
  // copied, and every key is read once.
  const std::vector<T>& stored = *listed;

  // Keyed views into the two lists, by position. Positions, not keys, travel
  // with the plan: they name a record in the log when the caller gives no
  // printable form.
  struct Planned {
    const T* old;     // the stored record; null for a create
    const T* pushed;  // the pushed record; null for a delete
    size_t at;        // position in the list the record came from
  };
  std::vector<Planned> deletes, updates, creates;
  {
    const detail::KeyPairing<T> pairs(stored, pushed);
    constexpr uint32_t kNone = detail::KeyPairing<T>::kNone;
    for (size_t i = 0; i < stored.size(); ++i) {
      const auto& k = pairs.Stored(i);
      if (k.stored != i) continue;
      if (k.pushed == kNone)
        deletes.push_back(Planned{&stored[i], nullptr, i});
      else if (!Equal(stored[i], pushed[k.pushed]))
        updates.push_back(Planned{&stored[i], &pushed[k.pushed], k.pushed});
    }
    for (size_t i = 0; i < pushed.size(); ++i)
      if (const auto& k = pairs.Pushed(i); k.stored == kNone && k.pushed == i)
        creates.push_back(Planned{nullptr, &pushed[i], i});
  }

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
  if (tookEffect) *tookEffect = result;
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
