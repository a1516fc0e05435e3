// The assignment service over stateful stand-ins of the credential services
// and commands; its two table operations on the shipped schema.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/data/cfgs/test_schema.h"
#include "internal/data/query/gen.h"
#include "internal/model/co/user_radidi_co/user_radidi_co.h"
#include "internal/service/user_radidi_service/user_radidi_service_impl.h"
#include "internal/spec/models/asset_action_request.h"
#include "internal/spec/models/asset_metric.h"
#include "internal/spec/models/asset_query_param.h"
#include "internal/spec/models/user_asset.h"
#include "testing/credential_rows.h"
#include "testing/fake_credentials.h"
#include "testing/log_capture.h"
#include "testing/refusing_seam.h"
#include "testing/watchdog.h"

namespace service::user_radidi_service {
namespace {

using namespace testing_support;
using model::bo::user_radidi_bo::GetSubjectRadidiParams;
using model::bo::user_radidi_bo::ListRadidiParams;
using spec::models::AssetActionRequest;
using ApiAsset = spec::models::UserAsset;

// Drives the assignment service against an in-memory credential store and compares both the
// outcome and the recorded text of the calls that reached the credential services and commands.
// The first fixture builds a service from fakes sharing one store, so a test seeds rows, runs an
// operation, then reads holders, calls and logs back from that store. The second fixture keeps
// those fakes but gives the service a real query root, for removing a user's assignments and
// counting fingerprints. Order matters throughout: a log capture must exist before the service it
// listens to, and a changed dependency must be in place before the service is built.
const lib::ContextKey<std::string> kOrigin;

// Builds the smallest request that assign and unassign accept: one kind, the ids in the given
// order, and the transfer flag. The flag defaults to false, so a credential held by somebody else
// is refused unless a test asks for the transfer.
AssetActionRequest Req(std::string kind, std::vector<std::string> ids, bool force = false) {
  AssetActionRequest r;
  r.AssetType = spec::models::UserAssetType(kind);
  r.AssetIds = std::move(ids);
  r.ForceTransfer = force;
  return r;
}

// Reduces a listing to its ids in listing order, duplicates included, so tests can compare order
// and repetition as well as content. A record without an id shows as "-" instead of being dropped,
// which keeps the length honest.
std::vector<std::string> UniqueIds(const UserAssets& as) {
  std::vector<std::string> out;
  for (const auto& a : as) out.push_back(a.UniqueID.value_or("-"));
  return out;
}


// Members are initialised in declaration order, not in the order of the constructor's list: store
// has to stay declared before deps, because the fake dependencies are built from it. The face
// converter captures this fixture, so a service must not be used after the fixture is gone.
class UserRadidiServiceTest : public ::testing::Test {
 protected:
  UserRadidiServiceTest() : store(std::make_shared<CredentialStore>()), deps(FakeAssignmentDeps(store)) {
    faces = std::make_shared<FakeFaceService>(store);
    deps.faceService = faces;
    deps.convertFace = [this](const lib::Context& ctx, const std::vector<FaceData>& fs,
                              face_service::FaceSDKStatusProvider& status) {
      // One lock covers both recorded values, since the converter may be entered from whichever
      // thread calls the service.
      std::lock_guard<std::mutex> l(convMu);
      // Notes which origin the converter's context carries, or "none" when the key is absent. That
      // is how a test tells a context passed through from one stripped of its values.
      converterOrigins.push_back(ctx.Value(kOrigin) ? *ctx.Value(kOrigin) : "none");
      // Overwritten on each conversion, so it tells about the latest one only.
      converterSawFaceme = status.ShouldEnableFacemeSDK(ctx);
      UserAssets out;
      for (const auto& f : fs) {
        ApiAsset a;
        a.UniqueID = f.FaceId;
        a.SubjectID = f.UserId;
        a.SubjectType = "USER";
        a.Type = spec::models::UserAssetType("face");
        out.push_back(a);
      }
      return out;
    };
  }
  // The dependencies are passed by value, so the service works on a copy taken at this call, and a
  // later change to deps does not reach it. The query root has no database behind it, so the two
  // table operations need the database fixture below.
  UserRadidiServicePtr Service() { return NewUserRadidiService(data::query::Use(nullptr), deps); }

  LogCapture dbLogs;  // before any service: loggers are made at construction
  CredentialStorePtr store;
  UserRadidiServiceDeps deps;
  std::shared_ptr<FakeFaceService> faces;
  std::mutex convMu;
  std::vector<std::string> converterOrigins;
  bool converterSawFaceme = false;
  lib::Context ctx;
};

// Operation × kind: the call that reaches a command or a listing, with the
// subject type upper-cased and the site only for a visitor's card and common
// kinds; "refused" and "skipped" as the dispatch table says.
TEST_F(UserRadidiServiceTest, DispatchByKind) {
  // Each expectation is either the exact text of a recorded call or one of two words: "refused"
  // for the unsupported-kind error, "skipped" when the operation succeeds without calling
  // anything.
  struct Case {
    std::string kind;
    std::string assign, deassign, subject, list;
  };
  // The rows pin down where kinds differ. The two wallet passes can be assigned and listed by
  // subject but not unassigned; fingerprints are skipped by the subject listing yet appear in the
  // listing across subjects; "NFC" is refused where "nfc" works, so kinds are case-sensitive. The
  // card listing across subjects drops the subject filter, while the common kinds keep user=v1.
  const std::vector<Case> cases = {
      {"nfc", "assign/nfc [a1] v1/VISITOR force=true site=s1", "deassign/nfc [a1] /",
       "ListNfc type=VISITOR user=v1 site=s1 ids=[] status=", "ListNfc type= user= site=- ids=[] status="},
      {"face", "assign/face [a1] v1/VISITOR force=true", "deassign/face [a1] v1/VISITOR", "GetUserFaceByUserIDs [v1]",
       "ListFaces ids=[] since=0"},
      {"license", "assign/common [a1] v1/VISITOR force=true site=s1", "deassign/common [a1] v1/VISITOR",
       "ListRadidi kind=license type=VISITOR user=v1 users=[] token= value= site=s1 ids=[]",
       "ListRadidi kind=license type=VISITOR user=v1 users=[] token= value= site= ids=[]"},
      {"qr_code", "assign/common [a1] v1/VISITOR force=true site=s1", "deassign/common [a1] v1/VISITOR",
       "ListRadidi kind=qr_code type=VISITOR user=v1 users=[] token= value= site=s1 ids=[]",
       "ListRadidi kind=qr_code type=VISITOR user=v1 users=[] token= value= site= ids=[]"},
      {"pin_code", "assign/common [a1] v1/VISITOR force=true site=s1", "deassign/common [a1] v1/VISITOR",
       "ListRadidi kind=pin_code type=VISITOR user=v1 users=[] token= value= site=s1 ids=[]",
       "ListRadidi kind=pin_code type=VISITOR user=v1 users=[] token= value= site= ids=[]"},
      {"visitor_credential_google_pass", "assign/common [a1] v1/VISITOR force=true site=s1", "refused",
       "ListRadidi kind=visitor_credential_google_pass type=VISITOR user=v1 users=[] token= value= site=s1 ids=[]",
       "skipped"},
      {"visitor_credential_apple_pass", "assign/common [a1] v1/VISITOR force=true site=s1", "refused",
       "ListRadidi kind=visitor_credential_apple_pass type=VISITOR user=v1 users=[] token= value= site=s1 ids=[]",
       "skipped"},
      {"fingerprint", "assign/fingerprint [a1] v1/VISITOR force=true", "deassign/fingerprint [a1] v1/VISITOR",
       "skipped", "ListFingerprint data=true"},
      {"NFC", "refused", "refused", "skipped", "skipped"},
      {"door", "refused", "refused", "skipped", "skipped"},
  };
  auto svc = Service();
  // The last call the operation made, or what it answered.
  auto outcome = [&](const lib::Error& err, const std::string& want) -> std::string {
    auto calls = store->Calls();
    store->ClearCalls();
    if (err && err.Text().starts_with("unsupported asset type: ")) return "refused";
    if (calls.empty()) return "skipped";
    // A kind may cause lookups besides the expected call, so the expected text is searched for
    // among all calls. If it is missing, the last call is returned, which makes the failed
    // comparison show what ran instead.
    if (want != "refused" && want != "skipped") {
      for (const auto& c : calls)
        if (c == want) return c;
    }
    return calls.back();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Reset for each kind, because the previous round's assignment changed holders. The same id
    // "a1" is placed in all four lists, so whichever list the kind reads has a match.
    store->commons = {Common("a1", c.kind)};
    store->cards = {Card("a1")};
    store->faces = {Face("a1")};
    store->fingerprints = {Fingerprint{"a1"}};
    store->ClearCalls();
    // "visitor" in lower case: it reaches the commands upper-cased. The
    // replace listing of face and pin_code runs first; the assign comes last.
    auto a = svc->AssignAsset(ctx, Req(c.kind, {"a1"}, true), "v1", "visitor", "s1");
    EXPECT_EQ(outcome(a ? lib::Error() : a.error(), c.assign), c.assign);
    // Runs after the assignment on purpose: where the kind could be assigned, v1 as a visitor now
    // holds a1 and the ownership check lets the unassign through.
    auto d = svc->DeAssignAsset(ctx, "v1", "visitor", Req(c.kind, {"a1"}));
    EXPECT_EQ(outcome(d ? lib::Error() : d.error(), c.deassign), c.deassign);
    GetSubjectRadidiParams gp;
    gp.SubjectID = "v1";
    gp.SubjectType = "visitor";
    gp.SiteID = "s1";
    gp.Types = c.kind;
    auto g = svc->GetSubjectRadidi(ctx, gp);
    ASSERT_TRUE(g) << g.error().Text();
    // The empty error is passed because a kind the listing does not know is left out without
    // failing; the outcome is then "skipped", not "refused".
    EXPECT_EQ(outcome({}, c.subject), c.subject);
    ListRadidiParams lp;
    lp.SubjectID = "v1";
    lp.SubjectType = "visitor";
    lp.Types = c.kind;
    auto l = svc->ListAssignmentRadidi(ctx, lp);
    ASSERT_TRUE(l) << l.error().Text();
    EXPECT_EQ(outcome({}, c.list), c.list);
  }
}

// The site "s1" is given to both calls and must vanish, as the subject is a user. "user" and
// "User" both arrive as "USER", so the case of the subject type makes no difference.
TEST_F(UserRadidiServiceTest, SiteOnlyForVisitorsAndNeverForFaceOrFingerprint) {
  store->cards = {Card("c1")};
  store->commons = {Common("p1", "license")};
  auto svc = Service();
  ASSERT_TRUE(svc->AssignAsset(ctx, Req("nfc", {"c1"}), "u1", "user", "s1"));
  ASSERT_TRUE(svc->AssignAsset(ctx, Req("license", {"p1"}), "u1", "User", "s1"));
  // Comparing the whole call list also proves that a card or plate assignment does no replace
  // listing first: two operations, two calls.
  EXPECT_EQ(store->Calls(), (std::vector<std::string>{"assign/nfc [c1] u1/USER force=false site=",
                                                      "assign/common [p1] u1/USER force=false site="}));

  // A visitor's PIN replace lists the PINs of that site (or none) only.
  store->commons = {Common("p2", "pin_code")};
  store->ClearCalls();
  ASSERT_TRUE(svc->AssignAsset(ctx, Req("pin_code", {"p2"}), "v1", "Visitor", "s1"));
  EXPECT_EQ(store->Calls().front(), "ListRadidi kind=pin_code type=VISITOR user=v1 users=[] token= value= site=s1 ids=[]");
}

TEST_F(UserRadidiServiceTest, TypesParsing) {
  store->commons = {Common("l1", "license", "u1", "USER"), Common("q1", "qr_code", "u1", "USER")};
  store->cards = {Card("c1", "u1", "USER")};
  auto svc = Service();
  GetSubjectRadidiParams p;
  p.SubjectID = "u1";
  p.SubjectType = "user";

  // An absent types value is an error, whereas the empty string in the first case below is a valid
  // request for nothing and gives an empty list.
  auto absent = svc->GetSubjectRadidi(ctx, p);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Text(), "types is required");

  struct Case {
    std::string types;
    std::vector<std::string> ids;
  };
  // The text is split at commas and each part is matched exactly, in order. For "nfc,license,nfc"
  // the card is listed twice, giving c1, l1, c1; for "qr_code,,license" the empty part is passed
  // over and the listing goes on.
  for (const Case& c : std::vector<Case>{{"", {}},
                                         {" nfc", {}},              // not trimmed: no kind
                                         {"nfc ,license", {"l1"}},  // likewise for the first part
                                         {"license,nfc", {"l1", "c1"}},
                                         {"nfc,license,nfc", {"c1", "l1", "c1"}},
                                         {"qr_code,,license", {"q1", "l1"}},
                                         {"fingerprint", {}}}) {
    SCOPED_TRACE(c.types);
    p.Types = c.types;
    auto got = svc->GetSubjectRadidi(ctx, p);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(UniqueIds(*got), c.ids);
  }

  ListRadidiParams lp;
  auto empty = svc->ListAssignmentRadidi(ctx, lp);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "types is required");
  store->fingerprints = {Fingerprint{"f1", "u2"}};
  lp.Types = "nfc,fingerprint";
  auto both = svc->ListAssignmentRadidi(ctx, lp);
  ASSERT_TRUE(both);
  // No subject is named in this listing, so the card of u1 and the fingerprint of u2 come back
  // together, in the order of the kinds.
  EXPECT_EQ(UniqueIds(*both), (std::vector<std::string>{"c1", "f1"}));
}

// The conversion turns "unknown" into an empty subject type, and an empty type filters nothing.
// The subject id still applies: l1 and l2 belong to s1 under different types and are both listed,
// while l3 of s2 is not.
TEST_F(UserRadidiServiceTest, UnknownSubjectTypeListsEveryType) {
  store->commons = {Common("l1", "license", "s1", "USER"), Common("l2", "license", "s1", "VISITOR"),
                    Common("l3", "license", "s2", "USER")};
  auto p = model::co::user_radidi_co::FromGetSubjectRadidiParams(std::nullopt, std::nullopt, "s1", {}, "unknown",
                                                                 std::nullopt, std::string("license"), std::nullopt);
  EXPECT_EQ(p.SubjectType, "");
  auto got = Service()->GetSubjectRadidi(ctx, p);
  ASSERT_TRUE(got);
  EXPECT_EQ(UniqueIds(*got), (std::vector<std::string>{"l1", "l2"}));
}

// Checks the two parameter builders on their own, without a service. What matters is the
// difference between an absent value and an empty one, since the listings treat them differently.
TEST_F(UserRadidiServiceTest, FilterConversions) {
  spec::models::AssetQueryParam body;
  body.SubjectIds = std::vector<std::string>{};
  auto g = model::co::user_radidi_co::FromGetSubjectRadidiParams(body, std::string("active"), "s1", {"a", "b"}, "user",
                                                                 std::string("t"), std::nullopt, std::string("site"));
  EXPECT_TRUE(g.SubjectIds.empty());  // the body names the list, even empty
  EXPECT_EQ(g.Status, std::optional<std::string>("active"));
  EXPECT_EQ(g.Types, std::nullopt);
  EXPECT_EQ(g.SiteID, std::optional<std::string>("site"));
  EXPECT_EQ(g.Token, "t");
  EXPECT_EQ(g.SubjectType, "user");
  // A body that does not name subject ids leaves the separately passed list in force, so {"a"}
  // survives here, whereas the empty list in the body above replaced {"a", "b"}.
  auto keep = model::co::user_radidi_co::FromGetSubjectRadidiParams(spec::models::AssetQueryParam{}, std::nullopt, "s1",
                                                                    {"a"}, "", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(keep.SubjectIds, std::vector<std::string>{"a"});

  auto l = model::co::user_radidi_co::FromListRadidiParams(std::nullopt, int64_t{7}, std::nullopt, std::string("s1"),
                                                           {"x"}, std::string(""), std::nullopt,
                                                           std::string("face"), std::string("v"));
  EXPECT_EQ(l.LastUpdateTime, std::optional<int64_t>(7));
  EXPECT_EQ(l.SubjectID, "s1");
  EXPECT_EQ(l.SubjectType, "");
  EXPECT_EQ(l.Types, "face");
  EXPECT_EQ(l.Value, "v");
  EXPECT_EQ(l.SubjectIds, std::vector<std::string>{"x"});
}

// A subject ends up with just the newly assigned PIN. The replace takes three calls: list the PINs
// held, unassign them all in one command, assign the new one. p1 and p2 go together and p3 moves
// from free to u1.
TEST_F(UserRadidiServiceTest, ReplacePinCodes) {
  store->commons = {Common("p1", "pin_code", "u1", "USER"), Common("p2", "pin_code", "u1", "USER"),
                    Common("p3", "pin_code")};
  auto svc = Service();
  auto got = svc->AssignAsset(ctx, Req("pin_code", {"p3"}), "u1", "user", std::nullopt);
  ASSERT_TRUE(got) << got.error().Text();
  auto calls = store->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], "deassign/common [p1 p2] u1/USER");
  EXPECT_EQ(calls[2], "assign/common [p3] u1/USER force=false site=");
  EXPECT_EQ(store->HolderOf("p1"), "");
  EXPECT_EQ(store->HolderOf("p3"), "u1");

  // The one already held is unassigned and assigned again.
  store->ClearCalls();
  ASSERT_TRUE(svc->AssignAsset(ctx, Req("pin_code", {"p3"}), "u1", "user", std::nullopt));
  calls = store->Calls();
  // Still three calls: holding the wanted PIN already is no shortcut, so a maintainer should not
  // expect a repeated assignment to be free of writes.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], "deassign/common [p3] u1/USER");
  EXPECT_EQ(store->HolderOf("p3"), "u1");
}

// Covers the ways a replace can fail and what the subject holds afterwards. The wanted credential
// belongs to u9 and no transfer is forced, so the assignment is refused after the replace has
// begun for a PIN, and inside the assign command for a face.
TEST_F(UserRadidiServiceTest, RefusedAssignmentKeepsThePreviousCredential) {
  struct Case {
    std::string kind;
    std::string held, wanted;
  };
  for (const Case& c : std::vector<Case>{{"pin_code", "p1", "p2"}, {"face", "f1", "f2"}}) {
    SCOPED_TRACE(c.kind);
    // Created before Service() in each round, because a service makes its loggers when it is
    // constructed and a capture set up later would miss them.
    LogCapture logs;
    if (c.kind == "face") {
      store->faces = {Face("f1", "u1"), Face("f2", "u9")};
    } else {
      store->commons = {Common("p1", "pin_code", "u1", "USER"), Common("p2", "pin_code", "u9", "USER")};
    }
    // The error must be the assignment's own, with its code and text intact; giving the old
    // credential back must not cover it with another message.
    auto got = Service()->AssignAsset(ctx, Req(c.kind, {c.wanted}), "u1", "USER", std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_TRUE(pkg::error::CodeIs(pkg::error::CODE_ASSET_HAS_BIND_USER, got.error())) << got.error().Text();
    EXPECT_EQ(got.error().Text(), "already assigned to u9");
    EXPECT_EQ(store->HolderOf(c.held), "u1");
    EXPECT_EQ(store->HolderOf(c.wanted), "u9");
    // A face was never taken: its command replaces in one transaction.
    EXPECT_EQ(logs.Count("restored " + c.kind + " [" + c.held + "] to subject u1"), c.kind == "face" ? 0u : 1u);
  }

  // A PIN is given back by the common credentials' transaction, a
  // visitor's too: no second assign runs.
  {
    LogCapture logs;
    store->commons = {Common("p1", "pin_code", "v1", "VISITOR"), Common("p2", "pin_code", "u9", "USER")};
    store->ClearCalls();
    auto got = Service()->AssignAsset(ctx, Req("pin_code", {"p2"}), "v1", "visitor", "s1");
    ASSERT_FALSE(got);
    EXPECT_EQ(store->HolderOf("p1"), "v1");
    // The refused assign of p2 is the last call, so p1 came back without an assign command of its
    // own.
    EXPECT_EQ(store->Calls().back(), "assign/common [p2] v1/VISITOR force=false site=s1");
    EXPECT_EQ(logs.Count("restored pin_code [p1] to subject v1"), 1u);
  }

  // A failed face assignment is the call's error and leaves the earlier face held.
  LogCapture logs;
  store->faces = {Face("f1", "u1"), Face("f2", "u9")};
  // The injected failure stays until it is healed, and replaces the "already assigned" refusal
  // that f2 would otherwise get. This shows that the service passes on whatever error the face
  // command gives.
  store->Fail("assign/face", lib::NewError("user not found"));
  auto got = Service()->AssignAsset(ctx, Req("face", {"f2"}), "u1", "USER", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "user not found");
  EXPECT_EQ(store->HolderOf("f1"), "u1");
  EXPECT_FALSE(logs.Has("restore"));
  store->Heal("assign/face");

  // A failed replace unassign returns its error; nothing is assigned.
  store->commons = {Common("p1", "pin_code", "u1", "USER"), Common("p2", "pin_code", "u9", "USER")};
  // Fails the middle step of the replace. The service must stop there, because going on would
  // leave the subject with the old PINs and the new one.
  store->Fail("deassign/common", lib::NewError("store down"));
  store->ClearCalls();
  got = Service()->AssignAsset(ctx, Req("pin_code", {"p2"}), "u1", "USER", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "store down");
  EXPECT_TRUE(logs.Has("DeAssignAsset (replace existing): store down"));
  EXPECT_EQ(store->HolderOf("p2"), "u9");

  // A failed replace listing ends the call before any command.
  store->Fail("ListRadidi", lib::NewError("list down"));
  store->ClearCalls();
  got = Service()->AssignAsset(ctx, Req("pin_code", {"p2"}), "u1", "USER", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_TRUE(logs.Has("GetSubjectRadidi for replace check: list down"));
  EXPECT_EQ(store->Calls().size(), 1u);
}

// A face is replaced by its assign command alone: the service unassigns
// nothing first, since unassigning a face removes it for good.
TEST_F(UserRadidiServiceTest, AFaceAssignmentLeavesTheReplaceToItsCommand) {
  store->faces = {Face("f1", "u1"), Face("f2"), Face("f3", "u2")};
  auto svc = Service();
  // Adds one for each recorded call that starts with the face unassign command. The calls are not
  // cleared during this test, so a zero at the end speaks for all three assignments together.
  auto deassigns = [&] {
    size_t n = 0;
    for (const auto& c : store->Calls()) n += c.rfind("deassign/face", 0) == 0;
    return n;
  };
  ASSERT_TRUE(svc->AssignAsset(ctx, Req("face", {"f1"}), "u1", "USER", std::nullopt));
  EXPECT_EQ(store->HolderOf("f1"), "u1") << "the face the subject holds is kept";
  auto refused = svc->AssignAsset(ctx, Req("face", {"f3"}), "u1", "USER", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(pkg::error::CodeIs(pkg::error::CODE_ASSET_HAS_BIND_USER, refused.error()));
  EXPECT_EQ(store->HolderOf("f1"), "u1") << "a refused assignment leaves the earlier face held";
  EXPECT_EQ(deassigns(), 0u);
  // Here f2 is free, so the assignment succeeds and f1 loses its holder although no unassign
  // command was recorded: the release happened inside the assign command.
  ASSERT_TRUE(svc->AssignAsset(ctx, Req("face", {"f2"}), "u1", "USER", std::nullopt));
  EXPECT_EQ(store->HolderOf("f2"), "u1");
  EXPECT_EQ(store->HolderOf("f1"), "");
  EXPECT_EQ(deassigns(), 0u);
}

// Sets an adding kind beside a replacing one. After the second plate u1 holds both l1 and l2;
// after the second face u1 holds f2 alone.
TEST_F(UserRadidiServiceTest, PlatesAndFacesOfOthers) {
  store->commons = {Common("l1", "license", "u1", "USER"), Common("l2", "license")};
  store->faces = {Face("f1", "u1"), Face("f2")};
  auto svc = Service();
  ASSERT_TRUE(svc->AssignAsset(ctx, Req("license", {"l2"}), "u1", "USER", std::nullopt));
  EXPECT_EQ(store->HolderOf("l1"), "u1");  // a plate adds
  EXPECT_EQ(store->HolderOf("l2"), "u1");
  ASSERT_TRUE(svc->AssignAsset(ctx, Req("face", {"f2"}), "u1", "USER", std::nullopt));
  EXPECT_EQ(store->HolderOf("f1"), "");  // a face replaces
  EXPECT_EQ(store->HolderOf("f2"), "u1");
}

TEST_F(UserRadidiServiceTest, UnassignOnlyWhatTheSubjectHolds) {
  struct Case {
    std::string name;
    std::string kind, id, subject, type;
    std::string err;  // "" when the unassign runs
  };
  // Ownership means both the subject id and the subject type. p1 belongs to u1 as a user, so u1 as
  // a visitor is refused although the id is the same. A credential nobody holds, such as l3,
  // passes the check and its unassign is no error.
  const std::vector<Case> cases = {
      {"own", "license", "l1", "u1", "user", ""},
      {"own card", "nfc", "c1", "u1", "USER", ""},
      {"another's plate", "license", "l2", "u1", "USER", "license l2 is not assigned to subject u1"},
      {"another's card", "nfc", "c2", "u1", "USER", "nfc c2 is not assigned to subject u1"},
      {"another's face", "face", "f2", "u1", "USER", "face f2 is not assigned to subject u1"},
      {"same id, visitor type", "pin_code", "p1", "u1", "VISITOR", "pin_code p1 is not assigned to subject u1"},
      {"unassigned", "license", "l3", "u1", "USER", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->commons = {Common("l1", "license", "u1", "USER"), Common("l2", "license", "u2", "USER"),
                      Common("l3", "license"), Common("p1", "pin_code", "u1", "USER")};
    store->cards = {Card("c1", "u1", "USER"), Card("c2", "u2", "USER")};
    store->faces = {Face("f2", "u2")};
    store->ClearCalls();
    auto got = Service()->DeAssignAsset(ctx, c.subject, c.type, Req(c.kind, {c.id}));
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(store->HolderOf(c.id), "");
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(pkg::error::CodeIs(pkg::error::CODE_PARAMS_INVALID, got.error()));
      EXPECT_EQ(got.error().Text(), c.err);
      EXPECT_NE(store->HolderOf(c.id), "");
      // The check may read the stores to find the holder, so calls as such are allowed; what must
      // not appear is an unassign command.
      for (const auto& call : store->Calls()) EXPECT_FALSE(call.starts_with("deassign/")) << call;
    }
  }

  // The user-deletion path names no subject type and releases the user's own.
  store->commons = {Common("l1", "license", "u1", "USER"), Common("l2", "license", "u2", "USER")};
  store->ClearCalls();
  LogCapture logs;
  ASSERT_FALSE(Service()->OnUserDeleted(ctx, "u1", "license"));
  EXPECT_EQ(store->HolderOf("l1"), "");
  EXPECT_EQ(store->HolderOf("l2"), "u2");
  EXPECT_TRUE(logs.Has("delete license asset ids [l1]"));
  // The subject type after the slash is empty, since deleting a user names none. Ownership is then
  // decided by the id alone, and u2's plate stays.
  EXPECT_EQ(store->Calls().back(), "deassign/common [l1] u1/");
  // Nothing held: nothing unassigned, no error.
  store->ClearCalls();
  ASSERT_FALSE(Service()->OnUserDeleted(ctx, "u1", "license"));
  // The one call is the listing. With nothing found, the unassign command is not run with an empty
  // id list.
  EXPECT_EQ(store->Calls().size(), 1u);
}

// An empty or "0" subject id is refused by every removal by subject before
// anything is read: as a filter it would select every unassigned credential.
TEST_F(UserRadidiServiceTest, RemovalsRefuseAnEmptyOrZeroSubjectId) {
  // Wraps each removal as a function of service and subject id, so that one loop can put the same
  // ids and the same checks to all of them.
  struct Op {
    std::string name;
    std::function<lib::Error(UserRadidiService&, const std::string&)> run;
  };
  const std::vector<Op> ops = {
      {"plates of a deleted user",
       [&](UserRadidiService& s, const std::string& id) { return s.OnUserDeleted(ctx, id, "license"); }},
      {"faces of a deleted user",
       [&](UserRadidiService& s, const std::string& id) { return s.OnUserDeleted(ctx, id, "face"); }},
      {"PINs of a deleted user",
       [&](UserRadidiService& s, const std::string& id) { return s.OnUserDeleted(ctx, id, "pin_code"); }},
      {"faces by subject",
       [&](UserRadidiService& s, const std::string& id) { return s.DeAssignByAssetType(ctx, "face", id, "USER"); }},
  };
  // The two ids give different messages under the same error code: "subject id is required" for
  // the empty one, and a text quoting the id for "0".
  for (const std::string id : {"", "0"}) {
    for (const auto& op : ops) {
      SCOPED_TRACE(op.name + " of \"" + id + "\"");
      // Held ones, free ones, and rows that name the subject "0" itself.
      store->commons = {Common("l1", "license", "u1", "USER"), Common("l2", "license"),
                        Common("l0", "license", "0", "USER"), Common("p1", "pin_code", "u2", "USER"),
                        Common("p2", "pin_code")};
      store->faces = {Face("f1", "u1"), Face("f2", "", std::string("USER")), Face("f0", "0")};
      store->ClearCalls();
      lib::Error err = op.run(*Service(), id);
      ASSERT_TRUE(err);
      EXPECT_TRUE(pkg::error::CodeIs(pkg::error::CODE_PARAMS_INVALID, err)) << err.Text();
      EXPECT_EQ(err.Text(), id.empty() ? "subject id is required" : "invalid subject id \"0\"");
      // The streamed text is evaluated only when the check fails, so front() is not reached on an
      // empty list.
      EXPECT_TRUE(store->Calls().empty()) << store->Calls().front();
      // l0 and f0 really are held by "0", and even they must stay: the id is refused for its
      // value, not because it matches nothing.
      for (const auto& [asset, holder] : std::vector<std::pair<std::string, std::string>>{
               {"l1", "u1"}, {"l2", ""}, {"l0", "0"}, {"p1", "u2"}, {"f1", "u1"}, {"f0", "0"}})
        EXPECT_EQ(store->HolderOf(asset), holder) << asset;
    }
  }
}

// The kind decides which store is asked. Id x1 exists both as a card and as a plate, so the type
// of the returned record shows where it came from.
TEST_F(UserRadidiServiceTest, ListByIds) {
  store->cards = {Card("x1", "u1", "USER"), Card("x2")};
  store->commons = {Common("x1", "license", "u1", "USER"), Common("p9", "pin_code")};
  store->faces = {Face("f1", "u1"), Face("f2")};
  auto svc = Service();
  spec::models::AssetQueryParam q;
  q.AssetType = spec::models::UserAssetType("nfc");
  q.UniqueIds = std::vector<std::string>{"x1"};
  auto cards = svc->ListRadidiByIDs(ctx, q, std::nullopt);
  ASSERT_TRUE(cards);
  ASSERT_EQ(cards->size(), 1u);
  EXPECT_EQ((*cards)[0].Type->str(), "nfc");  // the card, not the plate that shares its id

  // An empty kind falls to the common credentials, where the ids select across kinds: a plate and
  // a PIN come back from one call. The status "deleted" is passed along and filters nothing.
  q.AssetType = spec::models::UserAssetType("");
  q.UniqueIds = std::vector<std::string>{"x1", "p9"};
  auto commons = svc->ListRadidiByIDs(ctx, q, std::string("deleted"));
  ASSERT_TRUE(commons);
  EXPECT_EQ(UniqueIds(*commons), (std::vector<std::string>{"x1", "p9"}));
  EXPECT_EQ((*commons)[0].Type->str(), "license");

  // The face converter never sees the request's values.
  q.AssetType = spec::models::UserAssetType("face");
  q.UniqueIds = std::vector<std::string>{"f2"};
  auto fromHub = ctx.WithValue(kOrigin, std::string("hub"));
  auto fs = svc->ListRadidiByIDs(fromHub, q, std::nullopt);
  ASSERT_TRUE(fs);
  EXPECT_EQ(UniqueIds(*fs), std::vector<std::string>{"f2"});
  GetSubjectRadidiParams p;
  p.SubjectID = "u1";
  p.Types = "face";
  ASSERT_TRUE(svc->GetSubjectRadidi(fromHub, p));
  // The two conversions ran in this order. The listing by ids gave the converter a context without
  // the request's origin, the listing by subject gave it the request's own context; both requests
  // carried "hub".
  EXPECT_EQ(converterOrigins, (std::vector<std::string>{"none", "hub"}));
  EXPECT_TRUE(converterSawFaceme);
}

// Follows each kind's stored fields into the listed record. Kinds are asked for in a fixed order,
// so the indexes below are c1, p1, p2, l1, q1, f1, with the two PINs in stored order.
TEST_F(UserRadidiServiceTest, Conversions) {
  NfcData c = Card("c1", "u1", "USER");
  c.Token = "tok";
  c.PlainToken = "plain";
  c.Alias = "front";
  c.DisplayID = "100007";
  c.NeedProvision = true;
  c.LastActivity = 1700000000;
  c.CreateTime = std::chrono::system_clock::time_point(std::chrono::seconds(1600000000));
  store->cards = {c};
  AssetData pin = Common("p1", "pin_code", "u1", "USER");
  pin.Token = "ptok";
  pin.PlainToken = "1234";
  // The stored metadata carries a stale token on purpose. The listed metadata takes the length 4
  // from here but the token from the credential itself, so "old" must come out as "ptok".
  pin.Metadata = R"({"pin_code_length":4,"token":"old"})";
  pin.SiteID = "s1";
  AssetData bad = Common("p2", "pin_code", "u1", "USER");
  bad.Metadata = "not json";
  AssetData plate = Common("l1", "license", "u1", "USER");
  plate.Token = "ltok";
  plate.PlainToken = "AB-1";
  // A negative activity time is not a moment in 1969: it is listed as the zero time, as is the 0
  // of the fingerprint below.
  plate.LastActivity = -5;
  AssetData qr = Common("q1", "qr_code", "u1", "USER");
  store->commons = {pin, bad, plate, qr};
  // The holder's type is stored in lower case and must be listed as "USER". The number 7 and the
  // text "tmpl" reappear in the metadata as fp_id and data.
  Fingerprint f{"f1", "u1", "user", 7, "tmpl"};
  f.LastActivity = 0;
  store->fingerprints = {f};

  ListRadidiParams lp;
  lp.Types = "nfc,pin_code,license,qr_code,fingerprint";
  auto got = Service()->ListAssignmentRadidi(ctx, lp);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 6u);
  // Keeps two cases apart: "none" means that the record has no metadata at all, as for the QR
  // code, while "{}" means metadata that holds nothing, as for the unreadable PIN.
  auto json = [](const ApiAsset& a) { return a.Metadata ? a.Metadata->Dump() : std::string("none"); };

  const ApiAsset& card = (*got)[0];
  EXPECT_EQ(card.SubjectID, std::optional<std::string>("u1"));
  EXPECT_EQ(card.Value, "plain");
  EXPECT_EQ(card.Token, "tok");
  EXPECT_EQ(card.LastActivityTime.Unix(), 1700000000);
  EXPECT_EQ(card.CreatedAt.Unix(), 1600000000);
  EXPECT_EQ(card.SiteID, "");
  EXPECT_EQ(json(card),
            R"({"alias":"front","display_id":"100007","need_provision":true,"plain_token":"plain","status":"assigned",)"
            R"("token":"tok"})");

  EXPECT_EQ(json((*got)[1]), R"({"pin_code_length":4,"plain_token":"1234","token":"ptok"})");
  EXPECT_EQ((*got)[1].SiteID, "s1");
  EXPECT_EQ(json((*got)[2]), "{}");  // unreadable: length 0, written as nothing
  EXPECT_EQ(json((*got)[3]), R"({"plain_token":"AB-1","token":"ltok"})");
  EXPECT_TRUE((*got)[3].LastActivityTime.IsZero());
  EXPECT_EQ(json((*got)[4]), "none");
  EXPECT_EQ((*got)[4].Type->str(), "qr_code");

  const ApiAsset& fp = (*got)[5];
  EXPECT_EQ(fp.SubjectType, std::optional<std::string>("USER"));
  EXPECT_EQ(fp.UserID, "u1");
  EXPECT_EQ(json(fp), R"({"data":"tmpl","fp_id":7})");
  EXPECT_TRUE(fp.LastActivityTime.IsZero());
  EXPECT_TRUE(fp.CreatedAt.IsZero());
}

// The count was asked for and gives 2; the last update was not, so its field stays 0. Other kinds
// are refused with their name in the error.
TEST_F(UserRadidiServiceTest, FacesMetricAndUnassignByType) {
  store->faces = {Face("f1", "u1"), Face("f2", "u1")};
  auto svc = Service();
  auto m = svc->GetRadidiMetric(ctx, "face", true, std::nullopt);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Count, 2);
  EXPECT_EQ(m->LastUpdateSecond, 0);
  auto other = svc->GetRadidiMetric(ctx, "nfc", true, true);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "nfc not impl");

  EXPECT_EQ(svc->DeAssignByAssetType(ctx, "nfc", "u1", "USER").Text(), "unsupported asset type: nfc");
  // The subject type "ignored" does not narrow anything: both faces are released by the subject id
  // alone.
  ASSERT_FALSE(svc->DeAssignByAssetType(ctx, "face", "u1", "ignored"));
  EXPECT_EQ(store->HolderOf("f1"), "");
  EXPECT_EQ(store->HolderOf("f2"), "");
  // A second unassign finds no face and answers with a not-exist error, unlike the user-deletion
  // path, where holding nothing is fine.
  EXPECT_TRUE(pkg::error::CodeIs(pkg::error::CODE_NOT_EXIST, svc->DeAssignByAssetType(ctx, "face", "u1", "")));

  ListRadidiParams lp;
  lp.Types = "face";
  lp.LastUpdateTime = 42;
  ASSERT_TRUE(svc->ListAssignmentRadidi(ctx, lp));
  // The lower time bound is handed on unchanged as 42; the dispatch table shows since=0 for a
  // request that sets none.
  EXPECT_EQ(store->Calls().back(), "ListFaces ids=[] since=42");
}

// The plate is read successfully before the cards fail, yet the result is the error alone. A
// caller gets no partial list that could be mistaken for a full one.
TEST_F(UserRadidiServiceTest, FirstFailingReadEndsTheListing) {
  store->commons = {Common("l1", "license", "u1", "USER")};
  store->Fail("ListNfc", lib::NewError("cards down"));
  GetSubjectRadidiParams p;
  p.SubjectID = "u1";
  p.Types = "license,nfc";
  auto got = Service()->GetSubjectRadidi(ctx, p);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "cards down");
}

// PIN and face assignments are serialised across subjects: no two of them
// run their replace and assign at the same time.
TEST_F(UserRadidiServiceTest, StressSingleKindAssignmentsAreSerialised) {
  // If the lock were never released, the joins below would wait without end, so the run is given
  // 20 seconds.
  Watchdog dog("single-kind assignments", std::chrono::milliseconds(20000));
  constexpr int kThreads = 6, kRounds = 30;
  // One PIN for each thread, so that no assignment is refused and the counter measures overlap
  // alone.
  for (int t = 0; t < kThreads; ++t) store->commons.push_back(Common("p" + std::to_string(t), "pin_code"));
  std::atomic<int> inFlight{0}, overlaps{0};
  // Stands in front of the real fake command and counts runs that meet. It holds plain pointers to
  // the test's local counters, which is sound because the threads are joined before those go out
  // of scope.
  struct Counting final : commands::common::AssignCommonAssetCommand {
    commands::common::AssignCommonAssetCommandPtr inner;
    std::atomic<int>* inFlight;
    std::atomic<int>* overlaps;
    lib::Result<std::vector<ApiAsset>> Run(const lib::Context& c,
                                            const commands::common::AssignCommonAssetCommandParams& p) override {
      // fetch_add returns the value before the addition, so anything but 0 means another thread is
      // inside the command at this moment. The yield that follows makes such a meeting more
      // likely.
      if (inFlight->fetch_add(1) != 0) overlaps->fetch_add(1);
      std::this_thread::yield();
      auto r = inner->Run(c, p);
      inFlight->fetch_sub(1);
      return r;
    }
  };
  auto counting = std::make_shared<Counting>();
  counting->inner = deps.assignCommonCommand;
  counting->inFlight = &inFlight;
  counting->overlaps = &overlaps;
  // Swapped in before Service() copies the dependencies; afterwards the service would go on using
  // the uncounted command.
  deps.assignCommonCommand = counting;
  auto svc = Service();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Round one takes a free PIN, the other 29 replace it with itself. Each thread has its own
      // subject, so a lock kept per subject would let the commands overlap and fail the test.
      for (int i = 0; i < kRounds; ++i)
        EXPECT_TRUE(svc->AssignAsset(ctx, Req("pin_code", {"p" + std::to_string(t)}), "u" + std::to_string(t), "USER",
                                     std::nullopt));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(store->HolderOf("p" + std::to_string(t)), "u" + std::to_string(t));
}

// Runs the service on a migrated database while the credential services stay fakes, so only the
// operations that touch tables themselves are real here. Its seam can refuse a chosen statement
// and counts those that run.
class UserRadidiServiceDbTest : public UserRadidiServiceTest {
 protected:
  void SetUp() override {
    // Without a database the tests are skipped, unless one is required; then setup goes on and
    // fails when none can be opened.
    if (!testing_support::TestDatabase() && !testing_support::DatabaseRequired()) GTEST_SKIP();
    seam_ = std::make_shared<RefusingSeam>();
    db_ = data::testdb::OpenMigrated("user_radidi_service_test", 0, seam_);
    ASSERT_TRUE(db_);
    q_ = data::query::Use(db_.get());
    svc_ = NewUserRadidiService(q_, deps);
  }
  // Adds one assignment row held as type "USER". A failed insert ends just this helper, not the
  // calling test, though the test is still marked as failed.
  void Assignment(const std::string& uid, const std::string& assetId, const std::string& kind, const std::string& user,
                  bool deleted = false) {
    ASSERT_FALSE(testing_support::AddAssignment(q_, uid, assetId, kind, user, "USER", std::nullopt, deleted));
  }
  void CardRow(const std::string& uid, int64_t status) { ASSERT_FALSE(testing_support::AddCard(q_, uid, status)); }
  // unique id -> "user/type/deleted"
  std::map<std::string, std::string> Assignments() {
    // Unscoped also returns soft-deleted rows. Without it a deleted row would be missing from the
    // map and could not be told from one that never existed.
    auto rows = q_.UserAsset.Unscoped().Find();
    // EXPECT is used because a function that returns a value cannot use ASSERT, so the loop falls
    // back to an empty list when the read fails.
    EXPECT_TRUE(rows);
    std::map<std::string, std::string> out;
    for (auto& r : rows ? *rows : std::vector<data::model::UserAsset>{})
      out[r.UniqueID] = r.UserID + "/" + r.UserType + (r.DeletedAt.has_value() ? "/deleted" : "");
    return out;
  }
  std::map<std::string, int64_t> CardStatus() {
    auto states = testing_support::CardStates(q_);
    EXPECT_TRUE(states);
    return states ? *states : std::map<std::string, int64_t>{};
  }
  // Gives u1 a card, a PIN and a face, and u2 a card and a plate, so that each removal has rows to
  // change and rows of the other user to leave alone. A card needs two rows, as its status is kept
  // in a table of its own.
  void Seed() {
    CardRow("c1", 1);
    CardRow("c2", 1);
    Assignment("a-c1", "c1", "nfc", "u1");
    Assignment("a-c2", "c2", "nfc", "u2");
    Assignment("a-p1", "p1", "pin_code", "u1");
    Assignment("a-f1", "f1", "face", "u1");
    Assignment("a-l2", "l2", "license", "u2");
  }

  std::shared_ptr<RefusingSeam> seam_;
  // Members are destroyed in reverse order, so the service and the query root go before the
  // database handle they depend on. Moving this below svc_ would break that.
  lib::pg::DBPtr db_;
  data::query::Query q_;
  UserRadidiServicePtr svc_;
};

TEST_F(UserRadidiServiceDbTest, RemoveUserAssignments) {
  Seed();
  ASSERT_FALSE(svc_->RemoveUserAssignmentRadidi(ctx, "u1"));
  // The two treatments side by side: the card row a-c1 stays live with its holder and type
  // emptied, giving "/", while the PIN and face rows keep both and are marked deleted. Rows of u2
  // are untouched.
  EXPECT_EQ(Assignments(), (std::map<std::string, std::string>{{"a-c1", "/"},
                                                              {"a-c2", "u2/USER"},
                                                              {"a-p1", "u1/USER/deleted"},
                                                              {"a-f1", "u1/USER/deleted"},
                                                              {"a-l2", "u2/USER"}}));
  // The status of c1 moves from 1 to 5 with the removal, and c2 stays at 1.
  EXPECT_EQ(CardStatus(), (std::map<std::string, int64_t>{{"c1", 5}, {"c2", 1}}));

  // No cards: the other rows still go.
  ASSERT_FALSE(svc_->RemoveUserAssignmentRadidi(ctx, "u2"));
  EXPECT_EQ(Assignments()["a-l2"], "u2/USER/deleted");
  EXPECT_EQ(Assignments()["a-c2"], "/");
}

TEST_F(UserRadidiServiceDbTest, RemoveUserAssignmentsRollsBackAsOne) {
  Seed();
  const auto before = Assignments();
  const auto cardsBefore = CardStatus();
  // Refuses first the card update and then the soft delete. Whichever write fails, both tables
  // must read as they did before, which also lets the second round start from the same rows. The
  // column name ties the second pattern to the soft delete.
  for (const std::string step : {"UPDATE \"user_asset_nfc\"", "UPDATE \"user_asset\" SET \"deleted_at\""}) {
    SCOPED_TRACE(step);
    // The service was built during setup, so its messages go to the fixture's capture. Clearing it
    // keeps the first round's message from satisfying the second round's check.
    dbLogs.Clear();
    seam_->Arm(step);
    auto err = svc_->RemoveUserAssignmentRadidi(ctx, "u1");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "refused by the seam");
    EXPECT_EQ(Assignments(), before);
    EXPECT_EQ(CardStatus(), cardsBefore);
    EXPECT_TRUE(dbLogs.Has(step.find("nfc") != std::string::npos ? "failed to batch deassign nfc: refused by the seam"
                                                                : "failed to delete user asset: refused by the seam"));
  }
  // Left to the end because the table helpers read with SELECT themselves; nothing is read back
  // after this refusal.
  seam_->Arm("SELECT");
  EXPECT_TRUE(svc_->RemoveUserAssignmentRadidi(ctx, "u1"));
  EXPECT_TRUE(dbLogs.Has("failed to fetch user nfcs refused by the seam"));
}

// The user's own rows select nothing else when the id is empty or "0": no
// statement runs, the free rows and the lost card stay as they are.
TEST_F(UserRadidiServiceDbTest, RemoveUserAssignmentsRefusesAnEmptyOrZeroId) {
  Seed();
  CardRow("c3", 3);
  // Used as a plain filter, the empty id would match this row and the two after it, and "0" would
  // match a-p0. Each id therefore has rows it could wrongly change.
  Assignment("a-c3", "c3", "nfc", "");  // a lost card without a holder
  Assignment("a-p9", "p9", "pin_code", "");
  Assignment("a-l9", "l9", "license", "");
  Assignment("a-p0", "p0", "pin_code", "0");
  const auto before = Assignments();
  const auto cardsBefore = CardStatus();
  for (const std::string id : {"", "0"}) {
    SCOPED_TRACE("\"" + id + "\"");
    // Taken anew in each round and compared before the tables are read back, since those reads run
    // statements too and would raise the count.
    const int statements = seam_->Statements();
    auto err = svc_->RemoveUserAssignmentRadidi(ctx, id);
    ASSERT_TRUE(err);
    EXPECT_TRUE(pkg::error::CodeIs(pkg::error::CODE_PARAMS_INVALID, err)) << err.Text();
    EXPECT_EQ(seam_->Statements(), statements);
    EXPECT_EQ(Assignments(), before);
    EXPECT_EQ(CardStatus(), cardsBefore);
  }
}

// Each row tests one rule: u1 has two; u2 has one, as f4 is deleted and x6 is a face; u3 has one
// but is not asked for; u4 is asked for and has none, so it is absent from the map.
TEST_F(UserRadidiServiceDbTest, CountFingerprints) {
  Assignment("a1", "f1", "fingerprint", "u1");
  Assignment("a2", "f2", "fingerprint", "u1");
  Assignment("a3", "f3", "fingerprint", "u2");
  Assignment("a4", "f4", "fingerprint", "u2", true);
  Assignment("a5", "f5", "fingerprint", "u3");
  Assignment("a6", "x6", "face", "u2");
  const int before = seam_->Statements();
  auto none = svc_->CountFingerprintsBySubjectIDs(ctx, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(seam_->Statements(), before);
  auto got = svc_->CountFingerprintsBySubjectIDs(ctx, {"u1", "u2", "u4"});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (std::map<std::string, int64_t>{{"u1", 2}, {"u2", 1}}));
  // Three subjects cost one statement, so the count is grouped in the database and not asked for
  // subject by subject.
  EXPECT_EQ(seam_->Statements(), before + 1);
  // A refused count must come back as an error. An empty map would read as "no fingerprints",
  // which is a valid answer.
  seam_->Arm("count");
  EXPECT_FALSE(svc_->CountFingerprintsBySubjectIDs(ctx, {"u1"}));
}

}  // namespace
}  // namespace service::user_radidi_service
