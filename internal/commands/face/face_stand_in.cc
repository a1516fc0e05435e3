/*
 * Builds the two face commands without a service, a user directory or any state. Both Run
 * overrides pass only AssetIds to one shared helper, so the context, the subject and every other
 * parameter have no bearing on the outcome.
 */
#include "internal/commands/face/face_stand_in.h"

#include "internal/pkg/error/error.h"
#include "lib/log/logger.h"

namespace commands::face {

namespace {

lib::Result<std::vector<spec::models::UserAsset>> Refuse(const std::vector<std::string>& ids) {
  // Only the count is tested, not the ids: {} succeeds with an empty list, while {"A"} and even
  // {""} go on to the error.
  if (ids.empty()) return std::vector<spec::models::UserAsset>{};
  return lib::Fail(
      pkg::error::NewErrorResponse(pkg::error::CODE_SERVICE_UNAVAILABLE, "face credentials are not served yet"));
}

class assignFaceStandIn final : public AssignFaceCommand {
 public:
  // Logged from the constructor, so runs add no log lines of their own.
  assignFaceStandIn() { lib::log::NewForSubModule("commands/face_assign")->Warnf("face assignments are not served yet"); }
  lib::Result<std::vector<spec::models::UserAsset>> Run(const lib::Context&, const AssignFaceCommandParams& p) override {
    return Refuse(p.AssetIds);
  }
};

class deassignFaceStandIn final : public DeassignFaceCommand {
 public:
  deassignFaceStandIn() {
    lib::log::NewForSubModule("commands/face_deassign")->Warnf("face unassignments are not served yet");
  }
  lib::Result<std::vector<spec::models::UserAsset>> Run(const lib::Context&,
                                                        const DeassignFaceCommandParams& p) override {
    return Refuse(p.AssetIds);
  }
};

}  // namespace

AssignFaceCommandPtr NewAssignFaceCommandStandIn() { return std::make_shared<assignFaceStandIn>(); }
DeassignFaceCommandPtr NewDeassignFaceCommandStandIn() { return std::make_shared<deassignFaceStandIn>(); }

}  // namespace commands::face
