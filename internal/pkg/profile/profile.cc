/*
 * Supplies inert versions of both profiling interfaces, so callers can start, end and query a
 * profiler without testing for null. FromCtx ignores its argument and allocates a fresh
 * emptyProfiler, whose New hands out an unconnected emptyProfile.
 */
#include "internal/pkg/profile/profile.h"

namespace pkg::profile {

namespace {

class emptyProfile final : public Profile {
 public:
  void End() override {}
  void EndWithError(const lib::Error&) override {}
  std::string Name() const override { return "empty"; }
  void SetName(std::string_view) override {}
  void Start() override {}
  std::chrono::nanoseconds TimeUsed() const override { return std::chrono::nanoseconds(-1); }
};

class emptyProfiler final : public Profiler {
 public:
  explicit emptyProfiler(std::string name) : name_(std::move(name)) {}
  void End() override {}
  void EndWithError(const lib::Error&) override {}
  std::string Name() const override { return name_; }
  // The requested name is dropped: New("step") gives a profile whose Name() is "empty".
  ProfilePtr New(std::string_view) override { return std::make_shared<emptyProfile>(); }
  void SetName(std::string_view) override {}
  void Start() override {}
  std::string String() const override { return std::string(); }
  // -1 rather than 0, since 0 would read as a measured time.
  std::chrono::nanoseconds TimeUsed() const override { return std::chrono::nanoseconds(-1); }

 private:
  std::string name_;
};

}  // namespace

ProfilerPtr FromCtx(const lib::Context&) { return std::make_shared<emptyProfiler>("none"); }

}  // namespace pkg::profile
