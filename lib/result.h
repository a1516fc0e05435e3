// Result<T>: a value or the Error that prevented it.
#pragma once

#include <expected>
#include <string_view>
#include <utility>

#include "lib/error.h"

namespace lib {

// std::expected that may not be dropped unread (see Error).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

// return Fail(err); in a function returning Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// The error of a Result, empty when it holds a value.
template <class T>
Error ErrorOf(const Result<T>& r) {
  return r.has_value() ? Error() : r.error();
}

// Drops a result on purpose; why says the reason to the reader.
template <class T>
void IgnoreError(const Result<T>& r, std::string_view why) {}

}  // namespace lib
