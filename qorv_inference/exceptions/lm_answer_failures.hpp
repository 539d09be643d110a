// The failures of a language-model call whose answer cannot be read: tool-call arguments that
// are not JSON, and a 200 body that is not the API's response object.
//
//   qorv_core::Json tool_calls = qorv_core::Json::array();
//   qorv_inference::exceptions::raise_unparsed_tool_arguments(std::current_exception(),
//                                                             "OpenAILMInvoker", "", tool_calls);
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "qorv_core/json.hpp"

namespace qorv_inference::exceptions {

// The failure of a model call whose tool-call arguments are not JSON: the error the invoker's
// translation gives for the decode error (InvokerRuntimeError, that error as its cause), with
// the model's text and every tool call's raw arguments ({"id", "name", "arguments"} each) in
// its debug information, so nothing the call paid for is lost.
[[noreturn]] void raise_unparsed_tool_arguments(std::exception_ptr cause, std::string class_name,
                                                std::string text, qorv_core::Json tool_calls);

// The failure of a non-streamed call whose 200 body is not the response object the API always
// sends (empty, null, an array, a text, or without `required_member`): InvokerRuntimeError
// standing for `type_name` (the provider client's validation error), with the body's
// beginning in its debug information. A success with an empty answer would hide the fault,
// and no retry mends it.
[[noreturn]] void raise_invalid_response(
    std::string class_name, const qorv_core::Json& body, std::string_view required_member,
    std::string_view type_name = "openai.APIResponseValidationError");

}  // namespace qorv_inference::exceptions
