// Batch save of cards on the real store with the column cipher on.
#include <gtest/gtest.h>

#include <thread>

#include "internal/pkg/helper/helper.h"
#include "internal/service/nfc_service/nfc_card_fixture.h"

namespace service::nfc_service {
namespace nfc_batch_save_test {

using spec::models::BatchSaveNfcItem;
using spec::models::BatchSaveNfcResult;

// Runs batch saves of cards through the service and checks the returned results, the stored rows,
// the SQL sent, the published topics, the change records and the log. The save helper turns a
// service error into a test failure and an empty list, and two string forms let results and rows
// be compared in order. Collected statements and events are drained when taken, so a test takes
// them once after its setup and again after the save it measures. The last two tests interleave
// two saves of one card, first with a thread and then from inside the statement observer.
BatchSaveNfcItem Item(const std::string& nfcId, const std::string& alias = "", const std::string& token = "",
                      const std::string& plain = "") {
  BatchSaveNfcItem i;
  i.NfcID = nfcId;
  i.Alias = alias;
  i.Token = token;
  i.PlainToken = plain;
  return i;
}

// "NFCID operation alias" per result, in the results' order.
std::vector<std::string> Outcomes(const std::vector<BatchSaveNfcResult>& rs) {
  std::vector<std::string> out;
  // A result without an alias ends in a space, as in "D1 unchanged ", and the expected strings
  // must keep it.
  for (const auto& r : rs) out.push_back(r.NfcID + " " + r.Operation + " " + r.Alias);
  return out;
}

// The two methods named Stored do opposite work: without arguments it reads the cards back, with
// three it creates one.
class BatchSaveTest : public nfc_card_fixture::NfcCardFixture {
 protected:
  std::vector<BatchSaveNfcResult> Save(std::vector<BatchSaveNfcItem> items, const lib::Context& ctx = lib::Context()) {
    auto got = svc_->BatchSaveNfcCards(ctx, std::move(items));
    EXPECT_TRUE(got) << (got ? "" : got.error().Text());
    return got.value_or(std::vector<BatchSaveNfcResult>{});
  }
  // "nfc_id alias" of the live cards in storage order.
  std::vector<std::string> Stored() {
    auto rows = q_.UserAssetNFC.Order(q_.UserAssetNFC.ID.Asc()).Find();
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    for (const auto& r : rows.value_or(std::vector<data::model::UserAssetNFC>{})) out.push_back(r.NfcID + " " + r.Alias);
    return out;
  }
  // Goes through CreateNfc, so the card id is stored in the letter case given. The error is false
  // on success, hence ASSERT_FALSE at the callers.
  lib::Error Stored(const std::string& token, const std::string& nfcId, const std::string& alias) {
    model::bo::nfc_bo::CreateNfcRequest r;
    r.Token = token;
    r.PlainToken = "plain-" + token;
    r.NfcID = nfcId;
    r.Alias = alias;
    return svc_->CreateNfc(lib::Context(), r);
  }
};

TEST_F(BatchSaveTest, CardIdsMatchWhateverTheLetterCase) {
  // One batch: the first of ab12 and AB12 counts, keyed upper case.
  auto first = Save({Item("ab12", "first", "tok-ab12-0001"), Item("AB12", "second", "tok-ab12-0002"), Item(""),
                     BatchSaveNfcItem{}});
  // Four items give one result: the second spelling of the id is dropped and the last two items
  // are left out.
  EXPECT_EQ(Outcomes(first), (std::vector<std::string>{"AB12 created first"}));
  EXPECT_EQ(Stored(), (std::vector<std::string>{"AB12 first"}));

  // A stored ab12 is renamed by an item AB12; no second card.
  ASSERT_FALSE(Stored("tok-lower-cd34", "cd34", "old"));
  // Drops the events of the two creations, so the count below is this batch's alone.
  pub_->Take();
  auto renamed = Save({Item("CD34", "new", "tok-ignored"), Item("ab12", "first")}, Actor());
  EXPECT_EQ(Outcomes(renamed), (std::vector<std::string>{"CD34 updated new", "AB12 unchanged first"}));
  EXPECT_EQ(renamed[0].Token, "tok-lower-cd34");  // the stored token, not the item's
  EXPECT_EQ(renamed[0].Status, "pending");
  // The result names the card CD34, but the row keeps the lower case id it was created with; only
  // its alias changes.
  EXPECT_EQ(Stored(), (std::vector<std::string>{"AB12 first", "cd34 new"}));
  auto topics = pub_->Take();
  // Two results but one event: the unchanged card is not announced.
  ASSERT_EQ(topics.size(), 1u);
  EXPECT_EQ(topics[0].topic, "nfc_update");
  auto records = Records();
  // Only this save runs with Actor(), and its update is the single record expected; the two
  // creations before it left none.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Action, "update");
  EXPECT_EQ(records[0].ActorID, "actor-1");
}

TEST_F(BatchSaveTest, ConflictsLeaveItemsUnchangedAndUnwritten) {
  ASSERT_FALSE(Stored("tok-stored-0001", "S1", "taken"));
  ASSERT_FALSE(Stored("tok-stored-0002", "S2", "mine"));
  ASSERT_FALSE(Stored("tok-stored-0003", "S3", "theirs"));
  // Empties the list of the three setup inserts, so the later check sees only what the batch
  // writes.
  TakeWrites();
  auto got = Save({
      Item("D1", "twice", "tok-d1-00000001"),   // alias twice in the batch
      Item("D2", "twice", "tok-d2-00000002"),
      Item("D3", "theirs", "tok-d3-00000003"),  // alias of another stored card
      Item("S2", "mine"),                       // its own card's alias: no conflict
      Item("D4", "t4", "tok-same-token"),       // token twice in the batch
      Item("D5", "t5", "tok-same-token"),
      Item("D6", "t6", "tok-stored-0001"),      // token of a stored card
      Item("S1", "taken", "tok-other"),         // own alias, another token given: unchanged
  });
  // No item wins a shared alias or token: D1 and D2 both stay out, as do D4 and D5. This differs
  // from a repeated card id, where the first item counts.
  EXPECT_EQ(Outcomes(got), (std::vector<std::string>{"D1 unchanged ", "D2 unchanged ", "D3 unchanged ",
                                                     "S2 unchanged mine", "D4 unchanged ", "D5 unchanged ",
                                                     "D6 unchanged ", "S1 unchanged taken"}));
  EXPECT_EQ(got[3].Token, "tok-stored-0002");
  EXPECT_TRUE(TakeWrites().empty());
  EXPECT_EQ(Cards(), 3);
  EXPECT_TRUE(logs_.Has("alias conflict within batch: twice is used by multiple items [D1 D2]"));
  EXPECT_TRUE(logs_.Has("alias conflict with database: theirs already exists for another card, skipping nfc_id D3"));
}

TEST_F(BatchSaveTest, ANewCardWithoutTokenIsSaltedAndKeepsItsStoredAlias) {
  Salt("pepper");
  // Drops anything published while the salt was saved, leaving the two creations to be counted.
  pub_->Take();
  auto got = Save({Item("ef56", "", "", "plain-secret-1"), Item("GH78", "named")}, Actor());
  ASSERT_EQ(got.size(), 2u);
  // The token is the SHA-256 of the plain token followed by the salt. Without a plain token the
  // card id takes its place, so GH78 hashes "GH78pepper".
  const std::string t1 = pkg::helper::Sha256("plain-secret-1pepper");
  const std::string t2 = pkg::helper::Sha256("GH78pepper");
  EXPECT_EQ(got[0].Operation, "created");
  EXPECT_EQ(got[0].Token, t1);
  // With no alias given, the first eight characters of the derived token are used.
  EXPECT_EQ(got[0].Alias, t1.substr(0, 8));
  EXPECT_EQ(got[0].Status, "pending");
  EXPECT_EQ(got[0].CardType, "id_card");
  EXPECT_GT(got[0].DisplayID, 0);
  EXPECT_FALSE(got[0].UniqueID.empty());
  EXPECT_EQ(got[1].Token, t2);
  EXPECT_EQ(got[1].Alias, "named");
  auto card = ByToken(t1);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->PlainToken, "plain-secret-1");
  EXPECT_EQ(card->NfcID, "EF56");
  EXPECT_TRUE(Rows(card->UniqueId).empty());  // no assignment row yet
  EXPECT_EQ(Topics(), (std::vector<std::string>{"nfc_create", "nfc_create"}));
  auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Action, "add");
  EXPECT_EQ(records[0].ToStatus, 5);
  // Neither the plain token nor the token derived from it may reach the log.
  EXPECT_FALSE(logs_.Has("plain-secret-1"));
  EXPECT_FALSE(logs_.Has(t1));
}

TEST_F(BatchSaveTest, NoSaltFailsTheBatchBeforeAnyWrite) {
  TakeWrites();
  // K1 brings its own token but K2 needs the salt, and that one item fails the whole batch. The
  // service is called directly because Save would report the expected error as a failure.
  auto got = svc_->BatchSaveNfcCards(lib::Context(), {Item("K1", "a", "tok-k1-given"), Item("K2", "b")});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("record not found"), std::string::npos) << got.error().Text();
  EXPECT_TRUE(TakeWrites().empty());
  EXPECT_EQ(Cards(), 0);
}

TEST_F(BatchSaveTest, NewCardsAreInsertedAHundredToAStatement) {
  std::vector<BatchSaveNfcItem> items;
  // Each item has its own token, so no salt is needed. 250 is not a multiple of 100, which makes
  // the shorter last statement visible.
  for (int i = 0; i < 250; ++i) items.push_back(Item("N" + std::to_string(i), "", "tok-batch-" + std::to_string(i)));
  TakeStatements();
  auto got = Save(std::move(items));
  EXPECT_EQ(got.size(), 250u);
  std::vector<size_t> rows;
  for (const auto& s : TakeWrites()) {
    if (s.sql.rfind("INSERT INTO \"user_asset_nfc\"", 0) != 0) continue;
    size_t n = 1;
    // Counts the separators between value groups and starts at one: 100 rows have 99 separators.
    for (size_t at = s.sql.find("), ("); at != std::string::npos; at = s.sql.find("), (", at + 1)) ++n;
    rows.push_back(n);
  }
  EXPECT_EQ(rows, (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(Cards(), 250);
}

TEST_F(BatchSaveTest, TwoConcurrentSavesOfANewCardCreateItOnce) {
  std::vector<BatchSaveNfcResult> a, b;
  // Each thread writes its own vector, and a is read only after the join.
  std::thread other([&] { a = Save({Item("RACE1", "race", "tok-race-0001")}); });
  b = Save({Item("race1", "race", "tok-race-0001")});
  other.join();
  EXPECT_EQ(Cards(), 1);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  // Either thread may win, so the operations are compared without regard to order.
  std::multiset<std::string> ops{a[0].Operation, b[0].Operation};
  EXPECT_EQ(ops, (std::multiset<std::string>{"created", "unchanged"}));
  EXPECT_EQ(a[0].UniqueID, b[0].UniqueID);
}

// The other save runs between this save's first read and its alias check:
// its card then holds the alias, and this item's result names that card.
TEST_F(BatchSaveTest, ACardCreatedBetweenTheReadsIsTheOneAnUnchangedItemNames) {
  std::vector<BatchSaveNfcResult> other;
  bool fired = false;
  // Keeps the fixture's observer, both to go on recording and to put it back afterwards.
  auto record = seam_->observe;
  seam_->observe = [&, record](const lib::Context& ctx, std::string_view sql) {
    record(ctx, sql);
    // Waits for the first SELECT that names the alias column without UPPER(, which passes over the
    // earlier read by card id.
    if (fired || sql.rfind("SELECT", 0) != 0 || sql.find("\"alias\"") == std::string_view::npos ||
        sql.find("UPPER(") != std::string_view::npos)
      return;
    // Set before the nested save, whose own statements come through this observer too and would
    // otherwise start another save.
    fired = true;
    other = Save({Item("race2", "race", "tok-race-0002")});
  };
  auto got = Save({Item("RACE2", "race", "tok-race-0002")});
  // The lambda refers to locals of this test, so it must not stay installed after they are gone.
  seam_->observe = record;
  // Shows that the interleaving took place; without it the later checks would not test the race.
  ASSERT_TRUE(fired);
  ASSERT_EQ(other.size(), 1u);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(other[0].Operation, "created");
  EXPECT_EQ(got[0].Operation, "unchanged");
  EXPECT_FALSE(got[0].UniqueID.empty());
  EXPECT_EQ(got[0].UniqueID, other[0].UniqueID);
  EXPECT_EQ(Cards(), 1);
}

}  // namespace nfc_batch_save_test
}  // namespace service::nfc_service
