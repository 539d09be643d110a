// The LangChain embeddings interface as C++ code meets it: an embeddings class registered by
// class path (qorv_inference/utils/langchain.hpp) implements it, and the embedding bridges call
// or offer its four operations.
//
//   class MyEmbeddings : public qorv_inference::utils::LangChainEmbeddings {
//    public:
//     qorv_core::Json model_dump() const override { return {{"model", "embed-1"}}; }
//     std::string module_path() const override { return "mypkg.embeddings"; }
//     std::string class_name() const override { return "MyEmbeddings"; }
//     qorv_core::Task<std::vector<std::vector<double>>> aembed_documents(
//         std::vector<std::string> texts, qorv_core::Json kwargs) override;
//   };
//   std::vector<std::string> texts = {"first", "second"};
//   auto vectors = co_await embeddings.aembed_documents(std::move(texts), qorv_core::Json::object());
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/utils/langchain.hpp"

namespace qorv_inference::utils {

// LangChain's `Embeddings`. `kwargs` are the call's keyword arguments (a mapping).
class LangChainEmbeddings : public LangChainModel {
 public:
  using Vector = std::vector<double>;

  // One vector per text, in order.
  virtual qorv_core::Task<std::vector<Vector>> aembed_documents(std::vector<std::string> texts,
                                                                qorv_core::Json kwargs) = 0;
  // Element 0 of aembed_documents for the one text.
  virtual qorv_core::Task<Vector> aembed_query(std::string text, qorv_core::Json kwargs);
  // The blocking forms: the coroutine run to its end on a private event loop.
  virtual std::vector<Vector> embed_documents(std::vector<std::string> texts,
                                              qorv_core::Json kwargs);
  virtual Vector embed_query(std::string text, qorv_core::Json kwargs);
};

// load_langchain_model for a class that must be an embeddings class: TypeError naming the
// class when the registered class makes something else.
std::shared_ptr<LangChainEmbeddings> load_langchain_embeddings(
    std::string_view model_class_path, std::string_view model_name,
    const qorv_core::Kwargs& model_kwargs);

}  // namespace qorv_inference::utils
