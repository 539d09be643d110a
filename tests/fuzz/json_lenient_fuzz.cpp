// Fuzz entry for the lenient JSON reader: it must never crash or hang, must refuse only with
// ParseError, and must read every text the strict reader accepts to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qorv_support/json/reader.hpp"
#include "qorv_support/json/repair.hpp"

namespace qorv_fuzz {

inline int json_lenient_one_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  qorv_support::json::Json strict;
  bool strict_ok = false;
  try {
    strict = qorv_support::json::loads(input);
    strict_ok = true;
  } catch (const qorv_support::json::ParseError&) {
  }
  try {
    const auto lenient = qorv_support::json::loads_lenient(input);
    // NaN never equals itself, so compare the text forms.
    if (strict_ok && lenient.dump() != strict.dump()) __builtin_trap();
  } catch (const qorv_support::json::ParseError&) {
    if (strict_ok) __builtin_trap();
  }
  return 0;
}

}  // namespace qorv_fuzz

#ifndef QORV_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qorv_fuzz::json_lenient_one_input(data, size);
}
#endif
