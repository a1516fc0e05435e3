// Printf-style formatting with the verbs the service's message texts use:
// %v (plain form of any value), %+v (detailed), %d, %s, %x, %X, %q, %f, %t, %%.
// A value type takes part by a FormatValue overload found by argument lookup:
//   void FormatValue(std::string& out, const lib::FmtSpec& spec, const MyType& v);
// or by a member `std::string String() const`.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/error.h"

namespace lib {

struct FmtSpec {
  char verb = 'v';
  bool plus = false;
  bool hash = false;
  bool minus = false;
  bool zero = false;
  bool space = false;
  int width = -1;
  int prec = -1;
};

// Pads `text` to the verb's width (left or right aligned) and appends it.
void AppendPadded(std::string& out, const FmtSpec& spec, std::string_view text);
// A double-quoted text with backslash escapes.
std::string Quote(std::string_view s);
// A duration written as hours, minutes and seconds with a decimal fraction
// ("1h2m3.5s", "2m0s", "1.5ms", "0s").
std::string DurationString(std::chrono::nanoseconds d);

void FormatValue(std::string& out, const FmtSpec& spec, bool v);
void FormatValue(std::string& out, const FmtSpec& spec, long long v);
void FormatValue(std::string& out, const FmtSpec& spec, unsigned long long v);
void FormatValue(std::string& out, const FmtSpec& spec, double v);
void FormatValue(std::string& out, const FmtSpec& spec, std::string_view v);
void FormatValue(std::string& out, const FmtSpec& spec, const Error& v);
void FormatValue(std::string& out, const FmtSpec& spec, std::nullptr_t);

inline void FormatValue(std::string& out, const FmtSpec& spec, const std::string& v) {
  FormatValue(out, spec, std::string_view(v));
}
inline void FormatValue(std::string& out, const FmtSpec& spec, const char* v) {
  FormatValue(out, spec, std::string_view(v ? v : "<nil>"));
}
inline void FormatValue(std::string& out, const FmtSpec& spec, char* v) {
  FormatValue(out, spec, static_cast<const char*>(v));
}
inline void FormatValue(std::string& out, const FmtSpec& spec, float v) {
  FormatValue(out, spec, static_cast<double>(v));
}
inline void FormatValue(std::string& out, const FmtSpec& spec, char v) {
  FormatValue(out, spec, std::string_view(&v, 1));
}
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
void FormatValue(std::string& out, const FmtSpec& spec, T v) {
  if constexpr (std::is_signed_v<T>)
    FormatValue(out, spec, static_cast<long long>(v));
  else
    FormatValue(out, spec, static_cast<unsigned long long>(v));
}
template <class T>
  requires std::is_enum_v<T>
void FormatValue(std::string& out, const FmtSpec& spec, T v) {
  FormatValue(out, spec, static_cast<std::underlying_type_t<T>>(v));
}
template <class Rep, class Period>
void FormatValue(std::string& out, const FmtSpec& spec, std::chrono::duration<Rep, Period> d) {
  if (spec.verb == 'd') {
    FormatValue(out, spec, static_cast<long long>(
                               std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()));
    return;
  }
  AppendPadded(out, spec,
               DurationString(std::chrono::duration_cast<std::chrono::nanoseconds>(d)));
}

template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <HasString T>
void FormatValue(std::string& out, const FmtSpec& spec, const T& v) {
  FormatValue(out, spec, std::string_view(v.String()));
}

template <class T>
void FormatValue(std::string& out, const FmtSpec& spec, const std::optional<T>& v);
template <class T>
void FormatValue(std::string& out, const FmtSpec& spec, const std::shared_ptr<T>& v);
template <class T>
void FormatValue(std::string& out, const FmtSpec& spec, const std::vector<T>& v);
template <class K, class V>
void FormatValue(std::string& out, const FmtSpec& spec, const std::map<K, V>& v);

template <class T>
void FormatValue(std::string& out, const FmtSpec& spec, const std::optional<T>& v) {
  if (!v) {
    AppendPadded(out, spec, "<nil>");
    return;
  }
  FormatValue(out, spec, *v);
}
template <class T>
void FormatValue(std::string& out, const FmtSpec& spec, const std::shared_ptr<T>& v) {
  if (!v) {
    AppendPadded(out, spec, "<nil>");
    return;
  }
  FormatValue(out, spec, *v);
}
template <class T>
void FormatValue(std::string& out, const FmtSpec& spec, const std::vector<T>& v) {
  if constexpr (std::is_same_v<T, uint8_t>) {
    if (spec.verb == 'x' || spec.verb == 'X' || spec.verb == 's' || spec.verb == 'q') {
      FormatValue(out, spec,
                  std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
      return;
    }
  }
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    FormatValue(out, spec, v[i]);
  }
  out += ']';
}
template <class K, class V>
void FormatValue(std::string& out, const FmtSpec& spec, const std::map<K, V>& v) {
  out += "map[";
  bool first = true;
  for (const auto& [k, val] : v) {
    if (!first) out += ' ';
    first = false;
    FormatValue(out, spec, k);
    out += ':';
    FormatValue(out, spec, val);
  }
  out += ']';
}

namespace fmt_detail {
struct Arg {
  const void* p;
  void (*fn)(std::string&, const FmtSpec&, const void*);
};
template <class T>
void Call(std::string& out, const FmtSpec& spec, const void* p) {
  FormatValue(out, spec, *static_cast<const T*>(p));
}
std::string Format(std::string_view format, const Arg* args, size_t n);
// Plain concatenation of values: a blank between two neighbours when neither is a text.
std::string Print(const Arg* args, const bool* is_text, size_t n);

template <class T>
constexpr bool IsText = std::is_convertible_v<const T&, std::string_view>;
}  // namespace fmt_detail

template <class... A>
std::string Sprintf(std::string_view format, const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    return fmt_detail::Format(format, nullptr, 0);
  } else {
    const fmt_detail::Arg args[] = {{&a, &fmt_detail::Call<A>}...};
    return fmt_detail::Format(format, args, sizeof...(A));
  }
}

template <class... A>
std::string Sprint(const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    return std::string();
  } else {
    const fmt_detail::Arg args[] = {{&a, &fmt_detail::Call<A>}...};
    const bool text[] = {fmt_detail::IsText<A>...};
    return fmt_detail::Print(args, text, sizeof...(A));
  }
}

// The %v text of one value.
template <class T>
std::string ToText(const T& v) {
  std::string out;
  FormatValue(out, FmtSpec{}, v);
  return out;
}

// NewError with a formatted message.
template <class... A>
Error Errorf(std::string_view format, const A&... a) {
  return NewError(Sprintf(format, a...));
}
// Wrap with a formatted context; an empty err stays empty.
template <class... A>
Error Wrapf(Error err, std::string_view format, const A&... a) {
  if (!err) return {};
  return Wrap(std::move(err), Sprintf(format, a...));
}

}  // namespace lib
