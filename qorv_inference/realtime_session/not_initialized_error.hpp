// The error of a realtime streamer used before initialize or after close.
#pragma once

#include <string>
#include <string_view>

#include "qorv_core/exceptions.hpp"

namespace qorv_inference::realtime_session {

class NotInitializedError : public qorv_core::Exception {
 public:
  using qorv_core::Exception::Exception;
  std::string class_name() const override { return "NotInitializedError"; }
  // "'ClassName' is not initialized."
  static NotInitializedError for_class(std::string_view class_name) {
    return NotInitializedError("'" + std::string(class_name) + "' is not initialized.");
  }
};

}  // namespace qorv_inference::realtime_session
