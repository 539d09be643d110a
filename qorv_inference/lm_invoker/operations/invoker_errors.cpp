/*
 * Composes the message and debug data of an invoker error at construction, renders them as
 * readable text on request, and finds such an error behind an exception_ptr.
 */
#include "qorv_inference/lm_invoker/operations/invoker_errors.hpp"

namespace qorv_inference::lm_invoker::operations::errors {

BaseInvokerError::BaseInvokerError(std::string_view default_message, InvokerErrorArgs args)
    : qorv_core::BaseError(
          "", args.debug_info.is_object() ? args.debug_info : qorv_core::Json::object()),
      invoker_class_name_(args.class_name.value_or("")),
      error_(args.error) {
  std::string message = args.message.empty() ? std::string(default_message) : args.message;
  if (!invoker_class_name_.empty()) message = "[" + invoker_class_name_ + "] " + message;
  set_message(std::move(message));
  // A class_name the caller put in the debug info wins; otherwise the key is added, even with an
  // empty name.
  if (!debug_info().contains("class_name")) debug_info()["class_name"] = invoker_class_name_;
}

std::string BaseInvokerError::verbose() const {
  std::string out = class_name() + ": " + message();
  const auto& info = debug_info();
  if (!info.is_object() || info.empty()) return out;
  out += "\nDebug Info:\n";
  bool first = true;
  for (const auto& [key, value] : info.items()) {
    if (!first) out += "\n";
    first = false;
    std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    std::string indented;
    for (char c : text) {
      indented += c;
      // Continuation lines are indented under their key: "a\nb" for k prints as "  k: a" and then
      // "    b".
      if (c == '\n') indented += "    ";
    }
    out += "  " + key + ": " + indented;
  }
  return out;
}

const BaseInvokerError* as_invoker_error(const std::exception_ptr& error) {
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const BaseInvokerError& e) {
    // The pointer refers to the exception object, so the caller must keep an exception_ptr to it
    // while using the result.
    return &e;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace qorv_inference::lm_invoker::operations::errors
