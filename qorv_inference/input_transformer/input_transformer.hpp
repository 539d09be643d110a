// BaseInputTransformer: rewrites the messages of a language-model request before they are
// validated.
//
//   class DropSystem : public qorv_inference::input_transformer::BaseInputTransformer {
//     std::vector<qorv_inference::schema::Message> transform(
//         std::vector<qorv_inference::schema::Message> messages) override;
//   };
#pragma once

#include <optional>
#include <vector>

#include "qorv_core/logging.hpp"
#include "qorv_inference/schema/message.hpp"

namespace qorv_inference::input_transformer {

using schema::Message;

class BaseInputTransformer {
 public:
  BaseInputTransformer() = default;
  virtual ~BaseInputTransformer() = default;
  BaseInputTransformer(const BaseInputTransformer&) = delete;
  BaseInputTransformer& operator=(const BaseInputTransformer&) = delete;

  // The messages to continue with: the list given (changed or not) or a new one. The base
  // body raises NotImplementedError without a message.
  virtual std::vector<Message> transform(std::vector<Message> messages) = 0;

 protected:
  // Named after the concrete class ("FilterEmptyInputTransformer").
  const qorv_core::Logger& _logger() const;

 private:
  mutable std::optional<qorv_core::Logger> logger_;
};

}  // namespace qorv_inference::input_transformer
