// Modules concerning custom classes that extend LangChain's `Embeddings` class.
//
// Export list: EMInvokerEmbeddings.
//
//   qorv_inference::em_invoker::langchain::EMInvokerEmbeddingsOptions options{};
#pragma once

#include "qorv_inference/em_invoker/langchain/em_invoker_embeddings.hpp"
