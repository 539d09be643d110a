// Provider names written into telemetry spans ("gen_ai.provider.name").
//
//   using qorv_inference::schema::ModelProvider;
//   std::string azure = qorv_inference::schema::otel_provider_name(ModelProvider::AZURE_OPENAI);
//   // "azure.ai.openai"
//   std::string anthropic = qorv_inference::schema::otel_provider_name(ModelProvider::ANTHROPIC);
//   // "anthropic" (no entry: the value)
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "qorv_inference/schema/model_id.hpp"

namespace qorv_inference::schema {

// Names of the OpenTelemetry GenAI conventions; constants, not an enumeration.
struct OTelProvider {
  static constexpr std::string_view AZURE_OPENAI = "azure.ai.openai";
  static constexpr std::string_view BEDROCK = "aws.bedrock";
  static constexpr std::string_view GOOGLE_GENAI = "gcp.gen_ai";
  static constexpr std::string_view GOOGLE_VERTEXAI = "gcp.vertex_ai";
  static constexpr std::string_view XAI = "x_ai";
};

// Provider value -> telemetry name, in order; providers without an entry use their value.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4>
    OTEL_PROVIDER_MAPPING = {{
        {"azure-openai", OTelProvider::AZURE_OPENAI},
        {"bedrock", OTelProvider::BEDROCK},
        {"openai-chat-completions", "openai"},
        {"xai", OTelProvider::XAI},
    }};

std::string otel_provider_name(std::string_view provider_value);
// Out of line: inline, it built the provider enum's text table in every including unit.
std::string otel_provider_name(ModelProvider provider);

}  // namespace qorv_inference::schema
