// The key-value store interface: text keys, byte-string values, an optional
// hook that transforms every value on its way in and out (how values are
// encrypted), and typed helpers over the raw values.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/records/codec.h"
#include "lib/ciphers/ciphers.h"
#include "lib/context.h"
#include "lib/result.h"

namespace lib::ldb {

using Bytes = std::vector<uint8_t>;

// "leveldb: not found": a missing (or deleted) key. Callers compare against it.
const Error& ErrNotFound();

// Values the JSON helpers read and write: the API records, hand-written records
// with ReadJSON/WriteJSON, texts, numbers, flags, lists, maps, optional values.
template <class T>
concept JsonReadable = requires(const lib::records::JsonValue& v, T& t) {
  { lib::records::Read(v, t, lib::records::FieldRef{}) } -> std::same_as<Error>;
};
template <class T>
concept JsonWritable = requires(lib::records::JsonWriter& w, const T& t) { lib::records::Write(w, t); };

// Decodes text into target; a failure is the decoder's text, ": " and the whole text.
template <JsonReadable T>
Error StringToJson(std::string_view text, T& target) {
  auto doc = lib::records::ParseJSON(text);
  Error err = doc ? lib::records::Read(*doc, target, lib::records::FieldRef{}) : doc.error();
  if (err) return NewError(err.Text() + ": " + std::string(text));
  return {};
}

// The compact JSON text of v, or the writer's error.
template <JsonWritable T>
Result<std::string> JsonToString(const T& v) {
  lib::records::JsonWriter w;
  lib::records::Write(w, v);
  return w.Finish();
}

// Parsers of the typed reads. Bool: "1", "t", "T", "TRUE", "true", "True" and
// "0", "f", "F", "FALSE", "false", "False"; anything else is a syntax error.
Result<bool> ParseBool(std::string_view text);
// A decimal integer with an optional sign; anything else (or out of range) is an error.
Result<int64_t> ParseInt64(std::string_view text);
Result<int> ParseInt(std::string_view text);

// One entry read, or to be written: its key, value and the error of reading it.
class Data {
 public:
  Data() = default;
  Data(std::string key, Bytes value) : key_(std::move(key)), value_(std::move(value)) {}
  Data(std::string key, std::string_view value) : key_(std::move(key)), value_(value.begin(), value.end()) {}
  static Data WithErr(std::string key, Error err) {
    Data d;
    d.key_ = std::move(key);
    d.err_ = std::move(err);
    return d;
  }

  const std::string& Key() const { return key_; }
  const Bytes& Value() const { return value_; }
  const Error& Err() const { return err_; }
  void SetKey(std::string key) { key_ = std::move(key); }
  void SetValue(Bytes value) { value_ = std::move(value); }
  void SetErr(Error err) { err_ = std::move(err); }

  // Each typed read gives the entry's own error first.
  Result<Bytes> Get() const;
  Result<std::string> GetString() const;
  Result<int> GetInt() const;
  Result<int64_t> GetInt64() const;
  Result<bool> GetBool() const;
  template <JsonReadable T>
  Error GetJson(T& target) const {
    if (err_) return err_;
    return StringToJson(std::string_view(reinterpret_cast<const char*>(value_.data()), value_.size()), target);
  }

  // The default on any error, the entry's own included.
  std::string GetStringD(std::string def) const;
  int GetIntD(int def) const;
  int64_t GetInt64D(int64_t def) const;
  bool GetBoolD(bool def) const;

 private:
  std::string key_;
  Bytes value_;
  Error err_;
};

// A Data whose value is the integer in decimal.
Data NewDataInt(std::string key, int64_t value);
// A Data whose value is v's JSON text, or one carrying only the encoding error.
template <JsonWritable T>
Data NewDataJson(std::string key, const T& v) {
  auto text = JsonToString(v);
  if (!text) return Data::WithErr(std::move(key), text.error());
  return Data(std::move(key), std::string_view(*text));
}

// Used only by the link operations, which the database store does not support.
struct Link {
  std::string Id;         // "id"
  std::string TargetKey;  // "target"
  std::string OwnerKey;   // "owner"
};

// Transforms values on their way out of (OnGet) and into (OnSet) the store.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual Bytes OnGet(const std::string& key, const Bytes& value) const = 0;
  virtual Bytes OnSet(const std::string& key, const Bytes& value) const = 0;
};
using HookPtr = std::shared_ptr<const Hook>;

// Encrypts values with an AES-CBC block (keys stay clear, so prefix listing
// works). An empty value stays empty.
class AesHook final : public Hook {
 public:
  explicit AesHook(std::shared_ptr<ciphers::AesCBCBlock> block) : block_(std::move(block)) {}
  // Prepares the block; its error when the key or IV is unusable.
  Error Prepare() { return block_->Prepare(); }
  Bytes OnGet(const std::string&, const Bytes& value) const override { return block_->Decrypt(value); }
  Bytes OnSet(const std::string&, const Bytes& value) const override { return block_->Encrypt(value); }
  void Close() { closed_.store(true); }
  bool IsClosed() const { return closed_.load(); }

 private:
  std::shared_ptr<ciphers::AesCBCBlock> block_;
  std::atomic<bool> closed_{false};
};

class LevelDB;

// Optional steps of the records the JSON operations read or write: after a
// successful decode, and before encoding.
template <class T>
concept InitAfterGetJson = requires(T& t, LevelDB& db) {
  { t.LevelDBInitAfterGetJson(db) } -> std::same_as<Error>;
};
template <class T>
concept InitBeforeSetJson = requires(T& t, LevelDB& db) {
  { t.LevelDBInitBeforeSetJson(db) } -> std::same_as<Error>;
};

// The store. Every operation may be called from any thread; those that reach
// the database take the caller's context first.
class LevelDB {
 public:
  virtual ~LevelDB() = default;

  // Links between keys; not supported by the database store (an error).
  virtual Error AddLink(const Context& ctx, const Link& link) = 0;
  virtual void Close() = 0;
  // The number of live entries whose key begins with prefix.
  virtual Result<int64_t> CountByPrefix(const Context& ctx, const std::string& prefix) = 0;
  virtual Result<Link> CreateLink(const Context& ctx, const std::string& owner, const std::string& target) = 0;
  // Deleting a missing key succeeds.
  virtual Error Delete(const Context& ctx, const std::string& key) = 0;
  virtual Error DeleteData(const Context& ctx, const Data& data) = 0;
  virtual Error DeleteLink(const Context& ctx, const Link& link) = 0;
  virtual Error DeletePrefix(const Context& ctx, const std::string& prefix) = 0;
  // Whether a live entry with the key exists.
  virtual Result<bool> Exit(const Context& ctx, const std::string& key) = 0;
  // The value (through the hook), or ErrNotFound.
  virtual Result<Bytes> Get(const Context& ctx, const std::string& key) = 0;
  // The key with the value of Get, or with Get's error.
  virtual Data GetData(const Context& ctx, const std::string& key) = 0;
  virtual Result<std::vector<Link>> GetLinks(const Context& ctx, const std::string& owner) = 0;
  virtual Result<std::map<std::string, Data>> GetMapPrefix(const Context& ctx, const std::string& prefix) = 0;
  // The live entries whose key begins with prefix, values through the hook.
  virtual Result<std::vector<Data>> GetPrefix(const Context& ctx, const std::string& prefix) = 0;
  virtual Result<bool> HasLinks(const Context& ctx, const std::string& owner) = 0;
  virtual bool IsClosed() const = 0;
  virtual Error Prepare() = 0;
  // Stores the value (through the hook) under the key, replacing a live one.
  virtual Error Set(const Context& ctx, const std::string& key, const Bytes& value) = 0;
  // The Data's own error, unwritten; otherwise Set of its key and value.
  virtual Error SetData(const Context& ctx, const Data& data) = 0;
  virtual void SetErrorCallback(std::function<void(const Error&)> fn) = 0;
  // Replaces the hook (null: none).
  virtual void SetHook(HookPtr hook) = 0;

  // Decodes the value into target; GetData's error (ErrNotFound included) first.
  template <JsonReadable T>
  Error GetJson(const Context& ctx, const std::string& key, T& target) {
    Data d = GetData(ctx, key);
    if (auto err = d.GetJson(target)) return err;
    if constexpr (InitAfterGetJson<T>) return target.LevelDBInitAfterGetJson(*this);
    return {};
  }
  // Decodes every entry under prefix into a new record appended to out; the
  // first failure ends the walk. The record type is T, fixed by the caller at
  // compile time: nothing in the stored values chooses what they decode into.
  template <JsonReadable T>
  Error GetJsonPrefix(const Context& ctx, const std::string& prefix, std::vector<std::shared_ptr<T>>& out) {
    auto entries = GetPrefix(ctx, prefix);
    if (!entries) return entries.error();
    for (const auto& d : *entries) {
      auto rec = std::make_shared<T>();
      if (auto err = d.GetJson(*rec)) return err;
      if constexpr (InitAfterGetJson<T>) {
        if (auto err = rec->LevelDBInitAfterGetJson(*this)) return err;
      }
      out.push_back(std::move(rec));
    }
    return {};
  }
  // Encodes value (after its LevelDBInitBeforeSetJson, when it has one) and stores it.
  template <class T>
    requires JsonWritable<std::remove_cvref_t<T>>
  Error SetJson(const Context& ctx, const std::string& key, T&& value) {
    if constexpr (InitBeforeSetJson<std::remove_reference_t<T>>) {
      if (auto err = value.LevelDBInitBeforeSetJson(*this)) return err;
    }
    return SetData(ctx, NewDataJson(key, value));
  }
};
using LevelDBPtr = std::shared_ptr<LevelDB>;

}  // namespace lib::ldb
