// Vocabulary of the Bedrock embedding invoker (distinct from the language-model one).
#pragma once

#include "qorv_core/string_enum.hpp"
#include "qorv_inference/em_invoker/schema/namespace.hpp"

namespace qorv_inference::em_invoker::schema::bedrock {

// Keys of the InvokeModel arguments and of the model families' bodies.
QORV_STRING_ENUM(Key, ACCEPT, "accept", BASE64_STRING, "base64String", CONTENT_TYPE,
                 "contentType", HTTP_STATUS_CODE, "HTTPStatusCode", INPUT_TEXT, "inputText",
                 INPUT_TYPE, "input_type", INPUT_TYPE_MARENGO, "inputType", MEDIA_SOURCE,
                 "mediaSource", MODEL_ID, "modelId", RESPONSE_METADATA, "responseMetadata",
                 TEXT_TRUNCATE, "textTruncate", TEXTS, "texts");

QORV_STRING_ENUM(InputType, APPLICATION_JSON, "application/json", IMAGE, "image", SEARCH_DOCUMENT,
                 "search_document", SEARCH_QUERY, "search_query", TEXT, "text");

QORV_STRING_ENUM(OutputType, BODY, "body", DATA, "data", EMBEDDING, "embedding", EMBEDDINGS,
                 "embeddings");

// The model family, fixed by the model name's prefix.
QORV_STRING_ENUM(ModelType, COHERE, "cohere", MARENGO, "marengo", TITAN, "titan");

}  // namespace qorv_inference::em_invoker::schema::bedrock
