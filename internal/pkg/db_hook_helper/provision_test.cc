/*
 * Runs the reconcile against in-memory lists and checks which writes it makes, what it counts,
 * what it logs and how it ends. Several tests fill a Recorder, take a framework whose callbacks
 * write into it, call Provision, and then read the recorded calls back; the others build their own
 * framework for records held by pointer or records that answer their key by reference. The log
 * capture has to exist before the run whose lines it checks. Where a group can hold several
 * writes, the tests compare sorted lists or multisets, because only the order of the groups is
 * promised. RepeatsKey is tested apart, without a framework.
 */
#include "internal/pkg/db_hook_helper/provision.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "testing/log_capture.h"

namespace pkg::db_hook_helper {
namespace {

struct Rec {
  std::string id;
  int v = 0;
  // Answers by value, so the key table has to store a copy of each key. The Kept records further
  // down answer a reference and take the other path, where the table holds views into the records.
  std::string GetID() const { return id; }
};

std::string Show(const Rec& r) { return r.id + ":" + std::to_string(r.v); }

// Supplies the five operations, recording every call in order. A write
// answers Done without error unless outcomes names its key.
struct Recorder {
  std::vector<Rec> stored;
  lib::Error listErr;
  // Looked up by record id, so one entry decides the answer for whichever write is made for that
  // id.
  std::map<std::string, WriteOutcome> outcomes;
  std::vector<std::string> calls;
  // Counts the comparisons, so a test can show that planning never began.
  int equals = 0;

  WriteOutcome Answer(const std::string& key) {
    auto it = outcomes.find(key);
    return it == outcomes.end() ? WriteOutcome{true, {}} : it->second;
  }

  // The callbacks hold this, so the Recorder must outlive the framework and stay where it is.
  // Fields changed after this call, such as listErr, still take effect on the next run.
  ProvisionFrameWork<Rec> Framework(lib::log::LoggerPtr log) {
    ProvisionFrameWork<Rec> f;
    f.List = [this](const lib::Context&) -> lib::Result<std::vector<Rec>> {
      calls.push_back("list");
      if (listErr) return lib::Fail(listErr);
      // Hands out a copy, so the run works on its own list and the Recorder's stays as the test
      // set it.
      return stored;
    };
    f.Delete = [this](const lib::Context&, const Rec& r) {
      calls.push_back("delete " + Show(r));
      return Answer(r.id);
    };
    f.Update = [this](const lib::Context&, const Rec& old, const Rec& pushed) {
      calls.push_back("update " + Show(old) + ">" + Show(pushed));
      return Answer(old.id);
    };
    f.Create = [this](const lib::Context&, const Rec& r) {
      calls.push_back("create " + Show(r));
      return Answer(r.id);
    };
    // Compares v alone: the reconcile has already paired the two records by id.
    f.Equal = [this](const Rec& a, const Rec& b) {
      ++equals;
      return a.v == b.v;
    };
    f.Log = std::move(log);
    f.Type = "face";
    // Gives warnings a readable name such as "rec a". A test that wants the position form has to
    // clear it.
    f.LogKey = [](const Rec& r) { return "rec " + r.id; };
    return f;
  }
};

// Maps a recorded call to its place in the run, so that one sortedness check covers the order of
// all groups. Anything not matched earlier counts as a create.
int Phase(const std::string& call) {
  if (call.starts_with("list")) return 0;
  if (call.starts_with("delete")) return 1;
  if (call.starts_with("update")) return 2;
  return 3;
}

TEST(ProvisionFrameWork, ReconcilesStoredAgainstPushed) {
  const lib::Error boom = lib::NewError("boom");
  struct Case {
    const char* name;
    std::vector<Rec> stored, pushed;
    std::map<std::string, WriteOutcome> outcomes;
    std::vector<std::string> writes;  // in any order within a group
    // Filled in field order: Create, Update, Delete. So {1, 0, 1} means one create and one delete.
    Result want;
    const char* summary;
    std::vector<std::string> warnings;
  };
  // In the last case, a is done but also reports an error, so it is counted and warned about. b is
  // neither done nor failed: not counted, no warning. c and d fail: warned about, not counted. e
  // takes the default answer and is counted. That gives 1 of 2 creates, 0 of 2 updates and 1 of 1
  // deletes, with three warnings.
  const Case cases[] = {
      {"empty both", {}, {}, {}, {}, {}, "toCreate :0, created: 0; toUpdate: 0, updated: 0; ToDelete: 0, deleted: 0"},
      {"empty stored creates all", {}, {{"a", 1}, {"b", 1}}, {}, {"create a:1", "create b:1"}, {2, 0, 0},
       "toCreate :2, created: 2; toUpdate: 0, updated: 0; ToDelete: 0, deleted: 0"},
      {"empty push deletes all", {{"a", 1}, {"b", 1}}, {}, {}, {"delete a:1", "delete b:1"}, {0, 0, 2},
       "toCreate :0, created: 0; toUpdate: 0, updated: 0; ToDelete: 2, deleted: 2"},
      {"identical sets write nothing", {{"a", 1}, {"b", 2}}, {{"b", 2}, {"a", 1}}, {}, {}, {},
       "toCreate :0, created: 0; toUpdate: 0, updated: 0; ToDelete: 0, deleted: 0"},
      {"mixed, stored record first in an update",
       {{"a", 1}, {"b", 1}, {"c", 1}},
       {{"b", 1}, {"c", 2}, {"d", 1}},
       {},
       {"delete a:1", "update c:1>c:2", "create d:1"},
       {1, 1, 1},
       "toCreate :1, created: 1; toUpdate: 1, updated: 1; ToDelete: 1, deleted: 1"},
      {"later pushed duplicate wins over a create", {}, {{"a", 1}, {"a", 2}}, {}, {"create a:2"}, {1, 0, 0},
       "toCreate :1, created: 1; toUpdate: 0, updated: 0; ToDelete: 0, deleted: 0"},
      {"later pushed duplicate equal to stored", {{"a", 1}}, {{"a", 2}, {"a", 1}}, {}, {}, {},
       "toCreate :0, created: 0; toUpdate: 0, updated: 0; ToDelete: 0, deleted: 0"},
      {"later stored duplicate is the one compared", {{"a", 1}, {"a", 2}}, {{"a", 1}}, {}, {"update a:2>a:1"},
       {0, 1, 0}, "toCreate :0, created: 0; toUpdate: 1, updated: 1; ToDelete: 0, deleted: 0"},
      {"later stored duplicate is the one deleted", {{"a", 1}, {"a", 2}}, {}, {}, {"delete a:2"}, {0, 0, 1},
       "toCreate :0, created: 0; toUpdate: 0, updated: 0; ToDelete: 1, deleted: 1"},
      {"flags and errors counted apart",
       {{"a", 1}, {"b", 1}, {"c", 1}},
       {{"b", 2}, {"c", 2}, {"d", 1}, {"e", 1}},
       {{"a", {true, boom}}, {"b", {false, {}}}, {"c", {false, boom}}, {"d", {false, boom}}},
       {"delete a:1", "update b:1>b:2", "update c:1>c:2", "create d:1", "create e:1"},
       {1, 0, 1},
       "toCreate :2, created: 1; toUpdate: 2, updated: 0; ToDelete: 1, deleted: 1",
       {"delete rec a failed boom", "update rec c failed boom", "create rec d failed boom"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture logs;
    Recorder rec;
    rec.stored = c.stored;
    rec.outcomes = c.outcomes;
    auto fw = rec.Framework(lib::log::NewForSubModule("provision-test"));

    auto got = fw.Provision(lib::Context(), c.pushed);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->Create, c.want.Create);
    EXPECT_EQ(got->Update, c.want.Update);
    EXPECT_EQ(got->Delete, c.want.Delete);

    // List first, then every delete, every update, every create.
    ASSERT_FALSE(rec.calls.empty());
    EXPECT_EQ(rec.calls[0], "list");
    // The comparison looks at the phase only, so two deletes may come in either order, but a
    // delete after an update fails the check.
    EXPECT_TRUE(std::is_sorted(rec.calls.begin(), rec.calls.end(),
                               [](const auto& a, const auto& b) { return Phase(a) < Phase(b); }));
    // Skips the leading "list" call and sorts both sides, as the order within a group is not part
    // of the contract.
    std::vector<std::string> writes(rec.calls.begin() + 1, rec.calls.end()), want = c.writes;
    std::sort(writes.begin(), writes.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(writes, want);

    std::vector<std::string> warnings, infos;
    for (const auto& l : logs.Lines())
      (l.level == lib::log::Level::kWarning ? warnings : infos).push_back(l.message);
    std::vector<std::string> wantWarnings = c.warnings;
    std::sort(warnings.begin(), warnings.end());
    std::sort(wantWarnings.begin(), wantWarnings.end());
    EXPECT_EQ(warnings, wantWarnings);
    // Comparing the whole list also proves that a run logs exactly one line that is not a warning.
    EXPECT_EQ(infos, std::vector<std::string>{std::string("provision result , ") + c.summary});
  }
}

TEST(ProvisionFrameWork, FailingListWritesNothing) {
  testing_support::LogCapture logs;
  Recorder rec;
  rec.stored = {{"a", 1}};
  rec.listErr = lib::NewError("connection refused");
  auto fw = rec.Framework(lib::log::NewForSubModule("provision-test"));

  // Against the stored a:1 this push would give one update and one create, so an empty write log
  // is due to the failed read and not to equal sets.
  auto got = fw.Provision(lib::Context(), {{"a", 2}, {"b", 1}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "provision list: connection refused");
  // The added prefix must wrap the cause, not replace it, so that callers can still test for the
  // original error.
  EXPECT_TRUE(lib::Is(got.error(), rec.listErr));
  EXPECT_EQ(rec.calls, std::vector<std::string>{"list"});
  EXPECT_EQ(rec.equals, 0);
  // The run returns before its summary line, so not even zero counts are logged.
  EXPECT_TRUE(logs.Lines().empty());
}

// Equal, like Update, gets the stored record first and the pushed one second.
TEST(ProvisionFrameWork, EqualComparesStoredWithPushed) {
  testing_support::LogCapture logs;
  Recorder rec;
  rec.stored = {{"a", 1}, {"b", 5}};
  auto fw = rec.Framework(lib::log::NewForSubModule("provision-test"));
  std::vector<std::string> compared;
  // Asymmetric: a stored value at least the pushed one counts as current.
  fw.Equal = [&](const Rec& stored, const Rec& pushed) {
    compared.push_back(Show(stored) + "~" + Show(pushed));
    // For a, 1 >= 2 is false and an update follows; for b, 5 >= 3 is true and nothing is written.
    // With the arguments swapped, b would be updated instead of a.
    return stored.v >= pushed.v;
  };
  auto got = fw.Provision(lib::Context(), {{"a", 2}, {"b", 3}});
  ASSERT_TRUE(got.has_value());
  std::sort(compared.begin(), compared.end());
  EXPECT_EQ(compared, (std::vector<std::string>{"a:1~a:2", "b:5~b:3"}));
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"list", "update a:1>a:2"}));
  EXPECT_EQ(got->Update, 1);
}

// The kinds' records are held by pointer; one framework serves several runs.
TEST(ProvisionFrameWork, PointerRecordsAndReuse) {
  testing_support::LogCapture logs;  // no Log set: the framework's own logger
  using P = std::shared_ptr<const Rec>;
  std::vector<P> stored = {std::make_shared<const Rec>(Rec{"a", 1})};
  std::vector<std::string> creates;
  ProvisionFrameWork<P> fw;
  fw.List = [&](const lib::Context&) -> lib::Result<std::vector<P>> { return stored; };
  fw.Equal = [](const P& a, const P& b) { return a->v == b->v; };
  fw.Create = [&](const lib::Context&, const P& r) {
    creates.push_back(r->id);
    // Lets the second run's List see b, so that run has nothing left to create. The run in
    // progress is not disturbed: List gave it a copy of the vector.
    stored.push_back(r);
    return WriteOutcome{true, {}};
  };
  // Neither is expected to run, but they are set because calling an empty std::function throws.
  fw.Delete = [](const lib::Context&, const P&) { return WriteOutcome{}; };
  fw.Update = [](const lib::Context&, const P&, const P&) { return WriteOutcome{}; };

  // Fresh objects with the same ids as the stored ones: a match on pointer value instead of GetID
  // would create a again.
  const std::vector<P> pushed = {std::make_shared<const Rec>(Rec{"a", 1}), std::make_shared<const Rec>(Rec{"b", 1})};
  auto first = fw.Provision(lib::Context(), pushed);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Create, 1);
  auto second = fw.Provision(lib::Context(), pushed);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Create, 0);
  EXPECT_EQ(creates, std::vector<std::string>{"b"});
  EXPECT_EQ(logs.Count("provision result , "), 2u);
}

// Records that keep their key (GetID answers a reference) are matched on
// views into them: long keys, duplicates on both sides, the later one wins.
TEST(ProvisionFrameWork, KeysKeptByTheRecordsMatchAsCopiedOnes) {
  struct Kept {
    std::string id;
    int v = 0;
    const std::string& GetID() const { return id; }
  };
  const std::string k(40, 'k');  // past any in-place string storage
  // With the last record of a key winning, the stored side is a:1, b:2, c:1 and the pushed side
  // c:1, b:3, d:2. So a is deleted, b goes from 2 to 3, c is left alone and d is created once,
  // with 2.
  const std::vector<Kept> stored{{k + "a", 1}, {k + "b", 1}, {k + "b", 2}, {k + "c", 1}};
  const std::vector<Kept> pushed{{k + "c", 1}, {k + "b", 3}, {k + "d", 1}, {k + "d", 2}};
  std::vector<std::string> writes;
  ProvisionFrameWork<Kept> fw;
  fw.List = [&](const lib::Context&) -> lib::Result<std::vector<Kept>> { return stored; };
  fw.Equal = [](const Kept& a, const Kept& b) { return a.v == b.v; };
  // Cuts off the long shared prefix, leaving short forms such as "a:1" to compare.
  auto show = [&](const Kept& r) { return r.id.substr(k.size()) + ":" + std::to_string(r.v); };
  fw.Create = [&](const lib::Context&, const Kept& r) {
    writes.push_back("create " + show(r));
    return WriteOutcome{true, {}};
  };
  fw.Delete = [&](const lib::Context&, const Kept& r) {
    writes.push_back("delete " + show(r));
    return WriteOutcome{true, {}};
  };
  fw.Update = [&](const lib::Context&, const Kept& old, const Kept& p) {
    writes.push_back("update " + show(old) + ">" + show(p));
    return WriteOutcome{true, {}};
  };
  auto got = fw.Provision(lib::Context(), pushed);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Each group holds a single write here, so the exact sequence can be compared without sorting.
  EXPECT_EQ(writes, (std::vector<std::string>{"delete a:1", "update b:2>b:3", "create d:2"}));
}

// Sets large enough to fill the key table's probe runs, against a plain map
// of the same rules (the last record of a key wins on either side); a write
// that runs a reconcile of its own meanwhile sees its own sets only.
TEST(ProvisionFrameWork, LargeSetsAndNestedRunsPlanAsAMapWould) {
  struct Kept {
    std::string id;
    int v = 0;
    const std::string& GetID() const { return id; }
  };
  std::vector<Kept> stored, pushed;
  // Ids repeat after 2500, so the last 500 records replace key-0 to key-499. key-0 comes first
  // with 0 and again at i = 2500 with 2500 % 7 = 1, and the 1 has to win.
  for (int i = 0; i < 3000; ++i) stored.push_back({"key-" + std::to_string(i % 2500), i % 7});
  // Covers key-1000 to key-4499: the 1000 stored keys below that range are deletes, the 1500
  // shared ones are compared, and the 2000 from key-2500 up are creates.
  for (int i = 1000; i < 4500; ++i) pushed.push_back({"key-" + std::to_string(i), i % 5});
  // The stored value is 1200 % 7 = 3, so the expected write is 3>99, not 3>0 from the first pushed
  // record.
  pushed.push_back({"key-1200", 99});  // a later duplicate replaces the first
  std::map<std::string, int> s, p;
  for (const auto& r : stored) s[r.id] = r.v;
  for (const auto& r : pushed) p[r.id] = r.v;
  // A multiset and not a set, so a write made twice shows up as a difference.
  std::multiset<std::string> want, got;
  for (const auto& [k, v] : s)
    if (!p.contains(k)) want.insert("delete " + k + ":" + std::to_string(v));
    else if (p[k] != v) want.insert("update " + k + ":" + std::to_string(v) + ">" + std::to_string(p[k]));
  for (const auto& [k, v] : p)
    if (!s.contains(k)) want.insert("create " + k + ":" + std::to_string(v));

  // The framework refers to both arguments, so they must outlive it. show is local to this
  // function and is therefore captured by copy.
  auto framework = [](const std::vector<Kept>& from, std::multiset<std::string>& writes) {
    ProvisionFrameWork<Kept> fw;
    fw.List = [&from](const lib::Context&) -> lib::Result<std::vector<Kept>> { return from; };
    fw.Equal = [](const Kept& a, const Kept& b) { return a.v == b.v; };
    auto show = [](const Kept& r) { return r.id + ":" + std::to_string(r.v); };
    fw.Create = [&writes, show](const lib::Context&, const Kept& r) {
      writes.insert("create " + show(r));
      return WriteOutcome{true, {}};
    };
    fw.Delete = [&writes, show](const lib::Context&, const Kept& r) {
      writes.insert("delete " + show(r));
      return WriteOutcome{true, {}};
    };
    fw.Update = [&writes, show](const lib::Context&, const Kept& old, const Kept& n) {
      writes.insert("update " + show(old) + ">" + std::to_string(n.v));
      return WriteOutcome{true, {}};
    };
    return fw;
  };
  auto fw = framework(stored, got);
  const std::vector<Kept> innerStored{{"x", 1}, {"y", 1}};
  std::multiset<std::string> inner;
  auto innerFw = framework(innerStored, inner);
  bool nested = false;
  // The init capture copies the original Update before the assignment replaces it; a call through
  // fw.Update from inside would recurse without end.
  fw.Update = [&, update = fw.Update](const lib::Context& c, const Kept& old, const Kept& n) {
    if (!nested) {
      nested = true;
      // Runs on the same thread in the middle of the outer run's updates and may reuse the table
      // memory the outer planning gave back. The outer plan points at records, not at that table,
      // so it must come through unchanged.
      auto r = innerFw.Provision(c, {{"y", 2}, {"z", 1}});
      EXPECT_TRUE(r.has_value());
    }
    return update(c, old, n);
  };
  auto r = fw.Provision(lib::Context(), pushed);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(got, want);
  // Every write here answers Done, so the three counts have to add up to the number of expected
  // writes.
  EXPECT_EQ(r->Delete + r->Update + r->Create, static_cast<int>(want.size()));
  EXPECT_TRUE(nested);
  EXPECT_EQ(inner, (std::multiset<std::string>{"delete x:1", "update y:1>2", "create z:1"}));
}

// Repeated keys are found wherever they sit, for keys kept by the records
// and keys made per call, past the size where the table is not kept.
TEST(ProvisionFrameWork, RepeatsKeyFindsAnyRepeatedKey) {
  struct Kept {
    std::string id;
    const std::string& GetID() const { return id; }
  };
  // Makes n distinct ids, and with repeatAt at 0 or above adds that id once more at the end; -1
  // leaves them all distinct.
  auto many = [](int n, int repeatAt) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.push_back("key-" + std::to_string(i));
    if (repeatAt >= 0) ids.push_back(ids[repeatAt]);
    return ids;
  };
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    bool repeats;
  };
  // For the large cases the table doubles from 16 until it holds twice the records: 600000 needs
  // 1048576 slots, above the limit of 262144, so it is local to the call. The small cases use the
  // one kept by the thread.
  const std::vector<Case> cases{
      {"none", {}, false},
      {"one", {"a"}, false},
      {"distinct, one a prefix of another", {"a", "ab", "b", ""}, false},
      {"empty key twice", {"", "a", ""}, true},
      {"neighbours", {"a", "b", "b"}, true},
      {"first and last", {"x", "a", "b", "c", "x"}, true},
      {"large, distinct", many(300000, -1), false},
      {"large, first again at the end", many(300000, 0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Kept> kept;
    std::vector<Rec> made;
    for (const auto& id : c.ids) {
      kept.push_back({id});
      made.push_back({id, 0});
    }
    EXPECT_EQ(RepeatsKey(kept), c.repeats);
    // Follows a call with the same ids on the same thread. If the kept table were not reset
    // between calls, the small distinct lists would be reported as repeating here.
    EXPECT_EQ(RepeatsKey(made), c.repeats);
  }
}

// Keys are often tokens: without a printable form a failing write is named
// by its position in the list it came from, never by its key.
TEST(ProvisionFrameWork, FailingWritesNamePositionsNotKeys) {
  testing_support::LogCapture logs;
  Recorder rec;
  // The order matters, as the expected lines name positions: t0k3n-gone is at 1 in this list,
  // while t0k3n-new is at 0 and t0k3n-chg at 2 in the pushed one.
  rec.stored = {{"t0k3n-keep", 1}, {"t0k3n-gone", 1}, {"t0k3n-chg", 1}};
  const lib::Error boom = lib::NewError("boom");
  rec.outcomes = {{"t0k3n-gone", {false, boom}}, {"t0k3n-chg", {false, boom}}, {"t0k3n-new", {false, boom}}};
  auto fw = rec.Framework(lib::log::NewForSubModule("provision-test"));
  // Recorder sets a readable form, which would hide the fallback to positions.
  fw.LogKey = nullptr;
  auto got = fw.Provision(lib::Context(), {{"t0k3n-new", 1}, {"t0k3n-keep", 1}, {"t0k3n-chg", 2}});
  // Three failed writes do not fail the run; they show up only in the log and the counts.
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(logs.Has("delete stored #1 failed boom"));
  EXPECT_TRUE(logs.Has("update pushed #2 failed boom"));
  EXPECT_TRUE(logs.Has("create pushed #0 failed boom"));
  // A piece common to all the keys, so a leak of any of them, in the summary line too, would be
  // caught.
  EXPECT_FALSE(logs.Has("t0k3n"));
}

// A run whose context ends stops writing and answers how far it got; what it
// wrote stays written.
TEST(ProvisionFrameWork, EndedContextStopsTheRunWithAnError) {
  struct Case {
    const char* name;
    bool failAsItEnds;  // the write that sees the end fails with the context's error
    std::vector<std::string> writes;
    const char* error;
    int deleted;  // what the caller learns took effect
  };
  const Case cases[] = {
      {"ends between writes", false, {"list", "delete a:1", "delete b:1"},
       "provision stopped after 2 of 4 writes (deleted 2, updated 0, created 0): context canceled", 2},
      {"ends inside a write", true, {"list", "delete a:1", "delete b:1"},
       "provision stopped after 1 of 4 writes (deleted 1, updated 0, created 0): context canceled", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture logs;
    Recorder rec;
    rec.stored = {{"a", 1}, {"b", 1}, {"c", 1}};
    auto fw = rec.Framework(lib::log::NewForSubModule("provision-test"));
    auto [ctx, cancel] = lib::Context().WithCancel();
    // Deletes run in no fixed order: the second one ends the context.
    int deletes = 0;
    fw.Delete = [&](const lib::Context& x, const Rec& r) {
      rec.calls.push_back("delete " + Show(r));
      if (++deletes < 2) return WriteOutcome{true, {}};
      cancel();
      // Not done, with an error, and the context over: the run takes this write as cut off and
      // leaves it out of the number that ran, which gives 1 of 4. When the write succeeds instead,
      // it counts, and the run stops before the update with 2 of 4.
      if (c.failAsItEnds) return WriteOutcome{false, x.Err()};
      return WriteOutcome{true, {}};
    };
    // Planned: delete a and b, update c, create d.
    Result took{.Create = 9, .Update = 9, .Delete = 9};
    // took starts with nines, so the zeros checked below show that Provision sets every count and
    // does not add to what was there.
    auto got = fw.Provision(ctx, {{"c", 2}, {"d", 1}}, &took);
    ASSERT_FALSE(got.has_value());
    // The committed writes reach the caller, which still has to announce them.
    EXPECT_EQ(took.Delete, c.deleted);
    EXPECT_EQ(took.Update, 0);
    EXPECT_EQ(took.Create, 0);
    EXPECT_TRUE(took.Changed());
    EXPECT_EQ(got.error().Text(), c.error);
    // Callers can tell a cut-off run from a failed read by the wrapped cause, without parsing the
    // text.
    EXPECT_TRUE(lib::Is(got.error(), lib::Canceled()));
    std::vector<std::string> calls = rec.calls;
    std::sort(calls.begin() + 1, calls.end());
    // Which two stored records went first is not fixed; only the count is.
    EXPECT_EQ(calls.size(), c.writes.size());
    for (const auto& call : calls) EXPECT_FALSE(call.starts_with("update") || call.starts_with("create")) << call;
    EXPECT_TRUE(logs.Has(c.error));
    // The write that was cut off must not be logged as a failed delete as well; the one warning
    // about the stopped run covers it.
    EXPECT_FALSE(logs.Has("failed context canceled"));
  }
}

}  // namespace
}  // namespace pkg::db_hook_helper
