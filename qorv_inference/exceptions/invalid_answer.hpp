// The invalid-response error of a 2xx answer that is not the API's shape, for the invoker
// families that read answers outside the language-model ones (embeddings, decisions).
//
//   if (!body.contains("data")) {
//     throw qorv_inference::exceptions::invalid_answer("openai.APIResponseValidationError",
//                                                      "The response holds no \"data\" list.", body);
//   }
//   // Where the pipeline ends an attempt's failure:
//   failure = qorv_inference::exceptions::as_invalid_answer(failure, class_name());
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <utility>

#include "qorv_clients/provider_error.hpp"
#include "qorv_core/json.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"

namespace qorv_inference::exceptions {

namespace invalid_answer_detail {

inline constexpr std::size_t SHOWN = 256;

// A text cut to SHOWN bytes, never inside a UTF-8 character.
inline std::string cut(std::string text) {
  if (text.size() <= SHOWN) return text;
  std::size_t end = SHOWN;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "...";
}

// The raw cause of `error` when it is a provider error of a 2xx status; `held` keeps it alive.
inline const qorv_clients::ProviderError* two_xx_cause(const std::exception_ptr& error,
                                                       std::exception_ptr& held) {
  held = error;
  if (const BaseInvokerError* invoker = as_invoker_error(error)) {
    if (dynamic_cast<const InvokerRuntimeError*>(invoker) != nullptr) return nullptr;
    held = invoker->error();
  }
  if (!held) return nullptr;
  try {
    std::rethrow_exception(held);
  } catch (const qorv_clients::ProviderError& e) {
    if (e.status_code && *e.status_code >= 200 && *e.status_code < 300) return &e;
  } catch (...) {
  }
  return nullptr;
}

}  // namespace invalid_answer_detail

// The raw error of a 2xx answer that is not the API's shape: the provider client's
// invalid-response error `type_name`, status 200, saying `what`, with the body's first 256
// characters (of its JSON text). No retry sends the request again: the same request gets the
// same answer.
inline qorv_clients::ProviderError invalid_answer(std::string type_name, std::string what,
                                                  const qorv_core::Json& body) {
  qorv_clients::ProviderError e(std::move(type_name), std::move(what));
  e.status_code = 200;
  // ASCII-only text, so the cut never splits a character.
  e.body = invalid_answer_detail::cut(
      body.dump(-1, ' ', true, qorv_core::Json::error_handler_t::replace));
  return e;
}

// The same for a body kept as the text received (its beginning is shown as it is).
inline qorv_clients::ProviderError invalid_answer_text(std::string type_name, std::string what,
                                                       std::string text) {
  qorv_clients::ProviderError e(std::move(type_name), std::move(what));
  e.status_code = 200;
  e.body = invalid_answer_detail::cut(std::move(text));
  return e;
}

// When `failure` stands for a 2xx answer (its raw cause, or itself, a provider error of a 2xx
// status, and it is no InvokerRuntimeError yet): InvokerRuntimeError of `class_name` with
// that cause (what was wrong is its message), its status and the body's first 256 characters
// in the debug information. Otherwise `failure` unchanged.
inline std::exception_ptr as_invalid_answer(std::exception_ptr failure,
                                            const std::string& class_name) {
  std::exception_ptr cause;
  const qorv_clients::ProviderError* raw = invalid_answer_detail::two_xx_cause(failure, cause);
  if (raw == nullptr) return failure;
  qorv_core::Json debug_info = qorv_core::empty_json_object();
  debug_info["status_code"] = *raw->status_code;
  std::string shown;
  if (raw->body) {
    shown = raw->body->is_string() ? invalid_answer_detail::cut(raw->body->get<std::string>())
                                   : invalid_answer_detail::cut(raw->body->dump(
                                         -1, ' ', true, qorv_core::Json::error_handler_t::replace));
  }
  debug_info["body"] = std::move(shown);
  return std::make_exception_ptr(
      InvokerRuntimeError(InvokerErrorArgs{.message = "",
                                           .class_name = class_name,
                                           .debug_info = std::move(debug_info),
                                           .error = std::move(cause)}));
}

}  // namespace qorv_inference::exceptions
