// Defines the schemas for the LangChainEMInvoker.
//
//   std::string_view key = qorv_inference::em_invoker::schema::langchain::Key::TIMEOUT;
#pragma once

#include <string_view>

#include "qorv_inference/em_invoker/schema/namespace.hpp"

namespace qorv_inference::em_invoker::schema::langchain {

// Defines valid keys in LangChain.
struct Key {
  Key() = delete;
  static constexpr std::string_view ERROR_CODE = "error_code";
  static constexpr std::string_view MAX_RETRIES = "max_retries";
  static constexpr std::string_view TIMEOUT = "timeout";
};

}  // namespace qorv_inference::em_invoker::schema::langchain
