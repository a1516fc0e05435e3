/*
 * Answers property lookups by asking the sources in order of strength: values given with Set, the
 * automatic environment override, bound variables, then the merged file tree. Every typed getter,
 * Dump and CheckKeys goes through Store::Find, so they agree on which source wins, and each getter
 * then converts the node it gets by its kind. Loading runs InitFrom before BindEnvs, because the
 * names of the bound variables and the override switch are themselves properties. The finished
 * object is published under a mutex only after both steps, so a failed load leaves the earlier one
 * in place.
 */
#include "wrapper/prop/prop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "lib/format.h"
#include "lib/read_fd.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/tree.h"

namespace wrapper::prop {

using detail::Lower;
using detail::Node;

// The state behind PropsImpl. InitFrom fills the tree, Set fills the overrides, and BindEnvs fills
// the rest. Nothing is cached from the environment: variables are read again on each lookup.
struct PropsImpl::Store {
  Node config = Node::Map();
  std::map<std::string, Value> overrides;  // lower-cased keys
  // Directory key -> name of its environment variable (may be empty).
  std::map<std::string, std::string> bound;
  bool automatic_env = false;
  // Held without the joining underscore, which AutoEnvName adds.
  std::string env_prefix;

  // The environment variable's value when it exists and is not empty.
  static std::optional<std::string> Env(const std::string& name) {
    if (name.empty()) return std::nullopt;
    const char* v = std::getenv(name.c_str());
    // A variable set to "" counts as absent, so it cannot blank out a value from a weaker source.
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  }

  // With the prefix "app", "path.data" becomes "APP_PATH_DATA"; without one it is "PATH_DATA". The
  // prefix is upper-cased along with the key, and characters such as "-" stay as they are.
  std::string AutoEnvName(const std::string& key) const {
    std::string name = env_prefix.empty() ? key : env_prefix + "_" + key;
    for (auto& c : name) {
      c = c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return name;
  }

  // Walks the tree one dotted part at a time: "a.b" looks up "a" in the root, then "b" in the
  // section found. The pointer leads into config, so it holds only until the tree changes. Parts
  // are compared exactly, so the caller lower-cases the key first.
  const Node* FileValue(const std::string& key) const {
    const Node* cur = &config;
    size_t from = 0;
    while (true) {
      if (cur->kind != Node::Kind::kMap) return nullptr;
      size_t dot = key.find('.', from);
      auto it = cur->map.find(key.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
      if (it == cur->map.end()) return nullptr;
      // A null at the end of the path reads as no value, which makes the key unset. A section or
      // list is returned whole.
      if (dot == std::string::npos) return it->second.kind == Node::Kind::kNull ? nullptr : &it->second;
      cur = &it->second;
      from = dot + 1;
    }
  }

  // The value of the key from the strongest source that gives one.
  std::optional<Node> Find(std::string_view raw_key) const {
    std::string key = Lower(raw_key);
    // An explicit empty text still ends the search here, unlike an empty environment variable, so
    // Set can hide a file's value.
    if (auto it = overrides.find(key); it != overrides.end()) {
      return std::visit(
          [](const auto& v) -> Node {
            using T = std::decay_t<decltype(v)>;
            // The last branch takes whatever is not listed before it, which is bool today. A new
            // alternative in Value needs its own branch here.
            if constexpr (std::is_same_v<T, std::string>) return Node::Text(v);
            else if constexpr (std::is_same_v<T, int64_t>) return Node::Int(v);
            else if constexpr (std::is_same_v<T, double>) return Node::Double(v);
            else return Node::Bool(v);
          },
          it->second);
    }
    // Comes before the bound names, so when both variables are set the automatic one wins.
    if (automatic_env) {
      if (auto v = Env(AutoEnvName(key))) return Node::Text(*v);
    }
    if (auto it = bound.find(key); it != bound.end()) {
      if (auto v = Env(it->second)) return Node::Text(*v);
    }
    if (const Node* n = FileValue(key)) return *n;
    return std::nullopt;
  }

  // Adds the dotted path of each leaf. A list is one leaf, an empty section adds nothing, and a
  // null is added even though FileValue treats it as unset.
  void CollectKeys(const Node& n, const std::string& prefix, std::set<std::string>& out) const {
    for (const auto& [k, v] : n.map) {
      std::string full = prefix.empty() ? k : prefix + "." + k;
      if (v.kind == Node::Kind::kMap) {
        CollectKeys(v, full, out);
      } else {
        out.insert(full);
      }
    }
  }
};

namespace {

// Fixed notation keeps exponents out of the text: 1e6 gives "1000000". PlainText formats doubles
// through lib::ToText instead, so Dump can show a number differently from GetString.
std::string DoubleText(double d) {
  if (std::isnan(d) || std::isinf(d)) return lib::ToText(d);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Appends a readable form for Dump and CheckKeys: a list as "[a b]", a section as "map[k:v
// k2:v2]", a null as nothing. Texts inside are not quoted, so the result is for reading and cannot
// be parsed back.
void PlainText(std::string& out, const Node& n) {
  switch (n.kind) {
    case Node::Kind::kNull: break;
    case Node::Kind::kBool: out += n.b ? "true" : "false"; break;
    case Node::Kind::kInt: out += std::to_string(n.i); break;
    case Node::Kind::kDouble: out += lib::ToText(n.d); break;
    case Node::Kind::kString: out += n.s; break;
    case Node::Kind::kList:
      out += '[';
      for (size_t i = 0; i < n.list.size(); ++i) {
        if (i) out += ' ';
        PlainText(out, n.list[i]);
      }
      out += ']';
      break;
    case Node::Kind::kMap: {
      out += "map[";
      bool first = true;
      for (const auto& [k, v] : n.map) {
        if (!first) out += ' ';
        first = false;
        out += k + ":";
        PlainText(out, v);
      }
      out += ']';
      break;
    }
  }
}

// The boolean a text names; nothing for any other text.
std::optional<bool> BoolText(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// Integer text: optional sign, 0x hexadecimal, leading 0 octal, else decimal;
// a fraction made only of zeros ("12.00") is ignored. Nothing for any other text.
std::optional<int64_t> IntText(std::string s) {
  // Drop a trailing "." followed only by zeros (at least one zero).
  size_t dot = s.rfind('.');
  // "12.00" becomes "12", while "12." and "12.50" keep their dot and are refused by the
  // full-length check below. ".0" becomes empty and gives nothing.
  if (dot != std::string::npos && dot + 1 < s.size() &&
      s.find_first_not_of('0', dot + 1) == std::string::npos) {
    s.resize(dot);
  }
  if (s.empty()) return std::nullopt;
  size_t p = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    p = 1;
  }
  int base = 10;
  // The size checks leave a lone "0" to the decimal case. "0x1F" gives 31, "010" gives 8, and "08"
  // fails because 8 is not an octal digit.
  if (s.size() > p + 1 && s[p] == '0' && (s[p + 1] == 'x' || s[p + 1] == 'X')) {
    base = 16;
    p += 2;
  } else if (s.size() > p + 1 && s[p] == '0') {
    base = 8;
    p += 1;
  }
  if (p >= s.size()) return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(s.data() + p, s.data() + s.size(), v, base);
  // The parse must end exactly at the end of the text, so "12abc" is refused, as is a magnitude
  // that does not fit 64 bits.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  if (neg) {
    // The negative side reaches one further than the positive: "-9223372036854775808" is accepted.
    // Negating in unsigned arithmetic avoids the signed overflow that this one value would cause.
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

// Keys whose values are not shown by Dump: a word of the key (split on ".",
// "_" and "-") that is or ends with password, secret, key, token or salt.
bool IsSecretKey(const std::string& key) {
  // Compared case-sensitively, so keys must arrive lower-cased.
  static const char* kWords[] = {"password", "passwords", "secret", "secrets", "key",
                                 "keys",     "token",     "tokens", "salt",    "salts"};
  size_t from = 0;
  while (from <= key.size()) {
    size_t end = key.find_first_of("._-", from);
    std::string word = key.substr(from, end == std::string::npos ? std::string::npos : end - from);
    for (const char* w : kWords) {
      size_t n = std::strlen(w);
      // Matches endings, so "apikey" is hidden as well as "api.key", and so is "token-file"
      // through its first word. The size test keeps the subtraction from wrapping on short words.
      if (word.size() >= n && word.compare(word.size() - n, n, w) == 0) return true;
    }
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return false;
}

// Works on the file name alone, so a dot in a directory does not count: "conf.d/app" gives "". A
// name such as ".toml" gives "toml", where std::filesystem's own extension would be empty.
std::string Extension(const std::string& path) {
  std::string base = std::filesystem::path(path).filename().string();
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return "";
  return base.substr(dot + 1);
}

// Far above any real properties file.
constexpr size_t kMaxFileBytes = 1 << 20;

// Regular files only: a FIFO would block the start, a device never ends.
lib::Result<std::string> ReadAll(const std::string& path) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, so the type check below
  // gets its turn.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return lib::Fail(lib::Errorf("open %s: %s", path, std::strerror(errno)));
  struct stat st {};
  // Asks the open descriptor, not the path, so the file checked is the very file that is read.
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return lib::Fail(lib::Errorf("stat %s: %s", path, std::strerror(e)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return lib::Fail(lib::Errorf("read %s: %s", path, std::strerror(EISDIR)));
    return lib::Fail(lib::Errorf("read %s: not a regular file", path));
  }
  auto out = lib::ReadFd(fd, path, kMaxFileBytes);
  ::close(fd);
  return out;
}

}  // namespace

PropsImpl::PropsImpl() : store_(std::make_unique<Store>()) {}
// Defaulted here, where Store is complete; the header only declares it, and unique_ptr needs the
// full type to delete it.
PropsImpl::~PropsImpl() = default;

// Lists keys found in the file, set explicitly or bound. A key given only by an automatic
// environment variable is not listed, since nothing here enumerates the environment. The set
// removes duplicates and sorts.
std::string PropsImpl::Dump() const {
  std::set<std::string> keys;
  store_->CollectKeys(store_->config, "", keys);
  for (const auto& [k, v] : store_->overrides) keys.insert(k);
  for (const auto& [k, v] : store_->bound) keys.insert(k);
  std::string out;
  for (const auto& k : keys) {
    out += k;
    out += '=';
    auto v = store_->Find(k);
    if (v && IsSecretKey(k)) {
      std::string text;
      PlainText(text, *v);
      // An empty secret prints as empty, so a reader can still tell that it was not filled in.
      if (!text.empty()) out += "<redacted>";
    } else if (v) {
      PlainText(out, *v);
    }
    out += '\n';
  }
  return out;
}

// Typed numbers and texts differ: the number 2 is true, but the text "2" is false. Values from the
// environment arrive as texts and follow the text rule.
bool PropsImpl::GetBool(std::string_view key) const {
  auto v = store_->Find(key);
  if (!v) return false;
  switch (v->kind) {
    case Node::Kind::kBool: return v->b;
    case Node::Kind::kInt: return v->i != 0;
    case Node::Kind::kDouble: return v->d != 0;
    case Node::Kind::kString: return BoolText(v->s).value_or(false);
    default: return false;
  }
}

int64_t PropsImpl::GetInt(std::string_view key) const {
  auto v = store_->Find(key);
  if (!v) return 0;
  switch (v->kind) {
    case Node::Kind::kBool: return v->b ? 1 : 0;
    case Node::Kind::kInt: return v->i;
    case Node::Kind::kDouble:
      // Casting a double outside the int64_t range is undefined behaviour, so NaN and anything at
      // or beyond 2^63 in magnitude reads as 0. Other fractions are cut toward zero: 2.9 gives 2.
      if (std::isnan(v->d) || v->d >= 9.2233720368547758e18 || v->d <= -9.2233720368547758e18) return 0;
      return static_cast<int64_t>(v->d);
    case Node::Kind::kString: return IntText(v->s).value_or(0);
    default: return 0;
  }
}

std::string PropsImpl::GetString(std::string_view key) const {
  auto v = store_->Find(key);
  if (!v) return "";
  switch (v->kind) {
    case Node::Kind::kBool: return v->b ? "true" : "false";
    case Node::Kind::kInt: return std::to_string(v->i);
    case Node::Kind::kDouble: return DoubleText(v->d);
    case Node::Kind::kString: return v->s;
    // Lists and sections read as "", although IsSet is true for them.
    default: return "";
  }
}

bool PropsImpl::IsSet(std::string_view key) const { return store_->Find(key).has_value(); }

void PropsImpl::Set(std::string_view key, Value value) {
  store_->overrides[Lower(key)] = std::move(value);
}

lib::Error PropsImpl::InitFrom(const std::string& filename) {
  struct stat st {};
  if (::stat(filename.c_str(), &st) != 0)
    return lib::Wrapf(lib::NewError(std::strerror(errno)), "stat %v failed", filename);
  std::string path = filename;
  // With an error code the call reports failure without a filesystem exception, and the name is
  // then used as given.
  std::error_code ec;
  auto abs = std::filesystem::absolute(filename, ec);
  if (!ec && !abs.empty()) path = abs.string();
  const std::string type = Extension(path);

  auto text = ReadAll(path);
  if (!text) return text.error();
  auto parsed = detail::Parse(type, *text);
  if (!parsed) return parsed.error();
  // Stored before the extra files are read, because their list is looked up in it. If a later step
  // fails, the store keeps what was merged so far, so the caller should drop the object.
  store_->config = std::move(*parsed);

  // Read once, so a list inside an extra file is not followed. The value must be one
  // comma-separated text; a YAML or TOML list reads as "" here and merges nothing.
  std::string list = GetString(keys::kOverrides);
  if (list.empty()) return {};
  size_t from = 0;
  while (true) {
    size_t comma = list.find(',', from);
    std::string entry = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    // Empty entries, as in "a,,b", are skipped, but spaces are not trimmed. Relative names resolve
    // against the working directory, not the main file's.
    if (!entry.empty()) {
      struct stat es {};
      // Only a file that does not exist is skipped. Other stat failures go on to ReadAll, whose
      // error stops the load.
      bool missing = ::stat(entry.c_str(), &es) != 0 && errno == ENOENT;
      if (!missing) {
        auto content = ReadAll(entry);
        if (!content) return lib::Wrapf(content.error(), "read file %v failed", entry);
        auto extra = detail::Parse(type, *content);
        if (!extra) return lib::Wrapf(extra.error(), "merge config failed %v", entry);
        detail::Merge(store_->config, *extra);
      }
    }
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return {};
}

void PropsImpl::BindEnvs() {
  const std::pair<std::string_view, std::string_view> binds[] = {
      {keys::kPathData, keys::kPathEnvData},     {keys::kPathWorkspace, keys::kPathEnvWorkspace},
      {keys::kPathLog, keys::kPathEnvLog},       {keys::kPathStatic, keys::kPathEnvStatic},
      {keys::kPathRun, keys::kPathEnvRun},
  };
  // Stores the variable's name, not its value, so later changes to the variable are seen. A
  // missing naming key stores "", which Env treats as no variable.
  for (const auto& [key, naming] : binds) store_->bound[std::string(key)] = GetString(naming);
  if (GetBool(keys::kEnvOverrideEnable)) {
    store_->automatic_env = true;
    // The override is already on and the prefix still empty on the first call, so the prefix
    // itself can come from an unprefixed variable.
    std::string prefix = GetString(keys::kEnvOverridePrefix);
    if (!prefix.empty()) store_->env_prefix = prefix;
  }
}

namespace {

// Why a value does not convert to the type its readers take; empty when it does.
std::string Mistyped(keys::KeyType type, const Node& v) {
  const bool collection = v.kind == Node::Kind::kList || v.kind == Node::Kind::kMap;
  const char* what = v.kind == Node::Kind::kList ? "a list" : "a section";
  const bool empty_text = v.kind == Node::Kind::kString && v.s.empty();
  // Empty text counts as unset, so it is accepted for each type.
  if (empty_text) return "";
  switch (type) {
    case keys::KeyType::kBool:
      if (collection) return std::string(what) + " where a boolean is read";
      if (v.kind == Node::Kind::kString && !BoolText(v.s)) return "not a boolean";
      // Stricter than the getter: GetBool takes 2 as true, yet it is reported here as a likely
      // mistake.
      if (v.kind == Node::Kind::kInt && v.i != 0 && v.i != 1) return "not a boolean";
      if (v.kind == Node::Kind::kDouble && v.d != 0 && v.d != 1) return "not a boolean";
      return "";
    case keys::KeyType::kInt:
      if (collection) return std::string(what) + " where a number is read";
      if (v.kind == Node::Kind::kString && !IntText(v.s)) return "not an integer";
      if (v.kind == Node::Kind::kBool) return "not an integer";
      // 3.0 passes and 3.5 does not, although GetInt would cut the latter to 3.
      if (v.kind == Node::Kind::kDouble && (!std::isfinite(v.d) || std::trunc(v.d) != v.d)) return "not an integer";
      return "";
    case keys::KeyType::kText:
      if (collection) return std::string(what) + " where a text is read";
      return "";
  }
  return "";
}

}  // namespace

// Makes two passes: known keys are checked for type with the value from any source, then file keys
// are checked against the known names. Keys given only through Set or the environment are
// therefore not reported as unknown.
KeyCheck PropsImpl::CheckKeys() const {
  KeyCheck out;
  std::set<std::string> known;
  for (const auto& k : keys::kKnownKeys) {
    std::string key(k.key);
    known.insert(key);
    // The value the readers get, from whichever source gives it.
    auto v = store_->Find(key);
    if (!v) continue;
    std::string why = Mistyped(k.type, *v);
    if (why.empty()) continue;
    std::string shown = key;
    // The value is quoted only for scalars under keys that are not secret, so a mistyped password
    // is named without its content reaching the message.
    if (v->kind != Node::Kind::kList && v->kind != Node::Kind::kMap && !IsSecretKey(key)) {
      std::string text;
      PlainText(text, *v);
      shown += "=" + lib::Sprintf("%q", text);
    }
    out.mistyped += (out.mistyped.empty() ? "values that do not convert: " : ", ") + shown + " (" + why + ")";
  }
  std::set<std::string> file_keys;
  store_->CollectKeys(store_->config, "", file_keys);
  for (const auto& key : file_keys) {
    if (known.count(key)) continue;
    // Under a known key: that key's value is a section, named above.
    bool under_known = false;
    // Tries each dotted prefix: for "a.b.c" it asks for "a", then "a.b".
    for (size_t dot = key.find('.'); dot != std::string::npos && !under_known; dot = key.find('.', dot + 1))
      under_known = known.count(key.substr(0, dot)) > 0;
    if (under_known) continue;
    out.unknown += (out.unknown.empty() ? "unknown keys, not read by the service: " : ", ") + key;
  }
  return out;
}

KeyCheck CheckKnownKeys(const Props& p) {
  // Another implementation of Props has no store to check, so it gets two empty texts, which read
  // as all well.
  if (const auto* impl = dynamic_cast<const PropsImpl*>(&p)) return impl->CheckKeys();
  return {};
}

namespace {

// A local static is built on first use, so Get also works during the static initialisation of
// other source files.
std::mutex& GlobalMutex() {
  static std::mutex mu;
  return mu;
}
// Returns a reference to the shared pointer itself, so callers must hold GlobalMutex while reading
// or replacing it.
PropsPtr& GlobalProps() {
  static PropsPtr p = std::make_shared<PropsImpl>();
  return p;
}

}  // namespace

lib::Result<PropsPtr> InitPropsFromFile(const std::string& filename) {
  auto p = std::make_shared<PropsImpl>();
  lib::Error err;
  try {
    err = p->InitFrom(filename);
  } catch (const std::bad_alloc&) {
    err = lib::NewError("out of memory while reading the properties");
  }
  if (err) return lib::Fail(lib::Wrapf(err, "init from %v failed", filename));
  p->BindEnvs();
  {
    // The lock covers only the swap. Whoever got the previous object from Get keeps it alive
    // through their own pointer and goes on seeing its old values.
    std::lock_guard<std::mutex> lock(GlobalMutex());
    GlobalProps() = p;
  }
  return PropsPtr(p);
}

PropsPtr Get() {
  std::lock_guard<std::mutex> lock(GlobalMutex());
  return GlobalProps();
}

}  // namespace wrapper::prop
