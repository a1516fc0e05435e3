// The wallet-pass operations through the assembled front on loopback: what a
// malformed request is answered with before any controller runs, what a
// well-formed one hands the controller, who the privilege check turns away,
// and what the group's responders write.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/server/http/privileges.h"
#include "internal/server/http/rest/rest.h"
#include "internal/server/http/rest/test_front.h"
#include "internal/server/http/testutil.h"
#include "internal/service/dorvik_service/dorvik_service.h"
#include "internal/spec/restapi/embedded_spec.h"
#include "internal/spec/restapi/operations/keyvane/keyvane.h"
#include "internal/spec/restapi/operations/zelvo_user_radidi_api.h"
#include "lib/records/json.h"
#include "testing/fake_tovel.h"
#include "testing/fake_tovel_client.h"
#include "testing/http_peer.h"

// The declared 400 answers go through the error path: none of these
// responders may exist, or its class would clash with the alias here.
namespace spec::restapi::operations::keyvane {
using GetKeyvanesByUidsBadRequest = void;
using ListAssignableKeyvanesByEmailBadRequest = void;
using UpdateKeyvaneAPIBadRequest = void;
using CheckOrgNameChangeBadRequest = void;
using CheckPassStatusAPIBadRequest = void;
using HandleWalletNfcStatusChangeBadRequest = void;
using HandlerConsoleTransferAPIBadRequest = void;
using IncrementalKeyvaneUpdateAPIBadRequest = void;
using InitKeyvaneKeysBadRequest = void;
using ReportPassActivationBadRequest = void;
using UpdateKeyvaneExpressModeBadRequest = void;
using UpdateKeyvaneKeysBadRequest = void;
}  // namespace spec::restapi::operations::keyvane

namespace server::http::rest {
namespace keyvane_bindings {

namespace rt = ::spec::runtime;
namespace rec = ::lib::records;
namespace kv = ::spec::restapi::operations::keyvane;
namespace models = ::spec::models;
namespace ctl = ::controller::http;
using testutil::RawResponse;
using testfront::Answer;
using testfront::Case;
using testfront::Expect;
using testfront::Request;
using testfront::kJSON;

// ---- what the fake received, written so that absent, empty and null differ

std::string Opt(const std::optional<std::string>& v) { return v ? "[" + *v + "]" : "-"; }
// Flags and numbers are printed without brackets because they have no empty text to tell from an
// absent one. An unset optional gives "-", so a flag bound as false ("false") stays distinct from
// one that was never bound.
std::string Opt(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "-"; }
std::string Opt(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "-"; }
// Joins the elements with "|" inside brackets, so {"k1", "k2"} becomes "[k1|k2]" and an empty list
// "[]". The separator is not a comma because the query lists tested below are split on commas: an
// unsplit "k1,k2" would show up as such in the expected text.
std::string List(const std::vector<std::string>& v) {
  std::string out = "[";
  // The separator goes before each element but the first, so i = 0 adds none and no trailing bar
  // has to be removed.
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "|" : "") + v[i];
  return out + "]";
}
template <class T>
std::string Json(const T& v) {
  // Bodies are compared as the record's own writer prints them. The expected texts below therefore
  // follow the writer's member order and its choice of which empty members to leave out, not the
  // text that the request sent.
  rec::JsonWriter w;
  rec::Write(w, v);
  auto text = w.Finish();
  // A record that cannot be written yields a readable text instead of a crash, so the failing case
  // shows the writer's error in the compared body.
  return text ? *text : "unwritable: " + text.error().Text();
}
template <class T>
std::string Json(const std::optional<T>& v) {
  // This overload is the more specialized one, so overload resolution picks it for an optional
  // body. An unset body prints as "absent", which no JSON text equals, and so it differs from a
  // bound "null" or "{}".
  return v ? Json(*v) : "absent";
}

// The calls the fake took, each as "Method what-it-received".
class Calls {
 public:
  // Records the call and returns a responder that writes the same text as the answer. A table case
  // can thus check in one comparison of the response body both that the controller was reached and
  // what it was given; a test that expects no call at all uses Take instead.
  rt::ResponderPtr Reached(std::string call) {
    std::lock_guard<std::mutex> lock(mu_);
    // The list gets a copy because the next line moves the text into the responder. Swapping the
    // two steps would record a moved-from string.
    calls_.push_back(call);
    return std::make_unique<Named>(std::move(call));
  }
  // Hands over the calls recorded so far and starts again from nothing, so that each look covers
  // just the requests made since the last one.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    // Reading and emptying happen under one lock; a call recorded by another thread lands either
    // in this result or in the next, and is not lost between the two steps.
    return std::exchange(calls_, {});
  }

 private:
  // 200 with the call's text as it is.
  class Named final : public rt::Responder {
   public:
    // The responder owns its text, since it is written after the controller method that built it
    // has returned.
    explicit Named(std::string text) : text_(std::move(text)) {}
    void WriteResponse(ResponseWriter& w, const rec::Producer&) override {
      // The status goes out before the text, in the order that a response needs.
      w.WriteHeader(200);
      w.Write(text_);
    }

   private:
    std::string text_;
  };

  // Guards calls_, because requests are served by the front while the test's own thread reads the
  // record.
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Each override turns its bound parameters into one line of text, starting with the name of the
// controller method. That name can differ from the operation's: GetKeyvaneByUniqueID is recorded
// as "GetKeyvane" and KeyvaneSearch as "SearchKeyvane". Changing a format here means changing the
// expected bodies in the tables below.
struct FakeKeyvane final : ctl::KeyvaneController {
  explicit FakeKeyvane(Calls& c) : calls(c) {}
  rt::ResponderPtr AssignKeyvane(kv::AssignKeyvaneParams p) override {
    return calls.Reached("AssignKeyvane " + p.UniqueID + " " + Json(p.Body));
  }
  rt::ResponderPtr BatchAssignKeyvane(kv::BatchAssignKeyvaneParams p) override {
    return calls.Reached("BatchAssignKeyvane " + Json(p.Body));
  }
  rt::ResponderPtr CountAssignedKeyvane(kv::CountAssignedKeyvaneParams p) override {
    // The operation has no parameters to print, so the text tells instead whether the binder
    // filled in the request itself. The expected answer is "CountAssignedKeyvane request".
    return calls.Reached(std::string("CountAssignedKeyvane ") + (p.HTTPRequest ? "request" : "no request"));
  }
  rt::ResponderPtr CountKeyvaneByStatus(kv::CountKeyvaneByStatusParams p) override {
    return calls.Reached("CountKeyvaneByStatus " + Opt(p.Status));
  }
  rt::ResponderPtr CreateKeyvane(kv::CreateKeyvaneParams p) override {
    return calls.Reached("CreateKeyvane " + Json(p.Body));
  }
  rt::ResponderPtr GetKeyvane(kv::GetKeyvaneByUniqueIDParams p) override {
    return calls.Reached("GetKeyvane " + p.UniqueID);
  }
  rt::ResponderPtr GetKeyvanesByUids(kv::GetKeyvanesByUidsParams p) override {
    return calls.Reached("GetKeyvanesByUids " + List(p.UserIds));
  }
  rt::ResponderPtr GetUserKeyvane(kv::GetUserKeyvaneParams p) override {
    return calls.Reached("GetUserKeyvane " + p.UserID);
  }
  rt::ResponderPtr ListAssignableKeyvane(kv::ListAssignableKeyvaneParams) override {
    return calls.Reached("ListAssignableKeyvane");
  }
  rt::ResponderPtr ListAssignableKeyvanesByEmail(kv::ListAssignableKeyvanesByEmailParams p) override {
    return calls.Reached("ListAssignableKeyvanesByEmail [" + p.Email + "]");
  }
  rt::ResponderPtr ListKeyvane(kv::ListKeyvaneParams p) override {
    // Every filter is labelled and printed even when unset, so a value bound to the wrong member
    // shows. For "page_num=-1&page_size=-20&unassigned=YES" the text is "ListKeyvane alias=-
    // ids=[] page=-1/-20 status=- unassigned=true".
    return calls.Reached("ListKeyvane alias=" + Opt(p.Alias) + " ids=" + List(p.Ids) + " page=" + Opt(p.PageNum) +
                         "/" + Opt(p.PageSize) + " status=" + Opt(p.Status) + " unassigned=" + Opt(p.Unassigned));
  }
  rt::ResponderPtr ListWalletNfcLogs(kv::ListWalletNfcLogsParams p) override {
    return calls.Reached("ListWalletNfcLogs " + p.WalletNfcID);
  }
  rt::ResponderPtr QueryKeyvane(kv::QueryKeyvaneParams p) override {
    return calls.Reached("QueryKeyvane " + Opt(p.AccessTokenHash) + " " + Opt(p.BundleStatus) + " " +
                         Opt(p.Source) + " " + Opt(p.Status));
  }
  rt::ResponderPtr SendKeyvaneInvitation(kv::SendKeyvaneInvitationParams p) override {
    return calls.Reached("SendKeyvaneInvitation " + Json(p.Body));
  }
  // The condition is optional and the ids are a plain list, so a search without either prints
  // "SearchKeyvane - []": unlike on "/users", a missing list is no error here.
  rt::ResponderPtr SearchKeyvane(kv::KeyvaneSearchParams p) override {
    return calls.Reached("SearchKeyvane " + Opt(p.Condition) + " " + List(p.UserIds));
  }
  rt::ResponderPtr OnWalletNfcStatusChange(kv::KeyvaneStatusChangeParams p) override {
    return calls.Reached("OnWalletNfcStatusChange " + Json(p.Body));
  }
  rt::ResponderPtr OnKeyvaneUserChange(kv::KeyvaneUserChangeParams p) override {
    return calls.Reached("OnKeyvaneUserChange " + Json(p.Body));
  }
  rt::ResponderPtr UnassignKeyvane(kv::UnassignKeyvaneParams p) override {
    return calls.Reached("UnassignKeyvane " + p.UniqueID);
  }
  rt::ResponderPtr UpdateKeyvane(kv::UpdateKeyvaneParams p) override {
    return calls.Reached("UpdateKeyvane " + p.UniqueID + " " + Json(p.Body));
  }
  rt::ResponderPtr UpdateKeyvaneAPI(kv::UpdateKeyvaneAPIParams) override {
    return calls.Reached("UpdateKeyvaneAPI");
  }
  rt::ResponderPtr UpdateKeyvaneLastActivity(kv::UpdateKeyvaneLastActivityParams p) override {
    return calls.Reached("UpdateKeyvaneLastActivity " + p.UniqueID);
  }
  rt::ResponderPtr ProvisionKeyvane(kv::KeyvaneProvisionParams p) override {
    return calls.Reached("ProvisionKeyvane " + Json(p.Body));
  }
  rt::ResponderPtr GetKeyvaneSetting(kv::GetKeyvaneSettingParams) override {
    return calls.Reached("GetKeyvaneSetting");
  }
  rt::ResponderPtr AutoCreateWalletNfc(kv::AutoCreateWalletNfcParams p) override {
    // ScalingNum is a plain number, not an optional one. A request without a body therefore prints
    // 0, the same as a body of "0" would.
    return calls.Reached("AutoCreateWalletNfc " + std::to_string(p.ScalingNum));
  }
  rt::ResponderPtr CheckOrgNameChange(kv::CheckOrgNameChangeParams) override {
    return calls.Reached("CheckOrgNameChange");
  }
  rt::ResponderPtr ClearAllAppleWallet(kv::ClearAllAppleWalletParams) override {
    return calls.Reached("ClearAllAppleWallet");
  }
  rt::ResponderPtr GetKeyvaneKeys(kv::GetKeyvaneKeysParams) override { return calls.Reached("GetKeyvaneKeys"); }
  rt::ResponderPtr HandleWalletNfcStatusChange(kv::HandleWalletNfcStatusChangeParams p) override {
    return calls.Reached("HandleWalletNfcStatusChange " + Json(p.Body));
  }
  rt::ResponderPtr HandlerConsoleTransferAPI(kv::HandlerConsoleTransferAPIParams p) override {
    return calls.Reached("HandlerConsoleTransferAPI " + Opt(p.AccessInstanceID) + " " + Opt(p.ConsoleID) + " " +
                         Opt(p.Serialno));
  }
  rt::ResponderPtr IncrementalKeyvaneUpdateAPI(kv::IncrementalKeyvaneUpdateAPIParams p) override {
    return calls.Reached("IncrementalKeyvaneUpdateAPI " + Json(p.Body));
  }
  rt::ResponderPtr InitBaseSettingByCloud(kv::InitBaseSettingByCloudParams p) override {
    // The flag is an optional one, so a printed "false" for a request without it shows that the
    // binder filled in the default; a flag left unset would print "-".
    return calls.Reached("InitBaseSettingByCloud " + Opt(p.ForceReplaceAccessInstanceID));
  }
  rt::ResponderPtr ReportPassActivation(kv::ReportPassActivationParams p) override {
    return calls.Reached("ReportPassActivation " + Json(p.Body));
  }
  rt::ResponderPtr TransferConsolePasses(kv::TransferConsolePassesParams p) override {
    return calls.Reached("TransferConsolePasses " + Json(p.Body));
  }
  rt::ResponderPtr UpdateKeyvaneExpressMode(kv::UpdateKeyvaneExpressModeParams p) override {
    return calls.Reached("UpdateKeyvaneExpressMode " + Json(p.Body));
  }
  rt::ResponderPtr UpdateKeyvaneKeys(kv::UpdateKeyvaneKeysParams p) override {
    return calls.Reached("UpdateKeyvaneKeys " + Json(p.Body));
  }
  rt::ResponderPtr UpdateKeyvaneSettings(kv::UpdateKeyvaneSettingParams p) override {
    return calls.Reached("UpdateKeyvaneSettings " + Json(p.Body));
  }
  // A reference, not owned: the Calls object must outlive the controller, and with it the front
  // that serves the controller.
  Calls& calls;
};

// The assembled front on loopback with the recording fake bound, optionally
// behind the privilege check.
class Front {
 public:
  // An api is passed in when the middlewares were built over its routes, so that the check and the
  // served front share one specification. The plain binding tests leave both arguments out.
  explicit Front(std::vector<HandlerMiddleware> middlewares = {}, APIPtr api = nullptr)
      : rest_(Fakes(calls), std::move(middlewares), std::move(api)) {}
  RawResponse Do(const std::string& request) { return rest_.Do(request); }

  Calls calls;  // before rest_: the fake holds it

 private:
  // Static because it runs while rest_ is still being initialized. It touches nothing but the
  // Calls passed in, which is already constructed at that point thanks to the member order.
  static ctl::Controllers Fakes(Calls& calls) {
    ctl::Controllers c;
    c.KeyvaneController = std::make_shared<FakeKeyvane>(calls);
    return c;
  }

  testfront::RestFront rest_;
};

// The common prefix of the group's request paths. The tests append the rest, such as "/k1/assign"
// or "/list?page_num=2".
const std::string kv_ = "/api/v1/user_radidi/keyvane";

// The start of a 400 parse error of the body parameter name; the decoder's own text follows.
std::string ParseError(std::string_view name) {
  // Builds the complete answer first, so that the envelope and the escaping of the quotes come
  // from Answer and are not spelled out a second time here.
  std::string whole = Answer(400, "parsing " + std::string(name) + " body from \"\" failed, because ");
  // Drops the two characters that close the envelope after the message, leaving a text that ends
  // in "because ", and puts a star where the decoder's wording would go. If the closing part of
  // Answer's text ever changes length, the 2 has to change with it.
  return whole.substr(0, whole.size() - 2) + "*";
}

// The order matters as well as the values, because the list is part of the compared error message.
// The two status lists are not interchangeable: the second has UNLINK in addition, and its order
// differs.
const std::string kPassStatuses = "[INACTIVE ACTIVE PENDING SUSPENDED EXPIRED DISABLED DELETED]";
const std::string kChangeStatuses = "[PENDING ACTIVE INACTIVE EXPIRED DISABLED SUSPENDED UNLINK DELETED]";

// Enumerated values are matched case-sensitively: "active" and "Apple" are refused while "ACTIVE"
// and "apple" pass. An empty query value counts as absent, and the last of a repeated key wins, so
// "status=DELETED&status=" binds nothing. On "/query" just the source is held to a list;
// bundle_status and status take any text. An empty status in the "/status_change" body passes too,
// and the writer then leaves it out.
TEST(KeyvaneBindingsTest, Enumerations) {
  Front front;
  Expect(front, {
      {"GET", kv_ + "/count_by_status?status=active", "", "", 422,
       Answer(606, "status in query should be one of " + kPassStatuses)},
      {"GET", kv_ + "/count_by_status?status=ACTIVE", "", "", 200, "CountKeyvaneByStatus [ACTIVE]"},
      {"GET", kv_ + "/count_by_status?status=DELETED&status=", "", "", 200, "CountKeyvaneByStatus -"},
      {"GET", kv_ + "/count_by_status", "", "", 200, "CountKeyvaneByStatus -"},
      {"GET", kv_ + "/query?source=Apple", "", "", 422, Answer(606, "source in query should be one of [apple google]")},
      {"GET", kv_ + "/query?source=apple&bundle_status=whatever&status=odd", "", "", 200,
       "QueryKeyvane - [whatever] [apple] [odd]"},
      {"GET", kv_ + "/query?source=google&access_token_hash=h1", "", "", 200, "QueryKeyvane [h1] - [google] -"},
      {"POST", kv_ + "/status_change", kJSON, R"({"status":"unlink"})", 422,
       Answer(606, "status in body should be one of " + kChangeStatuses)},
      {"POST", kv_ + "/status_change", kJSON, R"({"status":"UNLINK","wallet_nfc_ids":["w1"]})", 200,
       R"(OnWalletNfcStatusChange {"status":"UNLINK","wallet_nfc_ids":["w1"]})"},
      {"POST", kv_ + "/status_change", kJSON, R"({"status":""})", 200, "OnWalletNfcStatusChange {\"wallet_nfc_ids\":null}"},
      {"POST", kv_ + "/user_change", kJSON, R"({"action":"DEACTIVATE"})", 422,
       Answer(606, "action in body should be one of [PENDING DEACTIVATED ACTIVE DELETE UPDATE CREATE]")},
      {"POST", kv_ + "/user_change", kJSON, R"({"action":"DEACTIVATED","user_id":"u1"})", 200,
       R"(OnKeyvaneUserChange {"action":"DEACTIVATED","user_id":"u1"})"},
  });
}

// Pins the difference between no body, a blank body, null and an empty value. A required text may
// be empty but not missing or null, whereas a required body must be present at all. The error
// codes tell the stages apart: 400 when the body cannot be decoded, 415 for the wrong media type
// and 422 with 602 when something required is missing.
TEST(KeyvaneBindingsTest, RequiredMembersAndBodies) {
  Front front;
  // Several paths here also fit a template, for instance "/assigned" and "/batch_assign" beside
  // "/k1"; the expected call names show that the literal path wins. The path value is unescaped
  // after the route is chosen: "k%2F1" stays one segment and reaches the controller as "k/1".
  Expect(front, {
      // The required inline body: an empty object is an empty user id; the body fails before the path.
      {"PUT", kv_ + "/k1/assign", "", "", 422, Answer(602, "body in body is required")},
      {"PUT", kv_ + "/k1/assign", kJSON, "{}", 200, "AssignKeyvane k1 {}"},
      {"PUT", kv_ + "/k1/assign", kJSON, R"({"user_id":"u1","other":1})", 200,
       R"(AssignKeyvane k1 {"user_id":"u1"})"},
      {"PUT", kv_ + "/k1/assign", kJSON, "not json", 400, ParseError("body")},
      {"PUT", kv_ + "/k1/assign", "Content-Type: text/plain\r\n", "{}", 415,
       Answer(415, "unsupported media type \"text/plain\", only [application/json] are allowed")},
      // Members required by the record, the first missing one named.
      {"POST", kv_ + "/send_invitation", kJSON, R"({"email":"a@b","user_id":"u1"})", 422,
       Answer(602, "keyvane_id in body is required")},
      {"POST", kv_ + "/send_invitation", kJSON, R"({"keyvane_id":null})", 422, Answer(602, "email in body is required")},
      {"POST", kv_ + "/send_invitation", kJSON, R"({"email":"","keyvane_id":"","user_id":""})", 200,
       R"(SendKeyvaneInvitation {"email":"","keyvane_id":"","user_id":""})"},
      {"POST", kv_ + "/send_invitation", "", "", 422, Answer(602, "body in body is required")},
      // The full set of passes: [] is the empty set; a set that names none is refused.
      {"POST", kv_ + "/provision", kJSON, "[]", 200, "ProvisionKeyvane []"},
      {"POST", kv_ + "/provision", kJSON, R"([null,{"unique_id":"k1"}])", 200,
       R"(ProvisionKeyvane [null,{"bundles":null,"unique_id":"k1"}])"},
      {"POST", kv_ + "/provision", "", "", 422, Answer(602, "body in body is required")},
      {"POST", kv_ + "/provision", kJSON, " \n ", 422, Answer(602, "body in body is required")},
      {"POST", kv_ + "/provision", kJSON, "null", 422, Answer(602, "body in body is required")},
      {"POST", kv_ + "/provision", kJSON, "[null]", 422, Answer(602, "body in body is required")},
      {"POST", kv_ + "/provision", kJSON, "{}", 400,
       Answer(400, "parsing body body from \"\" failed, because json: cannot unmarshal object into value of type "
                   "KeyvaneProvisionParam")},
      // Optional bodies: none binds none, blanks are a parse error.
      {"PUT", kv_ + "/batch_assign", "", "", 200, "BatchAssignKeyvane absent"},
      {"PUT", kv_ + "/batch_assign", kJSON, "  ", 400, ParseError("body")},
      {"PUT", kv_ + "/batch_assign", kJSON, R"({"ids":["u1"],"emails":{"u1":"a@b"}})", 200,
       R"(BatchAssignKeyvane {"emails":{"u1":"a@b"},"ids":["u1"]})"},
      {"POST", kv_ + "/status_change", "", "", 200, "OnWalletNfcStatusChange absent"},
      {"POST", kv_ + "/user_change", "", "", 200, "OnKeyvaneUserChange absent"},
      {"POST", kv_ + "/create", "", "", 200, "CreateKeyvane absent"},
      {"POST", kv_ + "/create", kJSON, R"({"count":2})", 200, R"(CreateKeyvane {"count":2})"},
      {"PUT", kv_ + "/k%2F1", "", "", 200, "UpdateKeyvane k/1 absent"},
      {"PUT", kv_ + "/k1", kJSON, "[]", 400, ParseError("body")},
      // Path-only and parameterless operations never fail in binding; a body sent to them is never read.
      {"GET", kv_ + "/k1", "", "", 200, "GetKeyvane k1"},
      {"GET", kv_ + "/user/u1", "", "", 200, "GetUserKeyvane u1"},
      {"GET", kv_ + "/w1/logs", "", "", 200, "ListWalletNfcLogs w1"},
      {"PUT", kv_ + "/k1/unassign", "", "", 200, "UnassignKeyvane k1"},
      {"PUT", kv_ + "/k1/last_activity", kJSON, "not json", 200, "UpdateKeyvaneLastActivity k1"},
      {"GET", kv_ + "/assigned", kJSON, "not json", 200, "CountAssignedKeyvane request"},
      {"GET", kv_ + "/assignable", "", "", 200, "ListAssignableKeyvane"},
      {"POST", kv_ + "/update_keyvane_status", kJSON, "{", 200, "UpdateKeyvaneAPI"},
      // Still a JSON-only operation.
      {"POST", kv_ + "/update_keyvane_status", "Content-Type: text/plain\r\n", "x", 415,
       Answer(415, "unsupported media type \"text/plain\", only [application/json] are allowed")},
  });
}

// A list parameter is split on commas, trimmed, and stripped of empty elements, and the last of a
// repeated key replaces the earlier ones. In "user_ids=u1,u2&user_ids=%20u3%20,,u4" the first
// value is dropped and the second splits into " u3 ", "" and "u4", which gives [u3|u4].
TEST(KeyvaneBindingsTest, ListsAndNumbers) {
  Front front;
  // One answer serves all the ways to name no user: a missing key, an empty value, a value of
  // blanks and commas only, and a last repeat that is empty.
  const std::string uidsRequired = Answer(602, "user_ids in query is required");
  // Numbers are checked for type and size, not for sense: 9223372036854775808 is one above the
  // largest int64 and fails, while a page of -1 and a size of -20 reach the controller. With both
  // numbers malformed, page_num is the one reported, even when page_size comes first in the query.
  // The email is checked for presence, not for form.
  Expect(front, {
      {"GET", kv_ + "/users", "", "", 422, uidsRequired},
      {"GET", kv_ + "/users?user_ids=", "", "", 422, uidsRequired},
      {"GET", kv_ + "/users?user_ids=%20,,%20,", "", "", 422, uidsRequired},
      {"GET", kv_ + "/users?user_ids=u1,u2&user_ids=%20u3%20,,u4", "", "", 200, "GetKeyvanesByUids [u3|u4]"},
      {"GET", kv_ + "/users?user_ids=u1,u2&user_ids=", "", "", 422, uidsRequired},
      {"GET", kv_ + "/search", "", "", 200, "SearchKeyvane - []"},
      {"GET", kv_ + "/search?condition=&user_ids=,a,", "", "", 200, "SearchKeyvane - [a]"},
      {"GET", kv_ + "/assignable_by_email", "", "", 422, Answer(602, "email in query is required")},
      {"GET", kv_ + "/assignable_by_email?email=", "", "", 422, Answer(602, "email in query is required")},
      {"GET", kv_ + "/assignable_by_email?email=not-an-address", "", "", 200,
       "ListAssignableKeyvanesByEmail [not-an-address]"},
      {"GET", kv_ + "/list?page_num=1a", "", "", 422, Answer(601, "page_num in query must be of type int64: \"1a\"")},
      {"GET", kv_ + "/list?page_size=x&page_num=y", "", "", 422,
       Answer(601, "page_num in query must be of type int64: \"y\"")},
      {"GET", kv_ + "/list?page_size=9223372036854775808", "", "", 422,
       Answer(601, "page_size in query must be of type int64: \"9223372036854775808\"")},
      {"GET", kv_ + "/list?page_num=-1&page_size=-20&unassigned=YES", "", "", 200,
       "ListKeyvane alias=- ids=[] page=-1/-20 status=- unassigned=true"},
      {"GET", kv_ + "/list?unassigned=no&status=anything&alias=a&ids=k1,%20k2", "", "", 200,
       "ListKeyvane alias=[a] ids=[k1|k2] page=-/- status=[anything] unassigned=false"},
      {"GET", kv_ + "/list?unassigned=&page_num=", "", "", 200,
       "ListKeyvane alias=- ids=[] page=-/- status=- unassigned=-"},
  });
}

// These bodies follow stricter or looser rules than their neighbours above, so the rules must not
// be merged. An empty status passes on "/status_change" but fails here with 606.
// "/incremental_update" answers a blank body with 602 as "/provision" does, whereas for the
// optional body of "/setting" the same blanks are a parse error.
TEST(KeyvaneBindingsTest, ConsoleBodies) {
  Front front;
  // The device code is a number, yet it is refused with the same 606 wording as the text
  // enumerations. In the cases below 4 is not in the list and fails, while 21 is and passes.
  const std::string actEnum = "device_type in body should be one of [1 2 3 20 21 22 23]";
  // The smallest report that passes: all the texts empty and a listed device code. The answer
  // lists pass_id before keyvane_id although the request has them the other way round, because the
  // record's writer sets the order.
  const std::string activation = R"({"actor_id":"","device_id":"","device_name":"","device_type":21,"keyvane_id":"","pass_id":""})";
  // Presence is what counts for a required member, not its value: "wallet_nfc_ids":[] and
  // "express_mode":false both pass, and leaving either out gives 602. When several members are
  // missing, one is named: the first report lacks actor_id and keyvane_id, and the answer speaks
  // of actor_id.
  Expect(front, {
      // The status enumeration: lower case and, here, the empty text fail.
      {"POST", kv_ + "/handle_wallet_nfc_status_change", kJSON, R"({"status":"unlink","wallet_nfc_ids":[]})", 422,
       Answer(606, "status in body should be one of " + kChangeStatuses)},
      {"POST", kv_ + "/handle_wallet_nfc_status_change", kJSON, R"({"status":"","wallet_nfc_ids":[]})", 422,
       Answer(606, "status in body should be one of " + kChangeStatuses)},
      {"POST", kv_ + "/handle_wallet_nfc_status_change", kJSON, R"({"status":"UNLINK","wallet_nfc_ids":[]})", 200,
       R"(HandleWalletNfcStatusChange {"status":"UNLINK","wallet_nfc_ids":[]})"},
      {"POST", kv_ + "/handle_wallet_nfc_status_change", kJSON, R"({"status":"UNLINK"})", 422,
       Answer(602, "wallet_nfc_ids in body is required")},
      {"POST", kv_ + "/handle_wallet_nfc_status_change", kJSON, "{}", 422, Answer(602, "status in body is required")},
      {"POST", kv_ + "/handle_wallet_nfc_status_change", "", "", 422, Answer(602, "body in body is required")},
      // The activation report: every member required, empty texts count; the device code from its list.
      {"POST", kv_ + "/report_activation", kJSON, R"({"device_id":"","device_name":"","device_type":1,"pass_id":""})",
       422, Answer(602, "actor_id in body is required")},
      {"POST", kv_ + "/report_activation", kJSON,
       R"({"actor_id":"a","device_id":"","device_name":"","device_type":4,"keyvane_id":"","pass_id":""})", 422,
       Answer(606, actEnum)},
      {"POST", kv_ + "/report_activation", kJSON, activation, 200,
       R"(ReportPassActivation {"actor_id":"","device_id":"","device_name":"","device_type":21,"pass_id":"","keyvane_id":""})"},
      {"PUT", kv_ + "/console_pass_transfer", kJSON, "{}", 422, Answer(602, "console_id in body is required")},
      {"PUT", kv_ + "/console_pass_transfer", kJSON, R"({"console_id":""})", 200,
       R"(TransferConsolePasses {"console_id":""})"},
      {"PUT", kv_ + "/setting/express_mode", kJSON, "{}", 422, Answer(602, "express_mode in body is required")},
      {"PUT", kv_ + "/setting/express_mode", kJSON, R"({"express_mode":false})", 200,
       R"(UpdateKeyvaneExpressMode {"express_mode":false})"},
      {"POST", kv_ + "/keys/update", "", "", 422, Answer(602, "body in body is required")},
      {"POST", kv_ + "/keys/update", kJSON, "{}", 200, "UpdateKeyvaneKeys {}"},
      // The bare integer body: none is 0; anything but one integer is a parse error.
      {"POST", kv_ + "/auto_create", kJSON, "5", 200, "AutoCreateWalletNfc 5"},
      {"POST", kv_ + "/auto_create", "", "", 200, "AutoCreateWalletNfc 0"},
      {"POST", kv_ + "/auto_create", kJSON, "\"5\"", 400, ParseError("scalingNum")},
      {"POST", kv_ + "/auto_create", kJSON, "1.5", 400, ParseError("scalingNum")},
      {"POST", kv_ + "/auto_create", kJSON, "{}", 400, ParseError("scalingNum")},
      {"POST", kv_ + "/auto_create", kJSON, "  ", 400, ParseError("scalingNum")},
      // The incremental list: stored as sent, null entries kept.
      {"POST", kv_ + "/incremental_update", kJSON, "[]", 200, "IncrementalKeyvaneUpdateAPI []"},
      {"POST", kv_ + "/incremental_update", kJSON, R"([null,{"unique_id":"k1"},null])", 200,
       R"(IncrementalKeyvaneUpdateAPI [null,{"bundles":null,"unique_id":"k1"},null])"},
      {"POST", kv_ + "/incremental_update", "", "", 422, Answer(602, "body in body is required")},
      {"POST", kv_ + "/incremental_update", kJSON, " \t ", 422, Answer(602, "body in body is required")},
      {"POST", kv_ + "/incremental_update", kJSON, "{}", 400, ParseError("body")},
      {"PUT", kv_ + "/setting", "", "", 200, "UpdateKeyvaneSettings absent"},
      {"PUT", kv_ + "/setting", kJSON, "  ", 400, ParseError("body")},
      {"PUT", kv_ + "/setting", kJSON, R"({"express_mode":true,"service_owner":null})", 200,
       R"(UpdateKeyvaneSettings {"express_mode":true})"},
      // Parameterless: a body is never read.
      {"POST", kv_ + "/check_org_name_change", kJSON, "{", 200, "CheckOrgNameChange"},
      {"DELETE", kv_ + "/clear_all_apple_wallet", "", "", 200, "ClearAllAppleWallet"},
      {"GET", kv_ + "/keys", "", "", 200, "GetKeyvaneKeys"},
  });
}

// A flag with a default never ends in an error in these cases. The words "Yes", "ENABLED" and "t"
// are read as true, and other texts, such as "2", as false. The last repeat decides: "on" then
// "no" is false, "no" then "t" is true.
TEST(KeyvaneBindingsTest, FlagsWithADefault) {
  Front front;
  const std::string init = kv_ + "/init_base_setting_by_cloud";
  // The transfer's text parameters have no default, so an empty console_id stays absent and prints
  // as "-". Repeats follow the same rule as the flag: c1 then c2 binds c2.
  Expect(front, {
      {"POST", init, "", "", 200, "InitBaseSettingByCloud false"},
      {"POST", init + "?force_replace_access_instance_id=", "", "", 200, "InitBaseSettingByCloud false"},
      {"POST", init + "?force_replace_access_instance_id=Yes", "", "", 200, "InitBaseSettingByCloud true"},
      {"POST", init + "?force_replace_access_instance_id=ENABLED", "", "", 200, "InitBaseSettingByCloud true"},
      {"POST", init + "?force_replace_access_instance_id=2", "", "", 200, "InitBaseSettingByCloud false"},
      {"POST", init + "?force_replace_access_instance_id=false", "", "", 200, "InitBaseSettingByCloud false"},
      {"POST", init + "?force_replace_access_instance_id=on&force_replace_access_instance_id=no", "", "", 200,
       "InitBaseSettingByCloud false"},
      {"POST", init + "?force_replace_access_instance_id=no&force_replace_access_instance_id=t", "", "", 200,
       "InitBaseSettingByCloud true"},
      {"POST", kv_ + "/handler_console_transfer", "", "", 200, "HandlerConsoleTransferAPI - - -"},
      {"POST", kv_ + "/handler_console_transfer?console_id=&serialno=s1", "", "", 200,
       "HandlerConsoleTransferAPI - - [s1]"},
      {"POST", kv_ + "/handler_console_transfer?access_instance_id=a&console_id=c1&console_id=c2", "", "", 200,
       "HandlerConsoleTransferAPI [a] [c2] -"},
  });
}

// Without a controller bound, a request that binds meets the default 501;
// one that does not is still refused by its binder.
TEST(KeyvaneBindingsTest, UnboundOperationsBindBeforeTheirDefaultAnswer) {
  // An empty set of controllers leaves the operations on their generated default answers.
  testfront::RestFront front(ctl::Controllers{});
  RawResponse bound = front.Send("GET", kv_ + "/count_by_status?status=ACTIVE");
  EXPECT_EQ(bound.status, 501);
  // The default answer is a JSON string followed by a newline, so the quotes and the line end
  // belong to the expected body.
  EXPECT_EQ(bound.body, "\"operation keyvane.CountKeyvaneByStatus has not yet been implemented\"\n");
  // The same operation with a value outside its list: 422 instead of 501 proves that binding comes
  // before the default answer.
  RawResponse refused = front.Send("GET", kv_ + "/count_by_status?status=active");
  EXPECT_EQ(refused.status, 422);
  // Looks for the error code alone, since the full wording is already compared in the enumeration
  // test.
  EXPECT_NE(refused.body.find("\"code\":606"), std::string::npos) << refused.body;
  // The body has to be "{}" here. Without one the binder would refuse the request with 602 and the
  // default answer would not be reached.
  RawResponse assign = front.Send("PUT", kv_ + "/k1/assign", kJSON, "{}");
  EXPECT_EQ(assign.status, 501);
  EXPECT_EQ(assign.body, "\"operation keyvane.AssignKeyvane has not yet been implemented\"\n");
}

// ---- the privilege check in front of the group

// A remote caller named by its X-Token: the platform resolves the token, the
// user directory answers the scopes; both are loopback peers.
class Directory {
 public:
  // Prepares two callers: tok-all resolves to u-all, who holds the three scopes set below, and
  // tok-view to u-view, who holds just "view:user". A token needs an entry in both places, in the
  // platform's map and in the directory's store, for the check to find its scopes.
  Directory() {
    platform_.Handle([](const testing_support::PeerRequest& r) {
      static const std::map<std::string, std::string> users = {{"/api/users/token/tok-all", "u-all"},
                                                               {"/api/users/token/tok-view", "u-view"}};
      auto it = users.find(r.Path());
      // An unknown token is answered with 404 and an empty object, so it resolves to no user.
      if (it == users.end()) return testing_support::PeerReply::Json(404, "{}");
      return testing_support::PeerReply::Json(200, "{\"unique_id\":\"" + it->second + "\"}");
    });
    {
      // The store belongs to a running peer and is filled under its own mutex. The inner block
      // releases that lock before the client is dialed.
      std::lock_guard<std::mutex> lock(tovel_.Store().mu);
      auto& s = tovel_.Store();
      for (const char* u : {"u-all", "u-view"}) s.identities[u] = {{"user", u}};
      // Scopes are keyed by "user:" plus the user id, whereas the identities are keyed by the bare
      // id. If the group's operations come to name a further scope, it has to be added here, or
      // u-all no longer stands for a caller holding every scope.
      s.scopes["user:u-all"] = {"view:user", "edit:user", "edit:permission:owner"};
      s.scopes["user:u-view"] = {"view:user"};
    }
    client_ = testing_support::DialFakeTovel(tovel_);
  }

  // The privilege check as the API middleware over api's routes.
  std::vector<HandlerMiddleware> Check(const APIPtr& api) {
    // The platform client is pointed at the loopback peer, so tokens are resolved by the map in
    // the constructor.
    auto dorvik = service::dorvik_service::NewDorvikAPI({.baseUrl = platform_.Base()});
    // The check is given the api's context to find the operation, and thereby the scope, that a
    // request is for. It must be the same api that the front serves.
    auto privileges = NewSwaggerPrivilegesMiddleware(
        client_.user, api->Context(), [dorvik]() -> service::dorvik_service::DorvikAPIPtr { return dorvik; });
    // The middleware captures the privileges object by value, so it stays alive with the front
    // after this method returns. The peers it talks to are still owned by this Directory, which
    // must therefore outlive the front.
    return {[privileges](Handler next) { return privileges->Wrap(std::move(next)); }};
  }

 private:
  testing_support::HttpPeer platform_;
  testing_support::FakeTovel tovel_;
  // Declared after tovel_, so it is destroyed first, while the peer it was dialed to still exists.
  testing_support::FakeTovelClient client_;
};

APIPtr FreshAPI() {
  // The failure is reported with EXPECT because a fatal assertion cannot be used in a function
  // that returns a value. The caller gets a null pointer and has to stop on it itself.
  auto api = NewSwaggerAPISpec();
  EXPECT_TRUE(api.has_value()) << api.error().Text();
  return api ? *api : nullptr;
}

// Every operation of the group as the document declares it: method, path
// with its templates filled, and its scope ("" for none).
struct DeclaredOp {
  // The path is used as the request target just as it stands in the document, with no prefix
  // added.
  std::string method, path, id, scope;
};
// Reads the embedded specification instead of a hand-written list, so an operation added to the
// group is covered by the privilege test without any change here; the totals in that test then
// fail until someone has looked at its scope.
std::vector<DeclaredOp> KeyvaneOperations() {
  auto doc = rec::ParseJSON(::spec::restapi::SwaggerJSON);
  EXPECT_TRUE(doc.has_value());
  std::vector<DeclaredOp> out;
  // A document that cannot be parsed yields an empty list, and the caller's totals fail on it as
  // well.
  if (!doc) return out;
  for (const auto& [path, item] : doc->Find("paths")->object()) {
    for (const auto& [method, op] : item.object()) {
      const auto* tags = op.Find("tags");
      // The first tag decides the group. Entries without tags, or with another tag in first place,
      // are passed over.
      if (!tags || tags->array().empty() || tags->array()[0].string_value() != "Keyvane") continue;
      std::string filled;
      for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '{') {
          filled += path[i];
          continue;
        }
        filled += "p1";
        // Moves i onto the closing brace, and the loop's own increment steps past it. In
        // "/{a}/logs" the brace at index 1 adds "p1", i becomes 3, and copying goes on at index 4,
        // which gives "/p1/logs".
        i = path.find('}', i);
      }
      const auto* scope = op.Find("x-scope");
      std::string upper;
      // The document writes its methods in lower case and the request line needs upper case. The
      // cast to unsigned char is there because toupper is undefined for negative values.
      for (char ch : method) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      out.push_back({upper, filled, op.Find("operationId")->string_value(), scope ? scope->string_value() : ""});
    }
  }
  return out;
}

// A remote caller holding every scope is refused each operation that names
// none, before anything is bound, and passes the check of every other one.
TEST(KeyvaneBindingsTest, UnscopedOperationsRefuseRemoteCallers) {
  // Declared before the front, so that it is destroyed after it: the front's privilege check calls
  // the peers that live in here.
  Directory directory;
  APIPtr api = FreshAPI();
  ASSERT_NE(api, nullptr);
  Front front(directory.Check(api), api);
  // A refusal comes with status 200, so the status cannot tell it from a success. The tests
  // compare the whole body instead.
  const std::string refused = R"({"code":"CODE_UNAUTHORIZED","msg":"user has no permission to access this resource"})";
  // The test connects over loopback, so this header is what marks the caller as a remote one.
  const std::string remote = "X-Forwarded-For: 203.0.113.7\r\n";
  std::set<std::string> unscoped;
  int scoped = 0;
  for (const auto& op : KeyvaneOperations()) {
    SCOPED_TRACE(op.method + " " + op.path);
    // The request carries no body, whatever the operation needs. A scoped operation with a
    // required body is therefore turned down later by its binder, which is fine here because the
    // test asks just whether the privilege check let it through.
    RawResponse res = front.Do(Request({op.method, op.path, remote + "X-Token: tok-all\r\n", "", 0, ""}));
    // Cuts trailing newlines. For an empty body, or one of newlines only, find_last_not_of returns
    // npos, and npos + 1 wraps to 0, which gives an empty text.
    const std::string body = res.body.substr(0, res.body.find_last_not_of('\n') + 1);
    // Taken on every turn, so a call made for one operation cannot be counted against the next.
    std::vector<std::string> calls = front.calls.Take();
    if (op.scope.empty()) {
      unscoped.insert(op.id);
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(body, refused);
      // Proves that the refusal came before the controller. The call in the message is read only
      // when the check fails, and then the list has at least one element.
      EXPECT_TRUE(calls.empty()) << calls.front();
    } else {
      ++scoped;
      // Any other answer will do, including a binding error or a default 501, since each of them
      // lies behind the check.
      EXPECT_NE(body, refused);
    }
  }
  for (const char* id : {"GetKeyvaneKeys", "KeyvaneProvision", "KeyvaneStatusChange", "KeyvaneUserChange",
                         "UpdateKeyvaneAPI", "UpdateKeyvaneLastActivity"})
    EXPECT_EQ(unscoped.count(id), 1u) << id;
  // 21 operations without a scope and 23 with one make up the 44. These numbers are meant to
  // change by hand: an operation that loses its scope, or a new one without any, breaks the test
  // and has to be considered.
  EXPECT_EQ(unscoped.size(), 21u);
  EXPECT_EQ(unscoped.size() + scoped, 44u);

  // A caller holding only "view:user" reads the settings, and is refused their change.
  RawResponse read = front.Do(Request({"GET", kv_ + "/setting", remote + "X-Token: tok-view\r\n", "", 0, ""}));
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(front.calls.Take(), std::vector<std::string>{"GetKeyvaneSetting"});
  // The PUT is sent without a body, which the binder accepts for this operation. The refusal can
  // therefore come from the missing scope alone.
  RawResponse change = front.Do(Request({"PUT", kv_ + "/setting", remote + "X-Token: tok-view\r\n", "", 0, ""}));
  EXPECT_EQ(change.body.substr(0, change.body.find_last_not_of('\n') + 1), refused);
  EXPECT_TRUE(front.calls.Take().empty());
}

// ---- what the group's own responders write

struct Answering final : ctl::KeyvaneController {
  // A controller that answers with the real response types, unlike the recording fake. It
  // overrides just the operations whose written form is checked; the base class supplies the rest.
  rt::ResponderPtr CountKeyvaneByStatus(kv::CountKeyvaneByStatusParams p) override {
    models::KeyvaneCountByStatusResponse payload;
    payload.Code = "CODE_SUCCESS";
    // The count depends on whether a status was given, so one override shows both a written number
    // (3) and a zero that the writer leaves out.
    payload.Data = p.Status ? 3 : 0;
    return std::make_unique<kv::CountKeyvaneByStatusOK>(kv::CountKeyvaneByStatusOK().WithPayload(payload));
  }
  rt::ResponderPtr ListKeyvane(kv::ListKeyvaneParams p) override {
    models::KeyvaneListResponse payload;
    payload.Code = "CODE_SUCCESS";
    // The requested page is echoed so that the answer depends on the request: "page_num=2" comes
    // back as "page":2. The bound number is 64 bits wide and the payload's 32, hence the cast.
    payload.Page = static_cast<int32_t>(p.PageNum.value_or(0));
    payload.Total = 7;
    return std::make_unique<kv::ListKeyvaneOK>(kv::ListKeyvaneOK().WithPayload(payload));
  }
  rt::ResponderPtr GetKeyvane(kv::GetKeyvaneByUniqueIDParams) override {
    return std::make_unique<kv::GetKeyvaneByUniqueIDOK>();
  }
  rt::ResponderPtr HandlerConsoleTransferAPI(kv::HandlerConsoleTransferAPIParams) override {
    models::HandlerConsoleTransferResponse payload;
    payload.Code = "CODE_SUCCESS";
    // Makes the data member present but leaves everything in it at its default. The answer then
    // shows which inner members are written anyway: transfer_passes as null, and no site.
    payload.Data.emplace();
    return std::make_unique<kv::HandlerConsoleTransferAPIOK>(kv::HandlerConsoleTransferAPIOK().WithPayload(payload));
  }
};

TEST(KeyvaneBindingsTest, RespondersWriteTheDeclaredAnswers) {
  ctl::Controllers c;
  c.KeyvaneController = std::make_shared<Answering>();
  testfront::RestFront front(std::move(c));
  struct Answered {
    std::string target;
    std::string body;
  };
  const Answered cases[] = {
      // A count of zero is the envelope alone.
      {kv_ + "/count_by_status", R"({"code":"CODE_SUCCESS"})"},
      {kv_ + "/count_by_status?status=ACTIVE", R"({"code":"CODE_SUCCESS","data":3})"},
      // The page members come first, a zero and an empty list are left out.
      {kv_ + "/list?page_num=2", R"({"code":"CODE_SUCCESS","page":2,"total":7})"},
      // No payload: 200 with no body, still JSON.
      {kv_ + "/k1", ""},
      // The moved passes are always written, the site only when set.
      {kv_ + "/handler_console_transfer", R"({"code":"CODE_SUCCESS","data":{"transfer_passes":null}})"},
  };
  for (const auto& [target, body] : cases) {
    SCOPED_TRACE(target);
    // The transfer is the one POST among the cases, so the method is chosen by the end of the
    // target. A further POST case whose target ends differently needs this condition extended.
    RawResponse res = front.Send(target.ends_with("transfer") ? "POST" : "GET", target);
    EXPECT_EQ(res.status, 200);
    // Checked for every case, including the one with no payload, whose empty body is still
    // labelled as JSON.
    EXPECT_EQ(res.Get("Content-Type"), "application/json");
    EXPECT_EQ(res.body.substr(0, res.body.find_last_not_of('\n') + 1), body);
  }
}

}  // namespace keyvane_bindings
}  // namespace server::http::rest
