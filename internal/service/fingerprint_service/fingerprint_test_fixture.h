// Test support for the fingerprint suites: the service over a migrated
// database with the column cipher on, the directory's HTTP side for scopes, a
// recording publisher, a fake clock for the clean-up and an executor the test
// drains before it looks at the scopes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/data/cfgs/test_schema.h"
#include "internal/data/query/gen.h"
#include "internal/event/pub/pub.h"
#include "internal/service/fingerprint_service/fingerprint_service_impl.h"
#include "internal/service/fingerprint_service/fp_id_pool.h"
#include "internal/service/tovel_rpc_service/tovel_api.h"
#include "lib/ciphers/ciphers.h"
#include "testing/credential_rows.h"
#include "testing/fake_tovel_http.h"
#include "testing/manual_sleeper.h"
#include "testing/refusing_seam.h"
#include "testing/statement_gate.h"

namespace fingerprint_testing {

// Every publication, as "topic payload".
class RecordingPub final : public event::pub::EventPub {
 public:
  lib::Error Pub(const lib::Context&, std::string_view topic, const event::pub::Payload& payload) override {
    auto text = payload.Encode();
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::string(topic) + " " + (text ? *text : "unencodable"));
    return {};
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

inline lib::ciphers::Bytes Key(std::string_view s) { return lib::ciphers::Bytes(s.begin(), s.end()); }

class FingerprintFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::TestDatabase() && !testing_support::DatabaseRequired()) GTEST_SKIP();
    auto aes = std::make_shared<lib::ciphers::AesCBCBlock>(Key("0123456789abcdef0123456789abcdef"),
                                                           Key("fedcba9876543210"));
    ASSERT_FALSE(aes->Prepare());
    lib::ciphers::SetCIPHER(aes);
    seam = std::make_shared<testing_support::RefusingSeam>();
    gate = std::make_shared<testing_support::StatementGate>(seam);
    db = data::testdb::OpenMigrated("fingerprint_test", 0, gate);
    ASSERT_TRUE(db);
    q = data::query::Use(db.get());
    for (const char* u : {"u1", "u2", "u3"}) {
      std::lock_guard<std::mutex> lock(store.mu);
      store.users[u].UserId = u;
    }
    service::tovel_rpc_service::TovelAPIOptions o;
    o.baseURL = http.Base();
    service::tovel_rpc_service::SetTovelAPIInstance(service::tovel_rpc_service::NewTovelAPI(o));
  }
  void TearDown() override {
    svc.reset();
    service::tovel_rpc_service::SetTovelAPIInstance(nullptr);
    lib::ciphers::SetCIPHER(std::make_shared<lib::ciphers::PlainCipher>());
  }

  // Builds the service over the rows stored so far.
  lib::Error Start() {
    service::fingerprint_service::FingerprintServiceOptions o;
    o.q = q;
    o.clock = clock;
    o.sleeper = sleeper;
    o.executor = executor;
    svc.reset();
    auto s = service::fingerprint_service::NewFingerprintService(nullptr, nullptr, nullptr, pub, nullptr, o);
    if (!s) return s.error();
    svc = *s;
    return {};
  }

  // One fingerprint row; deleted at the time given.
  void Print(const std::string& uid, int64_t fpId, const std::string& data = "dGVtcGxhdGU=",
             std::optional<std::chrono::system_clock::time_point> createdAt = std::nullopt,
             std::optional<std::chrono::system_clock::time_point> deletedAt = std::nullopt) {
    data::model::UserAssetFingerprint f;
    f.UniqueId = uid;
    f.Data.Data = data;
    f.FpId = fpId;
    if (createdAt) f.CreatedAt = std::chrono::time_point_cast<std::chrono::microseconds>(*createdAt);
    if (deletedAt) f.DeletedAt = std::chrono::time_point_cast<std::chrono::microseconds>(*deletedAt);
    ASSERT_FALSE(q.UserAssetFingerprint.Create(f));
  }
  void Holder(const std::string& uid, const std::string& assetId, const std::string& user,
              const std::string& type = "USER") {
    ASSERT_FALSE(testing_support::AddAssignment(q, uid, assetId, "fingerprint", user, type));
  }
  void GrantScope(const std::string& user) {
    std::lock_guard<std::mutex> lock(store.mu);
    store.scopes["user:" + user].insert("user_radidi:fingerprint");
  }
  bool HasScope(const std::string& user) {
    executor->Drain();
    std::lock_guard<std::mutex> lock(store.mu);
    auto it = store.scopes.find("user:" + user);
    return it != store.scopes.end() && it->second.contains("user_radidi:fingerprint");
  }
  // The scope requests the directory got, as "METHOD path".
  std::vector<std::string> ScopeCalls() {
    executor->Drain();
    std::vector<std::string> out;
    for (const auto& r : http.Requests()) out.push_back(r.method + " " + r.target);
    http.ResetRequests();
    return out;
  }
  // unique id -> "fp_id[/deleted]" of every fingerprint row.
  std::map<std::string, std::string> Prints() {
    auto rows = q.UserAssetFingerprint.Unscoped().Omit(std::vector<data::query::Field>{q.UserAssetFingerprint.Data})
                    .Find();
    EXPECT_TRUE(rows);
    std::map<std::string, std::string> out;
    for (auto& r : rows ? *rows : std::vector<data::model::UserAssetFingerprint>{})
      out[r.UniqueId] = std::to_string(r.FpId) + (r.DeletedAt ? "/deleted" : "");
    return out;
  }
  // "asset_id user/type[/deleted]" of every fingerprint assignment row, in row order.
  std::vector<std::string> Holders() {
    auto rows = q.UserAsset.Unscoped().Where(q.UserAsset.Type.Eq("fingerprint")).Order(q.UserAsset.ID.Asc()).Find();
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    for (auto& r : rows ? *rows : std::vector<data::model::UserAsset>{})
      out.push_back(r.AssetId + " " + r.UserID + "/" + r.UserType + (r.DeletedAt ? "/deleted" : ""));
    return out;
  }
  // The fp id of the live print of that unique id, -1 when none.
  int64_t FpIdOf(const std::string& uid) {
    auto& f = q.UserAssetFingerprint;
    auto row = f.Select(std::vector<data::query::Field>{f.FpId}).Where(f.UniqueId.Eq(uid)).First();
    return row ? row->FpId : -1;
  }
  // The unique id TestAddFingerprint gave its newest print.
  std::string Newest() {
    auto& f = q.UserAssetFingerprint;
    auto row = f.Unscoped().Select(std::vector<data::query::Field>{f.UniqueId}).Order(f.ID.Desc()).First();
    return row ? row->UniqueId : "";
  }

  // Runs first until it reaches the statement that begins with prefix and
  // contains needle, holds it there, runs second until it finishes or waits
  // on a lock, then lets first go on. The two errors, first's then second's.
  std::pair<lib::Error, lib::Error> Race(const std::string& prefix, const std::string& needle,
                                         const std::function<lib::Error()>& first,
                                         const std::function<lib::Error()>& second) {
    lib::Error a, b;
    gate->Arm(prefix, needle);
    SCOPED_TRACE(prefix + " ... " + needle);
    testing_support::RaceAtGate(*gate, *db, [&] { a = first(); }, [&] { b = second(); });
    return {a, b};
  }
  // The live assignment rows of one print, as "user/type".
  std::vector<std::string> LiveHolders(const std::string& assetId) {
    std::vector<std::string> out;
    for (const auto& h : Holders())
      if (h.starts_with(assetId + " ") && !h.ends_with("/deleted")) out.push_back(h.substr(assetId.size() + 1));
    return out;
  }

  testing_support::FakeTovelStore store;
  testing_support::FakeTovelHttp http{store};
  std::shared_ptr<testing_support::FakeClock> clock = std::make_shared<testing_support::FakeClock>();
  std::shared_ptr<testing_support::ManualSleeper> sleeper = std::make_shared<testing_support::ManualSleeper>(clock);
  std::shared_ptr<lib::utils::Executor> executor =
      std::make_shared<lib::utils::Executor>(lib::utils::Executor::Options{"fingerprint_test", 2, 256});
  std::shared_ptr<RecordingPub> pub = std::make_shared<RecordingPub>();
  std::shared_ptr<testing_support::RefusingSeam> seam;
  std::shared_ptr<testing_support::StatementGate> gate;  // holds a first writer in race tests
  lib::pg::DBPtr db;
  data::query::Query q;
  service::fingerprint_service::FingerprintServicePtr svc;
};

}  // namespace fingerprint_testing
