// The two log lines of a request answered 501 (the latency warning and the
// request log line) as production logging writes them: masked JSON lines in
// the area file, "all" and "error". The logging of this code (an entry
// formatted once for the files that share a formatter, one combined masking
// pass, lines that meet at a file written together) against the former path
// in the same run: every file formatting and masking the entry anew, one
// masking rule after another, one write per line per file.
//
// "ratio" is this code's time over the former path's, one thread; the
// Threads variants give lines per second of either path with 8 threads.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "lib/log/v2/config.h"
#include "lib/log/v2/factory.h"
#include "lib/log/v2/formatters.h"
#include "lib/log/v2/mask.h"

namespace {

namespace v2 = lib::log::v2;

constexpr char kLatencyLine[] = "HTTP request failed: GET /api/v1/check, code: 501, latency: 412\xCE\xBCs";
constexpr char kAccessLine[] =
    "[user-radidi] 501 |      412.31\xC2\xB5s |       192.0.2.7 | curl/8.4.0 | GET /api/v1/check";

std::filesystem::path Dir(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The production groups: every area file, "all" and "error", all masked.
struct Current {
  Current() {
    auto cfg = v2::ParseConfig(R"(
loggers:
  - name: default
    level: info
    std: false
groups:
  - file: default
    enable: true
    level: info
    max_size: 5
    max_backups: 3
    max_age: 7
    mask: true
  - file: all
    level: info
    max_size: 10
    mask: true
  - file: error
    level: warning
    max_backups: 5
    max_age: 30
    mask: true
)");
    cfg->directory = Dir("ur_log_request_bench_new").string();
    (void)cfg->Init();
    factory = v2::NewByConfigLoggerFactory(std::move(*cfg));
    server = factory->New("http/HttpServer");
    requests = factory->New("http/LoggerMiddleware");
  }
  void Lines() const {
    static const std::source_location where = std::source_location::current();
    server->Log(v2::Level::kWarning, kLatencyLine, &where);
    requests->Log(v2::Level::kInfo, kAccessLine, &where);
  }
  std::shared_ptr<v2::ByConfigLoggerFactory> factory;
  v2::FieldLoggerPtr server, requests;
};

// The former masking: each rule over the whole text in turn.
class FormerMask final : public v2::Formatter {
 public:
  explicit FormerMask(v2::SensitiveProtectorPtr p) : p_(std::move(p)) {}
  lib::Result<std::string> Format(v2::Entry& entry) const override {
    for (const auto& h : p_->Handlers()) entry.message = Rule(*h, std::move(entry.message));
    return json_.Format(entry);
  }

 private:
  static std::string Rule(const v2::RegexpHandler& h, std::string text) {
    std::vector<std::string> keys;
    re2::StringPiece input(text);
    re2::StringPiece m;
    size_t pos = 0;
    while (pos <= text.size() && h.GetRegexp().Match(input, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
      size_t start = static_cast<size_t>(m.data() - text.data());
      keys.push_back(h.ExtractKeyString(std::string_view(m.data(), m.size())));
      pos = std::max(start + m.size(), pos + (m.empty() ? 1 : 0));
    }
    std::set<std::string> done;
    for (const auto& key : keys) {
      if (key.empty() || !done.insert(key).second) continue;
      std::string repl = Replacement(h.GetTag(), key);
      for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + repl.size()))
        text.replace(at, key.size(), repl);
    }
    return text;
  }
  static std::string Replacement(std::string_view tag, const std::string& key) {
    auto tail = [&](size_t n) { return n >= key.size() ? key : key.substr(key.size() - n); };
    if (tag == "uuid") return key.substr(0, 4) + "***" + tail(4);
    if (tag == "ipv4") return "***" + tail(4);
    if (tag == "email") return key.substr(0, 4) + "***";
    if (tag == "dev_id" || tag == "qx_name") return key.substr(0, 6) + "***" + tail(2);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    std::string data = std::string(v2::kBuiltinMaskSalt) + key;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out(tag);
    out += '-';
    for (unsigned i = 0; i < 4; ++i) out += {hex[md[i] >> 4], hex[md[i] & 0xF]};
    return out;
  }
  v2::SensitiveProtectorPtr p_;
  v2::JsonFormatter json_;
};

// The former path: each file formats its own copy of the entry and writes
// its line with a write of its own.
struct Former {
  struct File {
    int fd = -1;
    std::mutex mu;
    v2::CallerToFieldsFormatter formatter;
    explicit File(v2::FormatterPtr mask) : formatter(std::move(mask)) {}
  };
  Former() : dir(Dir("ur_log_request_bench_old")) {
    auto mask = std::make_shared<FormerMask>(v2::NewSensitiveProtecter(std::string(v2::kBuiltinMaskSalt)));
    for (const char* name : {"http", "all", "error"}) {
      files.push_back(std::make_unique<File>(mask));
      files.back()->fd = ::open((dir / (std::string(name) + ".log")).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0640);
    }
  }
  ~Former() {
    for (auto& f : files) ::close(f->fd);
  }
  void Line(v2::Level level, std::string_view message, std::string_view logger, size_t nfiles) {
    static const std::source_location where = std::source_location::current();
    v2::Entry entry;
    entry.time = std::chrono::system_clock::now();
    entry.level = level;
    entry.message = message;
    entry.data.insert_or_assign("logger", std::string(logger));
    entry.caller = where;
    // The hooks of one entry share it, as they did.
    for (size_t i = 0; i < nfiles; ++i) {
      auto line = files[i]->formatter.Format(entry);
      std::lock_guard<std::mutex> lock(files[i]->mu);
      if (::write(files[i]->fd, line->data(), line->size()) < 0) return;
      // Keep the files small, as rotation would.
      if (written.fetch_add(line->size()) > (64u << 20)) {
        written = 0;
        for (auto& f : files) (void)::ftruncate(f->fd, 0);
      }
    }
  }
  void Lines() {
    Line(v2::Level::kWarning, kLatencyLine, "http/HttpServer", 3);
    Line(v2::Level::kInfo, kAccessLine, "http/LoggerMiddleware", 2);
  }
  std::filesystem::path dir;
  std::vector<std::unique_ptr<File>> files;
  std::atomic<size_t> written{0};
};

Current& TheCurrent() {
  static auto* c = new Current;
  return *c;
}
Former& TheFormer() {
  static auto* f = new Former;
  return *f;
}

void BM_RequestLogLines(benchmark::State& state) {
  Current& now = TheCurrent();
  Former& before = TheFormer();
  bench::Ratio(
      state,
      [&](benchmark::State&) {
        now.Lines();
        return true;
      },
      [&] { before.Lines(); });
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_RequestLogLines);

void BM_RequestLogLinesThreads(benchmark::State& state) {
  for (auto _ : state) TheCurrent().Lines();
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_RequestLogLinesThreads)->Threads(8)->UseRealTime();

void BM_RequestLogLinesFormerThreads(benchmark::State& state) {
  for (auto _ : state) TheFormer().Lines();
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_RequestLogLinesFormerThreads)->Threads(8)->UseRealTime();

}  // namespace
