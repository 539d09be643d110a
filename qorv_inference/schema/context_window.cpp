/*
 * Converts a pair of optional token limits to and from JSON. Reading checks both fields' types
 * first and their ranges second, and assigns the target only at the end, so a throw leaves the
 * caller's object as it was. Writing does no range check.
 */
#include "qorv_inference/schema/context_window.hpp"

#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"

namespace qorv_inference::schema {
namespace {

void check(const char* field, const std::optional<std::int64_t>& v) {
  // An absent limit passes and so does 0; -1 throws.
  if (v && *v < 0) {
    throw qorv_core::ValueError(std::string("ContextWindow.") + field +
                                ": Input should be greater than or equal to 0, got " +
                                std::to_string(*v));
  }
}

std::optional<std::int64_t> read(const qorv_core::Json& j, const char* field) {
  auto it = j.find(field);
  // A missing key and an explicit null give the same empty limit.
  if (it == j.end() || it->is_null()) return std::nullopt;
  // Tested before the conversion, so 4096.0 or true is an error instead of being turned into an
  // integer.
  if (!it->is_number_integer()) {
    throw qorv_core::ValueError(std::string("ContextWindow.") + field +
                                ": Input should be a valid integer, got " +
                                qorv_core::py_repr(*it));
  }
  return it->get<std::int64_t>();
}

}  // namespace

void ContextWindow::validate() const {
  check("max_input_tokens", max_input_tokens);
  check("max_output_tokens", max_output_tokens);
}

void to_json(qorv_core::Json& j, const ContextWindow& v) {
  j = qorv_core::Json::object();
  j["max_input_tokens"] = v.max_input_tokens;
  j["max_output_tokens"] = v.max_output_tokens;
}

void from_json(const qorv_core::Json& j, ContextWindow& v) {
  if (!j.is_object()) {
    throw qorv_core::TypeError("ContextWindow must be built from a mapping, got " +
                               qorv_core::py_repr(j));
  }
  // Braced initializers run left to right, so if both fields have a wrong type the error names
  // max_input_tokens.
  ContextWindow out{read(j, "max_input_tokens"), read(j, "max_output_tokens")};
  out.validate();
  v = out;
}

}  // namespace qorv_inference::schema
