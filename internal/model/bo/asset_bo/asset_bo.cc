/*
 * Writes the common credential records as JSON and compares them. User types are matched without
 * regard to ASCII case, in the owner tests as well as in CommonAsset::Equal. The event form of
 * AssetData leaves out most empty values, while CommonAsset writes its keys even when they are
 * empty.
 */
#include "internal/model/bo/asset_bo/asset_bo.h"

#include "internal/pkg/valuer/valuer.h"
#include "lib/records/datetime.h"
#include "lib/records/json.h"

namespace model::bo::asset_bo {
namespace {

std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Lower(a) == Lower(b), without making either.
bool EqualLower(std::string_view a, std::string_view b) {
  // Folding ASCII letters keeps the length, so texts of different length can never match.
  if (a.size() != b.size()) return false;
  auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (low(a[i]) != low(b[i])) return false;
  return true;
}

// The default time point stands for a time never set: the zero date-time.
std::string TimeText(std::chrono::system_clock::time_point t) {
  // The default equals the clock's epoch, so a real time of exactly 1970-01-01 00:00 UTC is also
  // written as the zero date-time.
  if (t == std::chrono::system_clock::time_point{}) return lib::records::DateTime().String();
  return lib::records::DateTime::FromTimePoint(t).String();
}

void OptString(lib::records::JsonWriter& w, const char* key, const std::string& v) {
  if (v.empty()) return;
  w.Key(key);
  w.String(v);
}

}  // namespace

bool AssetData::IsOwnerByUser() const { return Lower(UserType) == "user"; }
bool AssetData::IsOwnerByVisitor() const { return Lower(UserType) == "visitor"; }

lib::Result<std::string> AssetData::MarshalJSON() const {
  lib::records::JsonWriter w;
  w.BeginObject();
  w.Key("unique_id");
  w.String(UniqueId);
  w.Key("create_time");
  w.String(TimeText(CreateTime));
  OptString(w, "plain_token", PlainToken);
  OptString(w, "token", Token);
  OptString(w, "status", Status);
  w.Key("update_time");
  w.String(TimeText(UpdateTime));
  OptString(w, "user_id", UserID);
  OptString(w, "user_type", UserType);
  OptString(w, "type", Type);
  if (!Metadata.empty()) {
    w.Key("metadata");
    // The bytes go out as Base64 since they need not be valid JSON text.
    w.Base64({reinterpret_cast<const uint8_t*>(Metadata.data()), Metadata.size()});
  }
  w.Key("user_asset_unique_id");
  w.String(UserAssetUniqueID);
  OptString(w, "site_id", SiteID);
  if (LastActivity != 0) {
    w.Key("last_activity");
    w.Int(LastActivity);
  }
  w.EndObject();
  return w.Finish();
}

bool CommonAsset::Equal(const CommonAsset& o) const {
  // UniqueId, Value, Status and NexilUserID do not count: two records that differ only in status
  // are equal here, though operator== tells them apart.
  return Token == o.Token && UserID == o.UserID && EqualLower(UserType, o.UserType) && Type == o.Type;
}

std::string PinCodeMetadata(size_t length) { return "{\"pin_code_length\":" + std::to_string(length) + "}"; }

std::vector<uint8_t> CommonAsset::CreatePinCodeMeta() const {
  // A Value of "1234" has 4 bytes and gives {"pin_code_length":4}; the PIN itself is not in the
  // text.
  std::string m = PinCodeMetadata(Value.size());
  return std::vector<uint8_t>(m.begin(), m.end());
}

lib::Result<std::string> CommonAsset::MarshalJSON() const {
  lib::records::JsonWriter w;
  w.BeginObject();
  w.Key("unique_id");
  w.String(UniqueId);
  w.Key("value");
  w.String(Value);
  w.Key("token");
  w.String(Token);
  w.Key("user_id");
  w.String(UserID);
  w.Key("user_type");
  w.String(UserType);
  w.Key("status");
  w.String(Status);
  w.Key("NexilUserID");
  w.String(NexilUserID);
  w.EndObject();
  return w.Finish();
}

}  // namespace model::bo::asset_bo
