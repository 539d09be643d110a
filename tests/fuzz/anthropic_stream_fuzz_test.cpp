// Drives the Anthropic stream fuzz entry with recorded streams, mutated byte by byte and line by
// line, since the build has no libFuzzer.
#define QORV_FUZZ_NO_ENTRY
#include "tests/fuzz/anthropic_stream_fuzz.cpp"

#include <gtest/gtest.h>

#include "tests/fuzz/stream_mutation.hpp"

namespace anthropic_stream_fuzz_test {

TEST(AnthropicStreamFuzz, MutatedStreamsNeverCrash) {
  stream_mutation::run_mutations(fuzz_seeds::seeds("anthropic_stream"),
                                 qorv_fuzz::anthropic_stream_one_input, /*line_edits=*/true);
}

}  // namespace anthropic_stream_fuzz_test
