#include "qorv_inference/em_invoker/langchain/em_invoker_embeddings.hpp"

#include <exception>
#include <set>
#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/url.hpp"
#include "qorv_core/worker_pool.hpp"
#include "qorv_inference/schema/_helper.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/schema/attachment/url_attachment.hpp"
#include "qorv_inference/utils/io_utils.hpp"

namespace qorv_inference::em_invoker::langchain {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::EMContent;
namespace attachment = qorv_inference::schema::attachment;

EMInvokerEmbeddings::EMInvokerEmbeddings(Options options)
    : options_(std::move(options)) {
  if (!options_.em_invoker) {
    throw qorv_core::ValueError("EMInvokerEmbeddings needs an `em_invoker`.");
  }
}

qorv_core::Logger EMInvokerEmbeddings::_logger() const {
  return qorv_core::LoggerManager().get_logger(class_name());
}

Json EMInvokerEmbeddings::model_dump() const {
  return Json{{"model", options_.em_invoker->model_id()},
              {"use_base64", options_.use_base64},
              {"use_url", options_.use_url}};
}

std::string EMInvokerEmbeddings::module_path() const {
  return "qorv_inference.em_invoker.langchain.em_invoker_embeddings";
}

void EMInvokerEmbeddings::_validate_string_input(const Json& value) {
  if (value.is_string()) return;
  throw qorv_core::ValueError("Expected a single string input, but got " +
                              qorv_core::json_type_name(value) + ".");
}

void EMInvokerEmbeddings::_validate_list_input(const Json& value) {
  if (!value.is_array()) {
    throw qorv_core::ValueError("Expected a list of strings, but got " +
                                qorv_core::json_type_name(value) + ".");
  }
  // Each offending type once, in the order first met.
  std::vector<std::string> invalid;
  for (const Json& item : value) {
    if (item.is_string()) continue;
    std::string name = qorv_core::json_type_name(item);
    bool seen = false;
    for (const auto& n : invalid) seen = seen || n == name;
    if (!seen) invalid.push_back(std::move(name));
  }
  if (invalid.empty()) return;
  std::string names;
  for (const auto& n : invalid) names += (names.empty() ? "" : ", ") + n;
  throw qorv_core::ValueError(
      "All elements in the input list must be strings. Invalid types found: " + names + ".");
}

Task<std::vector<EMContent>> EMInvokerEmbeddings::_prepare_inputs(
    std::vector<std::string> texts) const {
  std::vector<EMContent> out;
  out.reserve(texts.size());
  if (!options_.use_base64 && !options_.use_url) {
    for (auto& text : texts) out.emplace_back(std::move(text));
    co_return out;
  }
  for (auto& text : texts) {
    if (options_.use_url && attachment::detail::url_allowed(options_.url_options, text)) {
      // A URL that passed the check is never tried as base64, even when its probe failed.
      std::optional<attachment::URLAttachment> built;
      std::string failure;
      try {
        built.emplace(co_await attachment::URLAttachment::aio().create(
            text, std::nullopt, std::nullopt, std::nullopt, std::nullopt, options_.url_options));
      } catch (const qorv_core::CancelledError&) {
        throw;
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (built) {
        out.emplace_back(
            qorv_inference::schema::AttachmentPtr(std::make_shared<attachment::URLAttachment>(
                std::move(*built))));
      } else {
        _logger().info("%s", "Failed to convert `" + qorv_inference::schema::redact_url(text) +
                               "` to URLAttachment. Convert to plain text. Error: " + failure);
        out.emplace_back(std::move(text));
      }
      continue;
    }
    if (options_.use_base64) {
      auto decoded = utils::base64_to_bytes(text, utils::DEFAULT_BASE64_ALLOWED_MIMETYPES);
      if (auto* bytes = std::get_if<utils::DecodedBytes>(&decoded)) {
        out.emplace_back(qorv_inference::schema::AttachmentPtr(
            std::make_shared<attachment::Attachment>(
                attachment::Attachment::from_bytes(std::move(bytes->data)))));
        continue;
      }
    }
    out.emplace_back(std::move(text));
  }
  co_return out;
}

Task<std::vector<EMInvokerEmbeddings::Vector>> EMInvokerEmbeddings::call_invoke(
    std::vector<EMContent> contents, Json kwargs) const {
  std::optional<Json> hyperparameters;
  std::optional<Json> trace_attributes;
  if (!kwargs.is_null()) {
    if (!kwargs.is_object()) {
      throw qorv_core::TypeError("The keyword arguments must be a mapping, not " +
                                 qorv_core::json_type_name(kwargs));
    }
    for (auto it = kwargs.begin(); it != kwargs.end(); ++it) {
      if (it.key() == "hyperparameters") {
        if (!it->is_null()) hyperparameters = *it;
      } else if (it.key() == "trace_attributes") {
        if (!it->is_null()) trace_attributes = *it;
      } else {
        throw qorv_core::TypeError("invoke() got an unexpected keyword argument '" + it.key() +
                                   "'");
      }
    }
  }
  std::shared_ptr<BaseEMInvoker> invoker = options_.em_invoker;
  co_return co_await invoker->invoke(std::move(contents), std::move(hyperparameters),
                                     std::move(trace_attributes));
}

Task<std::vector<EMInvokerEmbeddings::Vector>> EMInvokerEmbeddings::aembed_documents(
    std::vector<std::string> texts, Json kwargs) {
  std::vector<EMContent> contents = co_await _prepare_inputs(std::move(texts));
  co_return co_await call_invoke(std::move(contents), std::move(kwargs));
}

Task<EMInvokerEmbeddings::Vector> EMInvokerEmbeddings::aembed_query(std::string text,
                                                                    Json kwargs) {
  std::vector<std::string> texts;
  texts.push_back(std::move(text));
  std::vector<Vector> vectors = co_await aembed_documents(std::move(texts), std::move(kwargs));
  co_return std::move(vectors.at(0));
}

std::vector<EMInvokerEmbeddings::Vector> EMInvokerEmbeddings::embed_documents(
    std::vector<std::string> texts, Json kwargs) {
  // Not through aembed_documents: the blocking form bridges into `invoke` itself.
  auto run = qorv_core::syncify([this](std::vector<std::string> t, Json k) -> Task<std::vector<Vector>> {
    std::vector<EMContent> contents = co_await _prepare_inputs(std::move(t));
    co_return co_await call_invoke(std::move(contents), std::move(k));
  });
  return run(std::move(texts), std::move(kwargs));
}

EMInvokerEmbeddings::Vector EMInvokerEmbeddings::embed_query(std::string text, Json kwargs) {
  std::vector<std::string> texts;
  texts.push_back(std::move(text));
  std::vector<Vector> vectors = embed_documents(std::move(texts), std::move(kwargs));
  return std::move(vectors.at(0));
}

}  // namespace qorv_inference::em_invoker::langchain
