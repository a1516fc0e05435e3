/*
 * Runs the person validator against an in-memory directory and compares the found ids, the
 * failures, the directory calls and the log lines with exact expectations. FakeDirectory answers
 * from its sets of known ids, records the batches it receives and can be told which call to fail,
 * so a test fills it first, calls the validator and then reads the recorded calls. Props supplies
 * the switch, while Keys and Failure bring results and expectations into a form that compares
 * directly. The last test checks the JSON form of a failure without a validator.
 */
#include "internal/service/validation_service/validation_service.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "testing/log_capture.h"
#include "wrapper/prop/keys.h"

namespace service::validation_service {
namespace {

using user_service::VisitorInfos;
using user_service::VisitorQuery;
namespace tovel_bo = model::bo::tovel_bo;

// A directory that knows some users and visitors and records what it is asked.
class FakeDirectory final : public user_service::UserService {
 public:
  // The ids the directory knows; an id missing from its set is left out of the answer, as for a
  // departed person.
  std::set<std::string> users, visitors;
  // Extra entries every visitor answer carries (absent ones, empty ids).
  VisitorInfos extraVisitors;
  // The call (1-based, users and visitors counted apart) that fails with failWith.
  int failUserCall = 0, failVisitorCall = 0;
  // Kept as a member so that a test can check with lib::Is that this very error is still inside
  // the wrapped one.
  lib::Error failWith = lib::NewError("directory unreachable");

  // One inner list per call, in call order, so both the number of batches and their contents can
  // be checked.
  std::vector<std::vector<std::string>> userCalls;
  std::vector<std::vector<VisitorQuery>> visitorCalls;

  // Not asked by the validator.
  lib::Result<std::optional<user_service::AdminBO>> GetAdminInfo(const lib::Context&, const std::string&) override {
    // An error and not an empty answer, so that a validator that came to rely on this lookup would
    // be noticed.
    return lib::Fail(lib::NewError("not asked"));
  }
  lib::Result<std::optional<tovel_bo::User>> GetUserInfo(const lib::Context&, const std::string&) override {
    return lib::Fail(lib::NewError("not asked"));
  }
  lib::Result<std::optional<spec::models::VisitorInfo>> GetVisitor(const lib::Context&, const std::string&,
                                                                   const std::string&) override {
    return lib::Fail(lib::NewError("not asked"));
  }
  lib::Result<user_service::AdminBOs> ListAdminsBySsoIds(const lib::Context&, const std::vector<std::string>&) override {
    return lib::Fail(lib::NewError("not asked"));
  }
  lib::Result<tovel_bo::Users> SearchPageUsers(const lib::Context&, const std::optional<std::string>&,
                                               const std::optional<std::string>&, int64_t, int64_t) override {
    return lib::Fail(lib::NewError("not asked"));
  }
  lib::Result<VisitorInfos> SearchVisitors(const lib::Context&, const std::string&, int64_t, int64_t) override {
    return lib::Fail(lib::NewError("not asked"));
  }

  lib::Result<tovel_bo::Users> ListUserInfos(const lib::Context&, const std::vector<std::string>& ids) override {
    // Recorded before the failure check, so a failing call counts as well: with failUserCall = 2
    // the test sees two calls.
    userCalls.push_back(ids);
    // The size is at least 1 after the push, so the default 0 matches no call and the directory
    // does not fail.
    if (static_cast<int>(userCalls.size()) == failUserCall) return lib::Fail(failWith);
    tovel_bo::Users out{std::nullopt};  // an absent entry is skipped
    for (const auto& id : ids)
      if (users.contains(id)) out.push_back(tovel_bo::User{.UserId = id});
    return out;
  }
  lib::Result<VisitorInfos> ListVisitors(const lib::Context&, const std::vector<VisitorQuery>& queries) override {
    visitorCalls.push_back(queries);
    if (static_cast<int>(visitorCalls.size()) == failVisitorCall) return lib::Fail(failWith);
    // The extra entries come first, so the validator has to get past absent and empty ones to
    // reach the real visitors.
    VisitorInfos out = extraVisitors;
    for (const auto& q : queries)
      if (visitors.contains(q.UniqueId)) {
        spec::models::VisitorInfo v;
        // The site is left unset even when the query names one; a validator that compared sites
        // would miss these visitors.
        v.UniqueID = q.UniqueId;
        out.push_back(v);
      }
    return out;
  }
};

// A property set of its own keeps the tests apart from the process-wide properties, which a null
// argument would select.
wrapper::prop::PropsPtr Props(bool enabled) {
  auto p = std::make_shared<wrapper::prop::PropsImpl>();
  p->Set(wrapper::prop::keys::kProvisionPersonValidationEnabled, enabled);
  return p;
}

std::set<std::string> Keys(const std::map<std::string, bool>& m) {
  std::set<std::string> out;
  for (const auto& [k, v] : m) {
    // The set returned here drops the values, so this is the place to check that no id is mapped
    // to false.
    EXPECT_TRUE(v);
    out.insert(k);
  }
  return out;
}

// cred is the expected masked text, such as "***0001", not the id that was sent. The reason is
// fixed because the validator gives no other.
PersonValidationError Failure(std::string id, std::string type, std::string site, std::string kind, std::string cred) {
  return {std::move(id), std::move(type), std::move(site), "person_not_found", std::move(kind), std::move(cred)};
}

// Keeps the validator's lines off the console; tests that read them use their own.
class PersonValidatorTest : public ::testing::Test {
 protected:
  testing_support::LogCapture quiet_;
};

// The directory knows u1, u2 and v1, so u8, u9 and v9 stand for missing persons. Rows with empty
// call lists also state that the directory must not be asked at all.
TEST_F(PersonValidatorTest, Cases) {
  spec::models::VisitorInfo emptyId;
  struct Case {
    const char* name;
    bool enabled;
    std::vector<PersonValidationRequest> requests;
    std::set<std::string> found;
    std::vector<PersonValidationError> failures;
    // Compared in order: a repeated id, a changed order or an additional call would break the row.
    std::vector<std::vector<std::string>> userCalls;
    std::vector<std::vector<VisitorQuery>> visitorCalls;
  };
  // In the last row v1 is asked once, with site-b from its first request, and the user failure u9
  // precedes the visitor failure v9 although v9 was requested earlier. The ids "t1" to "t4" have
  // two bytes, so u9's credential shows as "***".
  const Case cases[] = {
      {"no requests", true, {}, {}, {}, {}, {}},
      {"switched off: every id but the empty one, whatever its type",
       false,
       {{"u9", "USER", "", "nfc", "t1"}, {"", "USER", "", "nfc", "t2"}, {"v9", "VISITOR", "s", "nfc", "t3"},
        {"a1", "ADMIN", "", "nfc", "t4"}},
       {"u9", "v9", "a1"},
       {},
       {},
       {}},
      {"one person, two credentials: one id asked, the first credential reported",
       true,
       {{"u9", "USER", "", "nfc", "card-0001"}, {"u9", "USER", "", "face", "face-0002"}},
       {},
       {Failure("u9", "USER", "", "nfc", "***0001")},
       {{"u9"}},
       {}},
      {"lower-case type is a user, reported upper-case",
       true,
       {{"u9", "user", "", "nfc", "abcdefgh"}, {"u1", "User", "", "nfc", "t"}},
       {"u1"},
       {Failure("u9", "USER", "", "nfc", "***efgh")},
       {{"u9", "u1"}},
       {}},
      {"other types and empty ids are neither found nor failed",
       true,
       {{"a1", "ADMIN", "", "nfc", "t"}, {"", "USER", "", "nfc", "t"}, {"", "VISITOR", "s", "nfc", "t"}},
       {},
       {},
       {},
       {}},
      {"short credential ids mask whole",
       true,
       {{"u8", "USER", "", "nfc", "abcd"}, {"u9", "USER", "", "", ""}},
       {},
       {Failure("u8", "USER", "", "nfc", "***"), Failure("u9", "USER", "", "", "***")},
       {{"u8", "u9"}},
       {}},
      {"visitors by id alone, users' failures first",
       true,
       {{"v1", "VISITOR", "site-b", "nfc", "t1"}, {"v9", "visitor", "site-a", "face", "token-9999"},
        {"v1", "VISITOR", "site-c", "nfc", "t2"}, {"u9", "USER", "", "nfc", "t3"}, {"u1", "USER", "", "nfc", "t4"}},
       {"v1", "u1"},
       {Failure("u9", "USER", "", "nfc", "***"), Failure("v9", "VISITOR", "site-a", "face", "***9999")},
       {{"u9", "u1"}},
       {{{"v1", "site-b"}, {"v9", "site-a"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per row, so that the recorded calls start empty.
    auto dir = std::make_shared<FakeDirectory>();
    dir->users = {"u1", "u2"};
    dir->visitors = {"v1"};
    dir->extraVisitors = {std::nullopt, emptyId};  // neither counts as found
    auto v = NewPersonValidator(dir, Props(c.enabled));

    auto got = v->ValidatePersonsForProvision(lib::Context(), c.requests);
    // ASSERT ends the whole test on an error, since the lines below dereference the result.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(Keys(got->Found), c.found);
    EXPECT_EQ(got->Failures, c.failures);
    EXPECT_EQ(dir->userCalls, c.userCalls);
    EXPECT_EQ(dir->visitorCalls, c.visitorCalls);
  }
}

// An empty property set reads as switched off, so a person the directory does not know counts as
// found.
TEST_F(PersonValidatorTest, SwitchedOffWhenThePropertyIsAbsent) {
  auto dir = std::make_shared<FakeDirectory>();
  auto v = NewPersonValidator(dir, std::make_shared<wrapper::prop::PropsImpl>());
  auto got = v->ValidatePersonsForProvision(lib::Context(), {{"u9", "USER", "", "nfc", "t"}});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Keys(got->Found), std::set<std::string>{"u9"});
  // Shows that u9 was accepted because of the switch and not because of an answer.
  EXPECT_TRUE(dir->userCalls.empty());
}

// GoogleTest does not allow TEST and TEST_F under one suite name, so tests without the fixture
// need a suite name other than PersonValidatorTest.
TEST(PersonValidator, LookupFailures) {
  struct Case {
    const char* name;
    int failUserCall, failVisitorCall;
    const char* text;
    // The expected number of calls: 1 and 0 when the user lookup fails, because the visitor in the
    // same request list is then not reached; 1 and 1 when the visitor lookup fails.
    size_t userCalls, visitorCalls;
    const char* warning;
  };
  const Case cases[] = {
      {"users: visitors never asked", 1, 0, "failed to validate users: directory unreachable", 1, 0,
       "Failed to query users for validation: directory unreachable"},
      {"visitors", 0, 1, "failed to validate visitors: directory unreachable", 1, 1,
       "Failed to query visitors for validation: directory unreachable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture logs;
    auto dir = std::make_shared<FakeDirectory>();
    dir->failUserCall = c.failUserCall;
    dir->failVisitorCall = c.failVisitorCall;
    auto v = NewPersonValidator(dir, Props(true));
    auto got = v->ValidatePersonsForProvision(lib::Context(),
                                              {{"u1", "USER", "", "nfc", "t"}, {"v1", "VISITOR", "s", "nfc", "t"}});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.text);
    // The prefix must not hide the cause: the directory's error has to be found inside the wrapped
    // one.
    EXPECT_TRUE(lib::Is(got.error(), dir->failWith));
    EXPECT_EQ(dir->userCalls.size(), c.userCalls);
    EXPECT_EQ(dir->visitorCalls.size(), c.visitorCalls);
    // The warning carries the bare cause, as it is logged before the prefix is added, and it must
    // appear exactly once.
    EXPECT_EQ(logs.Count(c.warning), 1u);
  }
}

// Makes n distinct ids from u0 to u(n-1), so the position of a request tells which batch its id
// falls into.
std::vector<PersonValidationRequest> Users(int n) {
  std::vector<PersonValidationRequest> out;
  for (int i = 0; i < n; ++i) out.push_back({"u" + std::to_string(i), "USER", "", "nfc", "t"});
  return out;
}

TEST_F(PersonValidatorTest, AsksInBatchesOfTwoHundred) {
  auto dir = std::make_shared<FakeDirectory>();
  for (int i = 0; i < 450; i += 3) dir->users.insert("u" + std::to_string(i));  // in every batch
  auto v = NewPersonValidator(dir, Props(true));

  // 451 requests but 450 ids: if the repeated u0 were asked again, the last batch would hold 51.
  auto requests = Users(450);
  requests.push_back({"u0", "USER", "", "face", "t"});  // asked once
  auto got = v->ValidatePersonsForProvision(lib::Context(), requests);
  ASSERT_TRUE(got.has_value());
  // 450 ids make 200 + 200 + 50. ASSERT guards the indexing that follows.
  ASSERT_EQ(dir->userCalls.size(), 3u);
  EXPECT_EQ(dir->userCalls[0].size(), 200u);
  EXPECT_EQ(dir->userCalls[1].size(), 200u);
  EXPECT_EQ(dir->userCalls[2].size(), 50u);
  EXPECT_EQ(dir->userCalls[0].front(), "u0");
  EXPECT_EQ(dir->userCalls[2].back(), "u449");
  EXPECT_EQ(Keys(got->Found), dir->users);
  // 150 ids are known (u0, u3 and so on up to u447), which leaves 450 - 150 = 300 missing; the
  // repeated u0 changes neither number.
  EXPECT_EQ(got->Failures.size(), 300u);
}

TEST_F(PersonValidatorTest, AsksForVisitorsInBatchesOfTwoHundredToo) {
  auto dir = std::make_shared<FakeDirectory>();
  // The first id of the first batch and the first and last of the second, so answers from both
  // batches have to be joined.
  dir->visitors = {"v0", "v200", "v399"};
  auto v = NewPersonValidator(dir, Props(true));
  std::vector<PersonValidationRequest> requests;
  for (int i = 0; i < 400; ++i)
    requests.push_back({"v" + std::to_string(i), "VISITOR", "s" + std::to_string(i), "nfc", "t"});

  auto got = v->ValidatePersonsForProvision(lib::Context(), requests);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // 400 is an exact multiple of 200: there must be no third, empty call.
  ASSERT_EQ(dir->visitorCalls.size(), 2u);
  EXPECT_EQ(dir->visitorCalls[0].size(), 200u);
  EXPECT_EQ(dir->visitorCalls[1].size(), 200u);
  // Item 200 opens the second batch, and its site travels with it. The extra parentheses keep the
  // macro from splitting the braces at the comma.
  EXPECT_EQ(dir->visitorCalls[1].front(), (VisitorQuery{"v200", "s200"}));
  EXPECT_EQ(Keys(got->Found), dir->visitors);
  EXPECT_EQ(got->Failures.size(), 397u);

  // A failing second batch fails the visitor check.
  dir = std::make_shared<FakeDirectory>();
  // The first batch is answered and the second fails; the result must be the error, not the
  // outcome of the first batch alone.
  dir->failVisitorCall = 2;
  got = NewPersonValidator(dir, Props(true))->ValidatePersonsForProvision(lib::Context(), requests);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "failed to validate visitors: directory unreachable");
  EXPECT_EQ(dir->visitorCalls.size(), 2u);
}

// 450 users would need three calls. The second fails, so neither the third batch nor the visitor
// is asked, and the ids u0 and u1 found in the first batch are not returned.
TEST_F(PersonValidatorTest, AFailingBatchFailsTheCheck) {
  auto dir = std::make_shared<FakeDirectory>();
  dir->users = {"u0", "u1"};
  dir->failUserCall = 2;
  auto v = NewPersonValidator(dir, Props(true));
  auto requests = Users(450);
  requests.push_back({"v1", "VISITOR", "s", "nfc", "t"});

  auto got = v->ValidatePersonsForProvision(lib::Context(), requests);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "failed to validate users: directory unreachable");
  EXPECT_EQ(dir->userCalls.size(), 2u);
  EXPECT_TRUE(dir->visitorCalls.empty());
}

// Fixes the full sequence of lines for one user found, one user missing and one visitor missing.
TEST(PersonValidator, LogLines) {
  testing_support::LogCapture logs;
  auto dir = std::make_shared<FakeDirectory>();
  dir->users = {"u1"};
  auto v = NewPersonValidator(dir, Props(true));
  auto got = v->ValidatePersonsForProvision(
      lib::Context(), {{"u1", "USER", "", "nfc", "t"}, {"u2", "USER", "", "nfc", "secret-token-7f3a"},
                       {"v2", "VISITOR", "site-1", "face", "t"}});
  ASSERT_TRUE(got.has_value());
  // The warnings stand between the "returned" and "complete" lines because the failures are sorted
  // out after the lookup. The batch size is that of the group, 2 and then 1, while the first and
  // last lines count all 3 requests. The long credential id appears with just its last four bytes.
  EXPECT_EQ(logs.Messages(),
            (std::vector<std::string>{
                "🔍 [PersonValidator] Starting validation for 3 requests",
                "🔍 [PersonValidator] Validating 2 USERs",
                "🔍 [PersonValidator] Calling ListUserInfos for 2 user IDs",
                "✅ [PersonValidator] ListUserInfos returned 1 users",
                "Person validation failed in provision: person_id=u2 user_type=USER site_id= credential_type=nfc "
                "credential_id=***7f3a rejection_reason=person_not_found provision_batch_size=2",
                "✅ [PersonValidator] USER validation complete: 1 valid, 1 failed",
                "🔍 [PersonValidator] Validating 1 VISITORs (singleton mode - existence only)",
                "🔍 [PersonValidator] Calling ListVisitors for 1 visitor IDs",
                "✅ [PersonValidator] ListVisitors returned 0 visitors",
                "Person validation failed in provision: person_id=v2 user_type=VISITOR site_id=site-1 "
                "credential_type=face credential_id=*** rejection_reason=person_not_found provision_batch_size=1",
                "✅ [PersonValidator] VISITOR validation complete: 0 valid, 1 failed",
                "❌ [PersonValidator] Validation FAILED: 2 persons not found out of 3 total",
            }));

  // Cleared so that back() below reads a line of the next call.
  logs.Clear();
  ASSERT_TRUE(v->ValidatePersonsForProvision(lib::Context(), {{"u1", "USER", "", "nfc", "t"}}).has_value());
  EXPECT_EQ(logs.Messages().back(), "✅ [PersonValidator] Validation SUCCESS: All 1 persons exist");
  logs.Clear();
  ASSERT_TRUE(v->ValidatePersonsForProvision(lib::Context(), {}).has_value());
  EXPECT_EQ(logs.Messages(), std::vector<std::string>{"🔍 [PersonValidator] No validation requests, skipping"});
}

// The second record shows that empty optional fields lose their keys while user_id, user_type and
// reason stay. The credential id is written as given; masking has happened before this point.
TEST(PersonValidationError, Json) {
  EXPECT_EQ(*Failure("v1", "VISITOR", "site-1", "nfc", "***1234").MarshalJSON(),
            R"({"user_id":"v1","user_type":"VISITOR","site_id":"site-1","reason":"person_not_found",)"
            R"("credential_type":"nfc","credential_id":"***1234"})");
  EXPECT_EQ(*Failure("u1", "USER", "", "", "").MarshalJSON(),
            R"({"user_id":"u1","user_type":"USER","reason":"person_not_found"})");
}

}  // namespace
}  // namespace service::validation_service
