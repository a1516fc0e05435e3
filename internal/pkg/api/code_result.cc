/*
 * Turns a decoded peer answer into a coded error, with isStrCode deciding whether CodeS or CodeI
 * names it.
 */
#include "internal/pkg/api/code_result.h"

#include "lib/errors/errors.h"

namespace pkg::api {

lib::Error CodeResult::ToCodeError() const {
  lib::errors::CodePtr code;
  if (isStrCode)
    code = std::make_shared<const lib::errors::StringCode>(CodeS, Msg);
  else
    code = lib::errors::NewIntCode(std::to_string(CodeI), CodeI, Msg);
  return lib::errors::NewCode(code, Msg);
}

}  // namespace pkg::api
