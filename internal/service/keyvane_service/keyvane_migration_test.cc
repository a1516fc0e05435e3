// The pass import against the test database and the real pass service (for
// its run lock), with the door-access application's migration call served
// by a loopback HTTP peer.
#include "internal/service/keyvane_service/keyvane_migration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "internal/service/access_service/access_service_impl.h"
#include "internal/service/access_service/api/access_api.h"
#include "internal/service/identity_cloud_service/identity_cloud_service.h"
#include "internal/service/keyvane_service/keyvane_sync_fixture.h"
#include "testing/http_peer.h"
#include "testing/watchdog.h"

namespace service::keyvane_service {
namespace {

using namespace std::chrono_literals;
using sync_test::Strings;
using testing_support::PeerReply;
using testing_support::PeerRequest;

// The handler is registered for exactly this path, so fetches_ counts migration calls and nothing
// else the peer might be asked.
constexpr char kPath[] = "/api/v2/wallet_nfc/migration_info_for_user_radidi";

// The secrets and the holders' details of the payloads below, none of which
// may reach the log.
constexpr char kToken[] = "tok-clear-1";
constexpr char kSecureKey[] = "SECURE-KEY-00";
constexpr char kExpressKey[] = "EXPRESS-KEY-01";
constexpr char kGoogleKey[] = "GOOGLE-AUTH-KEY";
constexpr char kEmail[] = "holder@example.com";
constexpr char kCardName[] = "Alice Card";

// Runs the import from end to end: the peer's reply passes through the real access client into
// Migrate, and the tests then look at the pass table, the settings, the events and the log. seam_
// makes chosen database statements fail.
class KeyvaneMigrationTest : public sync_test::KeyvaneSyncTest {
 protected:
  void SetUp() override {
    KeyvaneSyncTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before its objects are used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The hook runs after the count and before the lock. It may call Answer or AnswerFailure,
    // which lock mu_ themselves and would deadlock if the lock were already held. What the hook
    // sets is already the reply to this same fetch.
    peer_.Route("GET", kPath, [this](const PeerRequest&) {
      ++fetches_;
      if (onFetch_) onFetch_();
      std::lock_guard<std::mutex> l(mu_);
      return reply_;
    });
    access_ = access_service::NewAccessService(access_service::api::NewAccessAPI({.BaseURL = peer_.Base()}));
    passes_ = Make();
    // The service stores the console's serial number on a thread of its
    // own; it is done before a test refuses or counts settings writes.
    for (int i = 0; i < 2500 && Get("console_serialno") != "SN-1"; ++i) std::this_thread::sleep_for(2ms);
    // The loop above gives up after 2500 waits of 2 ms, about five seconds. This check then stops
    // the setup, so no test starts while that write is still pending.
    ASSERT_EQ(Get("console_serialno"), "SN-1");
    ClearPasses();
    Reset();
  }

  // Each call builds a new service with its own mutex, while the flag lives in the shared
  // settings. Tests about serialised imports must therefore use one returned object from both
  // threads.
  KeyvaneMigrationServicePtr Migration(bool testMode = false) {
    KeyvaneMigrationOptions o;
    o.props = props_;
    o.clock = clock_;
    o.sleeper = migSleeper_;
    // The fixed seed makes the back-off draws, and with them the waits, the same in every run.
    o.random = [gen = std::mt19937_64(20261218)]() mutable {
      return std::uniform_real_distribution<double>(0, 1)(gen);
    };
    // Set in every case, false included, so the environment of the test run never decides the
    // number of retries.
    o.testMode = testMode;
    return NewKeyvaneMigrationService(access_, cfg_, configs_, pub_, passes_, std::move(o));
  }

  // The text is pasted in as raw JSON, and an empty one gives an answer with no data member. The
  // reply serves every later fetch until it is replaced.
  void Answer(const std::string& data) {
    std::lock_guard<std::mutex> l(mu_);
    reply_ = PeerReply::Json(200, data.empty() ? R"({"code":1})" : R"({"code":1,"data":)" + data + "}");
  }
  void AnswerFailure() {
    std::lock_guard<std::mutex> l(mu_);
    reply_ = PeerReply::Json(500, R"({"code":0,"msg":"down"})");
  }

  // A pass as the door-access application sends it; the keys the import
  // does not read carry values no pass record would take.
  static std::string Pass(const std::string& id, const std::string& bundles = "[]") {
    // Some fields are built from the id so that mixed-up rows show: "p1" gives user_id "u-p1" and
    // card_id "card-p1". The other values are the same for every pass.
    return R"({"unique_id":")" + id + R"(","user_id":"u-)" + id + R"(","user_email":")" + kEmail +
           R"(","status":"ACTIVE","card_name":")" + kCardName + R"(","card_id":"card-)" + id +
           R"(","card_type":"EMPLOYEE","card_configuration_id":"cc","card_template_id":"ct",)"
           R"("sharing_instance_id":"si","provisioning_credential_id":"pc","environment_id":"env",)"
           R"("google_pass_id":"gp","google_pass_signed_url":"https://pass.example/signed","bundles":)" +
           bundles +
           R"(,"access_instance_id":"inst-old","activated_at":17,"expired_at":{"x":1},"user_status":false,)"
           R"("organization_type":["ignored"],"button_settings":"ignored"})";
  }
  static std::string Passes(const Strings& ids) {
    std::string out;
    // A comma goes in front of every pass but the first: {"p1", "p2"} becomes a list of two, and
    // no ids give an empty list. No configs member is added.
    for (const auto& id : ids) out += (out.empty() ? "" : ",") + Pass(id);
    return R"({"wallet_nfcs":[)" + out + "]}";
  }
  // Two values are there for edge cases: the empty console_country must not overwrite a stored
  // one, and the false enable_express_mode must be stored, not taken as absent.
  static std::string FullConfigs() {
    return std::string(R"({"console_device_id":"dev-9","console_country_code":"TW","console_country":"",)"
                       R"("cloud_endpoint_region":"eu","access_instance_id":"inst-new","apple_nfc_tci":"tci-9",)"
                       R"("apple_nfc_terminal_type":"term-9","console_serialno":"SN-9","apple_nfc_secure_key_00":")") +
           kSecureKey +
           R"(","apple_nfc_secure_key_01":"S1","apple_nfc_express_key_00":"E0",)"
           R"("apple_nfc_express_key_01":")" +
           kExpressKey + R"(","google_pass_auth_key":")" + kGoogleKey +
           R"(","agreed_keyvane_terms":true,"enable_express_mode":false,"support_keyvane":true,)"
           R"("google_pass_auth_key_version":4,"agreed_pass_terms_time":1734480000})";
  }
  // Built from the same props that Migration passes on, so it gives the key the import writes.
  std::string RegionKey() const { return identity_cloud_service::GetCloudEnv(props_.get()) + "-cloud_endpoint_region"; }
  // Reads the setting directly and not through IsMigrated, so the checks do not depend on the code
  // under test. A failed read fails the test and counts as false.
  bool Migrated() {
    auto v = cfg_->GetBool(ctx_, "keyvane-migrated");
    EXPECT_TRUE(v);
    return v && v->value_or(false);
  }
  // An unset number reads as "-1", which no payload in these tests contains.
  std::string Int(const std::string& key) {
    auto v = cfg_->GetDefInt64(ctx_, key, -1);
    return v.err ? "<error>" : std::to_string(v.value);
  }
  // Keeps an unset flag apart from a stored false, a difference the settings tests rely on.
  std::string Flag(const std::string& key) {
    auto v = cfg_->GetBool(ctx_, key);
    if (!v) return "<error>";
    return !v->has_value() ? "<unset>" : (**v ? "true" : "false");
  }
  Strings Ids() {
    Strings out;
    for (const auto& r : Live()) out.push_back(r.UniqueID);
    return out;
  }
  size_t Events() { return pub_->seen.Count("data_changed"); }

  testing_support::HttpPeer peer_;
  // Guards reply_, which a test may replace while the peer's handler reads it.
  std::mutex mu_;
  PeerReply reply_ = PeerReply::Json(200, R"({"code":1})");
  // Atomic because tests read it while an import on another thread is still fetching.
  std::atomic<int> fetches_{0};
  // Not guarded by mu_: set it before an import starts and clear it only after the import has
  // ended.
  std::function<void()> onFetch_;
  access_service::AccessServicePtr access_;
  std::shared_ptr<KeyvaneServiceImpl> passes_;
  // Handed only to the migration service here, so the waits it records are those of the back-off.
  std::shared_ptr<testing_support::FakeSleeper> migSleeper_ = std::make_shared<testing_support::FakeSleeper>();
  const lib::Clock::time_point start_ = clock_->Now();
};

TEST_F(KeyvaneMigrationTest, PassesWithoutConfigsReplaceTheTable) {
  Store({Card("old-1", "ACTIVE", "u1"), Card("old-2")});
  Store({Card("gone")}, /*deleted=*/true);
  Answer(Passes({"p1", "p2"}));
  ASSERT_FALSE(Migration()->Migrate(ctx_, false, start_));

  EXPECT_EQ(Ids(), (Strings{"p1", "p2"}));
  // Counts rows in the table itself. Had the soft-deleted "gone" survived, the result would be 3,
  // although the list of live ids would look right.
  auto any = db_->Exec(ctx_, "SELECT count(*) FROM user_radidi_keyvane");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->Int64(0, 0).value_or(-1), 2);  // the soft-deleted row went for good
  const PassRow r = Live()[0];
  EXPECT_EQ(r.UserId, "u-p1");
  EXPECT_EQ(r.UserEmail.String(), kEmail);
  EXPECT_EQ(r.Status.String(), "ACTIVE");
  EXPECT_EQ(r.CardName.String(), kCardName);
  EXPECT_EQ(r.CardId, "card-p1");
  EXPECT_EQ(r.CardType, "EMPLOYEE");
  ASSERT_TRUE(r.CardConfig);
  // All seven values differ, so any two swapped while the row is built would fail this comparison.
  EXPECT_EQ(*r.CardConfig,
            (data::model::CardConfig{"cc", "ct", "si", "pc", "env", "gp", "https://pass.example/signed"}));
  EXPECT_EQ(r.AccessInstanceId, "inst-old");
  // The rest keeps the table's defaults.
  EXPECT_EQ(r.UserStatus, "");
  EXPECT_EQ(r.OrganizationType, "");
  // The payload does carry "activated_at":17 and an object for expired_at. Empty columns show that
  // neither was read.
  EXPECT_FALSE(r.ActivatedAt);
  EXPECT_FALSE(r.ExpiredAt);

  EXPECT_TRUE(Migrated());
  // The pass's own access_instance_id, "inst-old", belongs to its row. Only a configs member may
  // change the setting of that name.
  EXPECT_EQ(Get("access_instance_id"), "inst-1");
  EXPECT_EQ(Events(), 1u);
  EXPECT_TRUE(capture_.Has("keyvane configs: null"));
}

// Configs alone count as data, so the empty pass list is imported too and "old-1" disappears.
TEST_F(KeyvaneMigrationTest, ConfigsWithoutPassesStoreTheSettings) {
  Store({Card("old-1")});
  // Stored beforehand because the payload sends this text empty, and an empty text must leave the
  // setting alone.
  Set("console_country", std::string("kept"));
  Answer(R"({"wallet_nfcs":[],"configs":)" + FullConfigs() + "}");
  ASSERT_FALSE(Migration()->Migrate(ctx_, false, start_));

  EXPECT_TRUE(Ids().empty());
  const std::vector<std::pair<std::string, std::string>> texts = {{"console_device_id", "dev-9"},
                                                                  {"console_country_code", "TW"},
                                                                  {"console_country", "kept"},
                                                                  {RegionKey(), "eu"},
                                                                  {"access_instance_id", "inst-new"},
                                                                  {"apple_nfc_tci", "tci-9"},
                                                                  {"apple_nfc_terminal_type", "term-9"},
                                                                  {"console_serialno", "SN-9"},
                                                                  {"apple_nfc_secure_key_00", kSecureKey},
                                                                  {"apple_nfc_secure_key_01", "S1"},
                                                                  {"apple_nfc_express_key_00", "E0"},
                                                                  {"apple_nfc_express_key_01", kExpressKey},
                                                                  {"google_pass_auth_key", kGoogleKey}};
  for (const auto& [key, want] : texts) EXPECT_EQ(Get(key), want) << key;
  EXPECT_EQ(Flag("agreed_keyvane_terms"), "true");
  // The value was sent as enable_express_mode. It is stored under another key, and as false
  // instead of being skipped.
  EXPECT_EQ(Flag("express_mode"), "false");
  EXPECT_EQ(Flag("support-keyvane"), "true");
  EXPECT_EQ(Int("google_pass_auth_key_version"), "4");
  EXPECT_EQ(Int("agreed_pass_terms_time"), "1734480000");
  EXPECT_TRUE(Migrated());
  EXPECT_EQ(Events(), 1u);
}

// An empty payload succeeds and sets the flag, while an unreadable one fails and leaves it false.
// Both must keep the stored pass and the settings and send no event.
TEST_F(KeyvaneMigrationTest, PayloadsThatImportNothing) {
  struct Case {
    const char* what;
    std::string data;  // empty: an answer without data
    bool fails;
  };
  const Case cases[] = {
      {"no data", "", false},
      {"empty list, no configs", R"({"wallet_nfcs":[]})", false},
      {"null members", R"({"wallet_nfcs":null,"configs":null})", false},
      {"null passes only", R"({"wallet_nfcs":[null,null]})", false},
      {"a configuration member of the wrong kind", R"({"configs":{"support_keyvane":"yes"}})", true},
      {"a pass member of the wrong kind", R"({"wallet_nfcs":[{"unique_id":7}]})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClearPasses();
    Store({Card("old-1")});
    // An earlier case may have left the flag true, and Migrate would then return before the fetch
    // without using this case's payload.
    ASSERT_FALSE(cfg_->SetBool(ctx_, "keyvane-migrated", false));
    Reset();
    Answer(c.data);
    lib::Error err = Migration()->Migrate(ctx_, false, start_);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.Text();
    EXPECT_EQ(Ids(), Strings{"old-1"});
    EXPECT_EQ(Migrated(), !c.fails);
    EXPECT_EQ(Events(), 0u);
    EXPECT_EQ(Get("access_instance_id"), "inst-1");
  }
  EXPECT_TRUE(capture_.Has("Failed to get keyvane migration data: "));
  EXPECT_TRUE(capture_.Has("no keyvane configs or walletNfcs data"));
}

TEST_F(KeyvaneMigrationTest, TheFlagSkipsTheFetchAndForceImportsAgain) {
  auto m = Migration();
  Answer(Passes({"p1"}));
  ASSERT_FALSE(m->Migrate(ctx_, false, start_));
  ASSERT_EQ(fetches_, 1);
  auto migrated = m->IsMigrated(ctx_);
  ASSERT_TRUE(migrated);
  EXPECT_TRUE(*migrated);

  Answer(Passes({"p2", "p3"}));
  // The new answer with p2 and p3 is ready but must not be asked for: the fetch count stays at 1
  // and the table keeps p1.
  ASSERT_FALSE(m->BackoffRetryMigrate(ctx_, false, "timer"));
  EXPECT_EQ(fetches_, 1);
  EXPECT_EQ(Ids(), Strings{"p1"});
  EXPECT_TRUE(capture_.Has("keyvane data already migrated"));
  EXPECT_TRUE(capture_.Has("Start backoffRetryMigrate keyvane on timer"));

  // The same answer is imported now, because force clears the flag before it is checked.
  ASSERT_FALSE(m->BackoffRetryMigrate(ctx_, true, "http request"));
  EXPECT_EQ(fetches_, 2);
  EXPECT_EQ(Ids(), (Strings{"p2", "p3"}));
  EXPECT_TRUE(Migrated());
  EXPECT_EQ(Events(), 2u);

  // A forced attempt whose fetch fails leaves the flag cleared.
  AnswerFailure();
  EXPECT_TRUE(m->Migrate(ctx_, true, start_));
  EXPECT_FALSE(Migrated());
  // The fetch comes before the emptying of the table, so a failed fetch cannot cost any passes.
  EXPECT_EQ(Ids(), (Strings{"p2", "p3"}));
}

// One bundle for each path: b1 has a token that decrypts and replaces its "stale" hash, b2 has no
// token, and b3 has one that cannot be decrypted. The last two keep the hash they came with.
TEST_F(KeyvaneMigrationTest, BundleHashes) {
  const std::string sealed = cloud_->Encrypt(kToken);
  Answer(R"({"wallet_nfcs":[)" +
         Pass("p1", R"([{"bundle_id":"b1","device_id":"d1","device_type":1,"access_token":")" + sealed +
                        R"(","access_token_hash":"stale","source":"apple"},)"
                        R"({"bundle_id":"b2","device_id":"d2","device_type":20,"access_token_hash":"given"},)"
                        R"({"bundle_id":"b3","access_token":"not-base64!","access_token_hash":"kept"}])") +
         "]}");
  ASSERT_FALSE(Migration()->Migrate(ctx_, false, start_));
  auto rows = Live();
  ASSERT_EQ(rows.size(), 1u);
  const auto& b = rows[0].Bundles.items();
  ASSERT_EQ(b.size(), 3u);
  // SHA-256 of the clear token and then the common salt ("tok-clear-1SaLtY"),
  // lower-case hex: the readers look passes up by this text.
  ASSERT_EQ(std::string(kToken) + sync_test::kSalt, "tok-clear-1SaLtY");
  // The expected hash is written out, not computed with the helper, so a changed order of token
  // and salt or another text form of the digest fails here.
  EXPECT_EQ(b[0].AccessTokenHash, "6a942660c3dcdc27cf7e3dc8ef13afb96767c1d5a765fdbd50cb3354e23250eb");
  EXPECT_EQ(b[0].AccessToken, sealed);  // stored as received
  EXPECT_EQ(b[0].DeviceType, 1);
  EXPECT_EQ(b[1].AccessTokenHash, "given");
  EXPECT_EQ(b[1].AccessToken, "");
  EXPECT_EQ(b[2].AccessTokenHash, "kept");
  EXPECT_EQ(b[2].AccessToken, "not-base64!");
  // Exactly one warning: b1 decrypts, and b2 is skipped before decryption is tried.
  EXPECT_EQ(capture_.Count("failed to decrypt access token: "), 1u);
}

TEST_F(KeyvaneMigrationTest, AFailedInsertLeavesTheTableAsItWas) {
  Store({Card("old-1", "ACTIVE", "u1"), Card("old-2")});
  Answer(Passes({"p1", "p2", "p3"}));
  auto m = Migration();
  // Skipping one insert lets p1 go in and refuses p2. At that point the table has been emptied and
  // partly filled, so the old ids below prove that the transaction was rolled back.
  seam_->Arm("INSERT", /*skip=*/1);
  EXPECT_TRUE(m->Migrate(ctx_, false, start_));
  EXPECT_EQ(Ids(), (Strings{"old-1", "old-2"}));
  EXPECT_FALSE(Migrated());
  EXPECT_EQ(Events(), 0u);
  EXPECT_TRUE(capture_.Has("insert imported keyvane 2 of 3 (p2) failed: "));
  EXPECT_TRUE(capture_.Has("Failed to save keyvane migration data to database: "));

  // The next attempt repeats the whole import.
  ASSERT_FALSE(m->Migrate(ctx_, false, start_));
  // The order and the count show that nothing of the failed attempt remained: p1 is there once,
  // although it had been inserted before.
  EXPECT_EQ(Ids(), (Strings{"p1", "p2", "p3"}));
  EXPECT_TRUE(Migrated());
  EXPECT_EQ(fetches_, 2);
}

// The salt read fails before the transaction opens, the truncation inside it. Neither case sets
// the flag, so the second needs no reset of it.
TEST_F(KeyvaneMigrationTest, AFailedTruncationOrSaltReadChangesNothing) {
  struct Case {
    const char* what;
    std::function<void()> arm;
    const char* warning;
  };
  const Case cases[] = {
      {"truncation", [&] { seam_->Arm("DELETE"); }, "Failed to truncate keyvane data: "},
      {"salt", [&] { seam_->Arm("SELECT", 0, "user_asset_config"); }, "GetUserAssetConfig failed:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClearPasses();
    Store({Card("old-1")});
    Answer(Passes({"p1"}));
    // Armed after the table and the answer are prepared, so the refused statement is one of the
    // import's and not one of the setup's.
    c.arm();
    EXPECT_TRUE(Migration()->Migrate(ctx_, false, start_));
    EXPECT_EQ(Ids(), Strings{"old-1"});
    EXPECT_FALSE(Migrated());
    EXPECT_TRUE(capture_.Has(c.warning));
  }
}

TEST_F(KeyvaneMigrationTest, FlagFailuresEndTheAttempt) {
  // Reading the flag fails: nothing is fetched. Writing it true fails: the
  // passes are stored, no event goes out, and the next attempt imports again.
  struct Case {
    const char* what;
    const char* needle;  // the first statement of this kind on the settings table is refused
    int fetches;
    Strings ids;
  };
  const Case cases[] = {
      {"reading the flag", "SELECT", 0, {"old-1"}},
      {"writing the flag true", "", 1, {"p1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClearPasses();
    Store({Card("old-1")});
    // The previous case ends with a successful import, so without this reset the flag would still
    // be true.
    ASSERT_FALSE(cfg_->SetBool(ctx_, "keyvane-migrated", false));
    Reset();
    capture_.Clear();
    fetches_ = 0;
    Answer(Passes({"p1"}));
    auto m = Migration();
    // Limited to the settings table and armed last, so the case's own preparation does not use up
    // the failure.
    seam_->Arm(c.needle, 0, "leveldb");
    EXPECT_TRUE(m->Migrate(ctx_, false, start_));
    EXPECT_EQ(fetches_, c.fetches);
    EXPECT_EQ(Ids(), c.ids);
    EXPECT_FALSE(Migrated());
    EXPECT_EQ(Events(), 0u);
    if (c.fetches == 0) {
      EXPECT_EQ(capture_.Count("failed to get keyvane migrated status: "), 2u);  // IsMigrated and Migrate
    } else {
      EXPECT_TRUE(capture_.Has("Failed to set migration status: "));
    }
    ASSERT_FALSE(m->Migrate(ctx_, false, start_));
    EXPECT_EQ(fetches_, c.fetches + 1);
    // In the second case p1 was already stored by the failed attempt. It appears once here because
    // the repeated import empties the table before inserting.
    EXPECT_EQ(Ids(), Strings{"p1"});
    EXPECT_TRUE(Migrated());
  }
}

TEST_F(KeyvaneMigrationTest, AFailingFirstTextMemberStopsTheSettingsOnly) {
  Answer(R"({"wallet_nfcs":[)" + Pass("p1") + R"(],"configs":)" + FullConfigs() + "}");
  // An unforced attempt writes no flag before the settings, so the first insert on this table is
  // the one for console_device_id, the first text. The seam refuses only that one, and the flag
  // can be written at the end.
  seam_->Arm("INSERT", 0, "leveldb");  // the first settings write
  ASSERT_FALSE(Migration()->Migrate(ctx_, false, start_));
  // access_instance_id is the exception in this list: the fixture had stored "inst-1" before, and
  // that value must still be there.
  for (const char* key : {"console_device_id", "console_country_code", "access_instance_id", "apple_nfc_tci",
                          "apple_nfc_secure_key_00", "google_pass_auth_key"})
    EXPECT_EQ(Get(key), key == std::string("access_instance_id") ? "inst-1" : "<unset>") << key;
  EXPECT_EQ(Get(RegionKey()), "<unset>");
  // Flags and integers come after the texts, so the early end of the step leaves them unset as
  // well.
  for (const char* key : {"agreed_keyvane_terms", "express_mode", "support-keyvane"})
    EXPECT_EQ(Flag(key), "<unset>") << key;
  EXPECT_EQ(Int("google_pass_auth_key_version"), "-1");
  EXPECT_EQ(Int("agreed_pass_terms_time"), "-1");
  EXPECT_TRUE(capture_.Has("failed to save keyvane configs to local config: "));
  // The import went on.
  EXPECT_EQ(Ids(), Strings{"p1"});
  EXPECT_TRUE(Migrated());
  EXPECT_EQ(Events(), 1u);
}

// Without test mode, one attempt and three retries give four fetches and three waits. In test mode
// there is one retry. In the last case the clock moves 16 minutes during the first fetch, after
// which no retry follows.
TEST_F(KeyvaneMigrationTest, Attempts) {
  struct Case {
    const char* what;
    bool testMode;
    int failures;                // fetches that fail before one succeeds
    std::chrono::minutes spend;  // the clock moves on by this at each fetch
    int fetches;
    bool fails;
  };
  const Case cases[] = {
      {"test mode", true, 99, 0min, 2, true},
      {"default", false, 99, 0min, 4, true},
      {"success on the third", false, 2, 0min, 3, false},
      {"past 15 minutes", false, 99, 16min, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The case that succeeds on its third fetch sets the flag, and the next case would otherwise
    // fetch nothing.
    ASSERT_FALSE(cfg_->SetBool(ctx_, "keyvane-migrated", false));
    fetches_ = 0;
    capture_.Clear();
    // The sleeper goes on recording across cases, so the earlier waits are counted here and cut
    // off before the check.
    const size_t sleepsBefore = migSleeper_->Sleeps().size();
    // The fetch is counted before the hook runs. With two failures allowed, fetches 1 and 2 are
    // answered with an error and fetch 3 with a pass.
    onFetch_ = [&] {
      clock_->Advance(c.spend);
      if (fetches_ > c.failures)
        Answer(Passes({"p1"}));
      else
        AnswerFailure();
    };
    lib::Error err = Migration(c.testMode)->BackoffRetryMigrate(ctx_, false, "app start");
    // The hook refers to this round's c, so it must not outlive the round.
    onFetch_ = nullptr;
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err.Text();
    EXPECT_EQ(fetches_, c.fetches);
    auto sleeps = migSleeper_->Sleeps();
    sleeps.erase(sleeps.begin(), sleeps.begin() + static_cast<long>(sleepsBefore));
    ASSERT_EQ(sleeps.size(), static_cast<size_t>(c.fetches - 1));
    // The waits centre on 15 s and grow by half each time, to 22.5 s and 33.75 s, and each may
    // vary by 50 percent either way. The first thus lies between 7.5 s and 22.5 s.
    const std::chrono::nanoseconds low[] = {7500ms, 11250ms, 16875ms};
    const std::chrono::nanoseconds high[] = {22500ms, 33750ms, 50625ms};
    for (size_t i = 0; i < sleeps.size(); ++i) {
      EXPECT_GE(sleeps[i], low[i]) << i;
      // The upper bound is exclusive because the random draw never reaches 1.
      EXPECT_LT(sleeps[i], high[i]) << i;
    }
    // The log shows the number of retries as the limit, one less than the fetches of a case that
    // fails to the end.
    const int limit = c.testMode ? 1 : 3;
    EXPECT_TRUE(capture_.Has(lib::Sprintf("Attempting migration (attempt 1/%d)", limit)));
    if (c.fetches > 1) {
      EXPECT_TRUE(capture_.Has(lib::Sprintf("Migration retry 1/%d in ", limit)));
    }
    EXPECT_TRUE(capture_.Has(c.fails
                                 ? lib::Sprintf("Migration failed after %d retries: ", c.fetches)
                                 : lib::Sprintf("Migration completed successfully after %d attempt(s)", c.fetches)));
    EXPECT_EQ(Migrated(), !c.fails);
  }
}

TEST_F(KeyvaneMigrationTest, TheImportWaitsForThePassRunLock) {
  testing_support::Watchdog dog("import lock", 10s);
  Store({Card("old-1")});
  Answer(Passes({"p1"}));
  std::promise<void> holding, release;
  // Enters RunPassImport with a callback that only signals and waits. The run lock stays taken
  // while the pass table is left unchanged.
  std::thread holder([&] {
    lib::IgnoreError(passes_->RunPassImport(ctx_,
                                            [&](data::query::Query&) -> lib::Error {
                                              holding.set_value();
                                              release.get_future().wait();
                                              return {};
                                            }),
                     "only holds the lock");
  });
  // The importer may start only when the lock is known to be held; otherwise it could finish first
  // and the test would show nothing.
  holding.get_future().wait();
  std::atomic<bool> done{false};
  std::thread importer([&] {
    EXPECT_FALSE(Migration()->Migrate(lib::Context(), false, start_));
    done = true;
  });
  while (fetches_ == 0) std::this_thread::sleep_for(1ms);
  // The fetch comes before the run lock, so a counted fetch does not mean that the importer is
  // already waiting. The pause gives it time to reach the lock, or to finish wrongly if it took
  // none.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done);
  EXPECT_EQ(Ids(), Strings{"old-1"});
  // Has to come before the joins, since the importer cannot end while the holder keeps the lock.
  release.set_value();
  importer.join();
  holder.join();
  EXPECT_EQ(Ids(), Strings{"p1"});
}

TEST_F(KeyvaneMigrationTest, ConcurrentImportsRunOneAfterTheOther) {
  // The second caller waits for the first import and then finds the flag set.
  testing_support::Watchdog dog("import serialisation", 10s);
  Answer(Passes({"p1"}));
  // Both threads share this object, because the mutex that serialises the attempts belongs to it.
  auto m = Migration(/*testMode=*/true);
  std::promise<void> fetching;
  std::atomic<bool> first{true};
  onFetch_ = [&] {
    // Only the first fetch may signal, as setting a promise a second time throws. If the second
    // caller did fetch, the test would fail on the count instead.
    if (!first.exchange(false)) return;
    fetching.set_value();
    std::this_thread::sleep_for(200ms);  // the second caller reaches the lock meanwhile
  };
  std::thread a([&] { EXPECT_FALSE(m->BackoffRetryMigrate(lib::Context(), false, "timer")); });
  // From here on the first thread is inside its fetch and holds the import lock, so the second
  // caller is sure to come later.
  fetching.get_future().wait();
  std::thread b([&] { EXPECT_FALSE(m->BackoffRetryMigrate(lib::Context(), false, "http request")); });
  a.join();
  b.join();
  onFetch_ = nullptr;
  // One fetch and one event show that the second caller checked the flag only after the first
  // import had set it.
  EXPECT_EQ(fetches_, 1);
  EXPECT_EQ(Ids(), Strings{"p1"});
  EXPECT_EQ(Events(), 1u);
  EXPECT_TRUE(capture_.Has("keyvane data already migrated"));
}

TEST_F(KeyvaneMigrationTest, TheLogHoldsNoTokenKeyOrProfile) {
  const std::string sealed = cloud_->Encrypt(kToken);
  // One token decrypts and one does not, so both the hashing and the warning about a failed
  // decryption run before the log is searched.
  const std::string bundles =
      R"([{"bundle_id":"b1","access_token":")" + sealed + R"("},{"bundle_id":"b2","access_token":"bad!"}])";
  Answer(R"({"wallet_nfcs":[)" + Pass("p1", bundles) + "," + Pass("p2", bundles) + R"(],"configs":)" + FullConfigs() +
         "}");
  auto m = Migration();
  // The refused insert adds the failure and retry messages to the log, which are searched as well.
  // The retry then imports both passes.
  seam_->Arm("INSERT", /*skip=*/1, "user_radidi_keyvane");  // the second pass fails once
  EXPECT_FALSE(m->BackoffRetryMigrate(ctx_, false, "app start"));
  EXPECT_EQ(Ids(), (Strings{"p1", "p2"}));
  EXPECT_TRUE(capture_.Has("insert imported keyvane 2 of 2 (p2) failed: "));
  // Shows that the configs line was really logged. Without it, the search below would also pass on
  // a log that never mentioned the settings.
  ASSERT_TRUE(capture_.Has("keyvane configs: "));
  EXPECT_TRUE(capture_.Has(R"("console_device_id":"dev-9")"));
  // The hash is searched for too, since lookups use it and it must stay out of the log like the
  // token itself.
  const std::string hash = pkg::helper::Sha256(std::string(kToken) + sync_test::kSalt);
  // Checks every captured line against every secret. The two short keys are searched for with
  // their quotes, because a bare E0 or S1 could turn up by chance in other text.
  for (const auto& line : capture_.Messages())
    for (const std::string& secret :
         {std::string(kToken), sealed, hash, std::string(kSecureKey), std::string(kExpressKey), std::string(kGoogleKey),
          std::string("\"E0\""), std::string("\"S1\""), std::string(kEmail), std::string(kCardName),
          std::string("https://pass.example/signed")})
      EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in: " << line;
}

}  // namespace
}  // namespace service::keyvane_service
