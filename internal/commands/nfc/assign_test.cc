// The card assign and unassign commands over the card service on the real
// store with the column cipher on.
#include "internal/commands/nfc/nfc.h"

#include <gtest/gtest.h>

#include "internal/service/nfc_service/nfc_test_fixture.h"

namespace commands::nfc {
namespace nfc_assign_command_test {

using service::nfc_service::nfc_service_test::Code;

// Puts both commands over the base fixture's card service, so a test can compare what a run
// answers with what it left in the store.
class AssignCommandTest : public service::nfc_service::nfc_service_test::NfcServiceTest {
 protected:
  void SetUp() override {
    NfcServiceTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so without this
    // check the commands would be built on a fixture that may not be ready.
    if (IsSkipped() || HasFatalFailure()) return;
    assign_ = NewAssignNfcCommand(svc_, nullptr);
    deassign_ = NewDeassignNfcCommand(svc_, nullptr);
  }
  // A stored card: its unique id. holder "" leaves it pending.
  std::string Card(const std::string& token, const std::string& holder = "", const std::string& status = "") {
    // These calls give back an error that tests true when set, so EXPECT_FALSE means that the call
    // went through.
    EXPECT_FALSE(Create(token, "N-" + token));
    if (!holder.empty()) {
      EXPECT_FALSE(Assign(token, holder, "USER"));
    }
    if (!status.empty()) {
      EXPECT_FALSE(svc_->UpdateNfcStatus(lib::Context(), token, status));
    }
    auto c = ByToken(token);
    return c ? c->UniqueId : "";
  }
  // "holder/status" of the card.
  std::string State(const std::string& token) {
    auto c = ByToken(token);
    return c ? c->UserID + "/" + c->Status : "missing";
  }
  lib::Result<std::vector<spec::models::UserAsset>> Run(std::vector<std::string> ids, bool force,
                                                        const std::string& subject = "me") {
    AssignNfcCommandParams p;
    p.AssetIds = std::move(ids);
    p.SubjectId = subject;
    p.SubjectType = "USER";
    p.ForceTransfer = force;
    return assign_->Run(lib::Context(), p);
  }

  AssignNfcCommandPtr assign_;
  DeassignNfcCommandPtr deassign_;
};

TEST_F(AssignCommandTest, AssignsPendingOwnAndForcedCards) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> cards;  // token, holder ("!disabled": a disabled free card)
    bool force;
    bool twice;  // every id named twice
    std::string code;
    std::vector<std::string> after;  // holder/status per card
  };
  // The rows run one after another on the same store, so no card token appears in two rows. In
  // "another's" the free card p3 comes first and must stay "/pending": ann's card refuses the run
  // before the first write.
  const std::vector<Case> cases{
      {"pending", {{"p1", ""}, {"p2", ""}}, false, false, "", {"me/assigned", "me/assigned"}},
      {"own", {{"o1", "me"}}, false, false, "", {"me/assigned"}},
      {"another's", {{"p3", ""}, {"a1", "ann"}}, false, false, "CODE_NFC_HAS_BIND_USER", {"/pending", "ann/assigned"}},
      {"another's forced", {{"a2", "ann"}}, true, false, "", {"me/assigned"}},
      {"two foreign forced", {{"p4", ""}, {"a3", "ann"}, {"b1", "bob"}}, true, false, "",
       {"me/assigned", "me/assigned", "me/assigned"}},
      {"duplicates", {{"p5", ""}, {"o2", "me"}}, false, true, "", {"me/assigned", "me/assigned"}},
      {"disabled", {{"d1", "!disabled"}}, false, false, "", {"/disabled"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids, tokens;
    for (const auto& [token, holder] : c.cards) {
      // For the row "pending" and the card "p1" this gives "tok-p-p1", the text that the log check
      // at the end looks for.
      const std::string t = std::string("tok-") + c.name[0] + "-" + token;
      tokens.push_back(t);
      ids.push_back(holder == "!disabled" ? Card(t, "", "disabled") : Card(t, holder));
      // In the "duplicates" row two cards become four ids, {p5, p5, o2, o2}, while the answer must
      // still hold two records.
      if (c.twice) ids.push_back(ids.back());
    }
    auto got = Run(ids, c.force);
    EXPECT_EQ(Code(got ? lib::Error() : got.error()), c.code);
    if (!c.code.empty()) {
      EXPECT_NE(got.error().Text().find("already assigned to ann"), std::string::npos);
    }
    std::vector<std::string> after;
    for (const auto& t : tokens) after.push_back(State(t));
    EXPECT_EQ(after, c.after);
    if (got) {
      EXPECT_EQ(got->size(), c.cards.size());
      for (const auto& a : *got) {
        EXPECT_EQ(a.Type ? a.Type->str() : "", "nfc");
        EXPECT_FALSE(a.Token.empty());
        EXPECT_TRUE(a.Metadata.has_value());
      }
    }
  }
  // The command logs card tokens through MaskPii, so the plain token must not turn up in the
  // captured logs.
  EXPECT_FALSE(logs_.Has("tok-p-p1"));
}

TEST_F(AssignCommandTest, AnUnknownIdOrAFailingAssignmentIsReturned) {
  const std::string p = Card("tok-fail-1");
  // One card is found for two ids, so getNfcs refuses the run and the known card stays pending.
  auto unknown = Run({p, "no-such-card"}, false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(Code(unknown.error()), "CODE_NOT_EXIST");
  EXPECT_EQ(State("tok-fail-1"), "/pending");

  // With the seam armed the run must fail with the seam's own text, which shows that the command
  // passes a service error on as it came and leaves the card pending.
  seam_->Arm("FOR UPDATE");
  auto failed = Run({p}, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "refused by the seam");
  EXPECT_EQ(State("tok-fail-1"), "/pending");

  // listNfcs returns early for an empty list, in getNfcs and again in buildResponse, so the run
  // succeeds with no records.
  auto none = Run({}, false);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(AssignCommandTest, UnassignFreesAnyHoldersCards) {
  const std::string a = Card("tok-free-a", "ann");
  const std::string b = Card("tok-free-b", "bob");
  DeassignNfcCommandParams p;
  // The subject "me" holds neither card and the third id names none; the run must still succeed,
  // free both cards and answer two records.
  p.AssetIds = {a, b, "no-such-card"};
  p.SubjectId = "me";
  p.SubjectType = "USER";
  auto got = deassign_->Run(lib::Context(), p);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), 2u);
  EXPECT_EQ(State("tok-free-a"), "/pending");
  EXPECT_EQ(State("tok-free-b"), "/pending");
}

}  // namespace nfc_assign_command_test
}  // namespace commands::nfc
