// Vocabulary of the Jina AI embedding invoker.
#pragma once

#include "qorv_inference/em_invoker/schema/namespace.hpp"

#include "qorv_core/string_enum.hpp"

namespace qorv_inference::em_invoker::schema::jina {

// Defines key constants used in the Jina AI API payloads.
QORV_STRING_ENUM(Key, DATA, "data", EMBEDDING, "embedding", EMBEDDINGS, "embeddings", ERROR,
                 "error", IMAGE, "image", INPUT, "input", JSON, "json", MESSAGE, "message", MODEL,
                 "model", RESPONSE, "response", STATUS, "status", TASK, "task", TEXT, "text");

// Defines the expected output types returned by the Jina AI embedding API.
QORV_STRING_ENUM(OutputType, DATA, "data", EMBEDDING, "embedding");

}  // namespace qorv_inference::em_invoker::schema::jina
