// The identity operations of the camera application: card enrolment (start,
// poll, cancel), fingerprint enrolment (start, cancel), locating a camera and
// its beacon settings. Per operation a parameter record, an answer reader, a
// success record and a default record (every other status); the exchange is
// the client runtime's (lib/openapi).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/pkg/cloud_api/sentrel/models/models.h"
#include "lib/format.h"
#include "lib/openapi/client_frame.h"
#include "lib/openapi/runtime.h"

namespace pkg::cloud_api::sentrel::client::identity {

namespace oa = lib::openapi;
namespace models = pkg::cloud_api::sentrel::models;
using Duration = oa::Duration;

// Sees the operation description just before it is submitted and may change it.
using oa::ClientOption;

// ---- parameter records

// The parameter records' common part (time-out, context, HTTP client).
using oa::ParamsBase;

// P is the deriving record itself. Returning P& rather than the base lets a chain go on to setters
// of the record's other bases, as in WithMac(...).WithBody(...). Deriving with another class as P
// would make the cast undefined.
template <class P>
struct SessionIDParam {
  std::string SessionID;  // path parameter sessionId
  // Delegates to the plain setter, so both ways of setting the value stay the same.
  P& WithSessionID(std::string v) {
    SetSessionID(std::move(v));
    return static_cast<P&>(*this);
  }
  void SetSessionID(std::string v) { SessionID = std::move(v); }
};

// Same pattern as SessionIDParam. The text is stored as given, with no check or change of its form
// here.
template <class P>
struct MacParam {
  std::string Mac;  // path parameter mac
  P& WithMac(std::string v) {
    SetMac(std::move(v));
    return static_cast<P&>(*this);
  }
  void SetMac(std::string v) { Mac = std::move(v); }
};

// B is the stored type, held by value. Most records use the model itself, so a body is there even
// if no setter ran; a std::optional as B adds the state of having none.
template <class P, class B>
struct BodyParam {
  B Body;
  P& WithBody(B v) {
    SetBody(std::move(v));
    return static_cast<P&>(*this);
  }
  void SetBody(B v) { Body = std::move(v); }
};

// The path value comes from SessionIDParam and the common settings from ParamsBase. WriteToRequest
// joins both into the request.
class DeleteIdentityNfcSessionSessionIDParams final : public SessionIDParam<DeleteIdentityNfcSessionSessionIDParams>,
                                                      public ParamsBase<DeleteIdentityNfcSessionSessionIDParams> {
 public:
  lib::Error WriteToRequest(oa::ClientRequest& r, const oa::Formats& formats) const override;
};

class GetIdentityNfcSessionSessionIDParams final : public SessionIDParam<GetIdentityNfcSessionSessionIDParams>,
                                                   public ParamsBase<GetIdentityNfcSessionSessionIDParams> {
 public:
  lib::Error WriteToRequest(oa::ClientRequest& r, const oa::Formats& formats) const override;
};

// Takes a body only; the path of this operation has no placeholder to fill.
class PostIdentityDeviceConfigsParams final
    : public BodyParam<PostIdentityDeviceConfigsParams, models::PostIdentityDeviceConfigsBody>,
      public ParamsBase<PostIdentityDeviceConfigsParams> {
 public:
  lib::Error WriteToRequest(oa::ClientRequest& r, const oa::Formats& formats) const override;
};

// Takes both a body and a path value, so it has three bases, each given this class as P. Their
// setters can therefore be chained in any order.
class PostIdentityDeviceMacConfigsParams final
    : public BodyParam<PostIdentityDeviceMacConfigsParams, models::PostIdentityDeviceMacConfigsBody>,
      public MacParam<PostIdentityDeviceMacConfigsParams>,
      public ParamsBase<PostIdentityDeviceMacConfigsParams> {
 public:
  lib::Error WriteToRequest(oa::ClientRequest& r, const oa::Formats& formats) const override;
};

// Has no body, so the request carries the path value alone.
class PostIdentityDeviceMacLocateParams final : public MacParam<PostIdentityDeviceMacLocateParams>,
                                                public ParamsBase<PostIdentityDeviceMacLocateParams> {
 public:
  lib::Error WriteToRequest(oa::ClientRequest& r, const oa::Formats& formats) const override;
};

class PostIdentityFingerprintQuitParams final
    : public BodyParam<PostIdentityFingerprintQuitParams, models::PostIdentityFingerprintQuitBody>,
      public ParamsBase<PostIdentityFingerprintQuitParams> {
 public:
  lib::Error WriteToRequest(oa::ClientRequest& r, const oa::Formats& formats) const override;
};

class PostIdentityFingerprintRegisterParams final
    : public BodyParam<PostIdentityFingerprintRegisterParams, models::PostIdentityFingerprintRegisterBody>,
      public ParamsBase<PostIdentityFingerprintRegisterParams> {
 public:
  lib::Error WriteToRequest(oa::ClientRequest& r, const oa::Formats& formats) const override;
};

// The body is sent only when present.
class PostIdentityNfcRegisterParams final
    : public BodyParam<PostIdentityNfcRegisterParams, std::optional<models::PostIdentityNfcRegisterParamsBodyP0>>,
      public ParamsBase<PostIdentityNfcRegisterParams> {
 public:
  lib::Error WriteToRequest(oa::ClientRequest& r, const oa::Formats& formats) const override;
};

// A record with the time-out 30 s and nothing else set.
using oa::NewParams;
// A record with the caller's context and the time-out zero.
template <class P>
std::shared_ptr<P> NewParamsWithContext(lib::Context ctx) {
  // Built directly instead of through NewParams, so the 30 s time-out is not applied. A caller who
  // wants a limit puts it on the context or sets the time-out afterwards.
  auto p = std::make_shared<P>();
  p->SetContext(std::move(ctx));
  return p;
}

// The named factories below are thin wrappers that fix the record type; the defaults come from the
// two templates.
inline auto NewDeleteIdentityNfcSessionSessionIDParams() {
  return NewParams<DeleteIdentityNfcSessionSessionIDParams>();
}
inline auto NewDeleteIdentityNfcSessionSessionIDParamsWithContext(lib::Context ctx) {
  return NewParamsWithContext<DeleteIdentityNfcSessionSessionIDParams>(std::move(ctx));
}
inline auto NewGetIdentityNfcSessionSessionIDParams() { return NewParams<GetIdentityNfcSessionSessionIDParams>(); }
inline auto NewGetIdentityNfcSessionSessionIDParamsWithContext(lib::Context ctx) {
  return NewParamsWithContext<GetIdentityNfcSessionSessionIDParams>(std::move(ctx));
}
// The two configs records have no named factory taking a context; NewParamsWithContext can be
// called directly with the record type.
inline auto NewPostIdentityDeviceConfigsParams() { return NewParams<PostIdentityDeviceConfigsParams>(); }
inline auto NewPostIdentityDeviceMacConfigsParams() { return NewParams<PostIdentityDeviceMacConfigsParams>(); }
inline auto NewPostIdentityDeviceMacLocateParams() { return NewParams<PostIdentityDeviceMacLocateParams>(); }
inline auto NewPostIdentityDeviceMacLocateParamsWithContext(lib::Context ctx) {
  return NewParamsWithContext<PostIdentityDeviceMacLocateParams>(std::move(ctx));
}
inline auto NewPostIdentityFingerprintQuitParams() { return NewParams<PostIdentityFingerprintQuitParams>(); }
inline auto NewPostIdentityFingerprintQuitParamsWithContext(lib::Context ctx) {
  return NewParamsWithContext<PostIdentityFingerprintQuitParams>(std::move(ctx));
}
inline auto NewPostIdentityFingerprintRegisterParams() { return NewParams<PostIdentityFingerprintRegisterParams>(); }
inline auto NewPostIdentityFingerprintRegisterParamsWithContext(lib::Context ctx) {
  return NewParamsWithContext<PostIdentityFingerprintRegisterParams>(std::move(ctx));
}
inline auto NewPostIdentityNfcRegisterParams() { return NewParams<PostIdentityNfcRegisterParams>(); }
inline auto NewPostIdentityNfcRegisterParamsWithContext(lib::Context ctx) {
  return NewParamsWithContext<PostIdentityNfcRegisterParams>(std::move(ctx));
}

// ---- the operations' fixed facts

struct OpInfo {
  // Besides naming the operation in Call's messages, it forms the decoding name
  // "models.<ID>OKBody" in ResponseReader, so changing it changes those texts too.
  std::string_view ID;  // also the operation's name
  std::string_view Method;
  // Names in braces must be the same as those passed to SetPathParam in the record's
  // WriteToRequest.
  std::string_view Path;         // below the base path
  // Compared for equality by the reader, so another 2xx status does not count as this one.
  int Success;                   // the status of the success record
  // The verbs must fit the record type. NoContentResponse formats with the status alone, so its
  // text has one %d; OKResponse passes the status and the payload, so its text has %d and then %s.
  std::string_view SuccessText;  // %d: the status, %s: the payload's JSON
  // Formatted with two arguments for every operation, in the order status, body.
  std::string_view DefaultText;  // %d: the status, %s: the error body's JSON
};

// An operation: its facts, its parameter record and its answer body (void: no content).
template <const OpInfo& I, class P, class B>
struct Operation {
  // The facts come in as a reference template argument, so each OpInfo must be a constant with
  // static storage, as the inline constexpr ones below are. Distinct facts give distinct types,
  // and with them distinct response and reader types, even where two operations share a payload
  // type.
  static constexpr std::string_view kID = I.ID;
  static constexpr std::string_view kMethod = I.Method;
  static constexpr std::string_view kPath = I.Path;
  static constexpr int kSuccess = I.Success;
  static constexpr std::string_view kSuccessText = I.SuccessText;
  static constexpr std::string_view kDefaultText = I.DefaultText;
  using Params = P;
  using Payload = B;
};

// Status 204 goes with the payload type void, which selects NoContentResponse. Its success text
// formats to "[DELETE /identity/nfc/session/{sessionId}][204]
// deleteIdentityNfcSessionSessionIdNoContent"; the placeholder stays in the text as written,
// without the real value.
inline constexpr OpInfo kDeleteIdentityNfcSessionSessionIDInfo{
    "DeleteIdentityNfcSessionSessionID",
    "DELETE",
    "/identity/nfc/session/{sessionId}",
    204,
    "[DELETE /identity/nfc/session/{sessionId}][%d] deleteIdentityNfcSessionSessionIdNoContent",
    "[DELETE /identity/nfc/session/{sessionId}][%d] DeleteIdentityNfcSessionSessionID default %s"};
using DeleteIdentityNfcSessionSessionIDOp =
    Operation<kDeleteIdentityNfcSessionSessionIDInfo, DeleteIdentityNfcSessionSessionIDParams, void>;

// Status 200 goes with a body model, which selects OKResponse, so the success text has a %s for
// the payload. The path is the same as for the delete operation; only the method tells them apart.
inline constexpr OpInfo kGetIdentityNfcSessionSessionIDInfo{
    "GetIdentityNfcSessionSessionID",
    "GET",
    "/identity/nfc/session/{sessionId}",
    200,
    "[GET /identity/nfc/session/{sessionId}][%d] getIdentityNfcSessionSessionIdOK %s",
    "[GET /identity/nfc/session/{sessionId}][%d] GetIdentityNfcSessionSessionID default %s"};
using GetIdentityNfcSessionSessionIDOp =
    Operation<kGetIdentityNfcSessionSessionIDInfo, GetIdentityNfcSessionSessionIDParams,
              models::GetIdentityNfcSessionSessionIDOKBody>;

inline constexpr OpInfo kPostIdentityDeviceConfigsInfo{
    "PostIdentityDeviceConfigs",
    "POST",
    "/identity/device/configs",
    204,
    "[POST /identity/device/configs][%d] postIdentityDeviceConfigsNoContent",
    "[POST /identity/device/configs][%d] PostIdentityDeviceConfigs default %s"};
using PostIdentityDeviceConfigsOp = Operation<kPostIdentityDeviceConfigsInfo, PostIdentityDeviceConfigsParams, void>;

// Differs from the facts above by the {mac} segment, which the record fills from its Mac field.
inline constexpr OpInfo kPostIdentityDeviceMacConfigsInfo{
    "PostIdentityDeviceMacConfigs",
    "POST",
    "/identity/device/{mac}/configs",
    204,
    "[POST /identity/device/{mac}/configs][%d] postIdentityDeviceMacConfigsNoContent",
    "[POST /identity/device/{mac}/configs][%d] PostIdentityDeviceMacConfigs default %s"};
using PostIdentityDeviceMacConfigsOp =
    Operation<kPostIdentityDeviceMacConfigsInfo, PostIdentityDeviceMacConfigsParams, void>;

// The {mac} segment is the whole input of this operation, as its record has no body.
inline constexpr OpInfo kPostIdentityDeviceMacLocateInfo{
    "PostIdentityDeviceMacLocate",
    "POST",
    "/identity/device/{mac}/locate",
    204,
    "[POST /identity/device/{mac}/locate][%d] postIdentityDeviceMacLocateNoContent",
    "[POST /identity/device/{mac}/locate][%d] PostIdentityDeviceMacLocate default %s"};
using PostIdentityDeviceMacLocateOp =
    Operation<kPostIdentityDeviceMacLocateInfo, PostIdentityDeviceMacLocateParams, void>;

inline constexpr OpInfo kPostIdentityFingerprintQuitInfo{
    "PostIdentityFingerprintQuit",
    "POST",
    "/identity/fingerprint/quit",
    204,
    "[POST /identity/fingerprint/quit][%d] postIdentityFingerprintQuitNoContent",
    "[POST /identity/fingerprint/quit][%d] PostIdentityFingerprintQuit default %s"};
using PostIdentityFingerprintQuitOp =
    Operation<kPostIdentityFingerprintQuitInfo, PostIdentityFingerprintQuitParams, void>;

inline constexpr OpInfo kPostIdentityFingerprintRegisterInfo{
    "PostIdentityFingerprintRegister",
    "POST",
    "/identity/fingerprint/register",
    204,
    "[POST /identity/fingerprint/register][%d] postIdentityFingerprintRegisterNoContent",
    "[POST /identity/fingerprint/register][%d] PostIdentityFingerprintRegister default %s"};
using PostIdentityFingerprintRegisterOp =
    Operation<kPostIdentityFingerprintRegisterInfo, PostIdentityFingerprintRegisterParams, void>;

// The other operation that answers a body: status 200, a payload model and a %s in the success
// text belong together and must be changed together.
inline constexpr OpInfo kPostIdentityNfcRegisterInfo{
    "PostIdentityNfcRegister",
    "POST",
    "/identity/nfc/register",
    200,
    "[POST /identity/nfc/register][%d] postIdentityNfcRegisterOK %s",
    "[POST /identity/nfc/register][%d] PostIdentityNfcRegister default %s"};
using PostIdentityNfcRegisterOp =
    Operation<kPostIdentityNfcRegisterInfo, PostIdentityNfcRegisterParams, models::PostIdentityNfcRegisterOKBody>;

// ---- answer records

// The JSON encoding of a payload; "null" for none.
template <class T>
std::string PayloadJSON(const T* payload) {
  // Lets the text methods run on a record whose payload was not set, without following a null
  // pointer.
  if (!payload) return "null";
  auto text = payload->MarshalBinary();
  // A payload that cannot be encoded also reads "null", so building a message does not bring up an
  // error of its own.
  return text ? *text : "null";
}

// The success record of an operation that answers no content.
template <class Op>
class NoContentResponse final : public oa::Answer {
 public:
  // The five status methods can be constants because ResponseReader makes this record only when
  // the status equals Op::kSuccess, which is 204 for the operations that use it.
  bool IsSuccess() const { return true; }
  bool IsRedirect() const { return false; }
  bool IsClientError() const { return false; }
  bool IsServerError() const { return false; }
  bool IsCode(int code) const { return code == Op::kSuccess; }
  int Code() const { return Op::kSuccess; }
  // Passes the status alone, as there is no payload to print. Despite the name it is only
  // descriptive text; this class is not an error node.
  std::string Error() const { return lib::Sprintf(Op::kSuccessText, Op::kSuccess); }
  std::string String() const { return Error(); }
};

// The success record of an operation that answers a body.
template <class Op>
class OKResponse final : public oa::Answer {
 public:
  using PayloadType = typename Op::Payload;

  // As in NoContentResponse, the class of the status is fixed, since the reader creates this
  // record only for Op::kSuccess.
  bool IsSuccess() const { return true; }
  bool IsRedirect() const { return false; }
  bool IsClientError() const { return false; }
  bool IsServerError() const { return false; }
  bool IsCode(int code) const { return code == Op::kSuccess; }
  int Code() const { return Op::kSuccess; }
  // Gives a reference to the member pointer, so it is valid only as long as the record lives; copy
  // the pointer to keep the payload longer.
  const std::shared_ptr<PayloadType>& GetPayload() const { return Payload; }
  // The argument order, status and then JSON, must match the %d and %s of the operation's success
  // text.
  std::string Error() const { return lib::Sprintf(Op::kSuccessText, Op::kSuccess, PayloadJSON(Payload.get())); }
  std::string String() const { return Error(); }
  // Wraps the payload in an object with one key. With no payload the result is {"Payload":null},
  // which is still valid JSON.
  std::string JSONText() const override { return "{\"Payload\":" + PayloadJSON(Payload.get()) + "}"; }

  // The reader allocates it before decoding, so a record that came from the reader has a non-null
  // payload even after an empty body.
  std::shared_ptr<PayloadType> Payload;
};

// Any status other than the operation's success status, with the peer's error
// body. It is an error itself: for a status outside 200 to 299 the reader
// hands it back as the error.
template <class Op>
class DefaultResponse final : public lib::ErrorNode, public oa::Answer {
 public:
  // The status is fixed here, while the payload is filled in afterwards by the reader.
  explicit DefaultResponse(int code) : code_(code) {}

  // Can be true although this is not the success record: a 200 for an operation that expects 204
  // lands here. The reader uses this test to choose between handing the record back as a result or
  // as an error.
  bool IsSuccess() const { return code_ >= 200 && code_ <= 299; }
  // The four ranges do not overlap, and a status outside 200 to 599 makes all four tests false.
  // For 404 only IsClientError is true.
  bool IsRedirect() const { return code_ >= 300 && code_ <= 399; }
  bool IsClientError() const { return code_ >= 400 && code_ <= 499; }
  bool IsServerError() const { return code_ >= 500 && code_ <= 599; }
  bool IsCode(int code) const { return code == code_; }
  int Code() const { return code_; }
  const std::shared_ptr<models::GenericError>& GetPayload() const { return Payload; }
  // A default record whose payload is null prints "null" in place of the %s.
  std::string Error() const { return lib::Sprintf(Op::kDefaultText, code_, PayloadJSON(Payload.get())); }
  std::string String() const { return Error(); }

  // The four overrides that lib::ErrorNode asks for give the same text, so the error reads alike
  // however it is printed.
  std::string Text() const override { return Error(); }
  std::string Message() const override { return Error(); }
  std::string Detailed() const override { return Error(); }
  std::optional<std::string> ErrorText() const override { return Error(); }

  // Describes the peer's error. After an empty error body it points to a default-made model, not
  // to null.
  std::shared_ptr<models::GenericError> Payload;

 private:
  int code_;
};

// The payload type decides the record type at compile time. Call uses the same alias for its
// result and its cast, so both follow when an operation's payload type changes.
template <class Op>
using SuccessOf = std::conditional_t<std::is_void_v<typename Op::Payload>, NoContentResponse<Op>, OKResponse<Op>>;

// Reads an answer: the success status gives the success record (a 204 without
// reading the body); any other status the default record, as the result for a
// status from 200 to 299 and as the error otherwise. An empty body leaves the
// payload empty; any other decoding failure is the error, with no record.
template <class Op>
class ResponseReader final : public oa::ClientResponseReader {
 public:
  explicit ResponseReader(const oa::Formats* formats) : formats(formats) {}

  lib::Result<oa::AnswerPtr> ReadResponse(const oa::ClientResponse& resp, const oa::Consumer& consumer) const override {
    // An exact match, not a range: a 200 for an operation whose success status is 204 goes on to
    // the default record below.
    if (resp.Code() == Op::kSuccess) {
      // The choice has to be made at compile time, because with a void payload the other branch
      // would create and dereference a void object and not compile.
      if constexpr (std::is_void_v<typename Op::Payload>) {
        return oa::AnswerPtr(std::make_shared<NoContentResponse<Op>>());
      } else {
        auto result = std::make_shared<OKResponse<Op>>();
        // Decode needs an object to write into, so the payload is made first. After an empty body
        // it stays in its default state.
        result->Payload = std::make_shared<typename Op::Payload>();
        // For GetIdentityNfcSessionSessionID the name is
        // "models.GetIdentityNfcSessionSessionIDOKBody". The joined string is a temporary that
        // lives until the call has returned, which is long enough for the string_view parameter.
        if (auto err = Decode(resp, consumer, *result->Payload, "models." + std::string(Op::kID) + "OKBody"))
          return lib::Fail(err);
        return oa::AnswerPtr(result);
      }
    }
    // The record keeps the received status, since here it can be any value but the success status.
    auto result = std::make_shared<DefaultResponse<Op>>(resp.Code());
    result->Payload = std::make_shared<models::GenericError>();
    if (auto err = Decode(resp, consumer, *result->Payload, "models.GenericError")) return lib::Fail(err);
    // Another 2xx leaves as a normal result, and Call then turns it into the API error. With
    // success status 200, a 201 takes this way, while a 404 falls through and reaches the caller
    // as the error itself.
    if (result->IsSuccess()) return oa::AnswerPtr(result);
    // The record has two bases, and the explicit pointer type picks the ErrorNode one. The error
    // shares ownership, so the status and payload stay reachable for as long as the error is kept.
    return lib::Fail(lib::Error(std::shared_ptr<const lib::ErrorNode>(result)));
  }

  // Borrowed from the client and not owned, so the registry has to outlive the reader.
  const oa::Formats* formats;

 private:
  // Shared by the success and default branches. It writes into the payload in place and gives back
  // an empty error on success.
  template <class T>
  static lib::Error Decode(const oa::ClientResponse& resp, const oa::Consumer& consumer, T& payload,
                           std::string_view name) {
    oa::BodyTarget target = oa::TargetOf(payload, std::string(name));
    lib::Error err = resp.ReadBody(consumer, target);
    // End of input means that the peer sent no body, which is accepted and leaves the payload as
    // it was made. Other errors go back to ReadResponse, which then drops the record.
    if (err && !lib::Is(err, lib::records::EndOfInput())) return err;
    return {};
  }
};

using DeleteIdentityNfcSessionSessionIDNoContent = NoContentResponse<DeleteIdentityNfcSessionSessionIDOp>;
using DeleteIdentityNfcSessionSessionIDDefault = DefaultResponse<DeleteIdentityNfcSessionSessionIDOp>;
using DeleteIdentityNfcSessionSessionIDReader = ResponseReader<DeleteIdentityNfcSessionSessionIDOp>;
using GetIdentityNfcSessionSessionIDOK = OKResponse<GetIdentityNfcSessionSessionIDOp>;
using GetIdentityNfcSessionSessionIDDefault = DefaultResponse<GetIdentityNfcSessionSessionIDOp>;
using GetIdentityNfcSessionSessionIDReader = ResponseReader<GetIdentityNfcSessionSessionIDOp>;
using PostIdentityDeviceConfigsNoContent = NoContentResponse<PostIdentityDeviceConfigsOp>;
using PostIdentityDeviceConfigsDefault = DefaultResponse<PostIdentityDeviceConfigsOp>;
using PostIdentityDeviceConfigsReader = ResponseReader<PostIdentityDeviceConfigsOp>;
using PostIdentityDeviceMacConfigsNoContent = NoContentResponse<PostIdentityDeviceMacConfigsOp>;
using PostIdentityDeviceMacConfigsDefault = DefaultResponse<PostIdentityDeviceMacConfigsOp>;
using PostIdentityDeviceMacConfigsReader = ResponseReader<PostIdentityDeviceMacConfigsOp>;
using PostIdentityDeviceMacLocateNoContent = NoContentResponse<PostIdentityDeviceMacLocateOp>;
using PostIdentityDeviceMacLocateDefault = DefaultResponse<PostIdentityDeviceMacLocateOp>;
using PostIdentityDeviceMacLocateReader = ResponseReader<PostIdentityDeviceMacLocateOp>;
using PostIdentityFingerprintQuitNoContent = NoContentResponse<PostIdentityFingerprintQuitOp>;
using PostIdentityFingerprintQuitDefault = DefaultResponse<PostIdentityFingerprintQuitOp>;
using PostIdentityFingerprintQuitReader = ResponseReader<PostIdentityFingerprintQuitOp>;
using PostIdentityFingerprintRegisterNoContent = NoContentResponse<PostIdentityFingerprintRegisterOp>;
using PostIdentityFingerprintRegisterDefault = DefaultResponse<PostIdentityFingerprintRegisterOp>;
using PostIdentityFingerprintRegisterReader = ResponseReader<PostIdentityFingerprintRegisterOp>;
using PostIdentityNfcRegisterOK = OKResponse<PostIdentityNfcRegisterOp>;
using PostIdentityNfcRegisterDefault = DefaultResponse<PostIdentityNfcRegisterOp>;
using PostIdentityNfcRegisterReader = ResponseReader<PostIdentityNfcRegisterOp>;

// The text of the runtime's API error for a default record of a success status.
inline constexpr char kUnexpectedSuccess[] =
    "unexpected success response: content available as default response in error";

// ---- the operation set

using oa::ResultOf;

// Each operation takes its parameter record (none: one with the time-out 30 s
// and the runtime's background context) and options, and gives its success
// record; it fails with the submission's error unchanged (no connection, an
// ended context, a path parameter that is empty, "." or "..", an answer of a
// media type without a body reader, a body that cannot be decoded), with the
// default record for a status outside 200 to 299, or with the runtime's
// APIError (kUnexpectedSuccess) holding the default record for another 2xx.
// It never retries and logs nothing.
class ClientService {
 public:
  // Needed because implementations are held and passed through the interface type.
  virtual ~ClientService() = default;
  // Default arguments are chosen by the static type of the object, so the defaults here and in the
  // overrides must stay equal, or the same call would behave differently through ClientService and
  // through Client.
  virtual ResultOf<DeleteIdentityNfcSessionSessionIDNoContent> DeleteIdentityNfcSessionSessionID(
      std::shared_ptr<DeleteIdentityNfcSessionSessionIDParams> params, const std::vector<ClientOption>& opts = {}) = 0;
  virtual ResultOf<GetIdentityNfcSessionSessionIDOK> GetIdentityNfcSessionSessionID(
      std::shared_ptr<GetIdentityNfcSessionSessionIDParams> params, const std::vector<ClientOption>& opts = {}) = 0;
  virtual ResultOf<PostIdentityDeviceConfigsNoContent> PostIdentityDeviceConfigs(
      std::shared_ptr<PostIdentityDeviceConfigsParams> params, const std::vector<ClientOption>& opts = {}) = 0;
  virtual ResultOf<PostIdentityDeviceMacConfigsNoContent> PostIdentityDeviceMacConfigs(
      std::shared_ptr<PostIdentityDeviceMacConfigsParams> params, const std::vector<ClientOption>& opts = {}) = 0;
  virtual ResultOf<PostIdentityDeviceMacLocateNoContent> PostIdentityDeviceMacLocate(
      std::shared_ptr<PostIdentityDeviceMacLocateParams> params, const std::vector<ClientOption>& opts = {}) = 0;
  virtual ResultOf<PostIdentityFingerprintQuitNoContent> PostIdentityFingerprintQuit(
      std::shared_ptr<PostIdentityFingerprintQuitParams> params, const std::vector<ClientOption>& opts = {}) = 0;
  virtual ResultOf<PostIdentityFingerprintRegisterNoContent> PostIdentityFingerprintRegister(
      std::shared_ptr<PostIdentityFingerprintRegisterParams> params, const std::vector<ClientOption>& opts = {}) = 0;
  virtual ResultOf<PostIdentityNfcRegisterOK> PostIdentityNfcRegister(
      std::shared_ptr<PostIdentityNfcRegisterParams> params, const std::vector<ClientOption>& opts = {}) = 0;
  // Not safe while calls run.
  virtual void SetTransport(oa::ClientTransportPtr transport) = 0;
};
using ClientServicePtr = std::shared_ptr<ClientService>;

// The one implementation here of ClientService. It holds no state of a single call: each method
// builds a fresh operation description from its arguments and the two members.
class Client final : public ClientService {
 public:
  // formats: null for the runtime's default registry.
  Client(oa::ClientTransportPtr transport, const oa::Formats* formats);

  ResultOf<DeleteIdentityNfcSessionSessionIDNoContent> DeleteIdentityNfcSessionSessionID(
      std::shared_ptr<DeleteIdentityNfcSessionSessionIDParams> params,
      const std::vector<ClientOption>& opts = {}) override;
  ResultOf<GetIdentityNfcSessionSessionIDOK> GetIdentityNfcSessionSessionID(
      std::shared_ptr<GetIdentityNfcSessionSessionIDParams> params,
      const std::vector<ClientOption>& opts = {}) override;
  ResultOf<PostIdentityDeviceConfigsNoContent> PostIdentityDeviceConfigs(
      std::shared_ptr<PostIdentityDeviceConfigsParams> params, const std::vector<ClientOption>& opts = {}) override;
  ResultOf<PostIdentityDeviceMacConfigsNoContent> PostIdentityDeviceMacConfigs(
      std::shared_ptr<PostIdentityDeviceMacConfigsParams> params, const std::vector<ClientOption>& opts = {}) override;
  ResultOf<PostIdentityDeviceMacLocateNoContent> PostIdentityDeviceMacLocate(
      std::shared_ptr<PostIdentityDeviceMacLocateParams> params, const std::vector<ClientOption>& opts = {}) override;
  ResultOf<PostIdentityFingerprintQuitNoContent> PostIdentityFingerprintQuit(
      std::shared_ptr<PostIdentityFingerprintQuitParams> params, const std::vector<ClientOption>& opts = {}) override;
  ResultOf<PostIdentityFingerprintRegisterNoContent> PostIdentityFingerprintRegister(
      std::shared_ptr<PostIdentityFingerprintRegisterParams> params,
      const std::vector<ClientOption>& opts = {}) override;
  ResultOf<PostIdentityNfcRegisterOK> PostIdentityNfcRegister(std::shared_ptr<PostIdentityNfcRegisterParams> params,
                                                              const std::vector<ClientOption>& opts = {}) override;
  // Later calls use the new transport. A running call reads transport_ through a reference and not
  // through a copy of its own, which is why the swap must not overlap with calls. A null transport
  // is accepted and makes later calls fail in Call.
  void SetTransport(oa::ClientTransportPtr transport) override { transport_ = std::move(transport); }

 private:
  // Shared with whoever else holds the transport, and may be null; Call checks it before
  // submitting.
  oa::ClientTransportPtr transport_;
  // Not owned. The constructor replaces null by the default registry, so the methods pass it on
  // without a check.
  const oa::Formats* formats_;
};

// Gives a Client behind the interface pointer. Neither argument has a default, so a caller content
// with the default registry passes nullptr for formats.
ClientServicePtr New(oa::ClientTransportPtr transport, const oa::Formats* formats);

}  // namespace pkg::cloud_api::sentrel::client::identity
