/*
 * Tests the dumper through real files in a temporary workspace, with a fake clock that makes the
 * timestamps exact. Most tests switch the dump property on, queue payloads, call Flush and then
 * compare the file text or the captured standard output. Flush, or destroying the dumper, has to
 * come before the checks because the files are written on another thread. The name rules and one
 * redaction call are also tested directly, without files.
 */
#include "internal/pkg/dump/dump.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "wrapper/prop/keys.h"

namespace pkg::dump {
namespace {

namespace fs = std::filesystem;
namespace keys = wrapper::prop::keys;

// The workspace path is unique per process but shared by its tests, so leftovers are removed both
// before and after. The directory itself is not created, which lets tests check that nothing was
// written or put a plain file in its place. Declare the fixture before the dumper: the dumper is
// then destroyed first and can still write its last entries.
struct Fixture {
  std::string ws;
  wrapper::prop::PropsPtr props = std::make_shared<wrapper::prop::PropsImpl>();
  std::shared_ptr<testing_support::FakeClock> clock = std::make_shared<testing_support::FakeClock>();
  Fixture() {
    ws = (fs::temp_directory_path() / ("helper-e-dump-" + std::to_string(::getpid()))).string();
    fs::remove_all(ws);
    props->Set(keys::kPathWorkspace, ws);
  }
  ~Fixture() { fs::remove_all(ws); }
  std::string File(const std::string& key) const { return ws + "/pavix_provision/" + key + ".json"; }
};

// A missing file reads as an empty string, which the equality checks then show as a mismatch.
std::string Read(const std::string& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Bad JSON marks the test as failed but does not stop it; the caller goes on with a default value.
JsonValue Parse(std::string_view text) {
  auto v = lib::records::ParseJSON(text);
  EXPECT_TRUE(v.has_value());
  return v ? *v : JsonValue();
}

// Masks off the file type bits, leaving the permission bits to compare with 0700 or 0600.
mode_t Mode(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The property is not set, so Dump returns before queuing and no writer starts. Flush returns at
// once on the empty queue, and even the workspace must not appear.
TEST(DumpTest, OffWritesNothing) {
  Fixture f;
  ProvisionDumper d({f.props, f.clock});
  d.Dump("nfc", Parse(R"({"a":1})"));
  d.Flush();
  EXPECT_FALSE(fs::exists(f.ws));
}

// How many of the 50 pushes reach the disk depends on thread timing, but the last one must be what
// remains. The clock moves one second before each push, from 1700000000 to 1700000050; "face" is
// dumped without a further step and so gets the same time.
TEST(DumpTest, LaterDumpWinsAndFilesArePrivate) {
  Fixture f;
  f.props->Set(keys::kPavixProvisionDump, true);
  ProvisionDumper d({f.props, f.clock});
  for (int i = 1; i <= 50; ++i) {
    f.clock->Advance(std::chrono::seconds(1));
    d.Dump("nfc", Parse(R"({"push":)" + std::to_string(i) + "}"));
  }
  d.Dump("face", Parse(R"([1,2])"));
  d.Flush();
  EXPECT_EQ(Read(f.File("nfc")), R"({"timestamp":1700000050,"data":{"push":50}})");
  EXPECT_EQ(Read(f.File("face")), R"({"timestamp":1700000050,"data":[1,2]})");
  EXPECT_EQ(Mode(f.ws + "/pavix_provision"), 0700u);
  EXPECT_EQ(Mode(f.File("nfc")), 0600u);
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(f.ws + "/pavix_provision")) names.push_back(e.path().filename());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"face.json", "nfc.json"}));  // no temporary left
}

// Covers each outcome of the name rules in one payload: strings with their length, an object and
// an array collapsed to "***", null kept, and names ending in id, type or count left alone. The
// expected members stand in name order, not in the order of the input.
TEST(DumpTest, SecretsAreRedacted) {
  Fixture f;
  f.props->Set(keys::kPavixProvisionDump, true);
  ProvisionDumper d({f.props, f.clock});
  d.Dump("keyvane", Parse(R"({
    "unique_id": "u1", "card_template_id": "t1", "pin_code": "123456",
    "bundles": [{"device_id": "d1", "access_token": "tok", "access_token_hash": "h"}],
    "nfc_keys": {"key_a": "A0A1", "salt": "s"}, "keyvane": "kept", "featureCount": 2,
    "faceFeature": [1, 2], "key_type": "aes", "accessToken": null})"));
  d.Flush();
  auto doc = Parse(Read(f.File("keyvane")));
  const JsonValue* data = doc.Find("data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->Dump(),
            R"j({"accessToken":null,"bundles":[{"access_token":"***(3)","access_token_hash":"***(1)",)j"
            R"j("device_id":"d1"}],"card_template_id":"t1","faceFeature":"***","featureCount":2,)j"
            R"j("key_type":"aes","keyvane":"kept","nfc_keys":"***","pin_code":"***(6)","unique_id":"u1"})j");
}

TEST(DumpTest, Failures) {
  Fixture f;
  f.props->Set(keys::kPavixProvisionDump, true);
  // A plain file at the workspace path makes creating the directory below it fail, without
  // depending on the permissions of the user running the tests.
  std::ofstream(f.ws) << "a file where the workspace should be";
  ProvisionDumper d({f.props, f.clock});
  testing::internal::CaptureStdout();
  d.Dump("nfc", Parse("{}"));
  d.Flush();
  std::string out = testing::internal::GetCapturedStdout();
  // Matches the message letter for letter as Write prints it, so the two have to change together.
  EXPECT_NE(out.find(": create pavix_provison dir failed"), std::string::npos) << out;
  fs::remove(f.ws);

  testing::internal::CaptureStdout();
  // With the plain file removed the directory can be created, so this dump gets as far as the name
  // check. The last assertion looks where "pavix_provision/../escape.json" would have ended up.
  d.Dump("../escape", Parse("{}"));
  d.Flush();
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("failed, invalid file name: path separators are not allowed"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(f.ws + "/escape.json"));
}

// The key provisioning dumps "keys" and "common_keys" hold the salt and the QR secret.
TEST(DumpTest, KeyProvisioningIsRedacted) {
  Fixture f;
  f.props->Set(keys::kPavixProvisionDump, true);
  ProvisionDumper d({f.props, f.clock});
  for (const char* key : {"keys", "common_keys"}) d.Dump(key, Parse(R"({"salt":"s3cr3t","auth_secret":"k1"})"));
  d.Flush();
  for (const char* key : {"keys", "common_keys"}) {
    const std::string text = Read(f.File(key));
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << key;
    EXPECT_EQ(text.find("k1"), std::string::npos) << key;
  }
}

// The plate and QR-code pushes carry the credential itself: redacted like
// the tokens, in the file and in what a failing write reports.
TEST(DumpTest, PlateAndQrCodeValuesAreRedacted) {
  const std::string item =
      R"([{"id":"c1","credential":"PLATE-4711","credential_token":"tok-99","user_id":"u1","user_type":"USER"}])";
  struct Case {
    const char* key;
    bool writable;
  };
  for (const Case c : {Case{"lpr", true}, Case{"qr_code", true}, Case{"lpr", false}, Case{"qr_code", false}}) {
    SCOPED_TRACE(std::string(c.key) + (c.writable ? " written" : " failing"));
    Fixture f;
    f.props->Set(keys::kPavixProvisionDump, true);
    // A file where the dump directory should be: every write fails.
    if (!c.writable) std::ofstream(f.ws) << "";
    ::testing::internal::CaptureStdout();
    {
      ProvisionDumper d({f.props, f.clock});
      d.Dump(c.key, Parse(item));
      d.Flush();
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("PLATE-4711"), std::string::npos) << out;
    EXPECT_EQ(out.find("tok-99"), std::string::npos) << out;
    if (c.writable) {
      EXPECT_EQ(Read(f.File(c.key)),
                R"j({"timestamp":1700000000,"data":[{"credential":"***(10)","credential_token":"***(6)","id":"c1",)j"
                R"j("user_id":"u1","user_type":"USER"}]})j");
    } else {
      EXPECT_NE(out.find("failed"), std::string::npos) << out;
    }
  }
  // Other dumps keep a member of that name: it is no credential there.
  EXPECT_EQ(RedactSecrets(Parse(R"({"credential":"x"})"), "nfc").Dump(), R"({"credential":"x"})");
}

TEST(DumpTest, RecordsAndStartWarning) {
  Fixture f;
  f.props->Set(keys::kPavixProvisionDump, true);
  {
    ProvisionDumper d({f.props, f.clock});
    // No Flush follows: the end of the scope has to be enough for the entry to reach the file.
    // This also runs the template path, which marshals a C++ value to JSON text and parses it back
    // before queuing.
    d.DumpValue("lpr", std::vector<std::string>{"AB-123"});
  }  // the destructor writes what is pending
  EXPECT_EQ(Read(f.File("lpr")), R"({"timestamp":1700000000,"data":["AB-123"]})");

  testing_support::LogCapture capture;
  auto logger = lib::log::NewForSubModule("app");
  WarnIfEnabled(*f.props, *logger);
  EXPECT_TRUE(capture.Has("provisioning dumps are on"));
  // Drops the first warning, which would otherwise satisfy the search after the property is
  // switched off.
  capture.Clear();
  f.props->Set(keys::kPavixProvisionDump, false);
  WarnIfEnabled(*f.props, *logger);
  EXPECT_FALSE(capture.Has("provisioning dumps are on"));
}

TEST(DumpTest, SecretNames) {
  for (const char* s : {"salt", "pin", "PinCode", "pin_code", "access_token", "accessToken", "key_a", "app-key",
                        "secret", "password", "face_feature", "template", "keys", "google_pass_signed_url"})
    EXPECT_TRUE(IsSecretName(s)) << s;
  // These are near misses: "monkey", "pinned" and "unassigned" contain a listed word without being
  // split there, "key_id" and "token_type" end in an exempt word, and the empty name has no words.
  for (const char* s : {"keyvane", "unique_id", "card_template_id", "key_id", "token_type", "pinned", "monkey",
                        "device_name", "status", "unassigned", ""})
    EXPECT_FALSE(IsSecretName(s)) << s;
}

}  // namespace
}  // namespace pkg::dump
