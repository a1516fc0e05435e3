/*
 * Tests the controller mostly through HTTP requests to a RestFront, with settings kept in a test
 * database. SetUp chains db_, cfg_, the config service, the controller and front_; the tests
 * compare status and body, then ask cfg_ or db_ directly what lies behind the answer. The last
 * test needs no fixture: it writes the dump responders to memory and calls ThreadDump itself.
 */
#include "internal/controller/http/config_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/data/cfgs/local_configs.h"
#include "internal/data/cfgs/test_schema.h"
#include "internal/data/vault/vault.h"
#include "internal/server/http/rest/test_front.h"
#include "internal/service/config_service/config_service.h"
#include "internal/spec/restapi/operations/test/test.h"
#include "lib/records/io.h"
#include "lib/format.h"
#include "testing/log_capture.h"
#include "wrapper/prop/prop.h"

namespace controller::http {
namespace config_controller_test {

using server::http::rest::testfront::RestFront;
using server::http::rest::testfront::TestAPISwitch;
using server::http::testutil::RawResponse;
namespace ops = ::spec::restapi::operations;

// Drops the newlines at the end: in "{}\n" the last other character is at 1, so 2 characters stay.
// If there is none, npos + 1 wraps to 0 and the result is empty.
std::string Body(const RawResponse& r) { return r.body.substr(0, r.body.find_last_not_of('\n') + 1); }

// Gives ProvideLocalConfigs fixed texts of 32 characters for the LDB pair, so the settings can be
// built without a real vault.
struct ConfigVault final : data::vault::VaultService {
  lib::Result<std::string> GetLDBIV() override { return std::string("0123456789abcdef0123456789abcdef"); }
  lib::Result<std::string> GetLDBKey() override { return std::string("fedcba9876543210fedcba9876543210"); }
  lib::Result<std::string> GetPQIV() override { return std::string("unused"); }
  lib::Result<std::string> GetPQKey() override { return std::string("unused"); }
};

// Each test gets its own fixture object. Members are destroyed in reverse order, so front_ goes
// first and cfg_ goes before the vault_, props_ and db_ it was built from. on_ and logs_ come
// first, so they are in place before SetUp runs and outlast the front.
class ConfigControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UR_OPEN_MIGRATED(db_, "config_controller_test");
    auto cfg = data::cfgs::ProvideLocalConfigs(db_, props_, vault_);
    // A failed assertion leaves SetUp before cfg is dereferenced, and gtest then skips the test
    // body, which would find front_ null.
    ASSERT_TRUE(cfg) << cfg.error().Text();
    cfg_ = *cfg;
    Controllers c;
    // The service shares cfg_ with the fixture, which lets a test look at the stored setting
    // behind the HTTP answer.
    c.ConfigController =
        std::make_shared<ConfigControllerImpl>(service::config_service::NewConfigService(cfg_), db_);
    front_ = std::make_unique<RestFront>(std::move(c));
  }
  // The key goes into the path as it is, without escaping, so it must consist of characters that a
  // path segment allows.
  RawResponse Put(const std::string& key, const std::string& value) {
    return front_->Send("PUT", "/api/v1/test/config/" + key, "Content-Type: text/plain\r\n", value);
  }

  TestAPISwitch on_;
  testing_support::LogCapture logs_;
  lib::pg::DBPtr db_;
  wrapper::prop::PropsImpl props_;
  ConfigVault vault_;
  data::cfgs::LocalConfigsPtr cfg_;
  std::unique_ptr<RestFront> front_;
};

TEST_F(ConfigControllerTest, SetGetAndDelete) {
  const std::string success = R"({"code":"CODE_SUCCESS"})";
  // Never set: no value, and deleting it succeeds and stores nothing.
  EXPECT_EQ(Body(front_->Send("GET", "/api/v1/test/config/alpha")), R"({"code":"CODE_SUCCESS","data":{"key":"alpha"}})");
  EXPECT_EQ(Body(front_->Send("DELETE", "/api/v1/test/config/alpha")), success);
  EXPECT_EQ(*cfg_->Exits(lib::Context(), "alpha"), false);

  // The spaces at both ends show that the value is stored and returned untrimmed.
  RawResponse set = Put("alpha", " v 1 ");
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(Body(set), success);
  EXPECT_EQ(Body(front_->Send("GET", "/api/v1/test/config/alpha")),
            R"({"code":"CODE_SUCCESS","data":{"key":"alpha","value":" v 1 "}})");

  // A delete empties the setting: the entry stays with the empty text.
  EXPECT_EQ(Body(front_->Send("DELETE", "/api/v1/test/config/alpha")), success);
  EXPECT_EQ(*cfg_->GetString(lib::Context(), "alpha"), std::optional<std::string>(""));
  // The same answer as for a key never set, because an empty value is left out of the JSON. Only
  // cfg_ tells the two apart: here the entry exists, at the start it did not.
  EXPECT_EQ(Body(front_->Send("GET", "/api/v1/test/config/alpha")), R"({"code":"CODE_SUCCESS","data":{"key":"alpha"}})");
}

// Settings that hold secrets are not reachable here, and nothing of a value is logged.
TEST_F(ConfigControllerTest, SecretKeysAreRefused) {
  const std::string refused = R"({"code":"INTERNAL_ERROR","msg":"config key names a secret"})";
  // The names end in key, secret, token and password, after an underscore or a hyphen. Set, get
  // and delete must all give the same refusal.
  for (const char* key : {"cloud.api_key", "vault-secret", "access_token", "admin_password"}) {
    SCOPED_TRACE(key);
    RawResponse set = Put(key, "s3cr3t-value");
    EXPECT_EQ(set.status, 400);
    EXPECT_EQ(Body(set), refused);
    RawResponse get = front_->Send("GET", std::string("/api/v1/test/config/") + key);
    EXPECT_EQ(get.status, 400);
    EXPECT_EQ(Body(get), refused);
    EXPECT_EQ(Body(front_->Send("DELETE", std::string("/api/v1/test/config/") + key)), refused);
    // A delete keeps an existing entry, so false here shows that the refused PUT stored nothing.
    EXPECT_EQ(*cfg_->Exits(lib::Context(), key), false);
  }
  // The same value under an ordinary key is accepted, so the log check below covers accepted as
  // well as refused writes.
  EXPECT_EQ(Put("plain", "s3cr3t-value").status, 200);
  EXPECT_EQ(logs_.Count("s3cr3t-value"), 0u);
}

TEST_F(ConfigControllerTest, PoolStatisticsWithoutEnvelope) {
  RawResponse first = front_->Send("GET", "/api/v1/test/db_stat");
  EXPECT_EQ(first.status, 200);
  // Read after the request, so the comparison relies on the pool's numbers not changing in
  // between.
  const lib::pg::PoolStats s = db_->Stats();
  ASSERT_GT(s.open, 0) << "the settings were read through the pool";
  std::string want = "{";
  // Builds the expected object the way the answer is written: zero fields are left out and a comma
  // comes before every field but the first. With idle 1, in_use 0, open 1 and no waits, the result
  // is {"idle":1,"open_connections":1}.
  auto add = [&](const char* name, int64_t v) {
    if (v) want += (want.size() > 1 ? "," : "") + lib::Sprintf("\"%s\":%d", name, v);
  };
  // The calls follow the order of the fields in the answer, which is alphabetical; the texts are
  // compared whole, so another order would fail.
  add("idle", s.idle);
  add("in_use", s.in_use);
  add("open_connections", s.open);
  add("wait_count", s.wait_count);
  add("wait_duration", std::chrono::duration_cast<std::chrono::milliseconds>(s.wait_duration).count());
  EXPECT_EQ(Body(first), want + "}");
  EXPECT_EQ(first.body.find("code"), std::string::npos);

  // Without a database handle: an empty object.
  Controllers c;
  c.ConfigController = std::make_shared<ConfigControllerImpl>(service::config_service::NewConfigService(cfg_), nullptr);
  // A second front with its own controller; front_ keeps the one that has the pool.
  RestFront bare(std::move(c));
  EXPECT_EQ(Body(bare.Send("GET", "/api/v1/test/db_stat")), "{}");
}

TEST_F(ConfigControllerTest, DumpsAreText) {
  RawResponse threads = front_->Send("GET", "/api/v1/test/pprof/goroutine");
  EXPECT_EQ(threads.status, 200);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
  // Parameters after text/plain, such as a charset, are therefore allowed.
  EXPECT_EQ(threads.Get("Content-Type").rfind("text/plain", 0), 0u) << threads.Get("Content-Type");
  EXPECT_EQ(threads.body.rfind("threads: ", 0), 0u) << threads.body;
  // The leading newline asks for a thread line below the count, so a header alone does not pass.
  EXPECT_NE(threads.body.find("\nthread "), std::string::npos) << threads.body;
  EXPECT_NE(threads.body.find(" state="), std::string::npos) << threads.body;

  RawResponse heap = front_->Send("GET", "/api/v1/test/pprof/heap");
  EXPECT_EQ(heap.status, 200);
  EXPECT_EQ(heap.Get("Content-Type").rfind("text/plain", 0), 0u);
  EXPECT_EQ(heap.body.rfind("arena: ", 0), 0u) << heap.body;
  EXPECT_NE(heap.body.find("\nuordblks: "), std::string::npos) << heap.body;
}

TEST(ConfigDumpsTest, TheTextIsWrittenByteForByteAndMayBeEmpty) {
  // The three texts cover an empty body, quotes that must not be escaped, and a missing line end
  // that must not be added.
  for (const std::string& text : {std::string(), std::string("a \"b\"\n"), std::string("no line end")}) {
    SCOPED_TRACE(text);
    server::http::testutil::MemoryWriter w;
    ops::test::DumpGoroutineOK().WithPayload(text).WriteResponse(w, *::lib::records::TxtProducer());
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, text);
    // A fresh writer, so the heap answer is not mixed with what w already holds.
    server::http::testutil::MemoryWriter h;
    ops::test::DumpHeapOK().WithPayload(text).WriteResponse(h, *::lib::records::TxtProducer());
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.body, text);
  }
  // Every thread of this process is listed, this one among them.
  auto dump = ThreadDump();
  ASSERT_TRUE(dump) << dump.error().Text();
  // The space after the id ends the number: without it, thread 12 would also be found in "thread
  // 123".
  EXPECT_NE(dump->find(lib::Sprintf("thread %d ", ::gettid())), std::string::npos) << *dump;
}

}  // namespace config_controller_test
}  // namespace controller::http
