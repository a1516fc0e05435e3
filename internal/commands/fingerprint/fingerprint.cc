/*
 * Assigns fingerprints to a subject or takes them away, as two commands that each run named steps
 * in order over one parameter record. The first step reads and checks the prints and leaves them
 * in the record, the second writes through the fingerprint service, and the last reads the prints
 * again and turns them into UserAsset records. A failing step ends the run with its error, so
 * nothing is written for prints that did not pass the check. runSteps gives every run its own copy
 * of the parameters, so the command object holds no data of a run.
 */
#include "internal/commands/fingerprint/fingerprint.h"

#include "internal/pkg/cmd/cmd.h"
#include "internal/pkg/error/error.h"
#include "internal/pkg/helper/helper.h"
#include "internal/service/fingerprint_service/fingerprint_service.h"
#include "internal/spec/models/fingerprint_metadata.h"
#include "lib/format.h"
#include "lib/log/logger.h"

namespace commands::fingerprint {
namespace {

using model::bo::fingerprint_bo::Fingerprint;
using service::fingerprint_service::FingerprintServicePtr;
using spec::models::UserAsset;

// The record shows the holder as f has it, an empty UserId for an unassigned print included.
// SubjectType is "USER" for every holder, also for a print assigned to a visitor; the metadata
// carries the fingerprint id and no template.
UserAsset toUserAsset(const Fingerprint& f) {
  UserAsset a;
  a.UserID = f.UserId;
  a.SubjectID = f.UserId;
  a.SubjectType = "USER";
  a.UniqueID = f.UniqueId;
  a.Type = spec::models::UserAssetType("fingerprint");
  spec::models::FingerprintMetadata m;
  m.FpID = f.FingerprintId;
  // Should the metadata fail to serialise or parse, the record goes out without it instead of
  // failing the command.
  if (auto text = m.MarshalBinary())
    if (auto v = lib::records::ParseJSON(*text)) a.Metadata = std::move(*v);
  a.LastActivityTime = pkg::helper::UnixToDateTime(f.LastActivity);
  return a;
}

// The records of ids after the change, as the command's answer.
template <class P>
lib::Error buildResponse(const lib::log::LoggerPtr& l, const FingerprintServicePtr& svc, const lib::Context& ctx,
                         P& p, const char* failed) {
  // Read afresh, because p.fingerprints still has the holders from before the change. Ids the
  // service does not find are missing from the answer.
  auto found = svc->ListFingerprintsByUniqueIds(ctx, p.AssetIds);
  if (!found) {
    l->Warnf(failed, found.error());
    return found.error();
  }
  p.result.clear();
  p.result.reserve(found->size());
  for (const auto& f : *found) p.result.push_back(toUserAsset(f));
  return {};
}

// The result is built by the last step, so a skip answers none.
template <class P>
lib::Result<std::vector<UserAsset>> runSteps(const pkg::cmd::Command<P>& cmd, const lib::Context& ctx, P p) {
  // p is a copy, so the caller's parameters stay as they were; clearing drops a result the caller
  // may have left in them.
  p.result.clear();
  if (auto err = cmd.Run(ctx, p)) return lib::Fail(err);
  return std::move(p.result);
}

class assignFingerprintCommand final : public AssignFingerprintCommand {
 public:
  assignFingerprintCommand(FingerprintServicePtr svc, std::shared_ptr<service::user_service::UserService> users)
      : l(lib::log::NewForSubModule("commands/fingerprint_assign")),
        fingerprintService(std::move(svc)),
        userService(std::move(users)),
        cmd(l) {
    cmd.AddStep("getFingerprints", [this](const lib::Context& ctx, AssignFingerprintCommandParams& p) {
      return getFingerprints(ctx, p);
    });
    cmd.AddStep("handleAssigned", [this](const lib::Context& ctx, AssignFingerprintCommandParams& p) {
      return handleAssigned(ctx, p);
    });
    cmd.AddStep("buildResponse", [this](const lib::Context& ctx, AssignFingerprintCommandParams& p) {
      return buildResponse(l, fingerprintService, ctx, p, "failed to get assets, %v");
    });
  }

  lib::Result<std::vector<UserAsset>> Run(const lib::Context& ctx,
                                          const AssignFingerprintCommandParams& params) override {
    // Refused ahead of the steps: with no ids, the size comparison in getFingerprints would be 0
    // against 0 and would let the run go on.
    if (params.AssetIds.empty()) return lib::Fail(lib::NewError("asset ids is required"));
    return runSteps(cmd, ctx, params);
  }

 private:
  lib::Error getFingerprints(const lib::Context& ctx, AssignFingerprintCommandParams& p) {
    auto found = fingerprintService->ListFingerprintsByUniqueIds(ctx, p.AssetIds);
    if (!found) {
      l->Warnf("failed to get assets, %v", found.error());
      return found.error();
    }
    // Both an unknown id and a repeated one fail here: for p1 given twice the service returns one
    // print, and 1 differs from 2.
    if (found->size() != p.AssetIds.size()) {
      l->Warnf("fingerprints not found, %v", p.AssetIds);
      return pkg::error::NewErrorResponse(pkg::error::CODE_NOT_EXIST, "fingerprints not found");
    }
    // Nothing is written while any print is another subject's, unless moved on purpose.
    if (!p.ForceTransfer)
      for (const auto& f : *found)
        if (!f.UserId.empty() && f.UserId != p.SubjectId)
          return pkg::error::NewErrorResponse(pkg::error::CODE_ASSET_HAS_BIND_USER, "already assigned to " + f.UserId);
    p.fingerprints = std::move(*found);
    return {};
  }

  // The holders read above may be stale: the service decides again under
  // the prints' row locks, in one transaction for all of them, so a print
  // taken meanwhile is refused and a transfer never leaves it held by nobody.
  lib::Error handleAssigned(const lib::Context& ctx, AssignFingerprintCommandParams& p) {
    l->Infof("found %d fingerprints to assign", p.fingerprints.size());
    std::vector<std::string> ids;
    for (const auto& f : p.fingerprints) {
      l->Infof("assigned assetId: %v", f.UniqueId);
      // Prints the subject already holds need no write. For p1 free and p3 held by u2, assigning
      // both to u2 sends just p1; if none remains, the step succeeds without calling the service.
      if (f.UserId == p.SubjectId) {
        l->Infof("fingerprint is already assigned to this user: %v", f.UniqueId);
        continue;
      }
      ids.push_back(f.UniqueId);
    }
    if (ids.empty()) return {};
    if (auto err = fingerprintService->AssignFingerprints(ctx, ids, p.SubjectId, p.SubjectType, p.ForceTransfer)) {
      l->Warnf("AssignFingerprint: %v", err);
      return err;
    }
    return {};
  }

  // Must stay above cmd: members are initialised in declaration order, and cmd is built from l.
  lib::log::LoggerPtr l;
  FingerprintServicePtr fingerprintService;
  std::shared_ptr<service::user_service::UserService> userService;
  pkg::cmd::Command<AssignFingerprintCommandParams> cmd;
};

class deassignFingerprintCommand final : public DeassignFingerprintCommand {
 public:
  explicit deassignFingerprintCommand(FingerprintServicePtr svc)
      : l(lib::log::NewForSubModule("commands/fingerprint_deassign")), fingerprintService(std::move(svc)), cmd(l) {
    cmd.AddStep("validateRadidi", [this](const lib::Context& ctx, DeassignFingerprintCommandParams& p) {
      return validateRadidi(ctx, p);
    });
    cmd.AddStep("DeassignFingerprints", [this](const lib::Context& ctx, DeassignFingerprintCommandParams& p) {
      // Runs over the requested ids, not the prints found, so an unknown id reaches the service
      // too; the first error ends the loop and the later ids are not tried.
      for (const auto& id : p.AssetIds) {
        if (auto err = fingerprintService->DeassignByFingerprintId(ctx, id)) {
          l->Warnf("failed to deassign fingerprint: %v", err);
          return err;
        }
      }
      return lib::Error();
    });
    cmd.AddStep("buildResponse", [this](const lib::Context& ctx, DeassignFingerprintCommandParams& p) {
      return buildResponse(l, fingerprintService, ctx, p, "failed to get assets for response, %v");
    });
  }

  lib::Result<std::vector<UserAsset>> Run(const lib::Context& ctx,
                                          const DeassignFingerprintCommandParams& params) override {
    return runSteps(cmd, ctx, params);
  }

 private:
  lib::Error validateRadidi(const lib::Context& ctx, DeassignFingerprintCommandParams& p) {
    auto found = fingerprintService->ListFingerprintsByUniqueIds(ctx, p.AssetIds);
    if (!found) {
      l->Warnf("failed to get assets, %v", found.error());
      return found.error();
    }
    // Looser than the assign check: one known print is enough to go on, and unknown ids beside it
    // are not refused.
    if (found->empty()) return pkg::error::NewErrorResponse(pkg::error::CODE_NOT_EXIST, "fingerprints not found");
    // An unassigned print has an empty UserId, so it is refused like another subject's.
    for (const auto& f : *found)
      if (f.UserId != p.SubjectId)
        return pkg::error::NewErrorResponse(pkg::error::CODE_PARAMS_INVALID,
                                            "fingerprint " + f.UniqueId + " is not assigned to subject " + p.SubjectId);
    p.fingerprints = std::move(*found);
    return {};
  }

  lib::log::LoggerPtr l;
  FingerprintServicePtr fingerprintService;
  pkg::cmd::Command<DeassignFingerprintCommandParams> cmd;
};

}  // namespace

AssignFingerprintCommandPtr NewAssignFingerprintCommand(
    std::shared_ptr<service::fingerprint_service::FingerprintService> fingerprintService,
    std::shared_ptr<service::user_service::UserService> userService) {
  return std::make_shared<assignFingerprintCommand>(std::move(fingerprintService), std::move(userService));
}

DeassignFingerprintCommandPtr NewDeassignFingerprintCommand(
    std::shared_ptr<service::fingerprint_service::FingerprintService> fingerprintService) {
  return std::make_shared<deassignFingerprintCommand>(std::move(fingerprintService));
}

}  // namespace commands::fingerprint
