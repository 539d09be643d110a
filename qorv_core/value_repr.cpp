/*
 * Builds a value's display text, cutting long JSON reprs by character count; typed objects show
 * only their type name.
 */
#include "qorv_core/value_repr.hpp"

#include "qorv_core/kwargs.hpp"
#include "qorv_core/py_repr.hpp"

namespace qorv_core {

std::string get_value_repr(const Json& value) {
  std::string text = py_repr(value);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so only lead bytes count and the cut
    // falls between characters.
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
    if (chars == VALUE_REPR_MAX_LENGTH) {
      text.resize(i);
      return text + "...";
    }
    ++chars;
  }
  return text;
}

std::string get_value_repr(const Value& value) {
  if (value.is_json()) return get_value_repr(value.json());
  return "<" + value.type_name() + " object>";
}

}  // namespace qorv_core
