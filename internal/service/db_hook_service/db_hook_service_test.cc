// The change capture on PostgreSQL: the real statement seam, parser, engine
// and query layer, a mode state in default mode whose poller never gets an
// answer, and upload callbacks that record what they get and can refuse.
#include "internal/service/db_hook_service/db_hook_service.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/data/cfgs/local_configs.h"
#include "internal/data/cfgs/test_schema.h"
#include "internal/data/dao/leveldb_dao/leveldb_dao.h"
#include "internal/data/query/gen.h"
#include "internal/pkg/db_hook_helper/db_hook_helper.h"
#include "internal/service/access_service/api/access_api.h"
#include "lib/ciphers/ciphers.h"
#include "lib/db_hook/postgres_parser/postgres_parser.h"
#include "testing/fake_clock.h"
#include "testing/http_peer.h"
#include "testing/log_capture.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace service::db_hook_service {
namespace {

namespace dm = data::model;
namespace access = service::access_service::api;
namespace hook = lib::db_hook::hook;
using pkg::db_hook_helper::GetHookCtx;
using pkg::db_hook_helper::InitHookCtx;

// A flag read, or nothing when it failed.
std::optional<bool> Flag(const lib::Result<bool>& r) { return r ? std::optional<bool>(*r) : std::nullopt; }

lib::pg::Bytes Raw(std::string_view s) { return lib::pg::Bytes(s.begin(), s.end()); }

// Installs an AES-CBC cipher for the whole process while it lives, with a 32-byte key and a
// 16-byte IV. Columns of secrets thus pass through a real cipher on their way to the table and
// back into the uploads.
struct AesOn {
  AesOn() {
    auto aes = std::make_shared<lib::ciphers::AesCBCBlock>(Raw("0123456789abcdef0123456789abcdef"),
                                                           Raw("fedcba9876543210"));
    // EXPECT rather than ASSERT, because gtest's fatal assertions return from the function and
    // can't be used in a constructor.
    EXPECT_FALSE(aes->Prepare());
    lib::ciphers::SetCIPHER(aes);
  }
  // The cipher is process-wide, so without this reset a later test in the same binary would run
  // with this key. It sets a plain cipher, not whichever one was installed before.
  ~AesOn() { lib::ciphers::SetCIPHER(std::make_shared<lib::ciphers::PlainCipher>()); }
};

// The uploads, call by call; a kind set to fail refuses with "upload refused".
struct Uploads {
  std::mutex mu;
  std::vector<std::vector<db_hook_bo::UserNfcRadidiData>> nfc;
  std::vector<std::vector<db_hook_bo::UserFaceRadidiData>> face;
  std::vector<std::vector<db_hook_bo::UserAssetCommonData>> pin;
  std::vector<std::vector<db_hook_bo::UserAssetCommonData>> license;
  std::vector<std::vector<db_hook_bo::UserQrCodeRadidiData>> qr;
  std::vector<std::vector<db_hook_bo::UserKeyvaneData>> keyvane;
  std::vector<std::vector<db_hook_bo::UserFingerprintRadidiData>> fingerprint;
  // Read through a pointer at each upload, so a test can flip it between statements without
  // building a new plugin.
  bool failNfc = false;

  // Counts the batches that were accepted, not rows: a COMMIT that uploads two cards adds 1, and a
  // refused upload adds nothing.
  size_t Calls() {
    std::lock_guard<std::mutex> l(mu);
    return nfc.size() + face.size() + pin.size() + license.size() + qr.size() + keyvane.size() + fingerprint.size();
  }

  // Builds a callback that appends each batch to one list. It keeps references into this object,
  // so the Uploads must outlive every statement that may still upload through it. The refusal is
  // checked before the append, so a refused batch leaves no trace in the list.
  template <class T>
  UploadCallback<T> Into(std::vector<std::vector<T>>& to, bool* fail = nullptr) {
    return [this, &to, fail](const lib::Context&, const std::vector<T>& data) -> lib::Error {
      std::lock_guard<std::mutex> l(mu);
      if (fail && *fail) return lib::NewError("upload refused");
      to.push_back(data);
      return {};
    };
  }
  // Wires one list to each kind; only the NFC callback gets a failure switch. The guard is built
  // over the same mode state that the tests change through the service.
  DBHookPlugin Plugin(HookPasserImplPtr passer) {
    DBHookPlugin p;
    p.UploadRadidiNfcCallback = Into(nfc, &failNfc);
    p.UploadRadidiFaceCallback = Into(face);
    p.UploadRadidiPinCodeCallback = Into(pin);
    p.UploadRadidiLicenseCallback = Into(license);
    p.UploadRadidiQrCodeCallback = Into(qr);
    p.UploadRadidiKeyvaneCallback = Into(keyvane);
    p.UploadRadidiFingerprintCallback = Into(fingerprint);
    p.HookGuard = HookPasser(std::move(passer));
    return p;
  }
};

// Sets up the capture over a migrated database and offers two query handles on it: q_ carries no
// hook context and is never captured, qc_ carries ctx_ and is captured once a mode is on. Tests
// use q_ to store rows beforehand and qc_ for the writes under test.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a cluster the tests skip, unless the environment demands a database; then a silent
    // skip would hide that nothing was tested, so it fails. Either macro returns from SetUp, and
    // the test body doesn't run.
    if (!testing_support::TestDatabase()) {
      if (testing_support::DatabaseRequired()) FAIL() << "no test database";
      GTEST_SKIP() << "no PostgreSQL test cluster";
    }
    // The handle is opened over driver_, the same driver the service attaches to below; otherwise
    // its statements would not pass the interception. The migrations run before the service
    // exists, so they aren't intercepted.
    db_ = data::testdb::OpenMigrated("db_hook_service", 8, driver_);
    ASSERT_TRUE(db_);
    cfg_ = data::cfgs::NewLocalConfigs(
        data::dao::leveldb_dao::NewPostgresqlLevelDB(data::dao::leveldb_dao::NewLevelDBDao(db_), nullptr));
    // Must be set before the mode state is made, whose constructor reads it. With "brellin" the
    // constructor would turn a mode on at once, and the tests that need capture off at the start
    // would fail.
    props_->Set(wrapper::prop::keys::kUserAssetServe, std::string("pavix"));
    access::AccessAPIOptions o;
    // Nothing listens on this port, so the poller's query fails and the flags move only when a
    // test sets them.
    o.BaseURL = "http://127.0.0.1:" + std::to_string(testing_support::ClosedLoopbackPort());
    passer_ = NewHookPasserImpl(cfg_, access::NewAccessAPI(o),
                                {.props = props_, .sleeper = std::make_shared<testing_support::ParkedSleeper>()});
    // The row query takes the database as a weak pointer, so the engine that the driver's
    // interception holds doesn't keep the database alive.
    engine_ = hook::NewHookEngine(HookPasser(passer_), NewGormQuery(db_));
    // The fake clock is handed in so that the deletion time stamped on a hard-deleted row can be
    // compared exactly.
    svc_ = NewDbHookService(driver_, engine_, passer_, up_.Plugin(passer_),
                            lib::db_hook::postgres_parser::NewPostgresParser(), {.clock = clock_});
    q_ = data::query::Use(db_.get());
    qc_ = q_.WithContext(ctx_);
  }

  // Turns one mode on, which is enough for the guard to allow capture. An ASSERT in a helper
  // leaves only the helper, so after a failure here the test body goes on with capture off.
  void CaptureOn() { ASSERT_FALSE(svc_->UpdatePavixState(ctx_, true)); }

  // An assignment row: it ties the credential named by asset to a user. UserType is not set here,
  // yet the PIN code upload below expects "USER".
  dm::UserAsset Asset(const std::string& id, const std::string& type, const std::string& asset,
                      const std::string& user = "user-1") {
    dm::UserAsset a;
    a.UniqueID = id;
    a.AssetId = asset;
    a.UserID = user;
    a.Type = type;
    return a;
  }
  // A card whose secrets contain fixed markers and its id. The id shows which row an upload
  // carries, and the markers are what the log check searches for.
  dm::UserAssetNFC Card(const std::string& id) {
    dm::UserAssetNFC n;
    n.UniqueId = id;
    n.Token.Data = "tok-secret-" + id;
    n.PlainToken.Data = "plain-secret-" + id;
    return n;
  }
  // For statements sent as raw SQL, where the capture has only the text and its arguments to go
  // by. The result rows are dropped and only the error is kept.
  lib::Error Exec(const lib::Context& ctx, const std::string& sql, const lib::pg::Args& args) {
    auto r = db_->Exec(ctx, sql, args);
    return r ? lib::Error() : r.error();
  }
  // Reads the first column of the first row, so it serves for ids as well as counts. It runs on an
  // empty context and is never captured itself. A failed query gives -1, which no expected value
  // here equals.
  int64_t Count(const std::string& sql, const lib::pg::Args& args) {
    auto r = db_->Exec(lib::Context(), sql, args);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r->Int64(0, 0) : -1;
  }

  // Made first, so that every logger made after it writes into it.
  testing_support::LogCapture logs_;
  // Declared ahead of the database and service members, so it is destroyed after them and they see
  // one cipher for their whole life.
  AesOn aes_;
  std::shared_ptr<wrapper::prop::PropsImpl> props_ = std::make_shared<wrapper::prop::PropsImpl>();
  std::shared_ptr<testing_support::FakeClock> clock_ = std::make_shared<testing_support::FakeClock>();
  lib::db_hook::HookDriverPtr driver_ = lib::db_hook::NewHookDriver();
  lib::pg::DBPtr db_;
  data::cfgs::LocalConfigsPtr cfg_;
  Uploads up_;
  HookPasserImplPtr passer_;
  hook::HookEnginePtr engine_;
  DbHookServicePtr svc_;
  // One hook context is shared by all statements of a test, so rows or transaction state left
  // behind by one statement would show up in the next.
  lib::Context ctx_ = InitHookCtx(lib::Context());
  data::query::Query q_;
  data::query::Query qc_;

};


// Three writes become two upload entries: the assignment ua-1 points at nfc-1 and is merged with
// that card, while nfc-2 has no assignment and goes out alone. All of it arrives in a single
// callback call.
TEST_F(CaptureTest, OneTransactionUploadsOnceAtCommitAsCommitted) {
  auto held = Asset("ua-1", "nfc", "nfc-1");
  ASSERT_FALSE(q_.UserAsset.Create(held));  // no hook context: not captured
  CaptureOn();
  ASSERT_FALSE(qc_.Transaction([&](data::query::Query& tx) -> lib::Error {
    auto a = Card("nfc-1");
    if (auto err = tx.UserAssetNFC.Create(a)) return err;
    auto b = Card("nfc-2");
    if (auto err = tx.UserAssetNFC.Create(b)) return err;
    // The statement names only user_id, yet pairing ua-1 with nfc-1 needs the row's asset id. The
    // capture therefore has to find the full row and can't work from the written column alone.
    auto n = tx.UserAsset.Where(tx.UserAsset.UniqueID.Eq(std::string("ua-1"))).Update(tx.UserAsset.UserID,
                                                                                      std::string("user-2"));
    if (!n) return n.error();
    EXPECT_EQ(up_.Calls(), 0u) << "nothing before COMMIT";
    return {};
  }));
  ASSERT_EQ(up_.Calls(), 1u);
  ASSERT_EQ(up_.nfc.size(), 1u);
  const auto& items = up_.nfc[0];
  ASSERT_EQ(items.size(), 2u);
  // The assignment's entry first (it was met first), then the lone card.
  ASSERT_TRUE(items[0].Asset && items[0].AssetNfc);
  EXPECT_EQ(items[0].Asset->UserID, "user-2");
  EXPECT_EQ(items[0].AssetNfc->UniqueId, "nfc-1");
  EXPECT_EQ(items[0].AssetNfc->Token.Data, "tok-secret-nfc-1");
  ASSERT_TRUE(items[1].AssetNfc);
  EXPECT_FALSE(items[1].Asset);
  // Columns the database fills are as committed.
  for (const auto& it : items) {
    // Card never sets the display id, so the two can match only if the upload holds the row as the
    // database has it.
    EXPECT_EQ(it.AssetNfc->DisplayID, Count("SELECT display_id FROM user_asset_nfc WHERE unique_id = $1",
                                            {it.AssetNfc->UniqueId}));
    // The equality above would also pass with zero on both sides.
    EXPECT_GT(it.AssetNfc->DisplayID, 0);
    EXPECT_NE(it.AssetNfc->CreatedAt, dm::UserAssetNFC{}.CreatedAt);
  }
  EXPECT_NE(items[0].AssetNfc->DisplayID, items[1].AssetNfc->DisplayID);
  // COMMIT must take the hook context out of the transaction, or the next single statement on ctx_
  // would be collected and never uploaded.
  EXPECT_FALSE(GetHookCtx(ctx_)->IsInTx());
}

// Without a transaction each statement is its own unit: two inserts give two batches of one row.
// If the first card stayed in the hook context, the second batch would hold two.
TEST_F(CaptureTest, SingleStatementsUploadTheirOwnRowsAfterTheyRan) {
  CaptureOn();
  auto a = Card("nfc-a");
  ASSERT_FALSE(qc_.UserAssetNFC.Create(a));
  auto b = Card("nfc-b");
  ASSERT_FALSE(qc_.UserAssetNFC.Create(b));
  ASSERT_EQ(up_.nfc.size(), 2u);
  ASSERT_EQ(up_.nfc[0].size(), 1u);
  ASSERT_EQ(up_.nfc[1].size(), 1u);
  EXPECT_EQ(up_.nfc[0][0].AssetNfc->UniqueId, "nfc-a");
  EXPECT_EQ(up_.nfc[1][0].AssetNfc->UniqueId, "nfc-b");
  // The display id proves the statement had run when its rows went out.
  EXPECT_GT(up_.nfc[1][0].AssetNfc->DisplayID, up_.nfc[0][0].AssetNfc->DisplayID);

  // A failing statement uploads nothing, and the next one starts clean.
  const int64_t id = Count("SELECT id FROM user_asset_nfc WHERE unique_id = 'nfc-a'", {});
  // Reuses the id of nfc-a. The text parses and passes the interception, and the server then
  // refuses the row, so this covers a failure after capture has begun.
  EXPECT_TRUE(Exec(ctx_, "INSERT INTO user_asset_nfc (id, unique_id) VALUES ($1, $2)", {id, std::string("nfc-dup")}));
  EXPECT_EQ(up_.nfc.size(), 2u);
  EXPECT_FALSE(GetHookCtx(ctx_)->IsInTx());
  // A refused upload undoes its statement.
  up_.failNfc = true;
  auto c = Card("nfc-c");
  // The caller gets the callback's error text unchanged, though the INSERT itself had worked.
  EXPECT_EQ(qc_.UserAssetNFC.Create(c).Text(), "upload refused");
  EXPECT_EQ(Count("SELECT count(*) FROM user_asset_nfc WHERE unique_id = 'nfc-c'", {}), 0);
  up_.failNfc = false;
  auto d = Card("nfc-d");
  ASSERT_FALSE(qc_.UserAssetNFC.Create(d));
  // The refused batch was not recorded, so the list grows from 2 to 3. Its single row shows that
  // nfc-c was not carried over into the upload of nfc-d.
  ASSERT_EQ(up_.nfc.size(), 3u);
  ASSERT_EQ(up_.nfc[2].size(), 1u);
  EXPECT_EQ(up_.nfc[2][0].AssetNfc->UniqueId, "nfc-d");
}

// Collected rows must follow the fate of their transaction: a full rollback drops them all, and an
// undone save point drops just those collected inside it.
TEST_F(CaptureTest, RollbacksAndUndoneSavePointsUploadNothing) {
  CaptureOn();
  EXPECT_TRUE(qc_.Transaction([&](data::query::Query& tx) -> lib::Error {
    auto a = Card("nfc-gone");
    if (auto err = tx.UserAssetNFC.Create(a)) return err;
    return lib::NewError("roll back");
  }));
  EXPECT_EQ(up_.Calls(), 0u);
  ASSERT_FALSE(qc_.Transaction([&](data::query::Query& tx) -> lib::Error {
    auto kept = Card("nfc-kept");
    if (auto err = tx.UserAssetNFC.Create(kept)) return err;
    // A transaction inside a transaction is a save point. Its error is consumed by this check and
    // not returned, so the outer transaction still commits with nfc-kept.
    EXPECT_TRUE(tx.Transaction([&](data::query::Query& inner) -> lib::Error {
      auto undone = Card("nfc-undone");
      if (auto err = inner.UserAssetNFC.Create(undone)) return err;
      return lib::NewError("undo the save point");
    }));
    return {};
  }));
  ASSERT_EQ(up_.nfc.size(), 1u);
  ASSERT_EQ(up_.nfc[0].size(), 1u);
  EXPECT_EQ(up_.nfc[0][0].AssetNfc->UniqueId, "nfc-kept");
}

// The upload runs before the COMMIT takes effect, so its error can still stop the transaction.
// Afterwards the shared hook context has to be empty, which the second transaction proves by
// uploading one row and not two.
TEST_F(CaptureTest, RefusedUploadRefusesTheCommitAndTheNextStatementStartsClean) {
  CaptureOn();
  up_.failNfc = true;
  lib::Error err = qc_.Transaction([&](data::query::Query& tx) -> lib::Error {
    auto a = Card("nfc-refused");
    return tx.UserAssetNFC.Create(a);
  });
  EXPECT_EQ(err.Text(), "upload refused");
  // Counts the whole table, which works because this test has written no other card.
  EXPECT_EQ(Count("SELECT count(*) FROM user_asset_nfc", {}), 0);
  EXPECT_FALSE(GetHookCtx(ctx_)->IsInTx());
  up_.failNfc = false;
  ASSERT_FALSE(qc_.Transaction([&](data::query::Query& tx) -> lib::Error {
    auto b = Card("nfc-next");
    return tx.UserAssetNFC.Create(b);
  }));
  ASSERT_EQ(up_.nfc.size(), 1u);
  ASSERT_EQ(up_.nfc[0].size(), 1u);
  EXPECT_EQ(up_.nfc[0][0].AssetNfc->UniqueId, "nfc-next");
}

// One long sequence over shared lists: the indexes into up_.nfc and up_.pin count on every earlier
// step having uploaded exactly once. A step added in between shifts the ones after it.
TEST_F(CaptureTest, CredentialsArePairedWithTheirAssignments) {
  // Stored before capture: a card, a face, a PIN code held by an assignment,
  // and a visitor's card assignment.
  auto card = Card("nfc-x");
  ASSERT_FALSE(q_.UserAssetNFC.Create(card));
  dm::UserAssetFace storedFace;
  storedFace.UniqueID = "face-1";
  storedFace.Feature.Data = R"({"feature_me":"FEATURE-SECRET"})";
  storedFace.ResourcePath.Data = "faces/secret-path.jpg";
  storedFace.Token.Data = "face-token-secret";
  ASSERT_FALSE(q_.UserAssetFace.Create(storedFace));
  dm::UserAssetCommon pin2;
  pin2.UniqueID = "pin-2";
  pin2.Type = "pin_code";
  pin2.Value.Data = "2222";
  pin2.Token.Data = "pin-token-secret";
  ASSERT_FALSE(q_.UserAssetCommon.Create(pin2));
  // The held PIN code needs both rows stored: the later step touches only the assignment and
  // expects the PIN code row to be found through it.
  auto pinHeld = Asset("ua-pin2", "pin_code", "pin-2");
  ASSERT_FALSE(q_.UserAsset.Create(pinHeld));
  auto visitor = Asset("ua-v", "nfc", "nfc-v", "visitor-1");
  visitor.UserType = "VISITOR";
  // Two keys, so that the later update can show that just site_id is removed and the other one
  // stays.
  visitor.Metadata = *dm::Metadata::FromJSON(R"({"site_id":"s1","other":"kept"})");
  ASSERT_FALSE(q_.UserAsset.Create(visitor));
  auto doomed = Card("nfc-del");
  ASSERT_FALSE(q_.UserAssetNFC.Create(doomed));
  CaptureOn();

  // A card assigned by an assignment row alone: the assignment, no card row.
  auto assign = Asset("ua-x", "nfc", "nfc-x");
  // The card nfc-x is stored, but this statement didn't write it, and for cards the upload doesn't
  // fetch it. Faces, next, behave differently.
  ASSERT_FALSE(qc_.UserAsset.Create(assign));
  ASSERT_EQ(up_.nfc.size(), 1u);
  ASSERT_EQ(up_.nfc[0].size(), 1u);
  EXPECT_EQ(up_.nfc[0][0].Asset->UniqueID, "ua-x");
  EXPECT_FALSE(up_.nfc[0][0].AssetNfc);

  // Face assignments: completed with the stored face row, or left without one.
  ASSERT_FALSE(qc_.Transaction([&](data::query::Query& tx) -> lib::Error {
    // Neither face row is written here. face-1 was stored before capture and is looked up;
    // face-missing has no row, and its assignment must still go out rather than be dropped or fail
    // the COMMIT.
    auto f1 = Asset("ua-f1", "face", "face-1");
    if (auto err = tx.UserAsset.Create(f1)) return err;
    auto f2 = Asset("ua-f2", "face", "face-missing");
    return tx.UserAsset.Create(f2);
  }));
  ASSERT_EQ(up_.face.size(), 1u);
  ASSERT_EQ(up_.face[0].size(), 2u);
  ASSERT_TRUE(up_.face[0][0].AssetFace);
  EXPECT_EQ(up_.face[0][0].AssetFace->ResourcePath.Data, "faces/secret-path.jpg");
  EXPECT_FALSE(up_.face[0][1].AssetFace);
  EXPECT_EQ(up_.face[0][1].Asset->AssetId, "face-missing");

  // A PIN code created and assigned in one transaction goes out.
  ASSERT_EQ("", qc_.Transaction([&](data::query::Query& tx) -> lib::Error {
    dm::UserAssetCommon pin;
    pin.UniqueID = "pin-1";
    pin.Type = "pin_code";
    pin.Value.Data = "1234";
    pin.Token.Data = "pin-token-secret-1";
    if (auto err = tx.UserAssetCommon.Create(pin)) return err;
    auto held = Asset("ua-pin1", "pin_code", "pin-1", "user-9");
    return tx.UserAsset.Create(held);
  }).Text());
  ASSERT_EQ(up_.pin.size(), 1u);
  ASSERT_EQ(up_.pin[0].size(), 1u);
  EXPECT_EQ(up_.pin[0][0].UniqueID, "pin-1");
  EXPECT_EQ(up_.pin[0][0].Value.Data, "1234");
  // PIN codes go out as one flat record: the value comes from the credential row, and the user,
  // user type and assignment id from ua-pin1, joined over the asset id pin-1.
  EXPECT_EQ(up_.pin[0][0].UserID, "user-9");
  EXPECT_EQ(up_.pin[0][0].UserType, "USER");
  EXPECT_EQ(up_.pin[0][0].UserAssetUniqueID, "ua-pin1");
  EXPECT_FALSE(up_.pin[0][0].DeletedAt);

  // A card moved from a visitor to a user: the expression is applied as committed.
  ASSERT_FALSE(Exec(ctx_, "UPDATE user_asset SET user_type = $1, user_id = $2, metadata = metadata - 'site_id' "
                          "WHERE unique_id = $3",
                    {std::string("USER"), std::string("user-1"), std::string("ua-v")}));
  ASSERT_EQ(up_.nfc.size(), 2u);
  ASSERT_EQ(up_.nfc[1].size(), 1u);
  EXPECT_EQ(up_.nfc[1][0].Asset->UserType, "USER");
  EXPECT_EQ(up_.nfc[1][0].Asset->Metadata.GetSiteID(), "");
  EXPECT_NE(up_.nfc[1][0].Asset->Metadata.JSON().find("kept"), std::string::npos);

  // An assignment soft-deleted by UPDATE: its PIN code goes out deleted, at the assignment's time.
  const lib::pg::Timestamp gone(std::chrono::seconds(1710000000));
  // The statement touches user_asset only, and the row of pin-2 keeps its empty deletion time. The
  // upload has to take the time from the assignment, or the receiver would keep a PIN code nobody
  // holds.
  ASSERT_FALSE(Exec(ctx_, "UPDATE user_asset SET deleted_at = $1 WHERE unique_id = $2", {gone, std::string("ua-pin2")}));
  ASSERT_EQ(up_.pin.size(), 2u);
  ASSERT_EQ(up_.pin[1].size(), 1u);
  EXPECT_EQ(up_.pin[1][0].UniqueID, "pin-2");
  EXPECT_EQ(up_.pin[1][0].DeletedAt, std::optional<lib::pg::Timestamp>(gone));

  // A row removed for good goes out deleted, at the statement's time.
  ASSERT_TRUE(qc_.UserAssetNFC.Unscoped().Where(qc_.UserAssetNFC.UniqueId.Eq(std::string("nfc-del"))).Delete());
  ASSERT_EQ(up_.nfc.size(), 3u);
  ASSERT_EQ(up_.nfc[2].size(), 1u);
  ASSERT_TRUE(up_.nfc[2][0].AssetNfc);
  EXPECT_EQ(up_.nfc[2][0].AssetNfc->UniqueId, "nfc-del");
  // The clock is cut to microseconds, the resolution of a PostgreSQL timestamp; a finer value
  // would not compare equal.
  EXPECT_EQ(up_.nfc[2][0].AssetNfc->DeletedAt,
            std::optional<lib::pg::Timestamp>(std::chrono::time_point_cast<std::chrono::microseconds>(clock_->Now())));
  EXPECT_EQ(up_.nfc[2][0].AssetNfc->Token.Data, "tok-secret-nfc-del");

  // A pass row's bundle token goes out as the cloud sent it.
  dm::UserAssetKeyvane pass;
  pass.UniqueID = "pass-1";
  pass.UserId = "user-1";
  pass.Status = "ACTIVE";
  pass.CardName.Data = "Card";
  dm::Bundle b;
  b.BundleId = "b1";
  b.AccessToken = "access-secret";
  pass.Bundles = dm::Bundles({b});
  ASSERT_FALSE(qc_.UserAssetKeyvane.Create(pass));
  ASSERT_EQ(up_.keyvane.size(), 1u);
  ASSERT_EQ(up_.keyvane[0].size(), 1u);
  ASSERT_EQ(up_.keyvane[0][0].Keyvane->Bundles.size(), 1u);
  EXPECT_EQ(up_.keyvane[0][0].Keyvane->Bundles.items()[0].AccessToken, "access-secret");

  // Bluetooth keys are not captured.
  const size_t before = up_.Calls();
  auto bt = Asset("ua-bt", "user_bt", "bt-1");
  ASSERT_FALSE(qc_.UserAsset.Create(bt));
  EXPECT_EQ(up_.Calls(), before);

  // A refused upload of secret rows: the log names ids only.
  up_.failNfc = true;
  auto refused = Card("nfc-refused");
  // Provokes the error path, whose log line is the likeliest place for row contents to slip out.
  EXPECT_TRUE(qc_.UserAssetNFC.Create(refused));
  EXPECT_TRUE(logs_.Has("execute hook action failed upload refused"));
  // The number and ids of rows may be logged, their contents may not. These lines also prove that
  // the capture did log, so the search below doesn't pass on an empty log.
  EXPECT_TRUE(logs_.Has("user-assets create hook ctx: " + GetHookCtx(ctx_)->Id() + " [ua-x]"));
  EXPECT_TRUE(logs_.Has("uploadUserRadidiTask faceDataList: 2 [face-1 face-missing]"));
  for (const auto& line : logs_.Messages()) {
    // Fragments instead of whole values: "tok-secret" matches the token of every card,
    // "pin-token-secret" those of both PIN codes. "1234" and "2222" are the PIN codes themselves.
    for (const char* secret : {"tok-secret", "plain-secret", "FEATURE-SECRET", "secret-path", "face-token-secret",
                               "pin-token-secret", "access-secret", "1234", "2222"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

// Takes away one condition at a time: first the mode flag, then the hook context, and last the
// context is there with a mode on but is disabled.
TEST_F(CaptureTest, WithoutAnEnabledHookContextOrAModeNothingIsCaptured) {
  auto a = Card("nfc-off");
  ASSERT_FALSE(qc_.UserAssetNFC.Create(a));  // no mode flag
  CaptureOn();
  auto b = Card("nfc-plain");
  ASSERT_FALSE(q_.UserAssetNFC.Create(b));  // no hook context
  const lib::Context disabled = pkg::db_hook_helper::DisableHook(lib::Context());
  ASSERT_FALSE(q_.WithContext(disabled).Transaction([&](data::query::Query& tx) -> lib::Error {
    auto c = Card("nfc-disabled");
    return tx.UserAssetNFC.Create(c);
  }));
  EXPECT_EQ(up_.Calls(), 0u);
  // Stronger than an empty upload list: the capture must not even have begun for these statements.
  EXPECT_FALSE(logs_.Has("hook tx init"));
}

// Follows the flags through their two homes, the memory of the mode state and the stored
// configuration, and then shows which service's callbacks a shared driver uses.
TEST_F(CaptureTest, ServiceStatesAndOneInterceptionPerDriver) {
  // The stored flag is what GetPavixState reads; the setters store theirs.
  EXPECT_EQ(Flag(svc_->GetPavixState(ctx_)), std::optional<bool>(false));
  ASSERT_FALSE(svc_->UpdatePavixState(ctx_, true));
  ASSERT_FALSE(svc_->UpdateVyrneState(ctx_, true));
  EXPECT_EQ(*cfg_->GetBool(ctx_, "pavix-setup"), std::optional<bool>(true));
  EXPECT_EQ(*cfg_->GetBool(ctx_, "vyrne-setup"), std::optional<bool>(true));
  EXPECT_TRUE(passer_->getNexilPavixStatus());
  EXPECT_TRUE(passer_->GetVyrnePavixStatus());
  // Writes the store behind the mode state's back. GetPavixState now says false while the flag in
  // memory is still on, and that one keeps capture going for nfc-once below.
  ASSERT_FALSE(cfg_->SetBool(ctx_, "pavix-setup", false));
  EXPECT_EQ(Flag(svc_->GetPavixState(ctx_)), std::optional<bool>(false));
  ASSERT_FALSE(svc_->UpdateVyrneState(ctx_, false));

  // A second service over the same driver adds no interception of its own.
  Uploads second;
  // engine2 never sees a statement: the driver already has its interception, which leads to the
  // first engine and the callbacks in up_.
  auto engine2 = hook::NewHookEngine(HookPasser(passer_), NewGormQuery(db_));
  auto svc2 = NewDbHookService(driver_, engine2, passer_, second.Plugin(passer_),
                               lib::db_hook::postgres_parser::NewPostgresParser());
  auto a = Card("nfc-once");
  ASSERT_FALSE(qc_.UserAssetNFC.Create(a));
  EXPECT_EQ(up_.nfc.size(), 1u);
  EXPECT_EQ(second.Calls(), 0u);
  // SetHookPlugin replaces the callbacks for later tasks.
  svc_->SetHookPlugin(second.Plugin(passer_));
  auto b = Card("nfc-second");
  ASSERT_FALSE(qc_.UserAssetNFC.Create(b));
  EXPECT_EQ(up_.nfc.size(), 1u);
  EXPECT_EQ(second.nfc.size(), 1u);

  // A text the parser cannot read is refused, capture on or off, before the server sees it.
  for (bool on : {true, false}) {
    // With both modes off in the second round, the refusal can't come from the capture; parsing
    // happens for every statement.
    ASSERT_FALSE(svc_->UpdatePavixState(ctx_, on));
    ASSERT_FALSE(svc_->UpdateVyrneState(ctx_, false));
    auto r = db_->Exec(lib::Context(), "SELEC 1 FROM", {});
    ASSERT_FALSE(r);
    // A message from the server would carry "ERROR:", so its absence shows that the text was
    // stopped before it was sent.
    EXPECT_EQ(r.error().Text().find("ERROR:"), std::string::npos) << r.error().Text();
  }
}

// Each callback reaches its namesake operation of the plugin, once.
TEST(CreateHookPluginTest, EachCallbackReachesItsNamesake) {
  // Notes the name of each operation called. PIN codes and licenses share one data type, so
  // swapping these two callbacks would compile and only a check like this finds it.
  struct Named final : PavixHookPlugin {
    std::vector<std::string> called;
    lib::Error Note(const char* op) {
      called.push_back(op);
      return {};
    }
    lib::Error UploadUserFaceRadidi(const lib::Context&, const std::vector<db_hook_bo::UserFaceRadidiData>&) override {
      return Note("face");
    }
    lib::Error UploadUserFingerprintRadidi(const lib::Context&,
                                           const std::vector<db_hook_bo::UserFingerprintRadidiData>&) override {
      return Note("fingerprint");
    }
    lib::Error UploadUserLicenseRadidi(const lib::Context&,
                                       const std::vector<db_hook_bo::UserAssetCommonData>&) override {
      return Note("license");
    }
    lib::Error UploadUserNfcRadidi(const lib::Context&, const std::vector<db_hook_bo::UserNfcRadidiData>&) override {
      return Note("nfc");
    }
    lib::Error UploadUserPinCodeRadidi(const lib::Context&,
                                       const std::vector<db_hook_bo::UserAssetCommonData>&) override {
      return Note("pin");
    }
    lib::Error UploadUserQrCodeRadidi(const lib::Context&,
                                      const std::vector<db_hook_bo::UserQrCodeRadidiData>&) override {
      return Note("qr");
    }
    lib::Error UploadUserKeyvaneRadidi(const lib::Context&, const std::vector<db_hook_bo::UserKeyvaneData>&) override {
      return Note("keyvane");
    }
  };
  auto plugin = std::make_shared<Named>();
  bool guarded = false;
  // A guard that allows everything and notes that it ran, to show that the one passed in is the
  // one stored in the set.
  auto set = CreateHookPlugin(plugin, [&](const lib::Context& c) {
    guarded = true;
    return std::make_pair(c, true);
  });
  const lib::Context ctx;
  const std::vector<std::pair<std::string, std::function<lib::Error()>>> cases = {
      {"nfc", [&] { return set.UploadRadidiNfcCallback(ctx, {}); }},
      {"face", [&] { return set.UploadRadidiFaceCallback(ctx, {}); }},
      {"pin", [&] { return set.UploadRadidiPinCodeCallback(ctx, {}); }},
      {"license", [&] { return set.UploadRadidiLicenseCallback(ctx, {}); }},
      {"qr", [&] { return set.UploadRadidiQrCodeCallback(ctx, {}); }},
      {"keyvane", [&] { return set.UploadRadidiKeyvaneCallback(ctx, {}); }},
      {"fingerprint", [&] { return set.UploadRadidiFingerprintCallback(ctx, {}); }},
  };
  for (const auto& [op, call] : cases) {
    // Cleared before each case, so the comparison with a one-element list catches a call that is
    // missing, doubled or sent to another operation.
    plugin->called.clear();
    EXPECT_FALSE(call()) << op;
    EXPECT_EQ(plugin->called, std::vector<std::string>{op});
  }
  EXPECT_TRUE(set.HookGuard(ctx).second);
  EXPECT_TRUE(guarded);
}

}  // namespace
}  // namespace service::db_hook_service
