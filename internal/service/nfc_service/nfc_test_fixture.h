// The card service fixture: the shipped schema with the AES column cipher,
// its events taken from the in-process bus's publisher.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "internal/data/cfgs/test_schema.h"
#include "internal/data/query/gen.h"
#include "internal/event/pub/pub.h"
#include "internal/event/pubsub.h"
#include "internal/pkg/error/error.h"
#include "internal/pkg/metadata/metadata.h"
#include "internal/service/nfc_service/nfc_service.h"
#include "internal/service/user_service/user_service.h"
#include "internal/spec/restapi/operations/nfc/nfc.h"
#include "lib/ciphers/ciphers.h"
#include "testing/log_capture.h"
#include "testing/refusing_seam.h"
#include "testing/statement_gate.h"

namespace service::nfc_service {
namespace nfc_service_test {

namespace ops = spec::restapi::operations::nfc;
using model::bo::nfc_bo::CreateNfcRequest;
using model::bo::nfc_bo::NfcData;
using model::bo::nfc_bo::UpdateNfcParams;

// One event as it was handed to the publisher, with the payload already encoded so that tests can
// search its text.
struct Published {
  std::string topic;
  std::string json;
};

// The bus's publisher, with what went through it.
class ObservedPub final : public event::pub::EventPub {
 public:
  explicit ObservedPub(event::pub::EventPubPtr inner) : inner_(std::move(inner)) {}
  // The event is noted before it is passed on, so it shows up in Take even if the inner publisher
  // then fails. The lock covers only the list and is released before the inner call.
  lib::Error Pub(const lib::Context& ctx, std::string_view topic, const event::pub::Payload& payload) override {
    auto json = payload.Encode();
    {
      std::lock_guard<std::mutex> l(mu_);
      // A payload that cannot be encoded leaves this text in place of its JSON, so the event still
      // counts.
      seen_.push_back({std::string(topic), json ? *json : "encode failed"});
    }
    return inner_->Pub(ctx, topic, payload);
  }
  // Hands over what was collected and leaves the list empty. Tests also call it just to drop
  // earlier events, so that the next count covers one step only.
  std::vector<Published> Take() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(seen_, {});
  }

 private:
  event::pub::EventPubPtr inner_;
  std::mutex mu_;
  std::vector<Published> seen_;
};

// Gives "" for no error, the service's own code where there is one, and otherwise "other: " with
// the text. An Error is true when something failed, which is why tests wrap successful calls in
// ASSERT_FALSE.
inline std::string Code(const lib::Error& err) {
  auto e = lib::As<pkg::error::ErrorResponse>(err);
  return e ? e->Code : (err ? "other: " + err.Text() : "");
}

class NfcServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a test database the tests are skipped, unless one is required, in which case the
    // setup goes on.
    if (!testing_support::TestDatabase() && !testing_support::DatabaseRequired()) GTEST_SKIP();
    seam_ = std::make_shared<testing_support::RefusingSeam>();
    // The gate is built around the seam and then given to the database, so a test can arm either
    // one on the same connection.
    gate_ = std::make_shared<testing_support::StatementGate>(seam_);
    db_ = data::testdb::OpenMigrated("nfc_service_test", 0, gate_);
    ASSERT_TRUE(db_);
    // The column cipher is shared by the whole process, so the previous one is kept here and put
    // back in TearDown for the tests that follow.
    saved_ = lib::ciphers::CIPHER();
    // 32 key bytes select AES-256, and the vector has the 16 bytes of one AES block. Both are
    // fixed values for tests.
    auto aes = std::make_shared<lib::ciphers::AesCBCBlock>(lib::ciphers::Bytes(32, 'k'), lib::ciphers::Bytes(16, 'v'));
    ASSERT_FALSE(aes->Prepare());
    lib::ciphers::SetCIPHER(aes);
    // The query object gets a plain pointer, so db_ has to live longer than it. The order of the
    // members below sees to that, as they are destroyed from the last to the first.
    q_ = data::query::Use(db_.get());
    bus_ = event::NewGoChannelPubSub();
    pub_ = std::make_shared<ObservedPub>(event::pub::NewEventPub(bus_, nullptr, event::pub::EventPubOptions{}));
    svc_ = NewNfcService(users_, pub_, nullptr, nullptr, std::make_shared<NfcRegistry>(), nullptr, q_);
  }
  void TearDown() override { lib::ciphers::SetCIPHER(saved_); }

  // A context that names a user as the actor. Passing it on makes the service write records, while
  // a plain context leaves none.
  lib::Context Actor(const std::string& id = "actor-1") {
    auto a = std::make_shared<pkg::metadata::ActorContext>();
    a->Actor = std::make_shared<pkg::metadata::UserIdentity>(pkg::metadata::UserIdentity{"user", id});
    return pkg::metadata::AppendActorIdentityCtx(lib::Context(), a);
  }
  // Sets no alias, so the service derives one from the token.
  lib::Error Create(const std::string& token, const std::string& nfcId = "", const lib::Context& ctx = lib::Context()) {
    CreateNfcRequest r;
    r.Token = token;
    r.PlainToken = "plain-" + token;
    r.NfcID = nfcId;
    return svc_->CreateNfc(ctx, r);
  }
  lib::Result<NfcData> ByToken(const std::string& token) {
    ops::GetNfcCardParams p;
    p.Token = token;
    return svc_->GetNfc(lib::Context(), p);
  }
  lib::Error Assign(const std::string& token, const std::string& user, const std::string& type,
                    std::optional<std::string> site = std::nullopt, const lib::Context& ctx = lib::Context()) {
    spec::models::AssignNfcRequest r;
    r.UserID = user;
    r.UserType = type;
    r.SiteID = std::move(site);
    return svc_->AssignNfc(ctx, token, r);
  }
  // Live and deleted assignment rows of the card: "user/type/site[/deleted]".
  std::vector<std::string> Rows(const std::string& uniqueId) {
    // Unscoped brings in the soft-deleted rows, and ordering by id puts the oldest first, so tests
    // can compare the whole list. A deleted row of u1 without a site reads "u1/USER//deleted".
    auto rows = q_.UserAsset.Unscoped().Where(q_.UserAsset.AssetId.Eq(uniqueId)).Order(q_.UserAsset.ID.Asc()).Find();
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    for (auto& r : rows ? *rows : std::vector<data::model::UserAsset>{})
      out.push_back(r.UserID + "/" + r.UserType + "/" + r.Metadata.GetSiteID() + (r.DeletedAt ? "/deleted" : ""));
    return out;
  }
  std::vector<data::model::UserAssetRecord> Records() {
    auto rows = q_.UserAssetRecord.Order(q_.UserAssetRecord.ID.Asc()).Find();
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<data::model::UserAssetRecord>{};
  }
  // Counts soft-deleted cards too, so zero means that they were really removed.
  int64_t Cards() { return *q_.UserAssetNFC.Unscoped().Count(); }

  // Runs first until the armed gate holds it, then second; lets the first go
  // once the second has finished or waits on a database lock. True when the
  // second was parked behind the first.
  bool RaceAtGate(const std::function<void()>& first, const std::function<void()>& second) {
    return testing_support::RaceAtGate(*gate_, *db_, first, second);
  }

  // The person directory the service asks; null: none.
  std::shared_ptr<user_service::UserService> users_;
  testing_support::LogCapture logs_;
  std::shared_ptr<testing_support::RefusingSeam> seam_;
  // Holds a first writer at a statement for the race tests.
  std::shared_ptr<testing_support::StatementGate> gate_;
  lib::pg::DBPtr db_;
  lib::ciphers::BlockPtr saved_;
  data::query::Query q_;
  event::PubSubPtr bus_;
  std::shared_ptr<ObservedPub> pub_;
  NfcServicePtr svc_;
};

}  // namespace nfc_service_test
}  // namespace service::nfc_service
