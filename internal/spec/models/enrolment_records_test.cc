// The records of fingerprints, of NFC card enrolment on reader devices and of
// faces: their written forms, their validation and the texts of their
// enumeration errors.
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "internal/spec/models/models.h"
#include "internal/spec/models/record_check.h"
#include "lib/records/codec.h"
#include "lib/records/errors.h"
#include "lib/format.h"

namespace spec::models {
namespace {

namespace rt = ::lib::records;
using record_check::Check;
using record_check::Enum;
using record_check::EnumCase;
using record_check::RoundTrip;
using V = std::vector<std::string>;

// Expected text for an answer whose data is left out. The count and flag envelopes share it
// because a data value of 0 or false drops the whole key instead of writing it.
constexpr std::string_view kCodeOnly = R"({"code":"CODE_SUCCESS"})";

// Each RoundTrip call pairs a label and a record with the exact JSON text expected for it, so a
// changed key, key order or omission rule shows up here. The calls mostly step one record through
// successive states, so later expectations depend on the assignments made above them.
TEST(EnrolmentRecordsTest, FingerprintForms) {
  // The device-side id is written also when 0.
  RoundTrip("pushed fingerprint", AccessUserFingerprint{}, R"({"fp_id":0})");
  // An unset activity time is not left out. It is written as the zero time, year 1 with three
  // millisecond digits, so readers of stored fingerprints must treat that value as no activity.
  RoundTrip("stored fingerprint", Fingerprint{}, R"({"fp_id":0,"last_activity_time":"0001-01-01T00:00:00.000Z"})");
  RoundTrip("session opened", FingerprintSessionCreateResponseAO1Data{.SessionID = "s-1"},
            R"({"fp_id":0,"session_id":"s-1"})");
  RoundTrip("asset metadata", FingerprintMetadata{}, R"({"fp_id":0})");

  // The sender's creation time and status are told apart from 0.
  AccessUserFingerprint pushed{.FpID = 1025, .UniqueID = "u-1", .UserType = "USER"};
  // With neither field assigned, created_at and status are both missing from the text. Assigning 0
  // to each below makes both keys appear, which shows that unset and 0 are separate states of
  // these two fields.
  RoundTrip("pushed without time and status", pushed, R"({"fp_id":1025,"unique_id":"u-1","user_type":"USER"})");
  pushed.CreatedAt = 0;
  pushed.Status = 0;
  RoundTrip("pushed with time and status 0", pushed,
            R"({"created_at":0,"fp_id":1025,"status":0,"unique_id":"u-1","user_type":"USER"})");

  // The device record mixes two rules for unset fields: features is written as null, while
  // is_connected is dropped when false and images is dropped when unset. Once images is present,
  // its own unset animation is again written as null.
  FingerprintDevice device;
  device.DeviceMac = "aa:bb";
  device.DeviceType = "access";
  device.GUID = "g-1";
  device.Images = Images{.S = "s.png"};
  RoundTrip("device offline", device,
            R"({"device_mac":"aa:bb","device_type":"access","features":null,"guid":"g-1",)"
            R"("images":{"animation":null,"s":"s.png"}})");
  device.IsConnected = true;
  // Resetting the images removes the key altogether rather than leaving null or an empty object.
  // The connection flag appears at the same time, because it is written only when true.
  device.Images.reset();
  RoundTrip("device online", device,
            R"({"device_mac":"aa:bb","device_type":"access","features":null,"guid":"g-1","is_connected":true})");

  // Right after opening: the empty template is written, progress 0 is not.
  FingerprintSessionStatusResponse status;
  status.Code = "CODE_SUCCESS";
  // The update time is given as text and comes out exactly as supplied, without the millisecond
  // digits that last_activity_time carries. The empty Data has to be assigned explicitly, so that
  // its key is expected with an empty string.
  status.Data = FingerprintSessionResponse{.AssetID = "a-1", .Data = "", .LastUpdate = "2025-03-01T08:15:30Z",
                                           .Message = "Session created", .SessionID = "s-1", .Status = "PENDING"};
  RoundTrip("session answer", status,
            R"({"code":"CODE_SUCCESS","data":{"asset_id":"a-1","data":"","last_update":"2025-03-01T08:15:30Z",)"
            R"("message":"Session created","session_id":"s-1","status":"PENDING"}})");
  // The same session is moved on to its finished state. Now that progress is 100 its key is
  // written, between message and session_id. The record is checked on its own here, without the
  // code and data envelope used above.
  status.Data->Data = "dGVtcGxhdGU=";
  status.Data->Progress = 100;
  status.Data->Status = "UPLOADED";
  RoundTrip("session uploaded", *status.Data,
            R"({"asset_id":"a-1","data":"dGVtcGxhdGU=","last_update":"2025-03-01T08:15:30Z",)"
            R"("message":"Session created","progress":100,"session_id":"s-1","status":"UPLOADED"})");

  // Both lists of a pull answer can be unset or empty, and the two states are written differently:
  // unset gives null and empty gives an empty array. The steps below take each list through these
  // states.
  FingerprintPullResponseAO1Data pull;
  // The list must be created with emplace before an element can be pushed. The fingerprint has no
  // activity time, so the expected text again holds the zero time.
  pull.Added.emplace().push_back(Fingerprint{.Data = "d", .FpID = 7, .UniqueID = "u-7"});
  pull.Removed.emplace();
  RoundTrip("pull nothing to remove", pull,
            R"({"added":[{"data":"d","fp_id":7,"last_activity_time":"0001-01-01T00:00:00.000Z","unique_id":"u-7"}],)"
            R"("removed":[]})");
  // Clearing keeps the list present and gives [], whereas resetting the other one makes it unset
  // and gives null. Swapping the two calls would swap the two expected values.
  pull.Added->clear();
  pull.Removed.reset();
  RoundTrip("pull removed unset", pull, R"({"added":[],"removed":null})");
  // The id 3 appears twice on purpose: the expected text keeps [3,3,1090], so removed ids are
  // neither merged nor reordered when written.
  pull.Removed = std::vector<int64_t>{3, 3, 1090};
  FingerprintPullResponse pulled;
  pulled.Code = "CODE_SUCCESS";
  pulled.Data = pull;
  RoundTrip("pull answer", pulled, R"({"code":"CODE_SUCCESS","data":{"added":[],"removed":[3,3,1090]}})");

  RoundTrip("pull request", PullFingerprintRequest{.FpIds = std::vector<int64_t>{1, 2}}, R"({"fp_ids":[1,2]})");
  // This parameter is a bare array rather than an object with a named list. An empty slot is
  // written as null and keeps its position, so the fingerprint after it stays at index 1.
  RoundTrip("Nexil set", NexilFingerprintProvisionParam{std::nullopt, NexilFingerprintCO{.Data = "d"}},
            R"([null,{"data":"d"}])");
}

TEST(EnrolmentRecordsTest, NfcEnrolmentForms) {
  NfcDeviceData device;
  // The images field holds arbitrary JSON and starts here as an empty object, which is written as
  // {}. Left unset, the key disappears, as the single reader in the envelope test shows. The
  // connection flag is written even when false, unlike in the fingerprint device record.
  device.Images = rt::JsonValue::MakeObject();
  RoundTrip("device offline", device, R"({"images":{},"is_connected":false})");
  NfcDeviceData nulls;
  // Reading null into guid, ip, mac and site must give the same record as leaving those keys out,
  // which is why the result is compared with the device above before that one is changed. The read
  // returns an error value that tests true on failure, hence the ASSERT_FALSE.
  ASSERT_FALSE(rt::Unmarshal(R"({"guid":null,"ip":null,"mac":null,"site":null,"images":{},"is_connected":false})",
                             nulls));
  EXPECT_EQ(nulls, device);
  // An empty string is a set value for these three addresses, so each key is written with "". This
  // differs from null, which reads back as unset and is then left out.
  device.GUID = "";
  device.IP = "";
  device.Mac = "";
  RoundTrip("device empty addresses", device, R"({"guid":"","images":{},"ip":"","is_connected":false,"mac":""})");
  device.DeviceType = DeviceType(kDeviceTypeGeneric);
  device.IP = "192.0.2.7";
  device.Site = SiteInfo{.SiteID = "site-1"};
  device.UniqueID = "d-1";
  RoundTrip("device with site", device,
            R"({"device_type":"generic","guid":"","images":{},"ip":"192.0.2.7","is_connected":false,"mac":"",)"
            R"("site":{"site_id":"site-1"},"unique_id":"d-1"})");

  // The first-enrolment flag is written even when false, so a card seen before is reported
  // explicitly. A missing holder, by contrast, drops the current_user key until one is assigned
  // below.
  PollNfcEnvResult card{.CardID = "c-1", .SessionID = "s-1", .Token = "t"};
  RoundTrip("card known before", card, R"({"card_id":"c-1","first_enroll":false,"session_id":"s-1","token":"t"})");
  card.CurrentUser = PollNfcEnvResultCurrentUser{.Name = "Ann Lee", .UserID = "u-1", .UserType = "USER"};
  card.FirstEnroll = true;
  PollNfcEnvResultResponse polled;
  polled.Code = "CODE_SUCCESS";
  polled.Data = card;
  RoundTrip("card with holder", polled,
            R"({"code":"CODE_SUCCESS","data":{"card_id":"c-1","current_user":{"name":"Ann Lee","user_id":"u-1",)"
            R"("user_type":"USER"},"first_enroll":true,"session_id":"s-1","token":"t"}})");

  // The door-access card id follows the token in both report forms.
  ReportNfcRegistrationResultParam camel{.CardV2PubKey = "pk", .DeviceMac = "m", .NfcID = "n", .Result = "success",
                                         .SessionID = "s", .SysID = "SYS", .Token = "t", .QxCardID = "q"};
  RoundTrip("camel-case report", camel,
            R"({"cardV2PubKey":"pk","deviceMac":"m","nfcId":"n","result":"success","sessionId":"s","sysId":"SYS",)"
            R"("token":"t","qxCardId":"q"})");
  // The camel-case record does not accept snake-case spellings. The read succeeds, the unknown
  // keys are ignored and the record stays equal to a default one, so a sender using the wrong form
  // gets no read error.
  ReportNfcRegistrationResultParam snake_keys;
  ASSERT_FALSE(rt::Unmarshal(R"({"nfc_id":"n","sys_id":"s","qx_card_id":"q"})", snake_keys));
  EXPECT_EQ(snake_keys, ReportNfcRegistrationResultParam{});
  NfcReaderReportParam snake{.CardID = "c", .NfcID = "n", .Result = "invalid_card", .SysID = "SYS", .Token = "t",
                             .QxCardID = "q", .UserID = "u"};
  RoundTrip("snake-case report", snake,
            R"({"card_id":"c","nfc_id":"n","result":"invalid_card","sys_id":"SYS","token":"t","qx_card_id":"q",)"
            R"("user_id":"u"})");

  InitNfcEnvParams open{.DeviceID = "d-1", .DeviceType = DeviceType(kDeviceTypeCamera), .SiteID = ""};
  RoundTrip("open session", open, R"({"device_id":"d-1","device_type":"camera","site_id":""})");
  // The two fields that validation requires are written as null when unset, while the optional
  // site_id is dropped. An empty site id, as in the case above, still counts as set and is
  // written.
  RoundTrip("open session unset", InitNfcEnvParams{}, R"({"device_id":null,"device_type":null})");
}

TEST(EnrolmentRecordsTest, FaceForms) {
  UserAssetFaceMetadata meta{.Feature = "f", .ResourcePath = "faces/a.jpg", .Token = "t"};
  RoundTrip("face metadata", meta, R"({"feature":"f","resource_path":"faces/a.jpg","token":"t"})");
  meta.ShouldReuploadPhoto = true;
  // The features value is a string that itself contains JSON, not a nested object. Its inner
  // quotes are therefore escaped in the expected text. It is a separate field from feature, and
  // both can be present together.
  meta.Features = R"({"feature_me":"f"})";
  RoundTrip("face metadata for the hub", meta,
            R"({"feature":"f","features":"{\"feature_me\":\"f\"}","resource_path":"faces/a.jpg",)"
            R"("should_reupload_photo":true,"token":"t"})");

  FaceRegisterSessionListResponse session;
  session.Code = "CODE_SUCCESS";
  session.Data = FaceRegisterSession{.ErrorCode = "CODE_FACE_LOAD_SDK_OOM", .SessionID = "s-1", .Status = "failed",
                                     .UserType = "USER"};
  RoundTrip("register session failed", session,
            R"({"code":"CODE_SUCCESS","data":{"error_code":"CODE_FACE_LOAD_SDK_OOM","session_id":"s-1",)"
            R"("status":"failed","user_type":"USER"}})");

  // An unset face list is written as null, not dropped and not []. The validation cases below
  // reject a set whose faces key is missing but accept an empty array.
  RoundTrip("face set", ProvisionUserRadidiFaceParam{}, R"({"faces":null})");
  RoundTrip("face settings", FaceSettings{.SupportFacemeSdkDevicesEnabledCount = 2},
            R"({"support_faceme_sdk_devices_enabled_count":2})");
  RoundTrip("document-only face", UserAssetFaceGetData{.FaceID = "f-1", .FeatureMe = "m"},
            R"({"face_id":"f-1","feature_me":"m"})");
}

TEST(EnrolmentRecordsTest, Envelopes) {
  // Counts of 0 and false flags leave data out; true and counts are written.
  auto value = [](auto env, auto data, std::string_view golden) {
    // The envelope and data are taken by value, so each call fills its own copy and no state
    // passes between cases. The type name serves only as the label; its spelling depends on the
    // compiler, so nothing should compare against it.
    env.Code = "CODE_SUCCESS";
    env.Data = data;
    RoundTrip(typeid(env).name(), env, golden);
  };
  // The int 0 is assigned to the count, and the key is then left out. A reader of this answer must
  // take missing data as a count of zero; 12 below is written normally.
  value(FingerprintCountResponse{}, 0, kCodeOnly);
  value(FingerprintCountResponse{}, 12, R"({"code":"CODE_SUCCESS","data":12})");
  value(FingerprintProvisionResult{}, false, kCodeOnly);
  value(NexilFingerprintProvisionResult{}, false, kCodeOnly);
  value(FaceProvisionResult{}, false, kCodeOnly);
  value(FaceProvisionResult{}, true, R"({"code":"CODE_SUCCESS","data":true})");

  // A checksum miss and a zero missing-feature count are answered with {}.
  value(CheckSumResponse{}, CheckSumResponseAO1Data{}, R"({"code":"CODE_SUCCESS","data":{}})");
  value(CheckSumResponse{}, CheckSumResponseAO1Data{.Exist = true}, R"({"code":"CODE_SUCCESS","data":{"exist":true}})");
  value(MissingFaceFeaturesCountResponse{}, MissingFaceFeaturesCountData{}, R"({"code":"CODE_SUCCESS","data":{}})");

  // Lists are always written.
  FingerprintListResponse list;
  list.Code = "CODE_SUCCESS";
  RoundTrip("fingerprints unset", list, R"({"code":"CODE_SUCCESS","data":null})");
  // Creating the list without elements changes the text from null to []. Unlike the counts and
  // flags above, the data key stays in both states.
  list.Data.emplace();
  RoundTrip("no fingerprints", list, R"({"code":"CODE_SUCCESS","data":[]})");
  NfcDevicesResponse devices;
  devices.Code = "CODE_SUCCESS";
  // Only the flag is set, so the reader is written with that key alone; its unset images,
  // addresses and site are all left out.
  devices.Data.emplace().push_back(NfcDeviceData{.IsConnected = true});
  RoundTrip("one reader", devices, R"({"code":"CODE_SUCCESS","data":[{"is_connected":true}]})");
}

// Check reads a JSON text into the named record and yields the validation failures as strings of
// code and field path. Code 602 marks a missing required field and 606 a value outside an
// enumeration. An empty expectation means the record passes.
TEST(EnrolmentRecordsTest, Validation) {
  struct Case {
    const char* what;
    V got;
    V want;
  };
  // The checks run while this table is built, before the first comparison. Paths count list
  // positions from 0 and include skipped nulls: in [null, camera, x] the bad kind is reported as
  // data.2.device_type. A list holding only null fails as missing with 602, while [] passes.
  // Several missing fields of one record are reported together, but a list stops at its first bad
  // element. Progress has no upper bound here, so 150 passes, and a negative count in the face
  // settings passes too.
  const Case cases[] = {
      // Required: absent and null fail; "" and 0 are present.
      {"session nothing", Check<FingerprintSessionRequest>("{}"), {"602 device_mac", "602 device_type"}},
      {"session present empty", Check<FingerprintSessionRequest>(R"({"device_mac":"","device_type":""})"), {}},
      {"reader session nothing", Check<InitNfcEnvParams>("{}"), {"602 device_id", "602 device_type"}},
      {"report without progress", Check<FingerprintResultReport>(R"({"status":"CAPTURING"})"), {"602 progress"}},
      {"report progress null", Check<FingerprintResultReport>(R"({"progress":null})"), {"602 progress"}},
      {"report progress 0", Check<FingerprintResultReport>(R"({"progress":0,"result":null,"data":null})"), {}},
      {"report progress above", Check<FingerprintResultReport>(R"({"progress":150,"status":"anything"})"), {}},
      // A required named enumeration: present is not enough.
      {"reader kind empty", Check<InitNfcEnvParams>(R"({"device_id":"d","device_type":""})"), {"606 device_type"}},
      {"reader kind case", Check<InitNfcEnvParams>(R"({"device_id":"d","device_type":"Access"})"),
       {"606 device_type"}},
      {"reader kind null", Check<InitNfcEnvParams>(R"({"device_id":"d","device_type":null})"), {"602 device_type"}},
      {"reader kind", Check<InitNfcEnvParams>(R"({"device_id":"","device_type":"sentrel","site_id":null})"), {}},
      // An optional named enumeration: "" passes.
      {"device kind empty", Check<NfcDeviceData>(R"({"device_type":"","site":{}})"), {}},
      {"device kind case", Check<NfcDeviceData>(R"({"device_type":"Generic"})"), {"606 device_type"}},
      {"device list", Check<NfcDevicesResponse>(R"({"data":[null,{"device_type":"camera"},{"device_type":"x"}]})"),
       {"606 data.2.device_type"}},
      {"fingerprint device kind unchecked", Check<FingerprintDevicesResponse>(R"({"data":[{"device_type":"x"}]})"),
       {}},
      // Inline enumerations: "" passes, the comparison is exact.
      {"pushed subject empty", Check<AccessUserFingerprint>(R"({"user_type":""})"), {}},
      {"pushed subject case", Check<AccessUserFingerprint>(R"({"user_type":"user"})"), {"606 user_type"}},
      {"session subject empty",
       Check<FingerprintSessionRequest>(R"({"device_mac":"m","device_type":"t","user_type":""})"), {}},
      {"session subject case",
       Check<FingerprintSessionRequest>(R"({"device_mac":"m","device_type":"t","user_type":"user"})"),
       {"606 user_type"}},
      {"test add subject empty", Check<TestAddFingerprintRequest>(R"({"user_type":""})"), {}},
      {"test add subject case", Check<TestAddFingerprintRequest>(R"({"user_type":"user"})"), {"606 user_type"}},
      {"face subject empty", Check<AccessUserFace>(R"({"user_type":""})"), {}},
      {"face subject case", Check<AccessUserFace>(R"({"user_type":"user"})"), {"606 user_type"}},
      {"session state empty", Check<FingerprintSessionResponse>(R"({"status":""})"), {}},
      {"session state case", Check<FingerprintSessionResponse>(R"({"status":"user"})"), {"606 status"}},
      {"session state lower", Check<FingerprintSessionResponse>(R"({"status":"pending"})"), {"606 status"}},
      {"session state answer", Check<FingerprintSessionStatusResponse>(R"({"data":{"status":"Failed"}})"),
       {"606 data.status"}},
      {"register state empty", Check<FaceRegisterSession>(R"({"status":""})"), {}},
      {"register state case", Check<FaceRegisterSession>(R"({"status":"user"})"), {"606 status"}},
      {"register state upper", Check<FaceRegisterSession>(R"({"status":"COMPLETED"})"), {"606 status"}},
      {"register answer empty", Check<FaceRegisterSessionListResponse>(R"({"data":{"status":""}})"), {}},
      {"register answer case", Check<FaceRegisterSessionListResponse>(R"({"data":{"status":"user"}})"),
       {"606 data.status"}},
      {"subject types unchecked", Check<FaceRegisterSession>(R"({"status":"assign","user_type":"user"})"), {}},
      {"listed subject unchecked", Check<Fingerprint>(R"({"user_type":"user","last_activity_time":""})"), {}},
      {"holder subject unchecked", Check<PollNfcEnvResultResponse>(R"({"data":{"current_user":{"user_type":"x"}}})"),
       {}},
      // Lists of records: null skipped, the first failing element only.
      {"fingerprint set", Check<ProvisionUserRadidiFingerprintParam>(R"({"fingerprints":[null,{"user_type":"user"}]})"),
       {"606 fingerprints.1.user_type"}},
      {"fingerprint set first only",
       Check<ProvisionUserRadidiFingerprintParam>(
           R"({"fingerprints":[{"user_type":"VISITOR"},{"user_type":"a"},{"user_type":"b"}]})"),
       {"606 fingerprints.1.user_type"}},
      {"fingerprint set absent", Check<ProvisionUserRadidiFingerprintParam>("{}"), {"602 fingerprints"}},
      {"fingerprint set nulls only", Check<ProvisionUserRadidiFingerprintParam>(R"({"fingerprints":[null]})"),
       {"602 fingerprints"}},
      {"fingerprint set empty", Check<ProvisionUserRadidiFingerprintParam>(R"({"fingerprints":[]})"), {}},
      {"face set", Check<ProvisionUserRadidiFaceParam>(R"({"faces":[null,{"user_type":"user"}]})"),
       {"606 faces.1.user_type"}},
      {"face set first only", Check<ProvisionUserRadidiFaceParam>(R"({"faces":[{"user_type":"a"},{"user_type":"b"}]})"),
       {"606 faces.0.user_type"}},
      {"face set absent", Check<ProvisionUserRadidiFaceParam>("{}"), {"602 faces"}},
      {"face set empty", Check<ProvisionUserRadidiFaceParam>(R"({"faces":[]})"), {}},
      // Records without rules.
      {"Nexil set", Check<NexilFingerprintProvisionParam>(R"([{},null,{"user_type":"user","data_hash":"x"}])"), {}},
      {"Nexil set empty", Check<NexilFingerprintProvisionParam>("[]"), {}},
      {"pushed face", Check<FaceIncrement>("{}"), {}},
      {"face settings", Check<FaceSettings>(R"({"support_inhouse_sdk_devices_enabled_count":-1})"), {}},
      {"pull request", Check<PullFingerprintRequest>(R"({"fp_ids":null})"), {}},
      {"camel report", Check<ReportNfcRegistrationResultParam>(R"({"result":"whatever"})"), {}},
  };
  // EXPECT rather than ASSERT lets the loop continue after a mismatch, so one run lists each
  // failing case by its label.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Each case ties a record and key to the exact list printed in its error text. The order of the
// values is part of the comparison, so reordering an enumeration changes the expected message even
// when the accepted values stay the same.
TEST(EnrolmentRecordsTest, EnumerationMessages) {
  // Four records share this subject list and two share the reader kinds below. A value added to
  // either enumeration must be added here in the position where the message prints it.
  constexpr std::string_view kSubject = "[USER VISITOR]";
  constexpr std::string_view kKinds = "[access camera sentrel generic]";
  const EnumCase cases[] = {
      Enum<FingerprintSessionResponse>("FingerprintSessionResponse", "status",
                                       "[PENDING CAPTURING CAPTURED UPLOADED FAILED CANCELLED]"),
      Enum<FaceRegisterSession>("FaceRegisterSession", "status", "[pending detect_quality assign completed failed]"),
      Enum<InitNfcEnvParams>("InitNfcEnvParams", "device_type", kKinds),
      Enum<NfcDeviceData>("NfcDeviceData", "device_type", kKinds),
      Enum<AccessUserFingerprint>("AccessUserFingerprint", "user_type", kSubject),
      Enum<FingerprintSessionRequest>("FingerprintSessionRequest", "user_type", kSubject),
      Enum<TestAddFingerprintRequest>("TestAddFingerprintRequest", "user_type", kSubject),
      Enum<AccessUserFace>("AccessUserFace", "user_type", kSubject),
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.record << "." << c.key;

  // A required kind sent as "" or in the wrong case is answered with the list.
  for (const char* kind : {"", "Access"}) {
    InitNfcEnvParams open;
    // The read must succeed for both values, because enumeration membership is checked by Validate
    // and not while reading. For the second pass the text becomes
    // {"device_id":"d","device_type":"Access"}. A valid device id is supplied so that the kind is
    // the only failure.
    ASSERT_FALSE(rt::Unmarshal(lib::Sprintf(R"({"device_id":"d","device_type":"%s"})", kind), open));
    // Serve turns the validation result into the answer a client would get. The HTTP status is
    // 422, while the body carries the finer code 606 and names the field and the permitted values.
    auto served = rt::Serve(open.Validate());
    EXPECT_EQ(served.status, 422) << kind;
    EXPECT_EQ(served.Body(),
              R"({"code":606,"message":"device_type in body should be one of [access camera sentrel generic]"})")
        << kind;
  }
}

TEST(EnrolmentRecordsTest, WrongTypesFailTheRead) {
  // Progress starts at 80 so that the check after the failed read can tell an untouched field from
  // one that was overwritten or reset to 0.
  FingerprintResultReport report{.Progress = 80};
  // The error text names the JSON type found, the record and key, and the expected integer type.
  // Numeric text is not converted: "50" in quotes is a string and fails.
  EXPECT_EQ(report.UnmarshalBinary(R"({"progress":"50"})").Text(),
            "json: cannot unmarshal string into field FingerprintResultReport.progress of type int32");
  EXPECT_EQ(report.Progress, 80);
  // 2147483648 is one more than the largest 32-bit signed integer, 2147483647. The read must fail
  // rather than wrap or clamp the value.
  EXPECT_TRUE(report.UnmarshalBinary(R"({"progress":2147483648})"));
  // A fraction is rejected instead of being rounded or cut to 50. The same holds for the 1.5 and
  // 2.25 ids below, the latter inside a list element, where one bad entry fails the whole read.
  EXPECT_TRUE(report.UnmarshalBinary(R"({"progress":50.5})"));
  PullFingerprintRequest pull;
  // One string among the ids makes the read fail even though the first element is a valid number.
  // The next case shows that a single value is not accepted in place of a list either.
  EXPECT_TRUE(pull.UnmarshalBinary(R"({"fp_ids":[1,"2"]})"));
  EXPECT_TRUE(pull.UnmarshalBinary(R"({"fp_ids":"1"})"));
  AccessUserFingerprint pushed;
  EXPECT_TRUE(pushed.UnmarshalBinary(R"({"fp_id":1.5})"));
  FingerprintMetadata meta;
  EXPECT_TRUE(meta.UnmarshalBinary(R"({"fp_id":"1"})"));
  ProvisionUserRadidiFingerprintParam set;
  EXPECT_TRUE(set.UnmarshalBinary(R"({"fingerprints":[{"fp_id":2.25}]})"));
  NexilFingerprintProvisionParam nexil;
  // Since this parameter is an array at its top level, an object is the wrong shape and fails on
  // reading, even an empty one. An empty array would be accepted.
  EXPECT_TRUE(rt::Unmarshal("{}", nexil));
  NfcDeviceData device;
  EXPECT_TRUE(device.UnmarshalBinary(R"({"is_connected":"true"})"));
  // Any JSON value is taken as it comes.
  ASSERT_FALSE(device.UnmarshalBinary(R"({"images":["a",1,{"xs":"x"}]})"));
  // The images value keeps a mixed array as it was sent, with its element order and types
  // unchanged. The same device object is reused after its failed read, and the new read still
  // succeeds.
  EXPECT_EQ(device.Images->Dump(), R"(["a",1,{"xs":"x"}])");
}

}  // namespace
}  // namespace spec::models
