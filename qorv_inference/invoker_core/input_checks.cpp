#include "qorv_inference/invoker_core/input_checks.hpp"

#include <cstdint>
#include <cstring>
#include <string>

#include "qorv_core/exceptions.hpp"
#include "qorv_support/json/utf8.hpp"

namespace qorv_inference::invoker_core {

void check_text(std::string_view text, std::string_view what) {
  // Eight bytes at a time while they are ASCII: every call checks its whole configuration,
  // tool schemas included.
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < text.size()) {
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
    for (const auto& [key, member] : value.get_ref<const qorv_core::Json::object_t&>()) {
      check_text(key, what);
      check_json_texts(member, what);
    }
  } else if (value.is_array()) {
    for (const auto& member : value.get_ref<const qorv_core::Json::array_t&>()) {
      check_json_texts(member, what);
    }
  }
}

}  // namespace qorv_inference::invoker_core
