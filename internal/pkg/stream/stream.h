// Reading optional values.
#pragma once

#include <optional>

namespace pkg::stream {

// The referred value, or T's zero value when absent.
template <class T>
T OptionVal(const T* v) {
  return v ? *v : T{};
}
template <class T>
T OptionVal(const std::optional<T>& v) {
  return v ? *v : T{};
}

}  // namespace pkg::stream
