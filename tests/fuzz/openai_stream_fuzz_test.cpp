// Drives the OpenAI stream fuzz entry with recorded streams, mutated byte by byte and line by
// line, since the build has no libFuzzer.
#define QORV_FUZZ_NO_ENTRY
#include "tests/fuzz/openai_stream_fuzz.cpp"

#include <gtest/gtest.h>

#include "tests/fuzz/stream_mutation.hpp"

namespace openai_stream_fuzz_test {

TEST(OpenAIStreamFuzz, MutatedStreamsNeverCrash) {
  stream_mutation::run_mutations(fuzz_seeds::seeds("openai_stream"),
                                 qorv_fuzz::openai_stream_one_input, /*line_edits=*/false);
}

}  // namespace openai_stream_fuzz_test
