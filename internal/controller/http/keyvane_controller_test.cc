// The wallet-pass controller through the REST front on loopback, over the
// real pass service on the test database with the fake pass cloud and the
// fake directory; a recording stand-in of the service where a case needs only
// the controller's own decisions.
#include <future>
#include <regex>

#include "internal/controller/http/keyvane_controller_fixture.h"
#include "internal/service/keyvane_service/keyvane_stand_in.h"

namespace controller::http::keyvane_test {
namespace {

namespace icbo = model::bo::identity_cloud_bo;
using service::keyvane_service::sync_test::Strings;

constexpr char kBase[] = "/api/v1/user_radidi/keyvane";

std::string At(std::string_view path) { return std::string(kBase) + std::string(path); }

// The unique ids of the passes in an answer, in order.
Strings IdsIn(const std::string& body) {
  static const std::regex id(R"re("unique_id":"([^"]*)")re");
  Strings out;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), id); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

class KeyvaneAnswers : public KeyvaneControllerTest {
 protected:
  // A pass that may be given to a user: never activated, no holder.
  icbo::CloudKeyvane Free(const std::string& id) {
    auto c = Card(id);
    c.ActivatedAt = 0;
    return c;
  }
  static icbo::CreatedKeyvane Created(const std::string& id) {
    icbo::CreatedKeyvane c;
    c.UniqueId = id;
    c.CardId = "card-" + id;
    c.AccessInstanceId = "inst-1";
    return c;
  }
  // The cloud's console settings: automatic creation on or off.
  void AutoCreation(bool on) {
    cloud_->billing.AccessInstanceId = "inst-1";
    cloud_->billing.AutoScaling = on ? 1 : 0;
  }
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
    static const std::regex quantity(R"re("quantity":(\d+))re");
    Strings out;
    auto calls = cloud_->Calls();
    for (size_t i = mark; i < calls.size(); ++i) {
      if (calls[i].op != "CreateWalletCards") continue;
      std::smatch m;
      out.push_back(std::regex_search(calls[i].args, m, quantity) ? m[1].str() : "?");
    }
    return out;
  }
  Strings FirstAssignable(size_t n) {
    auto listed = svc_->ListAssignableKeyvane(ctx_);
    EXPECT_TRUE(listed);
    Strings out;
    for (size_t i = 0; listed && i < n && i < listed->size(); ++i) out.push_back((*listed)[i].UniqueId);
    return out;
  }
};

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
    ClearPasses();
    std::vector<icbo::CloudKeyvane> rows;
    for (const auto& id : c.stored) rows.push_back(Free(id));
    if (!rows.empty()) Store(rows);
    cloud_->created.clear();
    for (const auto& id : c.created) cloud_->created.push_back(Created(id));
    AutoCreation(c.autoCreation);
    const std::string want = c.assignsFirst ? FirstAssignable(1).front() : c.assigned;
    const size_t mark = cloud_->Calls().size();

    auto r = Json("PUT", At("/" + c.target + "/assign"), R"({"user_id":"u1"})");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.error.empty()) {
      EXPECT_EQ(IdsIn(r.body), Strings{want}) << r.body;
      EXPECT_NE(r.body.find(R"("status":"PENDING")"), std::string::npos) << r.body;
      EXPECT_NE(r.body.find(R"("user_id":"u1")"), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.body, R"({"code":"CODE_USER_RADIDI_ERROR","msg":")" + c.error + R"("})");
    }
    EXPECT_EQ(CreationsSince(mark), c.creations);
    Strings held;
    for (const auto& row : Live())
      if (!row.UserId.empty()) held.push_back(row.UniqueID + " " + row.UserId);
    EXPECT_EQ(held, want.empty() ? Strings{} : Strings{want + " u1"});
  }
}

TEST_F(KeyvaneAnswers, BatchAssignmentFillsUpWithCreatedPasses) {
  AddUsers({"u1", "u2", "u3", "u4", "u5"});
  AutoCreation(true);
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
  } cases[] = {
      {"no ids: nothing created or assigned", {"f1"}, {"n1"}, R"({"ids":[]})", 200, "", {}, 0},
      {"5 ids, 3 assignable, 1 created", {"f1", "f2", "f3"}, {"n1"}, five, 500, "not enough assignable cards", {"2"}, 0},
      {"5 ids, 3 assignable, 2 created", {"f1", "f2", "f3"}, {"n1", "n2"}, five, 200, "", {"2"}, 5},
      {"2 ids, 4 assignable", {"f1", "f2", "f3", "f4"}, {"n1"}, R"({"ids":["u1","u2"]})", 200, "", {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearPasses();
    std::vector<icbo::CloudKeyvane> rows;
    for (const auto& id : c.stored) rows.push_back(Free(id));
    Store(rows);
    cloud_->created.clear();
    for (const auto& id : c.created) cloud_->created.push_back(Created(id));
    Strings order = FirstAssignable(c.stored.size());
    if (!c.creations.empty()) order.insert(order.end(), c.created.begin(), c.created.end());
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
      EXPECT_EQ(IdsIn(r.body), answered) << r.body;
    }
    EXPECT_EQ(CreationsSince(mark), c.creations);
    // The passes not handed out, the created ones of a failed batch too, stay free.
    Strings free, held;
    for (const auto& row : Live()) (row.UserId.empty() ? free : held).push_back(row.UniqueID);
    EXPECT_EQ(free, Sorted(untouched));
    EXPECT_EQ(held, Sorted(answered));
  }
}

}  // namespace
}  // namespace controller::http::keyvane_test
