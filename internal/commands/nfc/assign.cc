/*
 * Gives NFC cards to a subject, or frees them, by running a fixed list of named steps over one
 * parameter record. runSteps works on its own copy of the caller's parameters, and the steps pass
 * data on through its AssetIds, nfcs and results. An assign run loads and checks the cards, then
 * writes the pending ones and after them the assigned ones; an unassign run frees the whole id
 * list in one call. Both end in buildResponse. The order of the steps matters, as the writing
 * steps of an assign rely on the checks and the snapshot made by getNfcs.
 */
#include <unordered_set>

#include "internal/commands/nfc/nfc.h"
#include "internal/model/co/nfc_co/nfc_co.h"
#include "internal/pkg/cmd/cmd.h"
#include "internal/pkg/error/error.h"
#include "internal/pkg/helper/helper.h"
#include "internal/service/nfc_service/nfc_service.h"
#include "lib/log/logger.h"

namespace commands::nfc {
namespace {

using model::bo::nfc_bo::NfcData;
using pkg::helper::MaskPii;
using service::nfc_service::NfcServicePtr;
using spec::models::UserAsset;
using UserRpcPtr = std::shared_ptr<service::tovel_rpc_service::UserRPCInterface>;

// The named cards, each id once, in the listing's order.
lib::Result<std::vector<NfcData>> listNfcs(const NfcServicePtr& svc, const lib::Context& ctx,
                                           const std::vector<std::string>& ids) {
  // No ids would be no filter: every card.
  if (ids.empty()) return std::vector<NfcData>{};
  model::bo::nfc_bo::ListNfcRequest req;
  req.UniqueIds = ids;
  auto listed = svc->ListNfc(ctx, req);
  if (!listed) return lib::Fail(listed.error());
  // An id with no card is just absent from the answer and is no error here, so a caller that cares
  // must compare the counts.
  return std::move(listed->Nfcs);
}

// Lists the cards afresh by p.AssetIds instead of using p.nfcs, because that snapshot predates the
// writes and would still show the old holder and status.
template <class P>
lib::Error buildResponse(const lib::log::LoggerPtr& l, const NfcServicePtr& svc, const lib::Context& ctx, P& p) {
  auto cards = listNfcs(svc, ctx, p.AssetIds);
  if (!cards) {
    l->Warnf("failed to get nfcs, %v", cards.error());
    return cards.error();
  }
  p.results.clear();
  p.results.reserve(cards->size());
  for (const auto& c : *cards) p.results.push_back(model::co::nfc_co::ToUserAsset(c));
  return {};
}

// The result is built by the last step, so a skip answers none.
template <class P>
lib::Result<std::vector<UserAsset>> runSteps(const pkg::cmd::Command<P>& cmd, const lib::Context& ctx, P p) {
  // The copied parameters may carry results from the caller; without the clear, a run that skips
  // buildResponse would hand those back.
  p.results.clear();
  if (auto err = cmd.Run(ctx, p)) return lib::Fail(err);
  return std::move(p.results);
}

// For the subject "me", an "assigned" card of "ann" is held by another, but a "disabled" card of
// "ann" or a "pending" card with no user is not.
bool heldByAnother(const NfcData& n, const std::string& subject) {
  return (n.Status == "pending" || n.Status == "assigned") && !n.UserID.empty() && n.UserID != subject;
}

class assignNfcCommand final : public AssignNfcCommand {
 public:
  assignNfcCommand(NfcServicePtr svc, UserRpcPtr userRpc)
      : l(lib::log::NewForSubModule("commands/nfc_assign")),
        nfcService(std::move(svc)),
        userRpc(std::move(userRpc)),
        cmd(l) {
    // The step lambdas keep this, so the object must stay where it was built; the factory makes it
    // in place with make_shared.
    cmd.AddStep("getNfcs", [this](const lib::Context& ctx, AssignNfcCommandParams& p) { return getNfcs(ctx, p); });
    cmd.AddStep("handlePendingNfcs",
                [this](const lib::Context& ctx, AssignNfcCommandParams& p) { return handlePendingNfcs(ctx, p); });
    cmd.AddStep("handleAssignedNfcs",
                [this](const lib::Context& ctx, AssignNfcCommandParams& p) { return handleAssignedNfcs(ctx, p); });
    cmd.AddStep("buildResponse", [this](const lib::Context& ctx, AssignNfcCommandParams& p) {
      return buildResponse(l, nfcService, ctx, p);
    });
  }

  lib::Result<std::vector<UserAsset>> Run(const lib::Context& ctx, const AssignNfcCommandParams& params) override {
    return runSteps(cmd, ctx, params);
  }

 private:
  spec::models::AssignNfcRequest request(const AssignNfcCommandParams& p) const {
    spec::models::AssignNfcRequest r;
    r.UserID = p.SubjectId;
    r.UserType = p.SubjectType;
    if (!p.SiteID.empty()) r.SiteID = p.SiteID;
    return r;
  }

  lib::Error getNfcs(const lib::Context& ctx, AssignNfcCommandParams& p) {
    // A card named twice is one card.
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    for (const auto& id : p.AssetIds)
      if (seen.insert(id).second) ids.push_back(id);
    // The shorter list replaces the caller's, so {a, b, a} goes on as {a, b}. The count check
    // below needs this, since three ids against two cards would read as a missing card.
    p.AssetIds = std::move(ids);
    auto cards = listNfcs(nfcService, ctx, p.AssetIds);
    if (!cards) {
      l->Warnf("failed to get nfcs, %v", cards.error());
      return cards.error();
    }
    // With no ids both sizes are 0, so the run goes on, the loops do nothing and the answer is
    // empty.
    if (cards->size() != p.AssetIds.size()) {
      l->Warnf("some nfcs not found, %v", p.AssetIds);
      return pkg::error::NewErrorResponse(pkg::error::CODE_NOT_EXIST, "some nfcs not found");
    }
    // Nothing is written while any card is another subject's, unless moved on purpose.
    if (!p.ForceTransfer)
      for (const auto& c : *cards)
        if (heldByAnother(c, p.SubjectId)) {
          l->Warnf("already assigned to %v", c.UserID);
          return pkg::error::NewErrorResponse(pkg::error::CODE_NFC_HAS_BIND_USER, "already assigned to " + c.UserID);
        }
    // Both writing steps read this snapshot, so a card that handlePendingNfcs has just assigned
    // still says "pending" in it and handleAssignedNfcs leaves it alone.
    p.nfcs = std::move(*cards);
    return {};
  }

  // Pending cards go straight to AssignNfc with no unassign first, even when a forced run takes
  // one from another subject. The first error ends the step.
  lib::Error handlePendingNfcs(const lib::Context& ctx, AssignNfcCommandParams& p) {
    for (const auto& c : p.nfcs) {
      if (c.Status != "pending") continue;
      l->Infof("pending nfc: %v", MaskPii(c.Token));
      if (auto err = nfcService->AssignNfc(ctx, c.Token, request(p))) {
        l->Warnf("failed to assign nfc: %v, %v", MaskPii(c.Token), err);
        return err;
      }
      l->Infof("assigned nfc: %v", MaskPii(c.Token));
    }
    return {};
  }

  lib::Error handleAssignedNfcs(const lib::Context& ctx, AssignNfcCommandParams& p) {
    for (const auto& c : p.nfcs) {
      if (c.Status != "assigned") continue;
      l->Infof("assigned nfc: %v", MaskPii(c.Token));
      if (c.UserID == p.SubjectId) {
        l->Infof("nfc card is already assigned this user: %v", p.SubjectId);
        continue;
      }
      // Only a forced run gets here with another subject's card.
      if (auto err = nfcService->DeassignNfc(ctx, c.Token)) {
        l->Warnf("DeassignNfc: %v", err);
        return err;
      }
      // Second half of a transfer: a card of "ann" forced to "me" is freed by the call above and
      // given out here. c still names the old user, but just its token is used.
      if (auto err = nfcService->AssignNfc(ctx, c.Token, request(p))) {
        l->Warnf("AssignNfc: %v", err);
        return err;
      }
    }
    return {};
  }

  // Declared before cmd, because members are built in declaration order and cmd is constructed
  // from l.
  lib::log::LoggerPtr l;
  NfcServicePtr nfcService;
  UserRpcPtr userRpc;
  pkg::cmd::Command<AssignNfcCommandParams> cmd;
};

// Unlike an assign, this neither drops repeated ids, nor compares counts, nor looks at who holds a
// card, so p.SubjectId has no say in what is freed.
class deassignNfcCommand final : public DeassignNfcCommand {
 public:
  deassignNfcCommand(NfcServicePtr svc, UserRpcPtr userRpc)
      : l(lib::log::NewForSubModule("commands/nfc_deassign")),
        nfcService(std::move(svc)),
        userRpc(std::move(userRpc)),
        cmd(l) {
    cmd.AddStep("validateRadidi", [this](const lib::Context& ctx, DeassignNfcCommandParams& p) -> lib::Error {
      auto cards = listNfcs(nfcService, ctx, p.AssetIds);
      if (!cards) {
        l->Warnf("failed to get nfcs, %v", cards.error());
        return cards.error();
      }
      p.nfcs = std::move(*cards);
      return {};
    });
    cmd.AddStep("deassignNFcs", [this](const lib::Context& ctx, DeassignNfcCommandParams& p) -> lib::Error {
      if (auto err = nfcService->BatchDeassignNfcByAssetIds(ctx, p.AssetIds)) {
        l->Warnf("failed to batch deassign nfc: %v", err);
        return err;
      }
      return {};
    });
    cmd.AddStep("buildResponse", [this](const lib::Context& ctx, DeassignNfcCommandParams& p) {
      return buildResponse(l, nfcService, ctx, p);
    });
  }

  lib::Result<std::vector<UserAsset>> Run(const lib::Context& ctx, const DeassignNfcCommandParams& params) override {
    return runSteps(cmd, ctx, params);
  }

 private:
  lib::log::LoggerPtr l;
  NfcServicePtr nfcService;
  UserRpcPtr userRpc;
  pkg::cmd::Command<DeassignNfcCommandParams> cmd;
};

}  // namespace

AssignNfcCommandPtr NewAssignNfcCommand(std::shared_ptr<service::nfc_service::NfcService> nfcService,
                                        std::shared_ptr<service::tovel_rpc_service::UserRPCInterface> userRpc) {
  return std::make_shared<assignNfcCommand>(std::move(nfcService), std::move(userRpc));
}

DeassignNfcCommandPtr NewDeassignNfcCommand(std::shared_ptr<service::nfc_service::NfcService> nfcService,
                                            std::shared_ptr<service::tovel_rpc_service::UserRPCInterface> userRpc) {
  return std::make_shared<deassignNfcCommand>(std::move(nfcService), std::move(userRpc));
}

}  // namespace commands::nfc
