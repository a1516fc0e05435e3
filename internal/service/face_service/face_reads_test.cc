/*
 * Tests the read methods of the face service against rows that the fixture's AddFace and Assign
 * put in the database. A test seeds faces and assignments, calls one or more reads on the service,
 * and compares ids, statuses, holders or metrics with what those rows should give. Much of what is
 * pinned is how the reads differ on the same rows: which of them include deleted or unassigned
 * faces, and whether one bad feature fails the read or is left out. Tests that check log lines
 * start the capture first and then build their own service with Make.
 */
#include <cstdio>
#include <algorithm>
#include <map>

#include "internal/pkg/error/error.h"
#include "internal/service/face_service/face_service_fixture.h"
#include "testing/log_capture.h"

namespace service::face_service::face_test {
namespace {

using model::bo::face_bo::GetAssetMetricParams;
using model::bo::face_bo::ListAllFaceParams;

// Two zero-padded digits make text order the same as number order up to 99, so Id(7) is "f07" and
// sorts before "f10". The paged expectations rely on this.
std::string Id(int i) {
  char b[8];
  std::snprintf(b, sizeof b, "f%02d", i);
  return b;
}

std::vector<std::string> Ids(const std::vector<FaceData>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.FaceId);
  return out;
}

// Face id to status, for lists read in no fixed order.
std::map<std::string, int64_t> Statuses(const std::vector<FaceData>& fs) {
  // Keyed by id, so a face listed twice would collapse into one entry.
  std::map<std::string, int64_t> out;
  for (const auto& f : fs) out[f.FaceId] = f.Status;
  return out;
}

class FaceReadsTest : public FaceDbTest {};

TEST_F(FaceReadsTest, ListFacesPages) {
  for (int i = 0; i < 25; ++i) {
    AddFace({.id = Id(i)});
    Assign(Id(i), "u" + Id(i));
  }
  std::vector<std::string> seven;
  // Takes every third face, f00, f03 up to f18, so the filter is not one contiguous run and the
  // result shows that rows still come back in face order.
  for (int i = 0; i < 7; ++i) seven.push_back(Id(i * 3));
  struct Case {
    const char* name;
    bool paged;
    int64_t page;
    std::vector<std::string> filter;
    std::vector<std::string> want;  // in face order; empty with rows > 0: all of them, any order
    size_t rows;
    // Page, rows on that page, and total. The middle number is the actual row count and not the
    // requested size: page 3 of 25 rows at 10 a page holds 25 - 20 = 5. The unpaged case returns
    // all 25 rows yet still reports page 3 with its 5.
    model::bo::http_bo::PageParams params;
  } cases[] = {
      {"first page", true, 1, {}, {Id(0), Id(1), Id(2), Id(3), Id(4), Id(5), Id(6), Id(7), Id(8), Id(9)}, 10, {1, 10, 25}},
      {"last partial page", true, 3, {}, {Id(20), Id(21), Id(22), Id(23), Id(24)}, 5, {3, 5, 25}},
      {"past the end", true, 4, {}, {}, 0, {4, 0, 25}},
      {"fewer rows than a page", true, 1, seven, seven, 7, {1, 7, 7}},
      {"no such face", true, 1, {"nope"}, {}, 0, {1, 0, 0}},
      {"without pagination every row", false, 3, {}, {}, 25, {3, 5, 25}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spec::models::ListRadidiRequest r;
    r.EnablePagination = c.paged;
    r.Page = c.page;
    r.Size = 10;
    // Without a filter the ids stay unset, which is not the same request as an empty or unmatched
    // list.
    if (!c.filter.empty()) r.UniqueIds = c.filter;
    auto got = svc_->ListFaces(lib::Context(), &r);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Page, c.params);
    ASSERT_EQ(got->Faces.size(), c.rows);
    if (!c.want.empty()) {
      EXPECT_EQ(Ids(got->Faces), c.want);
    }
  }
  // No request: every row, no page.
  auto all = svc_->ListFaces(lib::Context(), nullptr);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Faces.size(), 25u);
  EXPECT_EQ(all->Page, (model::bo::http_bo::PageParams{}));
  // Whichever face comes first will do, since its expected values are built from its own id.
  const auto& f = all->Faces.front();
  EXPECT_EQ(f.UserId, "u" + f.FaceId);
  EXPECT_EQ(f.FaceToken, "token-" + f.FaceId);
  EXPECT_EQ(f.ResourcePath, "path-" + f.FaceId);
  EXPECT_EQ(f.Feature.FeatureMe, "bWU=");
  EXPECT_EQ(f.Status, 1);
}

// Membership follows the assignment's update time, and the bound is exclusive: kT + 10 is in, kT
// and kT - 10 are out. A deleted face comes back with status 2, while a face whose assignment
// alone was deleted keeps status 1. A face that was never assigned is not listed.
TEST_F(FaceReadsTest, ListFacesSinceReadsDeletedFacesAndChangedAssignments) {
  AddFace({.id = "live"});
  Assign("live", "u1", {.updated = kT + 10});
  AddFace({.id = "gone", .deleted = true});
  Assign("gone", "u2", {.updated = kT + 10});
  AddFace({.id = "unassigned-since"});
  Assign("unassigned-since", "u3", {.deleted = true, .updated = kT + 10});
  AddFace({.id = "old"});
  Assign("old", "u4", {.updated = kT - 10});
  AddFace({.id = "at-the-second"});
  Assign("at-the-second", "u5", {.updated = kT});
  AddFace({.id = "never-assigned"});

  spec::models::ListRadidiRequest r;
  r.LastUpdateTime = kT;
  auto got = svc_->ListFaces(lib::Context(), &r);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Statuses(got->Faces),
            (std::map<std::string, int64_t>{{"live", 1}, {"gone", 2}, {"unassigned-since", 1}}));
  EXPECT_EQ(got->Page.Total, 3);

  // Without the time only live faces, each with its live holder or none.
  auto live = svc_->ListFaces(lib::Context(), nullptr);
  ASSERT_TRUE(live);
  // The deleted assignment of "unassigned-since" no longer names a holder here, so u3 must not
  // appear.
  std::map<std::string, std::string> holders;
  for (const auto& f : live->Faces) holders[f.FaceId] = f.UserId;
  EXPECT_EQ(holders, (std::map<std::string, std::string>{{"live", "u1"},
                                                         {"unassigned-since", ""},
                                                         {"old", "u4"},
                                                         {"at-the-second", "u5"},
                                                         {"never-assigned", ""}}));
}

TEST_F(FaceReadsTest, ReaderList) {
  testing_support::LogCapture logs;
  auto svc = Make();  // its logger made under the capture
  // Last updated before kT, so the case that asks for changes since kT leaves it out.
  AddFace({.id = "good", .updated = kT - 10, .lastActivity = 77});
  Assign("good", "u1");
  AddFace({.id = "empty", .feature = ""});
  Assign("empty", "u2");
  AddFace({.id = "garbled", .feature = "{secret-feature-bytes"});
  Assign("garbled", "u3");
  AddFace({.id = "unassigned"});
  // Deleted after kT along with its assignment, so only the since case returns it. Its stored
  // feature must come back blank, as checked below.
  AddFace({.id = "deleted", .feature = kNoMe, .deleted = true, .updated = kT + 10});
  Assign("deleted", "u4", {.deleted = true});

  struct Case {
    const char* name;
    ListAllFaceParams params;
    std::map<std::string, int64_t> want;
  } cases[] = {
      {"live only, bad features left out", {}, {{"good", 1}}},
      {"since a second: the deleted face", {.LastUpdateTime = kT}, {{"deleted", 2}}},
      {"without features nothing is decoded",
       {.IgnoreFaceFeature = true},
       {{"good", 1}, {"empty", 1}, {"garbled", 1}}},
  };
  // The two undecodable features are dropped one by one and do not fail the list. With
  // IgnoreFaceFeature they return, because nothing is decoded, but then LastActivity is 0 for
  // "good" although 77 is stored. "unassigned" appears in no case, since this list needs an
  // assignment.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = svc->ListAllBoundFaces(lib::Context(), c.params);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(Statuses(*got), c.want);
    for (const auto& f : *got) {
      EXPECT_EQ(f.FaceToken, "token-" + f.FaceId);
      EXPECT_EQ(f.ResourcePath, "path-" + f.FaceId);
      if (f.FaceId == "deleted") {
        EXPECT_EQ(f.Feature, model::bo::face_bo::FaceFeature{});
      }
      if (f.FaceId == "good") {
        EXPECT_EQ(f.UserId, "u1");
        if (c.params.IgnoreFaceFeature) {
          EXPECT_EQ(f.LastActivity, 0);
          EXPECT_EQ(f.Feature, model::bo::face_bo::FaceFeature{});
        } else {
          EXPECT_EQ(f.LastActivity, 77);
          EXPECT_EQ(f.Feature.FeatureInHouse, "aWg=");
        }
      }
    }
  }
  EXPECT_TRUE(logs.Has("[ListFaces] found invalid data empty"));
  bool skipped = false;
  for (const auto& m : logs.Messages()) {
    // A decoding failure may be logged, but never with the stored feature text in it. The line is
    // matched by its prefix so that the detail after it is free to vary.
    EXPECT_EQ(m.find("secret-feature-bytes"), std::string::npos) << m;
    if (m.starts_with("[ListFaces] unmarshal face feature failed:")) skipped = true;
  }
  EXPECT_TRUE(skipped);
}

TEST_F(FaceReadsTest, UnassignedFacesAndUndecodableFeatures) {
  AddFace({.id = "held"});
  Assign("held", "u1", {.type = "VISITOR"});
  AddFace({.id = "free"});
  auto all = svc_->ListAllFaces(lib::Context());
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 2u);
  for (const auto& f : *all) {
    // This read carries the path in FacePath and leaves ResourcePath empty, the reverse of what
    // the lists above fill.
    EXPECT_EQ(f.UserAssetUniqueID, f.FaceId);
    EXPECT_EQ(f.FacePath, "path-" + f.FaceId);
    EXPECT_EQ(f.ResourcePath, "");
    EXPECT_EQ(f.UserId, f.FaceId == "held" ? "u1" : "");
    EXPECT_EQ(f.UserType, f.FaceId == "held" ? "VISITOR" : "");
  }
  auto listed = svc_->ListFaces(lib::Context(), nullptr);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->Faces.size(), 2u);
  auto bound = svc_->ListAllBoundFaces(lib::Context(), {});
  ASSERT_TRUE(bound);
  EXPECT_EQ(Ids(*bound), std::vector<std::string>{"held"});

  // One undecodable feature fails three of these reads as a whole, while ListAllBoundFaces skips
  // that face and still returns "held".
  AddFace({.id = "garbled", .feature = "not a feature"});
  Assign("garbled", "u2");
  EXPECT_FALSE(svc_->ListFaces(lib::Context(), nullptr));
  EXPECT_FALSE(svc_->ListAllFaces(lib::Context()));
  EXPECT_FALSE(svc_->GetUserFaceByUserIDs(lib::Context(), {"u2"}));
  bound = svc_->ListAllBoundFaces(lib::Context(), {});
  ASSERT_TRUE(bound);
  EXPECT_EQ(Ids(*bound), std::vector<std::string>{"held"});
}

// A new photo is asked for only when the console kit is enabled and the face lacks that kit's
// feature. The in-house count does not change the answer: (2, 0) and (1, 1) both ask, (0, 1) does
// not.
TEST_F(FaceReadsTest, GetUserFaceAsksForANewPhotoByTheKits) {
  AddFace({.id = "no-me", .feature = kNoMe});
  Assign("no-me", "u1");
  struct Case {
    const char* name;
    int64_t me, inHouse;  // enabled counts; -1: no report
    bool reupload;
  } cases[] = {
      {"no report", -1, -1, false},
      {"the console kit lacks its feature", 2, 0, true},
      {"the in-house kit has its feature", 0, 1, false},
      {"both kits", 1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reports to a service of its own, or to none for -1, so no count is left over from
    // the case before.
    auto s = Make();
    if (c.me >= 0) Report(*s, c.me, c.inHouse);
    // "nobody" comes first to show that an id without a face is passed over and the next one
    // tried.
    auto got = s->GetUserFace(lib::Context(), {"nobody", "u1"});
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->FaceId, "no-me");
    EXPECT_EQ((*got)->UserId, "u1");
    EXPECT_EQ((*got)->ShouldReuploadPhoto, c.reupload);
  }
  auto none = svc_->GetUserFace(lib::Context(), {"nobody"});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  AddFace({.id = "gone", .deleted = true});
  Assign("gone", "u2");
  // A live assignment that points at a deleted face is an error, unlike a user with no assignment,
  // who gets an empty success.
  auto dangling = svc_->GetUserFace(lib::Context(), {"u2"});
  ASSERT_FALSE(dangling);
  EXPECT_TRUE(lib::Is(dangling.error(), data::query::ErrRecordNotFound()));
}

TEST_F(FaceReadsTest, CheckUserFacesExist) {
  testing_support::LogCapture logs;
  auto svc = Make();
  AddFace({.id = "a"});
  Assign("a", "u1");
  AddFace({.id = "b"});
  Assign("b", "u1");
  AddFace({.id = "gone", .deleted = true});
  Assign("gone", "u2");
  auto got = svc->CheckUserFacesExist(lib::Context(), {"u1", "u2", "u3"});
  ASSERT_TRUE(got) << got.error().Text();
  // One entry per live face, not per user: u1 holds two faces and is named twice. u2's only face
  // is deleted and u3 has none, so both are absent, without a log line.
  EXPECT_EQ(*got, (std::vector<std::string>{"u1", "u1"}));
  EXPECT_FALSE(logs.Has("user asset not exist"));
}

TEST_F(FaceReadsTest, AssetMetric) {
  struct Case {
    const char* name;
    bool count, last;
    spec::models::AssetMetric want;
  };
  // A failed ASSERT returns only from this lambda, so the remaining cases still run.
  const auto run = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    auto got = svc_->GetAssetMetric(lib::Context(), GetAssetMetricParams{"face", c.count, c.last});
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  };
  for (const auto& c : {Case{"no rows", true, true, {}}, Case{"neither flag", false, false, {}}}) run(c);

  AddFace({.id = "a", .updated = kT});
  Assign("a", "u1");
  AddFace({.id = "gone", .deleted = true, .updated = kT + 50});
  Assign("gone", "u2", {.deleted = true});
  // The two numbers cover different rows: the count takes live faces only, giving 1, while the
  // last update includes deleted ones, giving kT + 50. A flag left off leaves its number at 0.
  for (const auto& c : {Case{"both", true, true, {1, kT + 50}}, Case{"count only", true, false, {1, 0}},
                        Case{"last update only", false, true, {0, kT + 50}}, Case{"neither flag", false, false, {}}})
    run(c);
}

// A live assignment wins over a deleted one. With only deleted ones the most recently updated
// names the holder, so kT + 5 beats kT and "last" is returned. With none at all the holder is
// empty and the read still succeeds.
TEST_F(FaceReadsTest, TheRecordReadNamesTheLiveHolder) {
  AddFace({.id = "moved"});
  Assign("moved", "earlier", {.deleted = true, .updated = kT});
  Assign("moved", "later");
  AddFace({.id = "released"});
  Assign("released", "first", {.deleted = true, .updated = kT});
  Assign("released", "last", {.deleted = true, .updated = kT + 5});
  AddFace({.id = "free"});
  struct Case {
    std::string face, holder;
  } cases[] = {{"moved", "later"}, {"released", "last"}, {"free", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.face);
    auto got = svc_->getFaceData(lib::Context(), c.face);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->UserId, c.holder);
    EXPECT_EQ(got->FaceToken, "token-" + c.face);
    EXPECT_EQ(got->Status, 1);
  }
  auto missing = svc_->getFaceData(lib::Context(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pkg::error::CodeIs(pkg::error::CODE_NOT_EXIST, missing.error()));
  EXPECT_EQ(missing.error().Text(), "face not exist: nope");
}

}  // namespace
}  // namespace service::face_service::face_test
