/*
 * Writes JSON payloads to one file per key under the workspace, with secret members replaced, on a
 * background thread. Dump stamps a payload and queues it under its key; Run takes entries out of
 * the queue one by one and hands them to Write, which redacts, serializes and puts the file in
 * place by a rename. The queue and the two state flags are shared between callers and the writer
 * under one mutex, with one condition variable to wake the writer and another for Flush. Redaction
 * decides by member name, plus one extra member for two particular keys.
 */
#include "internal/pkg/dump/dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "internal/model/bo/logs_bo/logs_bo.h"
#include "internal/pkg/utils/utils.h"
#include "lib/utils/executor.h"
#include "wrapper/prop/keys.h"

namespace pkg::dump {
namespace {

constexpr char kDir[] = "pavix_provision";

// The words of a member name: split at "_", "-", ".", blanks and lower-to-upper
// case changes, lower-cased.
std::vector<std::string> Words(std::string_view name) {
  std::vector<std::string> out;
  std::string cur;
  char prev = 0;
  for (char c : name) {
    bool sep = c == '_' || c == '-' || c == '.' || c == ' ';
    bool upper_after_lower =
        std::isupper(static_cast<unsigned char>(c)) && std::islower(static_cast<unsigned char>(prev));
    if ((sep || upper_after_lower) && !cur.empty()) {
      out.push_back(cur);
      cur.clear();
    }
    if (!sep) cur += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    prev = c;
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

bool OneOf(const std::string& w, std::initializer_list<std::string_view> set) {
  for (auto s : set) {
    if (w == s) return true;
  }
  return false;
}

std::string Now(const lib::Clock& clock) { return model::bo::logs_bo::Timestamp(clock.Now()); }

}  // namespace

// Compares whole words, so "monkey" does not match "key". The last word is checked first and
// overrides the rest: "key_type" and "featureCount" are kept, while "access_token_hash" is secret
// because "token" is among its words and "hash" is not an exempt ending.
bool IsSecretName(std::string_view name) {
  auto words = Words(name);
  if (words.empty()) return false;
  // Names of identifiers and descriptions of a secret are not the secret.
  if (OneOf(words.back(), {"id", "ids", "type", "types", "name", "count", "status", "format", "version", "length"}))
    return false;
  for (const auto& w : words) {
    // A signed link (a pass's download URL) lets whoever holds it save the pass.
    if (OneOf(w, {"salt", "salts", "key", "keys", "secret", "secrets", "pin", "pins", "pincode", "password",
                  "passwords", "passwd", "pwd", "token", "tokens", "feature", "features", "template", "templates",
                  "signed"}))
      return true;
  }
  return false;
}

// A string keeps its byte count, so "123456" becomes "***(6)". Null stays null, which still shows
// that no value was set. Numbers, booleans, arrays and objects collapse to "***".
JsonValue Redact(const JsonValue& v) {
  if (v.is_string()) return JsonValue::String(lib::Sprintf("***(%d)", v.string_value().size()));
  if (v.is_null()) return v;
  return JsonValue::String("***");
}

namespace {

// valueName: a member that holds the credential itself in this dump; empty: none.
JsonValue RedactMembers(const JsonValue& payload, std::string_view valueName) {
  if (payload.is_array()) {
    JsonValue::Array items;
    items.reserve(payload.array().size());
    for (const auto& e : payload.array()) items.push_back(RedactMembers(e, valueName));
    return JsonValue::MakeArray(std::move(items));
  }
  if (payload.is_object()) {
    JsonValue::Object members;
    members.reserve(payload.object().size());
    for (const auto& [k, v] : payload.object()) {
      const bool secret = IsSecretName(k) || (!valueName.empty() && k == valueName);
      members.emplace_back(k, secret ? Redact(v) : RedactMembers(v, valueName));
    }
    return JsonValue::MakeObject(std::move(members));
  }
  return payload;
}

}  // namespace

JsonValue RedactSecrets(const JsonValue& payload) { return RedactMembers(payload, {}); }

JsonValue RedactSecrets(const JsonValue& payload, std::string_view key) {
  // A plate's text and a QR code's content open the door as their tokens do.
  const bool valueIsSecret = key == "lpr" || key == "qr_code";
  return RedactMembers(payload, valueIsSecret ? std::string_view("credential") : std::string_view());
}

void ProvisionData::WriteJSON(lib::records::JsonWriter& w) const {
  w.BeginObject();
  w.Key("timestamp");
  w.Int(Timestamp);
  w.Key("data");
  w.Value(Data);
  w.EndObject();
}

ProvisionDumper::ProvisionDumper(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = lib::SystemClock();
}

// Setting the flag under the lock keeps the writer from missing it between testing its condition
// and going to sleep. The join waits until Run has drained the queue; if nothing was ever queued
// there is no thread to join.
ProvisionDumper::~ProvisionDumper() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

// Looked up anew on each use, so with no props in the options the dumper follows whatever object
// is the process-wide one at that moment.
wrapper::prop::PropsPtr ProvisionDumper::Props() const {
  return options_.props ? options_.props : wrapper::prop::Get();
}

bool ProvisionDumper::Enabled() const {
  auto props = Props();
  return props && props->GetBool(wrapper::prop::keys::kPavixProvisionDump);
}

// The newline is joined to the text first so that the line goes out in one fwrite; callers of
// DumpValue and the writer thread can both report. The flush matters when standard output is a
// pipe or file and therefore buffered.
void ProvisionDumper::Report(const std::string& text) const {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void ProvisionDumper::Dump(std::string_view key, JsonValue payload) {
  if (!Enabled()) return;
  // Taken when the dump is requested, so the time in the file does not depend on how long the
  // entry waits for the writer.
  int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(options_.clock->Now().time_since_epoch()).count();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    // Assignment replaces a waiting entry of the same key, payload and time together, so the queue
    // holds at most one entry per key.
    pending_[std::string(key)] = Pending{ts, std::move(payload)};
    // Started on the first accepted dump, under the lock so that two callers cannot both start it.
    // The new thread blocks on the mutex until this scope ends.
    if (!writer_.joinable()) writer_ = std::thread([this] { Run(); });
  }
  wake_.notify_one();
}

// An empty queue is not enough: the entry being written has already left it, hence the second
// flag. Dumps queued by other threads during the wait prolong it.
void ProvisionDumper::Flush() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [this] { return pending_.empty() && !writing_; });
}

void ProvisionDumper::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    // Reached with an empty queue only when stopping, so entries queued before the stop are still
    // written. Testing the stop flag here instead would drop them.
    if (pending_.empty()) return;
    // Moves the entry out of the map, so the writer owns it while unlocked and a new dump of the
    // same key can queue up meanwhile. Entries leave in key order, not in order of arrival.
    auto node = pending_.extract(pending_.begin());
    writing_ = true;
    lock.unlock();
    // An exception leaving the thread function would terminate the process, so it becomes a report
    // line and the loop goes on to clear the writing flag.
    try {
      Write(node.key(), node.mapped());
    } catch (...) {
      Report("dump " + node.key() + " failed: " + lib::utils::CurrentExceptionText());
    }
    lock.lock();
    writing_ = false;
    if (pending_.empty()) idle_.notify_all();
  }
}

void ProvisionDumper::Write(const std::string& key, const Pending& p) {
  auto props = Props();
  std::string ws = props ? props->GetString(wrapper::prop::keys::kPathWorkspace) : std::string();
  std::string dir = ws + "/" + kDir;
  std::error_code ec;
  // Without this test an empty workspace would turn the directory into "/pavix_provision" at the
  // file system root.
  if (ws.empty()) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  } else {
    std::filesystem::create_directories(dir, ec);
    // Creating directories leaves an existing one as it is, so the 0700 mode is set on every
    // write.
    if (!ec) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  if (ec) {
    Report(lib::Sprintf("%v: create pavix_provison dir failed", Now(*options_.clock)));
    return;
  }
  std::string path = dir + "/" + key + ".json";
  // The key becomes a file name, so it is checked before anything is opened; "../escape" is
  // refused because of its separator.
  if (auto err = utils::ValidateResourceFileName(key + ".json")) {
    Report(lib::Sprintf("%v: create %v failed, %v", Now(*options_.clock), path, err));
    return;
  }
  lib::records::JsonWriter w;
  ProvisionData{p.timestamp, RedactSecrets(p.data, key)}.WriteJSON(w);
  auto text = w.Finish();
  lib::Error err = text ? lib::Error() : text.error();
  std::string tmp = path + ".tmp";
  if (!err) {
    // The content goes to a temporary name first, so readers of the final name see the previous
    // dump or the new one, not a partial file. O_TRUNC drops the remains of an interrupted write,
    // and O_NOFOLLOW makes the open fail if the temporary name is a symbolic link.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      err = lib::NewError(std::strerror(errno));
    } else {
      ::fchmod(fd, 0600);
      size_t done = 0;
      // write may accept fewer bytes than asked, so the loop continues from the count done so far;
      // an interrupted call is simply repeated.
      while (!err && done < text->size()) {
        ssize_t n = ::write(fd, text->data() + done, text->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
          err = lib::NewError(std::strerror(errno));
        else
          done += static_cast<size_t>(n);
      }
      // Synced before the rename so that the final name does not come to point at data that has
      // not reached the disk. The descriptor is closed on failure too, and the first error is the
      // one kept.
      if (!err && ::fsync(fd) != 0) err = lib::NewError(std::strerror(errno));
      if (::close(fd) != 0 && !err) err = lib::NewError(std::strerror(errno));
      if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = lib::NewError(std::strerror(errno));
      if (err) ::unlink(tmp.c_str());
    }
  }
  if (err) Report(lib::Sprintf("%v: create %v failed, %v", Now(*options_.clock), path, err));
}

ProvisionDumper& DefaultDumper() {
  // Never destroyed: a dump may still be pending while the process exits.
  static ProvisionDumper* d = new ProvisionDumper(ProvisionDumper::Options{});
  return *d;
}

// Meant for startup: it reads the property once and logs the directory and the property to switch
// off.
void WarnIfEnabled(const wrapper::prop::Props& props, const lib::log::Logger& logger) {
  if (!props.GetBool(wrapper::prop::keys::kPavixProvisionDump)) return;
  logger.Warnf("provisioning dumps are on: pushed data goes to %s/%s (secret fields redacted); switch %s off when done",
               props.GetString(wrapper::prop::keys::kPathWorkspace), kDir, wrapper::prop::keys::kPavixProvisionDump);
}

}  // namespace pkg::dump
