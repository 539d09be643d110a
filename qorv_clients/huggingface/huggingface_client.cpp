#include "qorv_clients/huggingface/huggingface_client.hpp"

#include <chrono>
#include <cmath>

#include "qorv_clients/client_options.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_core/timeout_units.hpp"

namespace qorv_clients::huggingface {

bool is_valid_model_id(std::string_view model) {
  std::size_t segments = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = model.find('/', start);
    const std::string_view segment = model.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (char c : segment) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
      if (!ok) return false;
    }
    if (++segments > 2) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

ErrorTable huggingface_error_table() {
  ErrorTable table;
  table.status_type_name = [](int) { return std::string("huggingface_hub.errors.HfHubHTTPError"); };
  return table;
}

HuggingFaceClient::HuggingFaceClient(HuggingFaceClientOptions options) {
  const bool is_url =
      options.model.rfind("https://", 0) == 0 || options.model.rfind("http://", 0) == 0;
  if (options.base_url) {
    url_ = *options.base_url;
  } else if (is_url) {
    url_ = options.model;
  } else {
    if (!is_valid_model_id(options.model)) {
      throw qorv_core::ValueError(
          "Invalid Hugging Face model id: " + qorv_core::py_repr(std::string_view(options.model)) +
          ". Expected 'owner/model' or 'model', each part made of "
          "letters, digits, '-', '_' and '.'.");
    }
    url_ = std::string(HF_INFERENCE_URL);
    path_ = "/" + options.model + "/pipeline/feature-extraction";
  }
  check_client_texts(options.token, url_, {}, options.headers);
  JsonClientOptions json;
  json.base_url = url_;
  if (options.timeout) {
    json.timeout = qorv_core::timeout_in<std::chrono::milliseconds>(*options.timeout);
  }
  json.headers.set("Content-Type", "application/json");
  json.headers.set("Accept", "application/json");
  for (const auto& [name, value] : options.headers) json.headers.set(name, value);
  json.credentials.push_back(
      {.header = "Authorization", .secret = std::move(options.token), .prefix = "Bearer "});
  json.errors = huggingface_error_table();
  json.max_connections = options.max_connections;
  json_ = std::make_unique<JsonClient>(std::move(json));
  url_ += path_;
}

HuggingFaceClient::~HuggingFaceClient() = default;

qorv_core::Task<qorv_core::Json> HuggingFaceClient::feature_extraction(qorv_core::Json body) {
  co_return co_await json_->post(path_, std::move(body));
}

qorv_core::Task<std::string> HuggingFaceClient::feature_extraction_text(qorv_core::Json body) {
  co_return co_await json_->post_text(path_, std::move(body));
}

qorv_core::Task<void> HuggingFaceClient::close() {
  co_await json_->close();
}

}  // namespace qorv_clients::huggingface
