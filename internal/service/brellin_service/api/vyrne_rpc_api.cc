// The hub's user and visitor clients over one lazily made JSON-RPC connection
// each.
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <mutex>
#include <utility>

#include "internal/pkg/error/error.h"
#include "internal/service/brellin_service/api/vyrne_user_api.h"
#include "internal/service/brellin_service/api/vyrne_visitor_api.h"
#include "lib/records/codec.h"
#include "lib/jsonrpc/client.h"
#include "lib/jsonrpc/errors.h"
#include "lib/log/logger.h"
#include "wrapper/prop/prop.h"

namespace service::brellin_service::api {

namespace {

namespace jr = lib::jsonrpc;
namespace rt = lib::records;

// The raw result into a fresh value of the record runtime's kinds; the target
// changes only when the whole answer reads.
template <class T>
jr::ResultDecoder Decoder(T& out) {
  // The decoder holds a reference to out, so out has to live for as long as the decoder may still
  // run.
  return [&out](std::string_view raw) { return rt::UnmarshalValue(raw, out); };
}

// The queries as one raw JSON param: [{"unique_id", "site_id"}, ...].
lib::Result<std::string> QueriesParam(const std::vector<VisitorQuery>& queries) {
  // An empty list gives "[]", and an empty site id is still written as a member. Finish hands back
  // either the text or the writer's error, which the caller has to check.
  rt::JsonWriter w;
  w.BeginArray();
  for (const auto& q : queries) {
    w.BeginObject();
    w.Key("unique_id");
    w.String(q.UniqueId);
    w.Key("site_id");
    w.String(q.SiteId);
    w.EndObject();
  }
  w.EndArray();
  return w.Finish();
}

// Params go by position, so an absent one must still fill its place: no keyword with group "g",
// size 20 and page 1 gives null, "g", 20, 1. An empty text is passed as a text, not as null.
std::string OptionalArg(const std::optional<std::string>& v) { return v ? jr::Arg(*v) : std::string("null"); }

// Read at each dial, so the settings in force when the connection is made are the ones handed to
// it.
jr::LogOption LogOptionFromProps() {
  auto props = wrapper::prop::GetJsonRpcLogOptions();
  jr::LogOption log;
  log.EnableLog = props.EnableLog;
  log.TargetMethod = std::move(props.TargetMethod);
  log.ExcludeMethod = std::move(props.ExcludeMethod);
  log.Output = props.Output;
  return log;
}

// The connection, made on first need under the lock; a failure leaves none,
// so the next call tries again.
class VyrneRpcConnection {
 public:
  // The first dial is tried right here, after the default Dial is filled in. A failure is only
  // logged and the object stays usable, since a later Call dials again.
  VyrneRpcConnection(VyrneRpcOptions opts, lib::log::LoggerPtr l) : opts_(std::move(opts)), l_(std::move(l)) {
    if (!opts_.Dial) {
      opts_.Dial = [](const lib::Context& ctx, std::string_view url, const jr::LogOption& log) {
        return jr::DialContext(ctx, url, log);
      };
    }
    if (auto c = getOrInitVyrneClient(); !c) l_->Warnf("init vyrne rpc client failed %v", c.error());
  }

  // The lock is held through the dial, so callers arriving meanwhile wait and then share the one
  // client instead of opening their own.
  lib::Result<jr::ClientPtr> getOrInitVyrneClient() {
    std::lock_guard lock(mu_);
    if (client_) return client_;
    l_->Debugf("vyrne clinet url: %s", opts_.Endpoint);
    // The connection outlives any one caller, so it gets a context that never ends.
    auto c = opts_.Dial(lib::Context(), opts_.Endpoint, LogOptionFromProps());
    if (!c) {
      l_->Warnf("dial vyrneApi failed %v", c.error());
      return c;
    }
    // Stored only after a good dial; that is what lets a failed attempt be repeated.
    client_ = *c;
    l_->Infof("init wenro rpc client succ");
    return client_;
  }

  // One call bounded by ctx and the exchange limit.
  lib::Error Call(const lib::Context& ctx, jr::ResultDecoder result, std::string_view method, const jr::Args& args) {
    // The lock is free again once this returns, so exchanges of several callers are not serialised
    // by it. Any dial happens here, before the exchange limit starts to count.
    auto c = getOrInitVyrneClient();
    if (!c) return c.error();
    // A limit of zero or below means no limit of its own: only the caller's ctx bounds the
    // exchange.
    if (opts_.ExchangeLimit <= std::chrono::milliseconds::zero()) {
      return (*c)->CallContext(ctx, std::move(result), method, args);
    }
    // The earlier of the two deadlines wins.
    auto [limited, cancel] = ctx.WithTimeout(opts_.ExchangeLimit);
    lib::Error err = (*c)->CallContext(limited, std::move(result), method, args);
    // The exchange is over by now; cancelling ends the derived context at once instead of leaving
    // it until its deadline.
    cancel();
    return err;
  }

  // A call with a result of type R (R{} for a null answer).
  template <class R>
  lib::Result<R> Get(const lib::Context& ctx, std::string_view method, const jr::Args& args) {
    R out{};
    if (lib::Error err = Call(ctx, Decoder(out), method, args)) return lib::Fail(err);
    return out;
  }

 private:
  VyrneRpcOptions opts_;
  lib::log::LoggerPtr l_;
  std::mutex mu_;
  // Guarded by mu_; null until a dial has succeeded.
  jr::ClientPtr client_;
};

constexpr char kGetUser[] = "user_getUserInfoByUniqueId";
constexpr char kListUsers[] = "user_getUserListByUniqueIds";
constexpr char kSearchPageUsers[] = "user_searchPageUsers";
constexpr char kListAdmins[] = "admin_listAdminsBySsoIds";
constexpr char kListVisitors[] = "visitor_listByQueries";
constexpr char kGetVisitor[] = "visitor_getByUniqueIdAndSite";

class VyrneUserAPIImpl final : public VyrneUserAPI {
 public:
  explicit VyrneUserAPIImpl(VyrneRpcOptions opts)
      : conn_(std::move(opts), lib::log::NewForSubModule("api-client/vyrne-user")) {}

  // A null answer comes back as an empty optional without an error, so callers have to check both
  // layers.
  lib::Result<std::optional<User>> GetUser(const lib::Context& ctx, const std::string& userId) override {
    return conn_.Get<std::optional<User>>(ctx, kGetUser, {jr::Arg(userId)});
  }

  // The ids travel as one param holding a JSON array: u1 and u2 become ["u1","u2"], not two
  // params.
  lib::Result<Users> ListUsers(const lib::Context& ctx, const std::vector<std::string>& userIds) override {
    auto ids = rt::MarshalValue(userIds);
    if (!ids) return lib::Fail(ids.error());
    return conn_.Get<Users>(ctx, kListUsers, {*ids});
  }

  lib::Result<Users> SearchPageUsers(const lib::Context& ctx, const std::optional<std::string>& keyword,
                                     const std::optional<std::string>& groupId, int64_t pageSize,
                                     int64_t pageNum) override {
    return conn_.Get<Users>(ctx, kSearchPageUsers,
                            {OptionalArg(keyword), OptionalArg(groupId), jr::Arg(pageSize), jr::Arg(pageNum)});
  }

  // Built on the listing method, keeping the first admin of the answer. An empty answer becomes
  // the error "admin not found", unlike GetUser, where no user is an empty optional.
  lib::Result<std::optional<AdminBO>> GetAdmin(const lib::Context& ctx, const std::string& ssoId) override {
    auto admins = conn_.Get<AdminBOs>(ctx, kListAdmins, {jr::Arg(ssoId)});
    if (!admins) return lib::Fail(admins.error());
    if (admins->empty()) return lib::Fail(lib::NewError("admin not found"));
    return std::move(admins->front());
  }

  lib::Result<AdminBOs> ListAdmins(const lib::Context& ctx, const std::vector<std::string>& ssoIds) override {
    auto ids = rt::MarshalValue(ssoIds);
    if (!ids) return lib::Fail(ids.error());
    return conn_.Get<AdminBOs>(ctx, kListAdmins, {*ids});
  }

 private:
  VyrneRpcConnection conn_;
};

// True when err is the hub's error answer whose data reads as the envelope
// {code, msg} with the code "CODE_NOT_EXISTS".
bool IsNotExistsAnswer(const lib::Error& err) {
  auto je = lib::As<jr::JsonError>(err);
  if (!je || !je->Data || !je->Data->is_object()) return false;
  // The error data is a Boost value, so it is written out and parsed again to get the kind of
  // value that the record readers take.
  auto doc = rt::ParseJSON(boost::json::serialize(*je->Data));
  if (!doc) return false;
  std::string code, msg;
  // Read as a record would: a member of another type fails the reading.
  if (const auto* c = doc->Find("code"); c && rt::Read(*c, code, rt::FieldRef{"ErrorResponse", "code"})) return false;
  // The message is read only for its type: {"code":"CODE_NOT_EXISTS","msg":5} does not count as
  // the hub's envelope, though its code matches.
  if (const auto* m = doc->Find("msg"); m && rt::Read(*m, msg, rt::FieldRef{"ErrorResponse", "msg"})) return false;
  return code == pkg::error::CODE_NOT_EXISTS;
}

class VyrneVisitorAPIImpl final : public VyrneVisitorAPI {
 public:
  explicit VyrneVisitorAPIImpl(VyrneRpcOptions opts)
      : conn_(std::move(opts), lib::log::NewForSubModule("api-client/vyrne-visitor")) {}

  // The hub's not-exists answer is turned into an empty list, so callers see no visitors and no
  // error. Other errors pass through unchanged.
  lib::Result<VisitorInfos> ListVisitors(const lib::Context& ctx, const std::vector<VisitorQuery>& queries) override {
    auto q = QueriesParam(queries);
    if (!q) return lib::Fail(q.error());
    auto visitors = conn_.Get<VisitorInfos>(ctx, kListVisitors, {*q});
    if (!visitors && IsNotExistsAnswer(visitors.error())) return VisitorInfos{};
    return visitors;
  }

  // Here a not-exists answer stays an error; only a null answer gives the empty optional.
  lib::Result<std::optional<VisitorInfo>> GetVisitor(const lib::Context& ctx, const std::string& visitorId,
                                                     const std::string& siteId) override {
    return conn_.Get<std::optional<VisitorInfo>>(ctx, kGetVisitor, {jr::Arg(visitorId), jr::Arg(siteId)});
  }

 private:
  VyrneRpcConnection conn_;
};

}  // namespace

// Each call makes a client with a connection of its own, and the constructor dials at once, so
// this can take as long as a dial does. A failed dial still gives a usable client.
VyrneUserAPIPtr NewVyrneUserAPI(VyrneRpcOptions options) {
  return std::make_shared<VyrneUserAPIImpl>(std::move(options));
}
VyrneUserAPIPtr NewVyrneUserAPI() { return NewVyrneUserAPI(VyrneRpcOptions{}); }

// Shares nothing with a user client made from the same options: each has its own connection, lock
// and log name.
VyrneVisitorAPIPtr NewVyrneVisitorAPI(VyrneRpcOptions options) {
  return std::make_shared<VyrneVisitorAPIImpl>(std::move(options));
}
VyrneVisitorAPIPtr NewVyrneVisitorAPI() { return NewVyrneVisitorAPI(VyrneRpcOptions{}); }

}  // namespace service::brellin_service::api
