// EMInvokerEmbeddings: any embedding invoker of the SDK offered as a LangChain embeddings
// object, so code written against that interface embeds through it.
//
//   std::shared_ptr<qorv_inference::em_invoker::BaseEMInvoker> invoker = make_invoker();
//   qorv_inference::em_invoker::langchain::EMInvokerEmbeddings embeddings(
//       qorv_inference::em_invoker::langchain::EMInvokerEmbeddingsOptions{
//           .em_invoker = invoker, .use_url = true});
//   std::vector<std::string> texts = {"a cat", "https://example.com/cat.png"};
//   auto vectors = co_await embeddings.aembed_documents(std::move(texts), qorv_core::Json::object());
//
// Each operation makes exactly one `invoke` of the wrapped invoker with every text of the
// call. The adapter never releases the invoker: its owner does.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/em_invoker/em_invoker.hpp"
#include "qorv_inference/schema/attachment/url_fetch.hpp"
#include "qorv_inference/schema/content_alias.hpp"
#include "qorv_inference/utils/langchain_embeddings.hpp"

namespace qorv_inference::em_invoker::langchain {

struct EMInvokerEmbeddingsOptions {
  // Required; the very invoker given, never copied.
  std::shared_ptr<BaseEMInvoker> em_invoker = nullptr;
  // A text that is base64 image, audio or video data becomes an Attachment.
  bool use_base64 = false;
  // A text that passes the URL check becomes a URL attachment (its MIME type probed).
  bool use_url = false;
  // The URL policy of the URL step: the check applied to the text and to every redirect hop
  // of the probe (default qorv_core::is_valid_url: no private or local address).
  qorv_inference::schema::attachment::UrlFetchOptions url_options{};
};

class EMInvokerEmbeddings : public utils::LangChainEmbeddings {
 public:
  using Options = EMInvokerEmbeddingsOptions;

  // ValueError when `em_invoker` is missing.
  explicit EMInvokerEmbeddings(Options options);

  qorv_core::Json model_dump() const override;
  std::string module_path() const override;
  std::string class_name() const override { return "EMInvokerEmbeddings"; }

  // `kwargs` reach `invoke` unchanged: "hyperparameters" and "trace_attributes"; any other
  // name is a TypeError there, before anything is sent.
  qorv_core::Task<std::vector<Vector>> aembed_documents(std::vector<std::string> texts,
                                                        qorv_core::Json kwargs) override;
  qorv_core::Task<Vector> aembed_query(std::string text, qorv_core::Json kwargs) override;
  std::vector<Vector> embed_documents(std::vector<std::string> texts,
                                      qorv_core::Json kwargs) override;
  Vector embed_query(std::string text, qorv_core::Json kwargs) override;

  // The texts as the invoker's contents, in order. A URL whose attachment cannot be built
  // stays text, with one info line naming it redacted; cancellation passes through.
  qorv_core::Task<std::vector<qorv_inference::schema::EMContent>> _prepare_inputs(
      std::vector<std::string> texts) const;
  // For inputs that arrive as data: ValueError "Expected a single string input, but got
  // <type>." / "Expected a list of strings, but got <type>." / "All elements in the input
  // list must be strings. Invalid types found: <types>.".
  static void _validate_string_input(const qorv_core::Json& value);
  static void _validate_list_input(const qorv_core::Json& value);

  const std::shared_ptr<BaseEMInvoker>& em_invoker() const noexcept { return options_.em_invoker; }
  bool use_base64() const noexcept { return options_.use_base64; }
  bool use_url() const noexcept { return options_.use_url; }

 private:
  qorv_core::Task<std::vector<Vector>> call_invoke(
      std::vector<qorv_inference::schema::EMContent> contents, qorv_core::Json kwargs) const;

  // Named after the instance's class: a subclass that names itself logs under its name.
  qorv_core::Logger _logger() const;

  Options options_;
};

}  // namespace qorv_inference::em_invoker::langchain
