// The upload plugins behind the change capture on PostgreSQL: writes through
// the query layer with a hook context and capture on, the delegate choosing
// by the mode state, the Brellin plugin on a fake clock and fake timers, and
// the Vyrne agent plugin against a loopback agent.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "internal/data/cfgs/test_schema.h"
#include "internal/data/query/gen.h"
#include "internal/pkg/db_hook_helper/db_hook_helper.h"
#include "internal/service/access_service/api/access_api.h"
#include "internal/service/brellin_service/vyrne_agent/vyrne_agent.h"
#include "internal/service/db_hook_service/plugin_delegate.h"
#include "lib/ciphers/ciphers.h"
#include "lib/db_hook/postgres_parser/postgres_parser.h"
#include "lib/records/json.h"
#include "testing/fake_brellin.h"
#include "testing/fake_clock.h"
#include "testing/fake_timers.h"
#include "testing/http_peer.h"
#include "testing/log_capture.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace service::db_hook_service {
namespace upload_plugins_test {

using namespace std::chrono_literals;
namespace dm = data::model;
namespace hook = lib::db_hook::hook;
using lib::records::JsonValue;
using lib::records::ParseJSON;
using pkg::db_hook_helper::InitHookCtx;
using testing_support::PeerReply;
using testing_support::PeerRequest;

lib::pg::Bytes Raw(std::string_view s) { return lib::pg::Bytes(s.begin(), s.end()); }

// The texts that must never reach a log line.
const char* const kSecrets[] = {"tok-secret", "plain-secret", "FEATURE-SECRET", "face-token-secret", "pin-token-secret",
                                "PLATE-SECRET", "TEMPLATE-SECRET", "access-secret", "4321"};

// A mode state: Brellin mode fixed from the properties, or the default mode
// whose poller never gets an answer and whose flags the test sets.
HookPasserImplPtr Passer(bool brellin) {
  // No listener stands behind the loopback port and the sleeper is a parked one, so in the default
  // mode the flags hold what the test puts there through the set calls.
  auto props = std::make_shared<wrapper::prop::PropsImpl>();
  props->Set(wrapper::prop::keys::kUserAssetServe, std::string(brellin ? "brellin" : "pavix"));
  access_service::api::AccessAPIOptions o;
  o.BaseURL = "http://127.0.0.1:" + std::to_string(testing_support::ClosedLoopbackPort());
  return NewHookPasserImpl(nullptr, access_service::api::NewAccessAPI(o),
                           {.props = props, .sleeper = std::make_shared<testing_support::ParkedSleeper>()});
}

// A plugin that notes every call as "<name> <kind> <items>" and answers with
// the error it is given.
class Recording final : public PavixHookPlugin {
 public:
  // The vector is held by reference, so it must outlive the calls made to the plugin. Several
  // plugins may share one vector, which then also shows the order of calls across them.
  Recording(std::string name, std::vector<std::string>& into, lib::Error answer = {})
      : name_(std::move(name)), into_(into), answer_(std::move(answer)) {}
  lib::Error UploadUserFaceRadidi(const lib::Context&, const std::vector<db_hook_bo::UserFaceRadidiData>& d) override {
    return note("face", d.size());
  }
  lib::Error UploadUserFingerprintRadidi(const lib::Context&,
                                         const std::vector<db_hook_bo::UserFingerprintRadidiData>& d) override {
    return note("fingerprint", d.size());
  }
  lib::Error UploadUserLicenseRadidi(const lib::Context&, const std::vector<db_hook_bo::UserAssetCommonData>& d) override {
    return note("license", d.size());
  }
  lib::Error UploadUserNfcRadidi(const lib::Context&, const std::vector<db_hook_bo::UserNfcRadidiData>& d) override {
    return note("nfc", d.size());
  }
  lib::Error UploadUserPinCodeRadidi(const lib::Context&, const std::vector<db_hook_bo::UserAssetCommonData>& d) override {
    return note("pin_code", d.size());
  }
  lib::Error UploadUserQrCodeRadidi(const lib::Context&, const std::vector<db_hook_bo::UserQrCodeRadidiData>& d) override {
    return note("qr_code", d.size());
  }
  lib::Error UploadUserKeyvaneRadidi(const lib::Context&, const std::vector<db_hook_bo::UserKeyvaneData>& d) override {
    return note("keyvane", d.size());
  }

 private:
  // The call is noted before the answer is returned, so a call that ends in an error is still
  // seen. Two NFC items on the plugin named nexil give "nexil nfc 2". The lock belongs to one
  // plugin object, so plugins that share a vector must not be called at the same moment.
  lib::Error note(const char* kind, size_t n) {
    std::lock_guard<std::mutex> g(mu_);
    into_.push_back(name_ + " " + kind + " " + std::to_string(n));
    return answer_;
  }
  std::string name_;
  std::vector<std::string>& into_;
  lib::Error answer_;
  std::mutex mu_;
};

// Each plugin answers with an error whose text is its own name, so the returned text alone tells
// which plugin was chosen. The notes in calls then prove that no second plugin was asked as well.
TEST(PluginDelegateTest, EachCallGoesToThePluginOfTheModeAsItIsThen) {
  struct Case {
    const char* name;
    // The rows spell out the order of precedence: lib comes before vyrne, and vyrne before nexil.
    // The flags of the losing plugins are left on in the first three rows to show that they are
    // passed over.
    bool lib, vyrne, nexil;
    const char* target;  // "" for none
  };
  const Case cases[] = {
      {"lib wins over both agents", true, true, true, "lib"},
      {"lib with nexil", true, false, true, "lib"},
      {"vyrne with nexil", false, true, true, "vyrne"},
      {"vyrne alone", false, true, false, "vyrne"},
      {"nexil alone", false, false, true, "nexil"},
      {"none", false, false, false, ""},
  };
  const lib::Context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the passer and the delegate so that it is destroyed after them; the
    // recording plugins keep a reference to it.
    std::vector<std::string> calls;
    auto passer = Passer(c.lib);
    // Both flags are set in lib mode too, which shows that the fixed mode is not overridden by an
    // agent that is set up.
    ASSERT_FALSE(passer->setVyrnePavixStatus(c.vyrne));
    ASSERT_FALSE(passer->setNexilPavixStatus(c.nexil));
    // The plugins go in as nexil, vyrne, lib, the reverse of their precedence. All three have the
    // same type, so a swap would compile and show up only as wrong names in the results.
    auto delegate = NewPluginDelegateOver(passer, std::make_shared<Recording>("nexil", calls, lib::NewError("nexil")),
                                          std::make_shared<Recording>("vyrne", calls, lib::NewError("vyrne")),
                                          std::make_shared<Recording>("lib", calls, lib::NewError("lib")));
    // The chosen plugin's answer comes back unchanged; with none, no error.
    const std::string want = c.target;
    // Two empty items here and one in the next call give the counts 2 and 1 in the notes. The
    // other calls pass empty lists, which must still reach the plugin: the delegate forwards them
    // and does not drop them.
    EXPECT_EQ(delegate->UploadUserNfcRadidi(ctx, {{}, {}}).Text(), want);
    EXPECT_EQ(delegate->UploadUserFaceRadidi(ctx, {{}}).Text(), want);
    EXPECT_EQ(delegate->UploadUserPinCodeRadidi(ctx, {}).Text(), want);
    EXPECT_EQ(delegate->UploadUserLicenseRadidi(ctx, {}).Text(), want);
    EXPECT_EQ(delegate->UploadUserQrCodeRadidi(ctx, {}).Text(), want);
    EXPECT_EQ(delegate->UploadUserKeyvaneRadidi(ctx, {}).Text(), want);
    EXPECT_EQ(delegate->UploadUserFingerprintRadidi(ctx, {}).Text(), want);
    std::vector<std::string> expected;
    // With no plugin chosen the expected list stays empty, so a call that reached a plugin anyway
    // would fail the comparison.
    if (!want.empty())
      for (const char* k : {"nfc 2", "face 1", "pin_code 0", "license 0", "qr_code 0", "keyvane 0", "fingerprint 0"})
        expected.push_back(want + " " + k);
    EXPECT_EQ(calls, expected);
  }
}

// The cipher is one setting for the whole process, so this guard puts AES in place for the life of
// a fixture and a plain cipher back at its end. The destructor does not restore whatever was set
// before; it installs a new plain one.
struct AesOn {
  AesOn() {
    // The key is 32 bytes, which makes this AES-256, and the second argument has the 16 bytes of
    // one AES block.
    auto aes = std::make_shared<lib::ciphers::AesCBCBlock>(Raw("0123456789abcdef0123456789abcdef"),
                                                           Raw("fedcba9876543210"));
    // EXPECT is used because the fatal ASSERT macros return from the function and do not compile
    // in a constructor.
    EXPECT_FALSE(aes->Prepare());
    lib::ciphers::SetCIPHER(aes);
  }
  ~AesOn() { lib::ciphers::SetCIPHER(std::make_shared<lib::ciphers::PlainCipher>()); }
};

// A loopback Vyrne agent: users' Vyrne ids from a map ("" answers an empty
// id), every sync body kept.
class VyrneAgentPeer {
 public:
  // The handler captures this and runs on the peer's threads, while the test reads the same
  // members from its own thread. Hence the lock at the top of the handler and in each accessor
  // that touches them.
  VyrneAgentPeer() {
    peer_.Handle([this](const PeerRequest& r) {
      std::lock_guard<std::mutex> g(mu_);
      const std::string path = r.Path();
      const std::string users = "/ipc/api/v1/users/";
      // Whatever follows the prefix is taken as the user id, so "/ipc/api/v1/users/user-1" is
      // noted as "user-1". The lookup is noted before the map is searched, so unknown users show
      // up in Lookups() too.
      if (r.method == "GET" && path.starts_with(users)) {
        const std::string id = path.substr(users.size());
        lookups_.push_back(id);
        auto it = ids_.find(id);
        // An unknown user gets a successful answer with an empty id, not an error status, so the
        // plugin has to notice the empty value itself.
        const std::string vyrne = it == ids_.end() ? "" : it->second;
        // The ids are pasted into the JSON as they are, so test ids must not contain quotes or
        // backslashes.
        return PeerReply::Json(200, R"({"code":1,"data":{"vyrne_id":")" + vyrne + R"(","tovel_id":")" + id + R"("}})");
      }
      if (r.method == "POST" && path == "/proxy/vyrne/api/v1/access/user_radidi/sync") {
        // The refusal comes with HTTP status 200 and code 0 in the body, so a client that looked
        // at the status alone would take it for success. A refused body is not kept, so Syncs()
        // returns accepted ones only.
        if (refuseSync_) return PeerReply::Json(200, R"({"code":0,"msg":"sync refused"})");
        syncs_.push_back(r.body);
        return PeerReply::Json(200, R"({"code":1})");
      }
      // A request to a path the test does not expect gets a 404 and so turns into an upload error
      // instead of passing unnoticed.
      return PeerReply::Json(404, R"({"code":0,"msg":"no route"})");
    });
  }
  void Map(const std::string& tovel, const std::string& vyrne) {
    std::lock_guard<std::mutex> g(mu_);
    ids_[tovel] = vyrne;
  }
  std::vector<std::string> Lookups() {
    std::lock_guard<std::mutex> g(mu_);
    return lookups_;
  }
  // Each sync body read back as JSON.
  std::vector<JsonValue> Syncs() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<JsonValue> out;
    for (const auto& b : syncs_) {
      // A body that does not parse fails the test but still adds a null value, so the number of
      // syncs returned stays the number received.
      auto v = ParseJSON(b);
      EXPECT_TRUE(v) << b;
      out.push_back(v ? *v : JsonValue());
    }
    return out;
  }
  void RefuseSync(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    refuseSync_ = on;
  }
  // The noted lookups are left in place, so a test that compares Lookups() sees those of all its
  // earlier writes as well.
  void ClearSyncs() {
    std::lock_guard<std::mutex> g(mu_);
    syncs_.clear();
  }
  std::string Base() const { return peer_.Base(); }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> ids_;
  std::vector<std::string> lookups_;
  std::vector<std::string> syncs_;
  bool refuseSync_ = false;
  testing_support::HttpPeer peer_;  // last: its threads end first
};

// Expected texts are parsed before they are compared, so spacing in the literals does not matter.
// A typing error in a literal fails here with its text shown, not later as a puzzling mismatch.
JsonValue Json(std::string_view text) {
  auto v = ParseJSON(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : JsonValue();
}

class UploadPluginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a database the tests are skipped, unless the environment declares one required; then
    // the missing database is a failure, so that a full run cannot pass by skipping. Both macros
    // leave just this function, so a derived SetUp has to check the outcome itself.
    if (!testing_support::TestDatabase()) {
      if (testing_support::DatabaseRequired()) FAIL() << "no test database";
      GTEST_SKIP() << "no PostgreSQL test cluster";
    }
    // The database is opened over driver_, the same object that Capture later gives to the
    // service. That shared driver is what links the writes of the query layer to the capture.
    db_ = data::testdb::OpenMigrated("upload_plugins", 8, driver_);
    ASSERT_TRUE(db_);
    q_ = data::query::Use(db_.get());
    // Two handles on one database: qc_ carries the hook context and its writes are captured, while
    // q_ has no such context and serves to store rows the plugins should not hear about.
    qc_ = q_.WithContext(ctx_);
  }

  // The capture in the given mode over the delegate of the plugins.
  void Capture(bool brellin, PavixHookPluginPtr nexil, PavixHookPluginPtr vyrne, PavixHookPluginPtr lib) {
    // The delegate, the engine and the service all get this one mode state, so a flag set on
    // passer_ later in a test takes effect without building anything anew. Call Capture before the
    // first write that should be uploaded.
    passer_ = Passer(brellin);
    delegate_ = NewPluginDelegateOver(passer_, std::move(nexil), std::move(vyrne), std::move(lib));
    engine_ = hook::NewHookEngine(HookPasser(passer_), NewGormQuery(db_));
    svc_ = NewDbHookService(driver_, engine_, passer_, CreateHookPlugin(delegate_, HookPasser(passer_)),
                            lib::db_hook::postgres_parser::NewPostgresParser());
  }

  // Builds an assignment, the row that ties a user to a credential. The id is the assignment's
  // own, and asset is the id of the credential row, as in Asset("ua-pin", "pin_code", "pin-1").
  dm::UserAsset Asset(const std::string& id, const std::string& type, const std::string& asset,
                      const std::string& user = "user-1", const std::string& userType = "USER") {
    dm::UserAsset a;
    a.UniqueID = id;
    a.AssetId = asset;
    a.UserID = user;
    a.UserType = userType;
    a.Type = type;
    return a;
  }
  // The token texts start with entries of kSecrets, so a log line that quoted either of them would
  // be caught. The id at the end keeps the tokens of different cards apart in the expected bodies.
  dm::UserAssetNFC Card(const std::string& id) {
    dm::UserAssetNFC n;
    n.UniqueId = id;
    n.Token.Data = "tok-secret-" + id;
    n.PlainToken.Data = "plain-secret-" + id;
    n.DisplayID = 7;
    return n;
  }
  // One table serves PIN codes, plates and QR codes, told apart by the type. The token has the
  // same "pin-token-secret-" prefix for all three, which is why a plate's expected body shows it
  // as well.
  dm::UserAssetCommon Common(const std::string& id, const std::string& type, const std::string& value) {
    dm::UserAssetCommon c;
    c.UniqueID = id;
    c.Type = type;
    c.Value.Data = value;
    c.Token.Data = "pin-token-secret-" + id;
    return c;
  }
  // Reads with a plain context, outside the capture. A failed query returns -1, which no count can
  // equal, so the caller's comparison fails too.
  int64_t Count(const std::string& sql) {
    auto r = db_->Exec(lib::Context(), sql, {});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r->Int64(0, 0) : -1;
  }
  // The search is for a substring, so "tok-secret" also finds "tok-secret-nfc-1". The entry "4321"
  // matches those digits anywhere in a line, so ids and numbers in these tests should avoid them.
  void NoSecretLogged() {
    for (const auto& line : logs_.Messages())
      for (const char* secret : kSecrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }

  testing_support::LogCapture logs_;  // first: every logger made later writes into it
  AesOn aes_;
  lib::db_hook::HookDriverPtr driver_ = lib::db_hook::NewHookDriver();
  // Members are destroyed in reverse order, so the query handles and the service go before the
  // engine, the delegate, the mode state and the database they were built from.
  lib::pg::DBPtr db_;
  HookPasserImplPtr passer_;
  PavixHookPluginPtr delegate_;
  hook::HookEnginePtr engine_;
  DbHookServicePtr svc_;
  lib::Context ctx_ = InitHookCtx(lib::Context());
  data::query::Query q_;
  data::query::Query qc_;
};

// With both flags on, vyrne wins over nexil, so switching vyrne on is enough to move the target.
// The mode is thus read at each upload and not fixed when the delegate is built.
TEST_F(UploadPluginsTest, AFlagChangedBetweenTwoCommitsChangesTheTarget) {
  std::vector<std::string> calls;
  Capture(false, std::make_shared<Recording>("nexil", calls), std::make_shared<Recording>("vyrne", calls),
          std::make_shared<Recording>("lib", calls));
  ASSERT_FALSE(passer_->setNexilPavixStatus(true));
  auto a = Card("nfc-1");
  // A create outside a transaction commits by itself, and its upload is done when the call
  // returns. That is why the flag can be changed on the next line without waiting.
  ASSERT_FALSE(qc_.UserAssetNFC.Create(a));
  ASSERT_FALSE(passer_->setVyrnePavixStatus(true));
  auto b = Card("nfc-2");
  ASSERT_FALSE(qc_.UserAssetNFC.Create(b));
  EXPECT_EQ(calls, (std::vector<std::string>{"nexil nfc 1", "vyrne nfc 1"}));
}

class BrellinPluginTest : public UploadPluginsTest {
 protected:
  void SetUp() override {
    UploadPluginsTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone. Without this
    // check the capture would be built over a database that was not opened.
    if (IsSkipped() || HasFatalFailure()) return;
    std::vector<std::string>* none = &unexpected_;
    // The plugin gets its time and its timers from the fakes, so a held notice moves when the test
    // advances them and no test has to sleep.
    plugin_ = NewHubLibHookPluginImpl(brellin_, {.clock = clock_, .timers = timers_});
    // Brellin mode wins even with the door-access agent set up.
    Capture(true, std::make_shared<Recording>("nexil", *none), std::make_shared<Recording>("vyrne", *none), plugin_);
    ASSERT_FALSE(passer_->setNexilPavixStatus(true));
  }
  void TearDown() override {
    // GoogleTest runs TearDown after a skipped or failed SetUp as well; the list is then simply
    // empty. Anything in it means the delegate chose an agent plugin in Brellin mode.
    EXPECT_TRUE(unexpected_.empty());
    NoSecretLogged();
  }

  std::shared_ptr<testing_support::FakeClock> clock_ = std::make_shared<testing_support::FakeClock>();
  // Built on clock_ and therefore declared after it. Advancing the timers moves that clock too, so
  // a test can use either one and the plugin sees a single time.
  std::shared_ptr<testing_support::FakeTimers> timers_ = std::make_shared<testing_support::FakeTimers>(clock_);
  std::shared_ptr<testing_support::FakeBrellin> brellin_ = std::make_shared<testing_support::FakeBrellin>();
  std::vector<std::string> unexpected_;
  PavixHookPluginPtr plugin_;
};

// The times, counted from the first card: sent at 0 ms, two more held at 300 ms, nothing yet at
// 900 ms, one notice for both at 1000 ms. The wait is thus 700 ms, the rest of the running second,
// and not a full second from the held write.
TEST_F(BrellinPluginTest, ANoticeWithinTheSecondIsSentOnceTheSecondIsOverOnePerKind) {
  const std::string nfc = "PostUserRadidiEvent event:user-nfc:update";
  const std::string face = "PostUserRadidiEvent event:face:update";
  auto a = Card("nfc-1");
  ASSERT_FALSE(qc_.UserAssetNFC.Create(a));
  EXPECT_EQ(brellin_->calls, std::vector<std::string>{nfc});
  EXPECT_FALSE(brellin_->eventData) << "a notice carries no data";
  // Two more cards in the same second: held, and sent as one.
  clock_->Advance(300ms);
  for (const char* id : {"nfc-2", "nfc-3"}) {
    auto c = Card(id);
    ASSERT_FALSE(qc_.UserAssetNFC.Create(c));
  }
  EXPECT_EQ(brellin_->calls, std::vector<std::string>{nfc});
  // A face in that second has a bucket of its own.
  dm::UserAssetFace f;
  f.UniqueID = "face-1";
  f.Feature.Data = R"({"feature_me":"FEATURE-SECRET"})";
  f.ResourcePath.Data = "";
  f.Token.Data = "face-token-secret";
  // The face is written at 300 ms, inside the card's second, and still goes out at once because no
  // face notice came before it. If the kinds shared one bucket it would be held.
  ASSERT_FALSE(qc_.UserAssetFace.Create(f));
  EXPECT_EQ(brellin_->calls, (std::vector<std::string>{nfc, face}));
  // The held notice goes when the card's second ends, not before.
  timers_->Advance(600ms);
  EXPECT_EQ(brellin_->calls.size(), 2u);
  timers_->Advance(100ms);
  EXPECT_EQ(brellin_->calls, (std::vector<std::string>{nfc, face, nfc}));
  // Ten seconds without a write bring no further notice: the held one is sent once and no timer is
  // left that would repeat it.
  timers_->Advance(10s);
  EXPECT_EQ(brellin_->calls.size(), 3u);
  EXPECT_TRUE(timers_->Delays().empty());
  // A quiet second later the next card goes at once again.
  auto d = Card("nfc-4");
  // The last card notice went out at 1 s and the clock now stands at 11 s, so this card is the
  // first of a new second and is not held.
  ASSERT_FALSE(qc_.UserAssetNFC.Create(d));
  EXPECT_EQ(brellin_->calls.size(), 4u);
}

// The clock stands still throughout this test. The notices still go out at once, since each kind
// appears for the first time and has its own bucket.
TEST_F(BrellinPluginTest, KindsNamesAFailingHubAndQrCodes) {
  // Each kind's event, the PIN code's under the name the hub knows.
  ASSERT_FALSE(qc_.Transaction([&](data::query::Query& tx) -> lib::Error {
    auto pin = Common("pin-1", "pin_code", "4321");
    if (auto err = tx.UserAssetCommon.Create(pin)) return err;
    auto held = Asset("ua-pin", "pin_code", "pin-1");
    return tx.UserAsset.Create(held);
  }));
  ASSERT_FALSE(qc_.Transaction([&](data::query::Query& tx) -> lib::Error {
    auto plate = Common("lpr-1", "license", "PLATE-SECRET");
    if (auto err = tx.UserAssetCommon.Create(plate)) return err;
    auto held = Asset("ua-lpr", "license", "lpr-1");
    return tx.UserAsset.Create(held);
  }));
  dm::UserAssetKeyvane pass;
  pass.UniqueID = "pass-1";
  pass.Status = "ACTIVE";
  ASSERT_FALSE(qc_.UserAssetKeyvane.Create(pass));
  dm::UserAssetFingerprint fp;
  fp.UniqueId = "fp-1";
  fp.Data.Data = "TEMPLATE-SECRET";
  ASSERT_FALSE(qc_.UserAssetFingerprint.Create(fp));
  // Two names differ from the stored types: pin_code is announced as ping_code and license as lpr.
  // The hub listens for these exact strings, so the odd spelling has to stay.
  EXPECT_EQ(brellin_->calls, (std::vector<std::string>{
                                 "PostUserRadidiEvent event:ping_code:update", "PostUserRadidiEvent event:lpr:update",
                                 "PostUserRadidiEvent event:keyvane:update",
                                 "PostUserRadidiEvent event:fingerprint:update"}));

  // A QR code tells the hub nothing.
  brellin_->calls.clear();
  ASSERT_FALSE(qc_.Transaction([&](data::query::Query& tx) -> lib::Error {
    auto qr = Common("qr-1", "qr_code", "qr-value");
    if (auto err = tx.UserAssetCommon.Create(qr)) return err;
    auto held = Asset("ua-qr", "qr_code", "qr-1");
    return tx.UserAsset.Create(held);
  }));
  EXPECT_TRUE(brellin_->calls.empty());
  EXPECT_TRUE(timers_->Delays().empty());

  // A failing hub is logged; the commit stands.
  brellin_->fail = lib::NewError("hub down");
  auto card = Card("nfc-f");
  ASSERT_FALSE(qc_.Transaction([&](data::query::Query& tx) -> lib::Error { return tx.UserAssetNFC.Create(card); }));
  EXPECT_EQ(brellin_->calls, std::vector<std::string>{"PostUserRadidiEvent event:user-nfc:update"});
  EXPECT_EQ(Count("SELECT count(*) FROM user_asset_nfc WHERE unique_id = 'nfc-f'"), 1);
  EXPECT_TRUE(logs_.Has("PostUserRadidiEvent failed: hub down"));
}

// A held notice's timer that started just as a fresh notice took its place
// must not touch the newer timer armed after it.
TEST_F(BrellinPluginTest, AStartedTimerOvertakenByANoticeLeavesTheNewerTimerAlone) {
  // A fatal assertion inside a lambda leaves just the lambda, so each call is wrapped in
  // ASSERT_NO_FATAL_FAILURE to stop the test itself.
  auto create = [&](const char* id) {
    auto c = Card(id);
    ASSERT_FALSE(qc_.UserAssetNFC.Create(c));
  };
  ASSERT_NO_FATAL_FAILURE(create("nfc-1"));  // sent
  ASSERT_NO_FATAL_FAILURE(create("nfc-2"));  // held: timer A
  // Moves the time on by a second but hands back the due callback instead of running it. This
  // stands for a timer that has already started, and so can no longer be stopped, but has not yet
  // reached its work.
  auto started = timers_->AdvanceHolding(1s);
  ASSERT_EQ(started.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(create("nfc-3"));  // a new second: sent, A no longer stoppable
  ASSERT_NO_FATAL_FAILURE(create("nfc-4"));  // held: timer B
  // The two calls are nfc-1 at 0 s and nfc-3 at 1 s. The fresh notice for nfc-3 also covers the
  // held nfc-2, so timer A has nothing left to send.
  ASSERT_EQ(brellin_->calls.size(), 2u);
  // If the late callback did not notice that it was overtaken, it would either send a notice too
  // many or drop the record of timer B. The pending delays and the call count below rule out both.
  started[0]();  // A reaches its work late
  EXPECT_EQ(timers_->Delays(), std::vector<std::chrono::nanoseconds>{1s}) << "B alone is pending";
  EXPECT_EQ(brellin_->calls.size(), 2u);
  // Now at 2 s timer B fires and sends the notice held for nfc-4, the third and last.
  timers_->Advance(1s);
  EXPECT_EQ(brellin_->calls.size(), 3u);
  timers_->Advance(10s);
  EXPECT_EQ(brellin_->calls.size(), 3u) << "no notice beyond the held one";
  EXPECT_TRUE(timers_->Delays().empty());
}

// The service, delegate_ and plugin_ lead to the plugin, so all three have to let go before it is
// destroyed. A timer that is fired after that must not reach the plugin or send the held notice.
TEST_F(BrellinPluginTest, HeldNoticesStopWithThePlugin) {
  for (const char* id : {"nfc-1", "nfc-2"}) {
    auto c = Card(id);
    ASSERT_FALSE(qc_.UserAssetNFC.Create(c));
  }
  ASSERT_EQ(timers_->Delays(), std::vector<std::chrono::nanoseconds>{1s});
  svc_->SetHookPlugin({});
  delegate_.reset();
  plugin_.reset();
  timers_->FireAll();
  EXPECT_TRUE(timers_->Delays().empty());
  // The fixture still owns the fake hub, so a late notice would be counted here. The single call
  // is the one for nfc-1.
  EXPECT_EQ(brellin_->calls.size(), 1u);
}

class VyrnePluginTest : public UploadPluginsTest {
 protected:
  void SetUp() override {
    UploadPluginsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Two users are known to the agent; any other id gets an empty answer. The tests use that for
    // "user-unknown", and for visitors, whose ids would be refused if the plugin looked them up.
    agent_.Map("user-1", "vy-1");
    agent_.Map("user-2", "vy-2");
    auto client = brellin_service::vyrne_agent::NewVyrneAgentAPI({.BaseURL = agent_.Base()});
    // The Vyrne agent wins over the door-access agent.
    Capture(false, std::make_shared<Recording>("nexil", unexpected_), NewHubPavixHookPluginImpl(client),
            std::make_shared<Recording>("lib", unexpected_));
    ASSERT_FALSE(passer_->setNexilPavixStatus(true));
    ASSERT_FALSE(passer_->setVyrnePavixStatus(true));
  }
  void TearDown() override {
    EXPECT_TRUE(unexpected_.empty());
    NoSecretLogged();
  }
  // The one sync of the last write: its resource and object.
  std::pair<std::string, JsonValue> OneSync() {
    // Reads and clears the kept syncs, so call it once after each write. With no sync or several
    // it returns an empty pair, and the caller's comparisons fail without reading past the list.
    auto syncs = agent_.Syncs();
    EXPECT_EQ(syncs.size(), 1u);
    agent_.ClearSyncs();
    if (syncs.size() != 1) return {};
    const JsonValue* r = syncs[0].Find("resource");
    const JsonValue* o = syncs[0].Find("object");
    return {r && r->is_string() ? r->string_value() : "", o ? *o : JsonValue()};
  }

  VyrneAgentPeer agent_;
  std::vector<std::string> unexpected_;
};

// An upload error here travels back through the commit to the writer. This is the opposite of
// Brellin mode, where the error is logged and the rows stay.
TEST_F(VyrnePluginTest, AUserWithoutAVyrneIdOrARefusedSyncRefusesTheCommit) {
  // Both attempts use the same ids, nfc-1 and ua-1. The second can insert them because the first
  // was rolled back.
  auto write = [&](const std::string& user) {
    return qc_.Transaction([&](data::query::Query& tx) -> lib::Error {
      auto c = Card("nfc-1");
      if (auto e = tx.UserAssetNFC.Create(c)) return e;
      auto held = Asset("ua-1", "nfc", "nfc-1", user);
      return tx.UserAsset.Create(held);
    });
  };
  // The error given to the writer leaves out the user id, while the log line names it. No sync is
  // tried once a user cannot be translated.
  EXPECT_EQ(write("user-unknown").Text(), "vyrne user id not found");
  EXPECT_TRUE(logs_.Has("vyrne user id not found: user-unknown"));
  EXPECT_TRUE(agent_.Syncs().empty());
  agent_.RefuseSync(true);
  lib::Error refused = write("user-1");
  EXPECT_NE(refused.Text().find("sync refused"), std::string::npos) << refused.Text();
  EXPECT_TRUE(logs_.Has("sync nfc failed: "));
  // Counted after both attempts, so neither the card nor the assignment of either one was left
  // behind.
  EXPECT_EQ(Count("SELECT count(*) FROM user_asset_nfc"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM user_asset"), 0);
}

TEST_F(VyrnePluginTest, GoldenNfcBodyWithTranslationsOncePerUser) {
  // Stored before capture: a card whose assignment comes later alone.
  auto lone = Card("nfc-lone");
  // Written through q_, without the hook context, so this card causes no upload. When its
  // assignment is written later, the change holds no card row for it.
  ASSERT_FALSE(q_.UserAssetNFC.Create(lone));
  ASSERT_FALSE(qc_.Transaction([&](data::query::Query& tx) -> lib::Error {
    for (const char* id : {"nfc-1", "nfc-2"}) {
      auto c = Card(id);
      if (auto e = tx.UserAssetNFC.Create(c)) return e;
      auto held = Asset(std::string("ua-") + id, "nfc", id, "user-1");
      if (auto e = tx.UserAsset.Create(held)) return e;
    }
    // The assignment points to the card stored earlier. Its record therefore has a null asset_nfc,
    // and the visitor's id goes out as it is, untranslated.
    auto visitor = Asset("ua-v", "nfc", "nfc-lone", "visitor-1", "VISITOR");
    visitor.Metadata = *dm::Metadata::FromJSON(R"({"site_id":"s1"})");
    return tx.UserAsset.Create(visitor);
  }));
  // Two items of user-1, one question; the visitor's id is not asked for.
  EXPECT_EQ(agent_.Lookups(), std::vector<std::string>{"user-1"});
  auto [resource, object] = OneSync();
  EXPECT_EQ(resource, "nfc");
  // The fields that Card does not set are expected in the body with empty values and are not left
  // out. The exception is status, which is 5 although Card leaves it alone.
  auto card = [](const std::string& id) {
    return R"({"id":")" + id + R"(","token":"tok-secret-)" + id + R"(","status":5,"plain_token":"plain-secret-)" + id +
           R"(","nfc_id":"","qx_card_id":"","acc_data_status":"","acc_data":"","need_provision":false,)"
           R"("last_activity":0,"alias":"","sys_id":"","restore_token":"","qx_card_pub_key":"","display_id":7,)"
           R"("deleted":false})";
  };
  // Takes the card's id and puts "ua-" before it for the assignment's own id, so "nfc-1" gives
  // "ua-nfc-1". The metadata is pasted in unquoted and must itself be JSON, such as null.
  auto asset = [](const std::string& id, const std::string& user, const std::string& type,
                  const std::string& meta, bool deleted = false) {
    return R"({"id":"ua-)" + id + R"(","asset_id":")" + id + R"(","user_id":")" + user + R"(","user_type":")" + type +
           R"(","type":"nfc","metadata":)" + meta + R"(,"deleted":)" + (deleted ? "true" : "false") + "}";
  };
  // The items are expected in the order in which the assignments were written: nfc-1, nfc-2, then
  // the visitor's. Both cards of user-1 carry the translated id vy-1.
  const std::string want = std::string("[") +                                                       //
                           R"({"asset":)" + asset("nfc-1", "vy-1", "USER", "null") +                 //
                           R"(,"asset_nfc":)" + card("nfc-1") + "}," +                               //
                           R"({"asset":)" + asset("nfc-2", "vy-1", "USER", "null") +                 //
                           R"(,"asset_nfc":)" + card("nfc-2") + "}," +                               //
                           R"({"asset":{"id":"ua-v","asset_id":"nfc-lone","user_id":"visitor-1",)"  //
                           R"("user_type":"VISITOR","type":"nfc","metadata":{"site_id":"s1"},"deleted":false},)"
                           R"("asset_nfc":null}])";
  EXPECT_EQ(object, Json(want)) << object.Dump();

  // An assignment soft-deleted with its card's row in the same change: the
  // assignment goes out deleted, the card, still stored, not. (A change of the
  // assignment alone carries no card row.)
  ASSERT_FALSE(qc_.Transaction([&](data::query::Query& tx) -> lib::Error {
    auto gone = tx.UserAsset.Where(tx.UserAsset.UniqueID.Eq(std::string("ua-nfc-2"))).Delete();
    if (!gone) return gone.error();
    // Writes the status the card already has. PostgreSQL still makes a new version of the row, so
    // the card joins the change, while the expected card text stays the same as before.
    auto touched = tx.UserAssetNFC.Where(tx.UserAssetNFC.UniqueId.Eq(std::string("nfc-2"))).Update(
        tx.UserAssetNFC.Status, int64_t{5});
    return touched ? lib::Error() : touched.error();
  }));
  auto [unassignedRes, unassigned] = OneSync();
  EXPECT_EQ(unassignedRes, "nfc");
  EXPECT_EQ(unassigned,
            Json(R"([{"asset":)" + asset("nfc-2", "vy-1", "USER", "null", true) + R"(,"asset_nfc":)" + card("nfc-2") +
                 "}]"))
      << unassigned.Dump();
}

TEST_F(VyrnePluginTest, GoldenBodiesOfTheOtherKinds) {
  // Face and fingerprint with their assignments, user-2 translated.
  ASSERT_FALSE(qc_.Transaction([&](data::query::Query& tx) -> lib::Error {
    dm::UserAssetFace f;
    f.UniqueID = "face-1";
    f.Feature.Data = R"({"feature_me":"FEATURE-SECRET"})";
    f.Token.Data = "face-token-secret";
    f.ResourcePath.Data = "";  // left out of the record
    if (auto e = tx.UserAssetFace.Create(f)) return e;
    auto held = Asset("ua-face", "face", "face-1", "user-2");
    return tx.UserAsset.Create(held);
  }));
  auto [faceRes, face] = OneSync();
  EXPECT_EQ(faceRes, "face");
  // The feature is sent as a string that contains JSON, hence the escaped quotes, and not as a
  // nested object. The empty resource path has no key at all.
  EXPECT_EQ(face, Json(R"([{"asset":{"id":"ua-face","asset_id":"face-1","user_id":"vy-2","user_type":"USER",)"
                       R"("type":"face","metadata":null,"deleted":false},"asset_face":{"id":"face-1",)"
                       R"("token":"face-token-secret","feature":"{\"feature_me\":\"FEATURE-SECRET\"}","deleted":false}}])"))
      << face.Dump();

  ASSERT_FALSE(qc_.Transaction([&](data::query::Query& tx) -> lib::Error {
    dm::UserAssetFingerprint fp;
    fp.UniqueId = "fp-1";
    fp.Data.Data = "TEMPLATE-SECRET";
    fp.FpId = 12;
    if (auto e = tx.UserAssetFingerprint.Create(fp)) return e;
    auto held = Asset("ua-fp", "fingerprint", "fp-1", "user-2");
    return tx.UserAsset.Create(held);
  }));
  // The translations are held for one upload only.
  EXPECT_EQ(agent_.Lookups(), (std::vector<std::string>{"user-2", "user-2"}));
  auto [fpRes, fp] = OneSync();
  EXPECT_EQ(fpRes, "fingerprint");
  EXPECT_EQ(fp, Json(R"([{"asset":{"id":"ua-fp","asset_id":"fp-1","user_id":"vy-2","user_type":"USER",)"
                     R"("type":"fingerprint","metadata":null,"deleted":false},"asset_fingerprint":{"id":"fp-1",)"
                     R"("data":"TEMPLATE-SECRET","fp_id":12,"last_activity":0,"deleted":false}}])"))
      << fp.Dump();

  // A PIN code of a user and a visitor's plate; the assignment's id, no status.
  ASSERT_FALSE(qc_.Transaction([&](data::query::Query& tx) -> lib::Error {
    auto pin = Common("pin-1", "pin_code", "4321");
    if (auto e = tx.UserAssetCommon.Create(pin)) return e;
    auto held = Asset("ua-pin", "pin_code", "pin-1", "user-1");
    return tx.UserAsset.Create(held);
  }));
  auto [pinRes, pin] = OneSync();
  EXPECT_EQ(pinRes, "pin_code");
  // Unlike cards and faces, these records are flat: the value and token of the credential row
  // stand beside the user of the assignment. The unique_id is "ua-pin", not the PIN row's own
  // "pin-1".
  EXPECT_EQ(pin, Json(R"([{"token":"pin-token-secret-pin-1","value":"4321","unique_id":"ua-pin","user_id":"vy-1",)"
                      R"("user_type":"USER","deleted":false}])"))
      << pin.Dump();
  ASSERT_FALSE(qc_.Transaction([&](data::query::Query& tx) -> lib::Error {
    auto plate = Common("lpr-1", "license", "PLATE-SECRET");
    if (auto e = tx.UserAssetCommon.Create(plate)) return e;
    // The agent has no entry for visitor-9, so this commit succeeds only because the ids of
    // visitors are not looked up.
    auto held = Asset("ua-lpr", "license", "lpr-1", "visitor-9", "VISITOR");
    return tx.UserAsset.Create(held);
  }));
  auto [lprRes, lpr] = OneSync();
  EXPECT_EQ(lprRes, "license");
  EXPECT_EQ(lpr, Json(R"([{"token":"pin-token-secret-lpr-1","value":"PLATE-SECRET","unique_id":"ua-lpr",)"
                      R"("user_id":"visitor-9","user_type":"VISITOR","deleted":false}])"))
      << lpr.Dump();

  // A pass, soft-deleted, its bundle token stored wrapped and sent as the cloud gave it.
  dm::UserAssetKeyvane pass;
  // A pass carries its user in its own row, so no assignment is written. The user is still
  // translated, from user-2 to vy-2.
  pass.UniqueID = "pass-1";
  pass.UserId = "user-2";
  pass.UserStatus = "LINK";
  pass.Status = "ACTIVE";
  pass.CardName.Data = "Card";
  pass.CardId = "card-1";
  pass.CardType = "nfc";
  pass.UserEmail.Data = "holder@example.com";
  // Times are given in seconds since 1970 and sent as UTC text with milliseconds: 1710000000
  // becomes 2024-03-09T16:00:00.000Z. The zero in LastActivity is sent as 1970-01-01T00:00:00.000Z
  // and not as an empty value.
  pass.ActivatedAt = lib::pg::Timestamp(std::chrono::seconds(1710000000));
  pass.CreatedAt = lib::pg::Timestamp(std::chrono::seconds(1700000000));
  pass.UpdatedAt = lib::pg::Timestamp(std::chrono::seconds(1700000100));
  pass.LastActivity = lib::pg::Timestamp(std::chrono::seconds(0));
  dm::Bundle b;
  b.BundleId = "b1";
  b.BundleStatus = "ACTIVE";
  b.AccessToken = "access-secret";
  pass.Bundles = dm::Bundles({b});
  // The row is inserted with its deletion time already set, so a plain create is enough to produce
  // a deleted record. The body carries the flag "deleted":true and not the time.
  pass.DeletedAt = lib::pg::Timestamp(std::chrono::seconds(1720000000));
  ASSERT_FALSE(qc_.UserAssetKeyvane.Create(pass));
  // The column is cast to text so that LIKE searches the whole stored JSON. Together with the body
  // below, which holds the token in the clear, this shows that it is wrapped for storage and
  // unwrapped for the upload.
  EXPECT_EQ(Count("SELECT count(*) FROM user_radidi_keyvane WHERE bundles::text LIKE '%access-secret%'"), 0)
      << "the stored token is wrapped";
  auto [passRes, keyvane] = OneSync();
  EXPECT_EQ(passRes, "keyvane");
  EXPECT_EQ(keyvane,
            Json(R"([{"id":"pass-1","user_id":"vy-2","user_status":"LINK","activated_at":"2024-03-09T16:00:00.000Z",)"
                 R"("access_instance_id":"","organization_type":"","status":"ACTIVE","card_name":"Card",)"
                 R"("card_id":"card-1","card_type":"nfc","card_config":null,"bundles":[{"bundle_id":"b1",)"
                 R"("device_id":"","device_type":0,"device_name":"","bundle_status":"ACTIVE",)"
                 R"("access_token":"access-secret","access_token_hash":"","source":"","user_id":""}],)"
                 R"("user_email":"holder@example.com","assign_console_id":"","last_activity":"1970-01-01T00:00:00.000Z",)"
                 R"("created_at":"2023-11-14T22:13:20.000Z","updated_at":"2023-11-14T22:15:00.000Z","deleted":true}])"))
      << keyvane.Dump();

  // QR codes go nowhere.
  ASSERT_FALSE(qc_.Transaction([&](data::query::Query& tx) -> lib::Error {
    auto qr = Common("qr-1", "qr_code", "qr-value");
    if (auto e = tx.UserAssetCommon.Create(qr)) return e;
    auto held = Asset("ua-qr", "qr_code", "qr-1", "user-1");
    return tx.UserAsset.Create(held);
  }));
  // The commit succeeds and no sync arrives, although user-1 has a Vyrne id, so it is the kind of
  // credential that keeps it back.
  EXPECT_TRUE(agent_.Syncs().empty());
}

}  // namespace upload_plugins_test
}  // namespace service::db_hook_service
