// Drives the xAI stream fuzz entry with its recorded streams, under every choice of cuts
// and mutated byte by byte and line by line, since the build has no libFuzzer.
#define QORV_FUZZ_NO_ENTRY
#include "tests/fuzz/xai_stream_fuzz.cpp"

#include <gtest/gtest.h>

#include "tests/fuzz/cut_coverage.hpp"
#include "tests/fuzz/stream_mutation.hpp"

namespace xai_stream_fuzz_test {

TEST(XaiStreamFuzz, EveryCutOfTheRecordedStreamsEndsAsTheWhole) {
  const auto seeds = fuzz_seeds::seeds("xai_stream");
  qorv_fuzz::expect_cuts_reach_seeds(seeds, qorv_fuzz::xai_cut_chunks);
  stream_mutation::run_every_first_byte(seeds, qorv_fuzz::xai_stream_one_input);
}

TEST(XaiStreamFuzz, MutatedStreamsNeverCrashAndIgnoreCuts) {
  stream_mutation::run_mutations(fuzz_seeds::seeds("xai_stream"), qorv_fuzz::xai_stream_one_input,
                                 /*line_edits=*/true);
}

TEST(XaiStreamFuzz, StreamsWithNodesOfOtherKindsNeverCrashAndIgnoreCuts) {
  stream_mutation::run_tree_mutations(fuzz_seeds::seeds("xai_stream"), qorv_fuzz::xai_stream_one_input);
}

}  // namespace xai_stream_fuzz_test
