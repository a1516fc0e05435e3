/*
 * Keeps a map of byte strings in memory and moves it to and from a storage as one stream of
 * length-prefixed records. Prepare reads the storage to its end and hands the bytes to Parse,
 * which fills the map. Get, Set and GetKeys touch only that map, while Commit serialises all of it
 * into one buffer and sends it through a single writer. Prepare has to come before the first
 * Commit, because Commit writes just what the map holds and stored entries that were not loaded
 * would be replaced.
 */
#include "lib/vault/vault.h"

#include <map>
#include <mutex>

#include "lib/format.h"
#include "lib/log/logger.h"

namespace lib::vault {
namespace {

class SentinelNode final : public ErrorNode {
 public:
  explicit SentinelNode(std::string m) : ErrorNode(std::move(m)) {}
};

// Most significant byte first, so 9 becomes 00 00 00 09. Bits above the low 32 are dropped; the
// limits checked in Commit keep the lengths far below that.
void PutLength(std::string& out, size_t n) {
  out.push_back(static_cast<char>((n >> 24) & 0xFF));
  out.push_back(static_cast<char>((n >> 16) & 0xFF));
  out.push_back(static_cast<char>((n >> 8) & 0xFF));
  out.push_back(static_cast<char>(n & 0xFF));
}

// Reads without a bounds check, so the caller must first make sure that four bytes remain from
// this position. The cast through uint8_t stops a byte such as 0xFF from being sign-extended and
// spoiling the higher bytes of the result.
uint32_t GetLength(const std::string& s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

constexpr std::string_view kStreamName = "tlv-vault";

class TLVVault final : public Vault {
 public:
  explicit TLVVault(VaultStoragePtr storage)
      : l(log::CreateDebugLogger("zaririz/TLVVault")), storage(std::move(storage)) {
    // The bare this stays valid: the lambda lives inside the object, and the mutex member makes
    // the object neither copyable nor movable.
    closeFunc = [this] { OnClose(); };
  }

  void Close() override {
    {
      // The lock covers only the flag and is released before closeFunc runs, so the callback can
      // call IsClosed without a deadlock. A second Close returns here.
      std::lock_guard<std::mutex> lock(closeMutex);
      if (closed) return;
      closed = true;
    }
    if (closeFunc) closeFunc();
  }
  bool IsClosed() const override {
    std::lock_guard<std::mutex> lock(closeMutex);
    return closed;
  }
  void SetErrorCallback(std::function<void(const Error&)> fn) override { errorFunc = std::move(fn); }

  Result<std::string> Get(const std::string& key) const override {
    auto it = data.find(key);
    if (it == data.end()) return Fail(ErrNotExits());
    return it->second;
  }
  Error Set(const std::string& key, const std::string& value) override {
    data[key] = value;
    return {};
  }
  std::vector<std::string> GetKeys() const override {
    std::vector<std::string> keys;
    keys.reserve(data.size());
    for (const auto& [k, v] : data) keys.push_back(k);
    return keys;
  }

  Error Commit() override {
    // The reader rejects such entries, so writing one would make the whole
    // file unreadable; refuse before anything is written.
    for (const auto& [k, v] : data) {
      if (k.size() > kMaxKeyLength) return NewError("Too big key length");
      if (v.size() > kMaxValueLength) return NewError("Too big value length");
    }
    std::string stream = {'\xAB', '\xCD', '\x01'};
    PutLength(stream, kStreamName.size());
    stream += kStreamName;
    for (const auto& [k, v] : data) {
      PutLength(stream, k.size());
      stream += k;
      PutLength(stream, v.size());
      stream += v;
    }
    auto w = storage->NewWriter();
    if (!w) {
      l->Warnf("NewWriter failed %v", w.error());
      return w.error();
    }
    auto n = (*w)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(stream.data()), stream.size()));
    // A short count that came without an error becomes ErrShortWrite, so a partly taken stream
    // never reaches Close.
    if (!n || *n != stream.size()) {
      Error err = n ? ErrShortWrite() : n.error();
      l->Warnf("write failed %v", err);
      (*w)->Abort();
      return err;
    }
    // Closing is what puts the new content in place, so its failure is the commit's.
    if (Error err = (*w)->Close()) {
      l->Warnf("write failed %v", err);
      return err;
    }
    return {};
  }

  Error Prepare() override {
    auto r = storage->NewReader();
    if (!r) {
      // A vault that was never committed has no file yet, so this is a success that leaves the map
      // empty.
      if (Is(r.error(), ErrNotExist())) return {};
      return r.error();
    }
    ReadStreamPtr reader = std::move(*r);
    std::string s;
    uint8_t buf[4096];
    for (;;) {
      auto n = reader->Read(buf);
      if (!n) {
        IgnoreError(reader->Close(), "the read error is the one to return");
        return n.error();
      }
      if (*n == 0) break;
      s.append(reinterpret_cast<const char*>(buf), *n);
    }
    IgnoreError(reader->Close(), "closing a file that was only read loses nothing");
    return Parse(s);
  }

 private:
  // The position never passes the end of the stream, which keeps the unsigned subtractions from
  // wrapping. Entries read before an error stay in the map.
  Error Parse(const std::string& s) {
    if (s.size() < 2 || static_cast<uint8_t>(s[0]) != 0xAB || static_cast<uint8_t>(s[1]) != 0xCD)
      return NewError("WrongPrefix");
    size_t at = 2;
    if (at < s.size()) ++at;  // version byte, not checked
    if (s.size() - at < 4) return NewError("NoHeaderLength");
    size_t name_len = GetLength(s, at);
    at += 4;
    // The name is skipped without being compared, and no further than the end: a length of 100
    // with 3 bytes left moves by 3, and the loop then ends with no entries.
    at += std::min(name_len, s.size() - at);
    for (;;) {
      // One to three leftover bytes end the stream just as zero do.
      if (s.size() - at < 4) return {};
      size_t k = GetLength(s, at);
      at += 4;
      if (k > kMaxKeyLength) return NewError("Too big key length");
      if (s.size() - at < k) return NewError("No enough data left");
      std::string key = s.substr(at, k);
      at += k;
      if (s.size() - at < 4) return NewError("no valid value length");
      size_t v = GetLength(s, at);
      at += 4;
      if (v > kMaxValueLength) return NewError("Too big value length");
      if (s.size() - at < v) return NewError("No enough data left for value");
      data[std::move(key)] = s.substr(at, v);
      at += v;
    }
  }

  void OnClose() {}

  log::LoggerPtr l;
  VaultStoragePtr storage;
  std::map<std::string, std::string> data;
  std::function<void(const Error&)> errorFunc;
  std::function<void()> closeFunc;
  mutable std::mutex closeMutex;
  bool closed = false;
};

}  // namespace

const Error& ErrNotExits() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // being destroyed.
  static const Error& e = *new Error(MakeError<SentinelNode>("NotExits"));
  return e;
}

VaultPtr NewTLVVault(VaultStoragePtr storage) { return std::make_shared<TLVVault>(std::move(storage)); }

}  // namespace lib::vault
