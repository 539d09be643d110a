// What the OpenAI operation tests share: the OpenAI services of an invoker wired to a
// loopback server (one real wire client per client scope, as the ephemeral lifecycle has
// it, with the real Responses formatting and output mapping), and a reader of the
// multipart bodies the server received.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv_clients/openai/client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_inference/lm_invoker/openai/format.hpp"
#include "qorv_inference/lm_invoker/openai/output.hpp"
#include "qorv_inference/lm_invoker/operations/openai_operations_host.hpp"
#include "qorv_support/json/reader.hpp"
#include "tests/qorv_inference/lm_invoker/operations/test_invoker.hpp"
#include "tests/testing/client_scope.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/tls_certificate.hpp"

namespace openai_ops_testing {

using qorv_test::run;

namespace ops = qorv_inference::lm_invoker::operations;
using qorv_core::Json;
using qorv_core::Task;

class WireHost : public ops::OpenAIOperationsHost {
 public:
  explicit WireHost(std::string base_url, std::string model = "gpt-4.1-mini")
      : base_url_(std::move(base_url)), model_(std::move(model)) {}
  // Over TLS, trusting the test certificate.
  static WireHost tls(std::string base_url) {
    WireHost host(std::move(base_url));
    host.tls_ = true;
    return host;
  }

  std::string model_name() const override { return model_; }

  Task<void> with_client(ops::OpenAIClientBlock block) override {
    // A transport of this call's own: its connections belong to this call's event loop.
    std::shared_ptr<qorv_support::http::Client> http = qorv_testing::scope_transport(tls_);
    qorv_clients::openai::ClientOptions options{.api_key = qorv_core::Secret("sk-test"),
                                                .base_url = base_url_,
                                                .timeout = std::chrono::seconds(5),
                                                .http_client = http};
    qorv_clients::openai::Client client(std::move(options));
    ++scopes_opened;
    co_await qorv_testing::run_client_scope(client, std::move(http), std::move(block),
                                            scopes_closed);
  }

  // The input preparation's outcome as the invoker gives it: the leading system text as
  // "instructions", then the hyperparameters (or the defaults).
  std::pair<std::vector<qorv_inference::schema::Message>, Json> process_input(
      const qorv_inference::schema::LMInput& input, const Json& hyperparameters) override {
    if (refuse_input) throw qorv_core::ValueError("Unsupported attachment type: audio.");
    std::vector<qorv_inference::schema::Message> messages =
        qorv_inference::schema::to_messages(input);
    Json config = Json::object();
    if (!messages.empty() && messages.front().role == qorv_inference::schema::MessageRole::SYSTEM &&
        !messages.front().contents.empty() &&
        std::holds_alternative<std::string>(messages.front().contents.front())) {
      config["instructions"] = std::get<std::string>(messages.front().contents.front());
      messages.erase(messages.begin());
    }
    const Json& layer = hyperparameters.is_null() ? default_config : hyperparameters;
    for (const auto& [key, value] : layer.items()) config[key] = value;
    return {std::move(messages), std::move(config)};
  }

  Json format_messages(const std::vector<qorv_inference::schema::Message>& messages) override {
    return qorv_inference::lm_invoker::openai::format_messages(messages);
  }

  qorv_inference::schema::LMOutput process_standard_output(const Json& response) override {
    if (response.value("status", "") == "failed") {
      throw qorv_core::RuntimeError(response["error"].value("message", "failed"));
    }
    qorv_inference::schema::LMOutput output;
    const qorv_inference::lm_invoker::openai::OutputSettings settings{};
    for (const Json& item : response["output"]) {
      qorv_inference::lm_invoker::openai::process_item(item, output, settings);
    }
    (void)qorv_inference::lm_invoker::openai::process_analytics(response, output);
    return output;
  }

  Json default_config = Json::object();
  bool refuse_input = false;
  int scopes_opened = 0;
  int scopes_closed = 0;

 private:
  std::string base_url_;
  std::string model_;
  bool tls_ = false;
};

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string data;
};

inline std::optional<std::string> param(const std::string& header, const std::string& key) {
  const std::string needle = key + "=\"";
  auto at = header.find(needle);
  if (at == std::string::npos) return std::nullopt;
  at += needle.size();
  return header.substr(at, header.find('"', at) - at);
}

// The parts of a received multipart body, split at the boundary its Content-Type names.
inline std::vector<FormPart> parse_multipart(const qorv_testing::ReceivedRequest& request) {
  const std::string type(request.headers.get("Content-Type").value_or(""));
  const std::string marker = "boundary=";
  const std::string boundary = "--" + type.substr(type.find(marker) + marker.size());
  std::vector<FormPart> parts;
  const std::string& body = request.body;
  std::size_t at = body.find(boundary);
  while (at != std::string::npos) {
    at += boundary.size();
    if (body.compare(at, 2, "--") == 0) break;
    at += 2;  // CRLF after the boundary line
    const std::size_t head_end = body.find("\r\n\r\n", at);
    const std::string head = body.substr(at, head_end - at);
    const std::size_t next = body.find("\r\n" + boundary, head_end);
    FormPart part;
    part.name = param(head, "name").value_or("");
    part.filename = param(head, "filename");
    if (auto ct = head.find("Content-Type: "); ct != std::string::npos) {
      const std::size_t start = ct + 14;
      part.content_type = head.substr(start, head.find("\r\n", start) - start);
    }
    part.data = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    at = next == std::string::npos ? next : next + 2;
  }
  return parts;
}

inline const FormPart* find_part(const std::vector<FormPart>& parts, const std::string& name) {
  for (const auto& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

inline Json body_of(const qorv_testing::ReceivedRequest& request) {
  return qorv_support::json::loads(request.body);
}

// A Responses record answering with one text.
inline Json response_record(const std::string& id, const std::string& text) {
  return Json{
      {"id", id},
      {"object", "response"},
      {"created_at", 1700000000},
      {"status", "completed"},
      {"model", "gpt-4.1-mini"},
      {"output",
       Json::array({Json{{"type", "message"},
                         {"id", "msg_" + id},
                         {"role", "assistant"},
                         {"status", "completed"},
                         {"content", Json::array({Json{{"type", "output_text"},
                                                       {"text", text},
                                                       {"annotations", Json::array()}}})}}})},
      {"usage", Json{{"input_tokens", 5},
                     {"input_tokens_details", Json{{"cached_tokens", 0}}},
                     {"output_tokens", 2},
                     {"output_tokens_details", Json{{"reasoning_tokens", 0}}},
                     {"total_tokens", 7}}}};
}

}  // namespace openai_ops_testing
