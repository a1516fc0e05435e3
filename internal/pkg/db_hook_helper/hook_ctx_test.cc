// Actions and data of the request hook context; in the store suite so that
// the concurrent case runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/pkg/db_hook_helper/db_hook_helper.h"
#include "lib/db_hook/sql_parser.h"
#include "testing/watchdog.h"

namespace pkg::db_hook_helper {
namespace {

// What the actions of one case did.
struct Ran {
  std::vector<std::string> calls;
};

// Builds an action that logs its name and answers with result. It holds ran by reference, so the
// Ran must still exist whenever the context runs the action.
Action Record(Ran& ran, std::string name, lib::Error result = {}) {
  return [&ran, name = std::move(name), result](const lib::Context&, HookCtx& h) {
    ran.calls.push_back(name);
    // The action calls back into the context that is running it. Were a non-recursive lock held
    // around the action, this call would hang.
    h.AttachData("seen-by-" + name, 1);
    return result;
  };
}

// Each case gets a fresh HookCtx and Ran, so a filed action or a mark left by one case cannot
// reach the next.
TEST(HookCtx, ActionsDataAndTheTransactionMark) {
  struct Case {
    std::string name;
    // Runs the case; returns the error of its last step.
    std::function<lib::Error(HookCtx&, Ran&)> steps;
    // Compared as a whole, so it checks the order and the number of runs, not just which names
    // ran.
    std::vector<std::string> calls;
    std::string err;
    bool inTx;
    bool dataLeft;  // "kept" still stored afterwards
  };
  const lib::Context ctx;
  const std::vector<Case> cases = {
      {"outside a transaction an action runs at once and the context empties",
       [&](HookCtx& h, Ran& r) {
         h.AttachData("kept", 1);
         // With no transaction marked, the action has already run when AttachAction returns, and
         // its own error is the answer.
         return h.AttachAction(ctx, "a", Record(r, "a"));
       },
       {"a"}, "", false, false},
      {"inside a transaction an action is only filed, and a name replaces its action",
       [&](HookCtx& h, Ran& r) {
         h.TagTx();
         h.AttachData("kept", 1);
         if (auto err = h.AttachAction(ctx, "a", Record(r, "a1"))) return err;
         // Nothing calls Execute here, so neither a1 nor a2 runs, and the mark and "kept" are both
         // still there at the end.
         return h.AttachAction(ctx, "a", Record(r, "a2"));
       },
       {}, "", true, true},
      {"commit runs each name's action once and empties the context",
       [&](HookCtx& h, Ran& r) {
         h.TagTx();
         h.AttachData("kept", 1);
         if (auto err = h.AttachAction(ctx, "a", Record(r, "a1"))) return err;
         if (auto err = h.AttachAction(ctx, "a", Record(r, "a2"))) return err;
         if (auto err = h.AttachAction(ctx, "b", Record(r, "b"))) return err;
         // a2 took the place of a1 under the name "a", so three filings give two runs: a2, then b.
         return h.Execute(ctx);
       },
       {"a2", "b"}, "", false, false},
      {"TagTx drops what was filed before",
       [&](HookCtx& h, Ran&) {
         // Attached before the mark on purpose: a context that kept earlier data on TagTx would
         // carry it into the new transaction.
         h.AttachData("kept", 1);
         h.TagTx();
         return h.Execute(ctx);
       },
       {}, "", false, false},
      {"TagTxRollback drops actions and data and clears the mark",
       [&](HookCtx& h, Ran& r) {
         h.TagTx();
         h.AttachData("kept", 1);
         if (auto err = h.AttachAction(ctx, "a", Record(r, "a"))) return err;
         h.TagTxRollback();
         // Running after the rollback shows that the action is really gone: calls stays empty and
         // no error comes back.
         return h.Execute(ctx);
       },
       {}, "", false, false},
      {"a failing action at commit empties the context; a second run has nothing to run",
       [&](HookCtx& h, Ran& r) {
         h.TagTx();
         h.AttachData("kept", 1);
         if (auto err = h.AttachAction(ctx, "a", Record(r, "a", lib::NewError("upload failed")))) return err;
         // Kept aside because the second Execute must answer no error; the case still has to
         // return the failure of the first.
         lib::Error first = h.Execute(ctx);
         EXPECT_FALSE(h.Execute(ctx));
         return first;
       },
       {"a"}, "upload failed", false, false},
      {"a failing action outside a transaction is not run again with the next one",
       [&](HookCtx& h, Ran& r) {
         // The error comes straight back from AttachAction. Had the failed action stayed filed,
         // attaching "b" would run it again and calls would read a, a, b.
         EXPECT_EQ(h.AttachAction(ctx, "a", Record(r, "a", lib::NewError("refused"))).Text(), "refused");
         h.AttachData("kept", 1);
         return h.AttachAction(ctx, "b", Record(r, "b"));
       },
       {"a", "b"}, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HookCtx h;
    Ran ran;
    lib::Error err = c.steps(h, ran);
    EXPECT_EQ(err.Text(), c.err);
    EXPECT_EQ(ran.calls, c.calls);
    EXPECT_EQ(h.IsInTx(), c.inTx);
    EXPECT_EQ(h.GetData("kept").has_value(), c.dataLeft);
  }

  // Data replaces by name; a missing name gives none.
  HookCtx h;
  EXPECT_FALSE(h.GetData("rows").has_value());
  h.AttachData("rows", std::vector<int>{1});
  h.AttachData("rows", std::vector<int>{1, 2});
  EXPECT_EQ(std::any_cast<std::vector<int>>(h.GetData("rows")).size(), 2u);
}

TEST(HookCtx, SqlHandlerFuncCallsItsOperation) {
  lib::db_hook::SqlContent seen;
  SqlHandlerFunc f([&](const lib::Context&, const lib::db_hook::SqlContent& e) {
    seen = e;
    return lib::NewError("from the operation");
  });
  lib::db_hook::SqlContent e;
  e.Dml = lib::db_hook::DmlCommit;
  // The operation takes only the context and the SQL content, so the middle argument never reaches
  // it and can be null here.
  EXPECT_EQ(f.BeforeSQLProcess(lib::Context(), nullptr, e).Text(), "from the operation");
  EXPECT_EQ(seen.Dml, lib::db_hook::DmlCommit);
}

// An action reading and writing the data during the commit's run while
// another thread of the request files actions and data.
TEST(HookCtx, ActionsUseTheDataWhileAnotherThreadFiles) {
  testing_support::Watchdog dog("HookCtx stress", std::chrono::seconds(20));
  const lib::Context ctx;
  for (int round = 0; round < 50; ++round) {
    HookCtx h;
    // Without the mark, "upload" would run inside AttachAction, before the other thread exists,
    // and nothing would overlap.
    h.TagTx();
    std::atomic<int> runs{0};
    ASSERT_FALSE(h.AttachAction(ctx, "upload", [&](const lib::Context&, HookCtx& hc) {
      for (int i = 0; i < 50; ++i) {
        std::any v = hc.GetData("rows");
        // The first pass finds no "rows" and starts from 0. The filing thread writes only "other",
        // so the stored type stays int and the cast cannot throw.
        int n = v.has_value() ? std::any_cast<int>(v) : 0;
        hc.AttachData("rows", n + 1);
      }
      runs++;
      return lib::Error();
    }));
    std::atomic<bool> stop{false};
    std::thread filer([&] {
      for (int i = 0; !stop.load(); ++i) {
        // Four names in rotation keep the filed set small, since a repeated name replaces its
        // action. Once Execute has cleared the mark, the same call runs its action at once on this
        // thread, so both paths meet the commit.
        if (auto err = h.AttachAction(ctx, "other-" + std::to_string(i % 4),
                                      [](const lib::Context&, HookCtx&) { return lib::Error(); }))
          ADD_FAILURE() << err.Text();
        h.AttachData("other", i);
      }
    });
    lib::Error err = h.Execute(ctx);
    stop = true;
    // The thread uses h and stop by reference, so it has to end before either leaves scope at the
    // close of the round.
    filer.join();
    EXPECT_FALSE(err);
    EXPECT_EQ(runs.load(), 1);
  }
}

}  // namespace
}  // namespace pkg::db_hook_helper
