// Package-wide constants: default time-outs, retry count, unit factors, provider URLs.
//
//   auto keys = qorv_inference::constants::KEY_EXTRACTOR_REGEX.findall("Hi {name}");  // {"name"}
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "qorv_core/py_regex.hpp"

namespace qorv_inference::constants {

inline constexpr std::string_view AZURE_OPENAI_URL_SUFFIX = "/openai/v1";
inline constexpr std::int64_t BITS_PER_BYTE = 8;
inline constexpr std::int64_t BITS_PER_KBIT = 1000;
// MIME top-level types (before the "/") that count as documents.
inline constexpr std::array<std::string_view, 2> DOCUMENT_MIME_TYPES = {"application", "text"};
inline constexpr std::string_view EMBEDDING_ENDPOINT = "/embeddings";
inline constexpr std::array<std::string_view, 1> GOOGLE_SCOPES = {
    "https://www.googleapis.com/auth/cloud-platform"};
inline constexpr std::string_view GRPC_ENABLE_RETRIES_KEY = "grpc.enable_retries";
inline constexpr double INVOKER_DEFAULT_TIMEOUT = 30.0;
inline constexpr std::int64_t REALTIME_SESSION_DEFAULT_TIMEOUT = 3600;
// Provider clients never retry: all retrying happens in the SDK's own loop.
inline constexpr std::int64_t INVOKER_PROPAGATED_MAX_RETRIES = 0;
inline constexpr std::string_view JINA_DEFAULT_URL = "https://api.jina.ai/v1";
inline constexpr std::string_view OPENAI_DEFAULT_URL = "https://api.openai.com/v1";
inline constexpr std::int64_t SECONDS_TO_MILLISECONDS = 1000;
inline constexpr double UPLOAD_FILE_STATUS_CHECK_INTERVAL = 1.0;
inline constexpr std::string_view KEY_EXTRACTOR_PATTERN = R"((?<!\{)\{(?!\{)(.*?)(?<!\})\}(?!\}))";
// Placeholders of a plain-string template; doubled braces are literal.
extern const qorv_core::PyRegex& KEY_EXTRACTOR_REGEX;

// True when a MIME type's top-level type is a document type.
bool is_document_mime_type(std::string_view mime_type);

}  // namespace qorv_inference::constants
