/*
 * Maps each face operation of the REST API onto the face service, the register command or the face
 * store, and wraps the outcome in an envelope of code, message and data. Most failures go to
 * NoError, and the code behind such a check dereferences the result, so it relies on NoError not
 * returning when it is given an error. The quality check answers its failures with status 200,
 * while a missing settings body and a refused upload get a 400 built here. A deletion has two
 * phases: the rows change inside a transaction, and the clean-up the service hands back runs after
 * the commit. No state is kept between requests.
 */
#include "internal/controller/http/face_controller.h"

#include <filesystem>

#include "internal/commands/face/face.h"
#include "internal/data/query/gen.h"
#include "internal/model/co/asset_co/asset_co.h"
#include "internal/model/co/face_co/face_co.h"
#include "internal/pkg/db_hook_helper/db_hook_helper.h"
#include "internal/pkg/dump/dump.h"
#include "internal/pkg/error/assert/assert.h"
#include "internal/pkg/error/error.h"
#include "internal/pkg/utils/utils.h"
#include "internal/server/http/request.h"
#include "internal/service/face_service/face_migration.h"
#include "internal/service/face_service/face_service.h"
#include "internal/service/face_service/face_store.h"
#include "internal/spec/restapi/operations/face/face.h"
#include "internal/spec/runtime/binder.h"
#include "lib/format.h"
#include "lib/log/logger.h"

namespace controller::http {
namespace {

namespace ops = spec::restapi::operations::face;
namespace perr = pkg::error;
using pkg::error::assert::NoError;

constexpr char kSuccess[] = "CODE_SUCCESS";

// A missing request yields a default-built context, so handlers need no null check of their own.
lib::Context ctxOf(const server::http::Request* r) { return r ? r->Ctx() : lib::Context(); }

// R is any payload type with a Code member. Data stays unset here, and operations without a result
// send this envelope as it is: {"code":"CODE_SUCCESS"}.
template <class R>
R success() {
  R r;
  r.Code = kSuccess;
  return r;
}

// OK has to be named by the caller, while Body is deduced from the argument. The body is taken by
// value and moved on, so callers pass it with std::move to save a copy.
template <class OK, class Body>
spec::runtime::ResponderPtr answer(Body body) {
  auto ok = std::make_unique<OK>();
  ok->WithPayload(std::move(body));
  return ok;
}

// A failure answered as the envelope itself, with status 200.
class envelopeAt200 final : public spec::runtime::Responder {
 public:
  explicit envelopeAt200(spec::models::ErrorResponse body) : body_(std::move(body)) {}
  // The status is fixed, so a client can tell this failure from a success only by the code in the
  // body.
  void WriteResponse(server::http::ResponseWriter& w, const lib::records::Producer& producer) override {
    spec::runtime::WritePayload(w, 200, producer, spec::runtime::RecordPayload(body_));
  }

 private:
  spec::models::ErrorResponse body_;
};

spec::models::ErrorResponse apiError(std::string code, std::string msg) {
  spec::models::ErrorResponse e;
  e.Code = std::move(code);
  e.Msg = std::move(msg);
  return e;
}

// Each refusal of the migration upload leaves through here, so a bad name, an absent store and a
// failed write all answer 400 and differ only in their code.
spec::runtime::ResponderPtr uploadRefused(std::string code, std::string msg) {
  auto bad = std::make_unique<ops::UploadMigrationFaceFileBadRequest>();
  bad->WithPayload(apiError(std::move(code), std::move(msg)));
  return bad;
}

// The service and the command are shared with whoever else holds them. The members are set once in
// the constructor, and requests only read them.
class faceController final : public FaceController {
 public:
  // Parameters and members share their names: inside the parentheses of the initializer list the
  // parameter is meant, outside them the member.
  faceController(std::shared_ptr<service::face_service::FaceService> faceService,
                 std::shared_ptr<commands::face::FaceAsyncAssignCommand> asyncAssignCommand, const data::query::Query* q)
      : l(lib::log::NewForSubModule("face_controller")),
        faceService(std::move(faceService)),
        asyncAssignCommand(std::move(asyncAssignCommand)),
        q(q) {}

  spec::runtime::ResponderPtr CheckFaceImageQuality(ops::CheckFaceImageQualityParams params) override {
    // A request without an image reaches the service as a null reader, so it is the service that
    // decides how to answer it.
    lib::records::BodyReaderPtr photo = params.FaceImage ? params.FaceImage->Open() : nullptr;
    auto r = faceService->CheckFaceImageQuality(ctxOf(params.HTTPRequest), params.IsQualityCheck.value_or(false),
                                                params.Checksum, std::move(photo));
    if (!r) {
      // The client reads the code from the body; the status stays 200.
      const perr::Answer a = perr::ResolveRaised(r.error());
      // Only the code and the message of the resolved answer are passed on. Before an engine is
      // enabled, for instance, the client reads CODE_DEVICE_FACEID_SDK_NOT_INITIALIZED under
      // status 200.
      return std::make_unique<envelopeAt200>(apiError(a.envelope.Code, a.envelope.Msg));
    }
    auto body = success<spec::models::UserAssetFaceCheckQualityResponse>();
    spec::models::UserAssetFaceCheckQualityData d;
    d.FaceID = r->FaceID;
    d.FaceFeature = r->FaceFeature;
    d.FaceFeatureInHouse = r->FaceFeatureInHouse;
    body.Data = std::move(d);
    return answer<ops::CheckFaceImageQualityOK>(std::move(body));
  }

  spec::runtime::ResponderPtr ProvisionUserRadidiFace(ops::ProvisionUserRadidiFaceParams params) override {
    const lib::Context off = pkg::db_hook_helper::DisableHook(ctxOf(params.HTTPRequest));
    const spec::models::ProvisionUserRadidiFaceParam body =
        params.ProvisionPayload.value_or(spec::models::ProvisionUserRadidiFaceParam{});
    pkg::dump::DumpPavixProvisionData("face", body);
    model::bo::face_bo::ProvisionFaces faces;
    // An absent list, an empty one and one holding only null entries all end as an empty vector.
    // It is still handed to the service, because an empty list is a valid request there and
    // removes stored faces.
    if (body.Faces) {
      faces.reserve(body.Faces->size());
      for (const auto& f : *body.Faces) {
        // Null entries are dropped, so the service may get fewer faces than the request listed.
        if (!f) continue;
        model::bo::face_bo::ProvisionFace p;
        p.FaceId = f->UniqueID;
        p.UserId = f->UserID;
        p.UserType = f->UserType;
        p.Token = f->Token;
        p.Feature = f->Feature;
        p.Status = f->Status;
        p.ResourcePath = f->ResourcePath;
        faces.push_back(std::move(p));
      }
    }
    auto changed = faceService->ProvisionFaceData(off, faces);
    // error() may be read only when the call failed, hence the test before it. The dereference of
    // changed below depends on this check having come first.
    if (!changed) NoError(changed.error());
    auto out = success<spec::models::FaceProvisionResult>();
    out.Data = *changed;
    return answer<ops::ProvisionUserRadidiFaceOK>(std::move(out));
  }

  spec::runtime::ResponderPtr ExistByChecksum(ops::ExistByChecksumParams params) override {
    // The lookup runs under a default context, so nothing carried by the request's own context
    // reaches the service.
    auto exist = faceService->ExistByChecksum(lib::Context(), params.Checksum);
    if (!exist) NoError(exist.error());
    auto out = success<spec::models::CheckSumResponse>();
    spec::models::CheckSumResponseAO1Data d;
    // A miss is sent as "data":{} because a false Exist is left out of the JSON. Data itself still
    // has to be set for the empty object to appear.
    d.Exist = *exist;
    out.Data = d;
    return answer<ops::ExistByChecksumOK>(std::move(out));
  }

  spec::runtime::ResponderPtr ListAllFace(ops::ListAllFaceParams params) override {
    model::bo::face_bo::ListAllFaceParams p;
    p.IgnoreFaceFeature = params.IgnoreFaceFeature;
    p.LastUpdateTime = params.LastUpdateTime;
    auto faces = faceService->ListAllBoundFaces(ctxOf(params.HTTPRequest), p);
    if (!faces) NoError(faces.error());
    // An empty context on purpose: the reader list never carries features.
    auto converted = model::co::asset_co::ConvertFaceToUserRadidi(lib::Context(), *faces, faceService.get());
    ops::ListAllFaceOKBody out;
    out.Code = kSuccess;
    // Data is created before the loop, so a result without faces is an empty list and not an unset
    // member.
    out.Data.emplace();
    out.Data->reserve(converted.size());
    for (auto& a : converted) out.Data->emplace_back(std::move(a));
    return answer<ops::ListAllFaceOK>(std::move(out));
  }

  spec::runtime::ResponderPtr DeleteByToken(ops::DeleteByTokenParams params) override {
    const lib::Context off = pkg::db_hook_helper::DisableHook(ctxOf(params.HTTPRequest));
    service::face_service::FaceCleanup cleanup;
    const data::query::Query& root = q ? *q : data::query::Q;
    // The deletion works on tx, not on root, so that it belongs to this transaction. An error
    // returned from the lambda ends up in NoError, and the clean-up below is then not reached.
    NoError(root.TransactionWithContext(off, [&](data::query::Query& tx) -> lib::Error {
      auto c = faceService->DeleteFaceByToken(off, params.Token, tx, true);
      if (!c) return c.error();
      // The clean-up is carried out of the lambda instead of being run in it: a commit that failed
      // afterwards would leave the face row in place with its photo already gone.
      cleanup = std::move(*c);
      return {};
    }));
    // Event, scopes and photo follow only what was committed.
    if (cleanup) lib::IgnoreError(cleanup(), "the clean-up logs its failures");
    return answer<ops::DeleteByTokenOK>(success<spec::models::StandardAPIResponse>());
  }

  spec::runtime::ResponderPtr CreateFace(ops::CreateParams params) override {
    const lib::Context off = pkg::db_hook_helper::DisableHook(ctxOf(params.HTTPRequest));
    // The binder refuses a request without its body.
    NoError(faceService->CreateFace(off, params.Param.value_or(spec::models::FaceIncrement{})));
    return answer<ops::CreateOK>(success<spec::models::StandardAPIResponse>());
  }

  spec::runtime::ResponderPtr ReportFaceSettings(ops::ReportFaceSettingsParams params) override {
    if (!params.Settings) {
      auto bad = std::make_unique<ops::ReportFaceSettingsBadRequest>();
      bad->WithPayload(apiError("BAD_REQUEST", "settings parameter is required"));
      return bad;
    }
    // The service receives a pointer into params, which lives only until this method returns.
    NoError(faceService->ReportFaceSettings(ctxOf(params.HTTPRequest), &*params.Settings));
    return answer<ops::ReportFaceSettingsOK>(success<spec::models::StandardAPIResponse>());
  }

  // Starts a registration and answers with its session id, which the client then passes to
  // GetFaceRegisterSession to follow the outcome. A missing user id is sent on as an empty string,
  // and the command refuses it as an unknown user.
  spec::runtime::ResponderPtr RegisterFace(ops::RegisterFaceParams params) override {
    commands::face::FaceAsyncAssignCommandParams p;
    p.Reader = params.FaceImage;
    p.UserId = params.UserID.value_or("");
    p.UserType = "USER";
    auto r = asyncAssignCommand->Run(ctxOf(params.HTTPRequest), p);
    if (!r) NoError(r.error());
    auto out = success<spec::models::FaceRegisterResponse>();
    spec::models::FaceRegisterResult d;
    d.SessionID = r->SessionId;
    out.Data = std::move(d);
    return answer<ops::RegisterFaceOK>(std::move(out));
  }

  spec::runtime::ResponderPtr GetFaceRegisterSession(ops::GetFaceRegisterSessionParams params) override {
    auto s = faceService->GetFaceRegisterSession(ctxOf(params.HTTPRequest), params.SessionID);
    if (!s) NoError(s.error());
    auto out = success<spec::models::FaceRegisterSessionListResponse>();
    out.Data = model::co::face_co::FromFaceRegisterSession(*s);
    return answer<ops::GetFaceRegisterSessionOK>(std::move(out));
  }

  spec::runtime::ResponderPtr GetMissingFaceFeaturesCount(ops::GetMissingFaceFeaturesCountParams params) override {
    auto out = success<spec::models::MissingFaceFeaturesCountResponse>();
    spec::models::MissingFaceFeaturesCountData d;
    // The service returns a plain number here, so there is no failure to check for.
    d.Count = faceService->GetMissingFaceFeaturesCount(ctxOf(params.HTTPRequest));
    out.Data = d;
    return answer<ops::GetMissingFaceFeaturesCountOK>(std::move(out));
  }

  spec::runtime::ResponderPtr UploadMigrationFaceFile(ops::UploadMigrationFaceFileParams params) override {
    const std::string name = params.Filename.value_or("");
    // A name is validated only when it was sent. Without one the store is given an empty name, and
    // the returned path tells what the file is called.
    if (params.Filename) {
      if (auto err = pkg::utils::ValidateResourceFileName(name)) return uploadRefused("BAD_REQUEST", err.Text());
    }
    auto store = faceService->GetFaceStore();
    if (!store) return uploadRefused("FACE_STORE_NOT_INITIALIZED", "Face store is not initialized");
    lib::records::BodyReaderPtr file = params.FaceFile ? params.FaceFile->Open() : nullptr;
    auto stored = store->Upload(ctxOf(params.HTTPRequest), name, std::move(file));
    if (!stored) return uploadRefused("UPLOAD_FAILED", lib::Sprintf("Failed to upload face file: %v", stored.error()));
    std::string path = *stored;
    // Clients are meant to get a path relative to the store. One without a leading slash is passed
    // on unchanged.
    if (!path.empty() && path.front() == '/') {
      namespace fs = std::filesystem;
      // The comparison is purely textual and does not touch the disk. With the base /data/faces,
      // /data/faces/2/a.jpg becomes 2/a.jpg, while /data/other/a.jpg becomes ../other/a.jpg and is
      // replaced below by the sent name or, without one, by a.jpg.
      const fs::path rel = fs::path(path).lexically_relative(store->BaseDir());
      // The test for empty must stay first, since an empty path has no first element to
      // dereference.
      if (!rel.empty() && *rel.begin() != "..")
        path = rel.string();
      else
        path = name.empty() ? fs::path(path).filename().string() : name;
    }
    auto out = success<spec::models::UploadMigrationFaceFileResponse>();
    spec::models::UploadMigrationFaceFileData d;
    d.ResourcePath = std::move(path);
    out.Data = std::move(d);
    return answer<ops::UploadMigrationFaceFileOK>(std::move(out));
  }

  spec::runtime::ResponderPtr TriggerFeatureMigration(ops::TriggerFeatureMigrationParams params) override {
    // Without parameters all photos are taken, not just the failed ones, and the cache is
    // refreshed.
    NoError(faceService->TriggerFeatureMigration(ctxOf(params.HTTPRequest), params.OnlyErrorPhotos.value_or(false),
                                                 params.RefreshCache.value_or(true)));
    return answer<ops::TriggerFeatureMigrationOK>(success<spec::models::StandardAPIResponse>());
  }

 private:
  lib::log::LoggerPtr l;
  std::shared_ptr<service::face_service::FaceService> faceService;
  std::shared_ptr<commands::face::FaceAsyncAssignCommand> asyncAssignCommand;
  // Not owned, so a query passed in must outlive the controller.
  const data::query::Query* q;
};

}  // namespace

std::shared_ptr<FaceController> NewFaceController(
    std::shared_ptr<service::face_service::FaceService> faceService,
    std::shared_ptr<service::face_service::UserFaceMigration> faceMigration,
    std::shared_ptr<commands::face::FaceAsyncAssignCommand> asyncAssignCommand, const data::query::Query* q) {
  (void)faceMigration;  // the import's start answers 501 until the import exists
  return std::make_shared<faceController>(std::move(faceService), std::move(asyncAssignCommand), q);
}

}  // namespace controller::http
