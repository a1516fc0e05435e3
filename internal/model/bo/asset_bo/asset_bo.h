// The common credential record (PIN codes, licence plates, QR codes, visitor
// passes) and the filters of its listing. Declared here with the members the
// assignment core reads and sets; the common credentials subsystem completes
// them with the rest and their JSON form.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace model::bo::asset_bo {

struct AssetData {
  std::string UniqueId;
  std::string Type;
  std::string UserID;    // the holder; empty when free
  std::string UserType;  // the holder's subject type
  std::string SiteID;    // the assignment's site
  std::string Token;
  std::string PlainToken;
  std::string Metadata;  // the stored JSON, decrypted
  std::chrono::system_clock::time_point CreateTime{};
  std::chrono::system_clock::time_point UpdateTime{};
  int64_t LastActivity = 0;  // Unix seconds
  friend bool operator==(const AssetData&, const AssetData&) = default;
};

// Only the filters that are set apply; a UserID "0" counts as unset; SiteID
// applies only with UserType "VISITOR"; no Type lists every common kind.
struct ListRadidiRequest {
  std::string Type;
  std::string UserType;
  std::string UserID;
  std::vector<std::string> UserIds;
  std::string Token;
  std::string Value;
  std::string SiteID;
  std::vector<std::string> UniqueIds;
  friend bool operator==(const ListRadidiRequest&, const ListRadidiRequest&) = default;
};

}  // namespace model::bo::asset_bo
