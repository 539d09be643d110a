// Caller input that no request could carry, refused in the input preparation of every
// invoker family: before the span, outside the retry, so it is the caller's invalid value and
// never retried.
//
//   qorv_inference::invoker_core::check_text(text, "a message");
//   qorv_inference::invoker_core::check_json_texts(hyperparameters, "the hyperparameters");
#pragma once

#include <string_view>

#include "qorv_core/json.hpp"

namespace qorv_inference::invoker_core {

// qorv_core::ValueError "Invalid UTF-8 in <what>: a text holds bytes that are no UTF-8
// character." when `text` is not UTF-8 (the bytes themselves are never shown).
void check_text(std::string_view text, std::string_view what);
// check_text for every string of `value`, keys included.
void check_json_texts(const qorv_core::Json& value, std::string_view what);

}  // namespace qorv_inference::invoker_core
