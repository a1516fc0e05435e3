// The vault file reader: the input is a vault's stored bytes, read as the
// record stream and, once more, through the AES layer with a fixed key. A
// stream that reads is written back and must read again to the same map.
#include <cstring>
#include <map>

#include "fuzz/check.h"
#include "lib/vault/vault.h"

namespace {

using lib::vault::Bytes;

// A storage over bytes in memory; a writer's bytes become the content on Close.
class MemoryStorage final : public lib::vault::VaultStorage {
 public:
  explicit MemoryStorage(std::string bytes) : bytes_(std::move(bytes)) {}

  lib::Result<lib::vault::ReadStreamPtr> NewReader() override {
    return lib::vault::ReadStreamPtr(std::make_unique<Reader>(bytes_));
  }
  lib::Result<lib::vault::WriteStreamPtr> NewWriter() override {
    return lib::vault::WriteStreamPtr(std::make_unique<Writer>(bytes_));
  }
  const std::string& bytes() const { return bytes_; }

 private:
  struct Reader final : lib::vault::ReadStream {
    explicit Reader(const std::string& b) : b(b) {}
    lib::Result<size_t> Read(std::span<uint8_t> buf) override {
      size_t n = std::min(buf.size(), b.size() - at);
      std::memcpy(buf.data(), b.data() + at, n);
      at += n;
      return n;
    }
    lib::Error Close() override { return {}; }
    const std::string& b;
    size_t at = 0;
  };
  struct Writer final : lib::vault::WriteStream {
    explicit Writer(std::string& target) : target(target) {}
    lib::Result<size_t> Write(std::span<const uint8_t> data) override {
      out.append(reinterpret_cast<const char*>(data.data()), data.size());
      return data.size();
    }
    lib::Error Close() override {
      target = std::move(out);
      return {};
    }
    void Abort() override {}
    std::string& target;
    std::string out;
  };

  std::string bytes_;
};

std::map<std::string, std::string> Entries(const lib::vault::Vault& v) {
  std::map<std::string, std::string> out;
  for (const auto& k : v.GetKeys()) {
    auto value = v.Get(k);
    fuzz::Check(value.has_value(), "a listed key has a value", k);
    out[k] = *value;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto plain = std::make_shared<MemoryStorage>(std::string(fuzz::Text(data, size)));
  auto vault = lib::vault::NewTLVVault(plain);
  if (!vault->Prepare()) {
    auto before = Entries(*vault);
    fuzz::Check(!vault->Commit(), "a vault that reads can be written");
    auto again = lib::vault::NewTLVVault(std::make_shared<MemoryStorage>(plain->bytes()));
    fuzz::Check(!again->Prepare(), "a written vault reads");
    fuzz::Check(Entries(*again) == before, "a written vault reads to the same map");
  }

  auto sealed = std::make_shared<lib::vault::AesVaultStorage>(
      Bytes(16, 0x42), std::make_shared<MemoryStorage>(std::string(fuzz::Text(data, size))));
  auto secret = lib::vault::NewTLVVault(sealed);
  if (!secret->Prepare()) Entries(*secret);
  return 0;
}
