#include "qorv_inference/input_transformer/input_transformer.hpp"

#include <typeinfo>
#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_inference/input_transformer/filter_empty_input_transformer.hpp"
#include "qorv_inference/input_transformer/identity_input_transformer.hpp"
#include "qorv_inference/input_transformer/input_transformer_chain.hpp"
#include "qorv_support/json/py_space.hpp"

namespace qorv_inference::input_transformer {

std::vector<Message> BaseInputTransformer::transform(std::vector<Message>) {
  throw qorv_core::NotImplementedError("");
}

const qorv_core::Logger& BaseInputTransformer::_logger() const {
  if (!logger_) {
    logger_ = qorv_core::LoggerManager().get_logger(
        qorv_core::detail::demangled_type_name(typeid(*this)));
  }
  return *logger_;
}

std::vector<Message> FilterEmptyInputTransformer::transform(std::vector<Message> messages) {
  std::vector<Message> result;
  result.reserve(messages.size());
  for (const auto& message : messages) {
    std::vector<schema::MessageContent> remaining;
    for (const auto& content : message.contents) {
      const auto* text = std::get_if<std::string>(&content);
      if (text == nullptr || !qorv_support::json::py_is_blank(*text)) remaining.push_back(content);
    }
    if (remaining.empty()) {
      throw qorv_core::ValueError(
          "Message must have at least one non-empty content. Invalid message: " + message.str());
    }
    Message kept;
    kept.role = message.role;
    kept.contents = std::move(remaining);
    kept.metadata = message.metadata;
    result.push_back(std::move(kept));
  }
  return result;
}

std::vector<Message> IdentityInputTransformer::transform(std::vector<Message> messages) {
  return messages;
}

InputTransformerChain::InputTransformerChain(
    std::vector<std::shared_ptr<BaseInputTransformer>> transformers_)
    : transformers(std::move(transformers_)) {}

std::vector<Message> InputTransformerChain::transform(std::vector<Message> messages) const {
  for (const auto& t : transformers) messages = t->transform(std::move(messages));
  return messages;
}

}  // namespace qorv_inference::input_transformer
