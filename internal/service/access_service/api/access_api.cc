/*
 * Turns each access call into one HTTP exchange and its JSON answer into a record, a list or an
 * error. A call builds a request from the shared client, and Checked executes it, decodes the
 * answer into Answer or Bare, and tests both the HTTP status and the envelope. Data, Done and
 * Visitors then shape that outcome into the call's return type. GetPavixStatus, PushNotification
 * and SendEmail go round Checked, since they do not judge the status or the envelope. The client
 * and the logger are the only shared state, both set up in the constructor.
 */
#include "internal/service/access_service/api/access_api.h"

#include <utility>

#include "internal/model/bo/json_fields.h"
#include "lib/format.h"
#include "lib/log/logger.h"
#include "lib/restclient/client.h"
#include "wrapper/prop/prop.h"

namespace service::access_service::api {
namespace {

namespace rc = lib::restclient;
namespace rt = lib::records;
using model::bo::fields::Member;

// An answer: the envelope and its data.
template <class T>
struct Answer {
  // Read from the same JSON object as the data, so the envelope's fields sit beside "data" and not
  // in an object of their own.
  access_bo::BaseResponse Base;
  std::optional<T> Data;  // "data"

  // The envelope is read first, and an error there ends the decoding before "data" is looked at.
  lib::Error ReadJSON(const rt::JsonValue& v, const rt::FieldRef& where) {
    if (auto err = Base.ReadJSON(v, where)) return err;
    return Member(v, "Answer", "data", Data);
  }
  // Writes the envelope alone; Data is left out even when it is set.
  void WriteJSON(rt::JsonWriter& w) const { Base.WriteJSON(w); }
  // Checked reads the envelope through this accessor, so any type used as its answer must offer
  // it.
  const access_bo::BaseResponse& base() const { return Base; }
};

// The answer of a call without data.
struct Bare {
  // Members outside the envelope are not read here, so a "data" the application sends anyway is
  // ignored.
  access_bo::BaseResponse Base;
  lib::Error ReadJSON(const rt::JsonValue& v, const rt::FieldRef& where) { return Base.ReadJSON(v, where); }
  void WriteJSON(rt::JsonWriter& w) const { Base.WriteJSON(w); }
  const access_bo::BaseResponse& base() const { return Base; }
};

// A list sent as one JSON array.
template <class T>
struct ListBody {
  // Holds its own copy of the list, so the request body does not depend on the caller's vector.
  std::vector<T> Items;
  lib::Error ReadJSON(const rt::JsonValue& v, const rt::FieldRef& where) { return rt::Read(v, Items, where); }
  void WriteJSON(rt::JsonWriter& w) const { rt::Write(w, Items); }
};

// The answer text as a warning shows it: the envelope without its data, which
// may carry salts and keys; other texts as they came.
std::string LoggedBody(const std::string& body) {
  auto doc = rt::ParseJSON(body);
  // Text that is not JSON, is not an object or has no "data" is returned untouched. Otherwise
  // {"code":5,"msg":"x","data":{}} becomes {"code":5,"msg":"x"}.
  if (!doc || !doc->is_object() || !doc->Find("data")) return body;
  rt::JsonValue::Object kept;
  // Copies the other members in their order; the text is then written anew from them, so its
  // spacing can differ from what was received.
  for (const auto& m : doc->object())
    if (m.first != "data") kept.push_back(m);
  return rt::JsonValue::MakeObject(std::move(kept)).Dump();
}

// The texts of one checked call. With the probe's path they follow it.
struct Texts {
  // These are format strings whose placeholders must match the arguments Checked passes: here the
  // error, or the path and then the error for the probe. A new set of texts has to keep that
  // order.
  const char* exec_warning;   // the error
  const char* check_warning;  // the status and the body
  const char* check_error;    // the status
  // Visitors word a failed check with the envelope, as warning and error alike.
  const char* envelope_text = nullptr;
};

// Every call starts a new request with client_->R(), so bodies, parameters and contexts belong to
// one call while address, time-out and headers come from the client.
class AccessAPIImpl final : public AccessAPI {
 public:
  // Uses BaseURL as given. The request paths begin with "/", so whoever fills the options directly
  // should leave no slash at the end; only AccessAPIOptionsFromProps trims it.
  explicit AccessAPIImpl(AccessAPIOptions options) : client_(rc::New()), log_(lib::log::NewForSubModule("api-client/access")) {
    client_->SetTransport(rc::NewPlainTransport())
        .SetHostURL(options.BaseURL)
        .SetTimeout(options.Timeout)
        .SetHeader(rc::hdrUserAgentKey, "user-assets");
  }

  lib::Error CancelFingerprintRegistration(const lib::Context&, const std::string& deviceMac,
                                           const std::string& sessionId) override {
    static constexpr Texts t{"failed to cancel fingerprint registration: %v",
                             "failed in CancelFingerprintRegistration: Code:%d,Body:%s",
                             "cancel fingerprint registration failed http code: %d"};
    // Shares the request type with RegisterFingerprint; the user and the fingerprint id are not
    // set here and keep their defaults.
    access_bo::RegisterFingerprintRequest body{.DeviceMac = deviceMac, .SessionId = sessionId};
    return Done(Checked<Bare>(client_->R().SetBody(body), "POST", "/api/v2/identity/fingerprint/quit", t));
  }

  lib::Error CollectError(const lib::Context&, const std::vector<access_bo::ErrorEvent>& events) override {
    // Uses the same texts as ReportMigratedCompleted, so a log line from either call reads alike
    // and does not tell which one failed.
    return Done(Checked<Bare>(client_->R().SetBody(ListBody<access_bo::ErrorEvent>{events}), "POST",
                              "/api/v2/analytics/collect_error", ReportTexts()));
  }

  lib::Result<std::optional<access_bo::FaceMigrationInfo>> GetFaceMigrationData(const lib::Context&) override {
    static constexpr Texts t{"failed to get face migartionData: %v",
                             "failed in GetFaceMigrationData: Code:%d,Body:%s",
                             "get face migartion data failed http code: %d"};
    return Data(Checked<Answer<access_bo::FaceMigrationInfo>>(
        client_->R(), "GET", "/api/v2/face/migration_info_for_user_radidi", t));
  }

  lib::Result<spec::models::FaceSettings> GetFaceSettings(const lib::Context& ctx) override {
    static constexpr Texts t{"failed to get face settings: %v", "failed in GetFaceSettings: Code:%d,Body:%s",
                             "get face settings failed http code: %d"};
    // Passing the context on is what lets the caller end this exchange before the time-out.
    auto answer =
        Checked<Answer<spec::models::FaceSettings>>(client_->R().SetContext(ctx), "GET", "/api/v2/face/settings", t);
    if (!answer) return lib::Fail(answer.error());
    // The return type has no room for "no record", so missing data must become an error here,
    // unlike in the import calls.
    if (!answer->Data) return lib::Fail(lib::NewError("face settings data is nil"));
    return std::move(*answer->Data);
  }

  lib::Result<std::optional<access_bo::PavixStatus>> GetPavixStatus(const lib::Context&) override {
    Answer<access_bo::PavixStatus> answer;
    // Executes directly, without Checked: neither the status nor the envelope code is looked at,
    // and a refusal without data comes back as an empty optional, not as an error.
    rc::Outcome o = client_->R().SetResult(&answer).Execute("GET", "/api/v2/agent_proxy/pavix/status");
    if (o.err) {
      log_->Warnf("failed to update access permissions: %v", o.err);
      return lib::Fail(o.err);
    }
    return std::move(answer.Data);
  }

  lib::Result<std::optional<access_bo::CredentialMigrationData>> ListCredentialMigrationData(
      const lib::Context&) override {
    static constexpr Texts t{"failed to get credential migartionData: %v",
                             "failed in ListCredentialMigrationData: Code:%d,Body:%s",
                             "get credential migartion data failed http code: %d"};
    return Data(Checked<Answer<access_bo::CredentialMigrationData>>(
        client_->R(), "GET", "/api/v2/credential/migration_info_for_user_radidi", t));
  }

  lib::Result<std::optional<access_bo::NfcMigrationData>> ListNfcMigrationData(const lib::Context&) override {
    static constexpr Texts t{"failed to get nfc migartionData: %v", "failed in ListNfcMigrationData: Code:%d,Body:%s",
                             "get nfc migartion data failed http code: %d"};
    return Data(Checked<Answer<access_bo::NfcMigrationData>>(client_->R(), "GET",
                                                             "/api/v2/nfcs/migration_info_for_user_radidi", t));
  }

  lib::Result<std::optional<access_bo::PinCodeMigrationData>> ListPinCodeMigrationData(const lib::Context&) override {
    static constexpr Texts t{"failed to get pincode migartionData: %v",
                             "failed in ListPinCodeMigrationData: Code:%d,Body:%s",
                             "get pincode migartion data failed http code: %d"};
    return Data(Checked<Answer<access_bo::PinCodeMigrationData>>(
        client_->R(), "GET", "/api/v2/pin_codes/migration_info_for_user_radidi", t));
  }

  lib::Result<std::optional<access_bo::UserBtMigrationData>> ListUserBtMigrationData(const lib::Context&) override {
    static constexpr Texts t{"failed to get user_bt migartionData: %v",
                             "failed in ListUserBtMigrationData: Code:%d,Body:%s",
                             "get user_bt migartion data failed http code: %d"};
    return Data(Checked<Answer<access_bo::UserBtMigrationData>>(
        client_->R(), "GET", "/api/v2/user_bt/migration_info_for_user_radidi", t));
  }

  lib::Result<std::vector<access_bo::VisitorInfo>> ListVisitors(const lib::Context&,
                                                                const std::vector<std::string>& uniqueIds) override {
    // The two check texts may be null because envelope_text is set: Checked returns from that
    // branch before it would use them.
    static constexpr Texts t{"failed to list visitors: %v", nullptr, nullptr,
                             "list visitors failed: http=%d code=%d codeS=%s msg=%s"};
    // The ids are logged once the exchange has gone through but before the answer is judged, so
    // they also appear for a refused request, and not for a failed transport.
    auto list = Visitors(client_->R().SetBody(ListBody<std::string>{uniqueIds}), "/api/v2/visitors/list", t,
                         [&] { log_->Infof("list visitors ids: %v", uniqueIds); });
    if (list) log_->Infof("list visitors: %d", list->size());
    return list;
  }

  lib::Result<std::optional<access_bo::WalletNfcMigrationData>> ListWalletNfcMigrationData(
      const lib::Context&) override {
    static constexpr Texts t{"failed to get walletNfc migartionData: %v",
                             "failed in ListWalletNfcMigrationData: Code:%d,Body:%s",
                             "get walletNfc migartion data failed http code: %d"};
    return Data(Checked<Answer<access_bo::WalletNfcMigrationData>>(
        client_->R(), "GET", "/api/v2/wallet_nfc/migration_info_for_user_radidi", t));
  }

  lib::Error LocateDevice(const lib::Context&, const std::string& deviceMac) override {
    static constexpr Texts t{"failed to locate device: %v", "failed in LocateDevice: Code:%d,Body:%s",
                             "locate device failed http code: %d"};
    // The placeholder name in the path must equal the key given to SetPathParams.
    return Done(Checked<Bare>(client_->R().SetPathParams({{"deviceMac", deviceMac}}), "PUT",
                              "/api/identity/device/{deviceMac}/locate", t));
  }

  // The path is tested before a request is made: "/api/v2/nfcs" goes on, while "nfcs", "//nfcs"
  // and "/nfcs?a=1" return an error without any exchange.
  lib::Result<bool> MigrationAPIExist(const lib::Context&, const std::string& path) override {
    static constexpr Texts t{"failed to check api exist %s: %v", "failed in Check API %s Exist: Code:%d,Body:%s",
                             "check api %s exist failed http code: %d"};
    // The probe names one of the import paths; anything else could reach
    // another host or carry its own query.
    if (!path.starts_with("/") || path.starts_with("//") || path.find_first_of("?#") != std::string::npos)
      return lib::Fail(lib::Errorf("check api exist: %q is not an import path", path));
    // The path is passed twice: as the address to call and as the first argument of every text.
    auto answer = Checked<Bare>(client_->R().SetQueryParam("dry_run", "true"), "GET", path, t, &path);
    if (!answer) return lib::Fail(answer.error());
    // Success is the only value returned; a path that does not answer well gives an error, not a
    // plain false.
    return true;
  }

  lib::Error PushNotification(const lib::Context&, const device_bo::PushNotificationParam& params) override {
    return Unchecked(client_->R().SetBody(params), "/api/identity/notification/push",
                     "failed to push notification: %v");
  }

  lib::Error RegisterFingerprint(const lib::Context&, const std::string& deviceMac, const std::string& sessionId,
                                 const std::string& userId, int64_t fpId) override {
    static constexpr Texts t{"failed to register fingerprint: %v", "failed in RegisterFingerprint: Code:%d,Body:%s",
                             "register fingerprint failed http code: %d"};
    // Designated initialisers must follow the order of the struct's members, which is why
    // SessionId stands last here though it is the second string parameter.
    access_bo::RegisterFingerprintRequest body{
        .DeviceMac = deviceMac, .UserId = userId, .FpId = fpId, .SessionId = sessionId};
    return Done(Checked<Bare>(client_->R().SetBody(body), "POST", "/api/v2/identity/fingerprint/register", t));
  }

  lib::Error ReportMigratedCompleted(const lib::Context&, const std::string& type) override {
    return Done(Checked<Bare>(client_->R().SetPathParams({{"type", type}}), "POST",
                              "/api/v2/user-asset/migrate/{type}/completed", ReportTexts()));
  }

  lib::Result<std::vector<access_bo::VisitorInfo>> SearchVisitors(const lib::Context&, const std::string& condition,
                                                                  int64_t pageSize, int64_t pageNumber) override {
    static constexpr Texts t{"failed to search visitors: %v", nullptr, nullptr,
                             "search visitors failed: http=%d code=%d codeS=%s msg=%s"};
    rc::Request req = client_->R();
    // The search terms travel in the query although the method is POST. Page size 20 and page
    // number 3 give page=3 and page_size=20.
    req.SetQueryParam("condition", condition)
        .SetQueryParam("page", std::to_string(pageNumber))
        .SetQueryParam("page_size", std::to_string(pageSize));
    // The empty callback logs nothing after the exchange; ListVisitors uses that place for its
    // ids.
    return Visitors(std::move(req), "/api/v2/visitors/search", t, [] {});
  }

  lib::Error SendEmail(const lib::Context&, const device_bo::SendEmailParam& params) override {
    return Unchecked(client_->R().SetBody(params), "/api/identity/email/send", "failed to send email: %v");
  }

 private:
  static const Texts& ReportTexts() {
    static constexpr Texts t{"failed to ReportToAccess: %v", "failed in ReportToAccess: Code:%d,Body:%s",
                             "ReportToAccess failed http code: %d"};
    return t;
  }

  // Executes the request into a fresh answer and applies the success rule.
  // `path_arg`, when given, comes first in every text.
  template <class A>
  lib::Result<A> Checked(rc::Request req, const char* method, const std::string& path, const Texts& t,
                         const std::string* path_arg = nullptr, const std::function<void()>& exchanged = {}) {
    // A new answer for each call: if nothing is decoded into it, the envelope keeps its defaults
    // and holds nothing from an earlier call.
    A answer;
    rc::Outcome o = req.SetResult(&answer).Execute(method, path);
    // Covers transport and decoding failures alike. It comes first because the answer may be
    // incomplete then, and the error is returned as it is, so callers can still inspect it.
    if (o.err) {
      if (path_arg)
        log_->Warnf(t.exec_warning, *path_arg, o.err);
      else
        log_->Warnf(t.exec_warning, o.err);
      return lib::Fail(o.err);
    }
    if (exchanged) exchanged();
    // Without a response the status is 0, which lies outside 200 to 299 and so fails the check
    // below.
    const int status = o.resp ? o.resp->StatusCode() : 0;
    // Both conditions must hold: status 200 with a failing envelope is an error, and so is status
    // 500 with a successful one.
    if (status >= 200 && status <= 299 && answer.base().IsSuccess()) return answer;
    if (t.envelope_text) {
      const auto& b = answer.base();
      // With status 200, code 7, codeS "DENIED" and msg "no access", the list call gives "list
      // visitors failed: http=200 code=7 codeS=DENIED msg=no access".
      std::string text = lib::Sprintf(t.envelope_text, status, b.Code, b.CodeS, b.Msg);
      // The finished text goes in as an argument, not as the format, because a "%" in the
      // application's message would otherwise be read as a placeholder.
      log_->Warnf("%s", text);
      return lib::Fail(lib::NewError(std::move(text)));
    }
    // The body goes to the log only, cut down by LoggedBody; the returned error carries just the
    // status, as in "get face settings failed http code: 503".
    const std::string body = o.resp ? LoggedBody(o.resp->Body()) : std::string();
    if (path_arg) {
      log_->Warnf(t.check_warning, *path_arg, status, body);
      return lib::Fail(lib::Errorf(t.check_error, *path_arg, status));
    }
    log_->Warnf(t.check_warning, status, body);
    return lib::Fail(lib::Errorf(t.check_error, status));
  }

  // Unwraps a checked answer. Missing data stays a success with an empty optional, so callers must
  // test the result first and the optional second.
  template <class T>
  static lib::Result<std::optional<T>> Data(lib::Result<Answer<T>> answer) {
    if (!answer) return lib::Fail(answer.error());
    return std::move(answer->Data);
  }

  // Drops the answer and keeps the outcome: a default lib::Error stands for success.
  template <class A>
  static lib::Error Done(const lib::Result<A>& answer) {
    return answer ? lib::Error() : answer.error();
  }

  // Common path of both visitor calls. Missing data becomes an empty list, so callers cannot tell
  // it from a search that found nobody.
  lib::Result<std::vector<access_bo::VisitorInfo>> Visitors(rc::Request req, const char* path, const Texts& t,
                                                            const std::function<void()>& exchanged) {
    auto answer =
        Checked<Answer<std::vector<access_bo::VisitorInfo>>>(std::move(req), "POST", path, t, nullptr, exchanged);
    if (!answer) return lib::Fail(answer.error());
    return std::move(answer->Data).value_or(std::vector<access_bo::VisitorInfo>{});
  }

  // Any answer counts; only a failed exchange is an error.
  lib::Error Unchecked(rc::Request req, const char* path, const char* exec_warning) {
    // No result object is set, so the answer is not decoded into anything, and a status such as
    // 500 still counts as delivered.
    rc::Outcome o = req.Execute("POST", path);
    if (o.err) log_->Warnf(exec_warning, o.err);
    return o.err;
  }

  // Configured in the constructor and afterwards used just to start requests; a setting changed
  // later would affect all calls.
  rc::ClientPtr client_;
  lib::log::LoggerPtr log_;
};

}  // namespace

// An empty property leaves the default address in place. Trimming runs after that choice and so
// applies to both, removing repeated slashes too: "base//" becomes "base".
AccessAPIOptions AccessAPIOptionsFromProps(const wrapper::prop::Props& props) {
  AccessAPIOptions options;
  std::string base = props.GetString(wrapper::prop::keys::kAccessApi);
  if (!base.empty()) options.BaseURL = std::move(base);
  while (options.BaseURL.ends_with('/')) options.BaseURL.pop_back();
  return options;
}

AccessAPIPtr NewAccessAPI(const wrapper::prop::Props& props) { return NewAccessAPI(AccessAPIOptionsFromProps(props)); }

// Takes the options as they are, without trimming; the overload for properties ends here as well.
AccessAPIPtr NewAccessAPI(AccessAPIOptions options) { return std::make_shared<AccessAPIImpl>(std::move(options)); }

}  // namespace service::access_service::api
