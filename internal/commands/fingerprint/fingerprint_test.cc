/*
 * Runs the assign and unassign commands against the service of the shared fixture and compares
 * three things: the records returned, the holder rows stored and the scope calls sent out. Every
 * test starts from three prints, p1 and p2 free and p3 held by u2. Beyond plain assignment the
 * tests cover refusals that must write nothing, forced transfers, a failing insert, and pairs of
 * writers on one print, where the second must be refused.
 */
#include "internal/commands/fingerprint/fingerprint.h"

#include <gtest/gtest.h>

#include "internal/pkg/error/error.h"
#include "lib/records/codec.h"
#include "internal/service/fingerprint_service/fingerprint_test_fixture.h"

namespace commands::fingerprint {
namespace fingerprint_commands_test {

using fingerprint_testing::FingerprintFixture;

class FingerprintCommandsTest : public FingerprintFixture {
 protected:
  void SetUp() override {
    FingerprintFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Print("p1", 1);
    Print("p2", 2);
    Print("p3", 3);
    Holder("h3", "p3", "u2");
    GrantScope("u2");
    ASSERT_FALSE(Start());
    // Called for its effect: it discards the scope calls made during set-up, so that a test sees
    // those of its own commands.
    ScopeCalls();
    assign = NewAssignFingerprintCommand(svc, nullptr);
    deassign = NewDeassignFingerprintCommand(svc);
  }
  // "unique_id subject" of each result record.
  static std::vector<std::string> Subjects(const std::vector<spec::models::UserAsset>& r) {
    std::vector<std::string> out;
    // Absent fields become empty text, so an unassigned print shows as "p3  USER", with two
    // blanks.
    for (const auto& a : r) out.push_back(a.UniqueID.value_or("") + " " + a.SubjectID.value_or("") + " " +
                                          a.SubjectType.value_or(""));
    return out;
  }
  AssignFingerprintCommandPtr assign;
  DeassignFingerprintCommandPtr deassign;
};

TEST_F(FingerprintCommandsTest, AssignTwoFreePrints) {
  auto r = assign->Run(lib::Context(), {{"p1", "p2"}, "u1", "USER", false});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Subjects(*r), (std::vector<std::string>{"p1 u1 USER", "p2 u1 USER"}));
  // p3 comes first because its row was made in set-up; the new rows follow.
  EXPECT_EQ(Holders(), (std::vector<std::string>{"p3 u2/USER", "p1 u1/USER", "p2 u1/USER"}));
  // One append per print, although both go to the same user.
  EXPECT_EQ(ScopeCalls(), (std::vector<std::string>{"POST /api/v2/user/u1/assignments/append",
                                                    "POST /api/v2/user/u1/assignments/append"}));
  EXPECT_TRUE(HasScope("u1"));
  // The metadata carries the fp id and no template.
  EXPECT_EQ(lib::records::MarshalValue(*(*r)[1].Metadata).value_or(""), "{\"fp_id\":2}");
}

TEST_F(FingerprintCommandsTest, AssignToAVisitorGrantsNoScope) {
  auto r = assign->Run(lib::Context(), {{"p1"}, "v1", "VISITOR", false});
  ASSERT_TRUE(r);
  // The returned record says USER while the stored row below says VISITOR, because toUserAsset
  // fixes the subject type.
  EXPECT_EQ(Subjects(*r), std::vector<std::string>{"p1 v1 USER"});
  EXPECT_EQ(Holders().back(), "p1 v1/VISITOR");
  EXPECT_TRUE(ScopeCalls().empty());
}

TEST_F(FingerprintCommandsTest, AssignRefusals) {
  struct Case {
    std::vector<std::string> ids;
    std::string code;  // empty: a plain error
    std::string text;
  } cases[] = {
      {{}, "", "asset ids is required"},
      {{"p1", "p1"}, pkg::error::CODE_NOT_EXIST, "fingerprints not found"},
      {{"p1", "nope"}, pkg::error::CODE_NOT_EXIST, "fingerprints not found"},
      {{"p1", "p3"}, pkg::error::CODE_ASSET_HAS_BIND_USER, "already assigned to u2"},
  };
  // The last case has p1 free and p3 taken, so equal rows before and after prove that p1 was not
  // assigned on its own.
  const auto before = Holders();
  for (const auto& c : cases) {
    auto r = assign->Run(lib::Context(), {c.ids, "u1", "USER", false});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
    if (!c.code.empty()) {
      EXPECT_TRUE(pkg::error::CodeIs(c.code, r.error()));
    }
  }
  EXPECT_EQ(Holders(), before);
  EXPECT_TRUE(ScopeCalls().empty());
  EXPECT_EQ(pkg::error::HttpStatusOf(pkg::error::CODE_ASSET_HAS_BIND_USER), 409);
}

TEST_F(FingerprintCommandsTest, ForceTransferMovesThePrint) {
  auto r = assign->Run(lib::Context(), {{"p3"}, "u1", "USER", true});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Subjects(*r), std::vector<std::string>{"p3 u1 USER"});
  // A transfer soft-deletes the old holder's row and adds a new one instead of rewriting it, so
  // both rows are listed.
  EXPECT_EQ(Holders(), (std::vector<std::string>{"p3 u2/USER/deleted", "p3 u1/USER"}));
  // p3 was u2's one print, so the scope leaves u2 with it.
  EXPECT_FALSE(HasScope("u2"));
  EXPECT_TRUE(HasScope("u1"));
}

TEST_F(FingerprintCommandsTest, AssignFillsAnEmptySubjectRow) {
  // A live row without a subject counts as free. It is filled in place, which is why two rows are
  // expected below and none is marked deleted.
  Holder("h1", "p1", "");
  auto r = assign->Run(lib::Context(), {{"p1"}, "u1", "USER", false});
  ASSERT_TRUE(r);
  EXPECT_EQ(Holders(), (std::vector<std::string>{"p3 u2/USER", "p1 u1/USER"}));
}

TEST_F(FingerprintCommandsTest, Deassign) {
  // Another subject's print, or an unassigned one, is refused.
  auto r = deassign->Run(lib::Context(), {{"p3"}, "u1", "USER"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(pkg::error::CodeIs(pkg::error::CODE_PARAMS_INVALID, r.error()));
  EXPECT_EQ(r.error().Text(), "fingerprint p3 is not assigned to subject u1");
  r = deassign->Run(lib::Context(), {{"p1"}, "u1", "USER"});
  EXPECT_EQ(r.error().Text(), "fingerprint p1 is not assigned to subject u1");
  // Unassigning has no check for an empty list ahead of its steps; the empty search result gives
  // CODE_NOT_EXIST.
  r = deassign->Run(lib::Context(), {{}, "u2", "USER"});
  EXPECT_TRUE(pkg::error::CodeIs(pkg::error::CODE_NOT_EXIST, r.error()));
  EXPECT_TRUE(HasScope("u2"));

  // The owner's print with an unknown id: the unknown one is skipped.
  r = deassign->Run(lib::Context(), {{"p3", "nope"}, "u2", "USER"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Subjects(*r), std::vector<std::string>{"p3  USER"});
  EXPECT_EQ(Holders(), std::vector<std::string>{"p3 u2/USER/deleted"});
  EXPECT_FALSE(HasScope("u2"));
}

// Two writers of one print: the first is held at its write, the second runs
// meanwhile. One live row with one holder must remain, and the second gets
// the "held" answer.
TEST_F(FingerprintCommandsTest, ConcurrentWritersOfOnePrintLeaveOneHolder) {
  using service::fingerprint_service::ProvisionFingerprints;
  const std::string data = "dGVtcGxhdGU=";
  auto assignTo = [this](std::string id, std::string subject, bool force) {
    // Captured by value, as the inner function runs after assignTo has returned and its parameters
    // are gone.
    return [this, id, subject, force] {
      auto r = assign->Run(lib::Context(), {{id}, subject, "USER", force});
      return r ? lib::Error() : r.error();
    };
  };
  auto push = [&, this](std::string subject) {
    return [this, data, subject] {
      // p3 keeps its holder u2 in this set, so p1 is the print whose holder the push changes.
      ProvisionFingerprints set{{"p1", 1, subject, "USER", data, {}, {}},
                                {"p2", 2, "", "", data, {}, {}},
                                {"p3", 3, "u2", "USER", data, {}, {}}};
      auto r = svc->ProvisionFingerprintData(lib::Context(), set);
      return r ? lib::Error() : r.error();
    };
  };
  struct Case {
    std::string path;
    std::string print;
    bool emptyRow;  // the print starts with a live row without a subject
    std::string prefix, needle;  // where the first writer is held
    std::function<lib::Error()> first, second;
    std::string holder;  // the one live holder afterwards
  } cases[] = {
      {"free print", "p1", false, "INSERT INTO \"user_asset\"", "", assignTo("p1", "u1", false),
       assignTo("p1", "u3", false), "u1/USER"},
      {"row without a subject", "p1", true, "UPDATE \"user_asset\"", "\"user_id\"", assignTo("p1", "u1", false),
       assignTo("p1", "u3", false), "u1/USER"},
      {"forced transfer", "p3", false, "INSERT INTO \"user_asset\"", "", assignTo("p3", "u1", true),
       assignTo("p3", "u3", false), "u1/USER"},
      {"full-set push", "p1", false, "INSERT INTO \"user_asset\"", "", push("u2"), assignTo("p1", "u1", false),
       "u2/USER"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Unscoped also removes the soft-deleted rows, so no case sees what an earlier one left; p3
    // then gets its holder back.
    ASSERT_TRUE(q.UserAsset.Unscoped().Where(q.UserAsset.ID.Gt(0)).Delete());
    Holder("h3", "p3", "u2");
    if (c.emptyRow) Holder("h1", "p1", "");
    auto [first, second] = Race(c.prefix, c.needle, c.first, c.second);
    EXPECT_FALSE(first) << first.Text();
    // The second writer may have read the print as free before the first committed; the service's
    // decision under the row lock is what refuses it.
    EXPECT_TRUE(pkg::error::CodeIs(pkg::error::CODE_ASSET_HAS_BIND_USER, second)) << second.Text();
    EXPECT_EQ(LiveHolders(c.print), std::vector<std::string>{c.holder});
  }
}

TEST_F(FingerprintCommandsTest, AFailedTransferLeavesThePrintWithItsHolder) {
  // Makes the insert of the new holder fail. The old holder's row must come back with the
  // rollback, so p3 is expected without the deleted mark and no scope call goes out.
  seam->Arm("INSERT INTO \"user_asset\"");
  auto r = assign->Run(lib::Context(), {{"p3"}, "u1", "USER", true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "refused by the seam");
  EXPECT_EQ(Holders(), std::vector<std::string>{"p3 u2/USER"});
  EXPECT_TRUE(HasScope("u2"));
  EXPECT_TRUE(ScopeCalls().empty());
}

}  // namespace fingerprint_commands_test
}  // namespace commands::fingerprint
