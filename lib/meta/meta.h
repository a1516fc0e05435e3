// Meta: a text map with typed readers and writers; a missing key reads as "".
// No lock: one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace lib::meta {

class Meta {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;

  Meta() = default;
  explicit Meta(Map values) : values_(std::move(values)) {}

  // Setters return the same map so calls can be chained.
  Meta& Set(std::string_view key, std::string_view value);
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  Meta& Delete(std::string_view key);
  size_t Len() const { return values_.size(); }

  // The integers are 64-bit: GetInt and GetInt64 read the same values.
  Meta& SetInt(std::string_view key, int64_t value);
  Meta& SetInt64(std::string_view key, int64_t value);
  // The decimal value, or def when the key is missing or the text is not a
  // decimal 64-bit integer.
  int64_t GetInt(std::string_view key, int64_t def) const;
  int64_t GetInt64(std::string_view key, int64_t def) const;

  Meta& SetByte(std::string_view key, uint8_t value);
  // GetInt with def, cut to its low 8 bits.
  uint8_t GetByte(std::string_view key, uint8_t def) const;

  Meta& SetBool(std::string_view key, bool value);
  // True for 1 t T TRUE true True, false for 0 f F FALSE false False, def otherwise.
  bool GetBool(std::string_view key, bool def) const;

  const Map& Values() const { return values_; }
  Map::const_iterator begin() const { return values_.begin(); }
  Map::const_iterator end() const { return values_.end(); }

 private:
  Map values_;
};

}  // namespace lib::meta
