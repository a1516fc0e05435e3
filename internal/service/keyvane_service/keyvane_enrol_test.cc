// The console's enrolment with the pass cloud and its pass settings, over
// the real settings store, with failures and a held writer scripted on the
// way to the store.
#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <set>
#include <thread>

#include "internal/pkg/crypto/crypto.h"
#include "internal/service/identity_cloud_service/identity_cloud_service.h"
#include "internal/service/keyvane_service/keyvane_sync_fixture.h"
#include "internal/spec/restapi/operations/keyvane/keyvane.h"
#include "lib/records/codec.h"

namespace service::keyvane_service::sync_test {
namespace {

namespace icbo = model::bo::identity_cloud_bo;
namespace cfgs = data::cfgs;
using namespace std::chrono_literals;

// The settings store with read and write failures by setting name, the names
// written in order, and a hook that sees each write before it happens.
class ScriptedConfigs final : public cfgs::LocalConfigs {
 public:
  // The wrapped store still does the real work. A call that isn't scripted to fail is passed to
  // next_ unchanged, so a test can read back what the service stored.
  explicit ScriptedConfigs(cfgs::LocalConfigsPtr next) : next_(std::move(next)) {}

  // The name stays refused until ClearFailures, however often it is written, and further calls add
  // names to the set. A refused write never reaches next_, so the setting keeps its earlier value.
  void FailSet(std::string key) {
    std::lock_guard<std::mutex> l(mu_);
    failSet_.insert(std::move(key));
  }
  void FailGet(std::string key) {
    std::lock_guard<std::mutex> l(mu_);
    failGet_.insert(std::move(key));
  }
  // Clears both sets of names but leaves the write hook and the recorded names in place.
  void ClearFailures() {
    std::lock_guard<std::mutex> l(mu_);
    failSet_.clear();
    failGet_.clear();
  }
  // Replaces any earlier hook. It runs on the thread that makes the write, so a hook that waits
  // holds up that writer.
  void OnSet(std::function<void(std::string_view)> hook) {
    std::lock_guard<std::mutex> l(mu_);
    onSet_ = std::move(hook);
  }
  // Swapping empties the record, so each call answers just the names written since the previous
  // one. Tests call it once to drop their own preparation and again to see what the service wrote.
  Strings TakeSets() {
    std::lock_guard<std::mutex> l(mu_);
    Strings out;
    out.swap(sets_);
    return out;
  }

  // Deleting, dumping and the existence check go straight through: they are not recorded and
  // cannot be made to fail here.
  lib::Error DeleteConfig(const lib::Context& ctx, std::string_view name) override {
    return next_->DeleteConfig(ctx, name);
  }
  lib::Error DumpTo(const lib::Context& ctx, std::ostream& w) override { return next_->DumpTo(ctx, w); }
  lib::Result<bool> Exits(const lib::Context& ctx, std::string_view name) override { return next_->Exits(ctx, name); }
  lib::Result<std::string> Get(const lib::Context& ctx, std::string_view name) override {
    if (auto err = read(name)) return lib::Fail(err);
    return next_->Get(ctx, name);
  }
  lib::Result<std::optional<bool>> GetBool(const lib::Context& ctx, cfgs::BoolConfigKey name) override {
    if (auto err = read(name)) return lib::Fail(err);
    return next_->GetBool(ctx, name);
  }
  lib::Result<std::optional<int>> GetInt(const lib::Context& ctx, cfgs::IntConfigKey name) override {
    if (auto err = read(name)) return lib::Fail(err);
    return next_->GetInt(ctx, name);
  }
  lib::Result<std::optional<int64_t>> GetInt64(const lib::Context& ctx, cfgs::Int64ConfigKey name) override {
    if (auto err = read(name)) return lib::Fail(err);
    return next_->GetInt64(ctx, name);
  }
  lib::Result<std::optional<std::string>> GetString(const lib::Context& ctx, cfgs::StringConfigKey name) override {
    if (auto err = read(name)) return lib::Fail(err);
    return next_->GetString(ctx, name);
  }
  // The GetDef readers answer the caller's default together with the error. A caller that looks
  // only at the value would take a failed read for an unset setting, which is why the tests also
  // look for the error coming out of the service.
  cfgs::DefValue<bool> GetDefBool(const lib::Context& ctx, cfgs::BoolConfigKey name, bool def) override {
    if (auto err = read(name)) return {def, err};
    return next_->GetDefBool(ctx, name, def);
  }
  cfgs::DefValue<int> GetDefInt(const lib::Context& ctx, cfgs::IntConfigKey name, int def) override {
    if (auto err = read(name)) return {def, err};
    return next_->GetDefInt(ctx, name, def);
  }
  cfgs::DefValue<int64_t> GetDefInt64(const lib::Context& ctx, cfgs::Int64ConfigKey name, int64_t def) override {
    if (auto err = read(name)) return {def, err};
    return next_->GetDefInt64(ctx, name, def);
  }
  cfgs::DefValue<std::string> GetDefString(const lib::Context& ctx, cfgs::StringConfigKey name,
                                           std::string def) override {
    if (auto err = read(name)) return {std::move(def), err};
    return next_->GetDefString(ctx, name, std::move(def));
  }
  // Every setter asks before() first and returns its error at once, so a scripted refusal leaves
  // the wrapped store untouched.
  lib::Error Set(const lib::Context& ctx, std::string_view name, std::string_view value) override {
    if (auto err = before(name)) return err;
    return next_->Set(ctx, name, value);
  }
  lib::Error SetBool(const lib::Context& ctx, cfgs::BoolConfigKey name, bool value) override {
    if (auto err = before(name)) return err;
    return next_->SetBool(ctx, name, value);
  }
  lib::Error SetInt(const lib::Context& ctx, cfgs::IntConfigKey name, int value) override {
    if (auto err = before(name)) return err;
    return next_->SetInt(ctx, name, value);
  }
  lib::Error SetInt64(const lib::Context& ctx, cfgs::Int64ConfigKey name, int64_t value) override {
    if (auto err = before(name)) return err;
    return next_->SetInt64(ctx, name, value);
  }
  lib::Error SetString(const lib::Context& ctx, cfgs::StringConfigKey name, std::string_view value) override {
    if (auto err = before(name)) return err;
    return next_->SetString(ctx, name, value);
  }
  // Writes made directly on this database bypass the recording and the scripted failures.
  lib::ldb::LevelDB& Store() override { return next_->Store(); }

 private:
  // An empty error means the read may go ahead. The name must match exactly, and reads leave no
  // trace in sets_.
  lib::Error read(std::string_view name) {
    std::lock_guard<std::mutex> l(mu_);
    if (failGet_.count(std::string(name))) return lib::NewError("store unreadable " + std::string(name));
    return {};
  }
  // Runs ahead of each write in a fixed order: record the name, refuse if scripted, then call the
  // hook. A refused write therefore still shows up in TakeSets, but the hook doesn't see it.
  lib::Error before(std::string_view name) {
    std::function<void(std::string_view)> hook;
    {
      std::lock_guard<std::mutex> l(mu_);
      sets_.emplace_back(name);
      if (failSet_.count(std::string(name))) return lib::NewError("store refused " + std::string(name));
      hook = onSet_;
    }
    // The hook is a copy and is called after mu_ is released. If it ran under the lock, a hook
    // that waits would block every other thread's scripted reads and writes too, and the test with
    // two enrolments could not tell the service's own lock from this one.
    if (hook) hook(name);
    return {};
  }

  cfgs::LocalConfigsPtr next_;
  // Guards the failure sets, the hook and the recorded names, since the service may use the store
  // from several threads. It is not held while next_ does its work.
  std::mutex mu_;
  std::set<std::string> failSet_, failGet_;
  std::function<void(std::string_view)> onSet_;
  Strings sets_;
};

// Lower-case hexadecimal of the given length.
bool IsHex(const std::string& s, size_t n) {
  // The length is tested first, and upper-case digits are rejected. An untouched "old-..." value
  // can't pass, because it contains letters and signs outside the range.
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); });
}
// A random version-4 UUID text.
bool IsUuid4(const std::string& s) {
  // The size test comes first so that the fixed positions that follow exist. Position 14, right
  // after the second dash, holds the version digit.
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-' || s[14] != '4') return false;
  // Position 19 opens the fourth group and carries the variant, which limits it to 8, 9, a or b.
  if (std::string("89ab").find(s[19]) == std::string::npos) return false;
  std::string hex = s;
  // Of 36 characters, 32 remain once the four dashes are gone. A dash in any other place would be
  // removed as well, leaving fewer than 32, so the check fails.
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  return IsHex(hex, 32);
}

constexpr char kKeyS0[] = "apple_nfc_secure_key_00";
constexpr char kKeyS1[] = "apple_nfc_secure_key_01";
constexpr char kKeyE0[] = "apple_nfc_express_key_00";
constexpr char kKeyE1[] = "apple_nfc_express_key_01";
// The order matters: Keys() joins the values in this order, and the expected strings in the tests
// are written the same way, secure keys first and then express keys.
const char* const kFourKeys[] = {kKeyS0, kKeyS1, kKeyE0, kKeyE1};

// The keys the cloud holds for an adopted console; long enough that a log
// line showing one cannot match by chance.
icbo::WalletNfcKey CloudKeys() {
  // The four values differ from each other, so a key stored under another key's setting name shows
  // up in the comparison.
  icbo::WalletNfcKey k;
  k.AppleNfcSecureKey00 = "c10d5ec0000000000000000000000000";
  k.AppleNfcSecureKey01 = "c10d5ec1111111111111111111111111";
  k.AppleNfcExpressKey00 = "c10dea00222222222222222222222222";
  k.AppleNfcExpressKey01 = "c10dea01333333333333333333333333";
  return k;
}

// Puts the scripted store in front of the base fixture's store and starts each test with passes
// offered, no instance id and four recognisable old keys. Tests then shape the cloud's answer,
// build the service with Make and compare settings, rows, cloud calls and log output.
class KeyvaneEnrolTest : public KeyvaneSyncTest {
 protected:
  void SetUp() override {
    KeyvaneSyncTest::SetUp();
    // A skip or fatal failure in the base set-up only returns from that function, so it has to be
    // checked here before its members are used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Both pointers refer to the same object: cfg_ is the store as the fixture uses it, scripted_
    // gives the tests access to the failures, the hook and the recorded names.
    scripted_ = std::make_shared<ScriptedConfigs>(cfg_);
    cfg_ = scripted_;
    props_->Set(wrapper::prop::keys::kSupportKeyvane, "true");
    Set("support-keyvane", true);
    // An empty id is how these tests express a console that is not enrolled.
    Set("access_instance_id", std::string());
    // Stored already, so the service's start-up caching of the serial number
    // (a thread of its own) writes nothing into the writes a test counts.
    Set("console_serialno", std::string("SN-0"));
    // Each old value contains its own setting name, for example "old-apple_nfc_secure_key_00", so
    // a test can tell an untouched key from a replaced or misplaced one.
    for (const char* k : kFourKeys) Set(k, std::string("old-") + k);
    // The region's setting name starts with the cloud environment taken from the properties, so it
    // is put together at run time. No region is stored here; tests that need one set it
    // themselves.
    region_ = identity_cloud_service::GetCloudEnv(props_.get()) + "-cloud_endpoint_region";
    host_->SetHostname("console-1");
    // Operation names are kept in the order they happen, which lets a test compare the position of
    // one step with that of another.
    onCall_ = [this](std::string_view op) { ops_.Add(std::string(op)); };
  }

  // One string for all four keys, so a single comparison covers both the values and which setting
  // each is stored under.
  std::string Keys() {
    std::string out;
    for (const char* k : kFourKeys) out += (out.empty() ? "" : " ") + Get(k);
    return out;
  }
  // The cloud's answer that names this console's instance.
  void CloudKnowsConsole(bool withKeys = true, std::string tci = "T1", std::string terminal = "TT1") {
    // Starts from an empty answer so that nothing from an earlier case remains. Without keys,
    // WalletNfcKey stays empty, which is the case where an adoption keeps the keys already stored.
    cloud_->billing = {};
    cloud_->billing.AccessInstanceId = "inst-9";
    cloud_->billing.OrganizationType = "ENTERPRISE";
    cloud_->billing.ServiceOwner = "owner-1";
    if (withKeys) {
      auto k = CloudKeys();
      // The keys travel encrypted with the same properties the service is tested with, so its
      // decryption can recover them.
      cloud_->billing.WalletNfcKey = *pkg::crypto::EncryptWalletNfcKey(&k, props_.get());
    }
    cloud_->billing.Tci = std::move(tci);
    cloud_->billing.TerminalType = std::move(terminal);
    // These two cards are the rows an adoption is expected to create.
    cloud_->cards = {Card("p1"), Card("p2")};
  }
  Strings RowIds() {
    Strings out;
    for (const auto& r : Live()) out.push_back(r.UniqueID);
    return out;
  }
  // Later calls overwrite earlier ones, so the result belongs to the last call of the operation.
  // It is empty if there was none.
  static std::string LastArgs(const testing_support::FakeIdentityCloudService& cloud, const std::string& op) {
    std::string out;
    for (const auto& c : cloud.Calls())
      if (c.op == op) out = c.args;
    return out;
  }
  // Rebuilds the request from the recorded arguments. The decoder answers an error, so false means
  // it was read without trouble.
  icbo::UpdateBillingSettingRequest LastRequest(const std::string& op) {
    icbo::UpdateBillingSettingRequest req;
    EXPECT_FALSE(lib::records::UnmarshalValue(LastArgs(*cloud_, op), req));
    return req;
  }
  // An argument left out stays absent in the body, which is not the same as false: for the terms,
  // false withdraws them while absence leaves the stored state alone.
  static spec::restapi::operations::keyvane::UpdateKeyvaneSettingParams Change(
      std::optional<bool> agreed, std::optional<bool> express = std::nullopt,
      std::optional<bool> sendKeys = std::nullopt) {
    spec::restapi::operations::keyvane::UpdateKeyvaneSettingParams p;
    p.Body.emplace();
    p.Body->AgreedTerms = agreed;
    p.Body->ExpressMode = express;
    p.Body->UpdateWalletNfcKey = sendKeys;
    return p;
  }

  std::shared_ptr<ScriptedConfigs> scripted_;
  testing_support::Recorder ops_;
  std::string region_;
};

// ---- when no enrolment takes place

TEST_F(KeyvaneEnrolTest, NoEnrolmentWithoutPassesOrUnderASetup) {
  struct Case {
    const char* name;
    const char* flag;
    bool value;
  };
  const Case cases[] = {
      {"passes not offered", "support-keyvane", false},
      {"Pavix setup", "pavix-setup", true},
      {"Vyrne setup", "vyrne-setup", true},
  };
  // A region and a cloud that knows the console are in place, so the flag of each case is the one
  // thing that holds the enrolment back.
  Set(region_, std::string("us"));
  CloudKnowsConsole();
  auto svc = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three flags return to the state that allows enrolment before the case changes one, so
    // that no case inherits the flag of the one before.
    Set("support-keyvane", true);
    Set("pavix-setup", false);
    Set("vyrne-setup", false);
    Set(c.flag, c.value);
    // The counts are taken afresh in each round because the settings read at the end of a round
    // adds a cloud call of its own.
    const std::string keys = Keys();
    const size_t calls = cloud_->Calls().size();
    // Not enrolling here is no failure: the call succeeds with an empty id.
    auto id = svc->RegisterBillingSetting(ctx_);
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(*id, "");
    EXPECT_EQ(cloud_->Calls().size(), calls);
    EXPECT_EQ(Keys(), keys);
    EXPECT_EQ(Get("access_instance_id"), "");
    // Reading the settings still asks the cloud for them, and only that.
    auto read = svc->GetWalletNfcSettings(ctx_);
    ASSERT_TRUE(read) << read.error().Text();
    ASSERT_EQ(cloud_->Calls().size(), calls + 1);
    EXPECT_EQ(cloud_->Calls().back().op, "FetchConsoleBasicSetting");
    EXPECT_EQ(Get("access_instance_id"), "");
  }
}

// ---- adoption

TEST_F(KeyvaneEnrolTest, AdoptionStoresKeysAndTerminalValuesThenTheIdThenRows) {
  struct Case {
    const char* name;
    bool withKeys;
    std::string tci, terminal;
    std::string keys;                  // stored after
    std::string storedTci, storedTerm;  // stored after
  };
  const auto k = CloudKeys();
  const std::string cloudKeys =
      k.AppleNfcSecureKey00 + " " + k.AppleNfcSecureKey01 + " " + k.AppleNfcExpressKey00 + " " + k.AppleNfcExpressKey01;
  const std::string oldKeys = "old-apple_nfc_secure_key_00 old-apple_nfc_secure_key_01 old-apple_nfc_express_key_00 "
                              "old-apple_nfc_express_key_01";
  const Case cases[] = {
      {"keys and terminal values", true, "T1", "TT1", cloudKeys, "T1", "TT1"},
      {"a tci without terminal type stores neither", true, "T1", "", cloudKeys, "", ""},
      {"no wallet_nfc_key keeps the keys", false, "T1", "TT1", oldKeys, "T1", "TT1"},
  };
  auto svc = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One service runs through all cases, so the id must be emptied again. With an id stored, the
    // call would answer it at once and adopt nothing.
    Set("access_instance_id", std::string());
    Set("apple_nfc_tci", std::string());
    Set("apple_nfc_terminal_type", std::string());
    for (const char* key : kFourKeys) Set(key, std::string("old-") + key);
    ClearPasses();
    CloudKnowsConsole(c.withKeys, c.tci, c.terminal);
    // Drops the names and operations recorded so far, leaving the enrolment's own for the order
    // checks below.
    scripted_->TakeSets();
    ops_.Clear();

    auto id = svc->RegisterBillingSetting(ctx_);
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(*id, "inst-9");
    EXPECT_EQ(Get("access_instance_id"), "inst-9");
    EXPECT_EQ(Keys(), c.keys);
    EXPECT_EQ(Get("apple_nfc_tci"), c.storedTci);
    EXPECT_EQ(Get("apple_nfc_terminal_type"), c.storedTerm);
    EXPECT_EQ(RowIds(), (Strings{"p1", "p2"}));
    // The rows come from the cloud and the check has run when the answer is back.
    const Strings ops = ops_.Items();
    // Gives the position of the first match, or the size of the list if the operation is absent.
    auto at = [&](const std::string& op) { return std::find(ops.begin(), ops.end(), op) - ops.begin(); };
    // Together the two checks prove presence as well as order. With five operations and neither of
    // these among them, both positions are 5; 5 < 5 fails here and again below.
    EXPECT_LT(at("InitCardByCloud"), at("CheckPassStatus"));
    EXPECT_LT(at("CheckPassStatus"), static_cast<long>(ops.size()));
    // The id is the enrolment's last setting.
    Strings sets = scripted_->TakeSets();
    ASSERT_FALSE(sets.empty());
    const auto idAt = std::find(sets.begin(), sets.end(), "access_instance_id");
    ASSERT_NE(idAt, sets.end());
    // From the id onwards no key or terminal setting may be written. If the id were stored first
    // and a key then failed, the console would count as enrolled without its keys. Other settings
    // may still follow, since the rows are created after the id.
    for (auto it = idAt; it != sets.end(); ++it)
      EXPECT_TRUE(*it == "access_instance_id" || !it->starts_with("apple_nfc")) << *it;
    // An adopted console is already known to the cloud, so no registration is sent.
    EXPECT_EQ(cloud_->Count("RegisterBillingSetting"), 0u);
  }
  // Enrolled: the next call answers the stored id without asking the cloud.
  const size_t fetches = cloud_->Count("FetchConsoleBasicSetting");
  auto again = svc->RegisterBillingSetting(ctx_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "inst-9");
  EXPECT_EQ(cloud_->Count("FetchConsoleBasicSetting"), fetches);
}

TEST_F(KeyvaneEnrolTest, AFailedAdoptionStoreLeavesTheConsoleNotEnrolled) {
  auto svc = Make();
  // The refusals hit three stages of the adoption: a key, a terminal value and the id itself. In
  // each, the id stays empty and no rows are created, which is what lets the next call start over.
  for (const char* refused : {kKeyE0, "apple_nfc_terminal_type", "access_instance_id"}) {
    SCOPED_TRACE(refused);
    Set("access_instance_id", std::string());
    ClearPasses();
    CloudKnowsConsole();
    scripted_->FailSet(refused);
    auto id = svc->RegisterBillingSetting(ctx_);
    EXPECT_FALSE(id);
    EXPECT_EQ(Get("access_instance_id"), "");
    EXPECT_EQ(RowIds(), Strings{});
    // The next call adopts again, keys and all.
    scripted_->ClearFailures();
    id = svc->RegisterBillingSetting(ctx_);
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(*id, "inst-9");
    EXPECT_EQ(Get(kKeyE0), CloudKeys().AppleNfcExpressKey00);
    EXPECT_EQ(Get("apple_nfc_terminal_type"), "TT1");
    EXPECT_EQ(RowIds(), (Strings{"p1", "p2"}));
  }
  // Failed rows leave an enrolled console: the id is kept and the error answered.
  Set("access_instance_id", std::string());
  ClearPasses();
  // The card list is fetched after the id is stored, so this failure comes too late to undo the
  // enrolment.
  cloud_->Fail("FetchAllCards", lib::NewError("list unavailable"));
  auto id = svc->RegisterBillingSetting(ctx_);
  EXPECT_FALSE(id);
  EXPECT_TRUE(capture_.Has("initCardByCloud fail: "));
  EXPECT_EQ(Get("access_instance_id"), "inst-9");
}

// ---- registration

TEST_F(KeyvaneEnrolTest, RegistrationNeedsARegionAndStoresTheIdOnceAccepted) {
  cloud_->billing = {};  // the cloud knows no instance of this console
  auto svc = Make();

  // No region: new keys, no call, no id, no error.
  auto id = svc->RegisterBillingSetting(ctx_);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, "");
  EXPECT_TRUE(capture_.Has("Register Billing failed region is empty"));
  EXPECT_EQ(cloud_->Count("RegisterBillingSetting"), 0u);
  EXPECT_EQ(Get("access_instance_id"), "");
  std::set<std::string> made;
  for (const char* k : kFourKeys) {
    // New keys are 32 hexadecimal digits, that is 16 bytes each.
    EXPECT_TRUE(IsHex(Get(k), 32)) << k << " " << Get(k);
    made.insert(Get(k));
  }
  // A set drops duplicates, so four entries mean that no two of the new keys are equal.
  EXPECT_EQ(made.size(), 4u);

  // The cloud refuses: no id.
  Set(region_, std::string("us"));
  Set("console_country", std::string("US"));
  cloud_->Fail("RegisterBillingSetting", lib::NewError("refused"));
  id = svc->RegisterBillingSetting(ctx_);
  EXPECT_FALSE(id);
  EXPECT_EQ(Get("access_instance_id"), "");
  EXPECT_TRUE(capture_.Has("RegisterBillingSetting fail: "));

  // Accepted: the id sent is the one stored, with the keys as stored.
  cloud_->Fail("RegisterBillingSetting", lib::Error());
  // Scripting an empty error takes back the refusal set above, so this attempt is accepted.
  id = svc->RegisterBillingSetting(ctx_);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_TRUE(IsUuid4(*id)) << *id;
  EXPECT_EQ(Get("access_instance_id"), *id);
  auto req = LastRequest("RegisterBillingSetting");
  EXPECT_EQ(req.AccessInstanceId, *id);
  EXPECT_EQ(req.StripeRegion, "us");
  EXPECT_EQ(req.ConsoleCountry, "US");
  EXPECT_EQ(req.ConsoleName, "console-1");
  // The keys are sent encrypted. Decrypting them and comparing with the store shows that the cloud
  // received the same keys, in the same places, as the console kept.
  auto sent = pkg::crypto::DecryptWalletNfcKey(req.WalletNfcKey, props_.get());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->AppleNfcSecureKey00 + " " + sent->AppleNfcSecureKey01 + " " + sent->AppleNfcExpressKey00 + " " +
                sent->AppleNfcExpressKey01,
            Keys());
  // A new registration creates no rows.
  EXPECT_EQ(cloud_->Count("FetchAllCards"), 0u);
  EXPECT_EQ(RowIds(), Strings{});
}

TEST_F(KeyvaneEnrolTest, AFailingRandomSourceStoresAndSendsNothing) {
  // The random source is replaced before Make, so the service is built with the failing one. An
  // unknown console with a region then takes it to the point where new keys are needed.
  random_ = [](size_t) -> lib::Result<std::vector<uint8_t>> { return lib::Fail(lib::NewError("no entropy")); };
  cloud_->billing = {};
  Set(region_, std::string("us"));
  const std::string before = Keys();
  auto svc = Make();
  auto id = svc->RegisterBillingSetting(ctx_);
  EXPECT_FALSE(id);
  EXPECT_TRUE(capture_.Has("initAppleNfcKey fail: "));
  // All four old keys must survive; a mixture of old and new would show in the joined string.
  EXPECT_EQ(Keys(), before);
  EXPECT_EQ(Get("access_instance_id"), "");
  EXPECT_EQ(cloud_->Count("RegisterBillingSetting"), 0u);
}

TEST_F(KeyvaneEnrolTest, TwoEnrolmentsAtOnceRegisterOnce) {
  cloud_->billing = {};
  Set(region_, std::string("us"));
  auto svc = Make();
  // The first caller is held at its first key write; without the lock the
  // second would ask the cloud meanwhile.
  std::mutex mu;
  std::condition_variable cv;
  // held tells the test that the first caller has reached its write, release lets that caller go
  // on, and armed makes the hook stop one writer only. All three are guarded by mu.
  bool held = false, release = false, armed = true;
  scripted_->OnSet([&](std::string_view name) {
    std::unique_lock<std::mutex> l(mu);
    // Other settings pass through, and so does any later write of this key, because armed is
    // cleared at the first one.
    if (!armed || name != kKeyS0) return;
    armed = false;
    held = true;
    cv.notify_all();
    // Waiting gives up mu, so the test can set release. The time limit keeps a failing test from
    // hanging.
    cv.wait_for(l, 10s, [&] { return release; });
  });
  lib::Result<std::string> first = std::string(), second = std::string();
  std::thread a([&] { first = svc->RegisterBillingSetting(ctx_); });
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return held; }));
  }
  std::thread b([&] { second = svc->RegisterBillingSetting(ctx_); });
  // Gives the second caller up to 50 times 5 ms, a quarter of a second, to ask the cloud, and
  // stops early if it does. The count must still be 1, the first caller's own request, made before
  // it began writing keys.
  for (int i = 0; i < 50 && cloud_->Count("FetchConsoleBasicSetting") < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(cloud_->Count("FetchConsoleBasicSetting"), 1u);
  {
    std::lock_guard<std::mutex> l(mu);
    // Set under mu, so the held writer can't miss the change between testing the condition and
    // going to sleep.
    release = true;
  }
  cv.notify_all();
  // Both threads must have ended before first and second are read, since the threads write them
  // without a lock.
  a.join();
  b.join();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->empty());
  // The second caller finds the id stored by the first and answers it, so there is one
  // registration and one id.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(cloud_->Count("RegisterBillingSetting"), 1u);
}

// Each failure of the enrolment is answered as an error with its line and
// leaves the console not enrolled; a registration reaches the cloud only when
// the failure comes after the cloud's answer.
TEST_F(KeyvaneEnrolTest, EnrolmentFailuresAreAnsweredAndEnrolNothing) {
  struct Case {
    const char* line;     // the warning
    bool adopt;           // the cloud knows the console
    std::string failGet;  // a setting that cannot be read
    std::string failSet;  // a setting that cannot be written
    std::function<void()> arrange;
    size_t registered;  // registrations sent
  };
  // Cases with adopt true fail on the way through an adoption, the others on the way through a
  // registration. The last one fails after the cloud has accepted: the registration was sent, but
  // the id could not be stored, so the console still counts as not enrolled.
  const Case cases[] = {
      {"failed to get pavix setup: ", true, "pavix-setup", "", {}, 0},
      {"failed to get access instance id: ", true, "access_instance_id", "", {}, 0},
      {"FetchConsoleBasicSetting fail: ", true, "", "",
       [&] { cloud_->Fail("FetchConsoleBasicSetting", lib::NewError("down")); }, 0},
      {"DecryptWalletNfcKey fail: ", true, "", "", [&] { cloud_->billing.WalletNfcKey = "not hex"; }, 0},
      {"Set TCI fail: ", true, "", "apple_nfc_tci", {}, 0},
      {"initAppleNfcKey fail: ", false, "", kKeyS1, {}, 0},
      {"failed to get apple nfc express key 01: ", false, kKeyE1, "", {}, 0},
      {"failed to get region: ", false, region_, "", {}, 0},
      {"failed to get console country: ", false, "console_country", "", {}, 0},
      {"Set accessInstanceId fail: ", false, "", "access_instance_id", {}, 1},
  };
  Set(region_, std::string("us"));
  auto svc = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Set("access_instance_id", std::string());
    ClearPasses();
    // Takes back the cloud failure scripted by an earlier case.
    cloud_->Fail("FetchConsoleBasicSetting", lib::Error());
    if (c.adopt)
      CloudKnowsConsole();
    else
      cloud_->billing = {};
    // Runs after the cloud's answer is filled in, because CloudKnowsConsole resets it and would
    // wipe out the unreadable key text a case puts there.
    if (c.arrange) c.arrange();
    // Scripted after the preparation, so the failures meet the service's calls and not the test's
    // own.
    if (!c.failGet.empty()) scripted_->FailGet(c.failGet);
    if (!c.failSet.empty()) scripted_->FailSet(c.failSet);
    // The log and the call record grow over all cases, so each case checks the increase: exactly
    // one more warning and the stated number of registrations.
    const size_t lines = capture_.Count(c.line);
    const size_t sent = cloud_->Count("RegisterBillingSetting");

    auto id = svc->RegisterBillingSetting(ctx_);
    // Must come before the checks, because some cases make access_instance_id unreadable and the
    // test reads that very setting next.
    scripted_->ClearFailures();
    EXPECT_FALSE(id) << *id;
    EXPECT_EQ(capture_.Count(c.line), lines + 1);
    EXPECT_EQ(Get("access_instance_id"), "");
    EXPECT_EQ(RowIds(), Strings{});
    EXPECT_EQ(cloud_->Count("RegisterBillingSetting"), sent + c.registered);
  }
}

// ---- the settings

TEST_F(KeyvaneEnrolTest, SettingsChangeWithoutInstanceIdChangesNothing) {
  auto svc = Make();
  scripted_->TakeSets();
  // All three parts of the body are filled in, so a change that got past the missing id would
  // leave a trace in the store or at the cloud.
  auto out = svc->UpdateWalletNfcSettings(ctx_, Change(true, false, true));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "accessInstanceId not exist");
  // Refused writes are recorded too, so an empty list means that no write was even attempted.
  EXPECT_EQ(scripted_->TakeSets(), Strings{});
  EXPECT_EQ(Get("agreed_keyvane_terms"), "<unset>");
  EXPECT_EQ(Get("express_mode"), "<unset>");
  EXPECT_EQ(cloud_->Count("UpdateBillingSetting"), 0u);
}

TEST_F(KeyvaneEnrolTest, SettingsChangeKeepsTheTermsTimeAndSendsKeysOnlyWhenAsked) {
  // Storing an id directly makes the console count as enrolled without going through the cloud.
  Set("access_instance_id", std::string("inst-1"));
  Set(region_, std::string("eu"));
  Set("console_country", std::string("DE"));
  auto svc = Make();
  // The first acceptance is expected to carry exactly this time, so it must equal the fixture's
  // starting clock.
  const int64_t t0 = 1714564800;
  struct Step {
    const char* name;
    std::optional<bool> agreed;
    std::optional<bool> sendKeys;
    int64_t terms;  // "agreed_pass_terms_time" after, and sent
    bool agreedAfter;
  };
  // The clock moves on one hour after each step, so the fifth runs four hours after t0 and expects
  // 1714564800 + 14400 = 1714579200. Accepting again while the terms stand keeps the first time;
  // accepting after a withdrawal takes a new one.
  const Step steps[] = {
      {"accepted", true, std::nullopt, t0, true},
      {"accepted again: the first time kept", true, false, t0, true},
      {"withdrawn: the time kept", false, true, t0, false},
      {"no terms in the body", std::nullopt, std::nullopt, t0, false},
      {"accepted anew", true, std::nullopt, t0 + 4 * 3600, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto out = svc->UpdateWalletNfcSettings(ctx_, Change(s.agreed, std::nullopt, s.sendKeys));
    ASSERT_TRUE(out) << out.error().Text();
    // With -1 as the default, a time that was never stored can't pass for the expected one.
    EXPECT_EQ(cfg_->GetDefInt64(ctx_, "agreed_pass_terms_time", -1).value, s.terms);
    // The default is the opposite of the expected value, so an unset setting fails the check.
    EXPECT_EQ(cfg_->GetDefBool(ctx_, "agreed_keyvane_terms", !s.agreedAfter).value, s.agreedAfter);
    EXPECT_EQ(out->AgreedTerms, s.agreedAfter);
    auto req = LastRequest("UpdateBillingSetting");
    EXPECT_EQ(req.AccessInstanceId, "inst-1");
    // The stored time is sent with each change, even after a withdrawal or when the body says
    // nothing about the terms.
    EXPECT_EQ(req.EnablePassDate, s.terms);
    EXPECT_EQ(req.StripeRegion, "eu");
    EXPECT_EQ(req.ConsoleCountry, "DE");
    EXPECT_EQ(req.ConsoleName, "console-1");
    // An absent request for the keys counts like false: the key field goes out empty.
    if (s.sendKeys.value_or(false)) {
      auto keys = pkg::crypto::DecryptWalletNfcKey(req.WalletNfcKey, props_.get());
      ASSERT_TRUE(keys);
      EXPECT_EQ(keys->AppleNfcExpressKey01, "old-apple_nfc_express_key_01");
      EXPECT_EQ(keys->AppleNfcSecureKey00, "old-apple_nfc_secure_key_00");
    } else {
      EXPECT_EQ(req.WalletNfcKey, "");
    }
    clock_->Advance(1h);
  }
  // The body's organisation and owner go along; a refusal keeps the local stores.
  spec::restapi::operations::keyvane::UpdateKeyvaneSettingParams p = Change(std::nullopt, false);
  p.Body->OrganizationType = "SCHOOL";
  p.Body->ServiceOwner = "owner-2";
  // Express mode is stored before the cloud is asked, and a refusal does not roll it back. The
  // final check reads with a default of true, so it passes only if false was really stored.
  cloud_->Fail("UpdateBillingSetting", lib::NewError("refused"));
  EXPECT_FALSE(svc->UpdateWalletNfcSettings(ctx_, p));
  EXPECT_EQ(LastRequest("UpdateBillingSetting").OrganizationType, "SCHOOL");
  EXPECT_EQ(LastRequest("UpdateBillingSetting").ServiceOwner, "owner-2");
  EXPECT_FALSE(cfg_->GetDefBool(ctx_, "express_mode", true).value);
}

// A failed read of the settings change or of the settings answer is the
// change's error; the cloud hears of the change only when the failure comes
// after its answer.
TEST_F(KeyvaneEnrolTest, SettingsFailuresAreAnswered) {
  struct Case {
    const char* line;
    std::string failGet;
    size_t updated;  // settings updates sent
  };
  // Express mode is read for the answer, after the cloud has accepted the change, so that case
  // alone counts one update. The others fail while the request is being put together.
  const Case cases[] = {
      {"failed to get agreed keyvane terms: ", "agreed_keyvane_terms", 0},
      {"failed to get stripe region: ", region_, 0},
      {"failed to get agreed pass terms time: ", "agreed_pass_terms_time", 0},
      {"failed to get console country: ", "console_country", 0},
      {"failed to get apple nfc secure key 00: ", kKeyS0, 0},
      {"failed to get express mode: ", "express_mode", 1},
  };
  Set("access_instance_id", std::string("inst-1"));
  Set(region_, std::string("eu"));
  auto svc = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    scripted_->FailGet(c.failGet);
    const size_t lines = capture_.Count(c.line);
    const size_t sent = cloud_->Count("UpdateBillingSetting");
    // The keys are asked for so that the secure key is read at all; without that, its case would
    // not fail.
    auto out = svc->UpdateWalletNfcSettings(ctx_, Change(true, std::nullopt, true));
    scripted_->ClearFailures();
    EXPECT_FALSE(out);
    EXPECT_EQ(capture_.Count(c.line), lines + 1);
    EXPECT_EQ(cloud_->Count("UpdateBillingSetting"), sent + c.updated);
  }
  // The read, before and after the cloud's answer.
  for (const char* key : {"access_instance_id", "agreed_keyvane_terms"}) {
    SCOPED_TRACE(key);
    scripted_->FailGet(key);
    EXPECT_FALSE(svc->GetWalletNfcSettings(ctx_));
    scripted_->ClearFailures();
  }
  // An unreadable id stops the read before the cloud is asked, while unreadable terms stop it
  // afterwards. That makes one request for the two reads, and none from the changes above.
  EXPECT_EQ(cloud_->Count("FetchConsoleBasicSetting"), 1u);
}

TEST_F(KeyvaneEnrolTest, ReadingSettingsEnrolsOnFirstUseAndAnswersTheExpiryCounts) {
  CloudKnowsConsole();
  // Must match the fixture's clock, since the expiry figures are worked out against the current
  // time.
  const int64_t now = 1714564800;
  // Each card feeds a different figure: p1 counts as expired, p2 runs out in two days (172800
  // seconds) and counts as expiring soon, and p3, never activated, counts as assignable.
  Cloud expired = Card("p1", "EXPIRED");
  Cloud soon = Card("p2", "ACTIVE");
  soon.ExpiredAt = now + 2 * 86400;
  Cloud free = Card("p3", "INACTIVE");
  free.ActivatedAt = 0;
  cloud_->cards = {expired, soon, free};
  auto svc = Make();

  auto read = svc->GetWalletNfcSettings(ctx_);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(ops_.Items().front(), "GetWalletNfcSettings");
  EXPECT_EQ(Get("access_instance_id"), "inst-9");
  EXPECT_EQ(read->AccessInstanceId, "inst-9");
  EXPECT_EQ(read->OrganizationType, "ENTERPRISE");
  EXPECT_EQ(read->ServiceOwner, "owner-1");
  EXPECT_FALSE(read->ShowInstallTip);
  EXPECT_FALSE(read->AgreedTerms);
  // The answer falls back to on for express mode that was never stored, whereas unset terms read
  // as not agreed.
  EXPECT_TRUE(read->ExpressMode);  // never stored
  EXPECT_EQ(read->AssignableCards, 1);
  EXPECT_EQ(read->ExpiredPassCount, 1);
  EXPECT_EQ(read->ExpiringSoonTime, now + 2 * 86400);
  EXPECT_EQ(read->ExpiringPassCount, 1);

  // Express mode off reads off; the second read does not enrol again.
  ASSERT_FALSE(svc->UpdateExpressMode(ctx_, false));
  read = svc->GetWalletNfcSettings(ctx_);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_FALSE(read->ExpressMode);
  // The count covers both reads: with the id stored, the second does not go through the enrolment
  // again.
  EXPECT_EQ(ops_.Count("RegisterBillingSetting"), 1u);

  // A change answers without the expiry figures.
  auto changed = svc->UpdateWalletNfcSettings(ctx_, Change(true));
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_TRUE(changed->AgreedTerms);
  EXPECT_EQ(changed->AssignableCards, 1);
  EXPECT_EQ(changed->ExpiredPassCount, 0);
  EXPECT_EQ(changed->ExpiringSoonTime, 0);
  EXPECT_EQ(changed->ExpiringPassCount, 0);

  // A failing enrolment fails the read.
  Set("access_instance_id", std::string());
  cloud_->Fail("FetchConsoleBasicSetting", lib::NewError("down"));
  EXPECT_FALSE(svc->GetWalletNfcSettings(ctx_));
  EXPECT_TRUE(capture_.Has("RegisterBillingSetting fail: "));
}

// ---- what the log shows

TEST_F(KeyvaneEnrolTest, NoKeyInClearInTheLog) {
  Set(region_, std::string("us"));
  auto svc = Make();
  // Collected as the test goes along, because later steps replace both the stored keys and the
  // cloud's answer. The encrypted forms are included, so they may not appear in the log either.
  Strings secrets;
  // An adoption that fails on a key, then succeeds.
  CloudKnowsConsole();
  secrets.push_back(cloud_->billing.WalletNfcKey);
  scripted_->FailSet(kKeyS1);
  EXPECT_FALSE(svc->RegisterBillingSetting(ctx_));
  scripted_->ClearFailures();
  ASSERT_TRUE(svc->RegisterBillingSetting(ctx_));
  // A registration refused, then accepted; a settings change with the keys,
  // accepted and refused.
  Set("access_instance_id", std::string());
  cloud_->billing = {};
  cloud_->Fail("RegisterBillingSetting", lib::NewError("refused"));
  EXPECT_FALSE(svc->RegisterBillingSetting(ctx_));
  // Read now, before the next attempt can replace them, so the keys of a refused registration are
  // searched for as well.
  for (const char* key : kFourKeys) secrets.push_back(Get(key));  // made for the refused one
  cloud_->Fail("RegisterBillingSetting", lib::Error());
  ASSERT_TRUE(svc->RegisterBillingSetting(ctx_));
  ASSERT_TRUE(svc->UpdateWalletNfcSettings(ctx_, Change(true, true, true)));
  cloud_->Fail("UpdateBillingSetting", lib::NewError("refused"));
  EXPECT_FALSE(svc->UpdateWalletNfcSettings(ctx_, Change(true, true, true)));
  for (std::string op : {"RegisterBillingSetting", "UpdateBillingSetting"})
    secrets.push_back(LastRequest(op).WalletNfcKey);

  const auto k = CloudKeys();
  for (const auto* s : {&k.AppleNfcSecureKey00, &k.AppleNfcSecureKey01, &k.AppleNfcExpressKey00, &k.AppleNfcExpressKey01})
    secrets.push_back(*s);
  for (const char* key : kFourKeys) secrets.push_back(Get(key));  // the generated ones
  const auto lines = capture_.Lines();
  // With nothing logged, the search below would pass without having tested anything.
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    std::string text = line.message;
    // The fields are joined to the message, so a key passed as a field value is found just like
    // one in the text.
    for (const auto& f : line.fields) text += " " + f.key + "=" + lib::log::FieldText(f.value);
    for (const auto& s : secrets) {
      // An empty text is found in any string, so a secret that was not captured would otherwise
      // look like a leak.
      ASSERT_FALSE(s.empty());
      EXPECT_EQ(text.find(s), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace service::keyvane_service::sync_test
