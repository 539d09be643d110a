#include "qorv_core/component.hpp"

#include "qorv_core/exceptions.hpp"

namespace qorv_core {

Component::Component(std::string_view logger_name)
    : _logger(LoggerManager().get_logger(logger_name)) {}

void Component::main(std::string name, MainOperation operation) {
  main_name_ = std::move(name);
  main_ = std::move(operation);
}

Task<Value> Component::run(Kwargs kwargs) {
  if (!main_) {
    throw NotImplementedError(_logger.name() + " has no operation marked as main");
  }
  // A copy, so that marking another operation while this one runs changes nothing here.
  MainOperation operation = main_;
  co_return co_await operation(std::move(kwargs));
}

}  // namespace qorv_core
