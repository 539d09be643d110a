// Defines the schemas for the GoogleEMInvoker.
#pragma once

#include <string_view>

#include "qorv_inference/em_invoker/schema/namespace.hpp"

namespace qorv_inference::em_invoker::schema::google {

// Defines valid keys in Google.
struct Key {
  // With no constructor the struct serves purely as a scope for constants. They are string_views
  // over literals, so they stay valid for the whole program; wrap one in std::string where an
  // owning key is needed.
  Key() = delete;
  static constexpr std::string_view API_KEY = "api_key";
  static constexpr std::string_view CREDENTIALS = "credentials";
  static constexpr std::string_view HTTP_OPTIONS = "http_options";
  static constexpr std::string_view LOCATION = "location";
  static constexpr std::string_view PROJECT = "project";
  static constexpr std::string_view TIMEOUT = "timeout";
  static constexpr std::string_view VERTEXAI = "vertexai";
};

}  // namespace qorv_inference::em_invoker::schema::google
