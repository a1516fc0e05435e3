// The records of wallet passes, their settings, activation, consoles and
// change logs, and of the system, health, platform and test operations: their
// written forms, their validation and the texts of their enumeration errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/spec/models/models.h"
#include "internal/spec/models/record_check.h"
#include "lib/records/codec.h"
#include "lib/records/errors.h"

namespace spec::models {
namespace {

namespace rt = ::lib::records;
using record_check::Check;
using record_check::Enum;
using record_check::EnumCase;
using record_check::RoundTrip;
using V = std::vector<std::string>;

// The message a client is served for the record read from json.
template <class T>
std::string Served(std::string_view json) {
  // A failed read is returned with the prefix "read: ", which keeps a mistake in a test's JSON
  // apart from a validation message.
  T rec;
  if (auto err = rt::Unmarshal(json, rec)) return "read: " + err.Text();
  // Serving a composite yields the message of its first failure, so this helper shows one text
  // where Check lists all the failures.
  return rt::Serve(rec.Validate()).message;
}

// The report is checked twice over: Check shows the complete ordered list of failures, and Served
// shows the single message that a client gets out of that list.
TEST(PassSystemRecordsTest, ActivationReport) {
  // Every member required; keyvane_id is checked last, after pass_id.
  EXPECT_EQ(Check<PassActivationRequest>("{}"),
            (V{"602 actor_id", "602 device_id", "602 device_name", "602 device_type", "602 pass_id",
               "602 keyvane_id"}));
  // Six members are missing, but the first in the list decides the message, here actor_id.
  EXPECT_EQ(Served<PassActivationRequest>("{}"), "actor_id in body is required");
  EXPECT_EQ(Served<PassActivationRequest>(
                R"({"actor_id":"a","device_id":"d","device_name":"n","device_type":1})"),
            "pass_id in body is required");

  // The allowed codes are not one range: they run from 1 to 3 and from 20 to 23, so a check by
  // lowest and highest value would wrongly admit 4.
  constexpr std::string_view kCodes = "device_type in body should be one of [1 2 3 20 21 22 23]";
  // device_type is inserted as raw JSON, so a caller can pass a number such as 4 or a quoted text.
  // The other members are "", which counts as present, leaving device_type as the one member that
  // can fail.
  auto report = [](std::string_view device_type) {
    return lib::Sprintf(R"({"actor_id":"","device_id":"","device_name":"","device_type":%s,"pass_id":"",)"
                        R"("keyvane_id":""})",
                        device_type);
  };
  // A 0 that was sent counts as present, so it fails as a value outside the list and not as a
  // missing property.
  EXPECT_EQ(Served<PassActivationRequest>(report("0")), kCodes);
  EXPECT_EQ(Served<PassActivationRequest>(report("4")), kCodes);
  EXPECT_EQ(Check<PassActivationRequest>(report("4")), V{"606 device_type"});
  EXPECT_EQ(Check<PassActivationRequest>(report("23")), V{});
  // A quoted 1 is not converted to a number. The read fails, and Check returns that error as its
  // single entry without any validation codes.
  EXPECT_EQ(Check<PassActivationRequest>(report("\"1\"")),
            V{"read: json: cannot unmarshal string into field PassActivationRequest.device_type of type int64"});

  PassActivationRequest r;
  ASSERT_FALSE(r.UnmarshalBinary(report("22")));
  // The required texts are written even when empty; dropping them would make the written report
  // fail its own validation.
  EXPECT_EQ(*r.MarshalBinary(),
            R"({"actor_id":"","device_id":"","device_name":"","device_type":22,"pass_id":"","keyvane_id":""})");
}

// Maps treat their entries as required: an entry whose members are all unset fails with 602, and
// the path joins the map's property and the entry's key with a dot.
TEST(PassSystemRecordsTest, MapEntries) {
  EXPECT_EQ(Check<AggregatedHealthStatus>(R"({"checks":{"database":{}}})"), V{"602 checks.database"});
  // The database entry has a name and therefore is not empty, so the failure names system alone.
  EXPECT_EQ(Check<AggregatedHealthStatus>(R"({"checks":{"database":{"name":"database"},"system":{}}})"),
            V{"602 checks.system"});
  // A failing entry and a bad overall status: both in one composite.
  AggregatedHealthStatus report;
  // Both statuses, "ok" and "bad", are outside the list, yet only the one of database is reported.
  // The map's check stops at its first failing entry, in key order, while the record goes on to
  // overall_status, which makes two failures in total.
  ASSERT_FALSE(report.UnmarshalBinary(
      R"({"checks":{"database":{"status":"ok"},"system":{"status":"bad"}},"overall_status":"fine"})"));
  auto err = report.Validate();
  auto composite = lib::As<rt::CompositeError>(err);
  // The size is read through this pointer, so the test has to end here if the error is no
  // composite.
  ASSERT_NE(composite, nullptr);
  EXPECT_EQ(composite->errors().size(), 2u);
  EXPECT_EQ(record_check::Failures(err), (V{"606 checks.database.status", "606 overall_status"}));
  // checks comes before overall_status in the composite, so the entry's message is the one served,
  // with its full path as the property name.
  EXPECT_EQ(rt::Serve(err).message,
            "checks.database.status in body should be one of [healthy degraded unhealthy unknown]");

  // A null list of points fails as required and stays null through a round trip.
  EXPECT_EQ(Check<HealthHistory>(R"({"series":{"system":null}})"), V{"602 series.system"});
  // An empty list is present and passes, unlike the null one above.
  EXPECT_EQ(Check<HealthHistory>(R"({"series":{"system":[]}})"), V{});
  // Null points inside a list are skipped, and the point's status "x" passes, so the list of
  // allowed health statuses is not applied to points.
  EXPECT_EQ(Check<HealthHistory>(R"({"series":{"database":[null,{"status":"x","metrics":{"ms":3}}]}})"), V{});
  HealthHistory history;
  history.IntervalSeconds = 10;
  // nullopt is the null list, and emplace below makes an empty one. system is added first but
  // database comes first in the text, because map entries are written in key order.
  history.Series["system"] = std::nullopt;
  history.Series["database"].emplace();
  RoundTrip("history", history,
            R"({"end_time":"0001-01-01T00:00:00.000Z","interval_seconds":10,"series":{"database":[],"system":null},)"
            R"("start_time":"0001-01-01T00:00:00.000Z"})");

  // A task with both counts 0 is the empty record.
  EXPECT_EQ(Check<CleanupStats>(R"({"tasks":{"nfc":{}}})"), V{"602 tasks.nfc"});
  // Writing the zeros out makes no difference: bt holds the same values as an empty task and
  // fails, while nfc passes with checked at 2.
  EXPECT_EQ(Check<CleanupStats>(R"({"tasks":{"bt":{"checked":0,"cleaned":0},"nfc":{"checked":2}}})"),
            V{"602 tasks.bt"});
  EXPECT_EQ(Check<CleanupStats>(R"({"tasks":{"nfc":{"checked":2}}})"), V{});
  // The response adds its own property to the front of the path, so the same failure becomes
  // data.tasks.nfc.
  EXPECT_EQ(Check<CleanupStatsResponse>(R"({"code":"CODE_SUCCESS","data":{"tasks":{"nfc":{}}}})"),
            V{"602 data.tasks.nfc"});
}

// The table sets required members against optional ones. An empty text satisfies a required plain
// text, but not a required enumeration, since "" is not among its values.
TEST(PassSystemRecordsTest, Validation) {
  struct Case {
    const char* what;
    V got;
    V want;
  };
  // The same "" fails as status of OnWalletNfcStatusChangeRequest, where it is required, and
  // passes in KeyvaneStatusChangeRequest, where it is optional. Lists are also milder than maps:
  // the {} and null inside transfer_passes pass, whereas an empty map entry fails in MapEntries.
  const Case cases[] = {
      // Required lists: absent and null fail, [] is present.
      {"status report empty", Check<OnWalletNfcStatusChangeRequest>("{}"), {"602 status", "602 wallet_nfc_ids"}},
      {"status report empty status", Check<OnWalletNfcStatusChangeRequest>(R"({"status":"","wallet_nfc_ids":[]})"),
       {"606 status"}},
      {"status report no passes", Check<OnWalletNfcStatusChangeRequest>(R"({"status":"ACTIVE","wallet_nfc_ids":[]})"),
       {}},
      {"status report null ids",
       Check<OnWalletNfcStatusChangeRequest>(R"({"status":"ACTIVE","wallet_nfc_ids":null})"),
       {"602 wallet_nfc_ids"}},
      {"manifest without apps", Check<DorvikManifest>("{}"), {"602 apps"}},
      {"manifest null apps", Check<DorvikManifest>(R"({"apps":null})"), {"602 apps"}},
      {"manifest no apps", Check<DorvikManifest>(R"({"apps":[]})"), {}},
      {"manifest app", Check<DorvikManifest>(R"({"apps":[null,{"name":"x","info":{"a":1}}]})"), {}},
      // Required flag: false is present.
      {"express mode off", Check<UpdateKeyvaneExpressModeRequest>(R"({"express_mode":false})"), {}},
      {"express mode missing", Check<UpdateKeyvaneExpressModeRequest>(R"({"express_mode":null})"),
       {"602 express_mode"}},
      // Required texts: "" is present.
      {"transfer empty console", Check<TransferConsolePassesRequest>(R"({"console_id":""})"), {}},
      {"transfer without console", Check<TransferConsolePassesRequest>("{}"), {"602 console_id"}},
      {"backup empty dir", Check<BackupParam>(R"({"dir":""})"), {}},
      {"backup null dir", Check<BackupParam>(R"({"dir":null})"), {"602 dir"}},
      {"dump without dir", Check<SupportDumpParam>("{}"), {"602 dir"}},
      {"dump empty dir", Check<SupportDumpParam>(R"({"dir":""})"), {}},
      {"invitation empty", Check<SendKeyvaneInvitationRequest>("{}"), {"602 email", "602 keyvane_id", "602 user_id"}},
      {"invitation empty texts",
       Check<SendKeyvaneInvitationRequest>(R"({"email":"","keyvane_id":"","user_id":""})"), {}},
      // Plain enumerations: "" passes, the comparison is exact.
      {"status change empty", Check<KeyvaneStatusChangeRequest>(R"({"status":""})"), {}},
      {"status change none", Check<KeyvaneStatusChangeRequest>("{}"), {}},
      {"status change lower case", Check<KeyvaneStatusChangeRequest>(R"({"status":"active"})"), {"606 status"}},
      {"status change unlink", Check<KeyvaneStatusChangeRequest>(R"({"status":"UNLINK","wallet_nfc_ids":[]})"), {}},
      {"status change deleted", Check<KeyvaneStatusChangeRequest>(R"({"status":"DELETED"})"), {}},
      {"user change lower case", Check<KeyvaneUserChangeRequest>(R"({"action":"delete"})"), {"606 action"}},
      {"user change pending", Check<KeyvaneUserChangeRequest>(R"({"action":"PENDING","user_id":"u"})"), {}},
      {"user change empty", Check<KeyvaneUserChangeRequest>(R"({"action":""})"), {}},
      {"health empty status", Check<AggregatedHealthStatus>(R"({"overall_status":""})"), {}},
      {"health status case", Check<HealthCheckResult>(R"({"status":"Healthy"})"), {"606 status"}},
      {"health summary", Check<AggregatedHealthStatus>(R"({"overall_status":"degraded","summary":{}})"), {}},
      // Nested records and lists whose members have no failing rule.
      {"pass answer", Check<KeyvaneResponse>(R"({"data":{"status":"x","bundles":[{"device_type":23}]}})"), {}},
      {"pass page", Check<KeyvaneListResponse>(R"({"page":1,"data":[null,{"activated_at":""}]})"), {}},
      {"transfer answer", Check<HandlerConsoleTransferResponse>(R"({"data":{"transfer_passes":[{},null]}})"), {}},
      {"change log", Check<ListWalletNfcLogsResponse>(R"({"data":[{"operator":{"time":""}},null]})"), {}},
      {"provisioning set", Check<KeyvaneProvisionParam>(R"([{"status":"x"},null,{}])"), {}},
      {"cloud passes", Check<CloudKeyvane>(R"({"card_config":{},"bundles":[{}]})"), {}},
      {"create without settings", Check<CreateKeyvaneRequest>(R"({"settings":null})"), {}},
      {"setup states", Check<ReportPavixState>(R"({"pavix_state":null})"), {}},
  };
  // A failing row is reported by its label and the remaining rows still run.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// The texts list the allowed values in a fixed order, so reordering an enumeration changes what
// clients read even though the same values pass.
TEST(PassSystemRecordsTest, EnumerationMessages) {
  // Two requests share this list, so a status added to just one of them shows up here as a
  // difference.
  constexpr std::string_view kPass = "[PENDING ACTIVE INACTIVE EXPIRED DISABLED SUSPENDED UNLINK DELETED]";
  constexpr std::string_view kHealth = "[healthy degraded unhealthy unknown]";
  // The record's name is passed as text next to the type, and the loop below uses it with the key
  // to label a failure.
  const EnumCase cases[] = {
      Enum<KeyvaneStatusChangeRequest>("KeyvaneStatusChangeRequest", "status", kPass),
      Enum<OnWalletNfcStatusChangeRequest>("OnWalletNfcStatusChangeRequest", "status", kPass),
      Enum<KeyvaneUserChangeRequest>("KeyvaneUserChangeRequest", "action",
                                     "[PENDING DEACTIVATED ACTIVE DELETE UPDATE CREATE]"),
      Enum<AggregatedHealthStatus>("AggregatedHealthStatus", "overall_status", kHealth),
      Enum<HealthCheckResult>("HealthCheckResult", "status", kHealth),
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.record << "." << c.key;
}

// The same member can follow different rules in different records, so each form is spelled out. A
// list that was not set is written as null, an empty one as [], and most other unset members leave
// no key.
TEST(PassSystemRecordsTest, PassForms) {
  Keyvane pass;
  pass.UniqueID = "k-1";
  pass.Status = "INACTIVE";
  pass.CardTemplateID = "tpl";
  pass.CardType = "employee";
  // emplace makes the list present but empty, which gives "bundles":[]. The pass has no
  // activated_at key, since this date is left out when unset.
  pass.Bundles.emplace();
  RoundTrip("pass never used", pass,
            R"({"bundles":[],"card_template_id":"tpl","card_type":"employee","status":"INACTIVE","unique_id":"k-1"})");
  pass.ActivatedAt = rt::DateTime::FromUnix(1714552200, 0);
  // previous_status can be absent or empty: the first form above has no such key, and from here on
  // it is written as "".
  pass.PreviousStatus = "";
  pass.ButtonSettings = ButtonSettings{.SupportSuspended = true};
  // The arrow needs a list to point to, so this line relies on the emplace above.
  pass.Bundles->push_back(Bundle{.BundleStatus = "ACTIVE", .DeviceType = 23});
  RoundTrip("pass activated", pass,
            R"({"activated_at":"2024-05-01T08:30:00.000Z","bundles":[{"bundle_status":"ACTIVE","device_type":23}],)"
            R"("button_settings":{"support_suspended":true},"card_template_id":"tpl","card_type":"employee",)"
            R"("previous_status":"","status":"INACTIVE","unique_id":"k-1"})");

  // Bundles is left unset here and written as null, in contrast to the [] of the pass above.
  KeyvaneProvision pushed{.CardTemplateID = "tpl", .CardType = "employee", .UniqueID = "k-1"};
  RoundTrip("pushed pass", pushed,
            R"({"bundles":null,"card_template_id":"tpl","card_type":"employee","unique_id":"k-1"})");

  CloudKeyvane cloud;
  cloud.UniqueID = "k-1";
  cloud.CardOrgType = "org";
  cloud.CardType = "employee";
  cloud.CardConfig = CardConfig{.GooglePassID = "g"};
  // The expiry of this record is a plain number and is written as 1714552200, while the pass above
  // writes the same moment in activated_at as a date text.
  cloud.ExpiredAt = 1714552200;
  RoundTrip("cloud pass never activated", cloud,
            R"({"bundles":null,"card_config":{"google_pass_id":"g"},"card_org_type":"org","card_type":"employee",)"
            R"("expired_at":1714552200,"unique_id":"k-1"})");

  RoundTrip("keys", KeyvaneKeys{.AppleNfcTci = "tci"}, R"({"apple_nfc_tci":"tci"})");
  // express_mode appears because it is set; in the row above it was not set and left no key.
  RoundTrip("keys with express mode", KeyvaneKeys{.ExpressMode = true, .GooglePassAuthKeyVersion = 2},
            R"({"express_mode":true,"google_pass_auth_key_version":2})");
  // The three expiry members are written even at 0, while assignable_cards and express_mode show
  // up only in the next row, where they have values.
  RoundTrip("setting", KeyvaneSetting{}, R"({"expired_pass_count":0,"expiring_pass_count":0,"expiring_soon_time":0})");
  RoundTrip("setting counted", KeyvaneSetting{.AssignableCards = 3, .ExpressMode = true},
            R"({"assignable_cards":3,"expired_pass_count":0,"expiring_pass_count":0,"expiring_soon_time":0,)"
            R"("express_mode":true})");
  RoundTrip("status", KeyvaneStatus{.TotalCards = 1}, R"({"total_cards":1})");

  BatchAssignKeyvaneUserRequest batch;
  // The two empty members differ: the e-mail map is left out, and the unset list of ids is written
  // as null.
  RoundTrip("batch without e-mails", batch, R"({"ids":null})");
  // u-2 is put in first but written second, since the map is written in key order; ids keeps the
  // order of its list.
  batch.Emails = {{"u-2", "b@example.com"}, {"u-1", "a@example.com"}};
  batch.Ids = std::vector<std::string>{"u-1", "u-2"};
  RoundTrip("batch", batch, R"({"emails":{"u-1":"a@example.com","u-2":"b@example.com"},"ids":["u-1","u-2"]})");
  // The message names the property emails and the type of the map's values, but not the entry u-1
  // that holds the wrong value.
  EXPECT_EQ(batch.UnmarshalBinary(R"({"emails":{"u-1":5}})").Text(),
            "json: cannot unmarshal number 5 into field BatchAssignKeyvaneUserRequest.emails of type string");
  // The two addresses set above are still there, so the failed read did not replace the map.
  EXPECT_EQ(batch.Emails.size(), 2u);

  // The time of an operator is written even when unset, as year 1, unlike the activated_at of a
  // pass.
  RoundTrip("operator", WalletNfcOperator{.Action = "ASSIGN.DEL_USER"},
            R"({"action":"ASSIGN.DEL_USER","time":"0001-01-01T00:00:00.000Z"})");
  RoundTrip("activation result", PassActivationResult{.PassID = "p"}, R"({"pass_id":"p"})");
  RoundTrip("console", KeyvaneConsole{.ConsoleID = "c"}, R"({"console_id":"c"})");
  // false is written here because the member is present; leaving it out would turn a request to
  // switch the mode off into no request at all.
  RoundTrip("settings change", UpdateKeyvaneSetting{.ExpressMode = false}, R"({"express_mode":false})");
}

// The envelopes differ in how they show an empty result: some drop data altogether, others write
// an empty list or an object with a null list in it.
TEST(PassSystemRecordsTest, PassEnvelopes) {
  KeyvaneListResponse page;
  page.Code = "CODE_SUCCESS";
  page.Page = 2;
  page.Total = 5;
  // With no passes both data and num are missing from the text, so a reader must take a missing
  // data key as an empty page.
  RoundTrip("page without passes", page, R"({"code":"CODE_SUCCESS","page":2,"total":5})");
  page.Num = 1;
  page.Data.push_back(Keyvane{.UniqueID = "k"});
  // Once a pass is added, data follows the members of the envelope, and the pass inside keeps its
  // own rule of writing unset bundles as null.
  RoundTrip("page", page, R"({"code":"CODE_SUCCESS","num":1,"page":2,"total":5,"data":[{"bundles":null,"unique_id":"k"}]})");

  KeyvaneListResponseNoPage none;
  none.Code = "CODE_SUCCESS";
  RoundTrip("no passes", none, R"({"code":"CODE_SUCCESS"})");
  KeyvaneConsoleListResponse consoles;
  consoles.Code = "CODE_SUCCESS";
  RoundTrip("no consoles", consoles, R"({"code":"CODE_SUCCESS"})");
  KeyvaneCountResponse count;
  count.Code = "CODE_SUCCESS";
  // A count of 0 is not written, so it looks the same as an envelope without data.
  RoundTrip("count 0", count, R"({"code":"CODE_SUCCESS"})");
  KeyvaneProvisionResult unchanged;
  unchanged.Code = "CODE_SUCCESS";
  // Setting false explicitly changes nothing in the text: the key is left out, and a reader has to
  // take its absence as no change.
  unchanged.Data = false;
  RoundTrip("provisioning without change", unchanged, R"({"code":"CODE_SUCCESS"})");

  ListWalletNfcLogsResponse logs;
  logs.Code = "CODE_SUCCESS";
  // This list can be absent or empty. Without emplace there would be no list to write; with it the
  // answer carries "data":[], unlike the empty page above.
  logs.Data.emplace();
  RoundTrip("no log entries", logs, R"({"code":"CODE_SUCCESS","data":[]})");

  HandlerConsoleTransferResponse moved;
  moved.Code = "CODE_SUCCESS";
  // The data object is present, so it is written, and its list, which was not set, appears as
  // null.
  moved.Data = HandlerConsoleTransferResponseAO1Data{};
  RoundTrip("nothing moved", moved, R"({"code":"CODE_SUCCESS","data":{"transfer_passes":null}})");
  TransferConsolePassesResponse transfer;
  // The same kind of list is given as empty here and becomes []. Code is not set, so the envelope
  // consists of data alone.
  transfer.Data = TransferConsolePassesResponseAO1Data{.Site = "s", .TransferIds = std::vector<std::string>{}};
  RoundTrip("transfer", transfer, R"({"data":{"site":"s","transfer_ids":[]}})");
  // For a composed record both ways of writing must agree, so that callers can use either one.
  EXPECT_EQ(*transfer.MarshalJSON(), *transfer.MarshalBinary());
}

TEST(PassSystemRecordsTest, SystemForms) {
  // These three flags and the pass count are written even when false or 0, so a client can rely on
  // the keys; the SDK flags appear only in the next form, where they are true.
  RoundTrip("info all false", SystemInfo{},
            R"({"is_setup":false,"support_keyvane":false,"support_keyvane_devices":false,"keyvane_count":0})");
  SystemInfo info{.FaceSdk = true, .FacemeSdkRequired = true, .KeyvaneCount = 4};
  // The build details are an optional part: the first form has no build key at all.
  info.Build = SystemBuildInfo{.BuildTime = "2024-05-01 08:30:00", .Version = "v1.2.0"};
  RoundTrip("info", info,
            R"({"build":{"build_time":"2024-05-01 08:30:00","version":"v1.2.0"},"face_sdk":true,)"
            R"("faceme_sdk_required":true,"is_setup":false,"support_keyvane":false,)"
            R"("support_keyvane_devices":false,"keyvane_count":4})");

  DorvikStatus status;
  // Making the counts present is enough to have the four numbers written, each as 0.
  status.Counts.emplace();
  RoundTrip("status all 0", status, R"({"counts":{"limited_admins":0,"owner":0,"super_admins":0,"users":0}})");
  // The three lists are written as null when unset, while the unset flag and texts of the app
  // leave no key.
  RoundTrip("app without lists", DorvikApp{}, R"({"features":null,"flags":null,"prefetch":null})");
  // Prefetch is given as an empty list and turns from null into []; features and flags stay null.
  DorvikApp app{.IsRunning = true, .Prefetch = std::vector<std::string>{}, .UICdn = "cdn", .UIIndex = "index.html"};
  RoundTrip("app", app,
            R"({"features":null,"flags":null,"isRunning":true,"prefetch":[],"uiCdn":"cdn","uiIndex":"index.html"})");

  RoundTrip("import status", RestoreStatusResponse{.Status = "FINISHED"}, R"({"status":"FINISHED"})");
  // checked is 3 and is written, cleaned is 0 and is dropped. The task is not empty, so it would
  // also pass the check in MapEntries.
  RoundTrip("cleanup", CleanupStats{.Tasks = {{"nfc", CleanupTaskStat{.Checked = 3}}}},
            R"({"tasks":{"nfc":{"checked":3}}})");
  ConfigValueResponse config;
  config.Code = "CODE_SUCCESS";
  // Only the key is set, and the missing value leaves no trace in the text, not even a null.
  config.Data = ConfigValueResponseAO1Data{.Key = "k"};
  RoundTrip("config without value", config, R"({"code":"CODE_SUCCESS","data":{"key":"k"}})");
  // The timestamp is the one member written for an untouched report; the checks, the overall
  // status and the summary are left out.
  RoundTrip("health unset", AggregatedHealthStatus{}, R"({"timestamp":"0001-01-01T00:00:00.000Z"})");

  // Null and absent leave a state unchanged; false is a value.
  ReportPavixState states;
  ASSERT_FALSE(states.UnmarshalBinary(R"({"pavix_state":null})"));
  // Reading an explicit null gives the same record as one that was not filled at all.
  EXPECT_EQ(states, ReportPavixState{});
  ASSERT_FALSE(states.UnmarshalBinary(R"({"vyrne_state":false})"));
  EXPECT_FALSE(states.PavixState.has_value());
  // The next line dereferences the state, so its presence has to be certain first. Testing the
  // optional itself would just tell that a value was sent, not that it is false.
  ASSERT_TRUE(states.VyrneState.has_value());
  EXPECT_FALSE(*states.VyrneState);
  // pavix_state was not sent and leaves no key, so passing the record on does not turn an
  // unchanged state into false.
  RoundTrip("vyrne state only", states, R"({"vyrne_state":false})");
}

}  // namespace
}  // namespace spec::models
