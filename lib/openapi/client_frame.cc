#include "lib/openapi/client_frame.h"

namespace lib::openapi {

ResponseObject::ResponseObject(const ClientResponse& resp)
    : Code(resp.Code()), Message(resp.Message()), ContentType(resp.GetHeader("Content-Type")) {}

lib::Error DecodeAnswer(const ClientResponse& resp, const Consumer& consumer, BodyTarget& target) {
  lib::Error err = resp.ReadBody(consumer, target);
  if (err && !lib::Is(err, lib::records::EndOfInput())) return err;
  return {};
}

lib::Error StatusError(const OperationInfo& info, const ClientResponse& resp) {
  return NewAPIError(std::string(info.Name), std::make_shared<const ResponseObject>(resp), resp.Code());
}

lib::Result<AnswerPtr> Submit(const OperationInfo& info, const ClientTransportPtr& transport,
                              ClientRequestWriterPtr params, ClientResponseReaderPtr reader,
                              std::optional<lib::Context> ctx, HTTPClientPtr client,
                              const std::vector<ClientOption>& opts) {
  ClientOperation op;
  op.ID = info.ID;
  op.Method = info.Method;
  op.PathPattern = info.Path;
  op.ProducesMediaTypes = {kJSONMime};
  op.ConsumesMediaTypes = {kJSONMime};
  op.Schemes = {kSchemeHTTP};
  op.Params = std::move(params);
  op.Reader = std::move(reader);
  op.Context = std::move(ctx);
  op.Client = std::move(client);
  for (const auto& opt : opts)
    if (opt) opt(op);
  if (!transport) return lib::Fail(lib::Errorf("%s: the client has no transport", info.ID));
  return transport->Submit(op);
}

lib::Error UnexpectedAnswer(const OperationInfo& info) {
  return lib::Errorf("%s: the transport gave none of the operation's records", info.ID);
}

}  // namespace lib::openapi
