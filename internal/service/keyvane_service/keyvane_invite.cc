// The invitation that follows an assignment or an administrator's resend:
// the e-mail with the holder's invitation link, and the push notice to the
// mobile application. The identity service picks the road; this file builds
// what it sends. Addresses are only logged masked.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <map>
#include <optional>
#include <utility>

#include "internal/model/bo/device_bo/device_bo.h"
#include "internal/model/bo/tovel_bo/tovel_bo.h"
#include "internal/pkg/helper/helper.h"
#include "internal/service/host_service/host_service.h"
#include "internal/service/identity_service/identity_service.h"
#include "internal/service/keyvane_service/keyvane_service_impl.h"
#include "internal/service/user_service/user_service.h"
#include "lib/ascii.h"
#include "lib/json_text.h"
#include "lib/records/json.h"

namespace service::keyvane_service {

namespace kbo = model::bo::keyvane_bo;
namespace device_bo = model::bo::device_bo;
using lib::records::JsonValue;

namespace {

// Sends an invitation in a fixed order: the pass is loaded and its holder compared with the
// request, then the e-mail is built and sent, and then, where brellin() is false, the push is
// queued. The e-mail needs the user, the link and the host name, fetched one after another, and
// the first failure ends the work before anything is mailed. The link gets its new parameters by
// splitting its query into a map of names and values, changing the map and encoding it again.
constexpr char kInviteTitle[] = "Activate Your Keyvane";
constexpr char kInviteBody[] = "You have been assigned a Keyvane.";
constexpr char kInviteEventType[] = "door_access.apple_pass";

// Gives -1 for a byte that is no hex digit, which keeps a failure apart from the valid value 0.
// For 'b' the result is 1 + 10 = 11.
int InviteHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query name or value decoded ("+" is a space); none for a bad escape.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  // Decoding never makes the text longer, so the input size is enough room.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // An escape needs two bytes after the percent sign. "%4" has size 2 and 0 + 2 >= 2, so it is
      // refused, while "%41" passes and becomes 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = InviteHexDigit(s[i + 1]), lo = InviteHexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own step moves past the percent sign.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The URL query form: unreserved bytes as they are, a space as "+", every
// other byte as %XX.
void AppendQueryEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The bytes are taken as unsigned because a signed char above 127 would be negative and index
  // outside kHex. The byte 0xC3 gives the indexes 12 and 3, hence "%C3".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      // A real plus sign falls to the last branch and becomes "%2B", so a reader of the query does
      // not take it for a space.
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

// Pairs whose escapes are bad, or that hold ';', are dropped.
std::map<std::string, std::vector<std::string>> ParseQueryPairs(std::string_view q) {
  std::map<std::string, std::vector<std::string>> out;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    // For the last pair amp is npos and substr takes the whole rest; the next line then empties q,
    // which ends the loop.
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    // The split is at the first '=', so "a=b=c" gives the value "b=c". A pair without '=' is all
    // name with an empty value, and comes out of the encoder as "name=".
    auto name = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) continue;
    // Repeated names collect their values. "a=1&b=2&a=3" is held as a with 1 and 3 and b with 2,
    // and is later written as "a=1&a=3&b=2".
    out[std::move(*name)].push_back(std::move(*value));
  }
  return out;
}

// Names in ascending byte order, each name's values in their order.
std::string EncodeQueryPairs(const std::map<std::string, std::vector<std::string>>& pairs) {
  std::string out;
  for (const auto& [name, values] : pairs)
    for (const auto& v : values) {
      // Empty text means that no pair is written yet. This holds even for an empty name, since
      // each pair writes at least its '='.
      if (!out.empty()) out.push_back('&');
      AppendQueryEscaped(out, name);
      out.push_back('=');
      AppendQueryEscaped(out, v);
    }
  return out;
}

// The parameter of the log lines: never the address.
std::string InvitationLogText(const kbo::SendInvitationParam& p, bool indented) {
  if (indented)
    return "{\n  \"user_id\": " + lib::JsonQuote(p.UserId) + ",\n  \"keyvane_id\": " + lib::JsonQuote(p.KeyvaneId) +
           "\n}";
  return "{\"user_id\":" + lib::JsonQuote(p.UserId) + ",\"keyvane_id\":" + lib::JsonQuote(p.KeyvaneId) + "}";
}

}  // namespace

// The query "desktop=1&uid=7" for the user 42 becomes "src=kv&uid=7&uid=42": a uid already in the
// link stays and the new one follows it.
std::string KeyvaneServiceImpl::alterInvitationLink(const std::string& link, const std::string& userId) {
  auto parsed = boost::urls::parse_uri_reference(link);
  // A link that cannot be parsed is returned as it came, so the e-mail still goes out, but without
  // uid and src.
  if (!parsed) {
    l->Warnf("Parse invitationLink failed:%v", parsed.error().message());
    return link;
  }
  // The parse result only points into the given text; this copy owns its characters and can be
  // edited.
  boost::urls::url u(*parsed);
  // The query is split while still encoded. Decoding first would turn an escaped '&' inside a
  // value into a separator.
  auto pairs = ParseQueryPairs(std::string_view(u.encoded_query().data(), u.encoded_query().size()));
  pairs.erase("desktop");
  pairs["uid"].push_back(userId);
  pairs["src"].push_back("kv");
  u.set_encoded_query(EncodeQueryPairs(pairs));
  // The buffer is a view into u, which ends with this call, so the text is copied out.
  return std::string(u.buffer());
}

lib::Error KeyvaneServiceImpl::sendApplePassAssignEmail(const lib::Context& ctx,
                                                        const kbo::SendInvitationParam& param) {
  l->Debugf("sendApplePassAssignEmail start, param: %v", InvitationLogText(param, false));
  auto user = d_.userService->GetUserInfo(ctx, param.UserId);
  if (!user) {
    l->Warnf("GetUserInfo failed:%v", user.error());
    return user.error();
  }
  // The outer result tells of a failed lookup, the inner pointer of a user who does not exist.
  // Both must be checked before FirstName is read below.
  if (!*user) {
    l->Warnf("User not found:%v", param.UserId);
    return lib::NewError("user not found");
  }
  auto invitation = d_.identityService->GetInvitationLink(ctx, param.UserId);
  if (!invitation) {
    l->Warnf("GetInvitationLink failed:%v", invitation.error());
    return invitation.error();
  }
  // This must come before the link is altered: an empty text parses as a valid relative reference
  // and would come back as a bare query, no longer empty.
  if (invitation->Link.empty()) {
    l->Warnf("empty invitationLink");
    return lib::NewError("empty invitationLink");
  }
  const std::string link = alterInvitationLink(invitation->Link, param.UserId);
  auto site = d_.host->GetHostname(ctx);
  if (!site) {
    l->Warnf("GetHostname failed:%v", site.error());
    return site.error();
  }
  JsonValue args = JsonValue::MakeObject();
  args.Set("FirstName", JsonValue::String((*user)->FirstName));
  args.Set("SiteName", JsonValue::String(*site));
  args.Set("ActivateLink", JsonValue::String(link));
  // The argument is left out altogether when there is no code, so the template is never given an
  // empty one.
  if (!invitation->Code.empty()) args.Set("VerificationCode", JsonValue::String(invitation->Code));
  device_bo::SendEmailParam email;
  // The address comes from the caller's parameter and not from the user record loaded above.
  email.Email = param.Email;
  email.Template = "activate_keyvane";
  email.Args = std::move(args);
  l->Debugf("sendEmail param: %v", InvitationLogText(param, true));
  if (auto err = d_.identityService->SendEmail(ctx, email)) {
    l->Warnf("SendEmail By identity service failed: %v", err);
    return err;
  }
  return {};
}

lib::Error KeyvaneServiceImpl::pushApplePassAssignNotification(const lib::Context& ctx,
                                                               const std::vector<std::string>& userIds) {
  l->Debugf("pushApplePassAssignNotification start, userIds: %v", userIds);
  device_bo::PushNotificationParam push;
  push.EventType = kInviteEventType;
  push.UserIds = userIds;
  // The two forms differ in shape: here the texts travel nested in EventParams, below they are
  // fields of the notification itself, together with the hash of the console.
  if (brellin()) {
    JsonValue attributes = JsonValue::MakeObject();
    attributes.Set("click_action", JsonValue::String("assign"));
    attributes.Set("collapse_key", JsonValue::String(""));
    attributes.Set("payload", JsonValue::String(""));
    JsonValue params = JsonValue::MakeObject();
    params.Set("title", JsonValue::String(kInviteTitle));
    params.Set("body", JsonValue::String(kInviteBody));
    params.Set("content_available", JsonValue::Bool(false));
    params.Set("attributes", std::move(attributes));
    push.EventParams = std::move(params);
    if (auto err = d_.identityService->PushNotification(ctx, push)) {
      l->Warnf("PushNotification By identity service failed: %v", err);
      return err;
    }
    return {};
  }
  // The cloud addresses the console by the hash of its upper-cased serial.
  push.MacHash = pkg::helper::Sha256(lib::UpperAscii(d_.host->GetHardWareSerialNo(ctx)));
  push.Title = kInviteTitle;
  push.Body = kInviteBody;
  push.ClickAction = "assign";
  push.Source = "access";
  if (auto err = d_.identityService->PushNotification(ctx, push)) {
    l->Warnf("PushNotification By standard cloud service failed: %v", err);
    return err;
  }
  return {};
}

lib::Error KeyvaneServiceImpl::SendKeyvaneInvitation(const lib::Context& ctx,
                                                     const spec::models::SendKeyvaneInvitationRequest& req) {
  // Absent fields are read as empty text, so the lookup and the comparison below work on plain
  // strings.
  const std::string userId = req.UserID.value_or("");
  const std::string passId = req.KeyvaneID.value_or("");
  const std::string address = req.Email.value_or("");
  const std::string masked = pkg::helper::MaskPii(address);
  l->Infof("[SendKeyvaneInvitation] Starting invitation process for user: %v, keyvane: %v, email: %v", userId, passId,
           masked);
  l->Debugf("[SendKeyvaneInvitation] Getting keyvane details for ID: %v", passId);
  auto pass = GetKeyvane(ctx, passId);
  if (!pass) {
    l->Warnf("[SendKeyvaneInvitation] failed to get keyvane: %v", pass.error());
    return pass.error();
  }
  l->Debugf("[SendKeyvaneInvitation] Keyvane found - UserId: %v, Requested UserId: %v", pass->UserId, userId);
  // Checked before anything is sent, so a user who does not hold this pass gets no invitation for
  // it.
  if (pass->UserId != userId) {
    l->Warnf("[SendKeyvaneInvitation] User mismatch - Keyvane belongs to user: %v, but request is for user: %v",
             pass->UserId, userId);
    return lib::NewError("user has not assigned the related keyvane");
  }
  l->Infof("[SendKeyvaneInvitation] Sending invitation email to user: %v, email: %v", userId, masked);
  // The braces fill the parameter by position. All three are strings, so the compiler would not
  // notice a changed order.
  if (auto err = sendApplePassAssignEmail(ctx, {userId, address, passId})) {
    l->Warnf("[SendKeyvaneInvitation] failed to send email to user: %v, error: %v", userId, err);
    return err;
  }
  if (!brellin())
    queue([this, userId] {
      lib::IgnoreError(pushApplePassAssignNotification(lib::Context(), {userId}), "the push logs its failure");
    });
  l->Infof("[SendKeyvaneInvitation] Successfully sent invitation email to user: %v, email: %v", userId, masked);
  return {};
}

}  // namespace service::keyvane_service
