// The per-kind settings on the shipped schema, with a recording publisher.
#include "internal/service/user_asset_config/user_asset_config.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "internal/data/migrate.h"
#include "internal/data/query/gen.h"
#include "lib/ciphers/ciphers.h"
#include "testing/log_capture.h"
#include "testing/postgres.h"

namespace service::user_asset_config {
namespace {

// Checks the settings service against a real PostgreSQL schema rather than a fake store. The
// fixture rebuilds and migrates the schema before a test, then wires the service to a publisher
// that keeps what it is handed. Tests call the service and compare three traces of the call: the
// rows read back with soft-deleted ones included, the recorded events and the captured log lines.
// The concurrency tests start threads on one kind and require a single row afterwards. Events and
// logs pile up within a test, so they are cleared right before the call under test.
struct Published {
  std::string topic;
  std::string json;
};

// Payloads are encoded at the moment of publishing, so a recorded event shows the row as it was
// then, whatever happens to it later. The mutex lets service calls on several threads publish into
// the same list.
class RecordingPub final : public event::pub::EventPub {
 public:
  // Reports success in each case; a payload that cannot be encoded shows up as the text "encode
  // failed", which then misses the JSON a test expects.
  lib::Error Pub(const lib::Context&, std::string_view topic, const event::pub::Payload& payload) override {
    auto json = payload.Encode();
    std::lock_guard<std::mutex> l(mu);
    seen.push_back({std::string(topic), json ? *json : "encode failed"});
    return {};
  }
  std::vector<Published> Seen() {
    std::lock_guard<std::mutex> l(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<Published> seen;
};

class UserAssetConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UR_REQUIRE_DATABASE(p);
    lib::pg::DBOptions o;
    o.params = {{"host", p.host}, {"port", p.port}, {"user", p.user}, {"dbname", p.dbname}};
    auto admin = lib::pg::DB::Open(lib::Context(), o);
    ASSERT_TRUE(admin);
    // IF EXISTS covers the first run on a database, CASCADE the tables an earlier test left in the
    // schema.
    ASSERT_TRUE((*admin)->Exec(lib::Context(), "DROP SCHEMA IF EXISTS asset_config_test CASCADE"));
    ASSERT_TRUE((*admin)->Exec(lib::Context(), "CREATE SCHEMA asset_config_test"));
    // The setting goes in with the connection options, so unqualified table names in the
    // migrations and queries resolve to the test schema. The admin handle was opened without it,
    // as the schema did not exist yet.
    o.params["options"] = "-c search_path=asset_config_test";
    auto db = lib::pg::DB::Open(lib::Context(), o);
    ASSERT_TRUE(db);
    db_ = *db;
    const char* src = std::getenv("UR_SOURCE_DIR");
    ASSERT_TRUE(src) << "UR_SOURCE_DIR unset";
    auto files = data::ReadMigrationFiles(std::string(src) + "/static/migrations");
    ASSERT_TRUE(files) << files.error().Text();
    data::Migrator m(db_, *files, lib::log::NewForSubModule("db/migrate"));
    // Up returns an error value that is true on failure, hence ASSERT_FALSE.
    ASSERT_FALSE(m.Up(lib::Context()));
    lib::ciphers::SetCIPHER(std::make_shared<lib::ciphers::PlainCipher>());
    q_ = data::query::Use(db_.get());
    svc_ = NewUserAssetConfigService(pub_, q_);
  }

  // Every row of the kind, deleted ones included.
  std::vector<data::model::UserAssetConfig> Rows(const std::string& kind) {
    auto& t = q_.UserAssetConfig;
    auto rows = t.Unscoped().Where(t.Type.Eq(kind)).Find();
    // ASSERT macros need a void function, so a failed read is recorded here and the caller goes on
    // with an empty list.
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<data::model::UserAssetConfig>{};
  }
  // Goes through the service, so the row is stored as in real use; the event this publishes is
  // dropped so that a test counts only its own.
  void Seed(const std::string& kind, const std::string& salt, const std::string& key) {
    ASSERT_TRUE(svc_->CreateUserAssetConfig(lib::Context(), {kind, salt, {key}}));
    pub_->seen.clear();
  }

  testing_support::LogCapture logs_;  // before the services, whose loggers it captures
  // Declaration order matters: members are destroyed in reverse, so the service goes first, then
  // the query root, and last the handle that root points into.
  lib::pg::DBPtr db_;
  data::query::Query q_;
  std::shared_ptr<RecordingPub> pub_ = std::make_shared<RecordingPub>();
  UserAssetConfigServicePtr svc_;
};

TEST_F(UserAssetConfigTest, UpdateOrCreateMatrix) {
  struct Case {
    const char* name;
    bool seeded;  // a row with salt "old" and key "k0" exists
    UserAssetConfigBO req;
    bool want_ok;
    bool want_result;
    // Null in the refused case, where no row exists to compare.
    const char* want_salt;
    const char* want_metadata;
    const char* want_event;  // "", "row" (the stored row) or the request's JSON
  };
  // The result follows the salt, not the key. With "old"/"k0" stored, a request of "old"/"k1"
  // rewrites the metadata yet answers false and publishes nothing; "new"/"k1" answers true and
  // publishes the request itself, not the stored row.
  const Case cases[] = {
      {"missing kind", false, {"nfc", "s1", {""}}, true, true, "s1", R"({"app_key":""})", "row"},
      {"same salt, no key", true, {"nfc", "old", {""}}, true, false, "old", R"({"app_key":"k0"})", ""},
      {"same salt, new key", true, {"nfc", "old", {"k1"}}, true, false, "old", R"({"app_key":"k1"})", ""},
      {"new salt and key", true, {"nfc", "new", {"k1"}}, true, true, "new", R"({"app_key":"k1"})",
       R"({"type":"nfc","salt":"new","metadata":{"app_key":"k1"}})"},
      {"empty salt, new key", true, {"nfc", "", {"k1"}}, true, false, "old", R"({"app_key":"k1"})", ""},
      {"empty salt, no row", false, {"nfc", "", {"k1"}}, false, false, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows have to be truly gone, not marked deleted: Rows also sees deleted ones, and the
    // last case expects none at all.
    ASSERT_TRUE(q_.UserAssetConfig.Unscoped().Where(q_.UserAssetConfig.ID.Gt(0)).Delete());
    pub_->seen.clear();
    if (c.seeded) Seed("nfc", "old", "k0");
    auto& logs = logs_;
    logs.Clear();
    auto got = svc_->UpdateOrCreateUserAssetConfig(lib::Context(), c.req);
    ASSERT_EQ(got.has_value(), c.want_ok) << (got ? "" : got.error().Text());
    auto rows = Rows("nfc");
    if (!c.want_ok) {
      EXPECT_EQ(got.error().Text(), "empty salt");
      EXPECT_TRUE(rows.empty());
      EXPECT_TRUE(logs.Has("empty salt for user asset [nfc] config"));
      EXPECT_TRUE(logs.Has("refuse to create user asset [nfc] config with empty salt"));
    } else {
      EXPECT_EQ(*got, c.want_result);
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].Salt.String(), c.want_salt);
      EXPECT_EQ(rows[0].Metadata.String(), c.want_metadata);
    }
    // The first look-up logs its miss even when the call then creates the row and succeeds.
    if (!c.seeded) { EXPECT_TRUE(logs.Has("failed to get user asset [nfc] config: record not found")); }
    auto seen = pub_->Seen();
    if (std::string(c.want_event).empty()) {
      EXPECT_TRUE(seen.empty());
    } else {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].topic, "user_radidi_config_update");
      if (std::string(c.want_event) == "row")
        EXPECT_EQ(seen[0].json, *MarshalConfigRow(rows.at(0)));
      else
        EXPECT_EQ(seen[0].json, c.want_event);
    }
    // Neither the salt nor the key reaches a log line.
    for (const auto& m : logs.Messages()) {
      // An empty salt is skipped because find("") matches at position 0 of any text and would fail
      // the check.
      if (!c.req.Salt.empty()) { EXPECT_EQ(m.find(c.req.Salt), std::string::npos) << m; }
      EXPECT_EQ(m.find("k1"), std::string::npos) << m;
    }
  }
}

TEST_F(UserAssetConfigTest, PayloadsAsJson) {
  data::model::UserAssetConfig row;
  row.ID = 7;
  row.UniqueID = "u-1";
  row.Type = "pin_code";
  row.Salt.Data = "aBcDe";
  std::string meta = R"({"app_key":"k"})";
  row.Metadata.Data = lib::pg::Bytes(meta.begin(), meta.end());
  // Midnight plus 3,500,000 microseconds is 3.5 seconds, which must print as "00:00:03.5Z" with no
  // trailing zeros.
  row.CreatedAt = data::query::Timestamp(std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} +
                                         std::chrono::microseconds(3'500'000));
  row.UpdatedAt = row.CreatedAt;
  EXPECT_EQ(*MarshalConfigRow(row),
            R"({"id":7,"unique_id":"u-1","type":"pin_code","salt":{"Data":"aBcDe"},)"
            R"("metadata":{"Data":"eyJhcHBfa2V5IjoiayJ9"},"created_at":"2026-01-02T00:00:03.5Z",)"
            R"("updated_at":"2026-01-02T00:00:03.5Z","deleted_at":null})");
  // Absent metadata must encode as null, distinct from Base64 text.
  row.Metadata.Data.reset();
  EXPECT_NE(MarshalConfigRow(row)->find(R"("metadata":{"Data":null})"), std::string::npos);
  UserAssetConfigBO req{"qr_code", "s<1>", {"a&b"}};
  EXPECT_EQ(*req.MarshalJSON(), R"({"type":"qr_code","salt":"s\u003c1\u003e","metadata":{"app_key":"a\u0026b"}})");
}

TEST_F(UserAssetConfigTest, GetOrCreateStoresOneRowAndKeepsALiveSalt) {
  constexpr int kCallers = 8;
  // Sized up front so that each thread writes only its own slot and needs no lock. A failed call
  // leaves its slot empty, which the later checks reject.
  std::vector<std::string> salts(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i)
    threads.emplace_back([&, i] {
      auto r = svc_->GetOrCreateUserAssetConfig(lib::Context(), "pin_code");
      if (r) salts[i] = r->Salt.String();
    });
  // A direct creation racing them: still one live row.
  auto direct = svc_->CreateUserAssetConfig(lib::Context(), {"pin_code", "Direct", {""}});
  // Joined before the first ASSERT: returning early with joinable threads would end the process.
  for (auto& t : threads) t.join();
  ASSERT_TRUE(direct) << direct.error().Text();
  auto rows = Rows("pin_code");
  ASSERT_EQ(rows.size(), 1u);
  const std::string stored = rows[0].Salt.String();
  EXPECT_EQ(stored, "Direct");  // the creation replaces any drawn salt; a draw never replaces it
  // A caller that finished before the direct creation holds a drawn salt that has since been
  // replaced. "Direct" has 6 letters, so it cannot pass for a draw of 5.
  for (const auto& s : salts) EXPECT_TRUE(s == stored || RE2::FullMatch(s, "[a-zA-Z]{5}")) << s;
  // Once live, every caller gets the stored salt.
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(svc_->GetOrCreateUserAssetConfig(lib::Context(), "pin_code")->Salt.String(), stored);

  // A draw for a new kind: 5 letters, one row, no event.
  pub_->seen.clear();
  auto fresh = svc_->GetOrCreateUserAssetConfig(lib::Context(), "common");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(RE2::FullMatch(fresh->Salt.String(), "[a-zA-Z]{5}")) << fresh->Salt.String();
  EXPECT_EQ(Rows("common").size(), 1u);
  EXPECT_TRUE(pub_->Seen().empty());
}

TEST_F(UserAssetConfigTest, ConcurrentGetOrCreateAnswersOneSalt) {
  // Every caller past the first look-up waits at the gate, so all of them
  // miss the row and race for the lock.
  constexpr int kCallers = 6;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  int arrived = 0;
  std::vector<std::string> salts(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i)
    threads.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> l(gate_mu);
        ++arrived;
        gate_cv.notify_all();
        // Waiting releases the mutex so the others can arrive. Each arrival wakes the sleepers,
        // and the predicate sends them back to sleep until the count reaches 6; the last one
        // passes without sleeping.
        gate_cv.wait(l, [&] { return arrived == kCallers; });
      }
      auto r = svc_->GetOrCreateUserAssetConfig(lib::Context(), "user_bt");
      if (r) salts[i] = r->Salt.String();
    });
  for (auto& t : threads) t.join();
  auto rows = Rows("user_bt");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(rows[0].Salt.String(), "[a-zA-Z]{5}")) << rows[0].Salt.String();
  // No creation competes here, so the first stored salt is final and each caller must return
  // exactly that one.
  for (const auto& s : salts) EXPECT_EQ(s, rows[0].Salt.String());
  EXPECT_TRUE(pub_->Seen().empty());
}

TEST_F(UserAssetConfigTest, InsertOfGetOrCreateKeepsASaltStoredMeanwhile) {
  // The draw runs after both look-ups missed; a row stored at that moment wins.
  UserAssetConfigServicePtr svc;
  // The random source serves as a hook into the middle of the call: when the service under test
  // asks for bytes, the fixture's own service stores a row for the same kind.
  auto source = [&](size_t n) -> lib::Result<std::vector<uint8_t>> {
    // Keeps a repeated draw from storing the row again.
    if (Rows("nfc").empty()) {
      auto r = svc_->CreateUserAssetConfig(lib::Context(), {"nfc", "Meanwhile", {""}});
      EXPECT_TRUE(r);
    }
    // Fixed bytes still give a valid draw of 5 letters, which cannot equal the 9 letters of
    // "Meanwhile".
    return std::vector<uint8_t>(n, 0);
  };
  svc = NewUserAssetConfigService(pub_, q_, source);
  auto got = svc->GetOrCreateUserAssetConfig(lib::Context(), "nfc");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Salt.String(), "Meanwhile");
  auto rows = Rows("nfc");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Salt.String(), "Meanwhile");
  // The returned row must be the stored one itself, not a new row that merely carries its salt.
  EXPECT_EQ(rows[0].UniqueID, got->UniqueID);
}

TEST_F(UserAssetConfigTest, FailingSourceAndMissingRowAreErrors) {
  lib::Error dry = lib::NewError("no entropy");
  auto svc = NewUserAssetConfigService(pub_, q_, [&](size_t) -> lib::Result<std::vector<uint8_t>> {
    return lib::Fail(dry);
  });
  auto got = svc->GetOrCreateUserAssetConfig(lib::Context(), "nfc");
  ASSERT_FALSE(got);
  // The source's error has to stay recognisable in whatever the service returns.
  EXPECT_TRUE(lib::Is(got.error(), dry));
  EXPECT_TRUE(Rows("nfc").empty());

  auto& logs = logs_;
  logs.Clear();
  auto missing = svc_->GetUserAssetConfig(lib::Context(), "license");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(lib::Is(missing.error(), data::query::ErrRecordNotFound()));
  EXPECT_TRUE(logs.Has("failed to get user asset [license] config: record not found"));

  auto empty = svc_->CreateUserAssetConfig(lib::Context(), {"nfc", "", {"k"}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "empty salt");
  EXPECT_TRUE(Rows("nfc").empty());
  // Covers the failed draw, the missing row and the refused creation together, as the recorder is
  // not cleared in between.
  EXPECT_TRUE(pub_->Seen().empty());
}

}  // namespace
}  // namespace service::user_asset_config
