// HuggingFaceClient: feature extraction of Hugging Face inference over the kit's JSON client,
// against an endpoint URL or a Hub model id on the inference router. At most
// `max_connections` requests are in flight at once, as the official client's connection pool
// allows: a batch sent one request per text waits for a free one.
//
//   qorv_clients::huggingface::HuggingFaceClientOptions options{
//       .model = "BAAI/bge-small-en-v1.5", .token = qorv_core::Secret("hf_token")};
//   qorv_clients::huggingface::HuggingFaceClient client(std::move(options));
//   qorv_core::Json body = {{"inputs", "a text"}};
//   qorv_core::Json answer = co_await client.feature_extraction(std::move(body));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_clients/json_client.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/task.hpp"

namespace qorv_clients::huggingface {

inline constexpr std::string_view HF_INFERENCE_URL =
    "https://router.huggingface.co/hf-inference/models";

struct HuggingFaceClientOptions {
  // A Hub model id ("owner/model" or "model"), or an http(s) endpoint URL.
  std::string model{};
  qorv_core::Secret token{};
  // An endpoint that serves `model` instead of the router (a dedicated deployment).
  std::optional<std::string> base_url{};
  // Seconds bounding each wait; none: unbounded.
  std::optional<double> timeout{};
  // Sent on every request, after the client's own (a credential header excepted).
  qorv_support::http::Headers headers{};
  // Most requests in flight at once; none: unbounded. Others wait for a free one.
  std::optional<std::size_t> max_connections = DEFAULT_MAX_CONNECTIONS;
};

// Whether `model` is a Hub model id: one or two segments of letters, digits and "-_.", none
// of them empty, "." or "..". Anything else would walk the router's URL to another path.
bool is_valid_model_id(std::string_view model);

// Every failed status is "huggingface_hub.errors.HfHubHTTPError", the response kept.
ErrorTable huggingface_error_table();

class HuggingFaceClient {
 public:
  // ValueError naming `model` when it is neither a URL nor a valid model id, or for a
  // `max_connections` of 0.
  explicit HuggingFaceClient(HuggingFaceClientOptions options);
  ~HuggingFaceClient();

  // POST the body (the text under "inputs", parameters beside it); the parsed answer.
  qorv_core::Task<qorv_core::Json> feature_extraction(qorv_core::Json body);
  // The same request; the 2xx body as received, for callers that read its numbers themselves.
  qorv_core::Task<std::string> feature_extraction_text(qorv_core::Json body);
  // A 2xx body read as feature_extraction() reads it.
  qorv_core::Json parse(const std::string& body) const { return json_->parse(body); }
  qorv_core::Task<void> close();
  // Where the requests go.
  const std::string& url() const noexcept { return url_; }

 private:
  std::string url_;
  std::string path_;
  std::unique_ptr<JsonClient> json_;
};

}  // namespace qorv_clients::huggingface
