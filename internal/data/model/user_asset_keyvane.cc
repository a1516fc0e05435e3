/*
 * Holds the key card row together with the JSON values stored in its columns: card configuration,
 * device bundles and the search data made from the card name. Value methods encode an object for
 * the database and Scan methods decode it again, sharing the small helpers at the top. Bundles
 * also wraps access tokens with the configured cipher on the way out and unwraps them on the way
 * in. The search data comes from LoadEncryptData, which must run after a change of the card name
 * for the two to agree.
 */
#include "internal/data/model/user_asset_keyvane.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "internal/pkg/valuer/valuer.h"
#include "lib/ciphers/ciphers.h"
#include "lib/records/codec.h"

namespace data::model {

namespace {

using lib::records::FieldRef;
using lib::records::JsonValue;
using lib::records::JsonWriter;

// The error is allocated and not freed, so the reference stays valid even while other statics are
// destroyed at exit.
const lib::Error& ErrTypeAssertion() {
  static const lib::Error& e = *new lib::Error(lib::NewError("type assertion to []byte failed"));
  return e;
}
const lib::Error& ErrInvalidDataType() {
  static const lib::Error& e = *new lib::Error(lib::NewError("invalid data type"));
  return e;
}

// Reads the listed text members of an object; missing or null members are skipped.
lib::Error ReadTexts(const JsonValue& v, const FieldRef& where, std::string_view record,
                     std::initializer_list<std::pair<const char*, std::string*>> fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) return lib::records::TypeError(v, where, record);
  // Fields are written as they are read, so a failure leaves the earlier ones changed.
  for (auto [key, field] : fields) {
    const auto* m = v.Find(key);
    if (!m || m->is_null()) continue;
    if (auto err = lib::records::Read(*m, *field, FieldRef{record, key})) return err;
  }
  return {};
}

template <class T>
lib::Result<std::string> Encode(const T& v) {
  JsonWriter w;
  v.WriteJSON(w);
  return w.Finish();
}

// Decodes straight into out, with no temporary copy; after an error out may be partly filled.
template <class T>
lib::Error Decode(std::string_view text, T& out) {
  auto doc = lib::records::ParseJSON(text);
  if (!doc) return doc.error();
  return out.ReadJSON(*doc, FieldRef{});
}

// Bytes or text; an empty one leaves out as it is.
template <class T>
lib::Error ScanBytesOrText(const lib::pg::Value& v, T& out) {
  std::string_view text;
  if (auto* b = std::get_if<lib::pg::Bytes>(&v))
    text = std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
  else if (auto* s = std::get_if<std::string>(&v))
    text = *s;
  else
    return ErrInvalidDataType();
  // Empty input counts as success here, whereas the JSON parser would be handed a text with no
  // value in it.
  if (text.empty()) return {};
  return Decode(text, out);
}

// Writes one code point as one to four bytes. U+00E9 takes the second branch: 0xE9 >> 6 is 3,
// giving C3, and 0xE9 & 0x3F is 0x29, giving A9.
void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The length of the UTF-8 character at s[i] and its code point; 0 for a byte
// that does not begin a well-formed character.
size_t DecodeUTF8(std::string_view s, size_t i, char32_t& c) {
  // The caller must keep i below s.size(). On a result of 0, c may be unset or half built and must
  // not be used.
  auto b = static_cast<unsigned char>(s[i]);
  size_t n;
  // The smallest code point that needs n bytes; it serves to reject overlong forms, such as C0 80,
  // which decodes to 0 and falls below 0x80.
  char32_t min;
  if (b < 0x80) {
    c = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    n = 2, c = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, c = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, c = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A character cut off by the end of the text is malformed; this check also keeps the loop below
  // within bounds.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    c = (c << 6) | (cb & 0x3F);
  }
  // Besides overlong forms, this refuses values past the Unicode range and the surrogates, which
  // UTF-8 does not allow.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return n;
}

locale_t Utf8Locale() {
  // Created once and kept for the life of the process. newlocale returns null when the system
  // lacks this locale, and ToUpperUTF8 then falls back to ASCII.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

// The match is exact, so an empty, lower-case or unknown status gets 7 and ranks after the six
// named ones.
int KeyvaneStatus::Order() const {
  static const std::pair<std::string_view, int> kRanks[] = {{"PENDING", 1},  {"ACTIVE", 2},  {"SUSPENDED", 3},
                                                            {"INACTIVE", 4}, {"EXPIRED", 5}, {"DISABLED", 6}};
  for (auto [s, r] : kRanks)
    if (s_ == s) return r;
  return 7;
}

const std::vector<KeyvaneStatus> AllowUserUnassignedStatus = {"PENDING"};
const std::vector<KeyvaneStatus> AllowUserSuspendStatus = {"ACTIVE"};
const std::vector<KeyvaneStatus> AllowUserAssignedStatus = {"INACTIVE"};
const std::vector<KeyvaneStatus> AllowUserResuming = {"SUSPENDED"};
// Of the ranked statuses, INACTIVE and DISABLED are the two left out.
const std::vector<KeyvaneStatus> RewriteKeyvaneStatusForUnlink = {"ACTIVE", "PENDING", "SUSPENDED", "EXPIRED"};

// ---- CardConfig

void CardConfig::WriteJSON(JsonWriter& w) const {
  // All seven keys are written, also when their texts are empty.
  w.BeginObject();
  w.Key("card_configuration_id");
  w.String(CardConfigurationId);
  w.Key("card_template_id");
  w.String(CardTemplateId);
  w.Key("sharing_instance_id");
  w.String(SharingInstanceId);
  w.Key("provisioning_credential_id");
  w.String(ProvisioningCredentialId);
  w.Key("environment_id");
  w.String(EnvironmentId);
  w.Key("google_pass_id");
  w.String(GooglePassId);
  w.Key("google_pass_signed_url");
  w.String(GooglePassSignedUrl);
  w.EndObject();
}

lib::Error CardConfig::ReadJSON(const JsonValue& v, const FieldRef& where) {
  return ReadTexts(v, where, "CardConfig",
                   {{"card_configuration_id", &CardConfigurationId},
                    {"card_template_id", &CardTemplateId},
                    {"sharing_instance_id", &SharingInstanceId},
                    {"provisioning_credential_id", &ProvisioningCredentialId},
                    {"environment_id", &EnvironmentId},
                    {"google_pass_id", &GooglePassId},
                    {"google_pass_signed_url", &GooglePassSignedUrl}});
}

lib::Result<lib::pg::Value> CardConfig::Value() const {
  auto text = Encode(*this);
  if (!text) return lib::Fail(text.error());
  return lib::pg::Value(lib::pg::Bytes(text->begin(), text->end()));
}

lib::Error CardConfig::Scan(const lib::pg::Value& v) {
  auto* b = std::get_if<lib::pg::Bytes>(&v);
  // Accepts nothing but bytes, the form Value produces; text and NULL both give the type assertion
  // error.
  if (!b) return ErrTypeAssertion();
  return Decode(std::string_view(reinterpret_cast<const char*>(b->data()), b->size()), *this);
}

bool Equal(const std::optional<CardConfig>& a, const std::optional<CardConfig>& b) {
  // Two absent configurations are equal, and an absent one differs from a present one, even from
  // one whose fields are all empty.
  if (!a || !b) return !a && !b;
  return *a == *b;
}

// ---- Bundle, Bundles

void Bundle::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  w.Key("bundle_id");
  w.String(BundleId);
  w.Key("device_id");
  w.String(DeviceId);
  w.Key("device_type");
  w.Int(DeviceType);
  w.Key("device_name");
  w.String(DeviceName);
  w.Key("bundle_status");
  w.String(BundleStatus);
  // The reason and the access token are left out when empty; the other keys are written
  // regardless.
  if (!Reason.empty()) {
    w.Key("reason");
    w.String(Reason);
  }
  if (!AccessToken.empty()) {
    w.Key("access_token");
    w.String(AccessToken);
  }
  w.Key("access_token_hash");
  w.String(AccessTokenHash);
  w.Key("source");
  w.String(Source);
  w.Key("user_id");
  w.String(UserId);
  w.EndObject();
}

lib::Error Bundle::ReadJSON(const JsonValue& v, const FieldRef& where) {
  // Handles the text members; device_type is a number and is read separately below.
  if (auto err = ReadTexts(v, where, "Bundle",
                           {{"bundle_id", &BundleId},
                            {"device_id", &DeviceId},
                            {"device_name", &DeviceName},
                            {"bundle_status", &BundleStatus},
                            {"reason", &Reason},
                            {"access_token", &AccessToken},
                            {"access_token_hash", &AccessTokenHash},
                            {"source", &Source},
                            {"user_id", &UserId}}))
    return err;
  // ReadTexts also succeeds on null, so the value must be checked again before a member is looked
  // up.
  if (v.is_object())
    if (const auto* m = v.Find("device_type"); m && !m->is_null())
      return lib::records::Read(*m, DeviceType, FieldRef{"Bundle", "device_type"});
  return {};
}

const Bundle* Bundles::GetById(std::string_view id) const {
  // With duplicate ids the first match wins. The pointer leads into items_, so changing the list
  // may invalidate it, and Equal may move another bundle into its place.
  for (const auto& b : items_)
    if (b.BundleId == id) return &b;
  return nullptr;
}

bool Bundles::Equal(Bundles& other) {
  // Lists of different length return early and keep their order.
  if (items_.size() != other.items_.size()) return false;
  auto by_id = [](const Bundle& a, const Bundle& b) { return a.BundleId < b.BundleId; };
  // Sorts both lists in place, so callers lose the original order of this and other. Bundles
  // sharing an id keep their relative order, so the same duplicates in another order can still
  // compare unequal.
  std::stable_sort(items_.begin(), items_.end(), by_id);
  std::stable_sort(other.items_.begin(), other.items_.end(), by_id);
  return items_ == other.items_;
}

void Bundles::WriteJSON(JsonWriter& w) const {
  w.BeginArray();
  for (const auto& b : items_) b.WriteJSON(w);
  w.EndArray();
}

lib::Error Bundles::ReadJSON(const JsonValue& v, const FieldRef& where) {
  return lib::records::Read(v, items_, where);
}

namespace {

constexpr char kTokenHexDigits[] = "0123456789abcdef";

// Takes upper-case digits as well, although WrapAccessToken writes lower case; -1 marks any other
// character.
int TokenHexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string WrapAccessToken(const lib::ciphers::Block& c, std::string_view token) {
  const lib::ciphers::Bytes enc = c.Encrypt(lib::ciphers::Bytes(token.begin(), token.end()));
  // The prefix is how UnwrapAccessToken tells a wrapped token from a plain one. The encrypted
  // bytes follow as hex because the token has to fit in a JSON string; byte 0xAF becomes "af".
  std::string out(kWrappedAccessTokenPrefix);
  out.reserve(out.size() + enc.size() * 2);
  for (uint8_t b : enc) {
    out.push_back(kTokenHexDigits[b >> 4]);
    out.push_back(kTokenHexDigits[b & 0xF]);
  }
  return out;
}

// A wrapped token that does not decode (bad hex, no cipher) stays as stored:
// the reader never invents a value.
void UnwrapAccessToken(std::string& token) {
  // A token without the prefix was stored plain and is returned unchanged, so both forms can stand
  // side by side in a column.
  if (!token.starts_with(kWrappedAccessTokenPrefix)) return;
  const std::string_view hex = std::string_view(token).substr(kWrappedAccessTokenPrefix.size());
  if (hex.size() % 2 != 0) return;
  auto c = lib::ciphers::CIPHER();
  if (!c) return;
  lib::ciphers::Bytes enc;
  enc.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = TokenHexNibble(hex[i]), lo = TokenHexNibble(hex[i + 1]);
    // The bytes are gathered in enc first, so a bad digit late in the text leaves the token
    // untouched.
    if (hi < 0 || lo < 0) return;
    // For "af", 10 << 4 | 15 gives 175, which is 0xAF again.
    enc.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  const lib::ciphers::Bytes plain = c->Decrypt(enc);
  token.assign(plain.begin(), plain.end());
}

}  // namespace

// False when no cipher is set, and also when the one set is a PlainCipher.
bool ColumnCipherOn() {
  auto c = lib::ciphers::CIPHER();
  return c && !dynamic_cast<const lib::ciphers::PlainCipher*>(c.get());
}

lib::Result<lib::pg::Value> Bundles::Value() const {
  // An empty list is stored as NULL, not as an empty JSON array.
  if (items_.empty()) return lib::pg::Value(lib::pg::Null{});
  auto c = lib::ciphers::CIPHER();
  const bool hasToken = std::any_of(items_.begin(), items_.end(), [](const Bundle& b) { return !b.AccessToken.empty(); });
  // A missing cipher is an error as soon as one bundle has a token; lists without tokens are
  // stored without one.
  if (hasToken && !c) return lib::Fail(pkg::valuer::ErrNeedSetCipher());
  lib::Result<std::string> text;
  if (hasToken && !dynamic_cast<const lib::ciphers::PlainCipher*>(c.get())) {
    // Tokens are wrapped in a copy, so the object in memory keeps its plain tokens and encoding it
    // twice does not wrap them twice.
    Bundles stored = *this;
    for (auto& b : stored.items_)
      if (!b.AccessToken.empty()) b.AccessToken = WrapAccessToken(*c, b.AccessToken);
    text = Encode(stored);
  } else {
    text = Encode(*this);
  }
  if (!text) return lib::Fail(text.error());
  return lib::pg::Value(std::move(*text));
}

lib::Error Bundles::Scan(const lib::pg::Value& v) {
  if (auto err = ScanBytesOrText(v, *this)) return err;
  // Must follow decoding, since the prefix is looked for in the decoded token strings. Plain and
  // empty tokens pass through.
  for (auto& b : items_) UnwrapAccessToken(b.AccessToken);
  return {};
}

// ---- EncryptData

void EncryptData::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  w.Key("order");
  w.String(Order);
  w.Key("hexs");
  lib::records::Write(w, Hexs);
  w.EndObject();
}

lib::Error EncryptData::ReadJSON(const JsonValue& v, const FieldRef& where) {
  // The order is read before hexs, so a bad hexs member fails the read with the order already set.
  if (auto err = ReadTexts(v, where, "EncryptData", {{"order", &Order}})) return err;
  if (v.is_object())
    if (const auto* m = v.Find("hexs"); m && !m->is_null())
      return lib::records::Read(*m, Hexs, FieldRef{"EncryptData", "hexs"});
  return {};
}

lib::Result<lib::pg::Value> EncryptData::Value() const {
  // Stored as bytes, while Scan takes bytes or text.
  auto text = Encode(*this);
  if (!text) return lib::Fail(text.error());
  return lib::pg::Value(lib::pg::Bytes(text->begin(), text->end()));
}

lib::Error EncryptData::Scan(const lib::pg::Value& v) { return ScanBytesOrText(v, *this); }

// ---- the row

std::string ToUpperUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = Utf8Locale();
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t n = DecodeUTF8(s, i, c);
    if (n == 0) {
      // A byte that starts no well-formed character is copied as it is, and decoding resumes at
      // the next byte, so bad input is kept and the loop still advances.
      out += s[i++];
      continue;
    }
    // One code point maps to one code point, so letters whose capital form needs several stay
    // unexpanded. With the locale, C3 A9 becomes C3 89; without it, just a to z change.
    char32_t up = loc ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc))
                      : (c >= 'a' && c <= 'z' ? c - 32 : c);
    AppendUTF8(out, up);
    i += n;
  }
  return out;
}

bool UserAssetKeyvane::IsActived() const {
  if (!ActivatedAt) return false;
  // A time at or before 1970, or within its first second, counts as not activated: 0.9 seconds
  // floors to 0.
  return std::chrono::floor<std::chrono::seconds>(*ActivatedAt).time_since_epoch().count() > 0;
}

lib::Error UserAssetKeyvane::LoadEncryptData() {
  std::string upper = ToUpperUTF8(CardName.String());
  // With no name there is nothing to search by, so data left from an earlier name is removed.
  if (upper.empty()) {
    EncryptData.reset();
    return {};
  }
  // Works on the upper-cased name, so names that differ just in case give the same input. On
  // failure the old EncryptData stays.
  auto hexs = pkg::valuer::GetEncryptedSubStringHexs(upper);
  if (!hexs) return hexs.error();
  char32_t c;
  size_t first = DecodeUTF8(upper, 0, c);
  // The type is qualified because the row has a member of the same name, which hides it here.
  model::EncryptData d;
  // Takes the whole first character, not the first byte: for "élan" the upper-cased name starts
  // with a two-byte É, and both bytes are kept. A malformed start falls back to one byte.
  d.Order = upper.substr(0, first ? first : 1);
  d.Hexs = std::move(*hexs);
  EncryptData = std::move(d);
  return {};
}

std::shared_ptr<const query::Schema<UserAssetKeyvane>> UserAssetKeyvane::Schema() {
  using namespace query;
  using K = UserAssetKeyvane;
  // The encrypt_data column takes the member as it stands; the mapping does not recompute it from
  // card_name.
  static const auto s = SchemaBuilder<K>(TableName())
                            .Col("id", &K::ID, kPrimaryKey | kDbDefault)
                            .Col("unique_id", &K::UniqueID)
                            .Col("user_id", &K::UserId)
                            .Col("user_status", &K::UserStatus)
                            .Col("activated_at", &K::ActivatedAt)
                            .Col("expired_at", &K::ExpiredAt)
                            .Col("access_instance_id", &K::AccessInstanceId)
                            .Col("organization_type", &K::OrganizationType)
                            .Col("status", &K::Status)
                            .Col("previous_status", &K::PreviousStatus)
                            .Col("card_name", &K::CardName)
                            .Col("card_id", &K::CardId)
                            .Col("card_type", &K::CardType)
                            .Col("card_config", &K::CardConfig)
                            .Col("bundles", &K::Bundles)
                            .Col("encrypt_data", &K::EncryptData)
                            .Col("user_email", &K::UserEmail)
                            .Col("assign_console_id", &K::AssignConsoleId, kDbDefault)
                            .Col("last_activity", &K::LastActivity)
                            .Col("created_at", &K::CreatedAt, kDbDefault | kCreatedAt)
                            .Col("updated_at", &K::UpdatedAt, kDbDefault | kUpdatedAt)
                            .Col("deleted_at", &K::DeletedAt, kDeletedAt)
                            .Build();
  return s;
}

}  // namespace data::model
