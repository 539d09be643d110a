#include "qorv_inference/invoker_core/input_checks.hpp"

#include <string>

#include "qorv_core/exceptions.hpp"
#include "qorv_support/json/utf8.hpp"

namespace qorv_inference::invoker_core {

void check_text(std::string_view text, std::string_view what) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    if (qorv_support::json::detail::decode_utf8(text, i) < 0) {
      throw qorv_core::ValueError("Invalid UTF-8 in " + std::string(what) +
                                  ": a text holds bytes that are no UTF-8 character.");
    }
  }
}

void check_json_texts(const qorv_core::Json& value, std::string_view what) {
  if (value.is_string()) {
    check_text(value.get_ref<const std::string&>(), what);
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      check_text(key, what);
      check_json_texts(member, what);
    }
  } else if (value.is_array()) {
    for (const auto& member : value) check_json_texts(member, what);
  }
}

}  // namespace qorv_inference::invoker_core
