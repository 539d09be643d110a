/*
 * Walks UTF-8 text once, sizing each character by its lead byte and falling back to one byte when
 * a continuation byte is missing.
 */
#include "qorv_core/code_points.hpp"

namespace qorv_core {

std::vector<std::size_t> code_point_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  starts.reserve(text.size() + 1);
  std::size_t i = 0;
  while (i < text.size()) {
    starts.push_back(i);
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    }
    i += len;
  }
  // The closing offset is added even for empty text, which gives {0}.
  starts.push_back(text.size());
  return starts;
}

}  // namespace qorv_core
