// Fuzz entry for the number-list reader of embedding answers, against the JSON library as the
// oracle: whatever the library reads as an array of finite numbers, the reader reads to the
// same doubles; whatever the reader accepts, the library reads the same way. The first input
// byte chooses whether the text starts at 0 or after some leading whitespace.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_support/json/number_list.hpp"

namespace qorv_fuzz {

inline bool finite_number_array(const qorv_core::Json& value, std::vector<double>& numbers) {
  if (!value.is_array()) return false;
  for (const auto& item : value) {
    if (!item.is_number()) return false;
    const double d = item.get<double>();
    if (!std::isfinite(d)) return false;
    numbers.push_back(d);
  }
  return true;
}

inline int number_list_one_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text = std::string(data[0] % 3, ' ') +
                           std::string(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<double> read = {42.0};  // what was there before must stay
  std::size_t pos = 0;
  const bool ok = qorv_support::json::read_number_list(text, pos, read);
  if (!ok && (pos != 0 || read.size() != 1)) __builtin_trap();
  if (read.empty() || read.front() != 42.0) __builtin_trap();
  read.erase(read.begin());

  if (ok) {
    // What it consumed is an array of numbers the library reads to the same values.
    if (pos > text.size()) __builtin_trap();
    qorv_core::Json oracle = qorv_core::Json::parse(text.substr(0, pos), nullptr, false);
    std::vector<double> expected;
    if (oracle.is_discarded() || !finite_number_array(oracle, expected) || expected != read) {
      __builtin_trap();
    }
  }
  // A whole text the library reads as an array of finite numbers is one the reader reads.
  // The library takes a NUL byte for the end of its input, so such a text is no oracle.
  if (text.find('\0') != std::string::npos) return 0;
  qorv_core::Json whole = qorv_core::Json::parse(text, nullptr, false);
  std::vector<double> expected;
  if (!whole.is_discarded() && finite_number_array(whole, expected)) {
    if (!ok || expected != read) __builtin_trap();
    for (std::size_t i = pos; i < text.size(); ++i) {
      if (!qorv_support::json::json_space(text[i])) __builtin_trap();
    }
  }
  return 0;
}

}  // namespace qorv_fuzz

#ifndef QORV_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qorv_fuzz::number_list_one_input(data, size);
}
#endif
