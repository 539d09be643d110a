// Fuzz entry for the Server-Sent Events parser: it must never crash, and the events must not
// depend on where the input is split. The first input byte chooses the chunk sizes.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "qorv_support/sse/parser.hpp"

namespace qorv_fuzz {

inline int sse_one_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 17 + 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  qorv_support::sse::ParserOptions options{.max_event_bytes = 4096};
  qorv_support::sse::Parser whole(options), pieces(options);
  std::vector<qorv_support::sse::Event> a, b;
  bool whole_too_large = false, pieces_too_large = false;
  try {
    whole.feed(input, a);
  } catch (const qorv_support::sse::EventTooLarge&) {
    whole_too_large = true;
  }
  try {
    for (std::size_t i = 0; i < input.size(); i += step) pieces.feed(input.substr(i, step), b);
  } catch (const qorv_support::sse::EventTooLarge&) {
    pieces_too_large = true;
  }
  // The size check runs per line or chunk, so once the limit is hit the two may stop apart.
  if (!whole_too_large && !pieces_too_large &&
      (a != b || whole.incomplete() != pieces.incomplete() ||
       whole.last_event_id() != pieces.last_event_id()))
    __builtin_trap();
  return 0;
}

}  // namespace qorv_fuzz

#ifndef QORV_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qorv_fuzz::sse_one_input(data, size);
}
#endif
