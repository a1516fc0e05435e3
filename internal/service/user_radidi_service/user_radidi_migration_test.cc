// The common-credential import on the shipped schema, with an encrypting
// column cipher and a statement seam that can refuse one statement.
#include "internal/service/user_radidi_service/user_radidi_migration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <tuple>

#include "internal/data/cfgs/test_schema.h"
#include "internal/data/query/gen.h"
#include "lib/ciphers/ciphers.h"
#include "testing/log_capture.h"
#include "testing/refusing_seam.h"

namespace service::user_radidi_service {
namespace {

using data::model::UserAsset;
using data::model::UserAssetCommon;

using testing_support::RefusingSeam;

// Builds one input record. A null argument leaves its optional field unset, which is how the tests
// get records without an id, a subject type or metadata. Text that does not parse fails the test
// but still returns a record, without metadata.
spec::models::UserAsset Record(const char* uid, const char* subject, const char* metadata,
                               const char* subjectType = "USER") {
  spec::models::UserAsset a;
  if (uid) a.UniqueID = uid;
  if (subject) a.SubjectID = subject;
  if (subjectType) a.SubjectType = subjectType;
  if (metadata) {
    auto v = lib::records::ParseJSON(metadata);
    EXPECT_TRUE(v) << metadata;
    if (v) a.Metadata = std::move(*v);
  }
  return a;
}

// What a row holds, for comparing the tables before and after.
using CommonRow = std::tuple<std::string, std::string, std::string, std::string, std::string, bool>;
using AssignRow = std::tuple<std::string, std::string, std::string, std::string, std::string, bool>;

// Runs the real service against a migrated database. Members are destroyed in reverse order, so
// the service and the query root go before the database handle they work through; keep db_
// declared ahead of both.
class UserRadidiMigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a database the test is skipped, unless one is required; then it runs on and fails at
    // the check of db_.
    if (!testing_support::TestDatabase() && !testing_support::DatabaseRequired()) GTEST_SKIP();
    db_ = data::testdb::OpenMigrated("user_radidi_migration_test", 0, seam_);
    ASSERT_TRUE(db_);
    // The import finds existing tokens by comparing encrypted values, so equal tokens have to
    // encrypt to equal bytes. Constant cipher arguments keep that true for seeded and imported
    // rows alike.
    auto aes = std::make_shared<lib::ciphers::AesCBCBlock>(lib::ciphers::Bytes(32, 'k'), lib::ciphers::Bytes(16, 'i'));
    ASSERT_FALSE(aes->Prepare());
    // The cipher is global, not tied to this database, so it has to be in place before the first
    // row is seeded.
    lib::ciphers::SetCIPHER(aes);
    q_ = data::query::Use(db_.get());
    svc_ = NewUserRadidiMigrationService(q_);
  }
  // googletest runs this even after a skip or a failed SetUp, so later tests in the process get
  // the plain cipher back.
  void TearDown() override { lib::ciphers::SetCIPHER(std::make_shared<lib::ciphers::PlainCipher>()); }

  // Stores a credential whose plain value is derived from its token: "tok-old" gives
  // "plain-tok-old". Status and metadata stay unset; the expected rows show them read back as "1"
  // and "".
  void SeedCredential(const std::string& uid, const std::string& kind, const std::string& token, bool deleted = false) {
    UserAssetCommon c;
    c.UniqueID = uid;
    c.Type = kind;
    c.Token.Data = token;
    c.Value.Data = "plain-" + token;
    ASSERT_FALSE(q_.UserAssetCommon.Create(c));
    // Without Unscoped this is a soft delete: the row stays with its deletion time set, which is
    // what the purge looks for. It relies on Create having filled in c.ID.
    if (deleted) { ASSERT_TRUE(q_.UserAssetCommon.Where(q_.UserAssetCommon.ID.Eq(c.ID)).Delete()); }
  }
  // Links a user to a credential by the credential's unique id, not its numeric one. The user type
  // is left unset and reads back as "USER".
  void SeedAssignment(const std::string& assetId, const std::string& kind, const std::string& user,
                      bool deleted = false) {
    UserAsset a;
    a.UniqueID = "as-" + assetId + "-" + user;
    a.AssetId = assetId;
    a.UserID = user;
    a.Type = kind;
    ASSERT_FALSE(q_.UserAsset.Create(a));
    if (deleted) { ASSERT_TRUE(q_.UserAsset.Where(q_.UserAsset.ID.Eq(a.ID)).Delete()); }
  }

  // Every row of the kind, deleted ones included, by unique id.
  std::vector<CommonRow> Credentials(const std::string& kind) {
    auto& t = q_.UserAssetCommon;
    auto rows = t.Unscoped().Where(t.Type.Eq(kind)).Find();
    EXPECT_TRUE(rows) << rows.error().Text();
    std::vector<CommonRow> out;
    // A failed read has already been reported above, so the loop just runs over nothing and the
    // caller gets an empty list.
    for (auto& r : rows ? *rows : std::vector<UserAssetCommon>{})
      out.emplace_back(r.UniqueID, r.Token.String(), r.Value.String(), r.Metadata.String(),
                       std::to_string(r.Status.Int()), r.DeletedAt.has_value());
    // Tuples sort by their first element, the unique id, as text: "r10" comes before "r7".
    // Expected lists have to follow that order.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<AssignRow> Assignments(const std::string& kind) {
    auto& t = q_.UserAsset;
    auto rows = t.Unscoped().Where(t.Type.Eq(kind)).Find();
    EXPECT_TRUE(rows) << rows.error().Text();
    std::vector<AssignRow> out;
    // Absent metadata is shown as "none", so it can't be confused with stored JSON.
    for (auto& r : rows ? *rows : std::vector<UserAsset>{})
      out.emplace_back(r.AssetId, r.UserID, r.UserType, r.Metadata.present() ? r.Metadata.JSON() : "none",
                       r.UniqueID, r.DeletedAt.has_value());
    // Sorted by asset id first, then user, since the assignment's own id is random for imported
    // rows.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> Ids(const std::vector<CommonRow>& rows) {
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(std::get<0>(r));
    return ids;
  }

  testing_support::LogCapture logs_;  // before the service, whose logger it captures
  // Shared with the database opened in SetUp, so a test can count statements or arm a refusal
  // while the service is already running on it.
  std::shared_ptr<RefusingSeam> seam_ = std::make_shared<RefusingSeam>();
  lib::pg::DBPtr db_;
  data::query::Query q_;
  UserRadidiMigrationServicePtr svc_;
};

// Kinds are matched exactly, so the empty string and "PIN_CODE" are refused too. The record itself
// is valid, which leaves the kind as the sole reason for the failure.
TEST_F(UserRadidiMigrationTest, OtherKindsAreRefusedBeforeAnyStatement) {
  for (const char* kind : {"face", "nfc", "user_bt", "", "PIN_CODE"}) {
    SCOPED_TRACE(kind);
    // An unchanged count shows that the kind is checked before the transaction, and with it the
    // purge, begins.
    const int before = seam_->Statements();
    auto got = svc_->MigrateUserRadidi(lib::Context(), kind, {Record("r1", "u1", R"({"token":"t1"})")});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), std::string("invalid user asset type: ") + kind);
    EXPECT_EQ(seam_->Statements(), before);
  }
}

// Imports an empty list, so whatever changes in the tables is the work of the purge alone.
TEST_F(UserRadidiMigrationTest, PurgeKeepsOnlyLiveAssignedCredentials) {
  struct Case {
    const char* name;
    bool liveAssignment;  // c-assigned has a live assignment row
    std::vector<std::string> want;
  };
  // With no live assignment the list of assigned ids is empty and the purge drops its NOT IN
  // filter, deleting the whole kind. With one, the filter spares "c-assigned".
  const Case cases[] = {
      {"no live assignment: every credential of the kind goes", false, {}},
      {"a live assignment keeps its credential", true, {"c-assigned"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database. Unscoped deletes the rows for good, soft-deleted ones
    // included, so nothing from the first case reaches the second.
    ASSERT_TRUE(q_.UserAssetCommon.Unscoped().Where(q_.UserAssetCommon.ID.Gt(0)).Delete());
    ASSERT_TRUE(q_.UserAsset.Unscoped().Where(q_.UserAsset.ID.Gt(0)).Delete());
    SeedCredential("c-assigned", "license", "t-a");
    SeedCredential("c-orphan", "license", "t-o");
    SeedCredential("c-deleted", "license", "t-d", true);
    // The purge's first delete passes over credentials with an empty id; this row goes in its last
    // one, the sweep of unassigned credentials.
    SeedCredential("", "license", "t-noid", true);
    // A soft-deleted assignment does not keep its credential, and is itself removed by the purge.
    SeedAssignment("c-deleted", "license", "u9", true);
    SeedAssignment("c-assigned", "license", "u1", !c.liveAssignment);
    // Another kind is left alone.
    SeedCredential("q-orphan", "qr_code", "t-q");
    SeedCredential("q-deleted", "qr_code", "t-qd", true);

    // With no items the token lookup returns early, and both Create calls have to accept an empty
    // list.
    auto got = svc_->MigrateUserRadidi(lib::Context(), "license", {});
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(got->empty());
    EXPECT_EQ(Ids(Credentials("license")), c.want);
    auto assigned = Assignments("license");
    ASSERT_EQ(assigned.size(), c.liveAssignment ? 1u : 0u);
    if (c.liveAssignment) { EXPECT_EQ(std::get<0>(assigned[0]), "c-assigned"); }
    // The soft-deleted row is still listed because the purge filters each of its statements by
    // kind.
    EXPECT_EQ(Ids(Credentials("qr_code")), (std::vector<std::string>{"q-deleted", "q-orphan"}));
  }
}

// One import mixes accepted, skipped and unreadable records, to show that a bad one does not stop
// the rest.
TEST_F(UserRadidiMigrationTest, ImportsValidRecordsAndReportsExistingTokens) {
  SeedCredential("c-old", "pin_code", "tok-exists");
  // The live assignment carries "c-old" through the purge. Without it the credential would be
  // deleted first and r2 would be imported instead of reported.
  SeedAssignment("c-old", "pin_code", "u-holder");

  // r3 to r6 have unusable metadata; in r6 a null plain_token is refused although a missing one is
  // fine. r10's length is a string and r11's is 4.5, where parsing stops at the point, so both
  // become 0.
  const std::vector<spec::models::UserAsset> in = {
      Record("r1", "user-0001-aaaa", R"({"token":"t1","plain_token":"1234","pin_code_length":4})"),
      Record("r2", "user-0002-bbbb", R"({"token":"tok-exists","plain_token":"9999"})"),
      Record("r3", "u3", nullptr),
      Record("r4", "u4", R"("tok")"),
      Record("r5", "u5", R"({"token":5})"),
      Record("r6", "u6", R"({"token":"t6","plain_token":null})"),
      Record("r7", "u7", R"({"token":"t7","plain_token":"77"})", nullptr),
      Record("r8", "v8", R"({"token":"t8"})", "VISITOR"),
      Record("r9", "u9", R"({"token":"t8"})"),
      Record("r10", "u10", R"({"token":"t10","pin_code_length":"6"})"),
      Record("r11", "u11", R"({"token":"t11","pin_code_length":4.5})"),
      Record("r12", "u12", R"({"token":"t12","pin_code_length":123456})"),
  };
  auto got = svc_->MigrateUserRadidi(lib::Context(), "pin_code", in);
  ASSERT_TRUE(got) << got.error().Text();
  // r9 repeats r8's token: one live credential per kind and token.
  EXPECT_EQ(*got, (std::vector<std::string>{"r2", "r9"}));

  const std::string len0 = R"({"pin_code_length":0})";
  auto withLen = [](int n) { return "{\"pin_code_length\":" + std::to_string(n) + "}"; };
  // r2 and r9 are missing because their tokens were taken, r3 to r6 because their metadata was
  // unreadable. The last two are logged or returned nowhere but in the warnings checked below.
  std::vector<CommonRow> want = {
      {"c-old", "tok-exists", "plain-tok-exists", "", "1", false},
      {"r1", "t1", "1234", withLen(4), "1", false},
      {"r10", "t10", "", len0, "1", false},
      {"r11", "t11", "", len0, "1", false},
      {"r12", "t12", "", withLen(123456), "1", false},
      {"r7", "t7", "77", len0, "1", false},
      {"r8", "t8", "", len0, "1", false},
  };
  auto stored = Credentials("pin_code");
  // The metadata of a zero length may be written with or without the key.
  for (auto& r : stored)
    if (std::get<3>(r) == "{}") std::get<3>(r) = len0;
  EXPECT_EQ(stored, want);

  auto assigned = Assignments("pin_code");
  // Leaves out the assignment's own id, which is a new UUID on each run and is checked by its
  // length further down.
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> pairs;
  for (const auto& a : assigned) pairs.emplace_back(std::get<0>(a), std::get<1>(a), std::get<2>(a), std::get<3>(a));
  using P = decltype(pairs)::value_type;
  // r7 came without a subject type: the import writes an empty one and the column's "USER" is read
  // back. r8 keeps its "VISITOR".
  EXPECT_EQ(pairs, (std::vector<P>{
                       {"c-old", "u-holder", "USER", "none"},
                       {"r1", "user-0001-aaaa", "USER", "none"},
                       {"r10", "u10", "USER", "none"},
                       {"r11", "u11", "USER", "none"},
                       {"r12", "u12", "USER", "none"},
                       {"r7", "u7", "USER", "none"},
                       {"r8", "v8", "VISITOR", "none"},
                   }));
  // The new rows get fresh UUIDs of their own.
  for (const auto& a : assigned)
    if (std::get<0>(a) != "c-old") { EXPECT_EQ(std::get<4>(a).size(), 36u) << std::get<0>(a); }

  // The tokens are stored encrypted and found in that form.
  auto raw = db_->Exec(lib::Context(), "SELECT token FROM user_asset_common WHERE unique_id = 'r1'");
  ASSERT_TRUE(raw);
  auto bytes = raw->ByteA(0, 0);
  ASSERT_TRUE(bytes);
  // Plain SQL bypasses the model's decryption, so these are the bytes as stored.
  EXPECT_NE(std::string(bytes->begin(), bytes->end()), "t1");

  // The warning names the JSON kind of the metadata as a whole, so r5 and r6 say "object" although
  // the fault lies in one of their fields.
  EXPECT_TRUE(logs_.Has("Invalid metadata type for r3: null"));
  EXPECT_TRUE(logs_.Has("Invalid metadata type for r4: string"));
  EXPECT_TRUE(logs_.Has("Invalid metadata type for r5: object"));
  EXPECT_TRUE(logs_.Has("Invalid metadata type for r6: object"));
  // A PIN's token by its length only.
  EXPECT_TRUE(logs_.Has("User asset common ***(10) already exists"));
  // The 10 is the length of "tok-exists". The subject is masked down to its first and last four
  // characters.
  EXPECT_TRUE(logs_.Has("User asset ***(10) already exists and skip user assignemnt to user***bbbb"));
  for (const auto& m : logs_.Messages()) {
    EXPECT_EQ(m.find("tok-"), std::string::npos) << m;
    EXPECT_EQ(m.find("user-0002-bbbb"), std::string::npos) << m;
  }
}

// The same pin_code_length that a PIN would store is ignored for a QR code.
TEST_F(UserRadidiMigrationTest, OnlyPinCodesGetMetadata) {
  auto got = svc_->MigrateUserRadidi(lib::Context(), "qr_code",
                                     {Record("q1", "u1", R"({"token":"tq","plain_token":"v","pin_code_length":4})")});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Credentials("qr_code"), (std::vector<CommonRow>{{"q1", "tq", "v", "", "1", false}}));
  // Credentials() shows missing metadata as an empty string, so SQL is asked directly whether the
  // column is NULL.
  auto raw = db_->Exec(lib::Context(), "SELECT metadata IS NULL FROM user_asset_common WHERE unique_id = 'q1'");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Text(0, 0), "t");
}

// A record without a unique id is imported under the empty id, and its
// assignment names that empty id; an existing token of such a record is
// reported as the empty id.
TEST_F(UserRadidiMigrationTest, ARecordWithoutIdIsImportedUnderTheEmptyId) {
  SeedCredential("c-old", "license", "tok-old");
  SeedAssignment("c-old", "license", "u-holder");
  auto got = svc_->MigrateUserRadidi(lib::Context(), "license",
                                     {Record(nullptr, "u1", R"({"token":"tl","plain_token":"AB-123"})"),
                                      Record(nullptr, "u2", R"({"token":"tok-old"})")});
  ASSERT_TRUE(got) << got.error().Text();
  // One entry holding an empty string, not an empty list: the second record was skipped.
  EXPECT_EQ(*got, std::vector<std::string>{""});
  EXPECT_EQ(Credentials("license"), (std::vector<CommonRow>{{"", "tl", "AB-123", "", "1", false},
                                                            {"c-old", "tok-old", "plain-tok-old", "", "1", false}}));
  auto assigned = Assignments("license");
  ASSERT_EQ(assigned.size(), 2u);
  // The empty asset id sorts first, so index 0 is the new row and index 1 the seeded one.
  EXPECT_EQ(std::get<0>(assigned[0]), "");
  EXPECT_EQ(std::get<1>(assigned[0]), "u1");
  EXPECT_EQ(std::get<0>(assigned[1]), "c-old");
}

// A refused statement anywhere in the import leaves the kind's rows of both
// tables exactly as they were, purge included.
TEST_F(UserRadidiMigrationTest, RefusedStatementLeavesTheKindAsItWas) {
  // The needle is the SQL text that picks the statement to refuse; the logs are what that step
  // must write.
  struct Case {
    const char* needle;
    std::vector<const char*> logs;
  };
  // The closing quote in a needle keeps "user_asset" from matching "user_asset_common". In the
  // last case the credentials are already inserted when the refusal comes, so the rollback has to
  // undo them as well as the purge.
  const Case cases[] = {
      {"DELETE FROM \"user_asset_common\"", {"Failed to truncate pin_code data: refused by the seam"}},
      {"SELECT \"user_asset_common\".\"token\"", {"Failed to get pin_code data: refused by the seam"}},
      {"INSERT INTO \"user_asset_common\"", {"Failed to save pin_code data", "Failed to migrate pin_code data"}},
      {"INSERT INTO \"user_asset\" ", {"Failed to save pin_code data", "Failed to migrate pin_code data"}},
  };
  SeedCredential("c-old", "pin_code", "tok-old");
  SeedAssignment("c-old", "pin_code", "u-holder");
  // This orphan and the deleted pair below give the purge real work, so a missing rollback would
  // show in the comparison.
  SeedCredential("c-orphan", "pin_code", "tok-orphan");
  SeedCredential("c-gone", "pin_code", "tok-gone", true);
  SeedAssignment("c-gone", "pin_code", "u-gone", true);
  const auto credentials = Credentials("pin_code");
  const auto assignments = Assignments("pin_code");
  // Guards the snapshot: a failed read would give an empty list, and comparing empty lists would
  // prove nothing.
  ASSERT_EQ(credentials.size(), 3u);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.needle);
    // Messages from the case before would otherwise satisfy this one's checks and upset the count.
    logs_.Clear();
    seam_->Arm(c.needle);
    auto got = svc_->MigrateUserRadidi(
        lib::Context(), "pin_code",
        {Record("n1", "u1", R"({"token":"tn1","pin_code_length":4})"), Record("n2", "u2", R"({"token":"tn2"})"),
         Record("n3", "u3", R"({"token":"tok-old"})")});
    ASSERT_FALSE(got);
    // The seam's own error must still be recognisable after passing through the transaction and
    // the service.
    EXPECT_TRUE(lib::Is(got.error(), seam_->refused)) << got.error().Text();
    EXPECT_EQ(Credentials("pin_code"), credentials);
    EXPECT_EQ(Assignments("pin_code"), assignments);
    for (const char* want : c.logs) EXPECT_TRUE(logs_.Has(want)) << want;
    if (c.logs.size() == 2) {
      // A failed save is logged once in its own switch branch and again by the lines after the
      // switch, hence two.
      EXPECT_EQ(logs_.Count("Failed to save pin_code data"), 2u);
    }
  }
  // Unrefused, the same import goes through.
  auto got = svc_->MigrateUserRadidi(lib::Context(), "pin_code",
                                     {Record("n1", "u1", R"({"token":"tn1"})"), Record("n2", "u2", R"({"token":"tn2"})")});
  ASSERT_TRUE(got) << got.error().Text();
  // The purge now takes effect: "c-orphan" and "c-gone" are gone, while the assigned "c-old" stays
  // beside the two new rows.
  EXPECT_EQ(Ids(Credentials("pin_code")), (std::vector<std::string>{"c-old", "n1", "n2"}));
}

}  // namespace
}  // namespace service::user_radidi_service
