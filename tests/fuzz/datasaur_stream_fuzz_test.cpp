// Drives the Datasaur stream fuzz entry with its recorded streams, under every choice of cuts
// and mutated byte by byte and line by line, since the build has no libFuzzer.
#define QORV_FUZZ_NO_ENTRY
#include "tests/fuzz/datasaur_stream_fuzz.cpp"

#include <gtest/gtest.h>

#include "tests/fuzz/cut_coverage.hpp"
#include "tests/fuzz/stream_mutation.hpp"

namespace datasaur_stream_fuzz_test {

TEST(DatasaurStreamFuzz, EveryCutOfTheRecordedStreamsEndsAsTheWhole) {
  const auto seeds = fuzz_seeds::seeds("datasaur_stream");
  qorv_fuzz::expect_cuts_reach_seeds(seeds, qorv_fuzz::datasaur_cut_chunks, /*uncut=*/1);
  stream_mutation::run_every_first_byte(seeds, qorv_fuzz::datasaur_stream_one_input);
}

TEST(DatasaurStreamFuzz, MutatedStreamsNeverCrashAndIgnoreCuts) {
  stream_mutation::run_mutations(fuzz_seeds::seeds("datasaur_stream"), qorv_fuzz::datasaur_stream_one_input,
                                 /*line_edits=*/true);
}

TEST(DatasaurStreamFuzz, StreamsWithNodesOfOtherKindsNeverCrashAndIgnoreCuts) {
  stream_mutation::run_tree_mutations(fuzz_seeds::seeds("datasaur_stream"), qorv_fuzz::datasaur_stream_one_input);
}

}  // namespace datasaur_stream_fuzz_test
