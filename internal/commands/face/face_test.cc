/*
 * Drives the real assign, deassign and register commands against the FaceWriteTest fixture, which
 * supplies the service, the stored rows and the published events, with a fake directory for users.
 * Registration finishes in the background, so its test polls the published events until the
 * session ends before it reads any rows. Events are taken off the publisher as they are read, and
 * the tests empty it before an action whose events they want to check alone. A last test needs no
 * fixture and uses a stub service to end both commands early.
 */
#include "internal/commands/face/face.h"

#include "internal/model/co/face_co/face_co.h"
#include "internal/pkg/cmd/cmd.h"
#include "internal/pkg/error/error.h"
#include "internal/service/face_service/face_write_fixture.h"
#include "internal/spec/runtime/form.h"
#include "lib/records/json.h"
#include "testing/face_service_stub.h"
#include "testing/fake_directory.h"

namespace commands::face {
namespace {

using namespace std::chrono_literals;
namespace perr = pkg::error;
namespace bo = model::bo::face_bo;
using service::face_service::face_test::FaceWriteTest;

// A row without a UniqueID becomes "-" and is not dropped, so the list keeps its length and the
// gap shows in a comparison.
std::vector<std::string> Ids(const std::vector<spec::models::UserAsset>& as) {
  std::vector<std::string> out;
  for (const auto& a : as) out.push_back(a.UniqueID.value_or("-"));
  return out;
}

// The photo as the form binding hands it over: a part of a multipart body.
spec::runtime::FormFilePtr Upload(const std::string& bytes) {
  // The delimiter lines are "--b" and "--b--", so the parser must be given the bare boundary "b".
  // The blank line between the headers and the bytes is part of the multipart format.
  const std::string body = "--b\r\nContent-Disposition: form-data; name=\"face_image\"; filename=\"a.jpg\"\r\n"
                           "Content-Type: image/jpeg\r\n\r\n" +
                           bytes + "\r\n--b--\r\n";
  auto reader = lib::records::NewMemoryBody(body);
  auto form = spec::runtime::ParseMultipartForm(*reader, "b");
  EXPECT_TRUE(form) << form.error().Text();
  // EXPECT_TRUE does not leave the function, so a failed parse is recorded and gives null here.
  // After a good parse, front() relies on the body above holding one face_image part.
  return form ? form->files["face_image"].front() : nullptr;
}

class FaceCommandTest : public FaceWriteTest {
 protected:
  // A skip or fatal failure inside the base SetUp returns only from that function. The check stops
  // this one from building commands on a service that may not be there.
  void SetUp() override {
    FaceWriteTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* u : {"u1", "u2"}) users_->Add(u);
    assign_ = NewAssignFaceCommand(svc_, users_);
    deassign_ = NewDeassignFaceCommand(svc_);
    register_ = NewFaceAsyncAssignCommand(svc_, users_);
  }
  // The commands were built on svc_, so they are released before the base fixture takes its own
  // state down.
  void TearDown() override {
    assign_.reset();
    deassign_.reset();
    register_.reset();
    FaceWriteTest::TearDown();
  }

  // The statuses and errors announced for the session, once it has ended.
  struct Announced {
    std::vector<int64_t> statuses;
    std::vector<std::string> errors;
  };
  // Polls up to 3000 times with a 10 ms pause, about 30 seconds. Events of other topics or
  // sessions go to the caller's list and are not lost. Errors are kept as JSON text, so an empty
  // error is two quote characters and not an empty string.
  Announced WaitEnd(const std::string& sessionId, std::vector<service::face_service::face_test::Published>& others) {
    Announced out;
    for (int i = 0; i < 3000; ++i) {
      for (auto& p : pub_->Take()) {
        // The order of the tests below matters: ev is only dereferenced once the topic matches and
        // the parse has succeeded. Dump gives the id with its JSON quotes, hence the quotes added
        // around sessionId.
        auto ev = lib::records::ParseJSON(p.json);
        if (p.topic != "face_register_session_update" || !ev ||
            ev->Find("session_id")->Dump() != "\"" + sessionId + "\"") {
          others.push_back(std::move(p));
          continue;
        }
        out.statuses.push_back(std::stoll(ev->Find("status")->Dump()));
        out.errors.push_back(ev->Find("error")->Dump());
      }
      // Status 3 or 4 ends the session, and so does 2 with an error. After 1, 2 with empty errors
      // the wait goes on; after 1, 2, 2 with an error on the last it stops. The test runs after a
      // whole batch, so later events in that batch are included.
      const bool done = !out.statuses.empty() && (out.statuses.back() == 3 || out.statuses.back() == 4 ||
                                                  (out.statuses.back() == 2 && out.errors.back() != "\"\""));
      if (done) {
        // The background work is drained before returning, because the caller goes on to read the
        // session and the face rows.
        svc_->Background().Drain();
        return out;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the session never ended";
    // What was seen so far is still returned, so the caller's comparisons show how far the session
    // got.
    return out;
  }
  FaceAsyncAssignCommandParams Params(const std::string& user, const std::string& photo) {
    FaceAsyncAssignCommandParams p;
    p.Reader = Upload(photo);
    p.UserId = user;
    p.UserType = "USER";
    return p;
  }

  std::shared_ptr<testing_support::FakeDirectory> users_ = std::make_shared<testing_support::FakeDirectory>();
  AssignFaceCommandPtr assign_;
  DeassignFaceCommandPtr deassign_;
  FaceAsyncAssignCommandPtr register_;
  const std::string jpeg_ = service::face_service::face_test::NoiseJpeg(64, 48);
};

// The cases share u1 and build on each other: the accepted photo replaces G, the rejected one
// leaves that new face in place, and the deferred one replaces it in turn. Reordering them changes
// which face each one starts from.
TEST_F(FaceCommandTest, RegisterMovesTheSessionThroughItsSteps) {
  Report(*svc_, 1, 1);
  AddFace({.id = "G"});
  Assign("G", "u1");
  StorePhoto("G");
  struct Case {
    const char* name;
    std::string rules;
    std::vector<int64_t> statuses;
    std::vector<std::string> errors;
    const char* status;  // the session read back
    const char* errorCode;
    bool assigned;
  } cases[] = {
      {"accepted", "{}", {1, 2, 3}, {"\"\"", "\"\"", "\"\""}, "completed", "", true},
      {"rejected", R"({"default": {"quality_code": 2}})", {4}, {R"("CODE_DEVICE_UPLOAD_PHOTO_FACE_NO_FOUND")"},
       "failed", "CODE_DEVICE_UPLOAD_PHOTO_FACE_NO_FOUND", false},
      {"features deferred", R"({"default": {"feature_code": 19, "message": "oom"}})", {1, 2, 2},
       {"\"\"", "\"\"", R"("CODE_FACE_LOAD_SDK_OOM")"}, "assign", "CODE_FACE_LOAD_SDK_OOM", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rules(c.rules);
    // Drops events left by the set-up or the previous case.
    pub_->Take();
    auto held = svc_->GetUserFace(lib::Context(), {"u1"});
    ASSERT_TRUE(held && *held);
    // Read anew for each case, since an earlier case may have replaced the face.
    const std::string before = (*held)->FaceId;
    auto r = register_->Run(lib::Context(), Params("u1", jpeg_));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->SessionId.size(), 36u);
    std::vector<service::face_service::face_test::Published> others;
    auto seen = WaitEnd(r->SessionId, others);
    EXPECT_EQ(seen.statuses, c.statuses);
    EXPECT_EQ(seen.errors, c.errors);
    auto session = svc_->GetFaceRegisterSession(lib::Context(), r->SessionId);
    ASSERT_TRUE(session);
    auto api = model::co::face_co::FromFaceRegisterSession(*session);
    EXPECT_EQ(api.Status, c.status);
    EXPECT_EQ(api.ErrorCode, c.errorCode);
    auto now = svc_->GetUserFace(lib::Context(), {"u1"});
    ASSERT_TRUE(now && *now);
    // The deferred case counts as assigned too: its features failed, yet the user holds the new
    // face and the old row is marked deleted.
    if (c.assigned) {
      EXPECT_EQ((*now)->FaceId, session->FaceId) << "the new face replaced the old";
      EXPECT_NE((*now)->FaceId, before);
      EXPECT_TRUE(Row(before).DeletedAt);
    } else {
      EXPECT_EQ((*now)->FaceId, before) << "a rejected photo leaves the held face";
    }
  }
  // Drained first and emptied second, so the closing check for no events sees only what the
  // refused run published.
  svc_->Background().Drain();
  pub_->Take();
  auto unknown = register_->Run(lib::Context(), Params("stranger", jpeg_));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(perr::CodeIs(perr::CODE_NOT_EXIST, unknown.error()));
  EXPECT_EQ(unknown.error().Text(), "user not found");
  EXPECT_TRUE(pub_->Take().empty()) << "no session";
}

// The steps run on one set of rows, and u1 moves from A to B to C. Each block depends on the one
// before it.
TEST_F(FaceCommandTest, AssignGivesTheFirstFaceTheSubjectDoesNotHold) {
  AddFace({.id = "A"});
  AddFace({.id = "B"});
  AddFace({.id = "C"});
  Assign("A", "u1");
  Assign("C", "u2");
  using P = AssignFaceCommandParams;

  // [A] alone: nothing changes, the converted list comes back.
  auto same = assign_->Run(lib::Context(), P{.AssetIds = {"A"}, .SubjectId = "u1", .SubjectType = "USER"});
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_EQ(Ids(*same), std::vector<std::string>{"A"});
  EXPECT_FALSE(Row("A").DeletedAt);

  // [A, B] with A held: B is assigned, replacing A.
  auto got = assign_->Run(lib::Context(), P{.AssetIds = {"A", "B"}, .SubjectId = "u1", .SubjectType = "USER"});
  ASSERT_TRUE(got) << got.error().Text();
  auto b = Assignments("B");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].UserID, "u1");
  EXPECT_TRUE(Row("A").DeletedAt);
  EXPECT_EQ(Ids(*got), std::vector<std::string>{"B"}) << "A is gone from the live list";

  // C is u2's: refused, or with force moved.
  auto refused = assign_->Run(lib::Context(), P{.AssetIds = {"C"}, .SubjectId = "u1", .SubjectType = "USER"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(perr::CodeIs(perr::CODE_ASSET_HAS_BIND_USER, refused.error()));
  EXPECT_EQ(refused.error().Text(), "already assigned to u2");
  EXPECT_EQ(Assignments("C")[0].UserID, "u2");
  // Clears the events of the earlier assignments, so the topics compared below come from the
  // forced transfer alone.
  pub_->Take();
  auto moved = assign_->Run(lib::Context(),
                            P{.AssetIds = {"C"}, .SubjectId = "u1", .SubjectType = "USER", .ForceTransfer = true});
  ASSERT_TRUE(moved) << moved.error().Text();
  auto c = Assignments("C");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].UserID, "u1");
  EXPECT_FALSE(Row("C").DeletedAt) << "a transfer keeps the face";
  std::vector<std::string> topics;
  // The missing-count topic is left out of the comparison; the order of the remaining topics is
  // checked.
  for (auto& p : pub_->Take())
    if (p.topic != "face_feature_missing_count_changed") topics.push_back(p.topic);
  EXPECT_EQ(topics, (std::vector<std::string>{"face_delete", "face_delete", "face_update"}))
      << "C from u2, B from u1, then C to u1";

  // A missing id fails before the user is looked up.
  const size_t lookups = users_->UserInfoCalls().size();
  // C exists and "nope" does not, so one missing id fails the whole list. The unchanged lookup
  // count shows that this happened before the directory was asked.
  auto missing = assign_->Run(lib::Context(), P{.AssetIds = {"C", "nope"}, .SubjectId = "u1", .SubjectType = "USER"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(perr::CodeIs(perr::CODE_NOT_EXIST, missing.error()));
  EXPECT_EQ(missing.error().Text(), "some assets not found");
  EXPECT_EQ(users_->UserInfoCalls().size(), lookups);
  // C alone passes the asset check, so this run gets as far as the user lookup and fails there.
  auto stranger = assign_->Run(lib::Context(), P{.AssetIds = {"C"}, .SubjectId = "nobody", .SubjectType = "USER"});
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().Text(), "user not found");
}

// Ownership is checked for the whole list before anything is removed: with A from u1 and B from
// u2, B's mismatch also keeps A in place. A second run with A alone then succeeds.
TEST_F(FaceCommandTest, DeassignTakesOnlyTheSubjectsFaces) {
  AddFace({.id = "A"});
  AddFace({.id = "B"});
  Assign("A", "u1");
  Assign("B", "u2");
  using P = DeassignFaceCommandParams;
  auto refused = deassign_->Run(lib::Context(), P{.AssetIds = {"A", "B"}, .SubjectId = "u1", .SubjectType = "USER"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "asset B is not belong to user u1");
  EXPECT_FALSE(Row("A").DeletedAt) << "validateRadidi takes nothing away";
  auto done = deassign_->Run(lib::Context(), P{.AssetIds = {"A"}, .SubjectId = "u1", .SubjectType = "USER"});
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_TRUE(done->empty());
  EXPECT_TRUE(Row("A").DeletedAt);
}

// A face service whose face list ends the command early.
struct SkippingFaces final : testing_support::FaceServiceStub {
  lib::Result<service::face_service::FaceList> ListFaces(const lib::Context&,
                                                         const spec::models::ListRadidiRequest*) override {
    // The skip signal is wrapped in another error, so the test also covers its being recognised
    // beneath added text.
    return lib::Fail(lib::Wrap(pkg::cmd::SkipCommandSteps(), "nothing to do"));
  }
};

// Both commands list the faces before they do anything else that could fail here, so the skip
// reaches them at once. It must come out as success with an empty list, and the directory must not
// have been asked.
TEST(FaceCommandSkipTest, ASkippedStepEndsWithNoResultAndNoError) {
  auto faces = std::make_shared<SkippingFaces>();
  auto users = std::make_shared<testing_support::FakeDirectory>();
  auto assigned = NewAssignFaceCommand(faces, users)->Run(lib::Context(), {.AssetIds = {"A"}, .SubjectId = "u1"});
  ASSERT_TRUE(assigned) << assigned.error().Text();
  EXPECT_TRUE(assigned->empty());
  auto gone = NewDeassignFaceCommand(faces)->Run(lib::Context(), {.AssetIds = {"A"}, .SubjectId = "u1"});
  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_TRUE(gone->empty());
  EXPECT_TRUE(users->UserInfoCalls().empty());
}

}  // namespace
}  // namespace commands::face
