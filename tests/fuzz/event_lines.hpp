// How the stream fuzz entries read an input: one event payload a line, lines that are not
// JSON passed over.
#pragma once

#include <cstddef>
#include <string_view>

#include "qorv_core/json_text.hpp"

namespace qorv_fuzz {

// Calls `feed(event)` with each line of `input` that parses as JSON, in order.
template <typename F>
void for_each_event_line(std::string_view input, F&& feed) {
  std::size_t at = 0;
  while (at <= input.size()) {
    std::size_t end = input.find('\n', at);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(at, end - at);
    at = end + 1;
    qorv_core::Json event = qorv_core::json_parse_or_discarded(line);
    if (event.is_discarded()) continue;
    feed(event);
  }
}

}  // namespace qorv_fuzz
