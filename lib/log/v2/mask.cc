/*
 * Masks sensitive values in log messages with a list of regular-expression rules applied one after
 * another. Protect asks a combined RE2 set which rules match, runs those in list order through
 * ProtectString, and asks again after each change. ProtectString cuts a key out of each match and
 * replaces it throughout the text; Replacement picks the new text by the rule's tag. Tags without
 * a shortened form get a salted hash from the pool, whose cache is guarded by a mutex because
 * callers share it with the pool's own sweeper thread.
 */
#include "lib/log/v2/mask.h"

#include <openssl/evp.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <set>

namespace lib::log::v2 {
namespace {

// Length in bytes of the UTF-8 character that starts the text.
size_t FirstCharLen(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  return std::min(len, s.size());
}

// Head and Tail count bytes and return the whole text when it is no longer than n.
std::string Head(const std::string& s, size_t n) { return s.substr(0, std::min(n, s.size())); }
std::string Tail(const std::string& s, size_t n) {
  return n >= s.size() ? s : s.substr(s.size() - n);
}

class RuleHandler : public RegexpHandler {
 public:
  RuleHandler(std::string_view tag, const std::string& pattern) : tag_(tag), re_(pattern, Options()) {}
  const re2::RE2& GetRegexp() const override { return re_; }
  std::string_view GetTag() const override { return tag_; }
  std::string ExtractKeyString(std::string_view matched) const override {
    return std::string(matched);
  }

 private:
  static re2::RE2::Options Options() {
    re2::RE2::Options o;
    // Keeps RE2 from writing its own messages about pattern errors.
    o.set_log_errors(false);
    return o;
  }
  // Only a view, so the tag's text must outlive the handler; the rules here pass string literals.
  std::string_view tag_;
  re2::RE2 re_;
};

// The 8-4-4-4-12 shape is matched with word characters, so the groups need not be hexadecimal.
class UUIDRegexpHandler final : public RuleHandler {
 public:
  UUIDRegexpHandler() : RuleHandler("uuid", R"(\w{8}(-\w{4}){3}-\w{12})") {}
};

class IPV4RegexpHandler final : public RuleHandler {
 public:
  IPV4RegexpHandler()
      : RuleHandler("ipv4",
                    R"([^v]((2(5[0-5]|[0-4]\d))|[0-1]?\d{1,2})(\.((2(5[0-5]|[0-4]\d))|[0-1]?\d{1,2})){3})") {}
  // The character in front of the address is not part of it, unless it is a
  // digit (an address at the very start of the text).
  std::string ExtractKeyString(std::string_view m) const override {
    if (!m.empty() && m[0] >= '0' && m[0] <= '9') return std::string(m);
    // [^v] consumes a whole UTF-8 character, which can be several bytes, so cutting a single byte
    // could leave part of it in the key.
    return std::string(m.substr(FirstCharLen(m)));
  }
};

class MacRegexpHandler final : public RuleHandler {
 public:
  MacRegexpHandler() : RuleHandler("mac", R"(([0-9A-Fa-f]{2}[:-]){5}([0-9A-Fa-f]{2}))") {}
};

class EmailRegexpHandler final : public RuleHandler {
 public:
  EmailRegexpHandler() : RuleHandler("email", R"(\w+([-+.]\w+)*@\w+([-.]\w+)*\.\w+([-.]\w+)*)") {}
};

class DeviceIDRegexpHandler final : public RuleHandler {
 public:
  DeviceIDRegexpHandler()
      : RuleHandler("dev_id", R"([/\s:"][0-9a-f]{12}[/\s":,]|[0-9a-f]{12}$)") {}
  // The digits between the delimiters; for digits that end the text, the
  // last eleven of them.
  std::string ExtractKeyString(std::string_view m) const override {
    // Guards the substr below, which throws on empty text. ProtectString skips an empty key.
    if (m.size() < 2) return "";
    return std::string(m.substr(1, 12));
  }
};

// The parentheses make the "-" and four hexadecimal digits apply to each name and not just the
// last. A match looks like QX-Pro-01AF.
std::string QXNamePattern() {
  std::string alt;
  for (const auto& n : QXReaderModelNames()) {
    if (!alt.empty()) alt += '|';
    alt += re2::RE2::QuoteMeta(n);
  }
  return "(" + alt + ")-[0-9A-F]{4}";
}

class QXDeviceNameRegexpHandler final : public RuleHandler {
 public:
  QXDeviceNameRegexpHandler() : RuleHandler("qx_name", QXNamePattern()) {}
};

// "." does not match a newline, so the key runs from "?access_token" to the end of that line,
// including any parameters that follow.
class AccessTokenRegexpHandler final : public RuleHandler {
 public:
  AccessTokenRegexpHandler() : RuleHandler("ac_tk", R"(\?access_token.*)") {}
};

// Every match, leftmost first, not overlapping.
std::vector<std::string_view> FindAll(const re2::RE2& re, std::string_view text) {
  std::vector<std::string_view> out;
  re2::StringPiece input(text.data(), text.size());
  size_t pos = 0;
  re2::StringPiece m;
  while (pos <= text.size() &&
         re.Match(input, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
    size_t start = static_cast<size_t>(m.data() - text.data());
    size_t end = start + m.size();
    out.emplace_back(text.data() + start, m.size());
    // An empty match would be found again at the same place forever. Stepping over a whole
    // character avoids splitting it, and the minimum of 1 carries pos past the end so that the
    // loop stops.
    if (end == pos && m.empty()) {
      end = pos + std::max<size_t>(1, FirstCharLen(text.substr(pos)));
    }
    pos = end;
  }
  return out;
}

// The key must not be empty, since find would then succeed at the same place without end. The
// search runs over the old text, so a replacement that contains the key is not replaced again.
void ReplaceAll(std::string& text, const std::string& key, const std::string& repl) {
  size_t at = text.find(key);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  while (at != std::string::npos) {
    out.append(text, from, at - from);
    out += repl;
    from = at + key.size();
    at = text.find(key, from);
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

std::string Sha256Hex(std::string_view salt, std::string_view text) {
  std::string data;
  data.reserve(salt.size() + text.size());
  data.append(salt);
  data.append(text);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  // Each byte gives two digits, high half first, so A7 becomes "a7"; the 32 bytes of SHA-256 make
  // 64 characters.
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0xF];
  }
  return out;
}

}  // namespace

const std::vector<std::string>& QXReaderModelNames() {
  static const std::vector<std::string> names = {"QX-Reader", "QX-Pro", "QX-Mini"};
  return names;
}

CachingHashPool::CachingHashPool(std::string salt, MaskTiming timing)
    : salt_(std::move(salt)),
      clock_(timing.clock ? timing.clock : SystemClock()),
      sleeper_(timing.sleeper ? timing.sleeper : RealSleeper()) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  stop_ = cancel;
  // The thread starts last because it uses the clock, the sleeper, the mutex and the cache. It
  // holds its own copy of the context, as the local one ends with the constructor.
  sweeper_ = std::thread([this, ctx = ctx] {
    while (sleeper_->Sleep(ctx, kExpiry)) Sweep();
  });
}

CachingHashPool::~CachingHashPool() {
  // Cancelling has to come before the join: the loop ends only when Sleep returns false. The join
  // in turn keeps the thread from touching members that are being destroyed.
  stop_();
  if (sweeper_.joinable()) sweeper_.join();
}

std::string CachingHashPool::Get(std::string_view text) {
  auto now = clock_->Now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = cache_.find(text);
    // An entry is already stale at the exact moment of expiry, the same limit that Sweep uses.
    if (it != cache_.end() && now < it->second.expires) return it->second.hash;
  }
  // Hashing runs without the lock so that other callers are not held up. Two threads may compute
  // the same hash; the second store just writes the same value with a new expiry.
  std::string hash = Sha256Hex(salt_, text);
  std::lock_guard<std::mutex> lock(mu_);
  // Refreshing a stored text does not grow the map, so it needs no room. With 4096 live entries, a
  // new text empties the cache and is then its only entry.
  if (cache_.size() >= kMaxEntries && !cache_.contains(text)) {
    std::erase_if(cache_, [&](const auto& kv) { return !(now < kv.second.expires); });
    if (cache_.size() >= kMaxEntries) cache_.clear();
  }
  cache_.insert_or_assign(std::string(text), Item{hash, now + kExpiry});
  return hash;
}

// Eight hexadecimal digits are 32 bits, so different texts can, though rarely, share a short form.
std::string CachingHashPool::Short(std::string_view text) { return Get(text).substr(0, 8); }

size_t CachingHashPool::CacheSize() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cache_.size();
}

void CachingHashPool::Sweep() {
  auto now = clock_->Now();
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(cache_, [&](const auto& kv) { return !(now < kv.second.expires); });
}

HashPoolPtr NewHashPool(std::string salt, MaskTiming timing) {
  return std::make_shared<CachingHashPool>(std::move(salt), std::move(timing));
}

struct SensitiveProtector::Combined {
  explicit Combined(const re2::RE2::Options& o) : set(o, re2::RE2::UNANCHORED) {}
  re2::RE2::Set set;
  bool ok = false;
};

SensitiveProtector::SensitiveProtector(HashPoolPtr hp,
                                       std::vector<std::unique_ptr<RegexpHandler>> handlers)
    : hp_(std::move(hp)), regexp_handlers_(std::move(handlers)) {
  re2::RE2::Options o;
  o.set_log_errors(false);
  combined_ = std::make_unique<Combined>(o);
  bool added = true;
  // Set numbers its patterns in the order they are added, so a hit is also an index into
  // regexp_handlers_. After one failed Add the rest are skipped and ok stays false.
  for (const auto& h : regexp_handlers_) added = added && combined_->set.Add(h->GetRegexp().pattern(), nullptr) >= 0;
  combined_->ok = added && combined_->set.Compile();
}

// Defined here because destroying combined_ needs the complete Combined type.
SensitiveProtector::~SensitiveProtector() = default;

std::vector<int> SensitiveProtector::Matching(std::string_view text) const {
  std::vector<int> hits;
  re2::RE2::Set::ErrorInfo info{};
  if (combined_->ok) {
    if (combined_->set.Match(re2::StringPiece(text.data(), text.size()), &hits, &info)) {
      // Set does not promise an order for its hits, and the rules must run in list order.
      std::sort(hits.begin(), hits.end());
      return hits;
    }
    // kNoError means that the search ran and found nothing. Other kinds mean that it could not
    // finish, so every rule is tried on its own.
    if (info.kind == re2::RE2::Set::kNoError) return {};
  }
  hits.clear();
  for (size_t i = 0; i < regexp_handlers_.size(); ++i) hits.push_back(static_cast<int>(i));
  return hits;
}

std::string SensitiveProtector::Replacement(const RegexpHandler& h, const std::string& key) const {
  std::string_view tag = h.GetTag();
  if (tag == "uuid") return Head(key, 4) + "***" + Tail(key, 4);
  if (tag == "ipv4") return "***" + Tail(key, 4);
  if (tag == "email") return Head(key, 4) + "***";
  if (tag == "dev_id" || tag == "qx_name") return Head(key, 6) + "***" + Tail(key, 2);
  return std::string(tag) + "-" + hp_->Short(key);
}

std::string SensitiveProtector::ProtectString(const RegexpHandler& h, std::string text) const {
  // Matches are taken from the text as it was before this rule; each key then
  // replaces every place it occurs. A key seen again has nothing left to replace.
  std::vector<std::string> keys;
  // Keys are copied into strings because ReplaceAll replaces the text that the matches point into.
  for (std::string_view m : FindAll(h.GetRegexp(), text)) keys.push_back(h.ExtractKeyString(m));
  std::set<std::string, std::less<>> done;
  for (const auto& key : keys) {
    if (key.empty() || !done.insert(key).second) continue;
    // An earlier key's replacement may have swallowed this one; skipping it also saves computing a
    // hash.
    if (text.find(key) == std::string::npos) continue;
    ReplaceAll(text, key, Replacement(h, key));
  }
  return text;
}

void SensitiveProtector::Protect(std::string& text) const {
  // A rule that matches nothing leaves the text as it is, so only the
  // matching ones need to run; a replacement may make or break a match of a
  // later rule, so the rules after it are asked again.
  std::vector<int> hits = Matching(text);
  for (size_t next = 0; next < hits.size(); ++next) {
    const auto& h = *regexp_handlers_[static_cast<size_t>(hits[next])];
    std::string out = ProtectString(h, text);
    if (out == text) continue;
    text = std::move(out);
    int done = hits[next];
    hits = Matching(text);
    // Dropping the rules up to the one just run means that each runs at most once, so the loop
    // ends. If rule 1 changed the text and the new hits are 1, 4 and 6, then 4 and 6 remain.
    std::erase_if(hits, [&](int i) { return i <= done; });
    // The loop's ++next wraps this to 0, the start of the new list.
    next = static_cast<size_t>(-1);
  }
}

std::string SensitiveProtector::ProtectLog(std::string_view text) const {
  std::string out(text);
  Protect(out);
  return out;
}

SensitiveProtectorPtr NewSensitiveProtecter(std::string salt, MaskTiming timing) {
  std::vector<std::unique_ptr<RegexpHandler>> handlers;
  // The order matters because later rules see the earlier output. A UUID at the end of the text
  // closes with twelve digits that the dev_id rule could match; shortened first, it no longer
  // offers them.
  handlers.push_back(std::make_unique<UUIDRegexpHandler>());
  handlers.push_back(std::make_unique<IPV4RegexpHandler>());
  handlers.push_back(std::make_unique<MacRegexpHandler>());
  handlers.push_back(std::make_unique<EmailRegexpHandler>());
  handlers.push_back(std::make_unique<DeviceIDRegexpHandler>());
  handlers.push_back(std::make_unique<QXDeviceNameRegexpHandler>());
  handlers.push_back(std::make_unique<AccessTokenRegexpHandler>());
  return std::make_shared<SensitiveProtector>(NewHashPool(std::move(salt), std::move(timing)),
                                              std::move(handlers));
}

Error ProtectSensitiveJsonFormatter::FormatInto(Entry& entry, std::string& out) const {
  // Changes the entry itself, so the masked message is what later users of the entry see too.
  protector_->Protect(entry.message);
  return v2::FormatInto(*formatter_, entry, out);
}

}  // namespace lib::log::v2
