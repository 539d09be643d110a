// Drives the LangChain stream fuzz entry with its recorded streams, under every choice of cuts
// and mutated byte by byte and line by line, since the build has no libFuzzer.
#define QORV_FUZZ_NO_ENTRY
#include "tests/fuzz/langchain_stream_fuzz.cpp"

#include <gtest/gtest.h>

#include "tests/fuzz/stream_mutation.hpp"

namespace langchain_stream_fuzz_test {

TEST(LangChainStreamFuzz, EveryCutOfTheRecordedStreamsEndsAsTheWhole) {
  const auto seeds = fuzz_seeds::seeds("langchain_stream");
  // The cuts reach the recorded fragments: only a stream without any stays as it is.
  std::size_t cut = 0;
  for (const std::string& seed : seeds) {
    const auto items = qorv_fuzz::json_lines(std::string_view(seed).substr(1));
    for (int first = 0; first < 256; ++first) {
      qorv_fuzz::Cuts cuts(static_cast<std::uint8_t>(first));
      if (qorv_fuzz::langchain_cut_chunks(items, cuts) != items) {
        ++cut;
        break;
      }
    }
  }
  EXPECT_EQ(cut, seeds.size() - 0) << "seeds the cuts never reach";
  stream_mutation::run_every_first_byte(seeds, qorv_fuzz::langchain_stream_one_input);
}

TEST(LangChainStreamFuzz, MutatedStreamsNeverCrashAndIgnoreCuts) {
  stream_mutation::run_mutations(fuzz_seeds::seeds("langchain_stream"), qorv_fuzz::langchain_stream_one_input,
                                 /*line_edits=*/true);
}

TEST(LangChainStreamFuzz, StreamsWithNodesOfOtherKindsNeverCrashAndIgnoreCuts) {
  stream_mutation::run_tree_mutations(fuzz_seeds::seeds("langchain_stream"), qorv_fuzz::langchain_stream_one_input);
}

}  // namespace langchain_stream_fuzz_test
