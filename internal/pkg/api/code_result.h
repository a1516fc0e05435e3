// A peer's decoded answer and the coded error it stands for.
#pragma once

#include <cstdint>
#include <string>

#include "lib/error.h"

namespace pkg::api {

struct CodeResult {
  // Set when the peer answered with a text code (CodeS) instead of a number.
  bool isStrCode = false;
  int64_t CodeI = 0;     // JSON "code"
  std::string CodeS;     // JSON "codeS"
  std::string Msg;       // JSON "msg"
  std::string ErrorStr;  // JSON "error"
  std::string Data;      // JSON "data", kept as its raw JSON text

  // A coded error: a StringCode named CodeS, or an IntCode named by CodeI's
  // decimal text with that value; Msg is the description and the message.
  lib::Error ToCodeError() const;
  const std::string& GetData() const { return Data; }
};

}  // namespace pkg::api
