// Logging options of a JSON-RPC client and the logger that filters its debug
// lines by method and by kind of line.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/format.h"
#include "lib/log/logger.h"

namespace lib::jsonrpc {

struct LogOption {
  std::string LogPrefix;                                   // not written
  bool EnableLog = false;                                  // enable_log
  std::optional<std::vector<std::string>> TargetMethod;    // target_method; absent: no filter
  std::optional<std::vector<std::string>> ExcludeMethod;   // exclude_method
  int64_t Output = 0;                                      // output: 1 results, 2 requests, else both
  bool ShowPanic = false;                                  // show_panic
  int64_t EnableJsonRpcFormat = 0;                         // enable_json_rpc_format; no effect
  // Methods whose params and results carry secrets (not written): their lines
  // give byte lengths only. The directory client fills it.
  std::set<std::string, std::less<>> SensitiveMethods;
};

// Where a debug line is written from: 1 a request line, 2 a result line.
struct LogSite {
  int content = 0;
  std::string_view method;
};
inline constexpr int kRequestSite = 1;
inline constexpr int kResultSite = 2;

class JsonRpcLogger {
 public:
  // base null: the logger "zaririz/<prefix> json-rpc-inner-logger" from the
  // shared logger service.
  explicit JsonRpcLogger(const LogOption& opt, lib::log::LoggerPtr base = nullptr);

  // True when a debug line of that site is written.
  bool Allows(const LogSite& site) const;
  // True when the method's params and results must not be logged.
  bool Sensitive(std::string_view method) const { return sensitive_.contains(method); }

  template <class... A>
  void Debugf(const LogSite& site, lib::log::FormatAt f, const A&... a) const {
    if (Allows(site)) log_->Debugf(f, a...);
  }
  template <class... A>
  void Debugf(lib::log::FormatAt f, const A&... a) const { log_->Debugf(f, a...); }
  template <class... A>
  void Warnf(lib::log::FormatAt f, const A&... a) const { log_->Warnf(f, a...); }
  template <class... A>
  void Infof(lib::log::FormatAt f, const A&... a) const { log_->Infof(f, a...); }
  // The crash warning of a served method, only with ShowPanic.
  template <class... A>
  void OutPutPanicStackf(lib::log::FormatAt f, const A&... a) const {
    if (showPanic_) log_->Warnf(f, a...);
  }

  const lib::log::LoggerPtr& Underlying() const { return log_; }

 private:
  lib::log::LoggerPtr log_;
  bool enable_;
  bool showPanic_;
  int64_t output_;
  std::optional<std::set<std::string, std::less<>>> target_;
  std::optional<std::set<std::string, std::less<>>> exclude_;
  std::set<std::string, std::less<>> sensitive_;
};

}  // namespace lib::jsonrpc
