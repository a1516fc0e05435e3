/*
 * Parses media types and compares them, for a Content-Type value and for an Accept header. A
 * splitter that knows quotes cuts the text into views; blanks are then trimmed and names lowered,
 * so the comparisons are plain string equality. Content-Type parsing is strict and fails at the
 * first bad piece, while Accept parsing drops an entry it can't read and goes on. Negotiation
 * walks the offers against the parsed entries and keeps the best pair of weight and exactness. No
 * state is shared, and the views must not outlive the text they were cut from.
 */
#include "lib/records/media.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "lib/error.h"
#include "lib/format.h"

namespace lib::records {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// RFC 7230 token characters.
bool IsTokenChar(char c) {
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

// Splits s at sep outside double quotes.
std::vector<std::string_view> SplitOutsideQuotes(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  // A separator inside quotes does not split: a;b="x;y" gives a and b="x;y". Inside quotes a
  // backslash also hides the next character, so \" does not end the quoted part.
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last piece is added even when it is empty, so there is at least one piece and callers may
  // read parts[0] for an empty text.
  out.push_back(s.substr(start));
  return out;
}

}  // namespace

std::string MediaType::Param(std::string_view name) const {
  // Stored names are lower case and compared exactly, so name must be given in lower case. An
  // absent parameter and one with an empty quoted value look the same.
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

lib::Result<MediaType> ParseMediaType(std::string_view text) {
  auto parts = SplitOutsideQuotes(text, ';');
  std::string_view full = Trim(parts[0]);
  size_t slash = full.find('/');
  if (slash == std::string_view::npos) return lib::Fail(lib::NewError("mime: expected slash after first token"));
  std::string_view type = full.substr(0, slash), sub = full.substr(slash + 1);
  if (!IsToken(type)) return lib::Fail(lib::NewError("mime: expected token after slash"));
  if (!IsToken(sub)) return lib::Fail(lib::NewError("mime: unexpected content after media subtype"));
  MediaType mt;
  mt.type = Lower(type);
  mt.subtype = Lower(sub);
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view p = Trim(parts[i]);
    // Empty pieces are skipped, so a trailing semicolon as in "text/plain;" is accepted.
    if (p.empty()) continue;
    size_t eq = p.find('=');
    if (eq == std::string_view::npos || !IsToken(Trim(p.substr(0, eq))))
      return lib::Fail(lib::NewError("mime: invalid media parameter"));
    std::string name = Lower(Trim(p.substr(0, eq)));
    std::string_view raw = Trim(p.substr(eq + 1));
    std::string value;
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
      raw = raw.substr(1, raw.size() - 2);
      for (size_t k = 0; k < raw.size(); ++k) {
        if (raw[k] == '\\' && k + 1 < raw.size()) ++k;
        value += raw[k];
      }
    } else if (IsToken(raw)) {
      value = std::string(raw);
    } else {
      return lib::Fail(lib::NewError("mime: invalid media parameter"));
    }
    // Names are already lower case here, so "Charset" after "charset" counts as a duplicate.
    for (const auto& [k, v] : mt.params)
      if (k == name) return lib::Fail(lib::NewError("mime: duplicate parameter name"));
    mt.params.emplace_back(std::move(name), std::move(value));
  }
  return mt;
}

bool MediaTypeAllowed(std::string_view offered, std::span<const std::string> allowed) {
  std::string base = Lower(Trim(offered.substr(0, offered.find(';'))));
  std::string_view type = std::string_view(base).substr(0, base.find('/'));
  for (const auto& a : allowed) {
    std::string al = Lower(Trim(std::string_view(a).substr(0, a.find(';'))));
    if (al == base || al == "*/*") return true;
    if (al.size() > 2 && al.ends_with("/*") && std::string_view(al).substr(0, al.size() - 2) == type)
      return true;
  }
  return false;
}

namespace {

struct AcceptEntry {
  std::string type;  // lower case, "*" allowed
  std::string subtype;
  double q = 1;
};

std::vector<AcceptEntry> ParseAccept(std::string_view accept) {
  std::vector<AcceptEntry> out;
  for (std::string_view item : SplitOutsideQuotes(accept, ',')) {
    auto parts = SplitOutsideQuotes(item, ';');
    std::string_view full = Trim(parts[0]);
    if (full.empty()) continue;
    AcceptEntry e;
    size_t slash = full.find('/');
    if (slash == std::string_view::npos) {
      // A bare "*" means any type.
      if (full != "*") continue;
      e.type = e.subtype = "*";
    } else {
      e.type = Lower(Trim(full.substr(0, slash)));
      e.subtype = Lower(Trim(full.substr(slash + 1)));
    }
    for (size_t i = 1; i < parts.size(); ++i) {
      std::string_view p = Trim(parts[i]);
      if (p.size() > 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
        std::string num(Trim(p.substr(2)));
        char* end = nullptr;
        double q = std::strtod(num.c_str(), &end);
        // A weight that does not parse to its end or lies outside 0 to 1 becomes 0, so "q=1.5" and
        // "q=x" make the negotiation ignore the entry.
        e.q = (end && *end == '\0' && q >= 0 && q <= 1) ? q : 0;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

std::string NegotiateContentType(std::string_view accept, std::span<const std::string> offers) {
  if (offers.empty()) return {};
  if (Trim(accept).empty()) return offers.front();
  auto entries = ParseAccept(accept);
  std::string best;
  double best_q = -1;
  int best_rank = -1;  // 2 exact, 1 type wildcard, 0 "*/*"
  for (const auto& offer : offers) {
    std::string o = Lower(Trim(std::string_view(offer).substr(0, offer.find(';'))));
    std::string_view otype = std::string_view(o).substr(0, o.find('/'));
    std::string_view osub = o.find('/') == std::string::npos ? std::string_view()
                                                              : std::string_view(o).substr(o.find('/') + 1);
    for (const auto& e : entries) {
      if (e.q <= 0) continue;
      int rank;
      if (e.type == "*" && e.subtype == "*") {
        rank = 0;
      } else if (e.subtype == "*" && e.type == otype) {
        rank = 1;
      } else if (e.type == otype && e.subtype == osub) {
        rank = 2;
      } else {
        continue;
      }
      if (e.q > best_q || (e.q == best_q && rank > best_rank)) {
        best_q = e.q;
        best_rank = rank;
        best = offer;
      }
    }
  }
  return best;
}

}  // namespace lib::records
