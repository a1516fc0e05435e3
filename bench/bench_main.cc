// A short run by default (each benchmark about 0.1 s); pass
// --benchmark_min_time to measure longer. A benchmark whose served path or
// baseline failed its own check ends the run with status 1, so a broken
// comparison cannot pass for a figure.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

class FailureCountingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) {
        ++failed_;
        std::fprintf(stderr, "benchmark failed: %s: %s\n", run.benchmark_name().c_str(), run.error_message.c_str());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  int failed() const { return failed_; }

 private:
  int failed_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  bool has_min_time = false;
  for (int i = 1; i < argc; ++i) has_min_time = has_min_time || std::strncmp(argv[i], "--benchmark_min_time", 20) == 0;
  static char short_run[] = "--benchmark_min_time=0.1";
  if (!has_min_time) args.insert(args.begin() + 1, short_run);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  FailureCountingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.failed() == 0 ? 0 : 1;
}
