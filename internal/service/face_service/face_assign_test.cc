/*
 * Runs the writing side of the face service against the fixture's database, photo store, user
 * directory and timers, and checks what each operation leaves in all of them. A test sets up
 * faces, calls svc_, then looks at rows, photos, published topics and scopes. Time moves only by
 * timers_->Advance, which is how the scope calls made at once are told from those that follow 3 s
 * later. Failures and rollbacks are checked as closely as successes: they must leave rows, photos
 * and scopes as they were.
 */
#include "internal/model/bo/asset_bo/asset_bo.h"
#include "internal/pkg/error/error.h"
#include "internal/service/face_service/face_write_fixture.h"
#include "testing/log_capture.h"

namespace service::face_service::face_test {
namespace {

using namespace std::chrono_literals;
namespace perr = pkg::error;

const std::set<std::string> kAllScopes = {"access:face-photo", "access:face-photo-faceme",
                                          "access:face-photo-inhouse"};

// A held face is set up in one step and later checked as wholly removed or wholly untouched, so
// that a half-done removal fails in either check. The photo of a face is expected at path-
// followed by its id.
class FaceAssignTest : public FaceWriteTest {
 protected:
  // Face id held by user, with its photo and the user's three scopes.
  void Held(const std::string& id, const std::string& user) {
    AddFace({.id = id});
    Assign(id, user);
    StorePhoto(id);
    GiveScopes(user, kAllScopes);
  }
  // Row also returns a soft-removed face. Assignments gives live rows by default; passing false
  // adds the removed ones, whose two stamps must agree as well.
  void ExpectRemoved(const std::string& id) {
    auto row = Row(id);
    EXPECT_TRUE(row.DeletedAt) << id;
    // The stamp is read only if present, so a face that was not removed fails the test without
    // reading an empty value.
    if (row.DeletedAt) {
      EXPECT_EQ(row.UpdatedAt, *row.DeletedAt) << "one instant";
    }
    EXPECT_TRUE(Assignments(id).empty()) << id;
    for (const auto& a : Assignments(id, false)) {
      ASSERT_TRUE(a.DeletedAt);
      EXPECT_EQ(a.UpdatedAt, *a.DeletedAt);
    }
    EXPECT_FALSE(PhotoExists("path-" + id)) << id;
  }
  // Exactly one live assignment is required, so a removal that was undone by writing a second row
  // would fail here too.
  void ExpectIntact(const std::string& id, const std::string& user) {
    EXPECT_FALSE(Row(id).DeletedAt) << id;
    auto held = Assignments(id);
    ASSERT_EQ(held.size(), 1u) << id;
    EXPECT_EQ(held[0].UserID, user);
    EXPECT_TRUE(PhotoExists("path-" + id)) << id;
  }
};

TEST_F(FaceAssignTest, AssigningReplacesTheUsersEarlierFaceForGood) {
  Held("G", "u1");
  // F has no photo and no holder, so the photo and scope changes seen below come from the removal
  // of G.
  AddFace({.id = "F"});
  ASSERT_FALSE(svc_->AssignFace(lib::Context(), "F", "u1"));
  ExpectRemoved("G");
  auto rows = Assignments("F");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].UserID, "u1");
  EXPECT_EQ(rows[0].UserType, "USER");
  EXPECT_EQ(rows[0].Type, "face");
  // A UUID in text form has 32 hex digits and 4 hyphens.
  EXPECT_EQ(rows[0].UniqueID.size(), 36u);
  EXPECT_EQ(Topics(), (std::vector<std::string>{"face_delete", "face_update"})) << "G goes before F is announced";
  // The first scope goes at once, the kit scopes 3 s later; the assignment adds none.
  EXPECT_EQ(Scopes("u1"), (std::set<std::string>{"access:face-photo-faceme", "access:face-photo-inhouse"}));
  timers_->Advance(3s);
  EXPECT_TRUE(Scopes("u1").empty());
  // Assigning the face the user holds keeps it.
  ASSERT_FALSE(svc_->AssignFace(lib::Context(), "F", "u1"));
  // The service skips the face being assigned when it removes earlier ones, and writes no second
  // row for it.
  EXPECT_FALSE(Row("F").DeletedAt);
  EXPECT_EQ(Assignments("F").size(), 1u);
}

TEST_F(FaceAssignTest, AFailedAssignmentChangesNothing) {
  Held("G", "u1");
  // A face that was soft-removed and one that never existed must give the same answer, with only
  // the id differing in the text.
  AddFace({.id = "gone", .deleted = true});
  AddFace({.id = "bad"});
  // An insert the database refuses, after the earlier face's removal in the same transaction.
  ASSERT_TRUE(db_->Exec(lib::Context(), "ALTER TABLE user_asset ADD CONSTRAINT refuse_bad CHECK (asset_id <> 'bad')"));
  // The code and text are null for the face the database refuses: that error comes from the
  // database, and only its presence is checked.
  struct Case {
    const char* face;
    const char* code;
    const char* text;
  } cases[] = {
      {"gone", perr::CODE_NOT_EXIST, "face not exist: gone"},
      {"nope", perr::CODE_NOT_EXIST, "face not exist: nope"},
      {"bad", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.face);
    auto err = svc_->AssignFace(lib::Context(), c.face, "u1");
    ASSERT_TRUE(err);
    if (c.code) {
      EXPECT_TRUE(perr::CodeIs(c.code, err)) << err.Text();
      EXPECT_EQ(err.Text(), c.text);
    }
    // All cases use the same G and u1, so each failure must leave them intact for the next case.
    // For the face named bad, G was already marked removed inside the transaction, and only the
    // rollback brings it back.
    ExpectIntact("G", "u1");
    EXPECT_TRUE(Topics().empty());
    EXPECT_EQ(Scopes("u1"), kAllScopes);
  }
}

TEST_F(FaceAssignTest, RemovalsByFaceAndByUser) {
  testing_support::LogCapture logs;
  Remake();
  AddFace({.id = "lone"});
  StorePhoto("lone");
  ASSERT_FALSE(svc_->DeassignByFaceId(lib::Context(), "lone")) << "no assignment row";
  ExpectRemoved("lone");
  EXPECT_TRUE(logs.Has("user asset not exist: lone"));

  // nope never existed and lone was removed just above: removing a face twice reports not-exist
  // the second time.
  for (const char* id : {"nope", "lone"}) {
    auto err = svc_->DeassignByFaceId(lib::Context(), id);
    EXPECT_TRUE(perr::CodeIs(perr::CODE_NOT_EXIST, err)) << id;
    EXPECT_EQ(err.Text(), std::string("asset not exist: ") + id);
  }

  // Transfer: the face stays live with its features and photo, without holder.
  Held("T", "u2");
  // Reading the topics also empties them. The removal of lone published a face_delete, which would
  // otherwise be counted with the one expected below.
  Topics();
  ASSERT_FALSE(svc_->DeassignByFaceIdForTransfer(lib::Context(), "T"));
  EXPECT_FALSE(Row("T").DeletedAt);
  EXPECT_EQ(Row("T").GetFeature(), kBothFeatures);
  EXPECT_TRUE(PhotoExists("path-T"));
  EXPECT_TRUE(Assignments("T").empty());
  EXPECT_EQ(Topics(), std::vector<std::string>{"face_delete"});
  // Only the first scope is checked, because the other two go with the second call and no time has
  // passed here.
  EXPECT_FALSE(Scopes("u2").contains("access:face-photo"));
  auto listed = svc_->ListFaces(lib::Context(), nullptr);
  ASSERT_TRUE(listed);
  auto t = std::find_if(listed->Faces.begin(), listed->Faces.end(), [](const FaceData& f) { return f.FaceId == "T"; });
  // The iterator is read on the next line, so a missing face has to end the test here.
  ASSERT_NE(t, listed->Faces.end());
  EXPECT_EQ(t->UserId, "");

  // By user: the face of the older assignment row only.
  Held("A", "u3");
  Held("B", "u3");
  // Both ids are refused as invalid parameters and not reported as users without a face.
  for (const char* bad : {"", "0"}) {
    auto r = svc_->DeassignByUserId(lib::Context(), bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(perr::CodeIs(perr::CODE_PARAMS_INVALID, r.error())) << bad;
  }
  ExpectIntact("A", "u3");
  // A was assigned before B, so its row comes first; B must stay until another call.
  auto gone = svc_->DeassignByUserId(lib::Context(), "u3");
  ASSERT_TRUE(gone) << gone.error().Text();
  EXPECT_EQ(*gone, "A");
  ExpectRemoved("A");
  ExpectIntact("B", "u3");
  auto none = svc_->DeassignByUserId(lib::Context(), "u1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "user asset not exist: u1");
}

TEST_F(FaceAssignTest, DeleteByTokenCleansUpOnlyAfterTheCommit) {
  Held("G", "u1");
  Topics();
  // Rolled back: the face keeps its photo and scopes, and nobody is told.
  auto err = q_.TransactionWithContext(lib::Context(), [&](data::query::Query& tx) -> lib::Error {
    auto cleanup = svc_->DeleteFaceByToken(lib::Context(), "token-G", tx, true);
    if (!cleanup) return cleanup.error();
    // The function is there but is not called. Returning the error below rolls the transaction
    // back, and the clean-up is thrown away unused.
    EXPECT_TRUE(*cleanup);
    return lib::NewError("caller failed");
  });
  ASSERT_EQ(err.Text(), "caller failed");
  ExpectIntact("G", "u1");
  EXPECT_TRUE(Topics().empty());
  EXPECT_EQ(Scopes("u1"), kAllScopes);

  // Declared outside the transaction so that the clean-up outlives it and can be called after the
  // commit.
  FaceCleanup later;
  ASSERT_FALSE(q_.TransactionWithContext(lib::Context(), [&](data::query::Query& tx) -> lib::Error {
    auto unknown = svc_->DeleteFaceByToken(lib::Context(), "token-nope", tx, true);
    // The result is a success that holds an empty function, so both parts are tested.
    EXPECT_TRUE(unknown && !*unknown) << "an unknown token is no error";
    auto cleanup = svc_->DeleteFaceByToken(lib::Context(), "token-G", tx, true);
    if (!cleanup) return cleanup.error();
    later = std::move(*cleanup);
    return {};
  }));
  EXPECT_TRUE(PhotoExists("path-G")) << "not before the clean-up";
  ASSERT_TRUE(later);
  // The clean-up returns an error value, and false means it succeeded.
  EXPECT_FALSE(later());
  ExpectRemoved("G");
  EXPECT_EQ(Row("G").GetToken(), "token-G") << "soft: the row keeps its data";
  EXPECT_EQ(Topics(), std::vector<std::string>{"face_delete"});
}

// Adding sends the base scope at once and, if a further feature is set, a longer list 3 s later.
// Removing always sends two calls.
TEST_F(FaceAssignTest, ScopeCallsAndTheirSecondCall) {
  struct Case {
    const char* name;
    bool me, inHouse;
    std::vector<std::string> bodies;  // the append calls, in order, after 3 s
  } cases[] = {
      {"no feature", false, false, {R"(["access:face-photo"])"}},
      {"in-house only", false, true,
       {R"(["access:face-photo"])", R"(["access:face-photo","access:face-photo-inhouse"])"}},
      {"both", true, true,
       {R"(["access:face-photo"])",
        R"(["access:face-photo","access:face-photo-faceme","access:face-photo-inhouse"])"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The requests are cleared for each case, so the bodies compared below belong to that case
    // alone.
    tovel_.ResetRequests();
    ASSERT_FALSE(svc_->AddFaceAssignment(lib::Context(), "u1", c.me, c.inHouse));
    EXPECT_EQ(tovel_.Requests().size(), 1u) << "the second call waits 3 s";
    timers_->Advance(3s);
    std::vector<std::string> bodies;
    for (const auto& r : tovel_.Requests()) bodies.push_back(r.body);
    EXPECT_EQ(bodies, c.bodies);
  }
  EXPECT_EQ(Scopes("u1"), kAllScopes);
  tovel_.ResetRequests();
  ASSERT_FALSE(svc_->DeleteFaceAssignment(lib::Context(), "u1"));
  timers_->Advance(3s);
  auto reqs = tovel_.Requests();
  // The second removal names all three scopes in one path, joined by commas, whatever the user
  // holds.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "DELETE");
  EXPECT_EQ(reqs[0].Path(), "/api/v2/user/u1/assignment/access:face-photo");
  EXPECT_EQ(reqs[1].Path(),
            "/api/v2/user/u1/assignment/access:face-photo,access:face-photo-faceme,access:face-photo-inhouse");
  // A refused first call is the operation's error, and nothing follows it.
  tovel_.ResetRequests();
  // The directory refuses the user stranger. With both flags set a second call would be due, so
  // the count of 1 after 3 s shows that no timer was set.
  EXPECT_TRUE(svc_->AddFaceAssignment(lib::Context(), "stranger", true, true));
  timers_->Advance(3s);
  EXPECT_EQ(tovel_.Requests().size(), 1u);
}

TEST_F(FaceAssignTest, LastActivityByEachKindOfKey) {
  // a2 has no holder: the prefix token-a alone finds a1 and a2, but together with user u1 it finds
  // only a1.
  AddFace({.id = "a1"});
  AddFace({.id = "a2"});
  AddFace({.id = "b1"});
  AddFace({.id = "old", .deleted = true});
  Assign("a1", "u1");
  Assign("b1", "u2");
  using P = model::bo::asset_bo::UpdateCredentialLastActivityParams;
  // touched lists the faces whose last activity must take the new value; the other faces must not
  // take it. A null error means the call succeeds.
  struct Case {
    const char* name;
    P params;
    std::vector<std::string> touched;
    const char* error;
  } cases[] = {
      {"unique id", P{.UniqueId = "a2"}, {"a2"}, nullptr},
      {"token", P{.Token = "token-b1"}, {"b1"}, nullptr},
      {"unknown token", P{.Token = "token-zz"}, {}, "record not found"},
      {"prefix", P{.TokenPrefix = "token-a"}, {"a1", "a2"}, nullptr},
      {"prefix of a user", P{.TokenPrefix = "token-a", .UserId = "u1"}, {"a1"}, nullptr},
      {"prefix longer than any token", P{.TokenPrefix = "token-a1-and-more"}, {}, nullptr},
      {"user", P{.UserId = "u2"}, {"b1"}, nullptr},
      {"empty fields count as absent", P{.UniqueId = "", .UserId = "u1"}, {"a1"}, nullptr},
      {"nothing given", P{}, {}, "one of unique_id, token, token_prefix, or user_id is required"},
  };
  // Each case gets its own value, 101 for the first and 109 for the ninth, so a value left by an
  // earlier case cannot pass for a new one.
  int64_t stamp = 100;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.params.LastActivity = ++stamp;
    auto before = Row("a1").UpdatedAt;
    auto err = svc_->UpdateFaceLastActivity(lib::Context(), c.params);
    if (c.error) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.error);
    } else {
      ASSERT_FALSE(err) << err.Text();
    }
    for (const char* id : {"a1", "a2", "b1", "old"}) {
      const bool want = std::find(c.touched.begin(), c.touched.end(), id) != c.touched.end();
      EXPECT_EQ(Row(id).LastActivity == stamp, want) << id;
    }
    EXPECT_EQ(Row("a1").UpdatedAt, before) << "only last_activity changes";
  }
}

// The two users have different user locks, so only the lock on the face row puts the two calls in
// order; the second then finds the first one's assignment and is refused.
TEST_F(FaceAssignTest, TwoConcurrentAssignmentsOfOneFaceLeaveOneHolder) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string id = "race" + std::to_string(round);
    AddFace({.id = id});
    // Each thread writes its own element, and both are read only after the joins.
    lib::Error errs[2];
    std::thread a([&] { errs[0] = svc_->AssignFace(lib::Context(), id, "u1"); });
    std::thread b([&] { errs[1] = svc_->AssignFace(lib::Context(), id, "u2"); });
    a.join();
    b.join();
    EXPECT_NE(static_cast<bool>(errs[0]), static_cast<bool>(errs[1])) << "exactly one succeeds";
    const lib::Error& refused = errs[0] ? errs[0] : errs[1];
    EXPECT_TRUE(perr::CodeIs(perr::CODE_ASSET_HAS_BIND_USER, refused)) << (refused ? refused.Text() : "");
    // From the second round on, the winner may still hold a face from an earlier round, which this
    // assignment removes. Hence only the rows of this round's face are counted.
    EXPECT_EQ(Assignments(id).size(), 1u);
  }
  // Each successful assignment queues a feature status check in the background; these are finished
  // before the test ends.
  svc_->Background().Drain();
}

}  // namespace
}  // namespace service::face_service::face_test
