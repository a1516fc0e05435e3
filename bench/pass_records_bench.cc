// The pass records: ToWalletNfcBo and Sort of 5,000 passes with two bundles
// each, beside copying the same rows into plain records; DecryptByAes of
// 10,000 bundle tokens, beside bare OpenSSL AES-256-CBC of the same bytes.
// The counter "ratio" is the project's time over the baseline's.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "internal/model/bo/keyvane_bo/keyvane_bo.h"
#include "internal/pkg/crypto/crypto.h"
#include "internal/service/identity_cloud_service/aes.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace {

namespace kb = ::model::bo::keyvane_bo;
using data::model::Bundle;
using data::model::UserAssetKeyvane;

constexpr int kPasses = 5000;
constexpr int kTokens = 10000;
// 64 hex digits, which decode to the 32 bytes an AES-256 key needs.
constexpr char kKeyHex[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const char* const kStatuses[] = {"ACTIVE", "PENDING", "SUSPENDED", "INACTIVE", "EXPIRED", "DISABLED"};

// Mixes the cases by remainder so that conversion meets different inputs: every third row has no
// user, every eleventh is UNLINK, and the six statuses take turns. Row 0 has no user, is UNLINK
// and is ACTIVE.
std::vector<UserAssetKeyvane> Rows() {
  std::vector<UserAssetKeyvane> rows(kPasses);
  for (int i = 0; i < kPasses; ++i) {
    UserAssetKeyvane& r = rows[i];
    // Adding i to a twelve-digit base keeps the last group at twelve digits, so every id has the
    // UUID length and is unique.
    r.UniqueID = "0f8fad5b-d9cb-469f-a165-" + std::to_string(100000000000 + i);
    r.UserId = i % 3 ? "user-" + std::to_string(i) : "";
    r.UserStatus = i % 11 ? "ACTIVE" : "UNLINK";
    r.Status = kStatuses[i % 6];
    // 7919 shares no factor with 5,000, so each name occurs once but out of order: rows 0, 1 and 2
    // become Card 0, Card 2919 and Card 838. The largest product, about 39.6 million, fits an int.
    r.CardName.Data = "Card " + std::to_string((i * 7919) % kPasses);
    r.CardId = std::to_string(10000 + i);
    r.ActivatedAt = lib::pg::Timestamp(std::chrono::seconds(1700000000 + i));
    r.CardConfig = data::model::CardConfig{.CardConfigurationId = "cfg", .CardTemplateId = "tpl"};
    r.Bundles = data::model::Bundles(std::vector<Bundle>{
        Bundle{.BundleId = "b1-" + std::to_string(i), .DeviceType = 1, .BundleStatus = "ACTIVE", .Source = "apple"},
        Bundle{.BundleId = "b2-" + std::to_string(i), .DeviceType = 3, .BundleStatus = "ACTIVE", .Source = "apple"}});
  }
  return rows;
}

// The plain copy: the same members into a record, nothing derived.
struct Plain {
  std::string id, user, userStatus, status, name, cardId;
  std::vector<Bundle> bundles;
};

void BM_PassRecordsConvertAndSort(benchmark::State& state) {
  // Built once before the timing. Both sides read these rows and leave them unchanged, so every
  // round starts from the same unsorted input.
  const auto rows = Rows();
  bench::Ratio(
      state,
      [&](benchmark::State&) {
        kb::WalletNfcs list;
        list.reserve(rows.size());
        for (const auto& r : rows) list.push_back(kb::ToWalletNfcBo(&r));
        kb::Sort(list);
        benchmark::DoNotOptimize(list.data());
        return true;
      },
      [&] {
        std::vector<Plain> list;
        list.reserve(rows.size());
        for (const auto& r : rows)
          list.push_back(Plain{r.UniqueID, r.UserId, r.UserStatus, r.Status.String(), r.CardName.String(), r.CardId,
                               r.Bundles.items()});
        benchmark::DoNotOptimize(list.data());
      });
}
BENCHMARK(BM_PassRecordsConvertAndSort)->Unit(benchmark::kMillisecond);

void BM_BundleTokensDecrypt(benchmark::State& state) {
  wrapper::prop::PropsImpl props;
  // The key must be set before the first EncryptByAes below, and the same props object later
  // serves DecryptByAes.
  props.Set(wrapper::prop::keys::kKeyvaneSecretAesKeyPrd, kKeyHex);
  std::vector<std::string> tokens, raw;
  for (int i = 0; i < kTokens; ++i) {
    tokens.push_back(*service::identity_cloud_service::EncryptByAes("bundle-access-token-" + std::to_string(i), &props));
    // The baseline gets its bytes already decoded from Base64, while the project's side starts
    // from the token text, so the ratio includes that decoding.
    raw.push_back(*pkg::crypto::Base64Decode(tokens.back()));
  }
  const std::string key = *pkg::crypto::HexDecode(kKeyHex);
  bench::Ratio(
      state,
      [&](benchmark::State& s) {
        for (const auto& t : tokens) {
          auto plain = service::identity_cloud_service::DecryptByAes(t, &props);
          if (!plain) {
            s.SkipWithError("decrypt failed");
            return false;
          }
          benchmark::DoNotOptimize(plain->data());
        }
        return true;
      },
      [&] {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        // Large enough for any token here: the longest plaintext, bundle-access-token-9999, has 24
        // characters and pads to 32 bytes.
        std::string out(64, '\0');
        for (const auto& r : raw) {
          int n = 0, m = 0;
          // Initialising again for each token resets the one shared context and loads that token's
          // IV, the first 16 bytes of raw. The ciphertext starts right after it, hence the offset
          // of 16 in the update.
          EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                             reinterpret_cast<const unsigned char*>(r.data()));
          EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                            reinterpret_cast<const unsigned char*>(r.data()) + 16, static_cast<int>(r.size() - 16));
          // The update holds back the last block until the padding can be removed, so the final
          // call must write at offset n. For a 24-character token, n is 16 and m is 8.
          EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
          benchmark::DoNotOptimize(out.data());
        }
        EVP_CIPHER_CTX_free(ctx);
      });
}
BENCHMARK(BM_BundleTokensDecrypt)->Unit(benchmark::kMillisecond);

}  // namespace
