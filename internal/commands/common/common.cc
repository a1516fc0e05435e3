/*
 * Assigns and unassigns stored credentials by id; each command is a row of named steps that pass
 * one parameter record along. A run works on its own copy of the caller's parameters and stops
 * early on an empty id list. Assignment checks that the ids were found before it writes, then
 * decides each id under that credential's row lock. Both commands end by listing the ids again, so
 * the answer shows the holders as they stand after the writes.
 */
#include "internal/commands/common/common.h"

#include "internal/pkg/cmd/cmd.h"
#include "internal/pkg/error/error.h"
#include "internal/pkg/helper/helper.h"
#include "internal/service/common_asset_service/common_asset_service.h"
#include "internal/spec/models/common_asset_metadata.h"
#include "internal/spec/models/user_pin_code_metadata.h"
#include "lib/format.h"
#include "lib/log/logger.h"
#include "lib/records/json.h"

namespace commands::common {
namespace {

using model::bo::asset_bo::AssetData;
using service::common_asset_service::CommonRadidIervicePtr;
using spec::models::UserAsset;

// Marshals the model to text and parses that text back into a JSON value. A failure in either half
// gives nullopt without a log line, so the record goes out lacking metadata and the run still
// succeeds.
template <class M>
std::optional<lib::records::JsonValue> metadataJSON(const M& m) {
  auto text = m.MarshalBinary();
  if (!text) return std::nullopt;
  auto v = lib::records::ParseJSON(*text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Maps a service row to the answer record. Licences and PIN codes get a metadata object built
// here; other types leave Metadata as constructed. Value and the metadata's PlainToken come from
// the same source field and have to stay equal.
UserAsset toUserAsset(const AssetData& d) {
  UserAsset a;
  a.UniqueID = d.UniqueId;
  a.SubjectID = d.UserID;
  a.SubjectType = d.UserType;
  a.Type = spec::models::UserAssetType(d.Type);
  a.CreatedAt = lib::records::DateTime::FromTimePoint(d.CreateTime);
  a.UpdatedAt = lib::records::DateTime::FromTimePoint(d.UpdateTime);
  if (d.Type == service::common_asset_service::kKindLicense) {
    spec::models::CommonAssetMetadata m;
    m.PlainToken = d.PlainToken;
    m.Token = d.Token;
    a.Metadata = metadataJSON(m);
  } else if (d.Type == service::common_asset_service::kKindPinCode) {
    spec::models::UserPinCodeMetadata stored;
    int64_t length = 0;
    // The length is taken over only if the stored metadata unmarshals without error; otherwise it
    // stays 0 and the record is still answered. Nothing else of the stored object reaches the
    // answer.
    if (!stored.UnmarshalBinary(d.Metadata)) length = stored.PinCodeLength;
    spec::models::UserPinCodeMetadata m;
    m.PlainToken = d.PlainToken;
    m.Token = d.Token;
    m.PinCodeLength = length;
    a.Metadata = metadataJSON(m);
  }
  a.Value = d.PlainToken;
  a.Token = d.Token;
  a.SiteID = d.SiteID;
  a.LastActivityTime = pkg::helper::UnixToDateTime(d.LastActivity);
  return a;
}

// The credentials of the ids, in listing order. The holders' directory
// records are best effort: the rows are what was committed.
lib::Result<std::vector<AssetData>> listByIds(const CommonRadidIervicePtr& svc, const lib::Context& ctx,
                                              const std::vector<std::string>& ids,
                                              const CommonAssetCommandOptions& o) {
  model::bo::asset_bo::ListRadidiRequest req;
  req.UniqueIds = ids;
  req.HolderLookupTimeout = o.DirectoryTimeout;
  auto listed = svc->ListRadidi(ctx, req);
  if (!listed) return lib::Fail(listed.error());
  return std::move(listed->Items);
}

// Lists the ids afresh, since rows read by an earlier step predate the writes. An error here
// reports a failed listing and does not itself undo what the earlier steps changed.
template <class P>
lib::Error buildResponse(const lib::log::LoggerPtr& l, const CommonRadidIervicePtr& svc,
                         const CommonAssetCommandOptions& o, const lib::Context& ctx, P& p) {
  auto found = listByIds(svc, ctx, p.AssetIds, o);
  if (!found) {
    l->Warnf("failed to get assets, %v", found.error());
    return found.error();
  }
  p.results.clear();
  p.results.reserve(found->size());
  for (const auto& d : *found) p.results.push_back(toUserAsset(d));
  return {};
}

// The result is built by the last step, so a skip answers none. No ids: no
// step runs, since a listing without ids would name every credential.
template <class P>
lib::Result<std::vector<UserAsset>> runCommonSteps(const pkg::cmd::Command<P>& cmd, const lib::Context& ctx, P p) {
  p.results.clear();
  if (p.AssetIds.empty()) return std::vector<UserAsset>{};
  if (auto err = cmd.Run(ctx, p)) return lib::Fail(err);
  return std::move(p.results);
}

class assignCommonAssetCommand final : public AssignCommonAssetCommand {
 public:
  assignCommonAssetCommand(CommonRadidIervicePtr svc, CommonAssetCommandOptions o)
      : l(lib::log::NewForSubModule("commands/common_asset_assign")),
        commonRadidIervice(std::move(svc)),
        options(o),
        cmd(l) {
    cmd.AddStep("getRadidi", [this](const lib::Context& ctx, AssignCommonAssetCommandParams& p) {
      return getRadidi(ctx, p);
    });
    cmd.AddStep("handleAssigned", [this](const lib::Context& ctx, AssignCommonAssetCommandParams& p) {
      return handleAssigned(ctx, p);
    });
    cmd.AddStep("buildResponse", [this](const lib::Context& ctx, AssignCommonAssetCommandParams& p) {
      return buildResponse(l, commonRadidIervice, options, ctx, p);
    });
  }

  lib::Result<std::vector<UserAsset>> Run(const lib::Context& ctx,
                                          const AssignCommonAssetCommandParams& params) override {
    return runCommonSteps(cmd, ctx, params);
  }

 private:
  lib::Error getRadidi(const lib::Context& ctx, AssignCommonAssetCommandParams& p) {
    auto found = listByIds(commonRadidIervice, ctx, p.AssetIds, options);
    if (!found) {
      l->Warnf("failed to get assets, %v", found.error());
      return found.error();
    }
    // Counts are compared, so a repeated id fails too: {"q1", "q1"} asks for two, the listing
    // gives one row, and 1 != 2 answers CODE_NOT_EXIST. Nothing has been written at this point.
    if (found->size() != p.AssetIds.size()) {
      l->Warnf("some assets not found, %v", p.AssetIds);
      return pkg::error::NewErrorResponse(pkg::error::CODE_NOT_EXIST, "some assets not found");
    }
    p.radidi.clear();
    for (auto& d : *found) {
      std::string id = d.UniqueId;
      p.radidi.insert_or_assign(std::move(id), std::move(d));
    }
    return {};
  }

  lib::Error handleAssigned(const lib::Context& ctx, AssignCommonAssetCommandParams& p) {
    for (const auto& id : p.AssetIds) {
      // Equal counts do not prove equal ids, so each one is looked up. Only the key is used: the
      // holder in the mapped row may be out of date by now.
      if (!p.radidi.contains(id)) {
        l->Warnf("asset not found, %v", id);
        return pkg::error::NewErrorResponse(pkg::error::CODE_NOT_EXIST, "asset not found");
      }
      spec::models::AssignCommonAssetRequest req;
      req.UserID = p.SubjectId;
      req.UserType = p.SubjectType;
      if (!p.SiteID.empty()) req.SiteID = p.SiteID;
      // One transaction: a transfer that fails half-way leaves the credential
      // with its holder. The holder is the one read under the row lock, not
      // the listing's: another assignment may have committed since.
      auto err = commonRadidIervice->Transaction(ctx, [&](const lib::Context& tx) -> lib::Error {
        // The calls inside take tx, not ctx, which ties the lock and both writes to this
        // transaction.
        auto holder = commonRadidIervice->LockHolder(tx, id);
        if (!holder) return holder.error();
        // A credential the subject already holds returns before any write, so its site stays as
        // well: a SiteID passed with such a repeat is not stored.
        if (*holder && (*holder)->UserID == p.SubjectId) {
          l->Infof("assetId card is already assigned this user: %v", p.SubjectId);
          return {};
        }
        if (*holder && !p.ForceTransfer) {
          l->Warnf("already assigned to %v", (*holder)->UserID);
          return pkg::error::NewErrorResponse(pkg::error::CODE_ASSET_HAS_BIND_USER,
                                              "already assigned to " + (*holder)->UserID);
        }
        // Reached with no holder, or with another's and ForceTransfer set. The unassignment runs
        // in both cases and comes first, so the old holder is gone before the new one is written.
        if (auto e = commonRadidIervice->DeassignAsset(tx, id)) {
          l->Warnf("DeassignAsset: %v", e);
          return e;
        }
        if (auto e = commonRadidIervice->AssignAsset(tx, id, req)) {
          l->Warnf("AssignAsset: %v", e);
          return e;
        }
        return {};
      });
      // Ends the loop at the first failure: with ids a, b, c and b refused, c is not tried.
      if (err) return err;
    }
    return {};
  }

  // Members are initialised in declaration order and cmd is built from l, so l has to stay
  // declared ahead of it.
  lib::log::LoggerPtr l;
  CommonRadidIervicePtr commonRadidIervice;
  CommonAssetCommandOptions options;
  pkg::cmd::Command<AssignCommonAssetCommandParams> cmd;
};

class deassignCommonAssetCommand final : public DeassignCommonAssetCommand {
 public:
  deassignCommonAssetCommand(CommonRadidIervicePtr svc, CommonAssetCommandOptions o)
      : l(lib::log::NewForSubModule("commands/common_asset_deassign")),
        commonRadidIervice(std::move(svc)),
        options(o),
        cmd(l) {
    // Refuses nothing: the assignment service's user-deletion path names no
    // subject type, and its unassign already refuses another's credential.
    cmd.AddStep("validateRadidi", [this](const lib::Context& ctx, DeassignCommonAssetCommandParams& p) -> lib::Error {
      // Only a failed listing stops the run here. The rows are not counted against the ids, so an
      // unknown id passes this step and is refused by DeassignAsset in the next.
      auto found = listByIds(commonRadidIervice, ctx, p.AssetIds, options);
      if (!found) {
        l->Warnf("failed to get assets, %v", found.error());
        return found.error();
      }
      return {};
    });
    cmd.AddStep("DeassignCommonRadidi", [this](const lib::Context& ctx, DeassignCommonAssetCommandParams& p) {
      // Ids are handled in the given order with the run's own context, and no transaction is
      // opened around the loop; the first error leaves later ids untouched.
      for (const auto& id : p.AssetIds) {
        if (auto err = commonRadidIervice->DeassignAsset(ctx, id)) {
          l->Warnf("failed to batch deassign asset: %v", err);
          return err;
        }
      }
      return lib::Error();
    });
    cmd.AddStep("buildResponse", [this](const lib::Context& ctx, DeassignCommonAssetCommandParams& p) {
      return buildResponse(l, commonRadidIervice, options, ctx, p);
    });
  }

  lib::Result<std::vector<UserAsset>> Run(const lib::Context& ctx,
                                          const DeassignCommonAssetCommandParams& params) override {
    return runCommonSteps(cmd, ctx, params);
  }

 private:
  lib::log::LoggerPtr l;
  CommonRadidIervicePtr commonRadidIervice;
  CommonAssetCommandOptions options;
  pkg::cmd::Command<DeassignCommonAssetCommandParams> cmd;
};

}  // namespace

AssignCommonAssetCommandPtr NewAssignCommonAssetCommand(CommonRadidIervicePtr commonRadidIervice,
                                                        CommonAssetCommandOptions options) {
  return std::make_shared<assignCommonAssetCommand>(std::move(commonRadidIervice), options);
}

DeassignCommonAssetCommandPtr NewDeassignCommonAssetCommand(CommonRadidIervicePtr commonRadidIervice,
                                                            CommonAssetCommandOptions options) {
  return std::make_shared<deassignCommonAssetCommand>(std::move(commonRadidIervice), options);
}

}  // namespace commands::common
