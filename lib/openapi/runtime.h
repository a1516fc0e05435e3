// The client runtime under the typed API clients: a transport for one host,
// base path and schemes that takes an operation description (method, path
// template, media types, parameter writer, answer reader, context, HTTP
// client), builds the HTTP request, sends it through the REST client library
// and hands the answer, with the body reader of its media type, to the
// operation's reader. The exchange machinery stays in the .cc file.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/records/formats.h"
#include "lib/records/io.h"
#include "lib/records/json.h"
#include "lib/context.h"
#include "lib/error.h"
#include "lib/result.h"

namespace lib::restclient {
class Client;
}

namespace lib::openapi {

using Duration = std::chrono::nanoseconds;
using Formats = lib::records::Formats;

// The time-out a request starts with, before its parameter writer sets its own.
inline constexpr Duration kDefaultTimeout = std::chrono::seconds(30);

inline constexpr char kJSONMime[] = "application/json";
inline constexpr char kTextMime[] = "text/plain";
inline constexpr char kSchemeHTTP[] = "http";
inline constexpr char kSchemeHTTPS[] = "https";

// An HTTP client of the REST client library; an operation may bring its own.
using HTTPClientPtr = std::shared_ptr<lib::restclient::Client>;

// ---- bodies

// The body writers and readers are the API runtime's own media-type
// producers and consumers (lib/records/io.h).
using lib::records::BodyTarget;
using lib::records::Consumer;
using lib::records::ConsumerPtr;
using lib::records::Payload;
using lib::records::Producer;
using lib::records::ProducerPtr;

// The target of a record that reads itself (ReadJSON); name shows in errors.
template <class T>
BodyTarget TargetOf(T& record, std::string name) {
  BodyTarget t;
  t.type_name = std::move(name);
  t.read_json = [&record](const lib::records::JsonValue& v) { return record.ReadJSON(v, {}); };
  return t;
}
// The payload of a record that writes itself (WriteJSON), held by copy.
template <class T>
Payload PayloadOf(const T& record) {
  Payload p;
  p.type_name = "record";
  p.write_json = [copy = record](lib::records::JsonWriter& w) { copy.WriteJSON(w); };
  return p;
}

// ---- requests and answers

// The request being built, as a parameter writer sees it.
class ClientRequest {
 public:
  // Its time-out: zero leaves the context alone to bound the exchange.
  lib::Error SetTimeout(Duration d);
  Duration Timeout() const { return timeout_; }
  // Replaces {name} in the path template, escaped as one path segment.
  lib::Error SetPathParam(std::string name, std::string value);
  // The body, encoded by the producer of the operation's media type.
  lib::Error SetBodyParam(Payload body);
  // A query parameter with its values (each sent as name=value), replacing
  // an earlier one of the same name.
  lib::Error SetQueryParam(std::string name, std::vector<std::string> values);
  // A header with its values, replacing an earlier one of the same name. A
  // name that is not an HTTP token, or a value holding CR, LF or NUL, is
  // refused: either could add a header or a request of its own.
  lib::Error SetHeaderParam(std::string name, std::vector<std::string> values);

  const std::map<std::string, std::string>& PathParams() const { return pathParams_; }
  const std::map<std::string, std::vector<std::string>>& QueryParams() const { return queryParams_; }
  const std::map<std::string, std::vector<std::string>>& HeaderParams() const { return headerParams_; }
  const std::optional<Payload>& Body() const { return body_; }

 private:
  Duration timeout_ = kDefaultTimeout;
  std::map<std::string, std::string> pathParams_;
  std::map<std::string, std::vector<std::string>> queryParams_;
  std::map<std::string, std::vector<std::string>> headerParams_;
  std::optional<Payload> body_;
};

// Writes an operation's parameters into the request.
class ClientRequestWriter {
 public:
  virtual ~ClientRequestWriter() = default;
  virtual lib::Error WriteToRequest(ClientRequest& r, const Formats& formats) const = 0;
};
using ClientRequestWriterPtr = std::shared_ptr<const ClientRequestWriter>;

// Adds a request's credentials (headers, as a rule) after its parameters.
class ClientAuthInfoWriter {
 public:
  virtual ~ClientAuthInfoWriter() = default;
  virtual lib::Error AuthenticateRequest(ClientRequest& r, const Formats& formats) const = 0;
};
using ClientAuthInfoWriterPtr = std::shared_ptr<const ClientAuthInfoWriter>;

// The answer as a reader sees it; the runtime owns the body.
class ClientResponse {
 public:
  ClientResponse(int code, std::string message, std::map<std::string, std::vector<std::string>> header,
                 std::string body)
      : code_(code), message_(std::move(message)), header_(std::move(header)), body_(std::move(body)) {}
  int Code() const { return code_; }
  const std::string& Message() const { return message_; }  // "204 No Content"
  // The first value of the header; empty when absent.
  std::string GetHeader(std::string_view name) const;
  const std::string& Body() const { return body_; }
  // Decodes the body into target with consumer. A body without any value
  // fails with lib::records::EndOfInput() where the media type has values.
  lib::Error ReadBody(const Consumer& consumer, BodyTarget& target) const;

 private:
  int code_;
  std::string message_;
  std::map<std::string, std::vector<std::string>> header_;
  std::string body_;
};

// A record a reader hands back: a success record or a default record.
class Answer {
 public:
  virtual ~Answer() = default;
  // The answer's own text when it is an error (the default records are); none otherwise.
  virtual std::optional<std::string> ErrorText() const { return std::nullopt; }
  // The answer's JSON encoding, for answers that are not errors.
  virtual std::string JSONText() const { return "{}"; }
};
using AnswerPtr = std::shared_ptr<const Answer>;

// Reads an answer into the operation's records.
class ClientResponseReader {
 public:
  virtual ~ClientResponseReader() = default;
  // The record of the answer, or an error (for an error status the default
  // record itself, which is an error too).
  virtual lib::Result<AnswerPtr> ReadResponse(const ClientResponse& resp, const Consumer& consumer) const = 0;
};
using ClientResponseReaderPtr = std::shared_ptr<const ClientResponseReader>;

// One call, as an operation describes it to the transport.
struct ClientOperation {
  std::string ID;
  std::string Method;
  std::string PathPattern;
  std::vector<std::string> ProducesMediaTypes;
  std::vector<std::string> ConsumesMediaTypes;
  std::vector<std::string> Schemes;
  ClientAuthInfoWriterPtr AuthInfo;  // none: the request carries no credentials
  ClientRequestWriterPtr Params;
  ClientResponseReaderPtr Reader;
  std::optional<lib::Context> Context;  // none: the transport's own
  HTTPClientPtr Client;                 // none: the transport's own
};

// Submits operation descriptions.
class ClientTransport {
 public:
  virtual ~ClientTransport() = default;
  // The reader's record, or the error of building, sending or reading.
  virtual lib::Result<AnswerPtr> Submit(const ClientOperation& op) = 0;
};
using ClientTransportPtr = std::shared_ptr<ClientTransport>;

// ---- errors

// An answer that the operation did not take as its result: the text, the
// status and the answer record. Text: "<text> (status <code>): <answer>", the
// answer as its own text in single quotes when it is an error, else as JSON.
class APIError final : public lib::ErrorNode {
 public:
  APIError(std::string operation_name, AnswerPtr response, int code)
      : OperationName(std::move(operation_name)), Response(std::move(response)), Code(code) {}
  std::string Text() const override;
  std::string Message() const override { return Text(); }
  std::string Detailed() const override { return Text(); }

  // The status classes of Code.
  bool IsSuccess() const { return Code >= 200 && Code <= 299; }
  bool IsRedirect() const { return Code >= 300 && Code <= 399; }
  bool IsClientError() const { return Code >= 400 && Code <= 499; }
  bool IsServerError() const { return Code >= 500 && Code <= 599; }
  bool IsCode(int code) const { return Code == code; }

  std::string OperationName;
  AnswerPtr Response;
  int Code;
};
lib::Error NewAPIError(std::string operation_name, AnswerPtr response, int code);

// ---- the transport

struct RuntimeOptions {
  // Bounds a call whose time-out is zero and whose context has no deadline,
  // so that a peer that never answers cannot hold the caller for ever.
  Duration FallbackTimeout = kDefaultTimeout;
};

class Runtime final : public ClientTransport {
 public:
  // basePath gets a leading "/" when it has none.
  Runtime(std::string host, std::string basePath, std::vector<std::string> schemes, RuntimeOptions options = {});

  lib::Result<AnswerPtr> Submit(const ClientOperation& op) override;

  // The scheme of a call: from the transport's schemes, else the operation's,
  // "https" preferred where a list holds it; "http" when neither has one.
  std::string PickScheme(const std::vector<std::string>& operation_schemes) const;

  std::string Host;
  std::string BasePath;
  std::vector<std::string> Schemes;
  lib::Context Context;  // for operations without a context of their own
  std::map<std::string, ProducerPtr> Producers;
  std::map<std::string, ConsumerPtr> Consumers;
  std::string DefaultMediaType = kJSONMime;  // of answers that name none
  RuntimeOptions Options;

 private:
  // The runtime's own HTTP client: no time-out of its own, made on first use.
  lib::restclient::Client& OwnClient();

  std::once_flag once_;
  HTTPClientPtr client_;
};
using RuntimePtr = std::shared_ptr<Runtime>;

RuntimePtr New(std::string host, std::string basePath, std::vector<std::string> schemes, RuntimeOptions options = {});

}  // namespace lib::openapi
