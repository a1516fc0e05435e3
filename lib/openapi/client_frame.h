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
// client for this call only. One type for every operation, so that the call
// below is compiled per answer type, not per operation.
class ParamsCommon : public ClientRequestWriter {
 public:
  void SetTimeout(Duration d) { timeout = d; }
  void SetContext(lib::Context ctx) { Context = std::move(ctx); }
  void SetHTTPClient(HTTPClientPtr client) { HTTPClient = std::move(client); }
  // No parameter has a default value: this changes nothing.
  void SetDefaults() {}
  Duration Timeout() const { return timeout; }

  std::optional<lib::Context> Context;
  HTTPClientPtr HTTPClient;

 protected:
  Duration timeout{0};
};

// The chaining forms: With* sets and returns the record.
template <class P>
class ParamsBase : public ParamsCommon {
 public:
  P& WithTimeout(Duration d) {
    SetTimeout(d);
    return self();
  }
  P& WithContext(lib::Context ctx) {
    SetContext(std::move(ctx));
    return self();
  }
  P& WithHTTPClient(HTTPClientPtr client) {
    SetHTTPClient(std::move(client));
    return self();
  }
  P& WithDefaults() { return self(); }

 private:
  P& self() { return static_cast<P&>(*this); }
};

// A parameter record with the default time-out (30 s) and nothing else set.
// (shared_ptr from new: far less code per record type than make_shared.)
template <class P>
std::shared_ptr<P> NewParams() {
  std::shared_ptr<P> p(new P());
  p->SetTimeout(kDefaultTimeout);
  return p;
}

// A body that the request writes from the caller's record (or list of
// records: a bare JSON array), without a copy.
Payload SharedPayload(std::shared_ptr<const void> record, void (*write)(const void*, lib::records::JsonWriter&));
template <class T>
void WriteRecord(const void* record, lib::records::JsonWriter& w) {
  lib::records::Write(w, *static_cast<const T*>(record));
}
template <class T>
Payload SharedPayloadOf(std::shared_ptr<const T> record) {
  return SharedPayload(std::move(record), &WriteRecord<T>);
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

// The answer of status 200: its status predicates and its text
// ("[POST /path][200] idOK <payload JSON>").
class OKBase : public Answer {
 public:
  explicit OKBase(const OperationInfo& info) : info_(&info) {}
  bool IsSuccess() const { return true; }
  bool IsRedirect() const { return false; }
  bool IsClientError() const { return false; }
  bool IsServerError() const { return false; }
  bool IsCode(int code) const { return code == 200; }
  int Code() const { return 200; }
  std::string Error() const;
  std::string String() const { return Error(); }
  const OperationInfo& Info() const { return *info_; }

 private:
  const OperationInfo* info_;
};

// With its decoded record; one type per answer record, its operation's
// texts from the OperationInfo it was made with.
template <class T>
class OKResult final : public OKBase {
 public:
  using OKBase::OKBase;
  const std::shared_ptr<T>& GetPayload() const { return Payload; }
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

// Decodes the body into the record (read, given the record); an empty body
// leaves it empty; returns ok.
lib::Result<AnswerPtr> DecodeOK(const ClientResponse& resp, const Consumer& consumer, AnswerPtr ok, void* record,
                                lib::Error (*read)(void*, const lib::records::JsonValue&));
// The API error of an answer whose status is not 200.
lib::Error StatusError(const OperationInfo& info, const ClientResponse& resp);

template <class T>
lib::Error ReadRecord(void* record, const lib::records::JsonValue& v) {
  return static_cast<T*>(record)->ReadJSON(v, {});
}

// Reads an answer: status 200 gives the success record with its payload
// decoded (an empty body leaves it empty; any other decoding failure is the
// error, with no record); every other status, other 2xx included, the API
// error without reading the body.
template <class T>
class ResponseReader final : public ClientResponseReader {
 public:
  ResponseReader(const OperationInfo& info, const Formats* formats) : info(&info), formats(formats) {}

  lib::Result<AnswerPtr> ReadResponse(const ClientResponse& resp, const Consumer& consumer) const override {
    if (resp.Code() != 200) return lib::Fail(StatusError(*info, resp));
    std::shared_ptr<OKResult<T>> ok(new OKResult<T>(*info));
    ok->Payload = std::shared_ptr<T>(new T());
    T* record = ok->Payload.get();
    return DecodeOK(resp, consumer, std::move(ok), record, &ReadRecord<T>);
  }

  const OperationInfo* info;
  const Formats* formats;
};

// Fills the description of one call, applies the options in order and
// submits it; the transport's failure comes back unchanged.
lib::Result<AnswerPtr> Submit(const OperationInfo& info, const ClientTransportPtr& transport,
                              std::shared_ptr<const ParamsCommon> params, ClientResponseReaderPtr reader,
                              const std::vector<ClientOption>& opts);
// The failure of a transport that answered with another record than the operation's.
lib::Error UnexpectedAnswer(const OperationInfo& info);

// One operation answering T, with its parameter record (made by the caller
// or by the operation's constructor).
template <class T>
ResultOf<OKResult<T>> Call(const OperationInfo& info, const ClientTransportPtr& transport, const Formats* formats,
                           std::shared_ptr<const ParamsCommon> params, const std::vector<ClientOption>& opts) {
  ClientResponseReaderPtr reader(new ResponseReader<T>(info, formats));
  auto result = Submit(info, transport, std::move(params), std::move(reader), opts);
  if (!result) return lib::Fail(result.error());
  if (auto ok = std::dynamic_pointer_cast<const OKResult<T>>(*result); ok && ok->Info().ID == info.ID) return ok;
  return lib::Fail(UnexpectedAnswer(info));
}

}  // namespace lib::openapi
