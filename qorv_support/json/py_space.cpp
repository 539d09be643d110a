#include "qorv_support/json/py_space.hpp"

#include "qorv_support/json/utf8.hpp"

namespace qorv_support::json {

bool py_isspace(char32_t cp) noexcept {
  // Python counts the separators 0x1c-0x1f and NEL as white space besides Unicode's Zs and
  // the usual controls.
  switch (cp) {
    case 0x09:
    case 0x0a:
    case 0x0b:
    case 0x0c:
    case 0x0d:
    case 0x1c:
    case 0x1d:
    case 0x1e:
    case 0x1f:
    case 0x20:
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200a;
  }
}

bool py_is_blank(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const long cp = detail::decode_utf8(text, i);
    if (cp < 0 || !py_isspace(static_cast<char32_t>(cp))) return false;
  }
  return true;
}

}  // namespace qorv_support::json
