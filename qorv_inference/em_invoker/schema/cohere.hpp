// Vocabulary of the Cohere embedding invoker.
#pragma once

#include "qorv_core/string_enum.hpp"
#include "qorv_inference/em_invoker/schema/namespace.hpp"

namespace qorv_inference::em_invoker::schema::cohere {

// Keys of the Cohere client arguments and embed requests.
QORV_STRING_ENUM(Key, BASE_URL, "base_url", IMAGE_URL, "image_url", INPUT_TYPE, "input_type",
                 MAX_RETRIES, "max_retries", MODEL, "model", TIMEOUT, "timeout", TRUNCATE,
                 "truncate", TYPE, "type", URL, "url");

// The input types of Cohere's embedding API.
QORV_STRING_ENUM(CohereInputType, CLASSIFICATION, "classification", CLUSTERING, "clustering", IMAGE,
                 "image", SEARCH_DOCUMENT, "search_document", SEARCH_QUERY, "search_query");

}  // namespace qorv_inference::em_invoker::schema::cohere
