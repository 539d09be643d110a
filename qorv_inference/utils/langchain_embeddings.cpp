/*
 * Builds the single-text and blocking embedding calls on top of aembed_documents, the one
 * operation a class has to supply, and loads such a class by its path. A query travels as a list
 * of one text, and its answer is the first vector that comes back.
 */
#include "qorv_inference/utils/langchain_embeddings.hpp"

#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/worker_pool.hpp"

namespace qorv_inference::utils {

qorv_core::Task<LangChainEmbeddings::Vector> LangChainEmbeddings::aembed_query(
    std::string text, qorv_core::Json kwargs) {
  std::vector<std::string> texts;
  texts.push_back(std::move(text));
  std::vector<Vector> vectors = co_await aembed_documents(std::move(texts), std::move(kwargs));
  // front() on an empty vector is undefined, so an implementation that returns nothing must be
  // caught first.
  if (vectors.empty()) throw qorv_core::RuntimeError("The embeddings call returned no vector.");
  co_return std::move(vectors.front());
}

std::vector<LangChainEmbeddings::Vector> LangChainEmbeddings::embed_documents(
    std::vector<std::string> texts, qorv_core::Json kwargs) {
  // The lambda holds a bare `this`, so the object must outlive the run.
  auto run = qorv_core::syncify([this](std::vector<std::string> t, qorv_core::Json k) {
    return aembed_documents(std::move(t), std::move(k));
  });
  return run(std::move(texts), std::move(kwargs));
}

LangChainEmbeddings::Vector LangChainEmbeddings::embed_query(std::string text,
                                                             qorv_core::Json kwargs) {
  std::vector<std::string> texts;
  texts.push_back(std::move(text));
  // Goes through embed_documents, so a class that overrides the blocking form has it used here
  // too, while an override of aembed_query is not reached.
  std::vector<Vector> vectors = embed_documents(std::move(texts), std::move(kwargs));
  if (vectors.empty()) throw qorv_core::RuntimeError("The embeddings call returned no vector.");
  return std::move(vectors.front());
}

std::shared_ptr<LangChainEmbeddings> load_langchain_embeddings(
    std::string_view model_class_path, std::string_view model_name,
    const qorv_core::Kwargs& model_kwargs) {
  std::shared_ptr<LangChainModel> model =
      load_langchain_model(model_class_path, model_name, model_kwargs);
  // The cast shares ownership with `model` and gives null when the loaded object is of another
  // class.
  auto embeddings = std::dynamic_pointer_cast<LangChainEmbeddings>(model);
  if (!embeddings) {
    throw qorv_core::TypeError("The class " + std::string(model_class_path) +
                               " is not a LangChain embeddings class.");
  }
  return embeddings;
}

}  // namespace qorv_inference::utils
