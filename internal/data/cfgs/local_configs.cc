/*
 * Stores named settings as key-value entries under a common prefix and reads them back as text,
 * flags or integers. Each accessor goes to the store through FullKey. The optional reads share
 * Read, which keeps a missing entry apart from a failed read, and the reads with a default pass
 * that outcome through Def. DumpTo writes out all entries and relies on IsSecretName to decide
 * which values to mask.
 */
#include "internal/data/cfgs/local_configs.h"

#include <cctype>

#include "lib/log/logger.h"

namespace data::cfgs {

using lib::ldb::Bytes;
using lib::ldb::Data;

// Only the end of each word counts: "access_token.expiry" matches at its second word and "userKey"
// matches as "userkey", while "keyboard_layout" does not. A harmless word such as "monkey" matches
// too and is masked.
bool IsSecretName(std::string_view name) {
  // Plurals are listed separately because "keys" does not end in "key".
  static const std::string_view kWords[] = {"password", "passwords", "secret", "secrets",
                                            "key",      "keys",      "token",  "tokens"};
  size_t from = 0;
  // from may equal the size: after a trailing separator, as in "a_", the last word is empty,
  // matches nothing and ends the loop.
  while (from <= name.size()) {
    size_t end = name.find_first_of("._-", from);
    std::string word(name.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
    // The cast matters because tolower is undefined for negative char values, which non-ASCII
    // bytes can have.
    for (auto& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto w : kWords)
      if (word.size() >= w.size() && word.compare(word.size() - w.size(), w.size(), w) == 0) return true;
    if (end == std::string_view::npos) break;
    from = end + 1;
  }
  return false;
}

namespace {

Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

class LocalConfigsImpl final : public LocalConfigs {
 public:
  explicit LocalConfigsImpl(lib::ldb::LevelDBPtr db) : l(lib::log::NewForSubModule("db/LocalConfigs")), db(std::move(db)) {}

  lib::Error DeleteConfig(const lib::Context& ctx, std::string_view name) override {
    return db->Delete(ctx, FullKey(name));
  }

  lib::Error DumpTo(const lib::Context& ctx, std::ostream& w) override {
    // All entries are fetched before anything is written, so a failed read leaves the stream
    // untouched.
    auto entries = db->GetPrefix(ctx, std::string(kKeyPrefix));
    if (!entries) {
      l->Warnf("DumpTo: read all failed %v", entries.error());
      return entries.error();
    }
    for (const auto& d : *entries) {
      w << d.Key() << '\n';
      // An entry that carries an error still gets its key line, followed by an empty value line.
      if (!d.Err()) {
        // The prefix is cut off so that only the setting's own name is judged.
        std::string_view name = std::string_view(d.Key()).substr(kKeyPrefix.size());
        if (IsSecretName(name)) {
          // An empty secret stays empty, so the dump still shows whether a value is set.
          if (!d.Value().empty()) w << "<redacted>";
        } else {
          // Written by length, since a value may contain zero bytes.
          w.write(reinterpret_cast<const char*>(d.Value().data()), static_cast<std::streamsize>(d.Value().size()));
        }
      }
      w << '\n';
    }
    // The writer's own failures do not fail the dump.
    return {};
  }

  lib::Result<bool> Exits(const lib::Context& ctx, std::string_view name) override {
    return db->Exit(ctx, FullKey(name));
  }

  lib::Result<std::string> Get(const lib::Context& ctx, std::string_view name) override {
    Data d = db->GetData(ctx, FullKey(name));
    if (d.Err()) {
      // A missing setting and a stored empty text look alike here; GetString or Exits tells them
      // apart.
      if (lib::Is(d.Err(), lib::ldb::ErrNotFound())) return std::string();
      l->Warnf("Get %s failed %v", name, d.Err());
      return lib::Fail(d.Err());
    }
    return d.GetString();
  }

  lib::Result<std::optional<bool>> GetBool(const lib::Context& ctx, BoolConfigKey name) override {
    return Read<bool>(ctx, name, [](const Data& d) { return d.GetBool(); });
  }
  lib::Result<std::optional<int>> GetInt(const lib::Context& ctx, IntConfigKey name) override {
    return Read<int>(ctx, name, [](const Data& d) { return d.GetInt(); });
  }
  lib::Result<std::optional<int64_t>> GetInt64(const lib::Context& ctx, Int64ConfigKey name) override {
    return Read<int64_t>(ctx, name, [](const Data& d) { return d.GetInt64(); });
  }
  lib::Result<std::optional<std::string>> GetString(const lib::Context& ctx, StringConfigKey name) override {
    return Read<std::string>(ctx, name, [](const Data& d) { return d.GetString(); });
  }

  DefValue<bool> GetDefBool(const lib::Context& ctx, BoolConfigKey name, bool def) override {
    return Def(GetBool(ctx, name), std::move(def));
  }
  DefValue<int> GetDefInt(const lib::Context& ctx, IntConfigKey name, int def) override {
    return Def(GetInt(ctx, name), std::move(def));
  }
  DefValue<int64_t> GetDefInt64(const lib::Context& ctx, Int64ConfigKey name, int64_t def) override {
    return Def(GetInt64(ctx, name), std::move(def));
  }
  DefValue<std::string> GetDefString(const lib::Context& ctx, StringConfigKey name, std::string def) override {
    return Def(GetString(ctx, name), std::move(def));
  }

  lib::Error Set(const lib::Context& ctx, std::string_view name, std::string_view value) override {
    return db->SetData(ctx, Data(FullKey(name), ToBytes(value)));
  }
  lib::Error SetBool(const lib::Context& ctx, BoolConfigKey name, bool value) override {
    // Flags are stored as the words "true" and "false", through the same path as plain text.
    return Set(ctx, name, value ? "true" : "false");
  }
  lib::Error SetInt(const lib::Context& ctx, IntConfigKey name, int value) override {
    return db->SetData(ctx, lib::ldb::NewDataInt(FullKey(name), value));
  }
  lib::Error SetInt64(const lib::Context& ctx, Int64ConfigKey name, int64_t value) override {
    return db->SetData(ctx, lib::ldb::NewDataInt(FullKey(name), value));
  }
  lib::Error SetString(const lib::Context& ctx, StringConfigKey name, std::string_view value) override {
    return Set(ctx, name, value);
  }

  lib::ldb::LevelDB& Store() override { return *db; }

 private:
  // Missing: nothing. Failed read: the error. Present: the parsed value, or the
  // zero value when it does not parse.
  template <class T, class Parse>
  lib::Result<std::optional<T>> Read(const lib::Context& ctx, std::string_view name, Parse parse) {
    Data d = db->GetData(ctx, FullKey(name));
    if (d.Err()) {
      if (lib::Is(d.Err(), lib::ldb::ErrNotFound())) return std::optional<T>();
      return lib::Fail(d.Err());
    }
    auto v = parse(d);
    // The inner optional is filled even when parsing fails. An unparsable integer therefore reads
    // as a present 0, and GetDefInt with default 5 returns 0.
    return std::optional<T>(v ? std::move(*v) : T{});
  }

  template <class T>
  static DefValue<T> Def(lib::Result<std::optional<T>> r, T def) {
    if (!r) return DefValue<T>{std::move(def), r.error()};
    if (!*r) return DefValue<T>{std::move(def), {}};
    // The first dereference opens the result and the second the optional; the two checks above
    // make both valid.
    return DefValue<T>{std::move(**r), {}};
  }

  lib::log::LoggerPtr l;
  lib::ldb::LevelDBPtr db;
};

}  // namespace

LocalConfigsPtr NewLocalConfigs(lib::ldb::LevelDBPtr db) { return std::make_shared<LocalConfigsImpl>(std::move(db)); }

}  // namespace data::cfgs
