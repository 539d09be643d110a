#include "qorv_clients/provider_error.hpp"

#include <array>
#include <string_view>

#include "qorv_clients/grpc_status.hpp"
#include "qorv_core/json_text.hpp"
#include "qorv_support/net/url.hpp"

namespace qorv_clients {

using qorv_core::Json;
using qorv_support::http::ErrorKind;

ProviderError::ProviderError(std::string type_name, std::string message)
    : qorv_core::Exception(std::move(message)), type_name_(std::move(type_name)) {}

std::string ProviderError::class_name() const {
  auto dot = type_name_.rfind('.');
  return dot == std::string::npos ? type_name_ : type_name_.substr(dot + 1);
}

Json ProviderError::attributes() const {
  Json out = Json::object();
  if (code) out["code"] = *code;
  if (status_code) out["status_code"] = *status_code;
  if (status) out["status"] = *status;
  if (body) out["body"] = *body;
  if (error_code) out["error_code"] = *error_code;
  if (response) {
    Json headers = Json::array();
    for (const auto& [k, v] : response->headers) headers.push_back(Json::array({k, v}));
    out["response"] = {{"status_code", response->status_code}, {"headers", std::move(headers)}};
  }
  if (grpc_code) out["grpc_code"] = *grpc_code;
  return out;
}

std::string grpc_status_text(int code) {
  static constexpr std::array<std::string_view, 17> NAMES = {"OK",
                                                             "CANCELLED",
                                                             "UNKNOWN",
                                                             "INVALID_ARGUMENT",
                                                             "DEADLINE_EXCEEDED",
                                                             "NOT_FOUND",
                                                             "ALREADY_EXISTS",
                                                             "PERMISSION_DENIED",
                                                             "RESOURCE_EXHAUSTED",
                                                             "FAILED_PRECONDITION",
                                                             "ABORTED",
                                                             "OUT_OF_RANGE",
                                                             "UNIMPLEMENTED",
                                                             "INTERNAL",
                                                             "UNAVAILABLE",
                                                             "DATA_LOSS",
                                                             "UNAUTHENTICATED"};
  if (code >= 0 && code < static_cast<int>(NAMES.size())) {
    return "StatusCode." + std::string(NAMES[static_cast<std::size_t>(code)]);
  }
  return std::to_string(code);
}

std::string transport_type_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::CLIENT_CLOSED:
      // What the Python client raises when used after close.
      return "builtins.RuntimeError";
    case ErrorKind::RESPONSE_TOO_LARGE:
      return "qorv_support.http.ResponseTooLarge";
    default:
      return "httpx." + std::string(qorv_support::http::kind_name(kind));
  }
}

ProviderError transport_error(const qorv_support::http::Error& error) {
  return ProviderError(transport_type_name(error.kind()), error.what());
}

void throw_transport_error(const qorv_support::http::Error& error) {
  throw transport_error(error);
}

std::optional<std::string> provider_message(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  auto text_at = [&](const Json& obj, const char* key) -> std::optional<std::string> {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
    return std::nullopt;
  };
  if (auto err = body.find("error"); err != body.end() && err->is_object()) {
    if (auto m = text_at(*err, "message")) return m;
  }
  for (const char* key : {"message", "error", "detail", "error_description"}) {
    if (auto m = text_at(body, key)) return m;
  }
  return std::nullopt;
}

ProviderError status_error(std::string type_name, const qorv_support::http::Response& response,
                           std::optional<std::string> message) {
  std::optional<Json> body;
  if (!response.body.empty()) {
    // The bounded reader rest::read_json wraps, without standing on the REST client above.
    Json parsed = qorv_core::json_parse_or_discarded(response.body);
    body = parsed.is_discarded() ? Json(response.body) : std::move(parsed);
  }
  if (!message && body) message = provider_message(*body);
  if (!message && body && body->is_string()) message = body->get<std::string>();
  if (!message) message = "HTTP " + std::to_string(response.status);
  ProviderError e(std::move(type_name), std::move(*message));
  e.status_code = response.status;
  e.response = ProviderResponse{response.status, response.headers};
  e.body = std::move(body);
  return e;
}

ProviderError http_status_error(const qorv_support::http::Response& response) {
  int s = response.status;
  const char* kind = s >= 100 && s < 200   ? "Informational response"
                     : s >= 300 && s < 400 ? "Redirect response"
                     : s >= 400 && s < 500 ? "Client error"
                     : s >= 500 && s < 600 ? "Server error"
                                           : "Invalid status code";
  std::string where;
  try {
    auto ep = qorv_support::net::parse_endpoint(response.url);
    ep.target = ep.target.substr(0, ep.target.find('?'));
    where = ep.url();
  } catch (const qorv_support::net::UrlError&) {
    where = "(invalid URL)";
  }
  std::string status_text = std::to_string(s);
  if (!response.reason.empty()) status_text += " " + response.reason;
  ProviderError e =
      status_error("httpx.HTTPStatusError", response,
                   std::string(kind) + " '" + status_text + "' for url '" + where + "'");
  return e;
}

}  // namespace qorv_clients
