// Drives the Chat Completions stream fuzz entry with its seeds and with seeded mutations that
// swap values for other JSON kinds (null, numbers, texts, lists, mappings) at any depth, since
// the build has no libFuzzer. Any exception other than the SDK's own aborts.
#define QORV_FUZZ_NO_ENTRY
#include "tests/fuzz/chat_completions_stream_fuzz.cpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fuzz/fuzz_seeds.hpp"
#include "tests/fuzz/stream_mutation.hpp"

namespace chat_completions_stream_fuzz_test {

TEST(ChatCompletionsStreamFuzz, SeedsAndMutationsNeverCrash) {
  // The first byte is the entry's flag: each seed with both, whole and with nodes of other
  // kinds at any depth.
  for (char flag : {'\0', '\1'}) {
    std::vector<std::string> seeds = fuzz_seeds::seeds("chat_completions_stream");
    for (std::string& seed : seeds) {
      seed[0] = flag;
      qorv_fuzz::chat_completions_stream_one_input(
          reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
    }
    stream_mutation::run_tree_mutations(seeds, qorv_fuzz::chat_completions_stream_one_input);
  }
}

}  // namespace chat_completions_stream_fuzz_test
