// The card controller through the assembled HTTP front on loopback, over the
// card service on the shipped schema with the AES column cipher, its people
// from loopback directory and door-access peers.
#include "internal/controller/http/nfc_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/data/cfgs/test_schema.h"
#include "internal/data/query/gen.h"
#include "internal/event/pub/pub.h"
#include "internal/event/pubsub.h"
#include "internal/server/http/rest/rest.h"
#include "internal/server/http/testutil.h"
#include "internal/service/nfc_service/nfc_service.h"
#include "internal/spec/restapi/operations/nfc/nfc.h"
#include "lib/ciphers/ciphers.h"
#include "testing/people_peers.h"
#include "testing/log_capture.h"
#include "testing/refusing_seam.h"
#include "testing/statement_gate.h"

namespace controller::http {
namespace nfc_controller_test {

namespace testutil = ::server::http::testutil;
using model::bo::nfc_bo::CreateNfcRequest;

// Each case gets a freshly opened, migrated database and a served HTTP front over a real card
// service. Requests under test go in through Send, while Seed, Holder and UniqueId call the
// service directly and Tokens and Cards read the table. A case can therefore set the two side by
// side: what the front answered and what was really stored.
class NfcControllerTest : public ::testing::Test {
 protected:
  // The order matters: the seams must exist before the database opens with them, and the cipher
  // must be in place before the service handles a token. On a skip, db_ and front_ stay null,
  // which TearDown has to cope with.
  void SetUp() override {
    if (!testing_support::TestDatabase() && !testing_support::DatabaseRequired()) GTEST_SKIP();
    refusing_ = std::make_shared<testing_support::RefusingSeam>();
    // The gate wraps the refusing seam and the database is opened with the gate, so a case can arm
    // either one on the same connection.
    gate_ = std::make_shared<testing_support::StatementGate>(refusing_);
    db_ = data::testdb::OpenMigrated("nfc_controller_test", 0, gate_);
    ASSERT_TRUE(db_);
    // Read only once the database is known to be open. TearDown takes a set db_ as the sign that
    // saved_ holds the previous cipher.
    saved_ = lib::ciphers::CIPHER();
    // The 32-byte key selects AES-256, and the 16-byte IV matches the AES block size.
    auto aes = std::make_shared<lib::ciphers::AesCBCBlock>(lib::ciphers::Bytes(32, 'k'), lib::ciphers::Bytes(16, 'v'));
    ASSERT_FALSE(aes->Prepare());
    lib::ciphers::SetCIPHER(aes);
    q_ = data::query::Use(db_.get());
    auto pub = event::pub::NewEventPub(event::NewGoChannelPubSub(), nullptr, event::pub::EventPubOptions{});
    svc_ = service::nfc_service::NewNfcService(people_.users, pub, nullptr, nullptr,
                                               std::make_shared<service::nfc_service::NfcRegistry>(), nullptr, q_);
    Controllers c;
    // Only the card service is passed; the other services are null and the commands empty. Cases
    // must keep to routes that don't reach into those.
    c.NfcController = NewNfcController(svc_, nullptr, nullptr, nullptr, {}, nullptr, nullptr);
    auto api = ::server::http::rest::NewSwaggerAPISpec();
    ASSERT_TRUE(api) << api.error().Text();
    auto s = ::server::http::rest::NewHttpServer(testutil::TestOptions(), std::move(c), nullptr, {}, *api, nullptr);
    ASSERT_TRUE(s) << s.error().Text();
    front_ = std::make_unique<testutil::Serving>(*s);
  }
  // The front stops first, so no request is being served while the process-wide cipher is put
  // back. Without db_ the cipher was never replaced, and restoring saved_ would install a null
  // one.
  void TearDown() override {
    front_.reset();
    if (db_) lib::ciphers::SetCIPHER(saved_);
  }

  // Writes the request by hand and returns the raw answer. Extra headers must each end in CRLF,
  // because the blank line that closes the header block is added right after them. A failed
  // exchange is recorded as a test failure and yields a default response, so the case goes on to
  // its other checks.
  testutil::RawResponse Send(const std::string& method, const std::string& path, const std::string& body = "",
                             const std::string& headers = "") {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
    // A POST or PUT without a body still announces its length, as "Content-Length: 0", while a GET
    // or DELETE without a body carries neither header. The body {"alias":"Desk"} is announced as
    // 16 bytes.
    if (!body.empty() || method == "POST" || method == "PUT")
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    auto res = testutil::Do(front_->port(), req);
    EXPECT_TRUE(res) << req;
    return res.value_or(testutil::RawResponse{});
  }
  // Stores a card without a holder, bypassing the front. The ASSERT leaves only this helper, so
  // after a failed seed the calling case still runs on.
  void Seed(const std::string& token, const std::string& nfcId, const std::string& qx = "") {
    CreateNfcRequest r;
    r.Token = token;
    r.NfcID = nfcId;
    r.QxCardID = qx;
    ASSERT_FALSE(svc_->CreateNfc(lib::Context(), r));
  }
  // The live cards' tokens in storage order.
  std::vector<std::string> Tokens() {
    auto rows = q_.UserAssetNFC.Order(q_.UserAssetNFC.ID.Asc()).Find();
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    // After a failed query the loop runs over an empty vector instead of dereferencing missing
    // rows. Both branches yield a temporary, which the range-for keeps alive until the loop ends.
    for (auto& r : rows ? *rows : std::vector<data::model::UserAssetNFC>{}) out.push_back(r.Token.String());
    return out;
  }
  // Gives "user/type/site/status", so one comparison covers the whole assignment:
  // "u7/USER//assigned" is a user without a site, "///pending" a card nobody holds. A failed
  // lookup becomes an "error: " text, which shows up in the mismatch.
  std::string Holder(const std::string& token) {
    spec::restapi::operations::nfc::GetNfcCardParams p;
    p.Token = token;
    auto card = svc_->GetNfc(lib::Context(), p);
    if (!card) return "error: " + card.error().Text();
    return card->UserID + "/" + card->UserType + "/" + card->SiteID + "/" + card->Status;
  }

  // The live cards' "token nfc-id unique-id" in storage order.
  std::vector<std::string> Cards() {
    // Adds the nfc id and the unique id to what Tokens shows, so a case can tell a kept row from
    // another one that carries the same token.
    auto rows = q_.UserAssetNFC.Order(q_.UserAssetNFC.ID.Asc()).Find();
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    for (auto& r : rows ? *rows : std::vector<data::model::UserAssetNFC>{})
      out.push_back(r.Token.String() + " " + r.NfcID + " " + r.UniqueId);
    return out;
  }
  // Goes through the token lookup, so the id of a card must be read before that card is deleted.
  std::string UniqueId(const std::string& token) {
    spec::restapi::operations::nfc::GetNfcCardParams p;
    p.Token = token;
    auto card = svc_->GetNfc(lib::Context(), p);
    return card ? card->UniqueId : "error: " + card.error().Text();
  }

  // Declared first, so the capture is built before the other members and destroyed after them.
  testing_support::LogCapture logs_;
  // Fails the statement a case arms it with; the gate passes statements on to it.
  std::shared_ptr<testing_support::RefusingSeam> refusing_;
  // Holds a first writer at a statement for the race cases.
  std::shared_ptr<testing_support::StatementGate> gate_;
  // Users from a FakeTovel, visitors from a loopback door-access peer.
  testing_support::PeoplePeers people_;
  // q_ is built on the plain pointer from db_, so db_ stands before q_, svc_ and front_ and is
  // destroyed after them.
  lib::pg::DBPtr db_;
  // The cipher that was installed before SetUp, given back in TearDown.
  lib::ciphers::BlockPtr saved_;
  data::query::Query q_;
  service::nfc_service::NfcServicePtr svc_;
  std::unique_ptr<testutil::Serving> front_;
};

// Three cards share N1: a plain one, one with a qx card id, and the one the request names. Only
// the plain one may go, and only when the creation succeeds.
TEST_F(NfcControllerTest, CreationRemovesOnlyPlainDuplicatesOfTheNfcIdOnceTheCardExists) {
  Seed("TokenOne11", "N1");
  Seed("TokenThree33", "N1", "qx-3");
  Seed("TokenTwo22", "N1");
  Seed("TokenOther44", "N2");
  // The creation fails (the existing card is held by another user): nothing is removed.
  ASSERT_FALSE(svc_->AssignNfc(lib::Context(), "TokenTwo22", spec::models::AssignNfcRequest{{}, "holder", "", "USER"}));
  // The card belongs to "holder", so asking for it on behalf of "someone" is a conflict, and all
  // four cards must still be there afterwards.
  auto refused = Send("POST", "/api/v1/user_radidi/nfc", R"({"nfc_id":"N1","token":"TokenTwo22","plain_token":"p","user_id":"someone"})");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_NE(refused.body.find("CODE_NFC_HAS_BIND_USER"), std::string::npos);
  EXPECT_EQ(Tokens(), (std::vector<std::string>{"TokenOne11", "TokenThree33", "TokenTwo22", "TokenOther44"}));
  EXPECT_EQ(Holder("TokenTwo22"), "holder/USER//assigned");

  // The same request for the present holder succeeds. TokenOne11 goes as a plain duplicate;
  // TokenThree33 stays for its qx card id, TokenTwo22 is the requested card itself, and
  // TokenOther44 belongs to N2.
  auto ok = Send("POST", "/api/v1/user_radidi/nfc", R"({"nfc_id":"N1","token":"TokenTwo22","plain_token":"p","user_id":"holder"})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"code\":\"CODE_SUCCESS\"}\n");
  EXPECT_EQ(Tokens(), (std::vector<std::string>{"TokenThree33", "TokenTwo22", "TokenOther44"}));
}

// KeepToken55 has an empty nfc id, just as the request has none. A cleanup that matched on the
// empty id would delete it.
TEST_F(NfcControllerTest, CreationWithoutNfcIdDeletesNothingAndAUserIdAssignsAsUser) {
  Seed("KeepToken55", "");
  auto res = Send("POST", "/api/v1/user_radidi/nfc", R"({"token":"NewToken66","plain_token":"p","user_id":"u7"})");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Tokens(), (std::vector<std::string>{"KeepToken55", "NewToken66"}));
  // The request named no user type, so USER is what the creation fills in for a bare user id.
  EXPECT_EQ(Holder("NewToken66"), "u7/USER//assigned");
  // The binder lets an empty token through; the service refuses it.
  res = Send("POST", "/api/v1/user_radidi/nfc", R"({"token":"","plain_token":""})");
  EXPECT_EQ(res.status, 400) << res.body;
  // The refused creation left no third row behind.
  EXPECT_EQ(Tokens().size(), 2u);
}

// Takes one card through its life: pending, assigned, released, deleted, recovered. Each step
// relies on the state the one before it left, so the order can't be changed freely.
TEST_F(NfcControllerTest, SingleCardOperationsAnswerThroughTheFront) {
  Seed("RoundToken77", "AB");
  auto get = Send("GET", "/api/v1/user_radidi/nfc?token=RoundToken77");
  EXPECT_EQ(get.status, 200) << get.body;
  EXPECT_NE(get.body.find(R"("code":"CODE_SUCCESS")"), std::string::npos) << get.body;
  EXPECT_NE(get.body.find(R"("status":"pending")"), std::string::npos) << get.body;
  // The card was seeded without a qx card id and is reported as an id_card.
  EXPECT_NE(get.body.find(R"("card_type":"id_card")"), std::string::npos) << get.body;
  auto missing = Send("GET", "/api/v1/user_radidi/nfc?token=NoSuchToken");
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_NE(missing.body.find("CODE_NOT_EXIST"), std::string::npos);

  // The header's site wins over the body's.
  auto assign = Send("POST", "/api/v1/user_radidi/nfc/RoundToken77/assign",
                     R"({"user_id":"v1","user_type":"VISITOR","site_id":"body-site"})", "x-siteid: header-site\r\n");
  EXPECT_EQ(assign.status, 200) << assign.body;
  EXPECT_EQ(Holder("RoundToken77"), "v1/VISITOR/header-site/assigned");

  // The card was stored with nfc id "AB" and is found by "ab", so the check ignores case.
  auto exists = Send("GET", "/api/v1/user_radidi/nfc/exists?field_type=nfc_id&value=ab");
  EXPECT_EQ(exists.body, "{\"code\":\"CODE_SUCCESS\",\"data\":{\"exists\":true}}\n");
  // A negative answer shows as an empty data object: the exists field is left out instead of being
  // sent as false.
  exists = Send("GET", "/api/v1/user_radidi/nfc/exists?field_type=alias&value=nothing");
  EXPECT_EQ(exists.body, "{\"code\":\"CODE_SUCCESS\",\"data\":{}}\n");

  EXPECT_EQ(Send("PUT", "/api/v1/user_radidi/nfc/RoundToken77", R"({"alias":"Desk"})").status, 200);
  EXPECT_EQ(Send("POST", "/api/v1/user_radidi/nfc/RoundToken77/deassign").status, 200);
  // Releasing the card clears user, type and site together and takes the status from assigned back
  // to pending.
  EXPECT_EQ(Holder("RoundToken77"), "///pending");
  EXPECT_EQ(Send("DELETE", "/api/v1/user_radidi/nfc/RoundToken77").status, 200);
  // The first delete left no live card under the token, so a repeat finds nothing. Recovery, in
  // contrast, still finds the deleted card.
  EXPECT_EQ(Send("DELETE", "/api/v1/user_radidi/nfc/RoundToken77").status, 404);
  EXPECT_EQ(Send("POST", "/api/v1/user_radidi/nfc/RoundToken77/recover").status, 200);
  EXPECT_EQ(Holder("RoundToken77"), "///pending");

  // Looks through the messages captured during the whole case, including those of the failed
  // lookup: neither token may appear in plain text.
  for (const auto& m : logs_.Messages())
    for (const char* secret : {"RoundToken77", "NoSuchToken"}) EXPECT_EQ(m.find(secret), std::string::npos) << m;
}

// Covers listing, counting, records and the batch operations on two cards, of which only the first
// has a qx card id. Later expectations build on the holders and statuses set earlier.
TEST_F(NfcControllerTest, CardOperationsOfTheReadSideAnswerThroughTheFront) {
  Seed("ListToken81", "L1", "qx-81");
  Seed("ListToken82", "L2");
  // A search without any body lists all cards.
  auto all = Send("POST", "/api/v1/user_radidi/nfc/search");
  EXPECT_EQ(all.status, 200) << all.body;
  EXPECT_NE(all.body.find(R"("total":2)"), std::string::npos) << all.body;
  EXPECT_NE(all.body.find("ListToken81"), std::string::npos) << all.body;
  EXPECT_NE(all.body.find("ListToken82"), std::string::npos) << all.body;
  // With two cards and a page size of one, the second page still has one card to show.
  auto page = Send("POST", "/api/v1/user_radidi/nfc/search", R"({"enable_pagination":true,"page":2,"size":1})");
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find(R"("num":1)"), std::string::npos) << page.body;

  // The body is a bare JSON array. The holder is added to the people peers only after this call,
  // so the assignment doesn't depend on the directory knowing the user.
  EXPECT_EQ(Send("POST", "/api/v1/user_radidi/nfc/batch/assign", R"([{"token":"ListToken81","user_id":"u1","user_type":"USER"}])").status, 200);
  EXPECT_EQ(Holder("ListToken81"), "u1/USER//assigned");
  // The listing names the holders: a user found only by the directory's
  // search, a visitor as the door-access application answers it.
  people_.AddUser("u1", "Una Holder");
  people_.door.Add("v2", "Vic", "Guest");
  ASSERT_FALSE(svc_->AssignNfc(lib::Context(), "ListToken82", spec::models::AssignNfcRequest{{}, "v2", "", "VISITOR"}));
  auto found = Send("POST", "/api/v1/user_radidi/nfc/search", R"({"search_condition":"Una"})");
  EXPECT_EQ(found.status, 200) << found.body;
  EXPECT_NE(found.body.find(R"("total":1)"), std::string::npos) << found.body;
  EXPECT_NE(found.body.find("ListToken81"), std::string::npos) << found.body;
  EXPECT_NE(found.body.find(R"("name":"Una Holder")"), std::string::npos) << found.body;
  auto visit = Send("POST", "/api/v1/user_radidi/nfc/search", R"({"user_type":"VISITOR"})");
  EXPECT_NE(visit.body.find("ListToken82"), std::string::npos) << visit.body;
  EXPECT_NE(visit.body.find(R"("first_name":"Vic")"), std::string::npos) << visit.body;
  auto mine = Send("GET", "/api/v1/user_radidi/nfc/user/u1");
  EXPECT_EQ(mine.status, 200) << mine.body;
  EXPECT_NE(mine.body.find("ListToken81"), std::string::npos) << mine.body;
  // Only ListToken81 was seeded with a qx card id, hence a count of one.
  auto count = Send("GET", "/api/v1/user_radidi/nfc/count?cardType=qx_card");
  EXPECT_EQ(count.body, "{\"code\":\"CODE_SUCCESS\",\"data\":1}\n");
  EXPECT_EQ(Send("PUT", "/api/v1/user_radidi/nfc/ListToken81/acc-data", R"({"acc_data":"A1","status":"expired"})").status, 200);
  EXPECT_EQ(Send("PUT", "/api/v1/user_radidi/nfc/ListToken81/status", R"({"status":"disabled"})").status, 200);
  // Changing the status leaves the holder in place.
  EXPECT_EQ(Holder("ListToken81"), "u1/USER//disabled");
  EXPECT_EQ(Send("PUT", "/api/v1/user_radidi/nfc/NoSuchToken/status", R"({"status":"loss"})").status, 404);
  EXPECT_EQ(Send("POST", "/api/v1/user_radidi/nfc/record",
                 R"({"action":"update","token":"ListToken81","user_id":"u1","operator_id":"op"})").status, 200);
  auto records = Send("GET", "/api/v1/user_radidi/nfc/ListToken81/records");
  EXPECT_EQ(records.status, 200) << records.body;
  EXPECT_NE(records.body.find(R"("action":"update")"), std::string::npos) << records.body;
  // The path names the card by nfc id, in lower case, although it was seeded as "L1".
  EXPECT_EQ(Send("POST", "/api/v1/user_radidi/nfc/l1/provision").status, 200);

  // An empty token is no token: the prefix and the user decide.
  auto last = Send("PUT", "/api/v1/user_radidi/nfc/last_activity",
                   R"({"token":"","token_prefix":"ListTok","user_id":"u1","last_activity":77})");
  EXPECT_EQ(last.status, 200) << last.body;
  auto row = q_.UserAssetNFC.Order(q_.UserAssetNFC.ID.Asc()).Find();
  ASSERT_TRUE(row);
  // Both tokens begin with "ListTok", but u1 holds only the first card, so the prefix and the user
  // together pick exactly that row.
  EXPECT_EQ((*row)[0].LastActivity, 77);
  EXPECT_NE((*row)[1].LastActivity, 77);

  EXPECT_EQ(Send("POST", "/api/v1/user_radidi/nfc/batch/deassign", R"({"user_ids":["u1"]})").status, 200);
  // The release by user id clears the holder but keeps the disabled status. Only the assigned card
  // of the earlier case went back to pending.
  EXPECT_EQ(Holder("ListToken81"), "///disabled");
}

// A creation that finds its token held by a card of another nfc id stores
// nothing, so it replaces no card of the requested nfc id.
TEST_F(NfcControllerTest, CreationOfATokenHeldUnderAnotherNfcIdRemovesNothing) {
  // HeldToken90 sits under N2 while the request asks for it under N1. DupToken91 is the plain N1
  // card a successful creation would have replaced; it must survive although the answer is 200.
  Seed("HeldToken90", "N2");
  Seed("DupToken91", "N1");
  auto res = Send("POST", "/api/v1/user_radidi/nfc", R"({"nfc_id":"N1","token":"HeldToken90","plain_token":"p"})");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Tokens(), (std::vector<std::string>{"HeldToken90", "DupToken91"}));
}

// A deleted card whose token a newer card holds stays deleted: the token
// keeps one live card.
TEST_F(NfcControllerTest, RecoveringATokenANewerCardHoldsKeepsTheOldCardDeleted) {
  Seed("RecToken92", "R1");
  // Has to be read before the deletion, since afterwards the token leads to no card and later to
  // the new one.
  const std::string old = UniqueId("RecToken92");
  EXPECT_EQ(Send("DELETE", "/api/v1/user_radidi/nfc/RecToken92").status, 200);
  Seed("RecToken92", "R2");
  const std::string newer = UniqueId("RecToken92");
  auto res = Send("POST", "/api/v1/user_radidi/nfc/RecToken92/recover");
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_NE(res.body.find("CODE_PARAMS_INVALID"), std::string::npos) << res.body;
  // One live row is left, with the newer card's nfc id and unique id, so the refused recovery
  // neither revived the old card nor altered the new one.
  EXPECT_EQ(Cards(), (std::vector<std::string>{"RecToken92 R2 " + newer}));
  EXPECT_NE(old, newer);
}

// A push that moves a card onto the unique id of a card without assignment
// row (as a batch save stores it) keeps the card's own id.
TEST_F(NfcControllerTest, APushKeepsTheUniqueIdOfABatchSavedCard) {
  // Two cards take part: PushToken93 with its own unique id, and SavedToken94, whose unique id the
  // push then claims for PushToken93.
  Seed("PushToken93", "P1");
  const std::string own = UniqueId("PushToken93");
  spec::models::BatchSaveNfcItem saved;
  saved.NfcID = "B1";
  saved.Token = "SavedToken94";
  saved.Alias = "saved";
  auto batch = svc_->BatchSaveNfcCards(lib::Context(), {saved});
  ASSERT_TRUE(batch) << batch.error().Text();
  const std::string taken = UniqueId("SavedToken94");
  auto res = Send("POST", "/api/v1/user_radidi/nfc/provision",
                  R"({"mode":"vyrne","nfcs":[{"token":"PushToken93","nfc_id":"P1","alias":"moved","status":5,"unique_id":")" +
                      taken + R"("}]})");
  EXPECT_EQ(res.status, 200) << res.body;
  // Both cards keep their unique ids. The push still answers 200, since the clash affects only
  // that one field.
  EXPECT_EQ(Cards(), (std::vector<std::string>{"PushToken93 P1 " + own, "SavedToken94 B1 " + taken}));
  auto row = q_.UserAssetNFC.Where(q_.UserAssetNFC.UniqueId.Eq(own)).Take();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Alias, "moved");  // the other fields still apply
}

// An update to a token that a creation is storing at that moment waits for
// it under the creation lock and is refused.
TEST_F(NfcControllerTest, AnUpdateToATokenBeingCreatedIsRefused) {
  Seed("UpdToken95", "U1");
  // Armed after the seeding, because the seed's own insert into this table would otherwise be the
  // statement that is held.
  gate_->Arm("INSERT INTO \"user_asset_nfc\"", "");
  testutil::RawResponse created, updated;
  // The creation is held at its insert while the update asks for the same token. The result tells
  // whether the update really waited; without that, the refusal below would prove nothing about
  // the lock.
  const bool parked = testing_support::RaceAtGate(
      *gate_, *db_,
      [&] {
        created = Send("POST", "/api/v1/user_radidi/nfc", R"({"nfc_id":"U2","token":"RaceToken96","plain_token":"p"})");
      },
      [&] { updated = Send("PUT", "/api/v1/user_radidi/nfc/UpdToken95", R"({"new_nfc_token":"RaceToken96"})"); });
  EXPECT_TRUE(parked) << "the creation lock parks the update";
  EXPECT_EQ(created.status, 200) << created.body;
  // Once the creation has finished, RaceToken96 belongs to a card, so the waiting update is
  // refused and UpdToken95 keeps its token.
  EXPECT_EQ(updated.status, 400) << updated.body;
  EXPECT_NE(updated.body.find("the new nfc token is in use"), std::string::npos) << updated.body;
  EXPECT_EQ(Tokens(), (std::vector<std::string>{"UpdToken95", "RaceToken96"}));
}

// A pushed lost card whose assignment fails is still stored lost, never
// usable as pending.
TEST_F(NfcControllerTest, APushedLostCardWhoseAssignmentFailsIsStoredLost) {
  // Refuses the statement that writes the holder's type to the asset, so the assignment fails
  // while the card itself can still be stored.
  refusing_->Arm("UPDATE \"user_asset\" SET \"user_type\"");
  auto res = Send("POST", "/api/v1/user_radidi/nfc/provision",
                  R"({"mode":"vyrne","nfcs":[{"token":"LostToken97","nfc_id":"L1","alias":"lost","status":3,)"
                  R"("unique_id":"uid-lost","user_id":"u9","user_type":"USER"}]})");
  EXPECT_EQ(res.status, 200) << res.body;
  // The user id is missing because the assignment failed, yet status 3 of the push has been stored
  // as "loss".
  EXPECT_EQ(Holder("LostToken97"), "/USER//loss");
}

}  // namespace nfc_controller_test
}  // namespace controller::http
