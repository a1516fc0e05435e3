// A card enrolled through the REST API: the enrolment operations of the card
// controller over the real commands, card service, session table and back
// ends, with the hub, the camera and the platform on loopback fakes.
#include <gtest/gtest.h>

#include "internal/commands/device/device.h"
#include "internal/commands/nfc/reading_test_fixture.h"
#include "internal/controller/http/nfc_controller.h"
#include "internal/server/http/rest/test_front.h"
#include "lib/records/json.h"
#include "testing/log_capture.h"

namespace controller::http {
namespace nfc_enrolment_controller_test {

using nfc_reading_testing::StoredToken;
using server::http::testutil::RawResponse;

// Plays an enrolment through HTTP: a session is opened on a reader, the reader reports a card into
// it, and a client polls the session for the outcome. The requests pass through a loopback front
// to the controller, which runs the base fixture's commands, so the tests can also look at the
// card service and session table behind them. Fake devices and canned answers must be set up
// before a session is opened on them, and a report must arrive before a poll has a card to show.
// Outcomes are mostly told by the code in the body and not by the HTTP status.
constexpr char kToken[] = "CARDTOKEN-SECRET-4711";
// The header line carries its own CRLF because Send joins header lines as they are. Passing an
// empty string in its place sends the request without an actor.
constexpr char kActor[] = "X-UserId: admin-1\r\n";

class EnrolmentControllerTest : public nfc_reading_testing::ReadingFixture {
 protected:
  void SetUp() override {
    ReadingFixture::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it has to
    // be checked here before the fixture's members are used.
    if (IsSkipped() || HasFatalFailure()) return;
    NfcCommands c;
    c.ListDevicesSupportRegisterCardCommand = commands::device::NewListDevicesSupportRegisterCardCommand(devices);
    // This command and the three below are the base fixture's own objects, so what arrives over
    // HTTP can be checked through fixture members such as sessions and svc.
    c.GotoNfcRecordingModeCommand = open;
    c.GetReadingNfcResultCommand = poll;
    c.ExitReadingNfcModeCommand = exit;
    c.OnNfcReaderResultEventCommand = report;
    Controllers all;
    // The null second argument is the migration service; no test here calls the migrate route.
    all.NfcController = NewNfcController(svc, nullptr, configs, people, std::move(c), devices, devicesV2);
    front = std::make_unique<server::http::rest::testfront::RestFront>(std::move(all));
  }
  void TearDown() override {
    // The front goes first because its controller was built from services that the base TearDown
    // takes down.
    front.reset();
    ReadingFixture::TearDown();
  }
  RawResponse Send(const std::string& method, const std::string& target, const std::string& body = "",
                   const std::string& headers = kActor) {
    std::string h = headers;
    if (!body.empty()) h += "Content-Type: application/json\r\n";
    return front->Send(method, target, h, body);
  }
  // Gives the value as JSON text, so a string comes back with its quotes ("\"r-1\"") and a boolean
  // as true or false. A missing member gives "absent", and a body that is not JSON gives a text no
  // assertion expects, with the body in it.
  static std::string Field(const RawResponse& r, const std::string& path) {
    auto v = lib::records::ParseJSON(r.body);
    if (!v) return "unparsable: " + r.body;
    // Dotted members; a number picks an array's item.
    const lib::records::JsonValue* at = &*v;
    size_t from = 0;
    // For "data.0.unique_id" the rounds take data, then item 0 of the array, then unique_id, where
    // no dot is left and the loop ends.
    for (;;) {
      const size_t dot = path.find('.', from);
      const std::string key = path.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
      if (at->is_array()) {
        const size_t i = std::stoul(key);
        // An index past the end becomes "absent", which is how "data.1" proves that a list has
        // just one item. On an array the key must be a number, or stoul throws.
        at = i < at->array().size() ? &at->array()[i] : nullptr;
      } else {
        at = at->Find(key);
      }
      // Must stop at the last key: npos + 1 wraps to 0 and would start the path again from its
      // beginning.
      if (!at || dot == std::string::npos) break;
      from = dot + 1;
    }
    return at ? at->Dump() : "absent";
  }
  // Cuts the first and last character without looking at them, and leaves JSON escapes inside as
  // they are.
  static std::string Unquote(std::string s) { return s.size() >= 2 ? s.substr(1, s.size() - 2) : s; }
  // The arguments are pasted into the JSON unescaped, so they must hold no quotes or backslashes.
  // The checks are EXPECT because ASSERT needs a function returning void; after a failure the
  // caller still gets a string back.
  std::string OpenSession(const std::string& device, const std::string& type, const std::string& site = "s1") {
    auto r = Send("POST", "/api/v1/user_radidi/nfc/session",
                  R"({"device_id":")" + device + R"(","device_type":")" + type +
                      R"(","user_id":"u-1","site_id":")" + site + "\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Field(r, "code"), "\"CODE_SUCCESS\"") << r.body;
    return Unquote(Field(r, "data.session_id"));
  }
  // Sent without an actor on purpose: a reader's report is accepted without one, while opening a
  // session is refused.
  RawResponse ReaderReports(const std::string& id, const std::string& body) {
    return Send("PUT", "/api/v1/nfc/session/" + id, body, "");
  }
  RawResponse PollSession(const std::string& id) { return Send("GET", "/api/v1/user_radidi/nfc/session/" + id); }

  testing_support::LogCapture logs;
  std::unique_ptr<server::http::rest::testfront::RestFront> front;
};

TEST_F(EnrolmentControllerTest, CardEnrolledEndToEnd) {
  ProvisionSalt();
  HubDevice("r-1", "aa:01", "access");
  HubReaders(R"({"unique_id":"r-1","name":"front door","device_type":"access","mac":"aa:01","is_connected":true})");
  // Three platform devices, of which only p-1 has nfc set to true; p-2 has it false and p-3 has no
  // metadata, and neither may be listed.
  PlatformLists("vyrne", R"({"uniqueId":"p-1","mac":"m1","name":"pad","source":"vyrne","metadata":{"nfc":true}},)"
                         R"({"uniqueId":"p-2","metadata":{"nfc":false}},{"uniqueId":"p-3"})");

  // The devices: the hub's readers, or the platform's card readers of a source.
  auto listed = Send("GET", "/api/v1/user_radidi/nfc/devices");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(Field(listed, "data.0.unique_id"), "\"r-1\"") << listed.body;
  EXPECT_EQ(Field(listed, "data.1"), "absent");
  auto platformListed = Send("GET", "/api/v1/user_radidi/nfc/devices?source=vyrne");
  EXPECT_EQ(Field(platformListed, "data.0.unique_id"), "\"p-1\"") << platformListed.body;
  // The platform's entry names no device type, and the answer fills in generic.
  EXPECT_EQ(Field(platformListed, "data.0.device_type"), "\"generic\"");
  EXPECT_EQ(Field(platformListed, "data.1"), "absent");

  const std::string id = OpenSession("r-1", "access");
  // For an access reader the id is made on this side; for a camera it is the one the camera
  // answers, as CameraRoadAndLocating shows.
  ASSERT_EQ(id.size(), 36u);
  // A session still waiting for its card is no HTTP error: the client tells it from a finished one
  // by the code.
  auto waiting = PollSession(id);
  EXPECT_EQ(waiting.status, 200);
  EXPECT_EQ(Field(waiting, "code"), "\"CODE_NFC_READ_POLL_TOKEN_EMPTY\"");
  EXPECT_EQ(Field(waiting, "msg"), "\"NFC token is empty\"");

  // The report names no qx_card_id, which is why the poll below says id_card;
  // PollAnswersTheResultCodes ends with the other type.
  auto reported = ReaderReports(id, std::string(R"({"token":")") + kToken +
                                        R"(","result":"success","nfc_id":"N1","card_id":"c-1","sys_id":"SYS"})");
  ASSERT_EQ(reported.status, 200) << reported.body;
  EXPECT_EQ(Field(reported, "code"), "\"CODE_SUCCESS\"");
  auto done = PollSession(id);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(Field(done, "code"), "\"CODE_SUCCESS\"");
  EXPECT_EQ(Field(done, "data.card_type"), "\"id_card\"");
  EXPECT_EQ(Field(done, "data.first_enroll"), "true");
  // The poll hands back both forms: the token as the reader sent it, and under token the form the
  // card is stored and looked up by.
  EXPECT_EQ(Field(done, "data.plain_token"), std::string("\"") + kToken + "\"");
  EXPECT_EQ(Field(done, "data.token"), "\"" + StoredToken(kToken) + "\"");
  EXPECT_EQ(Field(done, "data.session_id"), "\"" + id + "\"");
  EXPECT_EQ(Field(done, "data.card_id"), "\"c-1\"");
  EXPECT_EQ(Field(done, "data.sys_id"), "\"SYS\"");
  // A card without a holder leaves the member out; a null would read "null" here.
  EXPECT_EQ(Field(done, "data.current_user"), "absent");
  // The report alone has stored the card; no save request was sent.
  EXPECT_EQ(Cards(), 1);

  ASSERT_EQ(Send("DELETE", "/api/v1/user_radidi/nfc/session/" + id).status, 200);
  EXPECT_EQ(Field(PollSession(id), "code"), "\"CODE_NFC_READ_SESSION_NOT_FOUND\"");

  // The card's token never reached a log line in clear; the report's line
  // names the reading without it.
  const auto lines = logs.Messages();
  for (const auto& line : lines) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  EXPECT_TRUE(logs.Has("SetReadingNfcResult: sessionID = " + id));
  EXPECT_TRUE(logs.Has(R"(OnNfcReaderResultEvent: {"session_id":")" + id +
                       R"(","card_id":"c-1","nfc_id":"N1","result":"success","sys_id":"SYS"})"));
}

// One session takes a row of reports, each replacing the result before it. The report is
// acknowledged with CODE_SUCCESS even when the card is bad, so the card's failure shows up only in
// the poll.
TEST_F(EnrolmentControllerTest, PollAnswersTheResultCodes) {
  ProvisionSalt();
  HubDevice("r-1", "aa:01", "access");
  const std::string id = OpenSession("r-1", "access");
  struct Case {
    std::string body;
    std::string code;
  };
  // A result that is not known counts as a failed provisioning, while a missing result counts as
  // success. Two of the success reports still poll as failed because of the identifiers they
  // carry.
  const std::vector<Case> cases = {
      {R"({"token":"t1","result":"invalid_card"})", "CODE_NFC_CARD_INVALID"},
      {R"({"token":"t1","result":"is_provision"})", "CODE_NFC_CARD_IS_PROVISION"},
      {R"({"token":"t1","result":"provision_failed"})", "CODE_NFC_CARD_PROVISION_FAILED"},
      {R"({"token":"t1","result":"something else"})", "CODE_NFC_CARD_PROVISION_FAILED"},
      {R"({"token":"t1","result":"success","qx_card_id":"000000000000"})", "CODE_NFC_CARD_PROVISION_FAILED"},
      {R"({"token":")" + std::string(36, '0') + R"(","result":"success"})", "CODE_NFC_CARD_PROVISION_FAILED"},
      {R"({"token":"t1"})", "CODE_SUCCESS"},
      {R"({"token":"t2","result":"success","qx_card_id":"0011"})", "CODE_SUCCESS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_EQ(Field(ReaderReports(id, c.body), "code"), "\"CODE_SUCCESS\"");
    auto r = PollSession(id);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Field(r, "code"), "\"" + c.code + "\"");
    if (c.code != "CODE_SUCCESS") {
      EXPECT_EQ(Field(r, "msg"), "\"\"");
    }
  }
  // Polling does not use up the result: this second poll after the last report still sees t2,
  // whose qx_card_id makes it a qx_card.
  EXPECT_EQ(Field(PollSession(id), "data.card_type"), "\"qx_card\"");
}

TEST_F(EnrolmentControllerTest, PollNamesTheCardsHolder) {
  ProvisionSalt();
  HubDevice("r-1", "aa:01", "access");
  model::bo::tovel_bo::User u;
  u.UserId = "u-7";
  u.FirstName = "Ada";
  u.LastName = "Lane";
  u.Name = "Ada Lane";
  u.SsoPicture = "https://pic/sso.png";
  u.AvatarRelativePath = "/avatars/u-7.png";
  // Users are keyed by id alone, visitors below by id and site together, so a visitor is found
  // only with the right site.
  people->users["u-7"] = u;
  spec::models::VisitorInfo v;
  v.UniqueID = "v-1";
  v.FirstName = "Vic";
  v.LastName = "Tor";
  // The site has to be given a value before its members can be set through the arrow.
  v.Site = spec::models::Site{};
  v.Site->UniqueID = "site-2";
  v.Site->Name = "Annex";
  v.Site->ConsoleID = "console-2";
  people->visitors["v-1/site-2"] = v;

  struct Case {
    std::string token, user, type, site, want;
  };
  // The wanted objects are compared as text, so their members must stand in the order Dump writes
  // them. The visitor's name is joined from its parts, Vic and Tor giving "Vic Tor". A holder the
  // directory does not know leaves current_user out, and the poll still answers.
  const std::vector<Case> cases = {
      {"tok-user", "u-7", "USER", "",
       R"({"avatar":"https://pic/sso.png","first_name":"Ada","last_name":"Lane","name":"Ada Lane",)"
       R"("user_id":"u-7","user_type":"USER"})"},
      {"tok-visitor", "v-1", "VISITOR", "site-2",
       R"({"console_id":"console-2","first_name":"Vic","last_name":"Tor","name":"Vic Tor","site_id":"site-2",)"
       R"("site_name":"Annex","user_id":"v-1","user_type":"VISITOR"})"},
      {"tok-unknown", "v-9", "VISITOR", "site-2", "absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    const std::string id = OpenSession("r-1", "access");
    // The first report creates the card, which must exist before AssignNfc can find it by its
    // stored token.
    ASSERT_EQ(Field(ReaderReports(id, R"({"token":")" + c.token + R"(","result":"success"})"), "code"),
              "\"CODE_SUCCESS\"");
    spec::models::AssignNfcRequest assign;
    assign.UserID = c.user;
    assign.UserType = c.type;
    if (!c.site.empty()) assign.SiteID = c.site;
    // AssignNfc returns an error that is false on success. It is called on the service directly,
    // so this step does not go through the REST front.
    ASSERT_FALSE(svc->AssignNfc(lib::Context(), StoredToken(c.token), assign));
    // A second reading of the card, now held, names its holder.
    ASSERT_EQ(ReaderReports(id, R"({"token":")" + c.token + R"(","result":"success"})").status, 200);
    auto r = PollSession(id);
    EXPECT_EQ(Field(r, "data.current_user"), c.want) << r.body;
    EXPECT_EQ(Field(r, "data.first_enroll"), "false");
  }
  // With no SSO picture the avatar falls back to the relative path. The card is still assigned to
  // u-7 from the loop, so the new answer also shows that the user is looked up again and not kept
  // from the assignment.
  people->users["u-7"].SsoPicture = "";
  const std::string id = OpenSession("r-1", "access");
  ASSERT_EQ(ReaderReports(id, R"({"token":"tok-user","result":"success"})").status, 200);
  EXPECT_EQ(Field(PollSession(id), "data.current_user.avatar"), "\"/avatars/u-7.png\"");
}

TEST_F(EnrolmentControllerTest, UnknownSessionsAndMissingActor) {
  EXPECT_EQ(Field(PollSession("nope"), "code"), "\"CODE_NFC_READ_SESSION_NOT_FOUND\"");
  // Both report routes answer an unknown session with 200 and a code, whereas closing one below
  // gives a real 404 with a different code.
  auto reported = ReaderReports("nope", R"({"token":"t","result":"success"})");
  EXPECT_EQ(reported.status, 200);
  EXPECT_EQ(Field(reported, "code"), "\"CODE_NFC_READ_SESSION_NOT_FOUND\"");
  EXPECT_EQ(Field(reported, "msg"), "\"session nope not exist\"");
  auto camera = Send("POST", "/api/v1/user_radidi/nfc/session/nope/result", R"({"token":"t","result":"success"})");
  EXPECT_EQ(camera.status, 200);
  EXPECT_EQ(Field(camera, "code"), "\"CODE_NFC_READ_SESSION_NOT_FOUND\"");
  auto exited = Send("DELETE", "/api/v1/user_radidi/nfc/session/nope");
  EXPECT_EQ(exited.status, 404);
  EXPECT_EQ(Field(exited, "code"), "\"CODE_NOT_EXIST\"");

  // The device is registered first, so that the refusal can only come from the missing actor.
  HubDevice("r-1", "aa:01", "access");
  auto refused = Send("POST", "/api/v1/user_radidi/nfc/session", R"({"device_id":"r-1","device_type":"access"})", "");
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(Field(refused, "code"), "\"CODE_UNAUTHORIZED\"");
  EXPECT_EQ(Field(refused, "msg"), "\"actor id not exist\"");
  // The refused open must leave no session behind that nobody could own.
  EXPECT_EQ(sessions->Size(), 0u);
}

TEST_F(EnrolmentControllerTest, CameraRoadAndLocating) {
  ProvisionSalt();
  HubDevice("cam-1", "cc:dd", "camera", "sentrel");
  // The camera's answer must be in place before the session is opened, since its session_id
  // becomes the session's id.
  sentrel.Answer(testing_support::FakeSentrel::kNfcRegister, 200, R"({"session_id":"cam-sess"})");
  const std::string id = OpenSession("cam-1", "camera", "");
  ASSERT_EQ(id, "cam-sess");
  // The body's sessionId says "other", yet the report lands in cam-sess: the id in the path
  // decides.
  auto reported = Send("POST", "/api/v1/user_radidi/nfc/session/cam-sess/result",
                       R"({"token":"cam-token","result":"success","sysId":"ABC-Def","nfcId":"n-1",)"
                       R"("cardV2PubKey":"pk","deviceMac":"cc:dd","sessionId":"other"})");
  ASSERT_EQ(Field(reported, "code"), "\"CODE_SUCCESS\"") << reported.body;
  auto done = PollSession(id);
  // The camera's sysId is put into lower case, ABC-Def becoming abc-def.
  EXPECT_EQ(Field(done, "data.sys_id"), "\"abc-def\"") << done.body;
  EXPECT_EQ(Field(done, "data.nfc_id"), "\"n-1\"");
  spec::restapi::operations::nfc::GetNfcCardParams byToken;
  byToken.Token = StoredToken("cam-token");
  auto card = svc->GetNfc(lib::Context(), byToken);
  ASSERT_TRUE(card);
  // Joining the two fields checks both at once and shows both when the test fails.
  EXPECT_EQ(card->QxCardPubKey + "|" + card->SysID, "pk|abc-def");

  ASSERT_EQ(Send("DELETE", "/api/v1/user_radidi/nfc/session/cam-sess").status, 200);
  // Closing a camera's session must also cancel it at the camera, with exactly one DELETE.
  auto cancelled = sentrel.RequestsTo(std::string(testing_support::FakeSentrel::kNfcSessionPrefix) + "cam-sess");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].method, "DELETE");

  // Locating: the camera through the device registry; an unknown device.
  auto located = Send("POST", "/api/v1/user_radidi/device/cam-1/locate");
  EXPECT_EQ(located.status, 200) << located.body;
  EXPECT_EQ(Field(located, "code"), "\"CODE_SUCCESS\"");
  // The camera is addressed by its MAC, not by the device id in the request's path.
  EXPECT_EQ(sentrel.RequestsTo(testing_support::FakeSentrel::LocatePath("cc:dd")).size(), 1u);
  vyrne.Rest("/ipc/api/v1/access/devices/nope", R"({"code":"CODE_DEVICE_NOT_FOUND","msg":"no"})");
  auto unknown = Send("POST", "/api/v1/user_radidi/device/nope/locate");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(Field(unknown, "code"), "\"CODE_DEVICE_NOT_FOUND\"");
  // The answer has its own message; the "no" from the device lookup is not passed on.
  EXPECT_EQ(Field(unknown, "msg"), "\"device not found\"");
}

}  // namespace nfc_enrolment_controller_test
}  // namespace controller::http
