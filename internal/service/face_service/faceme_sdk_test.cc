#include "internal/service/face_service/faceme_sdk.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/pkg/error/error.h"
#include "internal/service/face_service/face_engine_fixture.h"
#include "internal/service/face_service/process_error.h"
#include "internal/service/host_service/host_service.h"

namespace service::face_service::face_test {
namespace {

namespace perr = pkg::error;

// Only the device id is read; it answers id, or fails when id is empty.
struct DeviceIdHost final : host_service::HostService {
  explicit DeviceIdHost(std::string id) : id(std::move(id)) {}
  using R = lib::Result<std::string>;
  R GetAnonymousDeviceId(const lib::Context&) override { return ""; }
  R GetDeviceId(const lib::Context&) override {
    if (id.empty()) return lib::Fail(lib::NewError("platform unreachable"));
    return id;
  }
  R GetDeviceIp(const lib::Context&) override { return ""; }
  R GetDeviceType(const lib::Context&) override { return ""; }
  std::string GetHardWareSerialNo(const lib::Context&) override { return ""; }
  R GetHostname(const lib::Context&) override { return ""; }
  R GetMacIdentifier(const lib::Context&) override { return ""; }
  R GetPublicIp(const lib::Context&) override { return ""; }
  R GetSemverVersion(const lib::Context&) override { return ""; }
  R GetTimezone(const lib::Context&) override { return ""; }
  R GetDorvikMac(const lib::Context&) override { return ""; }
  bool IsConnectToInternet() override { return false; }
  lib::Result<bool> IsGatewayConsole(const lib::Context&) override { return false; }
  lib::Error RefreshWithRetry(const lib::Context&, const std::string&) override { return {}; }
  void SetOnHostInfoChanged(host_service::OnHostInfoChanged) override {}
  std::string id;
};

// Adds nothing to EngineTest; it gives the facade's tests a suite name of their own.
class FacemeSdkTest : public EngineTest {};

TEST_F(FacemeSdkTest, EachOperationSendsItsKitsAndConfig) {
  testing_support::LogCapture logs;
  auto p = Make(Options());
  // The id contains quotes on purpose: the configuration is JSON, so they must reach the engine
  // escaped, as the expected text below has them.
  auto sdk = NewFacemeSdk(p, std::make_shared<DeviceIdHost>("dev-\"7\""));
  const std::string photo = Photo("p"), file = Read(photo);
  const std::string console = R"({"device_id":"dev-\"7\""})";
  struct Case {
    const char* name;
    std::function<lib::Error()> run;
    std::string line;  // what the stand-in saw
  };
  // Holds the reply of the latest feature fetch. The quality cases do not touch it, so after the
  // loop it is the reply to the fetch for {1}, the last of the four fetches.
  FetchFeatureReply last;
  // Reduces a fetch to its error so that fetches and quality checks fit the same run signature. A
  // failed fetch leaves the earlier reply in place.
  auto keep = [&](lib::Result<FetchFeatureReply> r) {
    if (!r) return r.error();
    last = std::move(*r);
    return lib::Error();
  };
  // The kit list is sent as given, and the Config follows from the operation and the list: {1, 2}
  // holds 2 and gets the device-id JSON, {1} gets an empty Config, and "inhouse" comes with the
  // in-house operations alone.
  const std::vector<Case> cases = {
      {"features by console kit", [&] { return keep(sdk->FetchFaceFeatureByConsoleSDK({}, photo)); },
       "FaceAPI.FetchFaceFeature photo=p sdk=[2] config=" + console},
      {"features by in-house kit", [&] { return keep(sdk->FetchFaceFeatureByInHouseSDK({}, photo)); },
       "FaceAPI.FetchFaceFeature photo=p sdk=[1] config=inhouse"},
      {"features of both", [&] { return keep(sdk->FetchFaceFeatures({}, photo, {1, 2})); },
       "FaceAPI.FetchFaceFeature photo=p sdk=[1 2] config=" + console},
      {"features of [1]", [&] { return keep(sdk->FetchFaceFeatures({}, photo, {1})); },
       "FaceAPI.FetchFaceFeature photo=p sdk=[1] config="},
      {"quality by console kit", [&] { return sdk->ImageQualityDetectionByConsoleSDK({}, photo); },
       "FaceAPI.ImageQualityDetection photo=p sdk=[2] config=" + console},
      {"quality by in-house kit", [&] { return sdk->ImageQualityDetectionByInHouseSDK({}, photo); },
       "FaceAPI.ImageQualityDetection photo=p sdk=[1] config=inhouse"},
  };
  for (const auto& c : cases) {
    auto err = c.run();
    EXPECT_TRUE(err.ok()) << c.name << ": " << err.Text();
    EXPECT_TRUE(WaitLog(logs, "stdout: call " + c.line)) << c.name;
  }
  // Ties the reply to the photo: the expected feature is computed from kit 1 and the bytes read
  // from the file, not from its path.
  EXPECT_EQ(GetFeature(last, 1).value(), StandinFeature(1, file));
  EXPECT_TRUE(logs.Has("image quality detection by console sdk: " + photo));
  Engine(*p);
}

// An empty id makes GetDeviceId fail, and each operation that needs the console configuration must
// stop there.
TEST_F(FacemeSdkTest, FailedDeviceIdReadSendsNothing) {
  testing_support::LogCapture logs;
  auto p = Make(Options());
  auto sdk = NewFacemeSdk(p, std::make_shared<DeviceIdHost>(""));
  const std::string photo = Photo("p");
  // The list {2, 1} has the console kit first, while the test above has it last, so its place in
  // the list must not matter. The in-house operations are absent because they do not need the
  // device id.
  const std::vector<std::function<lib::Error()>> ops = {
      [&] { return lib::ErrorOf(sdk->FetchFaceFeatureByConsoleSDK({}, photo)); },
      [&] { return lib::ErrorOf(sdk->FetchFaceFeatures({}, photo, {2, 1})); },
      [&] { return sdk->ImageQualityDetectionByConsoleSDK({}, photo); },
  };
  // The host's error text must come through as it is, with nothing put before or after it.
  for (const auto& op : ops) EXPECT_EQ(op().Text(), "platform unreachable");
  // The supervisor's state and the absent start message together show that the failure came before
  // any launch.
  EXPECT_EQ(p->getState(), 3) << "no engine was started";
  EXPECT_FALSE(logs.Has("start face process"));
}

// Codes 14, 15, 17, 20 and -3 have no row in the translation table and check the fallback; the
// others check their own rows.
TEST(ProcessErrorTable, EngineCodesBecomeErrorCodes) {
  const std::vector<std::pair<int, const char*>> table = {
      {1, perr::CODE_DEVICE_FACEID_SDK_NOT_INITIALIZED},
      {2, perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_NO_FOUND},
      {3, perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_GREATER_THAN_ONE},
      {4, perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_QUALITY_NOT_PASSED},
      {5, perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_SIZE_NOT_PASSED},
      {6, perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_DEGREES_NOT_PASSED},
      {7, perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_MASK_NOT_PASSED},
      {8, perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_RIGHT_EYE_NOT_PASSED},
      {9, perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_NOSE_NOT_PASSED},
      {10, perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_MOUTH_NOT_PASSED},
      {11, perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_CAMERA_FOCUS_NOT_PASSED},
      {12, perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_LIGHTING_NOT_PASSED},
      {13, perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_COLOR_NOT_PASSED},
      {14, perr::CODE_DEVICE_FACEID_SDK_NOT_INITIALIZED},
      {15, perr::CODE_DEVICE_FACEID_SDK_NOT_INITIALIZED},
      {17, perr::CODE_DEVICE_FACEID_SDK_NOT_INITIALIZED},
      {18, perr::CODE_DEVICE_UPLOAD_PHOTO_FACE_LEFT_EYE_NOT_PASSED},
      {19, perr::CODE_FACE_LOAD_SDK_OOM},
      {20, perr::CODE_DEVICE_FACEID_SDK_NOT_INITIALIZED},
      {-3, perr::CODE_DEVICE_FACEID_SDK_NOT_INITIALIZED},
  };
  // For code 2 the text is {"Code":2,"Message":"engine says 2"}: the number must select the system
  // code, and the message must arrive unchanged in Msg.
  for (const auto& [code, want] : table) {
    auto text = R"({"Code":)" + std::to_string(code) + R"(,"Message":"engine says )" + std::to_string(code) + "\"}";
    auto pe = ExtraProcessError(lib::NewError(text));
    ASSERT_TRUE(pe.has_value()) << text;
    auto err = MappErr(*pe);
    auto resp = lib::As<perr::ErrorResponse>(err);
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->Code, want) << code;
    EXPECT_EQ(resp->Msg, "engine says " + std::to_string(code));
    // These codes go out with HTTP status 200, so a caller has to look at the code in the body to
    // see the failure.
    EXPECT_EQ(perr::HttpStatusOf(want), 200) << want;
  }
}

TEST(ProcessErrorTable, OnlyReportsWithANonZeroCodeAreRecognised) {
  struct Case {
    const char* text;
    // Zero can serve as the marker because a report with code 0 is itself not recognised.
    int64_t code;  // 0: not a report
    const char* message;
  };
  // The accepted texts vary the case of the keys and leave the message out. The refused ones have
  // a zero code, no JSON, a code that is a string or a fraction, a message that is a number, an
  // array at the top, or no text.
  const std::vector<Case> cases = {
      {R"({"code":19,"message":"m"})", 19, "m"},
      {R"({"CODE":4,"MeSsAgE":"m"})", 4, "m"},
      {R"({"Code":4})", 4, ""},
      {R"({"Code":0,"Message":"fine"})", 0, ""},
      {"engine fell over", 0, ""},
      {R"({"Code":"4"})", 0, ""},
      {R"({"Code":4.5})", 0, ""},
      {R"({"Code":4,"Message":7})", 0, ""},
      {R"([4])", 0, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    auto pe = ExtraProcessError(lib::NewError(c.text));
    if (c.code == 0) {
      EXPECT_FALSE(pe.has_value()) << c.text;
    } else {
      // ASSERT rather than EXPECT, since the next lines dereference pe.
      ASSERT_TRUE(pe.has_value()) << c.text;
      EXPECT_EQ(pe->Code, c.code) << c.text;
      EXPECT_EQ(pe->Message, c.message) << c.text;
    }
  }
}

}  // namespace
}  // namespace service::face_service::face_test
