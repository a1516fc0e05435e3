/*
 * Plays a user directory over JSON-RPC, backed by an in-memory store that tests can fill. Install
 * wraps each entry of the method table in a handler that reads the params by position, runs the
 * entry on the store and sends back its result or error. Log publishing and event subscriptions
 * have handlers of their own, and PushEvent sends to whoever is subscribed. Two locks divide the
 * state: store_.mu covers the directory data, mu_ the published logs, the subscribers and the HTTP
 * side. Replies are written with neither held.
 */
#include "testing/fake_tovel.h"

#include <functional>
#include <optional>

#include "lib/records/codec.h"
#include "lib/version/version.h"

namespace testing_support {

namespace {

namespace jr = lib::jsonrpc;
namespace rt = lib::records;
namespace bo = model::bo::tovel_bo;

using Store = FakeTovelStore;

// The params of one call, read by position.
class Params {
 public:
  // Empty, unreadable or non-array params leave the list empty, so each later Get yields a default
  // value instead of failing.
  explicit Params(const std::string& raw) {
    if (raw.empty()) return;
    auto v = rt::ParseJSON(raw);
    if (v && v->is_array()) items_ = v->array();
  }
  // A position past the end gives T{}: with ["a","b"], Str(2) is "". Methods therefore need no
  // check on the number of params.
  template <class T>
  T Get(size_t i) const {
    T out{};
    if (i < items_.size()) lib::IgnoreError(rt::Read(items_[i], out, rt::FieldRef{}), "a bad param reads as zero");
    return out;
  }
  std::string Str(size_t i) const { return Get<std::string>(i); }

 private:
  rt::JsonValue::Array items_;
};

template <class T>
std::string JSON(const T& v) {
  rt::JsonWriter w;
  rt::Write(w, v);
  auto text = w.Finish();
  return text ? *text : "null";
}

// What a method answers: a raw result, or an error.
struct Answer {
  // Stays "null" for methods that succeed with nothing to return. Once error is set, the result is
  // not sent.
  std::string result = "null";
  std::optional<std::string> error;
};
using Method = std::function<Answer(Store& s, const Params& p)>;

template <class T>
Answer Ok(const T& v) {
  return Answer{JSON(v), std::nullopt};
}
Answer Null() { return Answer{}; }
Answer NotFound(std::string text) { return Answer{"null", std::move(text)}; }

// Only the first role in the user's list counts: with {"r2","r1"} the answer is r2, or nothing
// when r2 is not among the known roles, even if r1 is.
std::optional<bo::Role> RoleOf(const Store& s, const std::string& userId) {
  auto it = s.userRoles.find(userId);
  if (it == s.userRoles.end() || it->second.empty()) return std::nullopt;
  auto r = s.roles.find(it->second.front());
  if (r == s.roles.end()) return std::nullopt;
  return r->second;
}

// Owners and super admins count as admins too, judged by the first role alone.
bool IsAdmin(const Store& s, const std::string& userId) {
  auto r = RoleOf(s, userId);
  return bo::IsOwner(r) || bo::IsSuperAdmin(r) || bo::IsAdmin(r);
}

// Like the other helpers here, runs with store_.mu already held by the handler. Locking it again
// would deadlock, as the mutex is not recursive.
bo::Users Where(const Store& s, const std::function<bool(const bo::User&)>& keep) {
  bo::Users out;
  for (const auto& [id, u] : s.users)
    if (keep(u)) out.push_back(u);
  return out;
}

// Looks among current users only; deleted ones are kept in a separate map.
std::optional<bo::User> Live(const Store& s, const std::string& id) {
  auto it = s.users.find(id);
  if (it == s.users.end()) return std::nullopt;
  return it->second;
}

// Every method of the directory that the service calls.
const std::map<std::string, Method>& Methods() {
  // Built once and shared by all instances. The entries capture nothing and reach state only
  // through the Store they are given, so two fakes do not mix their data.
  static const std::map<std::string, Method> m{
      {"user_addUser",
       [](Store& s, const Params& p) {
         auto params = p.Get<bo::UserParams>(0);
         bo::User u;
         // Deleted users are counted so that their generated ids are not handed out again: two
         // current users and one deleted make the next id "u4".
         u.UserId = params.UserId.empty() ? "u" + std::to_string(s.users.size() + s.deletedUsers.size() + 1)
                                          : params.UserId;
         u.UserName = params.UserName.value_or("");
         u.FirstName = params.FirstName;
         u.LastName = params.LastName;
         u.Email = params.Email;
         u.UserEmail = params.UserEmail;
         u.Phone = params.Phone;
         u.EmployeeNumber = params.EmployeeNumber;
         u.OnboardTime = params.OnboardTime.value_or(0);
         u.UserStatus = params.Status.value_or("ACTIVE");
         u.NexilSsoId = params.NexilSsoId.value_or("");
         u.Extras = params.Extras;
         // An id that is already present is overwritten, not refused. Its roles change only when
         // the params name one, which then replaces the whole list.
         s.users[u.UserId] = u;
         if (!params.RoleId.empty()) s.userRoles[u.UserId] = {params.RoleId};
         return Ok(u);
       }},
      {"user_countDeletedUsers", [](Store& s, const Params&) { return Ok(int64_t(s.deletedUsers.size())); }},
      {"user_countUsersWithExtra",
       [](Store& s, const Params& p) {
         auto key = p.Str(0);
         return Ok(int64_t(Where(s, [&](const bo::User& u) { return u.Extras.contains(key); }).size()));
       }},
      {"user_countUsersWithoutExtra",
       [](Store& s, const Params& p) {
         auto key = p.Str(0);
         return Ok(int64_t(Where(s, [&](const bo::User& u) { return !u.Extras.contains(key); }).size()));
       }},
      {"user_deleteUserExtra",
       [](Store& s, const Params& p) {
         auto it = s.users.find(p.Str(0));
         // The user must exist, but the key need not: erasing an absent extra still succeeds.
         if (it == s.users.end()) return NotFound("CODE_ACCOUNT_NOT_EXIST");
         it->second.Extras.erase(p.Str(1));
         return Null();
       }},
      {"user_getAccessibleAvatar",
       [](Store& s, const Params& p) {
         // The file is looked up by the second param; the first is not read.
         auto it = s.avatars.find(p.Str(1));
         if (it == s.avatars.end()) return NotFound("avatar not found");
         return Ok(it->second);
       }},
      {"user_getAllAdmins",
       [](Store& s, const Params&) { return Ok(Where(s, [&](const bo::User& u) { return IsAdmin(s, u.UserId); })); }},
      {"user_getAllUserList", [](Store& s, const Params&) { return Ok(Where(s, [](const bo::User&) { return true; })); }},
      {"user_getAllUserListInGroup",
       [](Store& s, const Params& p) {
         auto group = p.Str(0);
         return Ok(Where(s, [&](const bo::User& u) { return u.GetExtraString("group_id") == group; }));
       }},
      {"user_getDifferentStatusUserNum", [](Store& s, const Params&) { return Ok(s.statusUserNum); }},
      {"user_getInvitationLink",
       [](Store& s, const Params& p) {
         auto it = s.invitationLinks.find(p.Str(0));
         if (it == s.invitationLinks.end()) return NotFound("CODE_ACCOUNT_NOT_EXIST");
         return Ok(it->second.Link);
       }},
      {"user_getAllSimpleUserList",
       [](Store& s, const Params&) {
         std::vector<bo::User> out;
         for (const auto& [id, u] : s.users) out.push_back(u);
         return Ok(out);
       }},
      {"token_getAccessToken", [](Store& s, const Params&) { return Ok(s.accessToken); }},
      {"info_getStandardHost", [](Store& s, const Params&) { return Ok(s.standardHost); }},
      {"user_getTotalAdmin",
       [](Store& s, const Params&) {
         return Ok(int64_t(Where(s, [&](const bo::User& u) { return IsAdmin(s, u.UserId); }).size()));
       }},
      {"user_getTotalUser", [](Store& s, const Params&) { return Ok(int64_t(s.users.size())); }},
      {"user_getRestoreTimestamp", [](Store& s, const Params&) { return Ok(s.restoreInfo); }},
      {"user_getUserIdentity",
       [](Store& s, const Params& p) {
         auto it = s.identities.find(p.Str(0));
         // A user without identities gets an empty list, not an error.
         return Ok(it == s.identities.end() ? std::vector<bo::UserIdentity>{} : it->second);
       }},
      {"user_getUserInfoByUniqueId", [](Store& s, const Params& p) { return Ok(Live(s, p.Str(0))); }},
      {"user_getUserInfoByUniqueIdContainsDeleted",
       [](Store& s, const Params& p) {
         auto id = p.Str(0);
         // Current users win over deleted ones with the same id. An id found in neither map is an
         // error here, while the plain lookups return an empty optional as a success.
         if (auto u = Live(s, id)) return Ok(*u);
         auto it = s.deletedUsers.find(id);
         if (it == s.deletedUsers.end()) return NotFound("CODE_ACCOUNT_NOT_EXIST");
         return Ok(it->second);
       }},
      {"user_getUserInfoByUserID", [](Store& s, const Params& p) { return Ok(Live(s, p.Str(0))); }},
      {"user_getUserListByUniqueIds",
       [](Store& s, const Params& p) {
         bo::Users out;
         // Follows the order of the requested ids and skips unknown ones, so the result can be
         // shorter than the request and cannot be matched to it by index.
         for (const auto& id : p.Get<std::vector<std::string>>(0))
           if (auto u = Live(s, id)) out.push_back(std::move(u));
         return Ok(out);
       }},
      {"grevel_hasScopeByString",
       [](Store& s, const Params& p) {
         auto scope = p.Str(1);
         // One identity holding the scope is enough. Identities without an entry in scopes are
         // passed over, and an empty list gives false.
         for (const auto& id : p.Get<std::vector<bo::UserIdentity>>(0)) {
           auto it = s.scopes.find(bo::String(id));
           if (it != s.scopes.end() && it->second.contains(scope)) return Ok(true);
         }
         return Ok(false);
       }},
      {"user_isUserExist", [](Store& s, const Params& p) { return Ok(s.users.contains(p.Str(0))); }},
      {"user_listUsersWithExtra",
       [](Store& s, const Params& p) {
         auto key = p.Str(0);
         return Ok(Where(s, [&](const bo::User& u) { return u.Extras.contains(key); }));
       }},
      {"user_listUsersWithoutExtra",
       [](Store& s, const Params& p) {
         auto key = p.Str(0);
         return Ok(Where(s, [&](const bo::User& u) { return !u.Extras.contains(key); }));
       }},
      {"user_updateUserExtra",
       [](Store& s, const Params& p) {
         auto it = s.users.find(p.Str(0));
         if (it == s.users.end()) return NotFound("CODE_ACCOUNT_NOT_EXIST");
         // Stored as a JSON string whatever the text looks like, so "5" does not become a number.
         // An earlier value under the key is replaced.
         it->second.Extras[p.Str(1)] = rt::JsonValue::String(p.Str(2));
         return Null();
       }},
      {"role_getOwnerUserId", [](Store& s, const Params&) { return Ok(s.ownerUserId); }},
      {"role_getRole",
       [](Store& s, const Params& p) {
         auto it = s.roles.find(p.Str(0));
         // An unknown role is a success with null, unlike an unknown user in the extras methods,
         // which is an error.
         return it == s.roles.end() ? Null() : Ok(it->second);
       }},
      {"role_getRoleByKey",
       [](Store& s, const Params& p) {
         auto key = p.Str(0);
         for (const auto& [id, r] : s.roles)
           if (r.SystemKey == key) return Ok(r);
         return Null();
       }},
      {"role_getRoleOfUser", [](Store& s, const Params& p) { return Ok(RoleOf(s, p.Str(0))); }},
      {"role_listRolesOfUser",
       [](Store& s, const Params& p) {
         // Covers the user's whole list in its order, not just the first role as RoleOf does; ids
         // with no known role are left out.
         bo::Roles out;
         auto it = s.userRoles.find(p.Str(0));
         if (it != s.userRoles.end())
           for (const auto& id : it->second) {
             auto r = s.roles.find(id);
             if (r != s.roles.end()) out.push_back(r->second);
           }
         return Ok(out);
       }},
  };
  return m;
}

// True from 1.9.2 on: "2.0.0" passes and "1.8.0" does not. A version that cannot be parsed counts
// as too old.
bool AnswersDefaultHealthCheck(const std::string& version) {
  auto v = lib::version::NewSemanticVersion(version);
  return v && v->Compare(lib::version::SemanticVersion{1, 9, 2, -1}) >= 0;
}

}  // namespace

FakeTovel::FakeTovel(std::string version) : version_(std::move(version)) { Install(); }

// The handlers capture this, so the peer is stopped before any member is destroyed.
FakeTovel::~FakeTovel() { peer_.Stop(); }

void FakeTovel::Install() {
  for (const auto& [name, method] : Methods()) {
    peer_.Handle(name, [this, method = method](const JsonRpcPeerConnPtr& c, const jr::jsonrpcMessage& m) {
      Answer a;
      {
        // Held for the method alone. Writing the reply after release means a slow client does not
        // keep a test from the store.
        std::lock_guard<std::mutex> lock(store_.mu);
        a = method(store_, Params(m.Params));
      }
      // A message without an id is a notification in JSON-RPC. It gets no answer, though its
      // changes to the store have already been made.
      if (m.ID.empty()) return;
      lib::Error err = a.error ? c->ReplyError(m, jr::kDefaultErrorCode, *a.error) : c->Reply(m, a.result);
      lib::IgnoreError(err, "the client may be gone");
    });
  }
  peer_.Handle("logs_publish", [this](const JsonRpcPeerConnPtr& c, const jr::jsonrpcMessage& m) {
    // The one param as sent (the client writes compact JSON), keys in order.
    const std::string& raw = m.Params;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Cuts off the array's brackets, so [{"a":1}] is kept as {"a":1}. An empty [] has two
      // characters and is not recorded.
      if (raw.size() > 2) published_.push_back(raw.substr(1, raw.size() - 2));
    }
    if (!m.ID.empty()) lib::IgnoreError(c->Reply(m, "null"), "the client may be gone");
  });
  // Just one of the two probes is answered, depending on the version this fake was given.
  if (AnswersDefaultHealthCheck(version_)) {
    peer_.Answer("default_healthCheck", "true");
  } else {
    peer_.Answer("userGroup_getRootUserGroup", R"({"unique_id":"root","name":"root"})");
  }
  peer_.Handle("event_subscribe", [this](const JsonRpcPeerConnPtr& c, const jr::jsonrpcMessage& m) {
    std::string id;
    {
      // Registered before the reply goes out, so an event pushed as soon as the client knows its
      // id finds the subscriber. The digits after 0x are decimal: the tenth id is "0x10".
      std::lock_guard<std::mutex> lock(mu_);
      id = "0x" + std::to_string(++nextId_);
      subscribers_.push_back(Subscriber{c, id});
    }
    lib::IgnoreError(c->Reply(m, JSON(id)), "the client may be gone");
    // Counted only after the reply was written, so a test that waits and then pushes does not send
    // the event ahead of the subscription's own answer.
    std::lock_guard<std::mutex> lock(mu_);
    ++subscribed_;
    changed_.notify_all();
  });
  peer_.Handle("event_unsubscribe", [this](const JsonRpcPeerConnPtr& c, const jr::jsonrpcMessage& m) {
    // Answers true even when no subscriber has the id.
    auto id = Params(m.Params).Str(0);
    {
      std::lock_guard<std::mutex> lock(mu_);
      std::erase_if(subscribers_, [&](const Subscriber& s) { return s.id == id; });
    }
    lib::IgnoreError(c->Reply(m, "true"), "the client may be gone");
  });
}

// Searches from the newest message back; a default-constructed message means none was received.
jr::jsonrpcMessage FakeTovel::Last(const std::string& method) const {
  auto all = peer_.Received();
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (it->Method == method) return *it;
  return {};
}

std::vector<std::string> FakeTovel::Published() const {
  std::lock_guard<std::mutex> lock(mu_);
  return published_;
}

// Works on a copy of the list, so mu_ is free during the writes and handlers can go on adding or
// removing subscribers. Only successful writes are counted, and a failed one does not remove its
// subscriber.
size_t FakeTovel::PushEvent(const std::string& value) {
  std::vector<Subscriber> subs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    subs = subscribers_;
  }
  size_t sent = 0;
  for (const auto& s : subs) {
    auto params = jr::EncodeSubscriptionResult(jr::subscriptionResult{s.id, value});
    if (!params) continue;
    jr::jsonrpcMessage msg;
    msg.Version = std::string(jr::kVsn);
    msg.Method = "event_subscription";
    msg.Params = std::move(*params);
    if (!s.conn->Write(msg)) ++sent;
  }
  return sent;
}

// Counts subscriptions made so far, not those still open: unsubscribing and Stop do not lower it.
// After one subscription and a restart, wait for 2. Returns at once if n is already reached, and
// false on timeout.
bool FakeTovel::WaitSubscribed(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return subscribed_ >= n; });
}

// The peer stops before mu_ is taken, because handlers still running may need that mutex to
// finish. Clearing afterwards drops the subscribers of the closed connections.
void FakeTovel::Stop() {
  peer_.Stop();
  std::lock_guard<std::mutex> lock(mu_);
  subscribers_.clear();
}

void FakeTovel::Restart() { peer_.Restart(); }

// Created on first use; later calls return the same object. It works on the same store_, so both
// protocols show the same directory.
FakeTovelHttp& FakeTovel::Http() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!http_) http_ = std::make_unique<FakeTovelHttp>(store_);
  return *http_;
}

}  // namespace testing_support
