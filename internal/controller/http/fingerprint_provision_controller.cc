// The fingerprint operations of the sets peers push, the hub's single prints
// and the pull by fp id.
#include <string>
#include <utility>
#include <vector>

#include "internal/controller/http/fingerprint_controller.h"
#include "internal/pkg/db_hook_helper/db_hook_helper.h"
#include "internal/pkg/dump/dump.h"
#include "internal/pkg/error/assert/assert.h"
#include "internal/pkg/helper/helper.h"
#include "internal/server/http/request.h"
#include "internal/service/fingerprint_service/fingerprint_service.h"
#include "internal/spec/restapi/operations/fingerprint/fingerprint.h"
#include "lib/records/json.h"
#include "lib/utils/json.h"

namespace controller::http {
// Named: the controllers' sources share their helpers' names.
namespace fingerprint_provision_controller {

using lib::records::JsonValue;

// Both push operations dump under this one key, so their bodies end up in the same dump file.
constexpr char kDumpKey[] = "fingerprint";

// A null request gives a default Context, so a handler can be called without the HTTP front.
lib::Context requestCtx(const server::http::Request* r) { return r ? r->Ctx() : lib::Context(); }

template <class R>
R succeeded() {
  R r;
  r.Code = "CODE_SUCCESS";
  return r;
}

// The body with every "data" member replaced by its length: templates are
// secrets, and the dump's name rule does not take "data" for one.
JsonValue withoutTemplates(const JsonValue& v) {
  // Builds a new tree and leaves v as it was. Arrays and objects are walked to any depth, so an
  // entry {"data":"VDE="} inside a list becomes {"data":4}.
  if (v.is_array()) {
    JsonValue::Array items;
    items.reserve(v.array().size());
    for (const auto& e : v.array()) items.push_back(withoutTemplates(e));
    return JsonValue::MakeArray(std::move(items));
  }
  if (v.is_object()) {
    JsonValue::Object members;
    members.reserve(v.object().size());
    for (const auto& [k, m] : v.object()) {
      // Only a string is replaced, by its length in bytes as sent, without decoding. A "data" that
      // holds an object or array is walked like any other member, so a template nested in it is
      // replaced too.
      if (k == "data" && m.is_string())
        members.emplace_back(k, JsonValue::Int(static_cast<int64_t>(m.string_value().size())));
      else
        members.emplace_back(k, withoutTemplates(m));
    }
    return JsonValue::MakeObject(std::move(members));
  }
  return v;
}

template <class Body>
void dumpBody(const Body& body) {
  auto& dumper = pkg::dump::DefaultDumper();
  // Checked first, so that a disabled dump costs neither the marshalling nor the copy of the tree.
  if (!dumper.Enabled()) return;
  // The body goes through JSON text into a generic tree, which lets withoutTemplates handle either
  // push type. If marshalling or parsing fails, the dump is skipped and the request goes on.
  auto text = lib::utils::MarshalJSON(body);
  if (!text) return;
  auto doc = lib::records::ParseJSON(*text);
  if (!doc) return;
  dumper.Dump(kDumpKey, withoutTemplates(*doc));
}

}  // namespace fingerprint_provision_controller

namespace fpc = fingerprint_provision_controller;
namespace fpops = spec::restapi::operations::fingerprint;

::spec::runtime::ResponderPtr fingerprintController::ProvisionUserRadidiFingerprint(
    fpops::ProvisionUserRadidiFingerprintParams params) {
  // The service must get this context and not the request's own: it carries the switched-off
  // change capture to each statement run for the push.
  const lib::Context ctx = pkg::db_hook_helper::DisableHook(fpc::requestCtx(params.HTTPRequest));
  service::fingerprint_service::ProvisionFingerprints prints;
  if (params.ProvisionPayload) {
    // Dumped before the service runs, so a push that the service then refuses is recorded as well.
    fpc::dumpBody(*params.ProvisionPayload);
    if (params.ProvisionPayload->Fingerprints) {
      prints.reserve(params.ProvisionPayload->Fingerprints->size());
      for (const auto& e : *params.ProvisionPayload->Fingerprints) {
        // A null entry in the list is skipped and not refused: [null, p1] provisions p1 alone.
        if (!e) continue;
        service::fingerprint_service::ProvisionFingerprint p;
        p.UniqueId = e->UniqueID;
        p.FpId = e->FpID;
        p.UserId = e->UserID;
        p.UserType = e->UserType;
        p.Data = e->Data;
        p.Status = e->Status;
        p.CreatedAt = e->CreatedAt;
        prints.push_back(std::move(p));
      }
    }
  }
  // Called even when prints is empty, whether the payload was missing, had no list or held only
  // nulls.
  auto changed = fingerprintService->ProvisionFingerprintData(ctx, prints);
  if (!changed) pkg::error::assert::NoError(changed.error());
  auto payload = fpc::succeeded<spec::models::FingerprintProvisionResult>();
  // True when the push changed something. Repeating the same push gives false, which the JSON
  // leaves out, so the answer is then the code alone.
  payload.Data = *changed;
  auto ok = std::make_unique<fpops::ProvisionUserRadidiFingerprintOK>();
  ok->WithPayload(std::move(payload));
  return ok;
}

::spec::runtime::ResponderPtr fingerprintController::NexilFingerprintProvision(
    fpops::NexilFingerprintProvisionParams params) {
  const lib::Context ctx = pkg::db_hook_helper::DisableHook(fpc::requestCtx(params.HTTPRequest));
  // Here the body is the array itself and not an object around it, hence no check for a missing
  // list.
  fpc::dumpBody(params.Param);
  service::fingerprint_service::FingerprintForProvisons prints;
  prints.reserve(params.Param.size());
  for (const auto& e : params.Param) {
    if (!e) continue;
    service::fingerprint_service::FingerprintForProvison p;
    p.Id = e->ID;
    p.UserId = e->UserID;
    p.UserType = e->UserType;
    p.Data = e->Data;
    // A hash that was sent is taken as it is. An empty one is replaced by the hash of Data as it
    // arrived, not decoded, so that the service can still match the print to one it holds: a push
    // of "VDI=" without a hash finds the stored print with that template.
    p.DataHash = e->DataHash.empty() ? pkg::helper::Sha256(e->Data) : e->DataHash;
    prints.push_back(std::move(p));
  }
  auto changed = fingerprintService->ProvisionNexilFingerprints(ctx, prints);
  if (!changed) pkg::error::assert::NoError(changed.error());
  auto payload = fpc::succeeded<spec::models::NexilFingerprintProvisionResult>();
  payload.Data = *changed;
  auto ok = std::make_unique<fpops::NexilFingerprintProvisionOK>();
  ok->WithPayload(std::move(payload));
  return ok;
}

::spec::runtime::ResponderPtr fingerprintController::CreateFingerprint(fpops::CreateFingerprintParams params) {
  const lib::Context ctx = pkg::db_hook_helper::DisableHook(fpc::requestCtx(params.HTTPRequest));
  service::fingerprint_service::FingerprintIncrement inc;
  // Without a Param the increment stays as constructed. An empty unique_id is answered with 400
  // and "unique_id is required".
  if (params.Param) {
    inc.Data = params.Param->Data;
    inc.UniqueId = params.Param->UniqueID;
    inc.UserId = params.Param->UserID;
  }
  pkg::error::assert::NoError(fingerprintService->CreateFingerprintIncrement(ctx, inc));
  auto ok = std::make_unique<fpops::CreateFingerprintOK>();
  ok->WithPayload(fpc::succeeded<spec::models::StandardAPIResponse>());
  return ok;
}

::spec::runtime::ResponderPtr fingerprintController::PullFingerprint(fpops::PullFingerprintParams params) {
  // The fp ids the caller already has. With no request or no list it stays empty, as for a caller
  // that holds nothing.
  std::vector<int64_t> held;
  if (params.PullFingerprintRequest && params.PullFingerprintRequest->FpIds) held = *params.PullFingerprintRequest->FpIds;
  // The request's context is passed on unchanged, unlike in the three writing operations above.
  // With held ids 0 and 77 and a count of 1, the answer may add the print with fp id 1 and name 77
  // as removed. A negative count is refused with 400.
  auto pulled = fingerprintService->PullFingerprints(fpc::requestCtx(params.HTTPRequest), held, params.Count);
  if (!pulled) pkg::error::assert::NoError(pulled.error());
  auto payload = fpc::succeeded<spec::models::FingerprintPullResponse>();
  // Both optionals are engaged here, so an answer with nothing to add still holds a list. The two
  // references point into payload and must not be used after it is moved into the responder.
  auto& data = payload.Data.emplace();
  auto& added = data.Added.emplace();
  added.reserve(pulled->Added.size());
  for (auto& f : pulled->Added) {
    // Only the ids and the template are filled in; owner, user type and creation time stay unset
    // and do not reach the caller.
    spec::models::Fingerprint out;
    out.UniqueID = std::move(f.UniqueId);
    out.FpID = f.FingerprintId;
    out.Data = std::move(f.Data);
    added.push_back(std::move(out));
  }
  data.Removed = std::move(pulled->Removed);
  auto ok = std::make_unique<fpops::PullFingerprintOK>();
  ok->WithPayload(std::move(payload));
  return ok;
}

}  // namespace controller::http
