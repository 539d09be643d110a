// Checks that a stream's framing is invisible to the caller: the same call with the stream
// cut at random byte offsets (inside UTF-8 sequences and JSON tokens too) gives the same
// output and the same events as with the stream whole.
//
//   const std::string sse = qorv_testing::chunks_sse("portkey/thinking.chunks.txt");
//   qorv_testing::expect_rechunking_changes_nothing(
//       sse.size(), [&](std::vector<std::size_t> cuts, const qorv_testing::EventRecorder& r) {
//         ScriptedHttpServer server({{.response = ScriptedResponse::sse(sse, std::move(cuts))}});
//         ...  // an invoker on `server`, `r.emitter()` as the call's event emitter
//         return qorv_testing::run_loop(invoker.invoke(std::string("Hi"), std::move(options)));
//       });
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

#include "qorv_core/json.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/event_recorder.hpp"

namespace qorv_testing {

// The [type, value] of every recorded event, in order, as one list: two records compare in
// one expectation, and a difference prints whole.
inline qorv_core::Json event_values(const EventRecorder& recorder) {
  qorv_core::Json values = qorv_core::Json::array();
  for (const auto& e : *recorder.events) values.push_back({e.type, e.value});
  return values;
}

// Runs `call(cuts, recorder)` once with no cut, then once per seed with `count` random cuts
// of a stream of `size` bytes; each run must give the output of the first (its JSON form
// without the duration, the one field wall time sets) and the same events.
template <typename Call>
void expect_rechunking_changes_nothing(std::size_t size, Call call, std::size_t count = 12,
                                       std::initializer_list<unsigned> seeds = {1u, 2u, 3u}) {
  auto once = [&](std::vector<std::size_t> cuts) {
    EventRecorder recorder;
    qorv_core::Json out = qorv_core::Json(call(std::move(cuts), recorder));
    out.erase("duration");
    return std::make_pair(std::move(out), event_values(recorder));
  };
  const auto whole = once({});
  for (unsigned seed : seeds) {
    SCOPED_TRACE(seed);
    const auto cut = once(random_cuts(size, seed, count));
    EXPECT_EQ(cut.first, whole.first);
    EXPECT_EQ(cut.second, whole.second);
  }
}

}  // namespace qorv_testing
