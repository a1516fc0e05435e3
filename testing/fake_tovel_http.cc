/*
 * Answers the directory's HTTP endpoints from the shared store. The peer hands each request to one
 * dispatcher, which looks for a scripted reply first, then matches the decoded path segments
 * against the known shapes, and otherwise answers 404. Scripts have their own mutex, released
 * before the store's mutex is taken, so the two are not held together. The store's mutex then
 * stays held until the answer is built, so a reply reflects one consistent state.
 */
#include "testing/fake_tovel_http.h"

#include <algorithm>
#include <cstdlib>

#include "lib/records/codec.h"

namespace testing_support {
namespace {

namespace rt = lib::records;
using model::bo::tovel_bo::User;

// Gives -1 for a character that is no hex digit, which lets the decoder leave a malformed escape
// as it stands.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a path segment or query part ("+" is a blank in queries).
std::string Unescape(std::string_view s, bool query) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text: "%2F" becomes "/", while "%2" or "%zz" is copied
    // unchanged.
    if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else if (query && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Keeps empty pieces: "a,,b" gives "a", "", "b", and an empty text gives one empty piece.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // The loop runs one step past the last character so that the final piece, which has no separator
  // after it, is also emitted.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The decoded segments of the raw path ("/a/b%2Fc" gives a, b/c).
std::vector<std::string> Segments(const std::string& path) {
  // The leading "/" is dropped first, or the list would begin with an empty segment. Splitting
  // comes before decoding, so an encoded slash stays inside its segment.
  auto parts = Split(std::string_view(path).substr(path.empty() ? 0 : 1), '/');
  for (auto& p : parts) p = Unescape(p, false);
  return parts;
}

std::map<std::string, std::vector<std::string>> Query(const std::string& target) {
  std::map<std::string, std::vector<std::string>> out;
  size_t q = target.find('?');
  if (q == std::string::npos) return out;
  // Pairs are cut before decoding, so an encoded "&" or "=" stays part of its value. A repeated
  // key collects its values in order: "a=1&a=2" gives a the list 1, 2.
  for (const auto& pair : Split(std::string_view(target).substr(q + 1), '&')) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = Unescape(pair.substr(0, eq), true);
    // A key without "=" counts as present with an empty value.
    out[key].push_back(eq == std::string::npos ? "" : Unescape(pair.substr(eq + 1), true));
  }
  return out;
}

template <class T>
std::string Json(const T& v) {
  rt::JsonWriter w;
  rt::Write(w, v);
  auto text = w.Finish();
  return text ? *text : "null";
}

PeerReply NotFound() { return PeerReply::Text(404, "404 page not found"); }

bool Contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

}  // namespace

FakeTovelHttp::FakeTovelHttp(FakeTovelStore& store) : store_(store) {
  peer_.Handle([this](const PeerRequest& req) { return Serve(req); });
}

void FakeTovelHttp::Script(std::string method, std::string path, PeerReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_[{std::move(method), std::move(path)}] = std::move(reply);
}

void FakeTovelHttp::ClearScripts() {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_.clear();
}

PeerReply FakeTovelHttp::Envelope(int code, std::string msg, std::string data) {
  rt::JsonWriter w;
  w.BeginObject();
  w.Key("code");
  w.Int(code);
  w.Key("msg");
  w.String(msg);
  w.EndObject();
  std::string body = *w.Finish();
  // The data is raw JSON, so it is spliced in as text: the closing brace is cut off and put back
  // after it. {"code":1,"msg":"success"} with data [] becomes
  // {"code":1,"msg":"success","data":[]}.
  if (!data.empty()) body = body.substr(0, body.size() - 1) + ",\"data\":" + data + "}";
  return PeerReply::Json(200, std::move(body));
}

PeerReply FakeTovelHttp::Serve(const PeerRequest& req) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The lookup uses the raw path, so a script for an escaped path must be registered with the
    // same escapes.
    auto it = scripts_.find({req.method, req.Path()});
    if (it != scripts_.end()) return it->second;
  }
  const auto seg = Segments(req.Path());
  // A shape matches only with the same number of segments; "*" accepts whatever stands in its one
  // place.
  const auto is = [&](std::initializer_list<const char*> shape) {
    if (seg.size() != shape.size()) return false;
    size_t i = 0;
    for (const char* s : shape) {
      if (*s != '*' && seg[i] != s) return false;
      ++i;
    }
    return true;
  };
  std::lock_guard<std::mutex> lock(store_.mu);

  // POST /api/v2/user/{id}/assignments/append, body: JSON array of scopes.
  if (req.method == "POST" && is({"api", "v2", "user", "*", "assignments", "append"})) {
    const std::string& id = seg[3];
    std::vector<std::string> scopes;
    auto doc = rt::ParseJSON(req.body);
    // The body is checked before the user, so a malformed one gets 400 even for an unknown id. An
    // unknown user is an HTTP 200 with code 2 in the envelope.
    if (!doc || rt::Read(*doc, scopes, rt::FieldRef{})) return PeerReply::Text(400, "body must be a list of scopes");
    if (!store_.users.count(id)) return Envelope(2, "user not found");
    auto& held = store_.scopes["user:" + id];
    held.insert(scopes.begin(), scopes.end());
    return Envelope(1, "success");
  }
  // DELETE /api/v2/user/{id}/assignment/{scopes joined by ","}
  if (req.method == "DELETE" && is({"api", "v2", "user", "*", "assignment", "*"})) {
    const std::string& id = seg[3];
    if (!store_.users.count(id)) return Envelope(2, "user not found");
    auto& held = store_.scopes["user:" + id];
    // Erasing a scope the user does not hold changes nothing and still counts as success.
    for (const auto& s : Split(seg[5], ',')) held.erase(s);
    return Envelope(1, "success");
  }
  // GET /api/v2/identity/user/{id}/invitation_link: the link, or no data.
  if (req.method == "GET" && is({"api", "v2", "identity", "user", "*", "invitation_link"})) {
    model::bo::tovel_bo::InvitationLinkResponse res;
    res.Code = 1;
    res.CodeS = "SUCCESS";
    res.Msg = "success";
    auto it = store_.invitationLinks.find(seg[4]);
    if (it != store_.invitationLinks.end()) res.Data = it->second;
    return PeerReply::Json(200, Json(res));
  }
  // GET /api/dorvik/manifest: the bare manifest; 404 when there is none.
  if (req.method == "GET" && is({"api", "dorvik", "manifest"})) {
    if (!store_.manifest) return NotFound();
    return PeerReply::Json(200, Json(*store_.manifest));
  }
  // GET /api/v2/users/search: the live users that pass every filter given, by id, one page.
  if (req.method == "GET" && is({"api", "v2", "users", "search"})) {
    auto q = Query(req.target);
    auto first = [&](const char* key) { return q.count(key) ? q[key].front() : std::string(); };
    // An absent key lets every user through. Repeated values of one key are alternatives, while
    // different keys must all be met.
    auto passes = [&](const char* key, const std::string& value) {
      return !q.count(key) || std::find(q[key].begin(), q[key].end(), value) != q[key].end();
    };
    const std::string condition = first("condition");
    const bool onlyAdmin = first("only_admin") == "true";
    model::bo::tovel_bo::Users found;
    for (const auto& [id, u] : store_.users) {
      if (!condition.empty() && !Contains(u.UserName, condition) && !Contains(u.Name, condition) &&
          !Contains(u.GetEmail(), condition))
        continue;
      if (!passes("status", u.UserStatus) || !passes("user_names", u.UserName) || !passes("user_ids", u.UserId))
        continue;
      if (onlyAdmin) {
        model::bo::tovel_bo::Roles roles;
        for (const auto& rid : store_.userRoles[id])
          if (auto r = store_.roles.find(rid); r != store_.roles.end()) roles.push_back(r->second);
        if (!model::bo::tovel_bo::IsOwnerOrSuperAdmin(roles) && !model::bo::tovel_bo::GetByKey(roles, "administrator"))
          continue;
      }
      found.push_back(u);
    }
    // A missing or zero page number means page 1, and without a positive size the whole list is
    // returned.
    long num = std::max(1L, std::atol(first("page_num").c_str()));
    long size = std::atol(first("page_size").c_str());
    if (size > 0) {
      // With 25 users found and size 10, page 3 covers 20 up to 25; a page past the end starts at
      // 25 and is empty.
      size_t from = std::min(found.size(), static_cast<size_t>((num - 1) * size));
      size_t to = std::min(found.size(), from + static_cast<size_t>(size));
      found = model::bo::tovel_bo::Users(found.begin() + from, found.begin() + to);
    }
    return Envelope(1, "success", Json(found));
  }
  return NotFound();
}

}  // namespace testing_support
