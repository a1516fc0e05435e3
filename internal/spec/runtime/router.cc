/*
 * Builds a tree of path segments for each HTTP method from the flattened document and serves
 * requests through it. BuildRoutes has to run before a request is matched, because matching reads
 * the trees it fills; APIHandler calls it while making the handler. A request is first compared
 * with the two built-in pages, then matched unless its context already carries a route, passed
 * through the middleware, and dispatched by the route's method and path template. The handlers
 * stay in this file's own route type, while the binders see only the route description it extends.
 */
#include "internal/spec/runtime/router.h"

#include <strings.h>

#include <algorithm>

#include "internal/server/http/chain.h"
#include "internal/spec/runtime/binder.h"
#include "lib/ascii.h"
#include "lib/records/errors.h"

namespace spec::runtime {

namespace rec = ::lib::records;

namespace http = ::server::http;

namespace {

// The viewer scripts are pinned to one exact version each and checked by
// their Subresource Integrity hashes (taken from the same version's files of
// the npm packages), so a changed script is never run.
constexpr std::string_view kRedocScript =
    "https://cdn.jsdelivr.net/npm/redoc@2.1.5/bundles/redoc.standalone.js";
// The hash belongs to the exact file named above, so the two must change together; otherwise the
// browser refuses to run the script.
constexpr std::string_view kRedocIntegrity =
    "sha384-0GrsyTQc9Oqd8h+b2dbc4XdR2T/DYpy0tLNNstyx+LBMUyiBbcWPbEs9aRmUcaxD";
constexpr std::string_view kSwaggerUIScript =
    "https://cdn.jsdelivr.net/npm/swagger-ui-dist@5.17.14/swagger-ui-bundle.js";
constexpr std::string_view kSwaggerUIScriptIntegrity =
    "sha384-wmyclcVGX/WhUkdkATwhaK1X1JtiNrr2EoYJ+diV3vj4v6OC5yCeSu+yW13SYJep";
constexpr std::string_view kSwaggerUIStyle =
    "https://cdn.jsdelivr.net/npm/swagger-ui-dist@5.17.14/swagger-ui.css";
constexpr std::string_view kSwaggerUIStyleIntegrity =
    "sha384-wxLW6kwyHktdDGr6Pv1zgm/VGJh99lfUbzSn6HNHBENZlCN7W602k9VkGdxuFvPn";

// The keys of a path item that are read as operations, in the document's lower case. Other keys of
// the item, such as shared parameters, are passed over.
constexpr std::string_view kMethods[] = {"get", "put", "post", "delete", "patch", "head", "options"};

// A route as the router keeps it: what the binders read, and the handler.
struct Route final : RouteInfo {
  http::Handler handler;
  std::vector<std::string> param_names;  // in path order
};
using RoutePtr = std::shared_ptr<const Route>;

// One position in a path. A literal child is chosen by its decoded text, the param child takes
// what no literal could finish, and route is set only where a path template ends.
struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  RoutePtr route;
};

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The braces must enclose the whole segment: "{id}" is a parameter, "{id}.json" a literal.
bool IsParam(std::string_view seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

// The segments of a rooted path; "/" has none.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path == "/") return out;
  out.reserve(static_cast<size_t>(std::count(path.begin(), path.end(), '/')) + 1);
  // The leading slash is stepped over, so "/a/b" gives "a" and "b" without an empty first segment.
  size_t start = path.front() == '/' ? 1 : 0;
  for (;;) {
    size_t end = path.find('/', start);
    out.push_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// The decoded segments of an escaped path; false on a broken escape.
bool DecodedSegments(std::string_view escapedPath, std::vector<std::string>& out) {
  // The path is cleaned and split while still escaped, and each segment is decoded afterwards. An
  // escaped slash therefore does not split: "/x/a%2Fb" has the two segments "x" and "a/b".
  std::string clean = CleanPath(escapedPath);
  std::vector<std::string_view> segs = Segments(clean);
  out.reserve(out.size() + segs.size());
  for (std::string_view seg : segs) {
    std::string decoded;
    if (!http::PercentDecode(seg, decoded)) return false;
    out.push_back(std::move(decoded));
  }
  return true;
}

// Literals first; a parameter takes one non-empty segment.
const Node* Match(const Node* n, const std::vector<std::string>& segs, size_t i,
                  std::vector<const std::string*>& values) {
  // The search backs out of dead ends. With the templates "/users/{id}/x" and "/{p}/me", the path
  // "/users/me" first follows the literal "users" and takes "me" as id, but no route ends there;
  // it then returns to the root and matches with p = "users".
  if (i == segs.size()) return n->route ? n : nullptr;
  auto it = n->literals.find(segs[i]);
  if (it != n->literals.end())
    if (const Node* m = Match(it->second.get(), segs, i + 1, values)) return m;
  if (n->param && !segs[i].empty()) {
    // values holds pointers into segs, so segs must outlive it. The pop below removes a value
    // whose branch failed, which keeps the values in line with the path finally chosen.
    values.push_back(&segs[i]);
    if (const Node* m = Match(n->param.get(), segs, i + 1, values)) return m;
    values.pop_back();
  }
  return nullptr;
}

std::vector<std::string> MediaList(const rec::JsonValue& op, const rec::JsonValue& doc, std::string_view key) {
  std::vector<std::string> out;
  const rec::JsonValue* list = op.Find(key);
  // The operation's own list replaces the document's list and is not merged with it. A missing or
  // empty list, or one that is not an array, falls back to the document's.
  if (!list || !list->is_array() || list->array().empty()) list = doc.Find(key);
  if (list && list->is_array())
    for (const auto& t : list->array())
      if (t.is_string()) out.push_back(t.string_value());
  return out;
}

// Works in one pass over the input, so the ampersands of the entities it writes are not escaped
// again.
void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

}  // namespace

// The trees find a route for a request path, and byPattern finds the same shared route again from
// its template, which is what Dispatch needs.
struct RoutableContext::Impl {
  bool built = false;
  std::map<std::string, Node, std::less<>> methods;  // by upper-case method
  // method -> path template -> route
  std::map<std::string, std::map<std::string, RoutePtr, std::less<>>, std::less<>> byPattern;
};

RoutableContext::RoutableContext(DocumentPtr spec, const RoutableAPI& api)
    : spec_(std::move(spec)), api_(api), impl_(std::make_unique<Impl>()) {}

RoutableContext::~RoutableContext() = default;

void RoutableContext::BuildRoutes() {
  if (impl_->built) return;
  // Set before the work, so a second call does nothing even when the document had no paths.
  impl_->built = true;
  const rec::JsonValue* paths = spec_->flat.Find("paths");
  if (!paths || !paths->is_object()) return;
  const std::string defConsumes = api_.DefaultConsumes();
  const std::string defProduces = api_.DefaultProduces();
  for (const auto& [path, item] : paths->object()) {
    if (!item.is_object()) continue;
    for (std::string_view m : kMethods) {
      const rec::JsonValue* op = item.Find(m);
      if (!op || !op->is_object()) continue;
      std::string method = lib::UpperAscii(m);
      auto [handler, found] = api_.HandlerFor(method, path);
      // An operation without a handler gets no route and so counts as not matched.
      if (!found) continue;
      auto route = std::make_shared<Route>();
      route->method = method;
      route->path_pattern = path;
      if (const rec::JsonValue* id = op->Find("operationId"); id && id->is_string()) route->operation_id = id->string_value();
      route->consumes = MediaList(*op, spec_->flat, "consumes");
      // The default type is added at the end only if the list lacks it. The produces list below
      // instead moves it to the end: "application/json, text/csv" with the default
      // "application/json" becomes "text/csv, application/json".
      if (std::none_of(route->consumes.begin(), route->consumes.end(),
                       [&](const std::string& t) { return SameText(t, defConsumes); }))
        route->consumes.push_back(defConsumes);
      // The answer's offers: the operation's own types, the default last.
      for (auto& t : MediaList(*op, spec_->flat, "produces"))
        if (!SameText(t, defProduces)) route->produces.push_back(std::move(t));
      route->produces.push_back(defProduces);
      // The codecs are looked up from the finished lists, so this must come after the defaults are
      // added.
      route->consumers = api_.ConsumersFor(route->consumes);
      route->producers = api_.ProducersFor(route->produces);
      route->formats = &api_.Formats();
      if (const rec::JsonValue* tags = op->Find("tags"); tags && tags->is_array())
        for (const auto& t : tags->array())
          if (t.is_string()) route->tags.push_back(t.string_value());
      if (const rec::JsonValue* scope = op->Find("x-scope")) {
        // A scope that is not a string is recorded as such and not dropped, so that a reader of
        // the route can tell it from an operation that names none.
        route->scope_kind = scope->is_string() ? RouteInfo::ScopeKind::kText : RouteInfo::ScopeKind::kNotText;
        if (scope->is_string()) route->scope = scope->string_value();
      }
      route->handler = std::move(handler);
      Node* n = &impl_->methods[method];
      for (std::string_view seg : Segments(path)) {
        if (IsParam(seg)) {
          // Names are kept in the route and not in the node, because "/x/{id}" and "/x/{name}/y"
          // share one param node.
          route->param_names.emplace_back(seg.substr(1, seg.size() - 2));
          if (!n->param) n->param = std::make_unique<Node>();
          n = n->param.get();
        } else {
          auto& child = n->literals[std::string(seg)];
          if (!child) child = std::make_unique<Node>();
          n = child.get();
        }
      }
      // Templates that differ only in parameter names end at the same node, where the later one
      // replaces the earlier in the tree; byPattern keeps both.
      n->route = route;
      impl_->byPattern[method][path] = route;
    }
  }
}

RouteInfoPtr RoutableContext::LookupRoute(std::string_view method, std::string_view escapedPath) const {
  PathValues values;
  return MatchRoute(method, escapedPath, values);
}

RouteInfoPtr RoutableContext::MatchRoute(std::string_view method, std::string_view escapedPath,
                                         PathValues& out) const {
  auto it = impl_->methods.find(lib::UpperAscii(method));
  // A failed match returns null here or below before out is cleared, so the caller's values are
  // left as they were.
  if (it == impl_->methods.end()) return nullptr;
  std::vector<std::string> segs;
  if (!DecodedSegments(escapedPath, segs)) return nullptr;
  std::vector<const std::string*> values;
  const Node* n = Match(&it->second, segs, 0, values);
  if (!n) return nullptr;
  const Route& route = *n->route;
  out.clear();
  out.reserve(values.size());
  // Match collects the values in path order, the order of param_names, so equal positions belong
  // together. The text is copied because segs ends with this call.
  for (size_t i = 0; i < values.size() && i < route.param_names.size(); ++i)
    out.emplace_back(route.param_names[i], *values[i]);
  return n->route;
}

lib::Error RoutableContext::NotMatched(std::string_view method, std::string_view escapedPath) const {
  std::vector<std::string> segs;
  if (DecodedSegments(escapedPath, segs)) {
    std::vector<std::string> allowed;
    std::string upper = lib::UpperAscii(method);
    // Tries the same path under the other methods. If only GET has it, a POST is answered with
    // "method not allowed" and the list "GET"; a path that no method has, or one with a broken
    // escape, is not found.
    for (const auto& [m, root] : impl_->methods) {
      std::vector<const std::string*> values;
      if (m != upper && Match(&root, segs, 0, values)) allowed.push_back(m);
    }
    if (!allowed.empty()) return rec::MethodNotAllowed(std::string(method), std::move(allowed));
  }
  return rec::NotFound(escapedPath);
}

void RoutableContext::ServeError(http::ResponseWriter& w, const http::Request& r, const lib::Error& err) const {
  RouteInfoPtr route = RouteFrom(r.Ctx());
  // The writer is chosen by operation id, which is empty when the request carries no route. If the
  // API gives no writer, the runtime's standard one answers.
  ErrorWriter writer = api_.ServeErrorFor(route ? std::string_view(route->operation_id) : std::string_view());
  if (writer) {
    writer(w, r, err);
  } else {
    ::spec::runtime::ServeError(w, r, err);
  }
}

void RoutableContext::Dispatch(const RouteInfoPtr& route, http::Request& r, http::ResponseWriter& w) const {
  // The handler of the route's operation; a route is matched once and only
  // names its operation here.
  const Route* mine = nullptr;
  // The route from the context is a plain description without a handler, so its method and
  // template lead back to this router's own entry. A null route, or one this router does not hold,
  // ends as not found.
  if (route) {
    auto m = impl_->byPattern.find(route->method);
    if (m != impl_->byPattern.end()) {
      auto p = m->second.find(route->path_pattern);
      if (p != m->second.end()) mine = p->second.get();
    }
  }
  if (!mine || !mine->handler) {
    ServeError(w, r, rec::NotFound(r.RawPath()));
    return;
  }
  mine->handler(r, w);
}

http::Handler APIHandler(const RoutableContextPtr& ctx, const MiddlewareBuilder& builder, bool swaggerUI,
                         std::shared_ptr<const void> keep) {
  ctx->BuildRoutes();
  const RoutableContext* c = ctx.get();
  // Captures a plain pointer; the handler returned below holds the shared one, so the context
  // lives as long as that handler does.
  http::Handler dispatch = [c](http::Request& r, http::ResponseWriter& w) { c->Dispatch(RouteFrom(r.Ctx()), r, w); };
  http::Handler inner = builder ? builder(dispatch) : dispatch;
  // A builder may hand back an empty handler; requests then go straight to the dispatcher.
  if (!inner) inner = dispatch;
  // The page is rendered once here and shared by all copies of the handler.
  auto page = std::make_shared<const std::string>(DocsPage(ctx->spec().Title(), swaggerUI));
  // keep is not used in the body; holding it extends the life of what the caller passed to that of
  // the handler.
  return [ctx, inner = std::move(inner), page, keep = std::move(keep)](http::Request& r, http::ResponseWriter& w) {
    std::string clean = CleanPath(r.Path());
    // Both built-in pages are answered before matching and whatever the method, so they bypass the
    // middleware, and a route of the document with the same path is not reached here.
    if (clean == "/swagger.json") {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      w.WriteStatic(ctx->spec().raw);
      return;
    }
    if (clean == "/docs") {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(200);
      w.Write(*page);
      return;
    }
    // The route a check before this handler matched is reused, never matched again.
    if (!RouteInfoFor(*ctx, r)) {
      ctx->ServeError(w, r, ctx->NotMatched(r.Method(), r.RawPath()));
      return;
    }
    inner(r, w);
  };
}

bool ServedWithoutRoute(std::string_view path) {
  // Uses the same cleaning and the same two paths as the handler above, so "/docs/" counts as
  // well. A built-in page added there must be added here too.
  std::string clean = CleanPath(path);
  return clean == "/swagger.json" || clean == "/docs";
}

std::string DocsPage(std::string_view title, bool swaggerUI) {
  std::string out = "<!DOCTYPE html>\n<html>\n  <head>\n    <meta charset=\"utf-8\">\n    <title>";
  AppendEscaped(out, title);
  out += "</title>\n    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  // Writes one element that loads a file from another origin. The crossorigin attribute is needed
  // because browsers check the integrity of such a file only when it is fetched with CORS.
  auto tag = [&out](std::string_view open, std::string_view attr, std::string_view url, std::string_view sri,
                    std::string_view close) {
    out += "    <";
    out += open;
    out += ' ';
    out += attr;
    out += "=\"";
    out += url;
    out += "\" integrity=\"";
    out += sri;
    out += "\" crossorigin=\"anonymous\"";
    out += close;
    out += '\n';
  };
  if (swaggerUI) {
    tag("link rel=\"stylesheet\"", "href", kSwaggerUIStyle, kSwaggerUIStyleIntegrity, ">");
    out += "  </head>\n  <body>\n    <div id=\"swagger-ui\"></div>\n";
    tag("script", "src", kSwaggerUIScript, kSwaggerUIScriptIntegrity, "></script>");
    // The viewer starts on window load, when both the target element and the bundle are present.
    out += "    <script>window.onload = function () { SwaggerUIBundle({url: \"/swagger.json\", dom_id: "
           "\"#swagger-ui\"}); };</script>\n";
  } else {
    out += "    <style>body { margin: 0; padding: 0; }</style>\n  </head>\n  <body>\n";
    out += "    <redoc spec-url=\"/swagger.json\"></redoc>\n";
    tag("script", "src", kRedocScript, kRedocIntegrity, "></script>");
  }
  out += "  </body>\n</html>\n";
  return out;
}

namespace {

// A rooted path without empty, "." or ".." segments and without a trailing
// slash: what nearly every request carries, and its own clean form.
bool IsClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() == 1) return true;
  if (path.back() == '/') return false;
  for (size_t start = 1;;) {
    size_t end = path.find('/', start);
    std::string_view seg = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

std::string CleanPath(std::string_view path) {
  // The common case needs only a copy; the rest of the function is for paths that have something
  // to remove.
  if (IsClean(path)) return std::string(path);
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  size_t start = 0;
  // The bound includes the size itself, so the empty piece after a trailing slash is visited and
  // dropped. "/a//b/../c/" keeps a and b, drops b at "..", adds c and gives "/a/c".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg == "..") {
      // A ".." removes the segment before it. At the root it is dropped, so "/../x" gives "/x"; in
      // a path without a leading slash it is kept, so "../x" stays as it is.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(seg);
      }
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  // Only a path without a leading slash can end up empty, such as "" or "a/..", and it becomes
  // ".".
  if (out.empty()) out = ".";
  return out;
}

}  // namespace spec::runtime
