// Masking of sensitive values in log messages: identifiers, addresses, e-mail
// addresses, device ids and reader names are shortened; MAC addresses and
// access tokens become a salted short hash so equal values stay recognisable.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/clock.h"
#include "lib/context.h"
#include "lib/log/v2/entry.h"
#include "lib/log/v2/formatters.h"

namespace re2 {
class RE2;
}

namespace lib::log::v2 {

// One masking rule.
class RegexpHandler {
 public:
  virtual ~RegexpHandler() = default;
  // The text to replace, taken from a match.
  virtual std::string ExtractKeyString(std::string_view matched) const = 0;
  virtual const re2::RE2& GetRegexp() const = 0;
  virtual std::string_view GetTag() const = 0;
};

class HashPool {
 public:
  virtual ~HashPool() = default;
  // SHA-256 of the salt followed by the text, 64 lower-case hexadecimal characters.
  virtual std::string Get(std::string_view text) = 0;
  // The first 8 characters of Get.
  virtual std::string Short(std::string_view text) = 0;
};
using HashPoolPtr = std::shared_ptr<HashPool>;

struct MaskTiming {
  ClockPtr clock;      // entry expiry; the system clock when null
  SleeperPtr sleeper;  // the sweep's wait; a real sleeper when null
};

// The hash pool: a cache whose entries expire 10 minutes after they are stored
// (reading does not extend them); a thread of its own sweeps expired entries
// every 10 minutes until the pool is destroyed. The cache holds at most
// kMaxEntries: a full cache is swept, and emptied when that frees nothing
// (hashes are only recomputed, never changed).
class CachingHashPool final : public HashPool {
 public:
  static constexpr std::chrono::minutes kExpiry{10};
  static constexpr size_t kMaxEntries = 4096;

  CachingHashPool(std::string salt, MaskTiming timing);
  ~CachingHashPool() override;
  CachingHashPool(const CachingHashPool&) = delete;
  CachingHashPool& operator=(const CachingHashPool&) = delete;

  std::string Get(std::string_view text) override;
  std::string Short(std::string_view text) override;
  // Entries held, expired ones not yet swept included.
  size_t CacheSize() const;
  // Removes the expired entries.
  void Sweep();

 private:
  struct Item {
    std::string hash;
    Clock::time_point expires;
  };
  std::string salt_;
  ClockPtr clock_;
  SleeperPtr sleeper_;
  mutable std::mutex mu_;
  std::map<std::string, Item, std::less<>> cache_;
  CancelFunc stop_;
  std::thread sweeper_;
};

HashPoolPtr NewHashPool(std::string salt, MaskTiming timing = {});

// The rules, in their fixed order, and the hash pool of one masking group.
class SensitiveProtector {
 public:
  SensitiveProtector(HashPoolPtr hp, std::vector<std::unique_ptr<RegexpHandler>> handlers);
  ~SensitiveProtector();

  // The text with every rule applied in order.
  std::string ProtectLog(std::string_view text) const;
  // The same in place. One pass of all rules together finds the rules that
  // match; only those run, and the pass is repeated only after a replacement.
  void Protect(std::string& text) const;

  const std::vector<std::unique_ptr<RegexpHandler>>& Handlers() const { return regexp_handlers_; }

 private:
  std::string Replacement(const RegexpHandler& h, const std::string& key) const;
  std::string ProtectString(const RegexpHandler& h, std::string text) const;

  // The rules that match text, in their order (every rule when the combined
  // pass cannot tell).
  std::vector<int> Matching(std::string_view text) const;

  HashPoolPtr hp_;
  std::vector<std::unique_ptr<RegexpHandler>> regexp_handlers_;
  struct Combined;
  std::unique_ptr<Combined> combined_;
};
using SensitiveProtectorPtr = std::shared_ptr<const SensitiveProtector>;

// A protector with a new hash pool over the salt and the seven rules.
SensitiveProtectorPtr NewSensitiveProtecter(std::string salt, MaskTiming timing = {});

// The reader model names that rule "qx_name" recognises.
const std::vector<std::string>& QXReaderModelNames();

// Masks the entry's message, then formats with the wrapped formatter.
class ProtectSensitiveJsonFormatter final : public BufferFormatter {
 public:
  ProtectSensitiveJsonFormatter(FormatterPtr formatter, SensitiveProtectorPtr protector)
      : formatter_(std::move(formatter)), protector_(std::move(protector)) {}
  Error FormatInto(Entry& entry, std::string& out) const override;

 private:
  FormatterPtr formatter_;
  SensitiveProtectorPtr protector_;
};

}  // namespace lib::log::v2
