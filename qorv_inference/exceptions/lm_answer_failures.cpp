/*
 * Turns unusable language-model answers into InvokerRuntimeError, with the evidence in the debug
 * information and the underlying failure attached as the cause. Neither function returns or checks
 * the answer itself, so callers must have found the fault first.
 */
#include "qorv_inference/exceptions/lm_answer_failures.hpp"

#include "qorv_clients/provider_error.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"

namespace qorv_inference::exceptions {

using qorv_core::Json;

void raise_unparsed_tool_arguments(std::exception_ptr cause, std::string class_name,
                                   std::string text, Json tool_calls) {
  Json debug_info = Json::object();
  debug_info["text"] = std::move(text);
  debug_info["tool_calls"] = std::move(tool_calls);
  throw InvokerRuntimeError(InvokerErrorArgs{.message = "",
                                             .class_name = std::move(class_name),
                                             .debug_info = std::move(debug_info),
                                             .error = std::move(cause)});
}

// Invalid UTF-8 in the body is replaced during serialisation; the strict default would throw there
// and hide this error.
void raise_invalid_response(std::string class_name, const Json& body,
                            std::string_view required_member, std::string_view type_name) {
  constexpr std::size_t SHOWN = 256;
  // ASCII-only text, so the cut never splits a character.
  std::string text = body.dump(-1, ' ', true, Json::error_handler_t::replace);
  // A text of exactly 256 characters stays whole; one of 300 becomes its first 256 plus "...".
  if (text.size() > SHOWN) text = text.substr(0, SHOWN) + "...";
  qorv_clients::ProviderError cause(
      std::string(type_name),
      "The response body is not a response object with `" + std::string(required_member) + "`.");
  cause.status_code = 200;
  // Copied here because the same text is moved into the debug information below.
  cause.body = text;
  Json debug_info = Json::object();
  debug_info["status_code"] = 200;
  debug_info["body"] = std::move(text);
  throw InvokerRuntimeError(InvokerErrorArgs{.message = "",
                                             .class_name = std::move(class_name),
                                             .debug_info = std::move(debug_info),
                                             .error = std::make_exception_ptr(std::move(cause))});
}

}  // namespace qorv_inference::exceptions
