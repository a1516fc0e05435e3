#include "internal/pkg/compat_logger/compat_logger.h"

namespace pkg::compat_logger {

lib::logger::LoggerPtr CompatLogger::Wrap(std::string_view name) const {
  return std::make_shared<CompatLogger>(logger_->WithField("name", std::string(name)));
}

lib::logger::LoggerPtr CompatLogger::WrapLevel(std::string_view name, lib::logger::Level level) const {
  if (auto self = weak_from_this().lock()) return self;
  // Not owned by a shared pointer: an equal logger over the same program logger.
  return std::make_shared<CompatLogger>(logger_);
}

std::shared_ptr<CompatLogger> NewCompatLogger(lib::log::LoggerPtr logger) {
  return std::make_shared<CompatLogger>(std::move(logger));
}

}  // namespace pkg::compat_logger
