// The change capture's statement parser: the input is a statement text, read
// with a fixed list of arguments. A kept shape read with other arguments
// gives what a fresh parse gives; every locate query reads back; and a WHERE
// condition, read again, keeps its placeholders and their values in the same
// order.
#include "fuzz/check.h"
#include "lib/db_hook/postgres_parser/postgres_parser.h"

namespace {

namespace hook = lib::db_hook;
using lib::pg::Args;
using lib::pg::Value;

struct Silent final : lib::log::Logger {
  lib::log::LoggerPtr WithField(std::string_view, lib::log::FieldValue) const override {
    return std::make_shared<Silent>();
  }
  void Log(lib::log::Level, std::string) const override {}
  bool Enabled(lib::log::Level) const override { return false; }
  const std::string& Name() const override {
    static const std::string name = "fuzz";
    return name;
  }
};

Args Arguments(int salt) {
  Args out;
  for (int i = 0; i < 64; ++i) {
    switch ((i + salt) % 5) {
      case 0: out.push_back("text-" + std::to_string(i + salt)); break;
      case 1: out.push_back(int64_t{i + salt}); break;
      case 2: out.push_back(lib::pg::Null{}); break;
      case 3: out.push_back(lib::pg::TextArray{"a" + std::to_string(salt), "b"}); break;
      default: out.push_back(lib::pg::Bytes{uint8_t(i), uint8_t(salt)}); break;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view sql = fuzz::Text(data, size);
  auto silent = std::make_shared<Silent>();
  hook::postgres_parser::PostgresParser fresh({.cache_entries = 0, .logger = silent});
  hook::postgres_parser::PostgresParser cached({.cache_entries = 4, .logger = silent});
  const lib::Context ctx;
  const Args first = Arguments(0), other = Arguments(1);

  auto miss = cached.Parse(ctx, sql, first);
  auto plain = fresh.Parse(ctx, sql, first);
  fuzz::Check(miss.has_value() == plain.has_value(), "the cache refuses what the parser refuses");
  if (!miss) return 0;
  fuzz::Check(*miss == *plain, "a new shape gives what a fresh parse gives");
  auto hit = cached.Parse(ctx, sql, other);
  auto want = fresh.Parse(ctx, sql, other);
  fuzz::Check(hit && want && *hit == *want, "a kept shape read with other arguments gives a fresh parse");

  for (const auto& e : *plain) {
    if (e.Dml != hook::DmlUpdate && e.Dml != hook::DmlDelete) continue;
    fuzz::Check(e.Locate.starts_with("SELECT * FROM "), "a locate query reads every column", e.Locate);
    auto locate = fresh.Parse(ctx, e.Locate, e.WhereArgs);
    fuzz::Check(locate.has_value(), "a locate query reads back", e.Locate);
    if (!e.Where) continue;
    const std::string again = "DELETE FROM t WHERE " + *e.Where;
    auto back = fresh.Parse(ctx, again, e.WhereArgs);
    fuzz::Check(back && !back->empty(), "a condition reads back", again);
    fuzz::Check((*back)[0].WhereArgs == e.WhereArgs, "a condition keeps its placeholders in order", again);
  }
  return 0;
}
