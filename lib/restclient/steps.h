// Inside the library: the built-in request and response steps, which sit in
// every client's lists as ordinary middlewares, and what they share.
#pragma once

#include <string>
#include <string_view>

#include "lib/restclient/client.h"

namespace lib::restclient {

lib::Error parseRequestURL(Client& c, Request& r);
lib::Error parseRequestHeader(Client& c, Request& r);
lib::Error parseRequestBody(Client& c, Request& r);
lib::Error createHTTPRequest(Client& c, Request& r);
lib::Error addCredentials(Client& c, Request& r);
// The request debug log, kept for the response log (runs after the pre-request hook).
lib::Error requestLogger(Client& c, Request& r);

lib::Error responseLogger(Client& c, Response& resp);
lib::Error parseResponseBody(Client& c, Response& resp);
lib::Error saveResponseIntoFile(Client& c, Response& resp);

// The answer body, gunzipped when the answer says so and the transport has not;
// fails past the client's size limit.
lib::Result<std::string> readBody(Client& c, const HttpResponse& raw);
// Writes "<", ">" and "&" of JSON text as \u003c, \u003e and \u0026 (they occur
// only inside strings, so a pass over the text is enough).
std::string EscapeHTML(std::string_view json);
// JSON text indented by three blanks per level, members in their order.
lib::Result<std::string> IndentJSON(std::string_view json);

}  // namespace lib::restclient
