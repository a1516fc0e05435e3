// Profiler hooks of the command runner. Nothing places a profiler in a
// context yet, so FromCtx always gives the no-op one.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/context.h"
#include "lib/error.h"

namespace pkg::profile {

class Profile {
 public:
  virtual ~Profile() = default;
  virtual void End() = 0;
  virtual void EndWithError(const lib::Error& err) = 0;
  virtual std::string Name() const = 0;
  virtual void SetName(std::string_view name) = 0;
  virtual void Start() = 0;
  // Negative when not measured.
  virtual std::chrono::nanoseconds TimeUsed() const = 0;
};
using ProfilePtr = std::shared_ptr<Profile>;

class Profiler {
 public:
  virtual ~Profiler() = default;
  virtual void End() = 0;
  virtual void EndWithError(const lib::Error& err) = 0;
  virtual std::string Name() const = 0;
  // A new profile of that name.
  virtual ProfilePtr New(std::string_view name) = 0;
  virtual void SetName(std::string_view name) = 0;
  virtual void Start() = 0;
  virtual std::string String() const = 0;
  // Negative when not measured.
  virtual std::chrono::nanoseconds TimeUsed() const = 0;
};
using ProfilerPtr = std::shared_ptr<Profiler>;

// The profiler the context carries; a new no-op profiler named "none" when
// it carries none.
ProfilerPtr FromCtx(const lib::Context& ctx);

}  // namespace pkg::profile
