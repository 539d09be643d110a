// Defines the token usage data structure of a language model.
//
//   auto usage = qorv_inference::schema::TokenUsage::from_token_details(100, 50, 30, 20, 10);
//   total = total + usage;   // sums; breakdowns survive only when both sides have one
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "qorv_core/json.hpp"

namespace qorv_inference::schema {

// Defines the input token details schema.
struct InputTokenDetails {
  std::int64_t cache_write_tokens = 0;
  std::int64_t cached_tokens = 0;
  std::int64_t uncached_tokens = 0;

  bool operator==(const InputTokenDetails&) const = default;
  // ValueError naming each negative count.
  void validate() const;
  std::string repr() const;
  std::string str() const;
};

// Defines the output token details schema.
struct OutputTokenDetails {
  std::int64_t thinking_tokens = 0;
  std::int64_t response_tokens = 0;

  bool operator==(const OutputTokenDetails&) const = default;
  void validate() const;
  std::string repr() const;
  std::string str() const;
};

struct TokenUsage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::optional<InputTokenDetails> input_token_details{};
  std::optional<OutputTokenDetails> output_token_details{};

  // Derives the uncached and response counts; absent counts are 0. ValueError when the
  // cache counts exceed the input or the thinking count exceeds the output.
  static TokenUsage from_token_details(
      std::optional<std::int64_t> input_tokens = std::nullopt,
      std::optional<std::int64_t> output_tokens = std::nullopt,
      std::optional<std::int64_t> cached_tokens = std::nullopt,
      std::optional<std::int64_t> cache_write_tokens = std::nullopt,
      std::optional<std::int64_t> thinking_tokens = std::nullopt);

  // Counts, then that present breakdowns sum to their totals.
  void validate() const;
  // Ensure present token details reconcile with their aggregate totals.
  const TokenUsage& validate_token_details() const;

  bool operator==(const TokenUsage&) const = default;
  // The text form and the representation are the same.
  std::string repr() const;
  std::string str() const { return repr(); }
};

InputTokenDetails operator+(const InputTokenDetails& a, const InputTokenDetails& b);
OutputTokenDetails operator+(const OutputTokenDetails& a, const OutputTokenDetails& b);
// A breakdown of the sum exists only when both operands have one.
TokenUsage operator+(const TokenUsage& a, const TokenUsage& b);

void to_json(qorv_core::Json& j, const InputTokenDetails& v);
void from_json(const qorv_core::Json& j, InputTokenDetails& v);
void to_json(qorv_core::Json& j, const OutputTokenDetails& v);
void from_json(const qorv_core::Json& j, OutputTokenDetails& v);
void to_json(qorv_core::Json& j, const TokenUsage& v);
void from_json(const qorv_core::Json& j, TokenUsage& v);
std::ostream& operator<<(std::ostream& os, const InputTokenDetails& v);
std::ostream& operator<<(std::ostream& os, const OutputTokenDetails& v);
std::ostream& operator<<(std::ostream& os, const TokenUsage& v);

}  // namespace qorv_inference::schema
