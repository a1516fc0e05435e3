/*
 * Holds the parts of a generated client call that do not depend on the record type, which arrives
 * as a void pointer with a matching function. Submit builds the operation and hands it to the
 * transport; the reader it carries then turns the response into a record through DecodeOK or an
 * error through StatusError.
 */
#include "lib/openapi/client_frame.h"

namespace lib::openapi {

ResponseObject::ResponseObject(const ClientResponse& resp)
    : Code(resp.Code()), Message(resp.Message()), ContentType(resp.GetHeader("Content-Type")) {}

std::string OKBase::Error() const { return lib::Sprintf(info_->OKText, 200, JSONText()); }

Payload SharedPayload(std::shared_ptr<const void> record, void (*write)(const void*, lib::records::JsonWriter&)) {
  Payload p;
  p.type_name = "record";
  // The closure shares ownership of the record, so the payload can be written after the caller has
  // let go of it.
  p.write_json = [record = std::move(record), write](lib::records::JsonWriter& w) { write(record.get(), w); };
  return p;
}

lib::Result<AnswerPtr> DecodeOK(const ClientResponse& resp, const Consumer& consumer, AnswerPtr ok, void* record,
                                lib::Error (*read)(void*, const lib::records::JsonValue&)) {
  BodyTarget target;
  target.type_name = "answer";
  target.read_json = [record, read](const lib::records::JsonValue& v) { return read(record, v); };
  // record is a bare pointer, so something must keep its target alive during the read;
  // ResponseReader passes one owned by ok, which this function holds.
  lib::Error err = resp.ReadBody(consumer, target);
  if (err && !lib::Is(err, lib::records::EndOfInput())) return lib::Fail(err);
  return ok;
}

lib::Error StatusError(const OperationInfo& info, const ClientResponse& resp) {
  return NewAPIError(std::string(info.Name), std::make_shared<const ResponseObject>(resp), resp.Code());
}

lib::Result<AnswerPtr> Submit(const OperationInfo& info, const ClientTransportPtr& transport,
                              std::shared_ptr<const ParamsCommon> params, ClientResponseReaderPtr reader,
                              const std::vector<ClientOption>& opts) {
  ClientOperation op;
  op.ID = info.ID;
  op.Method = info.Method;
  op.PathPattern = info.Path;
  op.ProducesMediaTypes = {kJSONMime};
  op.ConsumesMediaTypes = {kJSONMime};
  op.Schemes = {kSchemeHTTP};
  op.Context = params->Context;
  op.Client = params->HTTPClient;
  // Context and HTTPClient are read above because this move leaves params null.
  op.Params = std::move(params);
  op.Reader = std::move(reader);
  // Options run last and can therefore override any field set above, the reader included.
  for (const auto& opt : opts)
    if (opt) opt(op);
  if (!transport) return lib::Fail(lib::Errorf("%s: the client has no transport", info.ID));
  return transport->Submit(op);
}

lib::Error UnexpectedAnswer(const OperationInfo& info) {
  return lib::Errorf("%s: the transport gave none of the operation's records", info.ID);
}

}  // namespace lib::openapi
