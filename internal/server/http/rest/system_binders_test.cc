// The system, test and platform operations through the assembled front on
// loopback: what each binder hands its controller, what it refuses before the
// controller is reached, and what their own responders write.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/server/http/rest/test_front.h"
#include "internal/spec/restapi/operations/dorvik/dorvik.h"
#include "internal/spec/restapi/operations/system/system.h"
#include "internal/spec/restapi/operations/test/test.h"
#include "internal/spec/restapi/operations/zelvo_core/zelvo_core.h"
#include "lib/records/codec.h"
#include "lib/records/io.h"

// The declared 400 and 500 answers of the platform operations and the 404s
// go through the error path: none of these responders may exist, or its
// class would clash with the alias here.
namespace spec::restapi::operations {
namespace dorvik {
using ExportBackupBadRequest = void;
using ImportBackupBadRequest = void;
using DumpSupportFilesBadRequest = void;
}  // namespace dorvik
namespace zelvo_core {
using ApplicationEventsBadRequest = void;
using ApplicationEventsInternalServerError = void;
}  // namespace zelvo_core
namespace test {
using GetConfigValueNotFound = void;
using DeleteConfigValueNotFound = void;
}  // namespace test
}  // namespace spec::restapi::operations

namespace server::http::rest {
namespace system_binders {

namespace rt = ::spec::runtime;
namespace rec = ::lib::records;
namespace ops = ::spec::restapi::operations;
namespace models = ::spec::models;
namespace ctl = ::controller::http;
using testfront::BinderCase;
using testfront::BinderErr;
using testfront::RestFront;
using testfront::TestAPISwitch;

// ---- what the fakes saw, written so that absent, empty and null differ

std::string Opt(const std::optional<std::string>& v) { return v ? "[" + *v + "]" : "-"; }
std::string Opt(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "-"; }
// The count goes first because joining alone can't tell an empty list from a list holding one
// empty name. No checkers gives "0:[]" and "checkers=" gives "1:[]". The bar between names keeps a
// comma inside a value visible: "db,cpu" in one parameter gives "1:[db,cpu]", two parameters give
// "2:[db|cpu]".
std::string Names(const std::vector<std::string>& v) {
  std::string out = std::to_string(v.size()) + ":[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "|" : "") + v[i];
  return out + "]";
}

// Answers 200 with the text as it is, so that a row can compare it whole.
class Saw final : public rt::Responder {
 public:
  // Takes the text by value and keeps it, since the answer is written only after the controller
  // method has returned and its locals are gone.
  explicit Saw(std::string text) : text_(std::move(text)) {}
  // The producer stays unused: passing the text through it could add JSON quoting, and the rows
  // compare the raw text.
  void WriteResponse(ResponseWriter& w, const rec::Producer&) override {
    w.WriteHeader(200);
    w.Write(text_);
  }

 private:
  std::string text_;
};

// Base of the fakes, so that all of them add to the one counter of the fixture. RunBinderCases
// expects exactly one call for a reached row and none for a refused one. A fake method that builds
// its own responder instead of going through Seen must therefore raise the counter itself.
struct Counting {
  explicit Counting(std::atomic<int>& c) : calls(c) {}
  rt::ResponderPtr Seen(std::string s) {
    ++calls;
    return std::make_unique<Saw>(std::move(s));
  }
  // Atomic because the handlers run on the server's threads while the test thread reads and resets
  // it. It is a reference, so the counter has to outlive the fakes and the front that holds them.
  std::atomic<int>& calls;
};

struct FakeSystem final : ctl::SystemController, Counting {
  using Counting::Counting;
  rt::ResponderPtr MigrationFromAccess(ops::system::MigrationFromAccessParams p) override {
    return Seen("MigrationFromAccess skip_nfc=" + Opt(p.SkipNfc));
  }
  rt::ResponderPtr ReportPavixState(ops::system::ReportPavixStateParams p) override {
    // The payload is dereferenced unchecked. This relies on the binder refusing a request without
    // a body, which the 422 row pins down; a body of {} does arrive, with both fields absent.
    return Seen("ReportPavixState pavix=" + Opt(p.ReportPayload->PavixState) +
                " vyrne=" + Opt(p.ReportPayload->VyrneState));
  }
  rt::ResponderPtr Backup(ops::dorvik::ExportBackupParams p) override {
    // An absent dir never gets here, but an empty one does and prints as "[]". For app in the
    // query it is the other way round: "app=" arrives as absent and prints as "-".
    return Seen("Backup app=" + Opt(p.App) + " dir=" + Opt(p.BackupParam->Dir));
  }
  rt::ResponderPtr Restore(ops::dorvik::ImportBackupParams p) override {
    return Seen("Restore app=" + Opt(p.App) + " dir=" + Opt(p.BackupParam->Dir));
  }
  rt::ResponderPtr DumpSupportFiles(ops::dorvik::DumpSupportFilesParams p) override {
    return Seen("DumpSupportFiles app=" + Opt(p.App) + " dir=" + Opt(p.DumpParam->Dir));
  }
  // A data-only answer without data, and one of the envelope plus data without either.
  rt::ResponderPtr GetDorvikManifest(ops::dorvik::GetManifestParams) override {
    // Counted by hand, since this answer does not come from Seen; otherwise the reached row would
    // find zero calls.
    ++calls;
    return std::make_unique<ops::dorvik::GetManifestOK>(ops::dorvik::GetManifestOK().WithPayload({}));
  }
  rt::ResponderPtr GetInfo(ops::system::GetInfoParams) override {
    ++calls;
    // Only the code is set. The row then expects {"code":"CODE_SUCCESS"} and nothing more, so an
    // unset data must be left out rather than written as null.
    ops::system::GetInfoOKBody body;
    body.Code = "CODE_SUCCESS";
    return std::make_unique<ops::system::GetInfoOK>(ops::system::GetInfoOK().WithPayload(body));
  }
};

struct FakeHealth final : ctl::HealthController, Counting {
  using Counting::Counting;
  rt::ResponderPtr GetDetailedHealth(ops::system::GetDetailedHealthParams p) override {
    // The emptiness test has to come first: a request without checkers arrives as an empty list,
    // and element 0 would not exist. The name "fail" in first place selects the declared 500
    // answer, which still counts as a call.
    if (!p.Checkers.empty() && p.Checkers[0] == "fail") {
      ++calls;
      models::ErrorResponse e;
      e.Code = "HEALTH_CHECK_ERROR";
      e.Msg = "checker broke";
      return std::make_unique<ops::system::GetDetailedHealthInternalServerError>(
          ops::system::GetDetailedHealthInternalServerError().WithPayload(e));
    }
    return Seen("GetDetailedHealth checkers=" + Names(p.Checkers));
  }
  rt::ResponderPtr GetHealthHistory(ops::system::GetHealthHistoryParams p) override {
    // The duration is shown as it came, because the binder does not judge it: "soon" gets here
    // like "5m" would. Of repeated durations the last one arrives, and an empty one arrives as
    // absent.
    return Seen("GetHealthHistory duration=" + Opt(p.Duration) + " checkers=" + Names(p.Checkers));
  }
};

struct FakeConfig final : ctl::ConfigController, Counting {
  using Counting::Counting;
  rt::ResponderPtr SetConfigValue(ops::test::SetConfigValueParams p) override {
    // The brackets make blanks in the value visible, so that a text body of two spaces can be told
    // from an empty one.
    return Seen("SetConfigValue " + p.Key + "=[" + p.Value + "]");
  }
  rt::ResponderPtr DumpGoroutine(ops::test::DumpGoroutineParams) override {
    ++calls;
    // The inner quotes would come back escaped if the payload were written as JSON. The final line
    // feed is missing from the row's expected text because RunBinderCases strips trailing line
    // feeds before it compares.
    return std::make_unique<ops::test::DumpGoroutineOK>(ops::test::DumpGoroutineOK().WithPayload("t \"1\"\n"));
  }
};

struct FakeFingerprint final : ctl::FingerprintController, Counting {
  using Counting::Counting;
  rt::ResponderPtr TestAddFingerprint(ops::test::TestAddFingerprintParams p) override {
    // The user type is a plain string, so an absent one prints as "[]" and can't be told from an
    // empty one here.
    return Seen("TestAddFingerprint user=" + p.TestAddFingerprintRequest->UserID +
                " type=[" + p.TestAddFingerprintRequest->UserType + "]");
  }
};

struct FakeEvents final : ctl::ApplicationEventController, Counting {
  using Counting::Counting;
  rt::ResponderPtr ApplicationEvents(ops::zelvo_core::ApplicationEventsParams p) override {
    // This event name selects the real OK responder, for the test that looks at the bare answer;
    // other names are echoed with their data.
    if (p.EventName == "answer") {
      ++calls;
      return std::make_unique<ops::zelvo_core::ApplicationEventsOK>();
    }
    // A JSON null reaches the controller as no data and prints as "-", while a request without a
    // body is refused earlier.
    return Seen("ApplicationEvents " + p.EventName + " data=" + (p.Data ? p.Data->Dump() : std::string("-")));
  }
};

class SystemBindersTest : public ::testing::Test {
 protected:
  // Each call assembles its own front and tears it down on return. The front is local and the
  // counter is a fixture member, so the server has been shut down before the counter that its
  // fakes refer to goes away.
  void Run(const std::vector<BinderCase>& cases) {
    ctl::Controllers c;
    c.SystemController = std::make_shared<FakeSystem>(calls_);
    c.HealthController = std::make_shared<FakeHealth>(calls_);
    c.ConfigController = std::make_shared<FakeConfig>(calls_);
    c.FingerprintController = std::make_shared<FakeFingerprint>(calls_);
    c.ApplicationEventController = std::make_shared<FakeEvents>(calls_);
    RestFront front(std::move(c));
    testfront::RunBinderCases(front, calls_, cases);
  }
  // Has to start at zero for the first row; after that RunBinderCases resets it with each check.
  std::atomic<int> calls_{0};
};

// These say whether the controller was called, not whether the request succeeded: the "fail"
// health row answers 500 and is reached.
constexpr bool kReached = true, kRefused = false;

TEST_F(SystemBindersTest, SystemQueriesAndBodies) {
  Run({
      {"GET", "/api/v1/health?checkers=db&checkers=cpu", nullptr, "", 200, "GetDetailedHealth checkers=2:[db|cpu]",
       kReached},
      {"GET", "/api/v1/health?checkers=db,cpu", nullptr, "", 200, "GetDetailedHealth checkers=1:[db,cpu]", kReached},
      {"GET", "/api/v1/health?checkers=", nullptr, "", 200, "GetDetailedHealth checkers=1:[]", kReached},
      {"GET", "/api/v1/health", nullptr, "", 200, "GetDetailedHealth checkers=0:[]", kReached},
      {"GET", "/api/v1/health?checkers=fail", nullptr, "", 500, R"({"code":"HEALTH_CHECK_ERROR","msg":"checker broke"})",
       kReached},
      {"GET", "/api/v1/health/history?duration=5m&duration=1h", nullptr, "", 200,
       "GetHealthHistory duration=[1h] checkers=0:[]", kReached},
      {"GET", "/api/v1/health/history?duration=&checkers=a", nullptr, "", 200,
       "GetHealthHistory duration=- checkers=1:[a]", kReached},
      {"GET", "/api/v1/health/history?duration=soon", nullptr, "", 200,
       "GetHealthHistory duration=[soon] checkers=0:[]", kReached},
      {"POST", "/api/v1/migration?skip_nfc=YES", nullptr, "", 200, "MigrationFromAccess skip_nfc=true", kReached},
      {"POST", "/api/v1/migration?skip_nfc=maybe", nullptr, "", 200, "MigrationFromAccess skip_nfc=false", kReached},
      {"POST", "/api/v1/migration?skip_nfc=", nullptr, "", 200, "MigrationFromAccess skip_nfc=-", kReached},
      {"POST", "/api/v1/pavix_state", nullptr, "", 422, BinderErr(602, "reportPayload in body is required"), kRefused},
      {"POST", "/api/v1/pavix_state", "{}", "", 200, "ReportPavixState pavix=- vyrne=-", kReached},
      {"POST", "/api/v1/pavix_state", R"({"pavix_state":false,"vyrne_state":true})", "", 200,
       "ReportPavixState pavix=false vyrne=true", kReached},
      {"POST", "/api/v1/pavix_state", "[", "", 400, "{\"code\":400,\"message\":\"parsing reportPayload body from*",
       kRefused},
      // The envelope plus an absent data.
      {"GET", "/api/v1/info", nullptr, "", 200, R"({"code":"CODE_SUCCESS"})", kReached},
  });
}

TEST_F(SystemBindersTest, TestOperations) {
  // The switch acts on process-wide properties, so this sets the shut state explicitly instead of
  // relying on what an earlier test left. Its destructor shuts the gate again, also when an
  // assertion fails.
  TestAPISwitch gate(false);
  Run({
      // Binding comes before the gate: its refusals are answered while it is shut.
      {"PUT", "/api/v1/test/config/alpha", nullptr, "", 422, BinderErr(602, "value in body is required"), kRefused},
      {"POST", "/api/v1/test/fingerprint", R"({"user_id":"u1","user_type":"user"})", "", 422,
       BinderErr(606, "user_type in body should be one of [USER VISITOR]"), kRefused},
      {"POST", "/api/v1/test/fingerprint", R"({"user_id":"u1","user_type":"USER"})", "", 404, "", kRefused},
  });
  gate.Set(true);
  // With the gate open, the content type decides what a body means. Two spaces are a value as
  // text/plain, but count as no body at all under the default JSON type and give 422. A bare 5
  // parses as JSON but is no string, hence 400, and XML is turned away with 415.
  Run({
      {"PUT", "/api/v1/test/config/alpha", "  ", "Content-Type: text/plain\r\n", 200, "SetConfigValue alpha=[  ]",
       kReached},
      {"PUT", "/api/v1/test/config/alpha", "  ", "", 422, BinderErr(602, "value in body is required"), kRefused},
      {"PUT", "/api/v1/test/config/alpha", "5", "", 400, "{\"code\":400,\"message\":\"parsing value body from*",
       kRefused},
      {"PUT", "/api/v1/test/config/alpha", R"(" v ")", "", 200, "SetConfigValue alpha=[ v ]", kReached},
      {"PUT", "/api/v1/test/config/alpha", "<v/>", "Content-Type: application/xml\r\n", 415, "{\"code\":415,*",
       kRefused},
      {"POST", "/api/v1/test/fingerprint", R"({"user_id":"u1"})", "", 200, "TestAddFingerprint user=u1 type=[]",
       kReached},
      // A text payload as it is, without quoting.
      {"GET", "/api/v1/test/pprof/goroutine", nullptr, "", 200, "t \"1\"", kReached},
  });
}

TEST_F(SystemBindersTest, PlatformOperations) {
  // A required member must be present but may be empty: {"dir":""} passes, while {} and
  // {"other":1} are both refused for the missing dir. Event data may be any JSON shape, so an
  // object, an array and null all get through.
  Run({
      {"POST", "/api/dorvik/backup/export", "{}", "", 422, BinderErr(602, "dir in body is required"), kRefused},
      {"POST", "/api/dorvik/backup/export", R"({"dir":""})", "", 200, "Backup app=- dir=[]", kReached},
      {"POST", "/api/dorvik/backup/export?app=first&app=second", R"({"dir":"/d"})", "", 200,
       "Backup app=[second] dir=[/d]", kReached},
      {"POST", "/api/dorvik/backup/import?app=", R"({"dir":"/d"})", "", 200, "Restore app=- dir=[/d]", kReached},
      {"POST", "/api/dorvik/backup/import", nullptr, "", 422, BinderErr(602, "backupParam in body is required"),
       kRefused},
      {"POST", "/api/dorvik/support-dump?app=zelvo-access", R"({"dir":"/s"})", "", 200,
       "DumpSupportFiles app=[zelvo-access] dir=[/s]", kReached},
      {"POST", "/api/dorvik/support-dump", R"({"other":1})", "", 422, BinderErr(602, "dir in body is required"),
       kRefused},
      {"POST", "/api/dorvik/applicationEvents/ns:console.transfer", "{}", "", 200,
       "ApplicationEvents ns:console.transfer data={}", kReached},
      {"POST", "/api/dorvik/applicationEvents/e1", "[1,2]", "", 200, "ApplicationEvents e1 data=[1,2]", kReached},
      {"POST", "/api/dorvik/applicationEvents/e1", "null", "", 200, "ApplicationEvents e1 data=-", kReached},
      {"POST", "/api/dorvik/applicationEvents/e1", nullptr, "", 422, BinderErr(602, "data in body is required"),
       kRefused},
      {"GET", "/api/dorvik/manifest", nullptr, "", 200, "{}", kReached},
  });
}

// The event answer carries neither a body nor a content type.
TEST_F(SystemBindersTest, ApplicationEventAnswerHasNoBodyAndNoContentType) {
  // Built by hand instead of through Run because the table rows compare only status, body and call
  // count, never headers.
  ctl::Controllers c;
  c.ApplicationEventController = std::make_shared<FakeEvents>(calls_);
  RestFront front(std::move(c));
  auto res = front.Send("POST", "/api/dorvik/applicationEvents/answer", "Content-Type: application/json\r\n", "{}");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  // The server adds a default text type only to a non-empty body, so this also checks that no
  // layer sets one for the empty answer.
  EXPECT_FALSE(res.Has("Content-Type"));
  EXPECT_EQ(calls_.load(), 1);
}

TEST(SystemAnswerRecordsTest, EmptyBodiesMarshalToAnEmptyObject) {
  // The fallback "?" turns a failed marshal into a plain mismatch that the test reports, instead
  // of reading a value that isn't there.
  EXPECT_EQ(ops::system::GetInfoOKBody().MarshalBinary().value_or("?"), "{}");
  EXPECT_EQ(ops::test::DumpDBStatOKBody().MarshalBinary().value_or("?"), "{}");
  EXPECT_EQ(ops::dorvik::GetDorvikStatusOKBody().MarshalBinary().value_or("?"), "{}");
  ops::test::DumpDBStatOKBody some;
  // One member set gives {"wait_count":3}: the untouched ones must not show up in the text.
  some.WaitCount = 3;
  EXPECT_EQ(some.MarshalBinary().value_or("?"), R"({"wait_count":3})");
}

}  // namespace system_binders
}  // namespace server::http::rest
