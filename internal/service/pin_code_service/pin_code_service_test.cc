// The PIN-code and licence-plate creation services over the real store, and
// the Brellin mode's fixed length against a stand-in hub.
#include "internal/service/pin_code_service/pin_code_service.h"

#include <gtest/gtest.h>

#include "internal/pkg/error/error.h"
#include "internal/pkg/helper/helper.h"
#include "internal/service/brellin_service/api/vyrne_device_api.h"
#include "internal/service/brellin_service/api/vyrne_user_api.h"
#include "internal/service/brellin_service/api/vyrne_visitor_api.h"
#include "internal/service/brellin_service/brellin_service.h"
#include "internal/service/lpr_service/lpr_service.h"
#include "testing/common_store.h"
#include "testing/fake_vyrne.h"
#include "testing/log_capture.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace service::pin_code_service {
namespace pin_code_test {

namespace bs = service::brellin_service;

// Without a kind AssetType stays unset. The value is set even when empty, so "" reaches the
// service as a present but empty string.
spec::models::CreateCommonAssetRequest Req(std::optional<std::string> kind, const std::string& value,
                                           const std::string& token = "") {
  spec::models::CreateCommonAssetRequest r;
  if (kind) r.AssetType = spec::models::UserAssetType(*kind);
  r.AssetValue = value;
  r.AssetToken = token;
  return r;
}

class PinCodeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UR_REQUIRE_DATABASE(p);
    s_.Open(p);
    // Starts outside Brellin mode, so the length rule is off until a test switches the property.
    props_->Set(wrapper::prop::keys::kUserAssetServe, "standard");
    brellin_ = bs::NewBrellinService(bs::api::NewVyrneDeviceAPI({.BaseURL = hub_.Base()}),
                                     bs::api::NewVyrneUserAPI(),
                                     bs::api::NewVyrneVisitorAPI());
    // The null is the assignment service; the deletion test relies on it.
    pins_ = NewPinCodeService(brellin_, s_.configs, s_.common, nullptr, props_);
    plates_ = lpr_service::NewLprService(s_.configs, s_.common, nullptr);
  }
  void TearDown() override { s_.Close(); }

  // Reads a stored row back by its unique id. A missing row fails the expectation and gives a
  // default row, so the test can go on to its other checks.
  data::model::UserAssetCommon Row(const std::string& id) {
    auto& t = s_.q.UserAssetCommon;
    auto row = t.Where(t.UniqueID.Eq(id)).First();
    EXPECT_TRUE(row);
    return row ? *row : data::model::UserAssetCommon{};
  }
  // Takes the result of a call that should raise. If the call returns after all, a success fails
  // here, and a plain failure is caught by the caller's check that an error was raised.
  static void expectFailed(const lib::Result<CreatedPinCode>& r) { EXPECT_FALSE(r.has_value()); }
  // Runs f and gives the raised error, or none.
  template <class F>
  lib::Error Raised(F&& f) {
    try {
      f();
    } catch (const pkg::error::Raised& r) {
      // An exception that carries no error is turned into one from its text, so the caller can
      // still tell that something was raised. Other exception types are not caught here.
      return r.error() ? *r.error() : lib::NewError(r.what());
    }
    return {};
  }

  // Declared first, so it is built before the store and the services and destroyed after them.
  testing_support::LogCapture logs_;
  testing_support::CommonStore s_;
  testing_support::FakeVyrne hub_;
  std::shared_ptr<wrapper::prop::PropsImpl> props_ = std::make_shared<wrapper::prop::PropsImpl>();
  bs::BrellinServicePtr brellin_;
  PinCodeServicePtr pins_;
  lpr_service::LprServicePtr plates_;
  lib::Context ctx_;
};

TEST_F(PinCodeServiceTest, CreateForcesKindAndSaltsToken) {
  s_.Salt("pin_code", "pepper");
  // The request asks for "license"; the stored row and the request itself must both end as
  // "pin_code".
  auto req = Req("license", "1234");
  auto got = pins_->CreatePinCode(ctx_, req);
  ASSERT_TRUE(got) << got.error().Text();
  // The token is the SHA-256 of the value followed directly by the salt.
  EXPECT_EQ(got->Token, pkg::helper::Sha256("1234pepper"));
  auto row = Row(got->UniqueId);
  EXPECT_EQ(row.Type, "pin_code");
  EXPECT_EQ(row.Token.String(), got->Token);
  EXPECT_EQ(req.AssetType->str(), "pin_code");

  // The row is stored but assigned to nobody, so it does not count as held. The same PIN does once
  // the row is assigned to u1.
  auto check = pins_->CheckPinCodeExists(ctx_, "1234");
  ASSERT_TRUE(check);
  EXPECT_FALSE(check->Exists);  // free
  s_.Assign("a1", got->UniqueId, "pin_code", "u1", "USER");
  check = pins_->CheckPinCodeExists(ctx_, "1234");
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->Exists);
  // A new salt misses PIN codes stored under the old one.
  ASSERT_TRUE(s_.configs->UpdateOrCreateUserAssetConfig(ctx_, {"pin_code", "other", {""}}));
  // The row and its assignment are unchanged; only the token derived for the lookup differs.
  check = pins_->CheckPinCodeExists(ctx_, "1234");
  ASSERT_TRUE(check);
  EXPECT_FALSE(check->Exists);
}

TEST_F(PinCodeServiceTest, OwnTokenReadsNoSalt) {
  // No "pin_code" settings row at all: a request's own token needs none.
  auto req = Req(std::nullopt, "1234", "given-token");
  auto got = pins_->CreatePinCode(ctx_, req);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Token, "given-token");
  EXPECT_EQ(Row(got->UniqueId).Token.String(), "given-token");
  // A salt lookup would have logged this failure, as no settings row exists; its absence shows
  // that none was made.
  EXPECT_FALSE(logs_.Has("failed to get user asset [pin_code] config"));
}

TEST_F(PinCodeServiceTest, MissingSaltRowAborts) {
  auto req = Req("pin_code", "1234");
  // The missing salt arrives as an exception and not as a failed result, hence the wrapper.
  auto err = Raised([&] { expectFailed(pins_->CreatePinCode(ctx_, req)); });
  ASSERT_TRUE(err);
  auto answer = pkg::error::ResolveRaised(err);
  EXPECT_EQ(answer.envelope.Code, "CODE_USER_RADIDI_ERROR");
  // The call must stop before the row is written. The fallback of -1 keeps a failed count from
  // passing as zero rows.
  EXPECT_EQ(s_.q.UserAssetCommon.Count().value_or(-1), 0);
}

TEST_F(PinCodeServiceTest, EmptyValueAndTokenRefusedBeforeSalt) {
  // No salt is stored here, so a salt lookup would raise. Getting an ordinary parameter error
  // shows that the value check runs first.
  auto req = Req("pin_code", "");
  auto got = pins_->CreatePinCode(ctx_, req);
  ASSERT_FALSE(got);
  EXPECT_TRUE(pkg::error::CodeIs("CODE_PARAMS_INVALID", got.error()));
  // Plates are held to the same rule.
  auto plate = Req(std::nullopt, "");
  auto p = plates_->CreateLpr(ctx_, plate);
  ASSERT_FALSE(p);
  EXPECT_TRUE(pkg::error::CodeIs("CODE_PARAMS_INVALID", p.error()));
}

TEST_F(PinCodeServiceTest, FixedLengthInBrellinMode) {
  s_.Salt("pin_code", "s");
  hub_.Rest("/ipc/api/v1/services/access/configurations",
            R"({"code":1,"data":{"pin_settings":{"pin_code_length":6,"pin_code_length_type":"fixed_length"}}})");
  // Outside Brellin mode no length applies and the hub is not asked.
  auto req = Req("pin_code", "1234");
  // Four digits pass although the hub is set to six.
  ASSERT_TRUE(pins_->CreatePinCode(ctx_, req));
  EXPECT_EQ(hub_.Peer().Requests().size(), 0u);

  props_->Set(wrapper::prop::keys::kUserAssetServe, "brellin");
  // Built anew for each call, because CreatePinCode writes the derived token into the request, and
  // a second call with it would skip the derivation.
  req = Req("pin_code", "4321");
  auto got = pins_->CreatePinCode(ctx_, req);
  ASSERT_FALSE(got);
  EXPECT_TRUE(pkg::error::CodeIs("CODE_PARAMS_INVALID", got.error()));
  EXPECT_EQ(got.error().Text(), "the pin code has a fixed length of 6");
  req = Req("pin_code", "654321");
  EXPECT_TRUE(pins_->CreatePinCode(ctx_, req));
  // Counted from here, since the creations in Brellin mode may already have reached the hub.
  const size_t asked = hub_.Peer().Requests().size();
  // An empty PIN with a token skips the check and the hub.
  req = Req("pin_code", "", "tok-empty");
  EXPECT_TRUE(pins_->CreatePinCode(ctx_, req));
  EXPECT_EQ(hub_.Peer().Requests().size(), asked);
  // Without PIN settings no length is enforced.
  hub_.Rest("/ipc/api/v1/services/access/configurations", R"({"code":1,"data":{}})");
  // Two digits pass only if the new reply is read: the earlier one, still in use, would demand
  // six.
  req = Req("pin_code", "12");
  EXPECT_TRUE(pins_->CreatePinCode(ctx_, req));
}

TEST_F(PinCodeServiceTest, DeleteByUserWithoutAssignmentService) {
  // The fixture has no assignment service, so the answer comes from the null check, whether or not
  // the user has PIN codes.
  auto err = pins_->DeletePinCodeByUserId(ctx_, "u1");
  EXPECT_TRUE(pkg::error::CodeIs("CODE_USER_RADIDI_ERROR", err));
}

TEST_F(PinCodeServiceTest, PlatesTakeTheCommonSalt) {
  // Only the "common" salt is stored. Plates must hash with it and need no salt row of their own
  // kind.
  s_.Salt("common", "cs");
  // With no kind in the request the row becomes a "license".
  auto req = Req(std::nullopt, "AB-12");
  auto id = plates_->CreateLpr(ctx_, req);
  ASSERT_TRUE(id) << id.error().Text();
  auto row = Row(*id);
  EXPECT_EQ(row.Type, "license");
  EXPECT_EQ(row.Token.String(), pkg::helper::Sha256("AB-12cs"));
  // A kind named in the request is kept here, unlike in the PIN service, which overwrites it. The
  // salt is still the common one.
  auto qr = Req("qr_code", "QR-1");
  auto qid = plates_->CreateLpr(ctx_, qr);
  ASSERT_TRUE(qid);
  EXPECT_EQ(Row(*qid).Type, "qr_code");
  EXPECT_EQ(Row(*qid).Token.String(), pkg::helper::Sha256("QR-1cs"));
}

}  // namespace pin_code_test
}  // namespace service::pin_code_service
