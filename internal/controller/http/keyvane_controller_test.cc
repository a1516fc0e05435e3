// The wallet-pass controller through the REST front on loopback, over the
// real pass service on the test database with the fake pass cloud and the
// fake directory; a recording stand-in of the service where a case needs only
// the controller's own decisions.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "internal/controller/http/keyvane_controller_fixture.h"
#include "internal/pkg/db_hook_helper/db_hook_helper.h"
#include "internal/pkg/dump/dump.h"
#include "internal/service/dorvik_service/dorvik_service.h"
#include "internal/service/keyvane_service/keyvane_stand_in.h"
#include "testing/http_peer.h"
#include "wrapper/prop/keys.h"

namespace controller::http::keyvane_test {
namespace {

namespace icbo = model::bo::identity_cloud_bo;
using service::keyvane_service::sync_test::Strings;


// Paths are joined to the base as they stand, so each needs its own leading slash, and blanks in a
// query must already be written as %20.
std::string At(std::string_view path) { return std::string(kBase) + std::string(path); }

// Each value of the member in a JSON text, in order, up to the next quote or
// comma: texts without their quotes, numbers as written.
Strings ValuesOf(const std::string& json, const std::string& member) {
  // The quotes and colon are part of the key, so asking for "id" does not match inside
  // "unique_id". It relies on compact JSON, with no blank after the colon.
  const std::string key = "\"" + member + "\":";
  Strings out;
  // Searching on from just past the last match finds the member at whatever depth it stands, so a
  // nested record with the same member name is counted too.
  for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at + 1)) {
    size_t from = at + key.size();
    if (from < json.size() && json[from] == '"') ++from;
    // For "unique_id":"f1" the start has moved past the quote and the text ends at the next one,
    // giving f1; for "page":3} the brace ends it, giving 3. Without an end character the rest of
    // the text is taken. An escaped quote inside a text would cut it short.
    out.push_back(json.substr(from, json.find_first_of("\",}", from) - from));
  }
  return out;
}

// The unique ids of the passes in an answer, in order.
Strings IdsIn(const std::string& body) { return ValuesOf(body, "unique_id"); }

// Adds to the base fixture the builders and probes the cases share: they script the cloud and the
// directory before a request, and read the cloud's call log and the assignable list around it.
class KeyvaneAnswers : public KeyvaneControllerTest {
 protected:
  // A pass that may be given to a user: never activated, no holder.
  icbo::CloudKeyvane Free(const std::string& id) {
    auto c = Card(id);
    c.ActivatedAt = 0;
    return c;
  }
  // The instance id is the same one AutoCreation sets, so a created pass belongs to the instance
  // the console settings name.
  static icbo::CreatedKeyvane Created(const std::string& id) {
    icbo::CreatedKeyvane c;
    c.UniqueId = id;
    c.CardId = "card-" + id;
    c.AccessInstanceId = "inst-1";
    return c;
  }
  // The cloud's console settings: automatic creation on or off.
  void AutoCreation(bool on) {
    // The instance id is set in both modes, so a refused creation can only come from the scaling
    // switch.
    cloud_->billing.AccessInstanceId = "inst-1";
    cloud_->billing.AutoScaling = on ? 1 : 0;
  }
  // The store's mutex is held over the whole loop, so a reader that takes it never meets a user
  // with the id set but the name or mail still empty. Adding an id again just rewrites the same
  // values.
  void AddUsers(const Strings& ids) {
    std::lock_guard<std::mutex> l(tovel_.Store().mu);
    for (const auto& id : ids) {
      tovel_.Store().users[id].UserId = id;
      tovel_.Store().users[id].Name = "Name " + id;
      tovel_.Store().users[id].Email = id + "@corp.example";
    }
  }
  // The "quantity" of each creation the cloud was asked for since the mark.
  Strings CreationsSince(size_t mark) {
    // The mark is the length of the call log before the request, so creations of earlier cases are
    // skipped without clearing the log. A call without exactly one quantity yields "?", which
    // matches no expectation, instead of dropping out unnoticed.
    Strings out;
    auto calls = cloud_->Calls();
    for (size_t i = mark; i < calls.size(); ++i) {
      if (calls[i].op != "CreateWalletCards") continue;
      auto q = ValuesOf(calls[i].args, "quantity");
      out.push_back(q.size() == 1 ? q.front() : "?");
    }
    return out;
  }
  // The order is asked of the service rather than assumed, since automatic assignment takes passes
  // in that order. Fewer than n ids come back when the list is shorter, and none, with a failed
  // expectation, when the listing itself fails.
  Strings FirstAssignable(size_t n) {
    auto listed = svc_->ListAssignableKeyvane(ctx_);
    EXPECT_TRUE(listed);
    Strings out;
    for (size_t i = 0; listed && i < n && i < listed->size(); ++i) out.push_back((*listed)[i].UniqueId);
    return out;
  }
};

// Only the exact word "auto" in the path selects automatic assignment, and a creation is asked for
// only when nothing is assignable. The other spellings go down the ordinary path and fail on the
// unknown id, without a call for creation.
TEST_F(KeyvaneAnswers, AutomaticAssignmentPicksTheFirstAssignableOrCreatesOne) {
  struct Case {
    const char* name;
    Strings stored;   // assignable passes stored first
    Strings created;  // what the cloud creates
    bool autoCreation;
    std::string target;  // the path's uniqueId
    int status;
    std::string error;    // the answer's message; empty: success
    Strings creations;    // the quantities asked of the cloud
    bool assignsFirst;    // the first assignable pass is the one assigned
    std::string assigned;  // or this one; empty: none is assigned
  } cases[] = {
      {"empty list: one created and assigned", {}, {"n1"}, true, "auto", 200, "", {"1"}, false, "n1"},
      {"listed passes: the first, none created", {"f1", "f2", "f3"}, {"n1"}, true, "auto", 200, "", {}, true, ""},
      {"letter case differs: an ordinary id", {"f1"}, {"n1"}, true, "Auto", 500, "record not found", {}, false, ""},
      {"trailing blank: an ordinary id", {"f1"}, {"n1"}, true, "auto%20", 500, "record not found", {}, false, ""},
      {"creation gives no pass", {}, {}, true, "auto", 500, "automatic creation gave no pass", {"1"}, false, ""},
      {"creation refused by the cloud", {}, {"n1"}, false, "auto", 500, "autoScaling is disable", {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database; a pass still held from the case before would show up in the
    // list of holders below.
    ClearPasses();
    std::vector<icbo::CloudKeyvane> rows;
    for (const auto& id : c.stored) rows.push_back(Free(id));
    if (!rows.empty()) Store(rows);
    cloud_->created.clear();
    for (const auto& id : c.created) cloud_->created.push_back(Created(id));
    AutoCreation(c.autoCreation);
    // The wanted id has to be read before the request, because the assignment takes that pass off
    // the assignable list.
    const std::string want = c.assignsFirst ? FirstAssignable(1).front() : c.assigned;
    // Taken after all the setup, so only what the request itself makes the cloud do is counted.
    const size_t mark = cloud_->Calls().size();

    auto r = Json("PUT", At("/" + c.target + "/assign"), R"({"user_id":"u1"})");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.error.empty()) {
      EXPECT_EQ(IdsIn(r.body), Strings{want}) << r.body;
      EXPECT_NE(r.body.find(R"("status":"PENDING")"), std::string::npos) << r.body;
      EXPECT_NE(r.body.find(R"("user_id":"u1")"), std::string::npos) << r.body;
    } else {
      // The whole body is compared, which also shows that a failed assignment carries no pass
      // data.
      EXPECT_EQ(r.body, R"({"code":"CODE_USER_RADIDI_ERROR","msg":")" + c.error + R"("})");
    }
    EXPECT_EQ(CreationsSince(mark), c.creations);
    // Every live pass with a holder is gathered, not just the wanted one, so a second pass
    // assigned by mistake, or one left assigned by a failed request, breaks the comparison. With
    // want "n1" the list must be exactly "n1 u1".
    Strings held;
    for (const auto& row : Live())
      if (!row.UserId.empty()) held.push_back(row.UniqueID + " " + row.UserId);
    EXPECT_EQ(held, want.empty() ? Strings{} : Strings{want + " u1"});
  }
}

// The cloud is asked only for the shortfall: 5 ids with 3 assignable passes ask for 2. If it
// creates just 1, the 4 passes cannot serve 5 users, so nobody gets one and all 4 stay free.
TEST_F(KeyvaneAnswers, BatchAssignmentFillsUpWithCreatedPasses) {
  AddUsers({"u1", "u2", "u3", "u4", "u5"});
  const std::string five = R"({"ids":["u1","u2","u3","u4","u5"],"emails":{}})";
  struct Case {
    const char* name;
    Strings stored;
    Strings created;
    std::string body;
    int status;
    std::string error;  // empty: success
    Strings creations;
    size_t answered;  // the first passes of the assignable list, then of the created ones
    // Defaults to on, so only the row about the refusal has to name it.
    bool autoCreation = true;
  } cases[] = {
      {"no ids: nothing created or assigned", {"f1"}, {"n1"}, R"({"ids":[]})", 200, "", {}, 0},
      {"5 ids, 3 assignable, 1 created", {"f1", "f2", "f3"}, {"n1"}, five, 500, "not enough assignable cards", {"2"}, 0},
      {"5 ids, 3 assignable, 2 created", {"f1", "f2", "f3"}, {"n1", "n2"}, five, 200, "", {"2"}, 5},
      {"2 ids, 4 assignable", {"f1", "f2", "f3", "f4"}, {"n1"}, R"({"ids":["u1","u2"]})", 200, "", {}, 2},
      // The cloud's refusal is the answer; nobody gets one of the listed passes.
      {"5 ids, 3 assignable, creation refused", {"f1", "f2", "f3"}, {"n1", "n2"}, five, 500, "autoScaling is disable",
       {}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearPasses();
    std::vector<icbo::CloudKeyvane> rows;
    for (const auto& id : c.stored) rows.push_back(Free(id));
    Store(rows);
    cloud_->created.clear();
    for (const auto& id : c.created) cloud_->created.push_back(Created(id));
    AutoCreation(c.autoCreation);
    Strings order = FirstAssignable(c.stored.size());
    // Created passes enter the expected order only when the cloud is asked for some; otherwise
    // they are never stored and must not be looked for among the free ones.
    if (!c.creations.empty()) order.insert(order.end(), c.created.begin(), c.created.end());
    // The order is cut at the number answered. With 4 stored passes and 2 ids the first two are
    // expected in the answer and the last two must remain free; a failed batch answers 0, which
    // leaves the whole order untouched. The number must not exceed the length of the order.
    const Strings answered(order.begin(), order.begin() + c.answered);
    const Strings untouched(order.begin() + c.answered, order.end());
    const size_t mark = cloud_->Calls().size();

    auto r = Json("PUT", At("/batch_assign"), c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.body, R"({"code":"CODE_USER_RADIDI_ERROR","msg":")" + c.error + R"("})");
    } else if (answered.empty()) {
      EXPECT_EQ(r.body, R"({"code":"CODE_SUCCESS"})");
    } else {
      // Compared unsorted: the answer must follow the assignable list first and the created passes
      // after it.
      EXPECT_EQ(IdsIn(r.body), answered) << r.body;
      // The records as the service left them, not as they were listed.
      EXPECT_EQ(ValuesOf(r.body, "status"), Strings(answered.size(), "PENDING")) << r.body;
    }
    EXPECT_EQ(CreationsSince(mark), c.creations);
    // The passes not handed out, the created ones of a failed batch too, stay free.
    Strings free, held;
    // Each live row lands in exactly one of the two lists, so together they account for the whole
    // table. The expectations are sorted because the assignable list may have an order of its own.
    for (const auto& row : Live()) (row.UserId.empty() ? free : held).push_back(row.UniqueID);
    EXPECT_EQ(free, Sorted(untouched));
    EXPECT_EQ(held, Sorted(answered));
  }
}

// Each operation in turn over one console's passes: the answer (whole, or the
// passes it names) and, where the operation writes, the stored passes after it.
TEST_F(KeyvaneAnswers, EveryOperationAnswersThroughTheController) {
  AutoCreation(true);
  auto pending = Free("p1");
  pending.Status = "PENDING";
  pending.UserId = "u1";
  // One free pass, one active with u2 and one pending with u1. The status step counts from these:
  // 3 in total, 2 assigned, 1 active, 1 assignable.
  Store({Free("f1"), Card("h1", "ACTIVE", "u2"), pending});
  cloud_->created = {Created("n1")};
  icbo::ConsoleSetting console;
  console.ConsoleId = "c1";
  console.ConsoleName = "One";
  console.ConsoleAlias = "first";
  console.ConsoleType = "HUB";
  console.KeyvaneQuantity = 3;
  // The second console has nothing set and must appear as an empty object in the answer, neither
  // dropped nor filled with zero values.
  cloud_->consoles = {console, icbo::ConsoleSetting{}};
  cloud_->activation.PassId = "gp-1";
  cloud_->activation.SignedUrl = "https://signed.example/x";
  cloud_->transfer.Ids = {"h1"};
  cloud_->transfer.Site = "Site A";
  const std::string ok = R"({"code":"CODE_SUCCESS"})";
  // Only the actor changes between the two activation reports. Pass h1 is held by u2, so the
  // report of u2 goes through and that of u1 is refused.
  auto as = [](const std::string& actor) {
    return R"({"actor_id":")" + actor +
           R"(","device_id":"d1","device_name":"Phone","device_type":1,"pass_id":"gp","keyvane_id":"h1"})";
  };

  // The steps run in order on the same stored passes, and a step's expectations include what
  // earlier ones wrote: n1 and n2 appear in the rows only after the two creation steps. Inserting
  // or moving a writing step means checking the rows of those after it.
  struct Step {
    const char* method;
    std::string target;
    std::string body;
    int status;
    std::string want;                   // the whole answer; empty: see ids
    // Unset means the passes are not checked, while an empty list would demand that the answer
    // names none. The same holds for the rows and the page.
    std::optional<Strings> ids;         // the passes the answer names, in order
    std::optional<Strings> rows;        // the stored passes afterwards
    // Runs right before the step's request, for state that must not be in place earlier. The armed
    // read failure has to be used up by its own request, as the next step expects success; the
    // second creation needs a new id because n1 is already stored.
    std::function<void()> before = {};
    std::optional<Strings> page = {};  // the answer's "page", "num" and "total"
  } steps[] = {
      {"GET", At("/setting"), "", 200,
       R"({"code":"CODE_SUCCESS","data":{"access_instance_id":"inst-1","assignable_cards":1,"expired_pass_count":0,)"
       R"("expiring_pass_count":0,"expiring_soon_time":0,"express_mode":true}})"},
      {"PUT", At("/setting/express_mode"), R"({"express_mode":false})", 200, ok},
      {"GET", At("/keys"), "", 200, R"({"code":"CODE_SUCCESS","data":{}})"},
      {"PUT", At("/setting"), R"({"express_mode":true})", 200,
       R"({"code":"CODE_SUCCESS","data":{"access_instance_id":"inst-1","assignable_cards":1,"expired_pass_count":0,)"
       R"("expiring_pass_count":0,"expiring_soon_time":0,"express_mode":true}})"},
      {"GET", At("/status"), "", 200,
       R"({"code":"CODE_SUCCESS","data":{"active_cards":1,"assignable_cards":1,"assigned_cards":2,"total_cards":3}})"},
      // The page record of an empty page: the zero values are left out of the JSON.
      {"GET", At("/list?page_num=3&page_size=5&status=EXPIRED"), "", 200, R"({"code":"CODE_SUCCESS","page":3})"},
      {"GET", At("/list?page_num=1&page_size=2"), "", 200, "", Strings{"p1", "h1"}, std::nullopt, {},
       Strings{"1", "2", "3"}},
      {"GET", At("/f1"), "", 200, "", Strings{"f1"}},
      {"GET", At("/nope"), "", 404, R"({"code":"CODE_NOT_EXIST","msg":"This keyvane not exist"})"},
      {"GET", At("/query?status=ACTIVE"), "", 200, "", Strings{"h1"}},
      {"GET", At("/assignable"), "", 200, "", Strings{"f1"}},
      {"GET", At("/assignable_by_email?email=nobody@corp.example"), "", 200, ok},
      {"GET", At("/search?condition=Card%20h"), "", 200, "", Strings{"h1"}},
      {"GET", At("/search"), "", 200, "", Strings{"p1", "h1", "f1"}},
      {"GET", At("/users?user_ids=u2,u1"), "", 200, "", Strings{"h1", "p1"}},
      {"GET", At("/user/u2"), "", 200, "", Strings{"h1"}},
      // A user without a pass: success without data.
      {"GET", At("/user/u3"), "", 200, ok},
      // Any other failure of the read is an error.
      {"GET", At("/user/u3"), "", 500, R"({"code":"CODE_USER_RADIDI_ERROR","msg":"refused by the seam"})", std::nullopt,
       std::nullopt, [&] { seam_->Arm("SELECT"); }},
      {"PUT", At("/f1"), R"({"card_name":"Renamed"})", 200, "", Strings{"f1"}},
      {"POST", At("/send_invitation"), R"({"email":"u1@corp.example","keyvane_id":"p1","user_id":"u1"})", 200, ok},
      {"PUT", At("/p1/unassign"), "", 200, "", Strings{"p1"},
       Strings{"f1 INACTIVE  ", "h1 ACTIVE u2 ", "p1 INACTIVE  "}},
      {"POST", At("/create"), R"({"count":1})", 200, "", Strings{"n1"}},
      {"POST", At("/auto_create"), "1", 200, "", Strings{"n2"}, std::nullopt,
       [&] { cloud_->created = {Created("n2")}; }},
      {"POST", At("/report_activation"), as("u2"), 200,
       R"({"code":"CODE_SUCCESS","data":{"pass_id":"gp-1","signed_url":"https://signed.example/x"}})"},
      {"POST", At("/report_activation"), as("u1"), 500, R"({"code":"CODE_USER_RADIDI_ERROR","msg":"no permission"})"},
      {"GET", At("/consoles"), "", 200,
       R"({"code":"CODE_SUCCESS","data":[{"console_alias":"first","console_id":"c1","console_name":"One",)"
       R"("console_type":"HUB","keyvane_quantity":3},{}]})"},
      {"PUT", At("/console_pass_transfer"), R"({"console_id":"c1"})", 200,
       R"({"code":"CODE_SUCCESS","data":{"site":"Site A","transfer_ids":["h1"]}})"},
      // An action the service does not act on is answered as any other.
      {"POST", At("/user_change"), R"({"action":"PENDING","user_id":"u2"})", 200, ok,
       std::nullopt, Strings{"f1 INACTIVE  ", "h1 ACTIVE u2 ", "n1 INACTIVE  ", "n2 INACTIVE  ", "p1 INACTIVE  "}},
      {"POST", At("/status_change"), R"({"wallet_nfc_ids":["h1"]})", 400,
       R"({"code":"CODE_PARAMS_INVALID","msg":"status must be a pass status"})"},
      {"POST", At("/status_change"), R"({"status":"SUSPENDED","wallet_nfc_ids":["h1","f1"]})", 200, ok,
       std::nullopt, Strings{"f1 SUSPENDED  ", "h1 SUSPENDED u2 ", "n1 INACTIVE  ", "n2 INACTIVE  ", "p1 INACTIVE  "}},
      {"POST", At("/handle_wallet_nfc_status_change"), R"({"status":"ACTIVE","wallet_nfc_ids":["h1"]})", 200, ok,
       std::nullopt, Strings{"f1 SUSPENDED  ", "h1 ACTIVE u2 ", "n1 INACTIVE  ", "n2 INACTIVE  ", "p1 INACTIVE  "}},
      {"POST", At("/init_by_cloud"), "", 200, ok},
  };
  for (const auto& s : steps) {
    // The inner parentheses build a string first; adding the blank straight to the method would
    // add two character pointers, which does not compile.
    SCOPED_TRACE(s.method + (" " + s.target));
    if (s.before) s.before();
    auto r = Json(s.method, s.target, s.body);
    EXPECT_EQ(r.status, s.status) << r.body;
    if (!s.want.empty()) {
      EXPECT_EQ(r.body, s.want);
    }
    if (s.ids) {
      EXPECT_EQ(IdsIn(r.body), *s.ids) << r.body;
    }
    if (s.rows) {
      EXPECT_EQ(Rows(), *s.rows);
    }
    if (s.page) {
      Strings page;
      for (const char* member : {"page", "num", "total"}) {
        auto v = ValuesOf(r.body, member);
        // A member that is missing or repeated becomes "?", so it fails the comparison in its own
        // place and does not shift the others.
        page.push_back(v.size() == 1 ? v.front() : "?");
      }
      EXPECT_EQ(page, *s.page) << r.body;
    }
  }
  // The activation as the controller handed it on: the body's fields, the actor apart.
  std::string reported;
  // The last report wins. If none reached the cloud the text stays empty and each field check
  // below fails.
  for (const auto& call : cloud_->Calls())
    if (call.op == "ReportPassActivationToCloud") reported = call.args;
  for (const char* field : {R"("keyvane_id":"h1")", R"("pass_id":"gp")", R"("device_id":"d1")",
                            R"("device_type":1)", R"("device_name":"Phone")"})
    EXPECT_NE(reported.find(field), std::string::npos) << field << " in " << reported;
}

// The service's calls of a transfer and a push as the controller makes them:
// the reconcile holds until the test opens it; the push is recorded with its
// change-capture state and handed to the real service.
class RecordingService final : public service::keyvane_service::KeyvaneServiceStandIn {
 public:
  // The call is recorded before the outcome is chosen, so a refused transfer leaves its entry too.
  // The console id "refused" selects the failure; other ids succeed.
  lib::Result<icbo::RestoreConsoleResponse> TransferConsolePassesAPI(const lib::Context&,
                                                                    const std::string& consoleId) override {
    seen.Add("transfer " + consoleId);
    if (consoleId == "refused") return lib::Fail(lib::NewError("console not owned"));
    icbo::RestoreConsoleResponse moved;
    moved.Ids = {"x1", "x2"};
    moved.Site = "Site B";
    return moved;
  }
  void CheckPassStatus(const lib::Context&) override {
    seen.Add("check begun");
    // The future must have been set before a transfer can succeed, since waiting on an empty one
    // is undefined. Once the gate is open, later reconciles pass straight through.
    open.wait();
    seen.Add("check done");
  }
  lib::Result<bool> ProvisionKeyvaneData(const lib::Context& ctx,
                                         const model::bo::keyvane_bo::ProvisionKeyvaneList& list) override {
    auto hook = pkg::db_hook_helper::GetHookCtx(ctx);
    // Capture counts as off only when the context carries a hook record and that record is
    // disabled; a context without one is reported as on.
    seen.Add(std::string("provision with change capture ") + (hook && hook->Disabled() ? "off" : "on"));
    // The same context is handed on, so the real service runs under the capture state just
    // recorded. The real service must be set before a push is sent.
    return real->ProvisionKeyvaneData(ctx, list);
  }
  testing_support::Recorder seen;
  std::shared_future<void> open;
  service::keyvane_service::KeyvaneServicePtr real;
};

TEST_F(KeyvaneAnswers, TransferAnswersOnlyAfterTheReconcile) {
  auto fake = std::make_shared<RecordingService>();
  std::promise<void> gate;
  fake->open = gate.get_future().share();
  auto front = Front(fake);
  // The request needs a thread of its own: it blocks until the reconcile ends, and the reconcile
  // waits for this thread to open the gate.
  auto answer = std::async(std::launch::async, [&] {
    return Json("PUT", At("/console_pass_transfer"), R"({"console_id":"c9"})", "", front.get());
  });
  // The two entries are the transfer and the begun check, so from here on the reconcile is known
  // to be holding.
  ASSERT_TRUE(fake->seen.WaitFor(2));
  // A passing run spends the full 200 milliseconds here, as the answer must not arrive while the
  // gate is shut.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "answered while the reconcile still runs";
  gate.set_value();
  auto r = answer.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"code":"CODE_SUCCESS","data":{"site":"Site B","transfer_ids":["x1","x2"]}})");
  EXPECT_EQ(fake->seen.Items(), (Strings{"transfer c9", "check begun", "check done"}));

  // A refused transfer is answered with its error and reconciles nothing.
  auto refused = Json("PUT", At("/console_pass_transfer"), R"({"console_id":"refused"})", "", front.get());
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, R"({"code":"CODE_USER_RADIDI_ERROR","msg":"console not owned"})");
  // The one begun check is that of the first transfer. The gate is already open, so a wrongly
  // started second one would not hang but raise this count.
  EXPECT_EQ(fake->seen.Count("check begun"), 1u);
}

// Adds the provision dump, which is switched by process-wide properties and so has to be undone
// after each test that turned it on.
class KeyvanePush : public KeyvaneAnswers {
 protected:
  void TearDown() override {
    // An empty path means the test never turned the dump on, and the properties are left alone.
    // Otherwise the dump is switched off before its directory is removed.
    if (!dumpDir_.empty()) {
      auto global = wrapper::prop::Get();
      global->Set(wrapper::prop::keys::kPavixProvisionDump, false);
      global->Set(wrapper::prop::keys::kPathWorkspace, "");
      std::filesystem::remove_all(dumpDir_);
    }
    KeyvaneAnswers::TearDown();
  }
  void DumpOn() {
    // The process id keeps test processes running at the same time out of each other's
    // directories.
    dumpDir_ = std::filesystem::temp_directory_path() / ("keyvane_dump_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dumpDir_);
    auto global = wrapper::prop::Get();
    // The workspace is set before the dump is enabled, so no dump can go to the previous
    // workspace.
    global->Set(wrapper::prop::keys::kPathWorkspace, dumpDir_);
    global->Set(wrapper::prop::keys::kPavixProvisionDump, true);
  }
  std::string DumpFile() {
    // Dumps still waiting to be written are flushed first. A file that does not exist reads as an
    // empty text, which the searches for the pushed ids then report.
    pkg::dump::DefaultDumper().Flush();
    std::ifstream in(dumpDir_ + "/pavix_provision/keyvane.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dumpDir_;
};

constexpr char kPushedToken[] = "SECRET-TOKEN-1";
// Whoever holds the signed link can add the pass to a wallet: a secret too.
constexpr char kPushedLink[] = "SIGNED-LINK-1";

// The link, the token and its hash each carry a distinctive text that can be searched for in dumps
// and logs. The body is the same at each call, which lets a test push an identical set twice.
std::string PushBody() {
  return std::string(R"([{"unique_id":"v1","status":"ACTIVE","user_id":"u1","card_name":"Pushed",)") +
         R"("google_pass_id":"gp-v1","google_pass_signed_url":"https://pay.example/save/)" + kPushedLink + R"(",)" +
         R"("bundles":[{"bundle_id":"b1","access_token":")" + kPushedToken +
         R"(","access_token_hash":"HASH-OF-IT","bundle_status":"ACTIVE","source":"apple"}]}])";
}

TEST_F(KeyvanePush, ProvisionRunsWithChangeCaptureOffAndDumpsNoToken) {
  DumpOn();
  Store({Free("old")});
  auto fake = std::make_shared<RecordingService>();
  // Behind the recorder stands the real service, so one request shows both the context it was
  // called with and the rows it stored.
  fake->real = svc_;
  auto front = Front(fake);

  auto r = Json("POST", At("/provision"), PushBody(), "", front.get());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"code":"CODE_SUCCESS","data":true})");
  EXPECT_EQ(fake->seen.Items(), Strings{"provision with change capture off"});
  // The pushed set replaces the stored one.
  EXPECT_EQ(Rows(), Strings{"v1 ACTIVE u1 "});

  auto dumped = DumpFile();
  // These finds prove that the dump was written and holds the pass and its bundle; without them
  // the absence checks below would also hold for an empty file.
  EXPECT_NE(dumped.find(R"("unique_id":"v1")"), std::string::npos) << dumped;
  EXPECT_NE(dumped.find(R"("bundle_id":"b1")"), std::string::npos) << dumped;
  EXPECT_NE(dumped.find(R"("google_pass_id":"gp-v1")"), std::string::npos) << dumped;
  EXPECT_NE(dumped.find(R"("google_pass_signed_url":"***)"), std::string::npos) << dumped;
  EXPECT_EQ(dumped.find(kPushedLink), std::string::npos) << dumped;
  EXPECT_EQ(dumped.find(kPushedToken), std::string::npos) << dumped;
  EXPECT_EQ(dumped.find("HASH-OF-IT"), std::string::npos) << dumped;

  // The same push again changes nothing.
  auto again = Json("POST", At("/provision"), PushBody(), "", front.get());
  // The first push answered with "data":true; a push without effect leaves the member out.
  EXPECT_EQ(again.body, R"({"code":"CODE_SUCCESS"})");
}

// The privilege check in front of the controller, with the platform that
// names a token's user on loopback.
TEST_F(KeyvaneAnswers, PrivilegesOfTheSettingsAndTheKeys) {
  // Declared before the front and the privilege check, so it is destroyed after them; the check's
  // client is pointed at its address.
  testing_support::HttpPeer platform;
  for (const auto& [token, user] : {std::pair{"tok-owner", "u-owner"}, std::pair{"tok-editor", "u-editor"}}) {
    // The user is captured by value because the handler runs long after the loop variable is gone.
    platform.Route("GET", std::string("/api/users/token/") + token, [user](const testing_support::PeerRequest&) {
      return testing_support::PeerReply::Json(200, std::string(R"({"unique_id":")") + user + R"("})");
    });
  }
  {
    // The block releases the store's lock before requests start, as the privilege check reads
    // identities and scopes from the same directory.
    std::lock_guard<std::mutex> l(tovel_.Store().mu);
    for (const char* u : {"u-owner", "u-editor"}) tovel_.Store().identities[u] = {{"user", u}};
    // Scopes are stored under the kind and id of an identity, joined by a colon, so they must
    // match the identities set above. The editor may view and edit users but lacks the owner's
    // scope, which is what the settings change turns on.
    tovel_.Store().scopes["user:u-owner"] = {"edit:permission:owner"};
    tovel_.Store().scopes["user:u-editor"] = {"edit:user", "view:user"};
  }
  Controllers c;
  c.KeyvaneController = NewKeyvaneController(svc_, host_, cfg_, cloud_);
  auto api = server::http::rest::NewSwaggerAPISpec();
  ASSERT_TRUE(api);
  auto privileges = server::http::NewSwaggerPrivilegesMiddleware(
      directory_.user, (*api)->Context(), service::dorvik_service::OnFirstUse([&] {
        service::dorvik_service::DorvikOptions o;
        o.baseUrl = platform.Base();
        return service::dorvik_service::DorvikAPIPtr(service::dorvik_service::NewDorvikAPI(o));
      }));
  server::http::rest::testfront::RestFront front(
      std::move(c), {[privileges](server::http::Handler next) { return privileges->Wrap(std::move(next)); }}, *api);

  const std::string refused = R"({"code":"CODE_UNAUTHORIZED","msg":"user has no permission to access this resource"})";
  // The tests connect over loopback, which counts as a local caller; this header is what makes a
  // request count as remote.
  const std::string remote = "X-Forwarded-For: 203.0.113.7\r\n";
  // The keys are for local callers alone: even the remote owner is refused. Settings may be read
  // by a remote editor but changed only by the owner.
  struct Case {
    const char* name;
    const char* method;
    std::string path, body, headers;
    bool passes;
  } cases[] = {
      {"keys, local caller", "GET", "/keys", "", "", true},
      {"keys, remote caller", "GET", "/keys", "", remote, false},
      {"keys, remote owner", "GET", "/keys", "", remote + "X-Token: tok-owner\r\n", false},
      {"settings change, remote editor", "PUT", "/setting", R"({"express_mode":false})",
       remote + "X-Token: tok-editor\r\n", false},
      {"settings change, remote owner", "PUT", "/setting", R"({"express_mode":false})",
       remote + "X-Token: tok-owner\r\n", true},
      {"settings read, remote editor", "GET", "/setting", "", remote + "X-Token: tok-editor\r\n", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const size_t cloudCalls = cloud_->Calls().size();
    auto r = Json(k.method, At(k.path), k.body, k.headers, &front);
    // A refusal also answers 200; only the code in the body tells it from a success.
    EXPECT_EQ(r.status, 200);
    if (k.passes) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test;
      // the data after the code differs from case to case.
      EXPECT_EQ(r.body.rfind(R"({"code":"CODE_SUCCESS")", 0), 0u) << r.body;
    } else {
      EXPECT_EQ(r.body, refused);
      EXPECT_EQ(cloud_->Calls().size(), cloudCalls) << "a refused call reached the service";
    }
  }
  // The default passed in is true, so false can only come from a stored value.
  EXPECT_FALSE(cfg_->GetDefBool(ctx_, "express_mode", true).value) << "the owner's change is stored";
}

// What the main operations log names passes and users, never a bundle's
// token or hash, an invitation's link or code, or the cloud's keys.
TEST_F(KeyvanePush, LogsCarryNoTokenOrSecret) {
  AddUsers({"u1", "u2", "u3"});
  AutoCreation(true);
  Store({Free("f1"), Card("h1", "ACTIVE", "u2")});
  cloud_->created = {Created("n1")};
  cloud_->activation.PassId = "gp-1";
  cloud_->activation.SignedUrl = "https://signed.example/SIGNED-PART";
  cloud_->transfer.Ids = {"h1"};
  // Cleared after the setup, so the lines examined come from the operations alone.
  capture_.Clear();
  // The order matters. The first call gives f1 to u1, which the invitation then names. The batch
  // of 3 finds nothing assignable, gets only n1 created and fails, leaving n1 free for the batch
  // of one. The push comes last because it replaces the stored passes.
  const struct {
    const char* method;
    std::string path, body;
  } calls[] = {
      {"PUT", "/auto/assign", R"({"user_id":"u1"})"},
      {"POST", "/send_invitation", R"({"email":"u1@corp.example","keyvane_id":"f1","user_id":"u1"})"},
      {"PUT", "/batch_assign", R"({"ids":["u3","u1","u2"],"emails":{"u3":"u3@corp.example"}})"},
      {"PUT", "/batch_assign", R"({"ids":["u3"],"emails":{"u3":"u3@corp.example"}})"},
      {"POST", "/report_activation",
       R"({"actor_id":"u2","device_id":"d1","device_name":"Phone","device_type":1,"pass_id":"gp","keyvane_id":"h1"})"},
      {"PUT", "/console_pass_transfer", R"({"console_id":"c1"})"},
      {"POST", "/user_change", R"({"action":"UPDATE","user_id":"u2"})"},
      {"POST", "/status_change", R"({"status":"SUSPENDED","wallet_nfc_ids":["h1"]})"},
      {"POST", "/provision", PushBody()},
  };
  for (const auto& c : calls) {
    auto r = Json(c.method, At(c.path), c.body);
    // Success must go with 200 and failure with 500. A 400, as for a body that fails validation,
    // is caught here, since such a call would not have exercised the operation's logging.
    EXPECT_EQ(r.status, r.body.find("CODE_SUCCESS") != std::string::npos ? 200 : 500) << c.path << " " << r.body;
  }
  // Work the service still has under way may log as well, so it is finished before the lines are
  // taken.
  svc_->Drain();
  const auto lines = capture_.Lines();
  // An empty capture would pass the search for secrets without proving anything, hence the minimum
  // and the one known message.
  EXPECT_GT(lines.size(), 5u);
  EXPECT_TRUE(capture_.Has("batch assignment of 3 users: only 1 assignable passes")) << "the capture saw the controller";
  // Most are fragments rather than whole values, so a secret is found even when it is logged as
  // part of a longer text such as a full link.
  const std::string secrets[] = {kPushedToken, kPushedLink, "HASH-OF-IT", "824193", "invite?code=1",
                                 "SIGNED-PART", testing_support::FakePassCloud::kAesKeyHex};
  for (const auto& line : lines) {
    std::string text = line.message;
    // The structured fields are appended to the message, since a secret could be logged in a field
    // while the message itself stays harmless.
    for (const auto& f : line.fields) text += " " + f.key + "=" + lib::log::FieldText(f.value);
    for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << line.logger << ": " << text;
  }
}

}  // namespace
}  // namespace controller::http::keyvane_test
