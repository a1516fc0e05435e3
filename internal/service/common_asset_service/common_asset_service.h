// The common credential service: PIN codes, licence plates and QR codes in
// one table with salted tokens (value followed by the kind's salt, SHA-256,
// lower-case hexadecimal), their creation, checks, updates, last activity
// and listing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/event/pub/pub.h"
#include "internal/model/bo/asset_bo/asset_bo.h"
#include "internal/model/bo/http_bo/http_bo.h"
#include "internal/spec/models/assign_common_asset_request.h"
#include "internal/spec/models/common_asset_check_data.h"
#include "internal/spec/models/create_common_asset_request.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/result.h"

namespace data::query {
struct Query;
}
namespace data::cfgs {
class LocalConfigs;
}
namespace service::user_service {
class UserService;
}
namespace service::user_asset_config {
class UserAssetConfigService;
}
namespace service::validation_service {
class PersonValidator;
}

namespace service::common_asset_service {

inline constexpr char kKindPinCode[] = "pin_code";
inline constexpr char kKindLicense[] = "license";
inline constexpr char kKindQrCode[] = "qr_code";

// The rows of one listing and its paging numbers.
struct AssetList {
  std::vector<model::bo::asset_bo::AssetData> Items;
  model::bo::http_bo::PageParams Page;
};

// The live assignment of a credential.
struct AssetHolder {
  std::string UserID;
  std::string UserType;
};

class CommonRadidIervice {
 public:
  virtual ~CommonRadidIervice() = default;
  // Locks the credential row (as AssignAsset does) and reads its live
  // holder; none when free. The lock lasts as long as the transaction ctx
  // carries (Transaction's), so a decision taken from the holder holds for
  // the writes after it. Unknown credential: "CODE_NOT_EXIST".
  virtual lib::Result<std::optional<AssetHolder>> LockHolder(const lib::Context& ctx, const std::string& uniqueId) = 0;
  // Gives the free credential to the request's subject: one assignment row,
  // written in one transaction that locks the credential row first, then the
  // kind's creation topic. Unknown credential: "CODE_NOT_EXIST"; a live
  // assignment already: "CODE_ASSET_HAS_BIND_USER".
  virtual lib::Error AssignAsset(const lib::Context& ctx, const std::string& uniqueId,
                                 const spec::models::AssignCommonAssetRequest& req) = 0;
  // exists when a credential of the kind has the value in the named column
  // ("token" or "value") and a live assignment; exist_user names the holder.
  // Another field type: "provider invalid field type %s in CheckAssetExists".
  virtual lib::Result<spec::models::CommonAssetCheckData> CheckAssetExists(
      const lib::Context& ctx, const model::bo::asset_bo::CheckAssetExistsParams& p) = 0;
  // Stores the credential with the token it is given (never hashes) and
  // publishes its creation. A free credential with the same kind and token
  // is reused (its empty value back-filled); a held one is refused with
  // "CODE_CREDS_PIN_CODE_CREDS_ALREADY_EXIST". The credential's unique id.
  virtual lib::Result<std::string> CreateAsset(const lib::Context& ctx,
                                               const spec::models::CreateCommonAssetRequest& req) = 0;
  // Takes the credential back (its live assignments soft-deleted) and
  // publishes the kind's deletion topic; a free credential stays free and
  // nothing is published. Unknown credential: "CODE_NOT_EXIST".
  virtual lib::Error DeassignAsset(const lib::Context& ctx, const std::string& uniqueId) = 0;
  // Runs fn in one transaction of the service's store. AssignAsset,
  // DeassignAsset and ListRadidi called with the context fn is given join it,
  // and the topics of their changes are published once it commits. fn's error,
  // or a failed commit, rolls all of them back, publishes none and is
  // returned. Called with such a context, it joins the outer transaction as a
  // save point. The context is for fn's own thread and its duration.
  virtual lib::Error Transaction(const lib::Context& ctx,
                                 const std::function<lib::Error(const lib::Context& tx)>& fn) = 0;
  // Each credential joined with its live assignment, filtered, ordered and,
  // when asked, paged; holders carry their directory record.
  virtual lib::Result<AssetList> ListRadidi(const lib::Context& ctx,
                                            const model::bo::asset_bo::ListRadidiRequest& req) = 0;
  // ListRadidi of each of kinds with req's other filters (unpaged), one list
  // per kind in the order of kinds; the first failure fails them all. The
  // store's service reads them in one statement and asks the directory once.
  virtual lib::Result<std::vector<AssetList>> ListRadidiOfKinds(const lib::Context& ctx,
                                                                const model::bo::asset_bo::ListRadidiRequest& req,
                                                                const std::vector<std::string>& kinds) {
    std::vector<AssetList> out;
    out.reserve(kinds.size());
    for (const auto& kind : kinds) {
      auto r = req;
      r.Type = kind;
      auto listed = ListRadidi(ctx, r);
      if (!listed) return lib::Fail(listed.error());
      out.push_back(std::move(*listed));
    }
    return out;
  }
  // Bring the stored assignments of the kind in line with the full set a
  // peer pushed; whether anything was created, updated or deleted (then
  // "data_changed" is published). Pushes of one kind run one at a time.
  // Fails only before the reconcile writes (settings, directory, listing).
  virtual lib::Result<bool> ProvisionLicenseData(const lib::Context& ctx,
                                                 const std::vector<model::bo::asset_bo::CommonAsset>& licenses) = 0;
  virtual lib::Result<bool> ProvisionPinCodeData(const lib::Context& ctx,
                                                 const std::vector<model::bo::asset_bo::CommonAsset>& pinCodes) = 0;
  virtual lib::Result<bool> ProvisionQrCodeData(const lib::Context& ctx,
                                                const std::vector<model::bo::asset_bo::CommonAsset>& qrCodes) = 0;
  // Replaces the token and value that the request names; a token that another
  // live credential carries is refused with "CODE_PARAMS_INVALID". Not
  // captured by change capture and not published.
  virtual lib::Error UpdateAsset(const lib::Context& ctx, const std::string& uniqueId,
                                 const model::bo::asset_bo::UpdateCommonAssetRequest& req) = 0;
  // Sets last_activity of the credentials the parameters resolve to.
  virtual lib::Error UpdateCommonAssetLastActivity(
      const lib::Context& ctx, const model::bo::asset_bo::UpdateCredentialLastActivityParams& p) = 0;
};
using CommonRadidIervicePtr = std::shared_ptr<CommonRadidIervice>;

// q is the query root (its handle must outlive the service). The settings,
// the per-kind settings and the person validator serve the full-set
// provisioning.
CommonRadidIervicePtr NewCommonRadidIervice(const data::query::Query& q,
                                            std::shared_ptr<user_service::UserService> users,
                                            std::shared_ptr<user_asset_config::UserAssetConfigService> configs,
                                            std::shared_ptr<data::cfgs::LocalConfigs> settings,
                                            event::pub::EventPubPtr pub,
                                            std::shared_ptr<validation_service::PersonValidator> validator);

// The token of a value: SHA-256 of the value followed by the kind's salt
// (absent: empty), lower-case hexadecimal. A settings row that cannot be read
// aborts the request (pkg::error::Raised).
std::string SaltedToken(const lib::Context& ctx, user_asset_config::UserAssetConfigService& configs,
                        const std::string& kind, const std::string& value);

// Refuses a creation with neither a value nor a token ("CODE_PARAMS_INVALID"):
// its token would be the salt alone, the same for every such credential.
lib::Error CheckCreationHasValue(const spec::models::CreateCommonAssetRequest& req);

}  // namespace service::common_asset_service
