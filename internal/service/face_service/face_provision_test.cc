// The reconcile of a pushed face set, over PostgreSQL, the image store and the
// fake directory, with the write statements recorded.
#include <functional>
#include <mutex>
#include <set>

#include "internal/service/face_service/face_write_fixture.h"
#include "internal/service/validation_service/validation_service.h"
#include "testing/log_capture.h"

namespace service::face_service::face_test {
namespace {

namespace bo = model::bo::face_bo;

// The INSERT, UPDATE and DELETE statements, by their table, with the texts of
// their arguments.
class WriteSeam final : public lib::pg::StatementSeam {
 public:
  lib::Error Intercept(const lib::Context&, lib::pg::Tx*, std::string_view sql, const lib::pg::Args& args) override {
    if (!(sql.starts_with("INSERT") || sql.starts_with("UPDATE") || sql.starts_with("DELETE"))) return {};
    if (before) before(sql);
    std::lock_guard<std::mutex> l(mu);
    writes.emplace_back(sql.substr(0, 40));
    std::vector<std::string> texts;
    for (const auto& a : args) texts.push_back(lib::pg::ValueText(a));
    argsOf.push_back(std::move(texts));
    return {};
  }
  // True when a write recorded so far, whose statement starts with prefix,
  // had one of these argument texts.
  bool Touched(const std::set<std::string>& values, std::string_view prefix = "") {
    std::lock_guard<std::mutex> l(mu);
    for (size_t i = 0; i < argsOf.size(); ++i) {
      if (!writes[i].starts_with(prefix)) continue;
      for (const auto& t : argsOf[i])
        if (values.contains(t)) return true;
    }
    return false;
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> l(mu);
    argsOf.clear();
    return std::exchange(writes, {});
  }
  // Sees each write before it runs; set before the writes it is for start.
  std::function<void(std::string_view sql)> before;
  std::mutex mu;
  std::vector<std::string> writes;
  std::vector<std::vector<std::string>> argsOf;
};

// Finds every person but the missing ones.
class FakeValidator final : public validation_service::PersonValidator {
 public:
  lib::Result<validation_service::PersonValidation> ValidatePersonsForProvision(
      const lib::Context&, const std::vector<validation_service::PersonValidationRequest>& requests) override {
    validation_service::PersonValidation v;
    for (const auto& r : requests) {
      if (missing.contains(r.UserID))
        v.Failures.push_back({.UserID = r.UserID, .UserType = r.UserType, .Reason = "person_not_found"});
      else
        v.Found[r.UserID] = true;
    }
    return v;
  }
  std::set<std::string> missing;
};

std::string PushFeature(const std::string& me, const std::string& inHouse, const std::string& error = "") {
  return R"({"feature_me":")" + me + R"(","feature_arc":"","feature_in_house":")" + inHouse +
         R"(","feature_error":")" + error + R"("})";
}

class FaceProvisionTest : public FaceWriteTest {
 protected:
  FaceProvisionTest() {
    seam_ = writes_;
    validator_ = persons_;
  }
  // A stored face with its photo, held by user (parked when empty, none when "-").
  void Stored(const std::string& id, const std::string& user, const std::string& feature = kBothFeatures) {
    AddFace({.id = id, .feature = feature});
    StorePhoto(id);
    if (user != "-") Assign(id, user);
    if (!user.empty() && user != "-") GiveScopes(user, {"access:face-photo", "access:face-photo-faceme"});
  }
  // The pushed form of a stored face.
  static bo::ProvisionFace Pushed(const std::string& id, const std::string& user,
                                  const std::string& feature = kBothFeatures) {
    return bo::ProvisionFace{.FaceId = id,
                             .UserId = user,
                             .UserType = user.empty() ? "" : "USER",
                             .ResourcePath = "path-" + id,
                             .Token = "token-" + id,
                             .Feature = feature};
  }
  lib::Result<bool> Provision(const bo::ProvisionFaces& faces) {
    writes_->Take();
    pub_->Take();
    return svc_->ProvisionFaceData(lib::Context(), faces);
  }
  bool Announced() {
    bool seen = false;
    for (auto& p : pub_->Take()) seen = seen || p.topic == "data_changed";
    return seen;
  }
  std::string HolderOf(const std::string& faceId) {
    auto rows = Assignments(faceId);
    return rows.empty() ? "(none)" : rows.front().UserID;
  }

  std::shared_ptr<WriteSeam> writes_ = std::make_shared<WriteSeam>();
  std::shared_ptr<FakeValidator> persons_ = std::make_shared<FakeValidator>();
};

TEST_F(FaceProvisionTest, AnEmptyPushDeletesEveryFaceWithItsRowsScopesAndPhoto) {
  Stored("a", "u1");
  Stored("b", "u2");
  auto changed = Provision({});
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_TRUE(*changed);
  EXPECT_TRUE(Announced());
  for (const char* id : {"a", "b"}) {
    EXPECT_TRUE(Row(id).DeletedAt) << id;
    EXPECT_TRUE(Assignments(id).empty()) << id;
    EXPECT_FALSE(PhotoExists(std::string("path-") + id)) << id;
  }
  EXPECT_FALSE(Scopes("u1").contains("access:face-photo"));
  EXPECT_FALSE(Scopes("u2").contains("access:face-photo"));
}

// The request ends as the push begins its create, after its delete
// committed: the push answers an error, yet the deletion is announced, so a
// later equal push that finds nothing to change leaves no sibling behind.
TEST_F(FaceProvisionTest, APushCutOffAfterACommittedWriteAnnouncesIt) {
  Stored("a", "u1");
  pub_->Take();
  auto [cut, cancel] = lib::Context().WithCancel();
  writes_->before = [cancel = cancel](std::string_view sql) {
    if (sql.starts_with("INSERT")) cancel();
  };
  auto got = svc_->ProvisionFaceData(cut, {Pushed("b", "u2")});
  writes_->before = nullptr;
  ASSERT_FALSE(got);
  EXPECT_TRUE(lib::Is(got.error(), lib::Canceled())) << got.error().Text();
  EXPECT_TRUE(Row("a").DeletedAt);
  EXPECT_EQ(HolderOf("b"), "(none)");
  EXPECT_TRUE(Announced());
}

TEST_F(FaceProvisionTest, AnEqualPushWritesAndAnnouncesNothing) {
  Stored("a", "u1", PushFeature("bWU=", "aWg=", "CODE_FACE_LOAD_SDK_OOM"));
  Stored("p", "");
  Stored("n", "-");
  // Another error and another layout of the same features; the status is never compared.
  auto a = Pushed("a", "u1", R"({ "feature_in_house": "aWg=", "feature_me": "bWU=" })");
  a.Status = 7;
  auto changed = Provision({a, Pushed("p", ""), Pushed("n", "")});
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_FALSE(*changed);
  EXPECT_FALSE(Announced());
  EXPECT_EQ(writes_->Take(), std::vector<std::string>{});
}

TEST_F(FaceProvisionTest, UpdatesAndCreations) {
  testing_support::LogCapture logs;
  Remake();
  Stored("plain", "-");
  Stored("held", "u1");
  Stored("leave", "u2");
  Stored("move", "u3");
  auto bad = Pushed("plain", "", "not json");
  auto badHeld = Pushed("held", "u1", "not json");
  auto fresh = Pushed("", "u1", PushFeature("", "aWg="));
  fresh.Token = "token-fresh";
  fresh.ResourcePath = "";
  {
    std::lock_guard<std::mutex> l(dir_store_.mu);
    dir_store_.users["u4"] = model::bo::tovel_bo::User{.UserId = "u4"};
  }
  ASSERT_TRUE(Scopes("u4").empty());
  std::set<std::string> heldRows;
  for (const auto& a : Assignments("held")) heldRows.insert(std::to_string(a.ID));

  writes_->Take();
  auto changed = Provision({bad, badHeld, fresh, Pushed("leave", ""), Pushed("move", "u4")});
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_TRUE(*changed);
  EXPECT_TRUE(Announced());

  // A differing non-JSON feature without holder is rewritten; with one, the item fails untouched.
  EXPECT_EQ(Row("plain").GetFeature(), "not json");
  EXPECT_EQ(Row("held").GetFeature(), kBothFeatures);
  EXPECT_FALSE(writes_->Touched({"held"})) << "no write statement ran for the failed item";
  EXPECT_FALSE(writes_->Touched(heldRows, "UPDATE \"user_asset\" ")) << "nor for its row";
  EXPECT_TRUE(logs.Has("failed to unmarshal face feature"));

  // A new token without unique_id gets a random one, held by its user.
  auto& f = q_.UserAssetFace;
  auto created = f.Where(f.Token.Eq(pkg::valuer::CipherText{"token-fresh"})).Take();
  ASSERT_TRUE(created);
  EXPECT_EQ(created->UniqueID.size(), 36u);
  EXPECT_EQ(HolderOf(created->UniqueID), "u1");
  EXPECT_TRUE(Scopes("u1").contains("access:face-photo"));

  // An emptied holder: the row stays with no user, and the former holder loses the scopes.
  ASSERT_EQ(Assignments("leave").size(), 1u);
  EXPECT_EQ(HolderOf("leave"), "");
  EXPECT_FALSE(Scopes("u2").contains("access:face-photo"));
  // From u3 to u4: u4, which held no face, is granted the scopes; u3 holds no face any more.
  EXPECT_EQ(HolderOf("move"), "u4");
  EXPECT_TRUE(Scopes("u4").contains("access:face-photo"));
  EXPECT_FALSE(Scopes("u3").contains("access:face-photo"));

  // The update lines name ids and fields, never tokens or features.
  EXPECT_TRUE(logs.Has("update face plain [feature]"));
  EXPECT_FALSE(logs.Has("token-"));
  EXPECT_FALSE(logs.Has("bWU="));
}

TEST_F(FaceProvisionTest, DroppedAndRefusedItems) {
  testing_support::LogCapture logs;
  Remake();
  Stored("gone", "u9");
  Stored("rowless", "-");
  Stored("kept", "u1");
  persons_->missing = {"u9"};
  auto twice1 = Pushed("t", "u1");
  auto twice2 = Pushed("t", "u2");
  auto escape = Pushed("kept", "u1");
  escape.ResourcePath = "../x";
  auto escapeNew = Pushed("e", "u1");
  escapeNew.ResourcePath = "../x";

  auto changed = Provision({Pushed("gone", "u9"), twice1, twice2, escape, escapeNew});
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_TRUE(*changed);
  // The unknown person's face is left out of the push, so its stored face goes.
  EXPECT_TRUE(Row("gone").DeletedAt);
  EXPECT_TRUE(logs.Has("Person validation failed for 1 persons"));
  // A stored face without any row goes too.
  EXPECT_TRUE(Row("rowless").DeletedAt);
  // Of two items with one token the later counts.
  EXPECT_EQ(HolderOf("t"), "u2");
  // A path out of the store skips its item.
  EXPECT_FALSE(Row("kept").DeletedAt);
  EXPECT_EQ(Row("kept").GetResourcePath(), "path-kept");
  auto& f = q_.UserAssetFace;
  EXPECT_FALSE(f.Where(f.UniqueID.Eq("e")).Take());
}

}  // namespace
}  // namespace service::face_service::face_test
