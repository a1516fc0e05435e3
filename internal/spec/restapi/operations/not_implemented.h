// The answer of an operation that no controller serves yet.
#pragma once

#include <string_view>

#include "internal/spec/runtime/operation.h"

namespace spec::restapi::operations {

// Status 501 with "operation <group>.<name> has not yet been implemented",
// written by the negotiated producer (a JSON string and a line feed, or the
// bare text).
::spec::runtime::ResponderPtr NotImplemented(std::string_view group, std::string_view name);

// The default handler of the operation whose parameter record is P; group
// and name are the texts of the message and must outlive the handler.
template <class P>
class NotImplementedHandler final : public ::spec::runtime::HandlerOf<P> {
 public:
  NotImplementedHandler(std::string_view group, std::string_view name) : group_(group), name_(name) {}
  ::spec::runtime::ResponderPtr Handle(P) override { return NotImplemented(group_, name_); }

 private:
  std::string_view group_;
  std::string_view name_;
};

}  // namespace spec::restapi::operations
