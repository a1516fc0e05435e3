// The API document that the service carries, held twice.
#pragma once

#include <string_view>

namespace spec::restapi {

// The document as written (two-blank indented JSON), served at "/swagger.json".
extern const std::string_view SwaggerJSON;
// The same document with a definition of its own for every object that a
// definition writes inline; used for routing, binding and the scope lookup.
extern const std::string_view FlatSwaggerJSON;

}  // namespace spec::restapi
