/*
 * Answers wallet-pass requests from scripts set by a test and keeps a readable copy of what the
 * client sent. Each request reaches Serve, which decrypts its encrypted members, files the call,
 * then picks a scripted reply, a new token or a 404. Both wire formats put the IV in front of the
 * ciphertext. The peer's handler and the test share the scripts, records and token count, so mu_
 * guards them.
 */
#include "testing/fake_pass_cloud.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "lib/records/json.h"

namespace testing_support {
namespace {

constexpr char kUndecryptable[] = "<undecryptable>";

// Reads two digits at a time, so "0f10" gives the bytes 15 and 16; a leftover odd digit is
// dropped.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string Hex(const std::string& bytes) {
  static constexpr char k[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(k[c >> 4]);
    out.push_back(k[c & 15]);
  }
  return out;
}

// OpenSSL's own Base64 (with its padding), independent of the product's.
std::string B64(const std::string& in) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes: 16 bytes need 25, and n comes back as 24.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool UnB64(const std::string& in, std::string& out) {
  if (in.empty() || in.size() % 4 != 0) return false;
  out.assign(in.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return false;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes: "QQ==" returns 3, and the two '=' signs bring it
  // down to the one real byte.
  if (in.back() == '=') --len;
  if (in.size() >= 2 && in[in.size() - 2] == '=') --len;
  out.resize(len);
  return true;
}

// EVP with its own PKCS#7 padding for the value scheme, none for CFB.
bool Crypt(const EVP_CIPHER* cipher, const std::string& key, const std::string& iv, const std::string& in, bool enc,
           std::string& out) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), enc ? 1 : 0) != 1)
    return false;
  out.assign(in.size() + 32, '\0');
  int n = 0, m = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1)
    return false;
  // When decrypting CBC this also checks the padding, which is how a wrong key usually shows up as
  // a failure. CFB has nothing to check here.
  if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &m) != 1) return false;
  out.resize(static_cast<size_t>(n + m));
  return true;
}

std::string RandomIV() {
  std::string iv(16, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), 16);
  return iv;
}

std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' without two characters after it is kept as it stands. An unescaped '+' becomes a
    // space, so Base64 sent without escaping its '+' will not decode later.
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Members that are missing, empty or not strings leave no entry, while those that fail to decrypt
// leave the marker, so a test can tell the two apart.
void ReadPlain(const lib::records::JsonValue& obj, const std::string& prefix, std::map<std::string, std::string>& plain) {
  if (!obj.is_object()) return;
  for (const char* key : {"access_instance_id", "serialno", "user_quantity"})
    if (const auto* v = obj.Find(key); v && v->is_string() && !v->string_value().empty())
      plain[prefix + key] = FakePassCloud::DecryptValue(v->string_value());
  if (const auto* v = obj.Find("device_id"); v && v->is_string() && !v->string_value().empty())
    plain[prefix + "device_id"] = FakePassCloud::DecryptValue(PercentDecode(v->string_value()));
  if (const auto* v = obj.Find("wallet_nfc_key"); v && v->is_string() && !v->string_value().empty())
    plain[prefix + "wallet_nfc_key"] = FakePassCloud::DecryptKeySet(v->string_value());
}

}  // namespace

std::string FakePassCloud::EncryptValue(const std::string& plain) {
  std::string iv = RandomIV(), out;
  Crypt(EVP_aes_256_cbc(), Unhex(kAesKeyHex), iv, plain, true, out);
  return B64(iv + out);
}

std::string FakePassCloud::DecryptValue(const std::string& text) {
  std::string raw, out;
  // The shortest valid text holds a 16-byte IV and one 16-byte block, because padding gives even
  // an empty value a full block.
  if (!UnB64(text, raw) || raw.size() < 32) return kUndecryptable;
  if (!Crypt(EVP_aes_256_cbc(), Unhex(kAesKeyHex), raw.substr(0, 16), raw.substr(16), false, out)) return kUndecryptable;
  return out;
}

std::string FakePassCloud::EncryptKeySet(const std::string& json) {
  std::string iv = RandomIV(), out;
  Crypt(EVP_aes_128_cfb128(), Unhex(kTransportKeyHex), iv, json, true, out);
  return Hex(iv + out);
}

std::string FakePassCloud::DecryptKeySet(const std::string& hex) {
  // CFB keeps the length, so 32 digits are an IV with an empty key set. Without padding, a wrong
  // key gives garbage instead of the marker.
  if (hex.size() < 32 || hex.size() % 2) return kUndecryptable;
  std::string raw = Unhex(hex), out;
  if (!Crypt(EVP_aes_128_cfb128(), Unhex(kTransportKeyHex), raw.substr(0, 16), raw.substr(16), false, out))
    return kUndecryptable;
  return out;
}

FakePassCloud::Reply FakePassCloud::Ok(const std::string& data, int status) {
  Reply r;
  r.status = status;
  // The data goes in unquoted and unchecked: [1] gives "data":[1], and a string must bring its own
  // quotes.
  r.body = data.empty() ? R"({"code":1,"msg":""})" : R"({"code":1,"msg":"","data":)" + data + "}";
  return r;
}

FakePassCloud::Reply FakePassCloud::Code(const std::string& codeJson, const std::string& msg) {
  Reply r;
  r.body = R"({"code":)" + codeJson + R"(,"msg":")" + msg + R"(","data":null})";
  return r;
}

FakePassCloud::FakePassCloud() : peer_(PeerOptions{&authority_, false}) {
  peer_.Handle([this](const PeerRequest& r) { return Serve(r); });
}

// Restarts the route at its first reply. An empty list brings back the default answer.
void FakePassCloud::Answer(const std::string& method, const std::string& path, std::vector<Reply> replies) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string key = method + " " + path;
  replies_[key] = std::move(replies);
  served_[key] = 0;
}

PeerReply FakePassCloud::Serve(const PeerRequest& r) {
  Call call;
  call.method = r.method;
  call.path = r.Path();
  call.hasAuthorization = r.HasHeader("Authorization");
  call.authorization = r.Header("Authorization");
  call.userAgent = r.Header("User-Agent");
  call.body = r.body;
  if (auto doc = lib::records::ParseJSON(r.body)) {
    if (doc->is_array()) {
      for (size_t i = 0; i < doc->array().size(); ++i)
        ReadPlain(doc->array()[i], "[" + std::to_string(i) + "].", call.plain);
    } else {
      ReadPlain(*doc, "", call.plain);
    }
  }
  // Worked out before call is moved into its list below.
  const bool auth = call.path == kDeviceAuthPath;
  Reply reply;
  {
    std::lock_guard<std::mutex> lock(mu_);
    (auth ? authCalls_ : calls_).push_back(std::move(call));
    const std::string key = r.method + " " + r.Path();
    auto it = replies_.find(key);
    if (it != replies_.end() && !it->second.empty()) {
      size_t& n = served_[key];
      // With two replies, n runs 0, 1, 2 and picks the first, the second and the second again.
      reply = it->second[std::min(n, it->second.size() - 1)];
      ++n;
    } else if (auth) {
      // Reached only when the route has no script, so scripted auth replies do not raise the token
      // count.
      reply = Ok(R"({"token":"token-)" + std::to_string(++tokens_) + R"(","expire_at":0})");
    } else {
      reply.status = 404;
      reply.body = R"({"code":"E_NOT_FOUND","msg":"no such route"})";
    }
  }
  PeerReply out = PeerReply::Json(reply.status, reply.body);
  out.delay = reply.delay;
  out.close_without_answer = reply.closeWithoutAnswer;
  return out;
}

std::vector<FakePassCloud::Call> FakePassCloud::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<FakePassCloud::Call> FakePassCloud::AuthCalls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return authCalls_;
}

// Looks in calls_ alone; device-auth requests are found through AuthCalls.
std::vector<FakePassCloud::Call> FakePassCloud::CallsOf(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_)
    if (c.path == path) out.push_back(c);
  return out;
}

int FakePassCloud::TokensIssued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tokens_;
}

// Keeps the scripts, their positions and the token count, so after token-2 the next is still
// token-3.
void FakePassCloud::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
  authCalls_.clear();
}

}  // namespace testing_support
