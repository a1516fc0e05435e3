/*
 * Posts pushes, single prints and pulls through the REST front and checks the answers, the
 * change-capture state of the SQL behind them and that no template shows up in logs or dumps.
 * SetUp opens a second database handle whose statements pass a recording seam, and Serve builds
 * the service on that handle, so Serve has to come after it. Work the service hands to the
 * executor is drained before recorded statements or log lines are judged.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/controller/http/fingerprint_controller.h"
#include "internal/pkg/db_hook_helper/db_hook_helper.h"
#include "internal/pkg/dump/dump.h"
#include "internal/server/http/rest/test_front.h"
#include "internal/service/fingerprint_service/fingerprint_test_fixture.h"
#include "testing/fake_tovel_client.h"
#include "testing/log_capture.h"
#include "testing/postgres.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace controller::http {
namespace fingerprint_provision_controller_test {

namespace keys = wrapper::prop::keys;

// A template that must never be seen outside the answers that hand it out.
const std::string kSecret = "U0VDUkVULVRFTVBMQVRFLTQy";

// Records each statement's change-capture state, then hands it on.
class HookRecordingSeam final : public lib::pg::StatementSeam {
 public:
  // next_ is the seam that was in place before, so its refusals still work behind the recorder.
  explicit HookRecordingSeam(lib::pg::StatementSeamPtr next) : next_(std::move(next)) {}
  lib::Error Intercept(const lib::Context& ctx, lib::pg::Tx* tx, std::string_view sql,
                       const lib::pg::Args& args) override {
    // There are three outcomes: "none" for a context without capture state, "off" when it is
    // disabled and "on" otherwise.
    auto hook = pkg::db_hook_helper::GetHookCtx(ctx);
    {
      // The lock ends with this block, before next_ is called, so a statement held up in the next
      // seam does not block the recording of others.
      std::lock_guard<std::mutex> l(mu_);
      // The text is copied, because sql is only a view and the record is read after the statement
      // has finished.
      seen_.push_back({std::string(sql), hook ? (hook->Disabled() ? "off" : "on") : "none"});
    }
    return next_->Intercept(ctx, tx, sql, args);
  }
  std::vector<std::pair<std::string, std::string>> Take() {
    std::lock_guard<std::mutex> l(mu_);
    // Hands over the records and leaves an empty list, so each Take shows only the statements
    // since the one before.
    return std::exchange(seen_, {});
  }

 private:
  lib::pg::StatementSeamPtr next_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> seen_;
};

// Goes by the first word in capitals. A statement that starts with anything else, such as WITH,
// counts as a read.
bool IsWrite(const std::string& sql) {
  return sql.starts_with("INSERT") || sql.starts_with("UPDATE") || sql.starts_with("DELETE");
}

// The assembled front on loopback over the real service, its database handle
// seen by the recording seam.
class FingerprintProvisionControllerTest : public fingerprint_testing::FingerprintFixture {
 protected:
  void SetUp() override {
    FingerprintFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function. Without this
    // check the code below would go on without a usable fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    auto p = testing_support::TestDatabase();
    lib::pg::DBOptions o;
    // The search_path option lets unqualified table names resolve to the schema fingerprint_test
    // on this handle too.
    o.params = {{"host", p->host},
                {"port", p->port},
                {"user", p->user},
                {"dbname", p->dbname},
                {"options", "-c search_path=fingerprint_test"}};
    hooks = std::make_shared<HookRecordingSeam>(seam);
    o.seam = hooks;
    auto seen = lib::pg::DB::Open(lib::Context(), o);
    ASSERT_TRUE(seen) << seen.error().Text();
    db = *seen;
    // The queries must be rebuilt after db is replaced; otherwise they would still use the old
    // handle and the recorder would see nothing.
    q = data::query::Use(db.get());
    directory = testing_support::DialFakeTovel(tovel);
    {
      std::lock_guard<std::mutex> lock(tovel.Store().mu);
      tovel.Store().users["u1"].UserId = "u1";  // a local user: Nexil runs keep their prints
    }
    // Set on the fixture's own properties, which Serve passes to the service, and not on the
    // global ones.
    props->Set(keys::kNexilFingerprintEnable, true);
  }
  void TearDown() override {
    // The front goes first so that no request is running when the base fixture ends. The directory
    // client goes after the fixture, as the service was given its user client.
    front.reset();
    FingerprintFixture::TearDown();
    directory = {};
    // An empty dumpDir means that DumpOn was not called, so there are no global properties to
    // reset and no directory to remove.
    if (dumpDir.empty()) return;
    auto global = wrapper::prop::Get();
    // These properties are shared by the whole process. Left on, they would make later tests dump
    // too, into a directory that no longer exists.
    global->Set(keys::kPavixProvisionDump, false);
    global->Set(keys::kPathWorkspace, "");
    std::filesystem::remove_all(dumpDir);
  }
  void Serve() {
    // The service is built here and not taken from the fixture's Start, so that it uses the
    // recorded queries, the test's properties and the directory's user client.
    service::fingerprint_service::FingerprintServiceOptions o;
    o.q = q;
    o.clock = clock;
    o.sleeper = sleeper;
    o.executor = executor;
    o.props = props;
    auto s = service::fingerprint_service::NewFingerprintService(nullptr, nullptr, nullptr, pub, directory.user, o);
    ASSERT_TRUE(s) << s.error().Text();
    svc = *s;
    Controllers c;
    // Goes through the factory, so the test knows the controller only by its interface.
    c.FingerprintController = NewFingerprintController(svc, nullptr, FingerprintCommands{});
    front = std::make_unique<server::http::rest::testfront::RestFront>(std::move(c));
  }
  server::http::testutil::RawResponse Post(const std::string& target, const std::string& body) {
    // An empty body sends no Content-Type either, which is how the case of a push without its body
    // is made. The loop below strips trailing newlines, so expected texts are written without
    // them.
    auto r = front->Send("POST", target, body.empty() ? "" : "Content-Type: application/json\r\n", body);
    while (!r.body.empty() && r.body.back() == '\n') r.body.pop_back();
    return r;
  }
  void DumpOn() {
    // The process id keeps test processes that run at the same time out of each other's files.
    dumpDir = std::filesystem::temp_directory_path() / ("fp_dump_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dumpDir);
    auto global = wrapper::prop::Get();
    // The dump reads the global properties, hence not the props member. The path is set before the
    // dump is switched on.
    global->Set(keys::kPathWorkspace, dumpDir);
    global->Set(keys::kPavixProvisionDump, true);
  }
  std::string DumpFile() {
    // Flushed first, so that dumps still waiting to be written are in the file when it is read. A
    // file that does not exist gives an empty string.
    pkg::dump::DefaultDumper().Flush();
    std::ifstream in(dumpDir + "/pavix_provision/fingerprint.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::shared_ptr<HookRecordingSeam> hooks;  // in front of the fixture's refusing seam
  // Declared before directory, so it is destroyed after the client that was connected to it.
  testing_support::FakeTovel tovel;
  testing_support::FakeTovelClient directory;
  std::shared_ptr<wrapper::prop::PropsImpl> props = std::make_shared<wrapper::prop::PropsImpl>();
  std::unique_ptr<server::http::rest::testfront::RestFront> front;
  std::string dumpDir;
};

TEST_F(FingerprintProvisionControllerTest, FourOperationsAnswerThroughTheStack) {
  Serve();
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    int status;
    std::string want;  // a final "*" matches a prefix
  };
  const std::string p1 = R"({"unique_id":"p1","fp_id":9,"user_id":"u1","user_type":"USER","data":"VDE="})";
  // The cases share one service and depend on their order: the first stores p1, the increment adds
  // p2 without an owner, the Nexil push then gives p2 to u2, and the pull hands p2 out. Moving or
  // removing a case changes what later ones should answer.
  const std::vector<Case> cases = {
      {"a push; null entries skipped", "/api/v1/user_radidi/fingerprint/provision",
       R"({"fingerprints":[null,)" + p1 + "]}", 200, R"({"code":"CODE_SUCCESS","data":true})"},
      {"the same push again", "/api/v1/user_radidi/fingerprint/provision", R"({"fingerprints":[)" + p1 + "]}", 200,
       R"({"code":"CODE_SUCCESS"})"},  // false is left out
      {"a push without its body never reaches the service", "/api/v1/user_radidi/fingerprint/provision", "", 422,
       "*"},
      {"an increment without unique_id", "/api/v1/user_radidi/fingerprint",
       R"({"unique_id":"","data":"VDI=","user_id":"u2"})", 400,
       R"({"code":"CODE_PARAMS_INVALID","msg":"unique_id is required"})"},
      {"an unassigned increment", "/api/v1/user_radidi/fingerprint", R"({"unique_id":"p2","data":"VDI=","user_id":""})",
       200, R"({"code":"CODE_SUCCESS"})"},
      // An empty data_hash is the template's hash: it matches p2 and assigns it.
      {"a Nexil push with an empty hash", "/api/v1/user_radidi/nexil_fingerprint/provision",
       R"([null,{"id":"","user_id":"u2","user_type":"USER","data":"VDI=","data_hash":"","nexil_user_id":"x"}])", 200,
       R"({"code":"CODE_SUCCESS","data":true})"},
      {"a pull", "/api/v1/user_radidi/fingerprint/pull?count=1", R"({"fp_ids":[0,77]})", 200,
       R"({"code":"CODE_SUCCESS","data":{"added":[{"data":"VDI=","fp_id":1,"last_activity_time":"0001-01-01T00:00:00.000Z","unique_id":"p2"}],"removed":[77]}})"},
      {"a pull with a negative count", "/api/v1/user_radidi/fingerprint/pull?count=-1", R"({"fp_ids":[]})", 400,
       R"({"code":"CODE_PARAMS_INVALID","msg":"count must not be negative"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Post(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // The star is cut off and the rest is compared as a prefix. A bare "*" leaves an empty prefix,
    // so only the status counts.
    if (c.want.ends_with("*"))
      EXPECT_TRUE(r.body.starts_with(c.want.substr(0, c.want.size() - 1))) << r.body;
    else
      EXPECT_EQ(r.body, c.want);
  }
  // p2 has u2 as its owner only because of the Nexil push, which found it by its template's hash.
  EXPECT_EQ(Holders(), (std::vector<std::string>{"p1 u1/USER", "p2 u2/USER"}));
}

TEST_F(FingerprintProvisionControllerTest, PushesRunWithChangeCaptureOff) {
  Serve();
  // Throws away the statements that starting the service produced.
  hooks->Take();
  // A plain request's statements carry the request's capture context: the seam sees it.
  EXPECT_EQ(front->Send("GET", "/api/v1/user_radidi/fingerprint/count").status, 200);
  auto plain = hooks->Take();
  ASSERT_FALSE(plain.empty());
  // Shows that a normal request does run with capture on, without which the "off" checks below
  // would prove little.
  EXPECT_EQ(plain.front().second, "on");

  // The four posts that follow take different write paths: two new prints, then p1 with a new
  // owner and template, then a Nexil print and last a single increment.
  EXPECT_EQ(Post("/api/v1/user_radidi/fingerprint/provision",
                 R"({"fingerprints":[{"unique_id":"p1","user_id":"u1","user_type":"USER","data":"VDE="},)"
                 R"({"unique_id":"p2","user_id":"u1","user_type":"USER","data":"VDI="}]})")
                .status,
            200);
  EXPECT_EQ(Post("/api/v1/user_radidi/fingerprint/provision",
                 R"({"fingerprints":[{"unique_id":"p1","user_id":"u3","user_type":"USER","data":"VDM="}]})")
                .status,
            200);
  EXPECT_EQ(Post("/api/v1/user_radidi/nexil_fingerprint/provision",
                 R"([{"id":"","user_id":"u2","user_type":"USER","data":"VDQ="}])")
                .status,
            200);
  EXPECT_EQ(Post("/api/v1/user_radidi/fingerprint", R"({"unique_id":"p9","data":"VDU=","user_id":"u2"})").status,
            200);
  // Runs the work the pushes left to the executor, so that its statements are among those taken
  // below.
  executor->Drain();
  int writes = 0;
  for (const auto& [sql, hook] : hooks->Take()) {
    // Only the scope checks after the commits run outside the request, and they read.
    EXPECT_TRUE(hook == "off" || (hook == "none" && !IsWrite(sql))) << hook << ": " << sql;
    if (IsWrite(sql)) ++writes;
  }
  // A lower bound, so the loop cannot pass merely because few or no writes were recorded.
  EXPECT_GE(writes, 8);
}

TEST_F(FingerprintProvisionControllerTest, NoTemplateInLogsOrDump) {
  // Dump and log capture are both on before Serve, so what the service logs while starting is
  // checked as well.
  DumpOn();
  testing_support::LogCapture logs;
  Serve();
  const std::string print = R"({"unique_id":"p1","user_id":"u1","user_type":"USER","data":")" + kSecret + "\"}";
  EXPECT_EQ(Post("/api/v1/user_radidi/fingerprint/provision", R"({"fingerprints":[)" + print + "]}").status, 200);
  auto dumped = DumpFile();
  // The secret has 24 characters, and that length stands where the template was.
  EXPECT_NE(dumped.find(R"("data":24)"), std::string::npos) << dumped;
  EXPECT_EQ(dumped.find(kSecret), std::string::npos) << dumped;
  // Moved to another owner, then changed: the update paths log both records.
  EXPECT_EQ(Post("/api/v1/user_radidi/fingerprint/provision",
                 R"({"fingerprints":[{"unique_id":"p1","user_id":"u2","user_type":"USER","data":")" + kSecret +
                     R"(x"}]})")
                .status,
            200);
  EXPECT_EQ(Post("/api/v1/user_radidi/nexil_fingerprint/provision",
                 R"([{"id":"n1","user_id":"u3","user_type":"USER","data":")" + kSecret + R"(y","data_hash":""}])")
                .status,
            200);
  dumped = DumpFile();
  // One letter was added to the secret, so the length is now 25. The search for kSecret still
  // matches such a changed template, because it is the start of it.
  EXPECT_NE(dumped.find(R"("data":25)"), std::string::npos) << dumped;
  EXPECT_EQ(dumped.find(kSecret), std::string::npos) << dumped;
  EXPECT_EQ(Post("/api/v1/user_radidi/fingerprint", R"({"unique_id":"p1","data":")" + kSecret + R"(z","user_id":"u4"})")
                .status,
            200);
  auto pulled = Post("/api/v1/user_radidi/fingerprint/pull", R"({"fp_ids":[]})");
  // Also proves that the template was really stored, so its absence from dump and logs means
  // something.
  EXPECT_NE(pulled.body.find(kSecret), std::string::npos);  // the pull hands them out
  // Log lines from the executor's work have to be written before the capture is searched.
  executor->Drain();
  // With no lines captured, the loop below would pass without checking anything.
  ASSERT_FALSE(logs.Lines().empty());
  // A template could be logged in the message or in a structured field, so both are searched, the
  // fields by their text form.
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.message.find(kSecret), std::string::npos) << line.logger << ": " << line.message;
    for (const auto& f : line.fields)
      EXPECT_EQ(lib::log::v2::FieldText(f.value).find(kSecret), std::string::npos) << line.logger << ": " << f.key;
  }
}

}  // namespace fingerprint_provision_controller_test
}  // namespace controller::http
