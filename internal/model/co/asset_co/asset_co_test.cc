/*
 * Exercises the face conversion in two ways: called directly with fixed kit flags, and from inside
 * a middleware chain that builds the request context. The direct test covers the reupload
 * decision, the copied members and the Unix-second conversion. The chain test covers who may see
 * the full feature text. Both build their input with Face and read metadata through Meta, so
 * expectations are plain strings.
 */
#include "internal/model/co/asset_co/asset_co.h"

#include <gtest/gtest.h>

#include "internal/model/bo/face_bo/face_sdk_status.h"
#include "internal/server/http/chain.h"
#include "internal/server/http/testutil.h"

namespace model::co::asset_co {
namespace asset_co_test {

using model::bo::face_bo::FaceData;

// Answers both kit questions with flags fixed at construction and ignores the context.
class Kits final : public model::bo::face_bo::FaceSDKStatusProvider {
 public:
  Kits(bool faceme, bool inHouse) : faceme_(faceme), inHouse_(inHouse) {}
  bool ShouldEnableFacemeSDK(const lib::Context&) override { return faceme_; }
  bool ShouldEnableInHouseSDK(const lib::Context&) override { return inHouse_; }

 private:
  bool faceme_, inHouse_;
};

// Only the id and two features vary. The user type is "VISITOR" on purpose, because the first test
// expects the subject type "USER" regardless, and "arc" shows up only in the full feature text.
FaceData Face(std::string id, std::string me, std::string inHouse) {
  FaceData f;
  f.FaceId = std::move(id);
  f.UserId = "u1";
  f.UserType = "VISITOR";
  f.FaceToken = "ftok";
  f.Status = 1;
  f.ResourcePath = "/faces/x.jpg";
  f.Feature.FeatureMe = std::move(me);
  f.Feature.FeatureInHouse = std::move(inHouse);
  f.Feature.FeatureArc = "arc";
  return f;
}

std::string Meta(const spec::models::UserAsset& a, const char* key) {
  if (!a.Metadata) return "<none>";
  const auto* v = a.Metadata->Find(key);
  if (!v) return std::string_view(key) == "should_reupload_photo" ? "false" : "<absent>";  // false is left out
  if (v->is_bool()) return v->bool_value() ? "true" : "false";
  return v->is_string() ? v->string_value() : "?";
}

TEST(AssetCoTest, SdkFlagsDecideReupload) {
  // The faces hold no feature, the first one only, and both. With just the in-house kit on, the
  // first two lack what it needs, which gives true, true, false.
  const std::vector<FaceData> faces = {Face("f1", "", ""), Face("f2", "me", ""), Face("f3", "me", "ih")};
  struct Case {
    const char* name;
    std::optional<Kits> kits;
    const char* want[3];
  };
  const Case cases[] = {
      {"FaceMe only", Kits(true, false), {"true", "false", "false"}},
      {"in-house only", Kits(false, true), {"true", "true", "false"}},
      {"both", Kits(true, true), {"true", "true", "false"}},
      {"no provider", std::nullopt, {"false", "false", "false"}},
  };
  // Each case is copied because the provider's methods aren't const and the conversion takes a
  // non-const pointer.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ConvertFaceToUserRadidi(lib::Context(), faces, c.kits ? &*c.kits : nullptr);
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Meta(got[i], "should_reupload_photo"), c.want[i]) << i;
  }
  auto got = ConvertFaceToUserRadidi(lib::Context(), faces, nullptr);
  EXPECT_EQ(got[0].SubjectType.value_or(""), "USER");  // a visitor's face too
  EXPECT_EQ(got[0].UniqueID.value_or(""), "f1");
  EXPECT_EQ(got[0].Type->str(), "face");
  EXPECT_EQ(got[0].Token, "ftok");
  EXPECT_EQ(got[0].Status, 1);
  EXPECT_TRUE(got[0].LastActivityTime.IsZero());
  EXPECT_EQ(Meta(got[0], "features"), "<absent>");
  EXPECT_EQ(Meta(got[0], "resource_path"), "/faces/x.jpg");
  EXPECT_EQ(unixToStrfmtDateTime(0), lib::records::DateTime());
  EXPECT_EQ(unixToStrfmtDateTime(-5), lib::records::DateTime());
  // Whole seconds still print with three fraction digits.
  EXPECT_EQ(unixToStrfmtDateTime(1700000000).String(), "2023-11-14T22:13:20.000Z");
}

// The flag travels from the request header through the chain's context step;
// only a local request sets it.
TEST(AssetCoTest, FeaturesOnlyForLocalHeaderThroughChain) {
  struct Case {
    const char* peer;
    const char* header;
    bool want;
  };
  // The last row repeats the header value of the first, so the peer address alone makes the
  // difference.
  const Case cases[] = {
      {"127.0.0.1:4000", "true", true},
      {"127.0.0.1:4000", "1", true},
      {"127.0.0.1:4000", "", false},
      {"127.0.0.1:4000", "no", false},
      {"10.1.2.3:4000", "true", false},
  };
  const std::vector<FaceData> faces = {Face("f1", "me", "ih")};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " " + c.header);
    server::http::testutil::TestRequest r;
    r.peer = c.peer;
    r.headers.Set("Host", "127.0.0.1:9780");
    // An empty string in the table means the header is not sent at all.
    if (*c.header) r.headers.Set("X-Is-From-Vyrne", c.header);
    // This value would remain if the chain never reached the handler, so that can't pass for
    // "<absent>".
    std::string features = "<unset>";
    auto chain = server::http::BuildChain({server::http::NewContextMiddleware(false)},
                                          [&](server::http::Request& req, server::http::ResponseWriter&) {
                                            // The context must come from the request the handler
                                            // receives, since the chain's step puts the flag
                                            // there.
                                            auto got = ConvertFaceToUserRadidi(req.Ctx(), faces, nullptr);
                                            features = Meta(got[0], "features");
                                          });
    server::http::testutil::MemoryWriter w;
    chain(r, w);
    if (c.want)
      EXPECT_EQ(features, R"({"feature_me":"me","feature_arc":"arc","feature_in_house":"ih","feature_error":""})");
    else
      EXPECT_EQ(features, "<absent>");
  }
}

}  // namespace asset_co_test
}  // namespace model::co::asset_co
