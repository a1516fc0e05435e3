// Whole-process tests of the assembled service: the built binary serving on
// loopback beside a fake user directory, a fake door-access application and
// the test database, driven through its API, its event hub and the
// directory's user events. Starting the binary costs seconds, so the cases
// share one started service and each works on users of its own.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/assembled_service.h"
#include "internal/event/models/topic.h"
#include "lib/halvex4/conn.h"
#include "lib/records/json.h"
#include "testing/hub_client.h"
#include "testing/postgres.h"

namespace assembled_process_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using assembled_service::Eventually;
using assembled_service::kBound;
using assembled_service::Service;
using lib::records::JsonValue;

// Gives an empty string when v is not an object, when the key is missing and when the member is
// not a string. A comparison with "" therefore also passes for an absent member, while a
// comparison with real text fails for all three.
std::string StringMember(const JsonValue& v, std::string_view key) {
  const JsonValue* m = v.is_object() ? v.Find(key) : nullptr;
  return m && m->is_string() ? m->string_value() : "";
}

// The rows of a query on the service's database, each value as text ("" for
// NULL); nothing when the query fails.
std::optional<std::vector<std::vector<std::string>>> Rows(const testing_support::PgParams& db, const std::string& sql,
                                                          const std::vector<std::string>& params = {}) {
  // Each call opens its own connection, so it sees what the service has committed and nothing of a
  // transaction still open.
  PGconn* c = PQconnectdb(db.ConnInfo().c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    ADD_FAILURE() << PQerrorMessage(c);
    // libpq needs PQfinish even after a failed connect; the error text belongs to the connection,
    // so it is read first.
    PQfinish(c);
    return std::nullopt;
  }
  // The pointers refer to the strings in params, which outlive the query call. A parameter can't
  // be passed as NULL this way.
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  // With no parameter types given, the server infers them from the query, which is how one text
  // such as "{a,b}" can serve as the array in ANY($1). The final 0 asks for results as text, so
  // numbers come back as strings like "5".
  PGresult* r = PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                             nullptr, 0);
  std::optional<std::vector<std::vector<std::string>>> out;
  // A query that finds no rows still gives a present, empty list; nullopt is kept for failure.
  // Callers check the optional first and the size after it.
  if (PQresultStatus(r) == PGRES_TUPLES_OK) {
    out.emplace();
    for (int i = 0; i < PQntuples(r); ++i) {
      auto& row = out->emplace_back();
      // PQgetvalue points into the result, so each value is copied into a string before PQclear
      // frees it.
      for (int j = 0; j < PQnfields(r); ++j) row.push_back(PQgetisnull(r, i, j) ? "" : PQgetvalue(r, i, j));
    }
  } else {
    ADD_FAILURE() << sql << ": " << PQerrorMessage(c);
  }
  PQclear(r);
  PQfinish(c);
  return out;
}

// A PostgreSQL text array literal of plain ids.
std::string ArrayOf(const std::vector<std::string>& ids) {
  // The ids "a" and "b" give "{a,b}", and an empty list gives "{}", which matches no row under
  // ANY. Nothing is quoted or escaped, so an id must not hold commas, braces, quotes or
  // backslashes.
  std::string s = "{";
  for (size_t i = 0; i < ids.size(); ++i) s += (i ? "," : "") + ids[i];
  return s + "}";
}

// The static pointers hold what the cases share: database parameters, a scratch directory and the
// running service. SetUp starts the service on first use and again whenever it has ended, so a
// case may rely on a live service but not on a fresh one. Cases must therefore use user and card
// ids that no other case uses.
class AssembledServiceTest : public ::testing::Test {
 protected:
  // The database of the whole run, outside any test case, so that it lives as
  // long as the shared service.
  static void SetUpTestSuite() {
    // The optional stays empty when there is no test database; SetUp then decides between failing
    // and skipping.
    db_ = new std::optional<testing_support::PgParams>(testing_support::TestDatabase());
    // The process id in the name keeps test processes running side by side out of each other's
    // directory; the removal below clears what an earlier process with the same id left behind.
    dir_ = new fs::path(fs::temp_directory_path() / ("ur-assembled-" + std::to_string(getpid())));
    fs::remove_all(*dir_);
  }
  static void TearDownTestSuite() {
    // The service goes first, since it was built on the database and the directory released below.
    // When every case was skipped the pointer is still null, and deleting null does nothing.
    delete svc_;
    svc_ = nullptr;
    delete db_;
    db_ = nullptr;
    fs::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    // Both outcomes return from SetUp, and googletest then leaves out the test body, so svc() is
    // not called without a service.
    if (!*db_) {
      if (testing_support::DatabaseRequired()) FAIL() << "no test database";
      GTEST_SKIP() << "no PostgreSQL test cluster (UR_TEST_PGHOST unset)";
    }
    // A service that ended during an earlier case is replaced here, so one crash does not fail all
    // the cases after it.
    if (svc_ && !svc_->Running()) {
      delete svc_;
      svc_ = nullptr;
    }
    if (!svc_) {
      svc_ = new Service(**db_, *dir_);
      auto started = svc_->Start();
      // The pointer is cleared on a failed start so that the next case makes a new attempt instead
      // of taking this object for a usable service.
      if (!started) {
        delete svc_;
        svc_ = nullptr;
        FAIL() << started.message();
      }
    }
  }

  // Valid once SetUp has succeeded; before that the pointer may be null.
  Service& svc() { return *svc_; }

  // A hub client on the service, registered for the names as "door-app",
  // its events collected in inbox; null (with the failure recorded) when it
  // could not connect or register.
  lib::halvex4::ConnPtr RegisteredHubClient(const std::vector<std::string>& names,
                                            const std::shared_ptr<testing_support::EventInbox>& inbox) {
    // The connection is created unstarted so that the inbox is listening before any message can
    // arrive; started at once, it could receive events that nobody collects.
    auto conn = testing_support::DialHub(static_cast<uint16_t>(svc().Port()), {.StartImmediately = false});
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn) return nullptr;
    testing_support::EventInbox::Listen(inbox, *conn);
    (*conn)->Start();
    // One time limit covers the registration, so a service that does not answer fails the case
    // instead of hanging it.
    auto [ctx, cancel] = lib::Context().WithTimeout(kBound);
    auto reg = testing_support::Register(*conn, names, "door-app", ctx);
    cancel();
    // The fatal ASSERT macros need a function returning void, so failures are recorded with EXPECT
    // and signalled by null, which callers must check.
    EXPECT_TRUE(reg) << reg.error().Text() << "\n" << svc().Output();
    if (!reg) return nullptr;
    return *conn;
  }

  // A card of the given id, assigned to the user when one is named; every
  // answer must be 200.
  void MakeCard(const std::string& id, const std::string& user) {
    // For the id "c1" the body is {"asset_id":"c1","token":"tok-c1","plain_token":"plain-c1"}.
    // Later cases rebuild both tokens from the id to look for them in uploads and in the log, so
    // the prefixes must stay in step. The id goes in unescaped.
    auto made = svc().Call("POST", "/api/v1/user_radidi/nfc",
                           R"({"asset_id":")" + id + R"(","token":"tok-)" + id + R"(","plain_token":"plain-)" + id +
                               R"("})");
    // A failed ASSERT leaves this helper but not the test that called it, which is why callers
    // wrap the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(made.status, 200) << made.body;
    if (!user.empty()) Assign(user, "nfc", id);
  }

  // Assigns one credential, though the request takes a list: kind "nfc" and id "c1" send
  // {"asset_type":"nfc","asset_ids":["c1"]}.
  void Assign(const std::string& user, const std::string& kind, const std::string& id) {
    auto r = svc().Call("POST", "/api/v1/user_radidi/user/" + user + "/assignments",
                        R"({"asset_type":")" + kind + R"(","asset_ids":[")" + id + R"("]})");
    ASSERT_EQ(r.status, 200) << kind << " " << id << ": " << r.body;
  }

  // A PIN code or licence plate of the value, after the salt it is hashed
  // with (plates take the common one); its id.
  std::string MakeCommon(const std::string& kind, const std::string& value) {
    // Any kind other than "pin_code" takes the common keys here and the plate endpoint below, so a
    // new kind needs its own branch in both places.
    const std::string keys = kind == "pin_code" ? "pin_code_keys" : "user_credential_keys";
    // The salt is provisioned on every call, but its text depends on the kind alone, so repeated
    // calls send the same one, such as "salt-of-pin_code".
    auto salt = svc().Call("POST", "/api/v1/user_radidi/" + keys + "/provision", R"({"salt":"salt-of-)" + kind + R"("})");
    EXPECT_EQ(salt.status, 200) << salt.body;
    auto made = svc().Call("POST", std::string("/api/v1/user_radidi/") + (kind == "pin_code" ? "pin_code" : "lpr"),
                           R"({"asset_type":")" + kind + R"(","asset_value":")" + value + R"("})");
    EXPECT_EQ(made.status, 200) << made.body;
    // The service chooses this id, unlike a card's, so it has to be read from the answer. It is
    // empty when the request failed, and callers check for that before using it.
    std::string id = made.Text({"data", "asset_id"});
    EXPECT_FALSE(id.empty()) << made.body;
    return id;
  }

  // Plain pointers, so that TearDownTestSuite decides the order of destruction rather than the end
  // of the process.
  static std::optional<testing_support::PgParams>* db_;
  static fs::path* dir_;
  static Service* svc_;
};

std::optional<testing_support::PgParams>* AssembledServiceTest::db_ = nullptr;
fs::path* AssembledServiceTest::dir_ = nullptr;
Service* AssembledServiceTest::svc_ = nullptr;

// The event's name and its body as JSON.
struct Event {
  std::string name;
  // Keeps its default value when the payload could not be read.
  JsonValue body;
};

// The next event about the card. The throttled event server may still be
// working off the announcements of cards made before the client registered;
// those reach it too and are passed over.
std::optional<Event> NextEventOf(testing_support::EventInbox& inbox, const std::string& card) {
  // One deadline for the whole search: a limit per message would start anew with each event about
  // another card, and the wait could go on without end.
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than one millisecond left counts as expired.
    if (left.count() <= 0) return std::nullopt;
    auto m = inbox.Next(left);
    if (!m) return std::nullopt;
    Event e;
    e.name = m->GetHeader().MustGetString("name");
    std::string text;
    // An event whose payload can't be unmarshalled is returned at once without a body. The
    // caller's checks on the body then fail straight away instead of after the full wait.
    if (m->Unmarshal(&text)) return e;
    // Text that is not JSON leaves the body at its default, so the id below does not match and the
    // event is passed over.
    if (auto j = lib::records::ParseJSON(text)) e.body = std::move(*j);
    if (StringMember(e.body, "unique_id") == card) return e;
  }
}

// The client registers before the card exists, so the creation event can't be missed. The card is
// made without a holder, which keeps its creation and its assignment two separate steps with one
// expected event each.
TEST_F(AssembledServiceTest, AHubClientHearsOfACardsCreationAndItsAssignment) {
  auto inbox = std::make_shared<testing_support::EventInbox>();
  auto conn = RegisteredHubClient({"user_radidi.nfc.create", "user_radidi.nfc.update"}, inbox);
  ASSERT_TRUE(conn);
  svc().AddUser("u-hub", "Hub Holder");
  const std::string card = "7c1e0f3a-5b2d-4c69-8e1f-0000000c0001";

  ASSERT_NO_FATAL_FAILURE(MakeCard(card, ""));
  // The creation event is taken out of the inbox before the assignment is made, so the next event
  // about this card should be the update.
  auto created = NextEventOf(*inbox, card);
  ASSERT_TRUE(created) << svc().Output();
  EXPECT_EQ(created->name, "user_radidi.nfc.create");
  EXPECT_EQ(StringMember(created->body, "unique_id"), card) << created->body.Dump();

  ASSERT_NO_FATAL_FAILURE(Assign("u-hub", "nfc", card));
  auto updated = NextEventOf(*inbox, card);
  ASSERT_TRUE(updated) << svc().Output();
  EXPECT_EQ(updated->name, "user_radidi.nfc.update");
  EXPECT_EQ(StringMember(updated->body, "unique_id"), card) << updated->body.Dump();
  EXPECT_EQ(StringMember(updated->body, "user_id"), "u-hub") << updated->body.Dump();
  EXPECT_EQ(StringMember(updated->body, "status"), "assigned") << updated->body.Dump();
  lib::IgnoreError(conn->Close(), "the test is done with it");
}

TEST_F(AssembledServiceTest, AnAssignmentCapturedWhileTheDoorAccessAppIsSetUpCommits) {
  // Waits until the log reports the hook as enabled; a card made earlier could be stored without
  // being captured, and the test would then prove nothing about the capture.
  ASSERT_TRUE(Eventually(
      [&] { return svc().LogText().find("hook enable states, nexil_pavix: true") != std::string::npos; }, kBound))
      << svc().Output();
  svc().AddUser("u-capture", "Captured Holder");
  const std::string card = "7c1e0f3a-5b2d-4c69-8e1f-0000000c0090";
  ASSERT_NO_FATAL_FAILURE(MakeCard(card, "u-capture"));
  // The row must be live and committed, as Rows reads through a connection of its own. It shows
  // that the capture did not undo the assignment.
  auto rows = Rows(**db_, "SELECT user_id FROM user_asset WHERE asset_id = $1 AND deleted_at IS NULL", {card});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0][0], "u-capture");
  EXPECT_TRUE(Eventually([&] { return svc().LogText().find("hook tx commit") != std::string::npos; }, kBound))
      << svc().Output();
  // The search is not limited to this case's part of the log, so a case that makes a hook action
  // fail belongs after this one.
  EXPECT_EQ(svc().LogText().find("execute hook action failed"), std::string::npos);
}

TEST_F(AssembledServiceTest, APinCodeAssignedToAUserReadsBackFromItsAssignments) {
  svc().AddUser("u-pin", "Pin Holder");
  const std::string pin = MakeCommon("pin_code", "246810");
  ASSERT_FALSE(pin.empty());
  ASSERT_NO_FATAL_FAILURE(Assign("u-pin", "pin_code", pin));

  auto got = svc().Call("GET", "/api/v1/user_radidi/user/u-pin/assignments?types=pin_code");
  ASSERT_EQ(got.status, 200) << got.body;
  // Points into got, which must stay alive while data and a are in use.
  const JsonValue* data = got.At({"data"});
  ASSERT_TRUE(data && data->is_array()) << got.body;
  ASSERT_EQ(data->array().size(), 1u) << got.body;
  const JsonValue& a = data->array()[0];
  EXPECT_EQ(StringMember(a, "unique_id"), pin) << got.body;
  EXPECT_EQ(StringMember(a, "type"), "pin_code") << got.body;
  EXPECT_EQ(StringMember(a, "subject_id"), "u-pin") << got.body;
  // This API writes the subject type in capitals, while the upload to the agent carries "user" in
  // small letters.
  EXPECT_EQ(StringMember(a, "subject_type"), "USER") << got.body;
}

// Each of the six handlers of a deleted user does its part: the cards go back
// to pending, PIN code and plate lose their holder, the fingerprints go. A
// card of another user stays as it was.
TEST_F(AssembledServiceTest, AUserDeletedInTheDirectoryKeepsNoCredential) {
  const std::string gone = "u-gone", stays = "u-stays";
  svc().AddUser(gone, "Gone Holder");
  svc().AddUser(stays, "Staying Holder");
  // The three card ids sort in the order d0001, d0002, d0003, which the indexed checks on the
  // ordered query further down rely on.
  const std::vector<std::string> cards = {"7c1e0f3a-5b2d-4c69-8e1f-0000000d0001", "7c1e0f3a-5b2d-4c69-8e1f-0000000d0002"};
  const std::string other = "7c1e0f3a-5b2d-4c69-8e1f-0000000d0003";
  for (const auto& c : cards) ASSERT_NO_FATAL_FAILURE(MakeCard(c, gone));
  ASSERT_NO_FATAL_FAILURE(MakeCard(other, stays));
  const std::string pin = MakeCommon("pin_code", "135790");
  const std::string plate = MakeCommon("license", "GONE 42");
  ASSERT_FALSE(pin.empty() || plate.empty());
  ASSERT_NO_FATAL_FAILURE(Assign(gone, "pin_code", pin));
  ASSERT_NO_FATAL_FAILURE(Assign(gone, "license", plate));
  for (int i = 0; i < 2; ++i) {
    auto fp = svc().Call("POST", "/api/v1/test/fingerprint", R"({"user_id":")" + gone + R"(","data":"AAECAwQ="})");
    ASSERT_EQ(fp.status, 200) << fp.body;
  }
  const auto& db = svc().Db();
  // The fingerprint ids are read now because the search goes by the user, and these rows are
  // expected to lose that link once the user is deleted.
  auto fpRows = Rows(db, "SELECT asset_id FROM user_asset WHERE user_id = $1 AND type = 'fingerprint' AND deleted_at IS NULL",
                     {gone});
  ASSERT_TRUE(fpRows);
  ASSERT_EQ(fpRows->size(), 2u);
  std::vector<std::string> prints;
  for (const auto& r : *fpRows) prints.push_back(r[0]);
  const std::string heldByGone = "SELECT type FROM user_asset WHERE user_id = $1 AND deleted_at IS NULL ORDER BY type";
  auto before = Rows(db, heldByGone, {gone});
  ASSERT_TRUE(before);
  // Two cards, one PIN code, one plate and two fingerprints make six. Without this check, an empty
  // result after the deletion could also mean that nothing was ever assigned.
  ASSERT_EQ(before->size(), 6u);

  {
    // The lock covers both changes, so no other holder of it finds the user in both lists or in
    // neither. The block ends before the event is pushed, so the directory already shows the user
    // as deleted by then.
    std::lock_guard<std::mutex> l(svc().tovel.Store().mu);
    auto& store = svc().tovel.Store();
    store.deletedUsers[gone] = store.users[gone];
    store.users.erase(gone);
  }
  // Any result but 1 ends the test here, since all that follows waits for the service to act on
  // this event.
  ASSERT_EQ(svc().tovel.PushEvent(R"({"topic":"user.deleted","data":{"unique_id":")" + gone + R"("}})"), 1u);

  const std::string livePrints = "SELECT unique_id FROM user_asset_fingerprint WHERE unique_id = ANY($1) AND deleted_at IS NULL";
  // Polls for two things, as the assignment rows and the fingerprints' own rows sit in different
  // tables and may change at different moments. A failed query counts as not done yet.
  bool done = Eventually([&] {
    auto held = Rows(db, heldByGone, {gone});
    auto left = Rows(db, livePrints, {ArrayOf(prints)});
    return held && held->empty() && left && left->empty();
  });
  // Queried again so that a timeout can name what is left; two cards still held would print as
  // "nfc nfc ".
  auto held = Rows(db, heldByGone, {gone});
  ASSERT_TRUE(held);
  std::string kinds;
  for (const auto& r : *held) kinds += r[0] + " ";
  EXPECT_TRUE(done) << "still held by the deleted user: " << kinds << "\n" << svc().Output();

  // Deleted rows are not filtered out here: the cards must still exist, with a changed status. The
  // status is compared as text because Rows returns every value that way.
  auto cardStates = Rows(db, "SELECT unique_id, status FROM user_asset_nfc WHERE unique_id = ANY($1) ORDER BY unique_id",
                         {ArrayOf({cards[0], cards[1], other})});
  ASSERT_TRUE(cardStates);
  ASSERT_EQ(cardStates->size(), 3u);
  EXPECT_EQ((*cardStates)[0], (std::vector<std::string>{cards[0], "5"})) << "pending";
  EXPECT_EQ((*cardStates)[1], (std::vector<std::string>{cards[1], "5"})) << "pending";
  EXPECT_EQ((*cardStates)[2], (std::vector<std::string>{other, "1"})) << "the other user's card stays assigned";
  auto otherHolder = Rows(db, "SELECT user_id FROM user_asset WHERE asset_id = $1 AND deleted_at IS NULL", {other});
  ASSERT_TRUE(otherHolder);
  // Compares the whole result, so a second live holder of the card would fail as well as a wrong
  // one.
  EXPECT_EQ(*otherHolder, (std::vector<std::vector<std::string>>{{stays}}));

  // PIN code and plate are kept, only without a holder.
  auto common = Rows(db, "SELECT unique_id FROM user_asset_common WHERE unique_id = ANY($1) AND deleted_at IS NULL",
                     {ArrayOf({pin, plate})});
  ASSERT_TRUE(common);
  EXPECT_EQ(common->size(), 2u) << "unassigned, not deleted";
  auto prints_left = Rows(db, livePrints, {ArrayOf(prints)});
  ASSERT_TRUE(prints_left);
  EXPECT_TRUE(prints_left->empty()) << "fingerprints deleted";

  // The deleted user can still be asked about and gets a 200 answer. Fingerprints are not among
  // the requested types; the database checks above cover them.
  auto listed = svc().Call("GET", "/api/v1/user_radidi/user/" + gone + "/assignments?types=nfc,pin_code,license");
  EXPECT_EQ(listed.status, 200) << listed.body;
  const JsonValue* data = listed.At({"data"});
  // A missing, null or empty list all mean no assignments; only a list with entries, or data of
  // another kind, fails.
  EXPECT_TRUE(!data || data->is_null() || (data->is_array() && data->array().empty())) << listed.body;
}

// One operation of each controller the assembly builds reaches it; the
// wallet passes are not assembled and keep the default answer.
TEST_F(AssembledServiceTest, EveryAssembledControllerAnswersAndTheWalletPassesDoNot) {
  struct Case {
    const char* controller;
    const char* method;
    const char* target;
    const char* body;
  } cases[] = {
      {"system", "GET", "/api/v1/check", ""},
      {"assignments", "GET", "/api/v1/user_radidi/credentials/migration", ""},
      {"nfc", "GET", "/api/v1/user_radidi/nfc/count", ""},
      {"lpr", "POST", "/api/v1/user_radidi/lpr_keys/provision", "{}"},
      {"pin_code", "POST", "/api/v1/user_radidi/pin_code_keys/provision", "{}"},
      {"qr_code", "POST", "/api/v1/user_radidi/qr_code_keys/provision", "{}"},
      {"user_bt", "GET", "/api/v1/user_radidi/user_bt/revision", ""},
      {"fingerprint", "GET", "/api/v1/user_radidi/fingerprint/count", ""},
      {"config", "GET", "/api/v1/test/config/probe", ""},
  };
  for (const auto& c : cases) {
    auto r = svc().Call(c.method, c.target, c.body);
    // The status itself is left open, because a 4xx answer also shows that the controller was
    // reached. Ruled out are 0, which is no HTTP status, and 501, the default answer.
    EXPECT_NE(r.status, 0) << c.controller;
    EXPECT_NE(r.status, 501) << c.controller << ": " << r.body;
  }
  auto migration = svc().Call("GET", "/api/v1/user_radidi/credentials/migration");
  EXPECT_EQ(migration.status, 200);
  // The keys must match the answer letter for letter, including the unusual spelling of the nfc
  // one.
  for (const char* flag : {"credential_migrated_status", "face_migrated_status", "nfc_migarted_status",
                           "pin_code_migrated_status", "keyvane_migrated_status", "user_bt_migrated_status"}) {
    const JsonValue* v = migration.At({"data", flag});
    // A flag that is missing or is not a JSON boolean fails just as a true one does.
    EXPECT_TRUE(v && v->is_bool() && !v->bool_value()) << flag << ": " << migration.body;
  }
  auto wallet = svc().Call("GET", "/api/v1/user_radidi/keyvane/setting");
  EXPECT_EQ(wallet.status, 501) << wallet.body;
}

// ---- the door-access agent mode (the door-access application reports
// itself set up), with the agent's uploads wired into the change capture.

// The card uploads that name the card, each body parsed.
std::vector<JsonValue> NfcUploadsOf(const testing_support::HttpPeer& agent, const std::string& card) {
  std::vector<JsonValue> out;
  for (const auto& r : agent.Requests()) {
    // The card is found by a plain text search in the body, so its id must not be part of another
    // card's id.
    if (r.Header("x-nexil-sync-op") != "SyncUserRadidiNfc" || r.body.find(card) == std::string::npos) continue;
    EXPECT_EQ(r.Path(), "/agent/data_sync/sync_proxy/door-access/api/v2/agent/zelvo-access/user_radidi/nfc/sync");
    auto j = lib::records::ParseJSON(r.body);
    EXPECT_TRUE(j) << r.body;
    // A body that does not parse is recorded as a failure and left out, so the caller's count
    // comes up short too.
    if (j) out.push_back(std::move(*j));
  }
  return out;
}

// Returns at once when the line is already in the log, so each agent case can call it first,
// whether or not an earlier case has waited for it.
bool AgentModeOn(Service& s) {
  return Eventually([&] { return s.LogText().find("hook enable states, nexil_pavix: true") != std::string::npos; },
                    kBound);
}

TEST_F(AssembledServiceTest, InAgentModeACardsCreationGoesToTheAgentWithBothRows) {
  ASSERT_TRUE(AgentModeOn(svc())) << svc().Output();
  svc().AddUser("u-agent", "Agent Holder");
  const std::string card = "7c1e0f3a-5b2d-4c69-8e1f-0000000c0a01";
  ASSERT_NO_FATAL_FAILURE(MakeCard(card, ""));
  // No waiting here: the upload must have reached the agent by the time the card request is
  // answered. The cases that expect a failed request or no upload at all rest on the same order.
  auto uploads = NfcUploadsOf(svc().agent, card);
  ASSERT_EQ(uploads.size(), 1u) << svc().Output();
  const JsonValue* cards = uploads[0].Find("user_asset_nfcs");
  const JsonValue* rows = uploads[0].Find("user_radidi");
  ASSERT_TRUE(cards && cards->is_array() && cards->array().size() == 1) << uploads[0].Dump();
  ASSERT_TRUE(rows && rows->is_array() && rows->array().size() == 1) << uploads[0].Dump();
  EXPECT_EQ(StringMember(cards->array()[0], "id"), card);
  EXPECT_EQ(StringMember(cards->array()[0], "token"), "tok-" + card);
  EXPECT_EQ(StringMember(rows->array()[0], "asset_id"), card);
  // Also passes when the member is left out altogether.
  EXPECT_EQ(StringMember(rows->array()[0], "user_type"), "") << "no holder yet";

  ASSERT_NO_FATAL_FAILURE(Assign("u-agent", "nfc", card));
  uploads = NfcUploadsOf(svc().agent, card);
  // The agent keeps the earlier request, so the total grows to two and the assignment is the entry
  // at index 1.
  ASSERT_EQ(uploads.size(), 2u) << svc().Output();
  rows = uploads[1].Find("user_radidi");
  ASSERT_TRUE(rows && rows->is_array() && rows->array().size() == 1) << uploads[1].Dump();
  EXPECT_EQ(StringMember(rows->array()[0], "user_id"), "u-agent");
  EXPECT_EQ(StringMember(rows->array()[0], "user_type"), "user");
  // The card's secrets went to the agent only.
  const std::string log = svc().LogText();
  // Both tokens are rebuilt with the prefixes that MakeCard uses; a change to the prefixes there
  // would leave this search looking for text that was never sent.
  for (const std::string& secret : {"tok-" + card, "plain-" + card})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(AssembledServiceTest, AnAgentAnswerOfCodeXFailsTheRequestAndLeavesNoCard) {
  ASSERT_TRUE(AgentModeOn(svc())) << svc().Output();
  // The refusal is in the body: the HTTP status stays 200 and the code is the text "x", where the
  // normal answer has the number 1. The service must therefore read the code and not rely on the
  // status.
  svc().AgentAnswers(testing_support::PeerReply::Json(200, R"({"code":"x","msg":"refused"})"));
  const std::string card = "7c1e0f3a-5b2d-4c69-8e1f-0000000c0a02";
  auto made = svc().Call("POST", "/api/v1/user_radidi/nfc",
                         R"({"asset_id":")" + card + R"(","token":"tok-)" + card + R"(","plain_token":"plain-)" + card +
                             R"("})");
  // Restored right after the request and before any check, because a fatal check would leave the
  // test and the agent would go on refusing in later cases that share it.
  svc().AgentAnswers(testing_support::PeerReply::Json(200, R"({"code":1,"msg":"success"})"));
  EXPECT_NE(made.status, 200) << made.body;
  EXPECT_NE(made.body.find("request cloud failed code: x ,msg: refused"), std::string::npos) << made.body;
  // Exactly one upload shows that the agent was really asked, so the failure came from its answer,
  // and that the refused upload was not sent again.
  EXPECT_EQ(NfcUploadsOf(svc().agent, card).size(), 1u);
  // Looks in both tables and does not filter on deleted_at, so even a row marked as deleted would
  // count. The refused request must leave nothing behind.
  auto rows = Rows(**db_, "SELECT 1 FROM user_asset_nfc WHERE unique_id = $1 UNION ALL "
                          "SELECT 1 FROM user_asset WHERE asset_id = $1", {card});
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  // Nor does the refusal put the card's secrets in the log.
  const std::string log = svc().LogText();
  for (const std::string& secret : {"tok-" + card, "plain-" + card})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(AssembledServiceTest, CaptureSwitchedOffFromLoopbackSendsNothing) {
  ASSERT_TRUE(AgentModeOn(svc())) << svc().Output();
  const std::string card = "7c1e0f3a-5b2d-4c69-8e1f-0000000c0a03";
  const std::string body = R"({"asset_id":")" + card + R"(","token":"tok-)" + card + R"(","plain_token":"p"})";
  // The headers are written out by hand to add the one that switches the capture off.
  // Content-Length is therefore computed from the body, which has to be complete before this call.
  auto made = svc().Send("POST", "/api/v1/user_radidi/nfc",
                         "X-DB-Hook: disable\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n",
                         body);
  ASSERT_EQ(made.status, 200) << made.body;
  // An immediate look is enough, since an upload would have arrived before the request was
  // answered.
  EXPECT_TRUE(NfcUploadsOf(svc().agent, card).empty());
  auto rows = Rows(**db_, "SELECT 1 FROM user_asset_nfc WHERE unique_id = $1", {card});
  ASSERT_TRUE(rows);
  // The card is stored all the same: the header turns off the capture, not the write.
  EXPECT_EQ(rows->size(), 1u);
}

// Last, as it ends the shared service: a stop signal while a hub client is
// connected still ends the process cleanly.
TEST_F(AssembledServiceTest, SigtermWithAHubClientConnectedEndsWithStatusZero) {
  auto inbox = std::make_shared<testing_support::EventInbox>();
  auto conn = RegisteredHubClient({"user_radidi.nfc.create"}, inbox);
  ASSERT_TRUE(conn);
  // The optional is empty when the service did not end, which is checked apart from the exit
  // status. If a case were added after this one, SetUp would start a new service for it.
  auto status = svc().Stop();
  ASSERT_TRUE(status) << "the service did not end\n" << svc().Output();
  EXPECT_EQ(*status, 0) << svc().Output();
  const std::string log = svc().LogText();
  // Shows that the event server was stopped in the course of a shutdown, which the exit status
  // alone does not tell.
  EXPECT_NE(log.find("Stopping event server"), std::string::npos) << log;
  lib::IgnoreError(conn->Close(), "the service is gone");
}

}  // namespace
}  // namespace assembled_process_test
