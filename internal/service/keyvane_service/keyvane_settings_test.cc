// The settings exchange with the pass cloud, the reset and the emptying of
// the pass table, the reader keys, and the audit entries of the system log.
#include <chrono>
#include <thread>

#include "internal/pkg/crypto/crypto.h"
#include "internal/service/keyvane_service/keyvane_sync_fixture.h"

namespace service::keyvane_service::sync_test {
namespace {

namespace icbo = model::bo::identity_cloud_bo;

// The arguments the cloud client was last handed for the operation.
std::string LastArgs(const testing_support::FakeIdentityCloudService& cloud, const std::string& op) {
  // The calls are walked to the end, so the latest match wins; an operation that was never called
  // gives an empty string.
  std::string out;
  for (const auto& c : cloud.Calls())
    if (c.op == op) out = c.args;
  return out;
}

// ---- the settings exchange

TEST_F(KeyvaneSyncTest, UpdateBaseSettingSendsWhatItCouldRead) {
  // One row is one run of UpdateBaseSetting: the first fields set up the surroundings, the rest
  // say what must have reached the cloud and what must be remembered afterwards.
  struct Case {
    const char* name;
    std::string instance;
    bool directoryDown;
    std::string hostname;
    bool sent;
    std::string quantity;  // in the request; empty: left out
    std::string consoleName;
    int64_t told;  // "active_user_num" after the run (5 before)
  };
  const Case cases[] = {
      {"enrolled", "inst-1", false, "console-1", true, "7", "console-1", 7},
      {"not enrolled: nothing sent, the count kept", "", false, "console-1", false, "", "", 5},
      {"directory down: no quantity, 0 remembered", "inst-1", true, "console-1", true, "", "console-1", 0},
      {"no organisation name: no console name", "inst-1", false, "", true, "7", "", 7},
  };
  // Only one of the four keys is set. The others go out empty, which must not keep the request
  // from being sent.
  Set("apple_nfc_secure_key_00", std::string("s0"));
  Set("console_country", std::string("TW"));
  auto svc = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Set("access_instance_id", c.instance);
    // Put back to 5 before each run, so that 5 afterwards means nothing was stored, while 7 and 0
    // can only come from the run itself.
    ASSERT_FALSE(cfg_->SetInt64(ctx_, "active_user_num", 5));
    if (c.directoryDown)
      tovel_.Peer().AnswerError("user_getDifferentStatusUserNum", -32000, "down");
    else
      tovel_.Peer().Answer("user_getDifferentStatusUserNum", R"({"active":7})");
    host_->SetHostname(c.hostname);
    // The fake counts calls over the whole test, so each case compares with the count taken just
    // before it.
    const size_t before = cloud_->Count("UpdateBillingSetting");
    EXPECT_FALSE(svc->UpdateBaseSetting(ctx_));
    ASSERT_EQ(cloud_->Count("UpdateBillingSetting"), before + (c.sent ? 1 : 0));
    EXPECT_EQ(cfg_->GetDefInt64(ctx_, "active_user_num", -1).value, c.told);
    if (!c.sent) continue;
    // The request is read back from the recorded arguments, so the checks see what was serialized,
    // including which optional fields were left out.
    icbo::UpdateBillingSettingRequest req;
    ASSERT_FALSE(lib::records::UnmarshalValue(LastArgs(*cloud_, "UpdateBillingSetting"), req));
    EXPECT_EQ(req.AccessInstanceId, "inst-1");
    EXPECT_EQ(req.UserQuantity.value_or(""), c.quantity);
    // value_or("") above gives the same text for a missing and an empty quantity; this check tells
    // them apart and demands that the field is absent when the directory is down.
    EXPECT_EQ(req.UserQuantity.has_value(), !c.quantity.empty());
    EXPECT_EQ(req.ConsoleName, c.consoleName);
    EXPECT_EQ(req.ConsoleCountry, "TW");
    // The keys travel encrypted, so they are opened with the same properties the service used. The
    // round trip proves that the stored "s0" arrived in its own field.
    auto keys = pkg::crypto::DecryptWalletNfcKey(req.WalletNfcKey, props_.get());
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->AppleNfcSecureKey00, "s0");
  }
  // A refused send keeps the count.
  Set("access_instance_id", std::string("inst-1"));
  ASSERT_FALSE(cfg_->SetInt64(ctx_, "active_user_num", 5));
  cloud_->Fail("UpdateBillingSetting", lib::NewError("refused"));
  EXPECT_TRUE(svc->UpdateBaseSetting(ctx_));
  EXPECT_EQ(cfg_->GetDefInt64(ctx_, "active_user_num", -1).value, 5);
}

// The first push has empty terminal values, an empty Google key and the stored version 3. Only the
// key differs from the store, so it alone turns the result to true, and "G1" is replaced by the
// empty text while "T1" and "TT1" stay.
TEST_F(KeyvaneSyncTest, IncrementalBaseSettingUpdateKeepsEmptyTerminalValues) {
  Set("apple_nfc_tci", std::string("T1"));
  Set("apple_nfc_terminal_type", std::string("TT1"));
  Set("google_pass_auth_key", std::string("G1"));
  ASSERT_FALSE(cfg_->SetInt64(ctx_, "google_pass_auth_key_version", 3));
  auto svc = Make();
  icbo::BillingSetting pushed;
  pushed.GooglePassAuthKeyVersion = 3;
  auto changed = svc->IncrementalBaseSettingUpdate(pushed);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(Get("apple_nfc_tci"), "T1");
  EXPECT_EQ(Get("apple_nfc_terminal_type"), "TT1");
  EXPECT_EQ(Get("google_pass_auth_key"), "");
  // The same push a second time: the stored key is now empty as well, nothing differs, and the
  // answer must be false. Without this, every repeated push would count as a change.
  changed = svc->IncrementalBaseSettingUpdate(pushed);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  // Now a terminal value and the version differ. TerminalType is still empty, so of the two
  // terminal values only the tci is replaced.
  pushed.Tci = "T2";
  pushed.GooglePassAuthKeyVersion = 4;
  changed = svc->IncrementalBaseSettingUpdate(pushed);
  EXPECT_TRUE(changed && *changed);
  EXPECT_EQ(Get("apple_nfc_tci"), "T2");
  EXPECT_EQ(cfg_->GetDefInt64(ctx_, "google_pass_auth_key_version", 0).value, 4);
}

// Three calls that build on each other: the first starts from the fixture's "inst-1" and leaves
// keys behind, the second empties the id, and the third relies on that empty id.
TEST_F(KeyvaneSyncTest, InitBaseSettingByCloudForcesOnlyWithTheFlag) {
  icbo::WalletNfcKey keys;
  keys.AppleNfcSecureKey00 = "cs0";
  keys.AppleNfcSecureKey01 = "cs1";
  keys.AppleNfcExpressKey00 = "ce0";
  keys.AppleNfcExpressKey01 = "ce1";
  auto wallet = pkg::crypto::EncryptWalletNfcKey(&keys, props_.get());
  ASSERT_TRUE(wallet);
  auto svc = Make();

  // Without the flag another cloud id is not taken, the keys are.
  cloud_->billing.AccessInstanceId = "inst-2";
  cloud_->billing.WalletNfcKey = *wallet;
  cloud_->billing.Tci = "T9";
  cloud_->billing.TerminalType = "TT9";
  EXPECT_FALSE(svc->InitBaseSettingByCloud(ctx_, false));
  EXPECT_EQ(Get("access_instance_id"), "inst-1");
  EXPECT_EQ(Get("apple_nfc_secure_key_01"), "cs1");
  EXPECT_EQ(Get("apple_nfc_express_key_00"), "ce0");
  EXPECT_EQ(Get("apple_nfc_tci"), "T9");
  EXPECT_EQ(Get("apple_nfc_terminal_type"), "TT9");

  // With the flag and no cloud id: the empty id is stored, the keys skipped.
  cloud_->billing.AccessInstanceId = "";
  // One key differs from the set stored by the first call. If the service went on to the keys
  // despite the empty cloud id, "other" would show up in place of "cs1".
  keys.AppleNfcSecureKey01 = "other";
  cloud_->billing.WalletNfcKey = *pkg::crypto::EncryptWalletNfcKey(&keys, props_.get());
  EXPECT_FALSE(svc->InitBaseSettingByCloud(ctx_, true));
  EXPECT_EQ(Get("access_instance_id"), "");
  EXPECT_EQ(Get("apple_nfc_secure_key_01"), "cs1");
  EXPECT_TRUE(capture_.Has("Force replaced access instance id from inst-1 to "));

  // Not enrolled now: the cloud is not asked.
  const size_t asked = cloud_->Count("FetchConsoleBasicSetting");
  EXPECT_FALSE(svc->InitBaseSettingByCloud(ctx_, true));
  EXPECT_EQ(cloud_->Count("FetchConsoleBasicSetting"), asked);
}

// The list follows the order in which ClearKeyvaneEnv writes, because the first part of the test
// needs to know which setting the failing write belongs to.
TEST_F(KeyvaneSyncTest, ClearKeyvaneEnvTriesEveryWriteAndReturnsTheFirstFailure) {
  const Strings cleared = {"access_instance_id",       "apple_nfc_tci",           "apple_nfc_terminal_type",
                           "apple_nfc_express_key_00", "apple_nfc_secure_key_00", "apple_nfc_express_key_01",
                           "apple_nfc_secure_key_01"};
  // Every setting starts with a value of its own, so one that was skipped shows up as its old
  // text.
  for (const auto& k : cleared) Set(k, "v-" + k);
  Set("google_pass_auth_key", std::string("G1"));
  Set("console_country", std::string("TW"));
  ASSERT_FALSE(cfg_->SetInt64(ctx_, "google_pass_auth_key_version", 3));
  auto svc = Make();

  seam_->Arm("", 0, "leveldb");  // the first settings write fails
  EXPECT_TRUE(svc->ClearKeyvaneEnv());
  EXPECT_EQ(Get("access_instance_id"), "v-access_instance_id");
  // Starts at 1, as entry 0 is the setting whose write failed. All the later ones must be empty,
  // which shows that the error did not end the loop.
  for (size_t i = 1; i < cleared.size(); ++i) EXPECT_EQ(Get(cleared[i]), "") << cleared[i];
  // The default of -1 tells a stored 0 from a version that is missing.
  EXPECT_EQ(cfg_->GetDefInt64(ctx_, "google_pass_auth_key_version", -1).value, 0);

  // The second run meets no failure and also clears the id left over from the first, so the reset
  // can simply be repeated.
  EXPECT_FALSE(svc->ClearKeyvaneEnv());
  for (const auto& k : cleared) EXPECT_EQ(Get(k), "") << k;
  // These two are outside the reset and must keep their values.
  EXPECT_EQ(Get("google_pass_auth_key"), "G1");
  EXPECT_EQ(Get("console_country"), "TW");
}

TEST_F(KeyvaneSyncTest, ClearingThePassTable) {
  auto svc = Make();
  EXPECT_FALSE(svc->ClearAllAppleWallet(ctx_));  // an empty table

  // Four rows covering the cases that matter: a live pass, one marked as deleted, and two without
  // a unique id, one of which has a status truncateKeyvaneData does not list.
  auto seed = [&] {
    ClearPasses();
    Store({Card("p1")});
    Store({Card("p2")}, true);
    Store({Card(""), Card("", "OTHER")});
  };
  seed();
  EXPECT_FALSE(svc->ClearAllAppleWallet(ctx_));
  // Plain SQL counts every row in the table, including those marked as deleted, which a scoped
  // query would hide.
  auto all = db_->Exec(ctx_, "SELECT status FROM user_radidi_keyvane ORDER BY status");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Rows(), 2);  // the rows without unique id stay, deleted ones go

  // The import's emptying runs in the import's transaction: a failure undoes both steps.
  seed();
  // The 1 lets the first DELETE through and fails the second. All four rows must then still be
  // there, although the first step had already removed p1 and p2 inside the transaction.
  seam_->Arm("DELETE", 1);
  EXPECT_TRUE(q_.TransactionWithContext(ctx_, [&](data::query::Query& tx) { return truncateKeyvaneData(ctx_, tx); }));
  all = db_->Exec(ctx_, "SELECT id FROM user_radidi_keyvane");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Rows(), 4);
  // Without a failure, p1 and p2 go by unique id and one of the other two by its status. Only the
  // row with the unlisted status "OTHER" is left.
  EXPECT_FALSE(q_.TransactionWithContext(ctx_, [&](data::query::Query& tx) { return truncateKeyvaneData(ctx_, tx); }));
  all = db_->Exec(ctx_, "SELECT status FROM user_radidi_keyvane");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->Rows(), 1);
  EXPECT_EQ(all->Text(0, 0), "OTHER");
}

// ---- the reader keys

bool LowerHex32(const std::string& s) {
  // 32 hex digits stand for 16 bytes. Uppercase digits fail the check too.
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Two halves: with all four keys present InitKeyvaneKeys must neither write nor log, and with one
// key emptied it must create just that one.
TEST_F(KeyvaneSyncTest, InitKeyvaneKeysCreatesOnlyMissingKeys) {
  const Strings four = {"apple_nfc_express_key_00", "apple_nfc_secure_key_00", "apple_nfc_express_key_01",
                        "apple_nfc_secure_key_01"};
  for (const auto& k : four) Set(k, "v-" + k);
  auto svc = Make();
  // The start caches the console's serial number on a thread of its own: a
  // write of its own, not the key init's.
  for (int i = 0; i < 500 && Get("console_serialno") != "SN-1"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(Get("console_serialno"), "SN-1");
  // Background work has to be finished before the log and the write list are emptied, or its
  // traces would be taken for those of the key init.
  svc->Drain();
  capture_.Clear();
  seam_->TakeWrites();
  EXPECT_FALSE(svc->InitKeyvaneKeys(ctx_));
  EXPECT_EQ(seam_->TakeWrites(), Strings{});
  // The service's own lines only: the database layer may note a slow statement on a loaded machine.
  Strings own;
  for (const auto& line : capture_.Lines())
    if (line.logger == "keyvane-service/keyvane") own.push_back(line.message);
  EXPECT_EQ(own, Strings{});
  for (const auto& k : four) EXPECT_EQ(Get(k), "v-" + k);

  Set("apple_nfc_secure_key_01", std::string(""));
  // Set is itself a write and would be counted below, so the list is emptied once more.
  seam_->TakeWrites();
  EXPECT_FALSE(svc->InitKeyvaneKeys(ctx_));
  EXPECT_EQ(seam_->TakeWrites().size(), 1u);  // a stored key shows as a write
  // Only the first three are compared; the fourth entry is the key that was emptied and now holds
  // a new value.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Get(four[i]), "v-" + four[i]);
  EXPECT_TRUE(LowerHex32(Get("apple_nfc_secure_key_01"))) << Get("apple_nfc_secure_key_01");
  // The two counts belong together: one "generate" line in all, and that line names the missing
  // key, so no other key was generated.
  EXPECT_EQ(capture_.Count("generate"), 1u);
  EXPECT_EQ(capture_.Count("generate AppleNfcSecureKey01..."), 1u);
}

// The first draw succeeds and the second fails, yet not even the first key may be stored. That
// holds only if all keys are drawn before any is written; storing each at once would leave a
// partial set.
TEST_F(KeyvaneSyncTest, AFailingRandomSourceStoresNoKey) {
  int draws = 0;
  random_ = [&draws](size_t n) -> lib::Result<std::vector<uint8_t>> {
    if (++draws == 2) return lib::Fail(lib::NewError("no entropy"));
    return std::vector<uint8_t>(n, 0xab);
  };
  auto svc = Make();
  EXPECT_TRUE(svc->InitKeyvaneKeys(ctx_));
  // Exactly two draws: the init stops at the failure and asks for no further bytes.
  EXPECT_EQ(draws, 2);
  for (const char* k : {"apple_nfc_express_key_00", "apple_nfc_secure_key_00", "apple_nfc_express_key_01",
                        "apple_nfc_secure_key_01"})
    EXPECT_EQ(Get(k), "<unset>") << k;
  // The function refers to the local counter, so it is dropped before the counter goes out of
  // scope.
  random_ = {};
}

// Covers reading and updating the key set, the express flag, decryption of cloud text, and finally
// that no key value has reached the log.
TEST_F(KeyvaneSyncTest, KeySetReadsAndUpdates) {
  auto svc = Make();
  EXPECT_TRUE(svc->IsExpressMode());
  auto fresh = svc->GetKeyvaneKeys();
  ASSERT_TRUE(fresh);
  // With nothing stored, express mode defaults to on and the empty fields are left out of the JSON
  // entirely.
  EXPECT_EQ(*lib::records::MarshalValue(*fresh), R"({"express_mode":true})");

  Set("apple_nfc_tci", std::string("TCI-VALUE-1"));
  ASSERT_FALSE(cfg_->SetInt64(ctx_, "google_pass_auth_key_version", 3));
  // Only two keys are given. Empty texts and a version of 0 count as "not given", so the tci and
  // version 3 stored above must survive the update.
  spec::models::KeyvaneKeys given;
  given.AppleNfcExpressKey00 = "EXPRESS-KEY-0";
  given.GooglePassAuthKey = "GOOGLE-KEY-2";
  given.ExpressMode = false;  // not applied here
  auto updated = svc->UpdateKeyvaneKeys(ctx_, given);
  ASSERT_TRUE(updated);
  // The outer check covers the error, this one the value inside, which is dereferenced in the
  // lines below.
  ASSERT_TRUE(*updated);
  EXPECT_EQ((*updated)->AppleNfcExpressKey00, "EXPRESS-KEY-0");
  EXPECT_EQ((*updated)->AppleNfcTci, "TCI-VALUE-1");  // an empty text clears nothing
  EXPECT_EQ((*updated)->GooglePassAuthKeyVersion, 3);  // nor does version 0
  EXPECT_EQ((*updated)->GooglePassAuthKey, "GOOGLE-KEY-2");
  EXPECT_TRUE((*updated)->ExpressMode);

  Set("express_mode", false);
  EXPECT_FALSE(svc->IsExpressMode());
  auto off = svc->GetKeyvaneKeys();
  ASSERT_TRUE(off);
  // A false flag is left out of the JSON like an empty text, so a reader has to take a missing
  // express_mode as off.
  EXPECT_EQ(lib::records::MarshalValue(*off)->find("express_mode"), std::string::npos);

  auto plain = svc->DecryptByAes(cloud_->Encrypt("secret text"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "secret text");
  EXPECT_FALSE(svc->DecryptByAes("not-base64!"));
  // Goes through every captured message, so a key value written by any of the calls above fails
  // the test.
  for (const auto& m : capture_.Messages())
    for (const char* secret : {"EXPRESS-KEY-0", "GOOGLE-KEY-2", "TCI-VALUE-1"}) EXPECT_EQ(m.find(secret), std::string::npos) << m;
}

// ---- the audit entries

TEST_F(KeyvaneSyncTest, AuditEntriesOfACloudList) {
  // An expected entry reads action, insight action, insight group and targets, separated by bars;
  // without an insight the two middle parts are empty, hence "|||". A target is type:id:name, and
  // a bundle adds its device type number and wallet kind, as in "iPhone:1:apple_pass".
  const std::string pass = "wallet_nfc:p1:Card p1";
  const std::string user = "user:u1:Name u1";
  const std::string phone = "bundle:dev-b1:iPhone:1:apple_pass";
  // Builds pass p1 held by u1. The pass status and the holder's status are set separately because
  // the entries depend on both.
  auto stored = [&](const std::string& status, const std::string& userStatus, std::vector<Bundle> bundles = {}) {
    Cloud c = Card("p1", status, "u1");
    c.UserStatus = userStatus;
    c.Bundles = std::move(bundles);
    return c;
  };
  // Disabled before the holder is unlinked, so it must not get a delete entry.
  Bundle disabled = Bndl("b2", "t", "DISABLED");
  // Type 20 is shown as an Android phone followed by its own name, and its wallet kind becomes
  // google_pass.
  Bundle droid = Bndl("b1", "t");
  droid.DeviceType = 20;
  droid.DeviceName = "Pixel";
  Bundle odd = Bndl("b1", "t");
  odd.DeviceType = 7;
  // The state after the removal. Its reason must come through as the last target of the entry.
  Bundle gone = Bndl("b1", "t", "DISABLED");
  gone.Reason = "removed";
  Bundle held = Bndl("b1", "t");  // the stored bundle names its own user
  held.UserId = "u2";
  struct Case {
    const char* name;
    std::vector<Cloud> before, after;
    // Compared as a whole, so the order of the entries counts and an empty list means that nothing
    // may be logged.
    Strings want;
  };
  // The pass status alone does not decide. ACTIVE to SUSPENDED is silent while the holder is
  // active and logged once the holder is deactivated. An unlinked holder counts as a move to
  // DISABLED even if the pass still says SUSPENDED, and each bundle that was live gets a delete
  // entry: of b1 and the disabled b2, only b1. A disabled bundle is put down to the user only if
  // the pass status did not change in the same update.
  const Case cases[] = {
      {"ACTIVE to SUSPENDED, holder active: no entry",
       {stored("ACTIVE", "ACTIVE")},
       {stored("SUSPENDED", "ACTIVE")},
       {}},
      {"ACTIVE to SUSPENDED, holder deactivated: insight",
       {stored("ACTIVE", "ACTIVE")},
       {stored("SUSPENDED", "DEACTIVATED")},
       {"access.pass.status.active_to_suspended|access.insights.pass.status.active_to_suspended|pass_insights|" +
        pass + "," + user + ",from_status::ACTIVE,to_status::SUSPENDED"}},
      {"INACTIVE to PENDING: no insight",
       {stored("INACTIVE", "")},
       {stored("PENDING", "")},
       {"access.pass.status.inactive_to_pending|||" + pass + "," + user + ",from_status::INACTIVE,to_status::PENDING"}},
      {"holder unlinked, SUSPENDED stays: disabled entry and a delete per live bundle",
       {stored("SUSPENDED", "DEACTIVATED", {Bndl("b1", "t"), disabled})},
       {stored("SUSPENDED", "UNLINK", {Bndl("b1", "t", "SUSPENDED")})},
       {"access.pass.status.suspended_to_disabled|access.insights.pass.status.suspended_to_disabled|pass_insights|" +
            pass + "," + user + ",from_status::SUSPENDED,to_status::DISABLED",
        "access.bundle.delete|access.insights.bundle.delete|pass_insights|" + pass + "," + phone + "," + user}},
      {"already DISABLED, holder unlinked: bundle deletes only",
       {stored("DISABLED", "ACTIVE", {Bndl("b1", "t")})},
       {stored("DISABLED", "UNLINK")},
       {"access.bundle.delete|access.insights.bundle.delete|pass_insights|" + pass + "," + phone + "," + user}},
      {"a new SUSPENDED bundle: nothing; a new ACTIVE one: the bundle first",
       {stored("ACTIVE", "ACTIVE")},
       {stored("ACTIVE", "ACTIVE", {Bndl("b9", "t", "SUSPENDED"), Bndl("b1", "t")})},
       {"access.bundle.active_by_user|access.insights.bundle.active_by_user|pass_insights|" + phone + "," + user + "," +
        pass}},
      {"device names: Android phone with its name, an unknown type",
       {stored("ACTIVE", "ACTIVE")},
       {stored("ACTIVE", "ACTIVE", {droid}), stored("ACTIVE", "ACTIVE", {odd})},
       {"access.bundle.active_by_user|access.insights.bundle.active_by_user|pass_insights|"
        "bundle:dev-b1:Android Phone Pixel:20:google_pass," +
            user + "," + pass,
        "access.bundle.active_by_user|access.insights.bundle.active_by_user|pass_insights|"
        "bundle:dev-b1:Unknown Device:7:apple_pass," +
            user + "," + pass}},
      {"a bundle disabled, pass status unchanged: by the user, under the bundle's own user",
       {stored("ACTIVE", "ACTIVE", {held})},
       {stored("ACTIVE", "ACTIVE", {gone})},
       {"access.bundle.delete_by_user|access.insights.bundle.delete_by_user|pass_insights|" + pass + "," + phone +
        ",user:u2:Name u2,from_status::ACTIVE,to_status::DISABLED,reason::removed"}},
      {"a bundle disabled with a pass status change",
       {stored("PENDING", "ACTIVE", {held})},
       {stored("ACTIVE", "ACTIVE", {gone})},
       {"access.pass.status.pending_to_active|||" + pass + "," + user + ",from_status::PENDING,to_status::ACTIVE",
        "access.bundle.delete|access.insights.bundle.delete|pass_insights|" + pass + "," + phone +
            ",user:u2:Name u2,from_status::ACTIVE,to_status::DISABLED,reason::removed"}},
      {"a pass not stored: the new-pass entry only, an unknown holder",
       {},
       {[&] {
         // The holder cannot be resolved, so the entry names "unknown" instead of failing. The
         // live bundle gets no entry of its own because the pass had no stored row to compare
         // with.
         Cloud c = stored("ACTIVE", "ACTIVE", {Bndl("b1", "t")});
         c.UserId = "ux";
         return c;
       }()},
       {"access.wallet_nfc.update|||" + pass + ",user:ux:unknown"}},
  };
  auto svc = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PassRow> before;
    // The service compares stored rows with cloud cards, so the earlier state is converted into
    // the row form first.
    for (const auto& card : c.before) before.push_back(card.ToDBModel("inst-1"));
    svc->recordKeyvaneUpdate(ctx_, before, c.after, true);
    // Take also empties the record, which keeps one case's entries out of the next comparison.
    EXPECT_EQ(logs_->Take(), c.want);
  }
  // The most recent entry is still available in full after Take. It shows the tag, actor and
  // result, which the flattened text leaves out.
  const auto& e = logs_->last;
  EXPECT_EQ(e.Tag, "access");
  ASSERT_TRUE(e.Source && e.Source->Actor);
  EXPECT_EQ(e.Source->Actor->Type, "service");
  EXPECT_EQ(e.Source->Actor->DisplayName, "User Radidi");
  EXPECT_EQ(e.Source->Event.Result, "SUCCESS");

  // Called directly, PENDING to INACTIVE is logged and the way back is not: the two calls yield
  // one entry. The same way back does get an entry when it comes through recordKeyvaneUpdate, as
  // the INACTIVE to PENDING case above shows.
  svc->logPassLifecycleStatusChange(ctx_, "p1", "Card p1", "u1", "PENDING", "INACTIVE");
  svc->logPassLifecycleStatusChange(ctx_, "p1", "Card p1", "u1", "INACTIVE", "PENDING");
  EXPECT_EQ(logs_->Take(), Strings{"access.pass.status.pending_to_inactive|access.insights.pass.status.pending_to_inactive|"
                                   "pass_insights|" + pass + "," + user + ",from_status::PENDING,to_status::INACTIVE"});
}

// Each of the three modes must silence the audit on its own. The lists hold a status change and a
// pass that is not stored yet, and the direct lifecycle call is checked as well.
TEST_F(KeyvaneSyncTest, NoAuditEntriesOutsideQXMode) {
  const std::vector<PassRow> before = {Card("p1", "ACTIVE", "u1").ToDBModel("inst-1")};
  const std::vector<Cloud> after = {Card("p1", "SUSPENDED", "u1"), Card("p2")};
  struct Case {
    const char* name;
    bool brellin, pavix, vyrne;
  } cases[] = {{"brellin", true, false, false}, {"pavix setup", false, true, false}, {"vyrne setup", false, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three settings are written in every round, so the mode of the previous round does not
    // carry over into the next.
    props_->Set(wrapper::prop::keys::kUserAssetServe, c.brellin ? "brellin" : "");
    Set("pavix-setup", c.pavix);
    Set("vyrne-setup", c.vyrne);
    auto svc = Make();
    svc->recordKeyvaneUpdate(ctx_, before, after, false);
    svc->logPassLifecycleStatusChange(ctx_, "p1", "Card p1", "u1", "ACTIVE", "SUSPENDED");
    EXPECT_EQ(logs_->Take(), Strings{});
  }
}

}  // namespace
}  // namespace service::keyvane_service::sync_test
