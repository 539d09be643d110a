// Defines a module to interact with LangChain's Embeddings: LangChainEMInvoker embeds texts
// with any LangChain embeddings object, given or built from a registered class path.
//
//   qorv_inference::em_invoker::LangChainEMInvokerOptions options{
//       .model_class_path = "mypkg.MyEmbeddings", .model_name = "embed-1"};
//   auto invoker = std::make_shared<qorv_inference::em_invoker::LangChainEMInvoker>(options);
//   std::vector<qorv_inference::schema::EMContent> texts = {"first", "second"};
//   auto vectors = co_await invoker->invoke(std::move(texts));
//
// A built object gets "timeout" (the retry configuration's) and "max_retries" 0 over the
// caller's `model_kwargs`: retries are the invoker's alone. A given object is used unchanged.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_inference/em_invoker/em_invoker.hpp"
#include "qorv_inference/em_invoker/schema/langchain.hpp"
#include "qorv_inference/utils/langchain_embeddings.hpp"

namespace qorv_inference::em_invoker {

struct LangChainEMInvokerOptions {
  // Wins over the class path when given.
  std::shared_ptr<utils::LangChainEmbeddings> model = nullptr;
  // "<package>.<class>" of a registered embeddings class, built with model=`model_name`.
  std::optional<std::string> model_class_path = std::nullopt;
  std::optional<std::string> model_name = std::nullopt;
  std::optional<qorv_core::Json> model_kwargs = std::nullopt;
  QORV_EM_INVOKER_OPTIONS
};

class LangChainEMInvoker final : public BaseEMInvoker {
 public:
  using Options = LangChainEMInvokerOptions;

  // ValueError "Either `model` or `model_class_path` with `model_name` must be provided.";
  // the loading's errors (qorv_inference/utils/langchain.hpp) and "The model name is not
  // found in the model data." pass through.
  explicit LangChainEMInvoker(Options options);
  ~LangChainEMInvoker() override;

  std::string class_name() const override { return "LangChainEMInvoker"; }

  // aembed_documents of `model` with the texts and every hyperparameter as a keyword.
  qorv_core::Task<std::vector<qorv_inference::schema::Vector>> _invoke(
      const EMRequestContent& content, const qorv_core::Json& hyperparameters) override;

  // The embeddings object every call uses; set once.
  std::shared_ptr<utils::LangChainEmbeddings> model;

 private:
  using Built = std::pair<std::shared_ptr<utils::LangChainEmbeddings>, qorv_inference::schema::ModelId>;
  // The object comes first: the base needs the model id it gives.
  LangChainEMInvoker(Options& options, Built built);
};

}  // namespace qorv_inference::em_invoker
