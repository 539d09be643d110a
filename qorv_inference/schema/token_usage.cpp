/*
 * Builds, checks, adds and converts token counts with their optional breakdowns. The rule behind
 * all of it is that no count is negative and that a breakdown, when present, sums exactly to its
 * total. Usage derived from raw counts, read from JSON or produced by addition passes through
 * these checks before it is handed out, and a violation raises ValueError. The structs are plain
 * data, so a hand-filled one is unchecked until validate() is called or it takes part in a
 * TokenUsage addition.
 */
#include "qorv_inference/schema/token_usage.hpp"

#include <limits>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/schema/_record.hpp"

namespace qorv_inference::schema {

using qorv_core::Json;

namespace {

// Sums of counts are checked in a wider type so they cannot wrap.
__extension__ using Wide = __int128;

// Appends to the shared text instead of throwing, so that several negative counts end up in one
// message, separated by "; ". A count of 0 passes.
void require_non_negative(std::string& errors, std::string_view type_name, const char* field,
                          std::int64_t value) {
  if (value >= 0) return;
  if (!errors.empty()) errors += "; ";
  errors += std::string(type_name) + "." + field +
            ": Input should be greater than or equal to 0, got " + std::to_string(value);
}

// Call this after the last require_non_negative of a group; an empty text means that nothing
// failed.
void raise_if(const std::string& errors) {
  if (!errors.empty()) throw qorv_core::ValueError(errors);
}

// Counts are 64-bit; a sum past the range is refused rather than wrapped.
std::int64_t add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // The builtin returns true when the exact sum does not fit in 64 bits, and this avoids signed
  // overflow, which is undefined behaviour in C++. It also catches sums below the minimum.
  if (__builtin_add_overflow(a, b, &out)) {
    throw qorv_core::ValueError("Token count overflow: " + std::to_string(a) + " + " +
                                std::to_string(b));
  }
  return out;
}

detail::Printout input_fields(const InputTokenDetails& v) {
  detail::Printout p;
  p.add("cache_write_tokens", std::to_string(v.cache_write_tokens));
  p.add("cached_tokens", std::to_string(v.cached_tokens));
  p.add("uncached_tokens", std::to_string(v.uncached_tokens));
  return p;
}

detail::Printout output_fields(const OutputTokenDetails& v) {
  detail::Printout p;
  p.add("thinking_tokens", std::to_string(v.thinking_tokens));
  p.add("response_tokens", std::to_string(v.response_tokens));
  return p;
}

}  // namespace

void InputTokenDetails::validate() const {
  std::string errors;
  require_non_negative(errors, "InputTokenDetails", "cache_write_tokens", cache_write_tokens);
  require_non_negative(errors, "InputTokenDetails", "cached_tokens", cached_tokens);
  require_non_negative(errors, "InputTokenDetails", "uncached_tokens", uncached_tokens);
  raise_if(errors);
}
std::string InputTokenDetails::repr() const {
  return input_fields(*this).repr("InputTokenDetails");
}
std::string InputTokenDetails::str() const {
  return input_fields(*this).str();
}

void OutputTokenDetails::validate() const {
  std::string errors;
  require_non_negative(errors, "OutputTokenDetails", "thinking_tokens", thinking_tokens);
  require_non_negative(errors, "OutputTokenDetails", "response_tokens", response_tokens);
  raise_if(errors);
}
std::string OutputTokenDetails::repr() const {
  return output_fields(*this).repr("OutputTokenDetails");
}
std::string OutputTokenDetails::str() const {
  return output_fields(*this).str();
}

TokenUsage TokenUsage::from_token_details(std::optional<std::int64_t> input_tokens,
                                          std::optional<std::int64_t> output_tokens,
                                          std::optional<std::int64_t> cached_tokens,
                                          std::optional<std::int64_t> cache_write_tokens,
                                          std::optional<std::int64_t> thinking_tokens) {
  // Example: input 100, output 50, cached 30, cache write 20 and thinking 10 give 100 - 30 - 20 =
  // 50 uncached and 50 - 10 = 40 response tokens.
  const std::int64_t input = input_tokens.value_or(0), output = output_tokens.value_or(0);
  const std::int64_t cached = cached_tokens.value_or(0),
                     cache_write = cache_write_tokens.value_or(0);
  const std::int64_t thinking = thinking_tokens.value_or(0);
  // Widening the first operand makes the whole addition 128-bit, so two huge cache counts cannot
  // wrap to a small sum and slip past. Equality is allowed and leaves 0 uncached tokens.
  if (static_cast<Wide>(cached) + cache_write > input) {
    throw qorv_core::ValueError("Cached tokens (" + std::to_string(cached) +
                                ") plus cache write tokens (" + std::to_string(cache_write) +
                                ") cannot be greater than input tokens (" + std::to_string(input) +
                                ").");
  }
  // Together with the cache check above, this guarantees that the two differences below are not
  // negative.
  if (thinking > output) {
    throw qorv_core::ValueError("Thinking tokens (" + std::to_string(thinking) +
                                ") cannot be greater than output tokens (" +
                                std::to_string(output) + ").");
  }
  const Wide uncached = static_cast<Wide>(input) - cached - cache_write;
  const Wide response = static_cast<Wide>(output) - thinking;
  // Only the upper bound needs a test before narrowing. A negative count can push a difference
  // past it: input at the 64-bit maximum with cached -1 gives an uncached count one too large for
  // the type.
  if (uncached > std::numeric_limits<std::int64_t>::max() ||
      response > std::numeric_limits<std::int64_t>::max()) {
    throw qorv_core::ValueError("Token count overflow");
  }
  InputTokenDetails in{.cache_write_tokens = cache_write,
                       .cached_tokens = cached,
                       .uncached_tokens = static_cast<std::int64_t>(uncached)};
  OutputTokenDetails out{.thinking_tokens = thinking,
                         .response_tokens = static_cast<std::int64_t>(response)};
  // Both breakdowns are set even when the caller passed no counts at all, in which case they hold
  // zeros.
  TokenUsage usage{.input_tokens = input,
                   .output_tokens = output,
                   .input_token_details = in,
                   .output_token_details = out};
  // The details sum to the totals by construction, so with no negative count nothing below
  // could fail; every reply's usage takes this way, and a bad one still gets the full messages.
  if ((input | output | cached | cache_write | thinking) >= 0 && uncached >= 0 && response >= 0) {
    // An OR of signed integers is negative as soon as one operand has its sign bit set, so a
    // single comparison covers all five counts.
    return usage;
  }
  // Reached only when one of the five counts is negative. Example: input 5 with cached -1 gives 6
  // uncached, which still sums to 5, but this call then throws and names cached_tokens with its
  // value.
  in.validate();
  out.validate();
  usage.validate();
  return usage;
}

// The checks run from totals to breakdowns to sums, and the first failing group throws. Two
// negative totals therefore share one message, while a negative count inside a breakdown is
// reported only if the totals pass.
void TokenUsage::validate() const {
  std::string errors;
  require_non_negative(errors, "TokenUsage", "input_tokens", input_tokens);
  require_non_negative(errors, "TokenUsage", "output_tokens", output_tokens);
  raise_if(errors);
  if (input_token_details) input_token_details->validate();
  if (output_token_details) output_token_details->validate();
  validate_token_details();
}

// A missing breakdown is skipped, since there is nothing to reconcile. Signs are not looked at
// here, so 120 cached and -20 uncached would match a total of 100; validate() rejects that
// earlier. Returning the object itself lets a caller chain on the result.
const TokenUsage& TokenUsage::validate_token_details() const {
  if (input_token_details) {
    const auto& d = *input_token_details;
    // The sum is formed in 128 bits because three large counts could otherwise wrap round and
    // match the total by accident.
    if (static_cast<Wide>(d.cache_write_tokens) + d.cached_tokens + d.uncached_tokens !=
        input_tokens) {
      throw qorv_core::ValueError("Input token details must sum to input tokens.");
    }
  }
  if (output_token_details) {
    const auto& d = *output_token_details;
    if (static_cast<Wide>(d.thinking_tokens) + d.response_tokens != output_tokens) {
      throw qorv_core::ValueError("Output token details must sum to output tokens.");
    }
  }
  return *this;
}

std::string TokenUsage::repr() const {
  detail::Printout p;
  p.add("input_tokens", std::to_string(input_tokens));
  p.add("output_tokens", std::to_string(output_tokens));
  // An absent breakdown prints as None, which keeps it distinct from one that is present with zero
  // counts.
  p.add("input_token_details", input_token_details ? input_token_details->repr() : "None");
  p.add("output_token_details", output_token_details ? output_token_details->repr() : "None");
  return p.repr("TokenUsage");
}

InputTokenDetails operator+(const InputTokenDetails& a, const InputTokenDetails& b) {
  return {.cache_write_tokens = add(a.cache_write_tokens, b.cache_write_tokens),
          .cached_tokens = add(a.cached_tokens, b.cached_tokens),
          .uncached_tokens = add(a.uncached_tokens, b.uncached_tokens)};
}

OutputTokenDetails operator+(const OutputTokenDetails& a, const OutputTokenDetails& b) {
  return {.thinking_tokens = add(a.thinking_tokens, b.thinking_tokens),
          .response_tokens = add(a.response_tokens, b.response_tokens)};
}

// Adds the totals first, then whichever breakdowns both sides have. A default TokenUsage has none,
// so a running total started from one never gains any; one started from from_token_details() with
// no arguments has zero breakdowns and keeps them.
TokenUsage operator+(const TokenUsage& a, const TokenUsage& b) {
  TokenUsage out;
  out.input_tokens = add(a.input_tokens, b.input_tokens);
  out.output_tokens = add(a.output_tokens, b.output_tokens);
  // Keeping a one-sided breakdown would break the sum rule: 100 tokens with details plus 10
  // without make 110, but the details would still add up to 100.
  if (a.input_token_details && b.input_token_details) {
    out.input_token_details = *a.input_token_details + *b.input_token_details;
  }
  if (a.output_token_details && b.output_token_details) {
    out.output_token_details = *a.output_token_details + *b.output_token_details;
  }
  // The operands may never have been validated, so a negative count or a mismatch they bring in
  // can surface here as a ValueError.
  out.validate();
  return out;
}

void to_json(Json& j, const InputTokenDetails& v) {
  j = Json{{"cache_write_tokens", v.cache_write_tokens},
           {"cached_tokens", v.cached_tokens},
           {"uncached_tokens", v.uncached_tokens}};
}
void from_json(const Json& j, InputTokenDetails& v) {
  detail::require_mapping("InputTokenDetails", j);
  InputTokenDetails out;
  detail::read_count("InputTokenDetails", j, "cache_write_tokens", out.cache_write_tokens);
  detail::read_count("InputTokenDetails", j, "cached_tokens", out.cached_tokens);
  detail::read_count("InputTokenDetails", j, "uncached_tokens", out.uncached_tokens);
  // Validated before the assignment, so a rejected mapping leaves v untouched.
  out.validate();
  v = out;
}

void to_json(Json& j, const OutputTokenDetails& v) {
  j = Json{{"thinking_tokens", v.thinking_tokens}, {"response_tokens", v.response_tokens}};
}
void from_json(const Json& j, OutputTokenDetails& v) {
  detail::require_mapping("OutputTokenDetails", j);
  OutputTokenDetails out;
  detail::read_count("OutputTokenDetails", j, "thinking_tokens", out.thinking_tokens);
  detail::read_count("OutputTokenDetails", j, "response_tokens", out.response_tokens);
  out.validate();
  v = out;
}

void to_json(Json& j, const TokenUsage& v) {
  j = Json::object();
  j["input_tokens"] = v.input_tokens;
  j["output_tokens"] = v.output_tokens;
  j["input_token_details"] = v.input_token_details;
  j["output_token_details"] = v.output_token_details;
}
void from_json(const Json& j, TokenUsage& v) {
  detail::require_mapping("TokenUsage", j);
  TokenUsage out;
  detail::read_count("TokenUsage", j, "input_tokens", out.input_tokens);
  detail::read_count("TokenUsage", j, "output_tokens", out.output_tokens);
  // The two breakdowns have different types, so the slot number selects the member while the
  // lookup, null test and error handling are shared.
  for (auto [name, slot] : {std::pair<const char*, int>{"input_token_details", 0},
                            std::pair<const char*, int>{"output_token_details", 1}}) {
    auto it = j.find(name);
    // An explicit null means the same as a missing key: no breakdown.
    if (it == j.end() || it->is_null()) continue;
    try {
      if (slot == 0) {
        out.input_token_details = it->get<InputTokenDetails>();
      } else {
        out.output_token_details = it->get<OutputTokenDetails>();
      }
    } catch (const qorv_core::Exception& e) {
      // The inner error is raised again under the breakdown's key, so the message tells which of
      // the two was at fault.
      detail::throw_field_error("TokenUsage", name, e.message());
    }
  }
  // Each breakdown was checked on its own while being read; this call adds the check that they
  // match the totals.
  out.validate();
  v = out;
}

std::ostream& operator<<(std::ostream& os, const InputTokenDetails& v) {
  return os << v.str();
}
std::ostream& operator<<(std::ostream& os, const OutputTokenDetails& v) {
  return os << v.str();
}
std::ostream& operator<<(std::ostream& os, const TokenUsage& v) {
  return os << v.str();
}

}  // namespace qorv_inference::schema
