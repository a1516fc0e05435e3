// The family that the generated API clients (tools/apigen client mode) are
// made of: the parameter record's common part, the success record of a 200
// answer, its reader, and the call that fills the operation description and
// submits it. An operation's facts are one OperationInfo constant; the
// templates over it stay small, and the submission itself is compiled once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/format.h"
#include "lib/openapi/runtime.h"
#include "lib/records/codec.h"

namespace lib::openapi {

// The fixed facts of one operation.
struct OperationInfo {
  std::string_view ID;
  std::string_view Method;
  std::string_view Path;    // the pattern below the transport's base path
  std::string_view Name;    // "[POST /path] ID": the API error's operation name
  std::string_view OKText;  // "[POST /path][%d] idOK %s": the success record's text
};

// Sees the operation description just before it is submitted and may change it.
using ClientOption = std::function<void(ClientOperation&)>;

template <class T>
using ResultOf = lib::Result<std::shared_ptr<const T>>;

// What every parameter record holds after its own parameters: the time-out
// (zero: only the context bounds the call), the caller's context and an HTTP
// client for this call only. With* sets and returns the record, Set* only sets.
template <class P>
class ParamsBase : public ClientRequestWriter {
 public:
  P& WithTimeout(Duration d) {
    SetTimeout(d);
    return self();
  }
  void SetTimeout(Duration d) { timeout = d; }
  P& WithContext(lib::Context ctx) {
    SetContext(std::move(ctx));
    return self();
  }
  void SetContext(lib::Context ctx) { Context = std::move(ctx); }
  P& WithHTTPClient(HTTPClientPtr client) {
    SetHTTPClient(std::move(client));
    return self();
  }
  void SetHTTPClient(HTTPClientPtr client) { HTTPClient = std::move(client); }
  // No parameter has a default value: these change nothing.
  P& WithDefaults() { return self(); }
  void SetDefaults() {}

  Duration Timeout() const { return timeout; }

  std::optional<lib::Context> Context;
  HTTPClientPtr HTTPClient;

 protected:
  Duration timeout{0};

 private:
  P& self() { return static_cast<P&>(*this); }
};

// A parameter record with the default time-out (30 s) and nothing else set.
template <class P>
std::shared_ptr<P> NewParams() {
  auto p = std::make_shared<P>();
  p->SetTimeout(kDefaultTimeout);
  return p;
}

// A body that the request writes from the caller's record, without a copy.
template <class T>
Payload SharedPayloadOf(std::shared_ptr<const T> record) {
  Payload p;
  p.type_name = "record";
  p.write_json = [record = std::move(record)](lib::records::JsonWriter& w) { record->WriteJSON(w); };
  return p;
}

// The binary form of a record that may be absent: nothing for none, else its JSON text.
template <class T>
lib::Result<std::string> MarshalBinary(const T* record) {
  if (!record) return std::string();
  return record->MarshalBinary();
}

// The JSON text of a record; empty when it cannot be written.
template <class T>
std::string JSONTextOf(const std::shared_ptr<T>& record) {
  if (!record) return "null";
  auto text = lib::records::Marshal(*record);
  return text ? std::move(*text) : std::string();
}

// The answer of status 200 with its decoded record.
template <const OperationInfo& I, class T>
class OKResult final : public Answer {
 public:
  bool IsSuccess() const { return true; }
  bool IsRedirect() const { return false; }
  bool IsClientError() const { return false; }
  bool IsServerError() const { return false; }
  bool IsCode(int code) const { return code == 200; }
  int Code() const { return 200; }
  const std::shared_ptr<T>& GetPayload() const { return Payload; }
  std::string Error() const { return lib::Sprintf(I.OKText, 200, JSONTextOf(Payload)); }
  std::string String() const { return Error(); }
  std::string JSONText() const override { return JSONTextOf(Payload); }

  std::shared_ptr<T> Payload;
};

// The answer object that an API error carries: status, status text and
// headers, never the body (which may hold what the peer echoed of a secret).
// Its JSON form has no members.
class ResponseObject final : public Answer {
 public:
  explicit ResponseObject(const ClientResponse& resp);
  int Code;
  std::string Message;
  std::string ContentType;
};

// Decodes the body into the record; an empty body leaves it empty.
lib::Error DecodeAnswer(const ClientResponse& resp, const Consumer& consumer, BodyTarget& target);
// The API error of an answer whose status is not 200.
lib::Error StatusError(const OperationInfo& info, const ClientResponse& resp);

// Reads an answer: status 200 gives the success record with its payload
// decoded (an empty body leaves it empty; any other decoding failure is the
// error, with no record); every other status, other 2xx included, the API
// error without reading the body.
template <const OperationInfo& I, class T>
class ResponseReader final : public ClientResponseReader {
 public:
  explicit ResponseReader(const Formats* formats) : formats(formats) {}

  lib::Result<AnswerPtr> ReadResponse(const ClientResponse& resp, const Consumer& consumer) const override {
    if (resp.Code() != 200) return lib::Fail(StatusError(I, resp));
    auto result = std::make_shared<OKResult<I, T>>();
    result->Payload = std::make_shared<T>();
    BodyTarget target = TargetOf(*result->Payload, std::string(I.ID) + "OK");
    if (auto err = DecodeAnswer(resp, consumer, target)) return lib::Fail(err);
    return AnswerPtr(std::move(result));
  }

  const Formats* formats;
};

// Fills the description of one call, applies the options in order and
// submits it; the transport's failure comes back unchanged.
lib::Result<AnswerPtr> Submit(const OperationInfo& info, const ClientTransportPtr& transport,
                              ClientRequestWriterPtr params, ClientResponseReaderPtr reader,
                              std::optional<lib::Context> ctx, HTTPClientPtr client,
                              const std::vector<ClientOption>& opts);
// The failure of a transport that answered with another record than the operation's.
lib::Error UnexpectedAnswer(const OperationInfo& info);

// One operation: its parameter record (made by the caller or by make), its
// reader over formats, and the success record the transport must give.
template <class OK, class Reader, class P>
ResultOf<OK> Call(const OperationInfo& info, const ClientTransportPtr& transport, const Formats* formats,
                  std::shared_ptr<P> params, const std::vector<ClientOption>& opts) {
  if (!params) params = NewParams<P>();
  std::optional<lib::Context> ctx = params->Context;
  HTTPClientPtr client = params->HTTPClient;
  auto result = Submit(info, transport, std::move(params), std::make_shared<Reader>(formats), std::move(ctx),
                       std::move(client), opts);
  if (!result) return lib::Fail(result.error());
  if (auto ok = std::dynamic_pointer_cast<const OK>(*result)) return ok;
  return lib::Fail(UnexpectedAnswer(info));
}

}  // namespace lib::openapi
