// Diagnostic dumps of the provisioning data the door-access application
// pushes: one JSON file per kind of push in "pavix_provision" under the
// workspace, written only while the property pavix.provision.dump is on.
// Secret fields are redacted; the directory is 0700 and the files 0600.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "lib/records/json.h"
#include "lib/clock.h"
#include "lib/log/logger.h"
#include "lib/utils/json.h"
#include "wrapper/prop/prop.h"

namespace pkg::dump {

using lib::records::JsonValue;

// The content of a dump file.
struct ProvisionData {
  int64_t Timestamp = 0;  // "timestamp": Unix seconds of the dump
  JsonValue Data;         // "data": the payload as received, secrets redacted
  void WriteJSON(lib::records::JsonWriter& w) const;
};

// The value written in place of a secret field.
JsonValue Redact(const JsonValue& v);
// True for member names that hold secrets (salts, keys, secrets, PINs,
// passwords, tokens, face features, fingerprint templates, signed links), not
// for their ids.
bool IsSecretName(std::string_view name);
// The payload with every secret member, at any depth, redacted.
JsonValue RedactSecrets(const JsonValue& payload);
// As above, for the dump of the key: the plate and QR-code pushes ("lpr",
// "qr_code") carry the credential itself in "credential", redacted too.
JsonValue RedactSecrets(const JsonValue& payload, std::string_view key);

class ProvisionDumper {
 public:
  struct Options {
    // The properties read at each dump; null: the process-wide object.
    wrapper::prop::PropsPtr props;
    lib::ClockPtr clock;
  };
  explicit ProvisionDumper(Options options);
  // Writes what is still pending, then stops the writer thread.
  ~ProvisionDumper();
  ProvisionDumper(const ProvisionDumper&) = delete;
  ProvisionDumper& operator=(const ProvisionDumper&) = delete;

  // Returns at once; the file of the key is written on the writer thread.
  // Dumps are written one at a time, and a later dump of a key always wins
  // over an earlier one (a dump still pending is replaced). Failures are lines
  // on standard output.
  void Dump(std::string_view key, JsonValue payload);
  template <lib::utils::JsonWritable T>
  void DumpValue(std::string_view key, const T& payload) {
    if (!Enabled()) return;
    auto text = lib::utils::MarshalJSON(payload);
    if (!text) return Report(lib::Sprintf("dump %v: %v", key, text.error()));
    auto doc = lib::records::ParseJSON(*text);
    if (!doc) return Report(lib::Sprintf("dump %v: %v", key, doc.error()));
    Dump(key, std::move(*doc));
  }
  // Waits until every dump queued so far is written.
  void Flush();

  bool Enabled() const;

 private:
  struct Pending {
    int64_t timestamp;
    JsonValue data;
  };
  void Run();
  void Write(const std::string& key, const Pending& p);
  void Report(const std::string& text) const;
  wrapper::prop::PropsPtr Props() const;

  Options options_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::map<std::string, Pending> pending_;
  bool writing_ = false;
  bool stopping_ = false;
  std::thread writer_;
};

// The process-wide dumper over the process-wide properties.
ProvisionDumper& DefaultDumper();

// Dumps the payload under the key through the process-wide dumper.
inline void DumpPavixProvisionData(std::string_view key, JsonValue payload) {
  DefaultDumper().Dump(key, std::move(payload));
}
template <lib::utils::JsonWritable T>
void DumpPavixProvisionData(std::string_view key, const T& payload) {
  DefaultDumper().DumpValue(key, payload);
}

// Warns at start when dumps are switched on, so that nobody leaves them on by
// accident: the files hold personal data.
void WarnIfEnabled(const wrapper::prop::Props& props, const lib::log::Logger& logger);

}  // namespace pkg::dump
