// The card service on the shipped schema with the AES column cipher, its
// events taken from the in-process bus's publisher.
#include "internal/service/nfc_service/nfc_service.h"

#include "internal/service/nfc_service/nfc_test_fixture.h"

namespace service::nfc_service {
namespace nfc_service_test {

// Each case fills only the fields it is about, so the card that comes back shows which field
// GetNfc matched on and how it treats the rest.
TEST_F(NfcServiceTest, GetNfcSelectsByTheFirstGivenField) {
  ASSERT_FALSE(Create("md5-form", "AB12CD"));
  ASSERT_FALSE(Create("held-token"));
  ASSERT_FALSE(Create("deleted-state"));
  ASSERT_FALSE(Assign("held-token", "u1", "USER"));
  ASSERT_FALSE(Assign("deleted-state", "u2", "USER"));
  UpdateNfcParams del;
  del.Status = "deleted";
  // The update sets the state to "deleted" but leaves the row live, unlike DeleteNfc. The case for
  // u2 needs a card that still has its holder and is passed over for its state alone.
  ASSERT_FALSE(svc_->UpdateNfc(lib::Context(), "deleted-state", del));

  struct Case {
    std::string name;
    ops::GetNfcCardParams p;
    std::string token;  // empty: "CODE_NOT_EXIST"
  };
  std::vector<Case> cases(6);
  // No card has the token "unknown", but the md5 value equals a stored token, so the card is found
  // by either value. The next case gives the same md5 value without a token and finds nothing.
  cases[0] = {"token or md5", {}, "md5-form"};
  cases[0].p.Token = "unknown";
  cases[0].p.Md5Token = "md5-form";
  cases[1] = {"md5 alone falls through", {}, ""};
  cases[1].p.Md5Token = "md5-form";
  // UserType is left out here and counts as USER. The last case asks for the same u1 as a VISITOR
  // and must miss, which shows that the type takes part in the match.
  cases[2] = {"user id, default USER", {}, "held-token"};
  cases[2].p.UserID = "u1";
  cases[3] = {"user id skips state 2", {}, ""};
  cases[3].p.UserID = "u2";
  cases[4] = {"nfc id ignores case", {}, "md5-form"};
  cases[4].p.NfcID = "ab12cd";
  cases[5] = {"visitor type asked", {}, ""};
  cases[5].p.UserID = "u1";
  cases[5].p.UserType = "VISITOR";
  for (const auto& c : cases) {
    auto got = svc_->GetNfc(lib::Context(), c.p);
    if (c.token.empty()) {
      // A card found by mistake turns into an empty error, whose code is "", so the comparison
      // fails and prints the case name.
      EXPECT_EQ(Code(got ? lib::Error() : got.error()), "CODE_NOT_EXIST") << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(got->Token, c.token) << c.name;
    }
  }
}

TEST_F(NfcServiceTest, CreationStoresAPendingCardAndAnnouncesItAssigned) {
  ASSERT_FALSE(Create("0123456789abcdef"));
  ASSERT_FALSE(Create("five5"));
  auto card = ByToken("0123456789abcdef");
  ASSERT_TRUE(card) << card.error().Text();
  EXPECT_EQ(card->Status, "pending");
  // Create sends no alias, so the service takes the first eight characters of the token. The five
  // characters of "five5" are kept whole further down.
  EXPECT_EQ(card->Alias, "01234567");
  EXPECT_EQ(card->PlainToken, "plain-0123456789abcdef");
  EXPECT_EQ(card->UserID, "");
  // The row is read past the service because GetNfc gives the state as a name and the display id
  // as text, while the table holds numbers.
  auto row = q_.UserAssetNFC.Where(q_.UserAssetNFC.UniqueId.Eq(card->UniqueId)).Take();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Status.Int(), 5);
  // The shown id is the row's number plus 100000, so row number 7 would be shown as "100007".
  EXPECT_EQ(card->DisplayID, std::to_string(100000 + row->DisplayID));
  EXPECT_GT(row->DisplayID, 0);
  // The token is stored encrypted.
  auto raw = db_->Exec(lib::Context(), "SELECT encode(token, 'escape') FROM user_asset_nfc");
  ASSERT_TRUE(raw);
  // The first ten characters of the token are enough to search for: had it been stored in clear,
  // the escaped bytes would contain them.
  for (int i = 0; i < raw->Rows(); ++i) EXPECT_EQ(raw->Text(i, 0).find("0123456789"), std::string::npos);
  auto five = ByToken("five5");
  ASSERT_TRUE(five);
  EXPECT_EQ(five->Alias, "five5");
  // Creation also files an assignment row of type USER with no user and no site, hence the bare
  // slashes around the type.
  EXPECT_EQ(Rows(card->UniqueId), std::vector<std::string>{"/USER/"});

  auto events = pub_->Take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].topic, "nfc_create");
  // The event says "assigned" while the card was just read back as "pending". Both are pinned, so
  // a change to either one shows here.
  EXPECT_NE(events[0].json.find(R"("status":"assigned")"), std::string::npos) << events[0].json;
  EXPECT_NE(events[0].json.find(R"("last_activity":)"), std::string::npos) << events[0].json;

  // An existing token: nothing changes, nothing goes out.
  CreateNfcRequest again;
  // Creating a token that exists succeeds without an error. The caller learns nothing of the
  // duplicate, and the alias it sent is dropped.
  again.Token = "five5";
  again.Alias = "other";
  ASSERT_FALSE(svc_->CreateNfc(lib::Context(), again));
  EXPECT_EQ(Cards(), 2);
  EXPECT_TRUE(pub_->Take().empty());
  EXPECT_EQ(ByToken("five5")->Alias, "five5");
  // An empty token is refused.
  EXPECT_EQ(Code(Create("")), "CODE_PARAMS_INVALID");
  EXPECT_EQ(Cards(), 2);
}

TEST_F(NfcServiceTest, CreationWithAnActorRecordsAddFromAssignedToPending) {
  // The actor in the context is what makes the service write a record.
  ASSERT_FALSE(Create("recorded-token", "", Actor()));
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Action.String(), "add");
  // State 1 is "assigned" and 5 is "pending", so the record starts from the state that the
  // creation event announces and ends at the stored one.
  EXPECT_EQ(recs[0].FromStatus.Int(), 1);
  EXPECT_EQ(recs[0].ToStatus.Int(), 5);
  EXPECT_EQ(recs[0].ActorID, "actor-1");
}

TEST_F(NfcServiceTest, AliasConflictIsRefusedBeforeTheLookup) {
  CreateNfcRequest r;
  r.Token = "first-token";
  r.Alias = "Front door";
  ASSERT_FALSE(svc_->CreateNfc(lib::Context(), r));
  UpdateNfcParams p;
  p.Alias = "Front door";
  // The token does not exist, yet the answer is the alias conflict and not CODE_NOT_EXIST. That
  // pins the order: the alias is checked before the card is looked up.
  EXPECT_EQ(Code(svc_->UpdateNfc(lib::Context(), "no-such-token", p)), "CODE_CREDS_CARD_NAME_EXISTED");
  // The refusal goes out with HTTP status 200, so a client has to read the code to notice it.
  EXPECT_EQ(pkg::error::HttpStatusOf("CODE_CREDS_CARD_NAME_EXISTED"), 200);
  ASSERT_FALSE(Create("second-token"));
  EXPECT_EQ(Code(svc_->UpdateNfc(lib::Context(), "second-token", p)), "CODE_CREDS_CARD_NAME_EXISTED");
  // The card's own alias is not a conflict; a duplicate may be allowed.
  EXPECT_FALSE(svc_->UpdateNfc(lib::Context(), "first-token", p));
  p.AllowDupAlias = true;
  EXPECT_FALSE(svc_->UpdateNfc(lib::Context(), "second-token", p));
  EXPECT_EQ(ByToken("second-token")->Alias, "Front door");
}

TEST_F(NfcServiceTest, UpdateAppliesThePresentMembers) {
  ASSERT_FALSE(Create("update-token"));
  auto card = ByToken("update-token");
  ASSERT_TRUE(card);
  // No assignment row: UserId alone makes one and writes the subject into it.
  ASSERT_EQ(*q_.UserAsset.Where(q_.UserAsset.AssetId.Eq(card->UniqueId)).Delete(), 1);
  // The row made at creation was just soft-deleted, so the update finds no live one and has to
  // insert its own. The old row stays behind, marked deleted.
  UpdateNfcParams u;
  u.UserId = "u9";
  ASSERT_FALSE(svc_->UpdateNfc(lib::Context(), "update-token", u));
  EXPECT_EQ(Rows(card->UniqueId), (std::vector<std::string>{"/USER//deleted", "u9/USER/"}));

  // States are given by name and stored as numbers: "loss" becomes 3, and "Broken", written with a
  // capital, becomes 0.
  for (auto [name, code] : std::vector<std::pair<std::string, int64_t>>{{"loss", 3}, {"Broken", 0}}) {
    UpdateNfcParams s;
    s.Status = name;
    ASSERT_FALSE(svc_->UpdateNfc(lib::Context(), "update-token", s));
    EXPECT_EQ(q_.UserAssetNFC.Where(q_.UserAssetNFC.UniqueId.Eq(card->UniqueId)).Take()->Status.Int(), code) << name;
  }
  // Drops the events of the updates so far, so that the count below covers the move alone.
  pub_->Take();
  // A new unique id moves the card and its row, and the move is announced.
  UpdateNfcParams m;
  m.AssetId = "moved-id";
  ASSERT_FALSE(svc_->UpdateNfc(lib::Context(), "update-token", m));
  EXPECT_EQ(ByToken("update-token")->UniqueId, "moved-id");
  // The assignment row is tied to the card by the unique id, so it has to move along or the card
  // would lose its holder u9.
  EXPECT_EQ(Rows("moved-id"), std::vector<std::string>{"u9/USER/"});
  auto events = pub_->Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].topic, "nfc_update");
  EXPECT_NE(events[0].json.find("moved-id"), std::string::npos);

  // A new token another live card holds changes nothing.
  ASSERT_FALSE(Create("other-token"));
  UpdateNfcParams t;
  // The token is taken but the alias is free. The alias must stay "update-t", the first eight
  // characters of the old token, which shows that a refused update applies none of its members.
  t.NewNFCToken = "other-token";
  t.Alias = "renamed";
  EXPECT_EQ(Code(svc_->UpdateNfc(lib::Context(), "update-token", t)), "CODE_PARAMS_INVALID");
  EXPECT_EQ(ByToken("update-token")->Alias, "update-t");
  // With a free token the same request goes through whole, and from then on the card answers to
  // the new token.
  t.NewNFCToken = "fresh-token";
  ASSERT_FALSE(svc_->UpdateNfc(lib::Context(), "update-token", t));
  EXPECT_EQ(ByToken("fresh-token")->Alias, "renamed");
}

TEST_F(NfcServiceTest, UpdateRefusedAtTheSeamLeavesCardAndRowsAsTheyWere) {
  ASSERT_FALSE(Create("seam-token"));
  auto card = ByToken("seam-token");
  ASSERT_TRUE(card);
  // Without a live assignment row the update has to insert one before writing the holder into it,
  // so there are earlier writes to undo when that last step is refused.
  ASSERT_EQ(*q_.UserAsset.Where(q_.UserAsset.AssetId.Eq(card->UniqueId)).Delete(), 1);
  pub_->Take();
  UpdateNfcParams u;
  u.Alias = "changed";
  u.UserId = "u1";
  // The closing quote matters: it keeps the pattern off statements on "user_asset_nfc", so the
  // refusal hits the assignment row and not the card.
  seam_->Arm("UPDATE \"user_asset\"");
  EXPECT_TRUE(svc_->UpdateNfc(lib::Context(), "seam-token", u));
  auto after = ByToken("seam-token");
  ASSERT_TRUE(after);
  // Alias, rows and events are all as before, so the writes stand or fall together and nothing is
  // announced for a failed update.
  EXPECT_EQ(after->Alias, "seam-tok");
  EXPECT_EQ(Rows(card->UniqueId), std::vector<std::string>{"/USER//deleted"});
  EXPECT_TRUE(pub_->Take().empty());
}

TEST_F(NfcServiceTest, DeleteRecoverThenAssignMakesAFreshRow) {
  ASSERT_FALSE(Create("cycle-token"));
  auto card = ByToken("cycle-token");
  ASSERT_TRUE(card);
  ASSERT_FALSE(Assign("cycle-token", "u1", "USER"));
  pub_->Take();
  // Empty options mean a soft delete: lookups no longer find the card, but it can be recovered.
  // The same call with true, at the end of this test, removes it for good.
  ASSERT_FALSE(svc_->DeleteNfc(lib::Context(), "cycle-token", {}));
  EXPECT_EQ(Code(ByToken("cycle-token").error()), "CODE_NOT_EXIST");
  auto events = pub_->Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].topic, "nfc_delete");
  // The card was held by u1, but the delete event names no user.
  EXPECT_EQ(events[0].json.find("\"user_id\""), std::string::npos) << events[0].json;
  EXPECT_EQ(Code(svc_->DeleteNfc(lib::Context(), "cycle-token", {})), "CODE_NOT_EXIST");

  ASSERT_FALSE(svc_->RecoverNfcToken(lib::Context(), "cycle-token"));
  auto back = ByToken("cycle-token");
  ASSERT_TRUE(back) << back.error().Text();
  // Recovery brings the card back without its former holder: u1 is not restored, the state is
  // "pending", and no event goes out.
  EXPECT_EQ(back->Status, "pending");
  EXPECT_EQ(back->UserID, "");
  EXPECT_TRUE(pub_->Take().empty());
  ASSERT_FALSE(Assign("cycle-token", "u2", "USER"));
  // The assignment after recovery inserts a new row for u2 and leaves the row of u1 deleted, so
  // the earlier holder stays on file.
  EXPECT_EQ(Rows(card->UniqueId), (std::vector<std::string>{"u1/USER//deleted", "u2/USER/"}));
  EXPECT_EQ(ByToken("cycle-token")->Status, "assigned");

  // A live assigned card: recovery changes nothing.
  ASSERT_FALSE(svc_->RecoverNfcToken(lib::Context(), "cycle-token"));
  EXPECT_EQ(Rows(card->UniqueId), (std::vector<std::string>{"u1/USER//deleted", "u2/USER/"}));
  EXPECT_EQ(ByToken("cycle-token")->Status, "assigned");
  EXPECT_TRUE(svc_->RecoverNfcToken(lib::Context(), "never-stored"));

  // Cards and Rows both include soft-deleted rows, so empty results prove that the card and its
  // whole assignment history are gone.
  ASSERT_FALSE(svc_->DeleteNfc(lib::Context(), "cycle-token", {true}));
  EXPECT_EQ(Cards(), 0);
  EXPECT_TRUE(Rows(card->UniqueId).empty());
}

TEST_F(NfcServiceTest, AssignAndDeassignMoveTheSubjectAndRecordIt) {
  ASSERT_FALSE(Create("assign-token", "", Actor()));
  auto card = ByToken("assign-token");
  ASSERT_TRUE(card);
  ASSERT_FALSE(Assign("assign-token", "userA", "USER", std::nullopt, Actor()));
  ASSERT_FALSE(Assign("assign-token", "userB", "USER", std::nullopt, Actor()));
  auto recs = Records();
  // One record for the creation and one for each assignment. The last goes from state 1 to state 1
  // because the card passes straight from userA to userB.
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[2].Action.String(), "register");
  EXPECT_EQ(recs[2].UserID, "userB");
  EXPECT_EQ(recs[2].FromStatus.Int(), 1);
  EXPECT_EQ(recs[2].ToStatus.Int(), 1);
  EXPECT_EQ(ByToken("assign-token")->Status, "assigned");

  // The subject type is upper-cased; a visitor keeps a site, a user loses it.
  ASSERT_FALSE(Assign("assign-token", "v1", "visitor", "site-1"));
  EXPECT_EQ(Rows(card->UniqueId), std::vector<std::string>{"v1/VISITOR/site-1"});
  // No site is given, so the one stored for v1 stays in place.
  ASSERT_FALSE(Assign("assign-token", "v2", "VISITOR"));
  EXPECT_EQ(Rows(card->UniqueId), std::vector<std::string>{"v2/VISITOR/site-1"});
  // A site is given, but the subject is a USER, so "site-2" is dropped along with the stored
  // "site-1".
  ASSERT_FALSE(Assign("assign-token", "u3", "USER", "site-2"));
  EXPECT_EQ(Rows(card->UniqueId), std::vector<std::string>{"u3/USER/"});
  EXPECT_EQ(ByToken("assign-token")->SiteID, "");

  // Without an actor the events go out and nothing is recorded.
  pub_->Take();
  ASSERT_FALSE(svc_->DeassignNfc(lib::Context(), "assign-token"));
  // Still three: the assignments since then carried no actor either.
  EXPECT_EQ(Records().size(), 3u);
  auto events = pub_->Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].topic, "nfc_update");
  // Deassigning blanks user, type and site but keeps the row live. A soft-deleted row would end in
  // "/deleted".
  EXPECT_EQ(Rows(card->UniqueId), std::vector<std::string>{"//"});
  auto after = ByToken("assign-token");
  EXPECT_EQ(after->Status, "pending");
  EXPECT_EQ(after->UserType, "");

  ASSERT_FALSE(Assign("assign-token", "userC", "USER"));
  ASSERT_FALSE(svc_->DeassignNfc(Actor(), "assign-token"));
  recs = Records();
  // Only the deassignment carries an actor, so it adds the fourth record. It names userC, who must
  // therefore be read before the row is blanked.
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[3].Action.String(), "unbind");
  EXPECT_EQ(recs[3].UserID, "userC");
  EXPECT_EQ(Code(svc_->DeassignNfc(lib::Context(), "no-card")), "CODE_NOT_EXIST");
  EXPECT_EQ(Code(Assign("no-card", "u", "USER")), "CODE_NOT_EXIST");
}

// The second creation and the second first assignment meet the first one
// held at its write: the creation lock and the card row's lock park them.
TEST_F(NfcServiceTest, ConcurrentCreationsAndFirstAssignmentsGiveOne) {
  // Both callers must succeed: the one that comes second finds the token present and returns
  // without an error. The alias tells which of them wrote the card.
  auto create = [&](int i) {
    CreateNfcRequest r;
    r.Token = "race-token";
    r.Alias = "racer-" + std::to_string(i);
    EXPECT_FALSE(svc_->CreateNfc(lib::Context(), r));
  };
  gate_->Arm("INSERT INTO \"user_asset_nfc\"", "");
  // The result must be true, meaning the second call really waited on the lock. Otherwise the two
  // might just have run one after the other and proved nothing.
  EXPECT_TRUE(RaceAtGate([&] { create(0); }, [&] { create(1); }));
  EXPECT_EQ(Cards(), 1);
  auto card = ByToken("race-token");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->Alias, "racer-0");
  // Removes the row made at creation so that both assignments below find none and would each want
  // to insert one.
  ASSERT_EQ(*q_.UserAsset.Where(q_.UserAsset.AssetId.Eq(card->UniqueId)).Delete(), 1);

  // Held after its row lock, before it sets the state.
  gate_->Arm("UPDATE \"user_asset_nfc\" SET \"status\"", "");
  EXPECT_TRUE(RaceAtGate([&] { EXPECT_FALSE(Assign("race-token", "u0", "USER")); },
                         [&] { EXPECT_FALSE(Assign("race-token", "u1", "USER")); }));
  auto live = q_.UserAsset.Where(q_.UserAsset.AssetId.Eq(card->UniqueId)).Count();
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, 1);
  // The second assignment runs once the first is done, finds its row and overwrites it, so u1 is
  // the holder that remains.
  EXPECT_EQ(ByToken("race-token")->UserID, "u1");
}

// An update that names a holder of a card without assignment row, and an
// assignment of the same card: the holder is decided under the card row's
// lock on both paths, so the card ends with one assignment row.
TEST_F(NfcServiceTest, AnUpdateNamingAHolderAndAnAssignmentOfAFreeCardGiveOneRow) {
  ASSERT_FALSE(Create("free-token"));
  const std::string id = ByToken("free-token")->UniqueId;
  ASSERT_EQ(*q_.UserAsset.Where(q_.UserAsset.AssetId.Eq(id)).Delete(), 1);
  UpdateNfcParams holder;
  holder.UserId = "pushed-holder";
  holder.UserType = "USER";
  // Holds the update just before it inserts the assignment row, the moment at which an unlocked
  // assignment would still see none and insert its own.
  gate_->Arm("INSERT INTO \"user_asset\"", "");
  EXPECT_TRUE(RaceAtGate([&] { EXPECT_FALSE(svc_->UpdateNfc(lib::Context(), "free-token", holder)); },
                         [&] { EXPECT_FALSE(Assign("free-token", "direct-holder", "USER")); }));
  // "pushed-holder" is gone because the assignment rewrote the row that the update had inserted.
  // Two separate inserts would have left three rows here.
  EXPECT_EQ(Rows(id), (std::vector<std::string>{"/USER//deleted", "direct-holder/USER/"}));
  EXPECT_EQ(ByToken("free-token")->Status, "assigned");
}

TEST_F(NfcServiceTest, CheckNfcExistsTable) {
  CreateNfcRequest r;
  r.Token = "check-token";
  r.Alias = "Lobby";
  r.NfcID = "AB:CD";
  r.QxCardID = "Qx1";
  ASSERT_FALSE(svc_->CreateNfc(lib::Context(), r));
  ASSERT_FALSE(Create("gone-token"));
  // This card gets the state "deleted" on a live row and still counts as existing. The
  // soft-deleted "soft-token" below must not.
  UpdateNfcParams d;
  d.Status = "deleted";
  d.Alias = "Deleted";
  ASSERT_FALSE(svc_->UpdateNfc(lib::Context(), "gone-token", d));
  CreateNfcRequest s = r;
  s.Token = "soft-token";
  s.Alias = "Soft";
  s.NfcID = "SOFT";
  ASSERT_FALSE(svc_->CreateNfc(lib::Context(), s));
  ASSERT_FALSE(svc_->DeleteNfc(lib::Context(), "soft-token", {}));

  struct Case {
    std::string field, value;
    // Left unset, this acts like false. The card is left out only when it is true and a token is
    // given as well.
    std::optional<bool> excludeSelf;
    std::optional<std::string> excludeToken;
    bool want;
  };
  // Token, alias and qx_card_id compare exactly, while nfc_id ignores case. An unknown field name
  // answers false and is not an error.
  const Case cases[] = {
      {"token", "check-token", {}, {}, true},
      {"token", "CHECK-TOKEN", {}, {}, false},
      {"alias", "Lobby", true, {}, true},  // exclude_self without exclude_token
      {"alias", "Lobby", false, "check-token", true},
      {"alias", "Lobby", {}, "check-token", true},
      {"alias", "Lobby", true, "check-token", false},
      {"alias", "lobby", {}, {}, false},
      {"nfc_id", "ab:cd", {}, {}, true},
      {"qx_card_id", "qx1", {}, {}, false},
      {"qx_card_id", "Qx1", {}, {}, true},
      {"alias", "Deleted", {}, {}, true},  // state "deleted", live row
      {"token", "gone-token", {}, {}, true},
      {"alias", "Soft", {}, {}, false},  // soft-deleted row
      {"nfc_id", "soft", {}, {}, false},
      {"token", "soft-token", {}, {}, false},
      {"other", "Lobby", {}, {}, false},
  };
  for (const auto& c : cases) {
    ops::CheckNfcExistsParams p;
    p.FieldType = c.field;
    p.Value = c.value;
    p.ExcludeSelf = c.excludeSelf;
    p.ExcludeToken = c.excludeToken;
    auto got = svc_->CheckNfcExists(lib::Context(), p);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Exists, c.want) << c.field << " " << c.value;
  }
}

TEST_F(NfcServiceTest, NoTokenInClearInTheLogs) {
  const std::string token = "SecretCardToken42";
  logs_.Clear();
  ASSERT_FALSE(Create(token, "N1", Actor()));
  // The second creation succeeds as well, but takes the path that logs the duplicate.
  ASSERT_FALSE(Create(token));  // the duplicate line
  ASSERT_FALSE(Assign(token, "u1", "USER", std::nullopt, Actor()));
  UpdateNfcParams u;
  u.Alias = "masked";
  u.NewNFCToken = "NewSecretToken99";
  u.RestoreToken = "RestoreSecret77";
  ASSERT_FALSE(svc_->UpdateNfc(lib::Context(), token, u));
  // A refused update logs its line and its failure the same way.
  seam_->Arm("UPDATE \"user_asset_nfc\"");
  UpdateNfcParams refused;
  refused.NewNFCToken = "OtherSecret55";
  refused.RestoreToken = "RestoreSecret66";
  // The seam's error carries no service code, so Code marks it "other". The card keeps the token
  // "NewSecretToken99", which the calls below rely on.
  EXPECT_EQ(Code(svc_->UpdateNfc(lib::Context(), "NewSecretToken99", refused)), "other: refused by the seam");
  ASSERT_FALSE(svc_->DeassignNfc(lib::Context(), "NewSecretToken99"));
  ASSERT_FALSE(svc_->DeleteNfc(lib::Context(), "NewSecretToken99", {}));
  ASSERT_FALSE(svc_->RecoverNfcToken(lib::Context(), "NewSecretToken99"));
  EXPECT_EQ(Code(svc_->DeleteNfc(lib::Context(), token, {})), "CODE_NOT_EXIST");
  ops::GetNfcCardParams g;
  g.Token = token;
  g.Md5Token = "Md5SecretValue00";
  auto gone = svc_->GetNfc(lib::Context(), g);  // renamed and deleted: only its log lines matter
  EXPECT_FALSE(gone);
  EXPECT_TRUE(logs_.Has("already exist nfc with token"));
  EXPECT_TRUE(logs_.Has("nfc not found"));
  // A masked token keeps its first four and last four characters: "SecretCardToken42" becomes
  // "Secr***en42". The count is one because the refused update names another token.
  EXPECT_EQ(logs_.Count("update nfc Secr***en42 with params"), 1u);
  EXPECT_TRUE(logs_.Has("failed to update nfc: refused by the seam"));
  for (const auto& m : logs_.Messages())
    for (const char* secret : {"SecretCardToken42", "NewSecretToken99", "Md5SecretValue00", "RestoreSecret77",
                               "OtherSecret55", "RestoreSecret66"})
      EXPECT_EQ(m.find(secret), std::string::npos) << m;
}

}  // namespace nfc_service_test
}  // namespace service::nfc_service
