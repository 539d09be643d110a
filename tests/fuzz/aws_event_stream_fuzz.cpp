// Fuzz entry for the AWS event-stream decoders: they must never crash, and the frames they
// give, whether they fail, and how, must not depend on where the bytes are cut; the batch
// decoder's messages, read in place, are the per-message decoder's frames. The first input
// byte chooses the piece size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_clients/aws/event_stream.hpp"
#include "tests/testing/aws_batches.hpp"

namespace qorv_fuzz {

struct EventStreamRun {
  std::vector<qorv_clients::Frame> frames{};
  int failure = 0;  // 0 none, 1 decode error, 2 too large
  bool incomplete = false;
};

inline EventStreamRun event_stream_decode(std::string_view input, std::size_t step) {
  qorv_clients::aws::EventStreamDecoder decoder(4096);
  EventStreamRun run;
  try {
    for (std::size_t i = 0; i < input.size(); i += step) {
      decoder.feed(input.substr(i, step), run.frames);
    }
    decoder.finish(run.frames);
  } catch (const qorv_clients::FrameDecodeError&) {
    run.failure = 1;
  } catch (const qorv_clients::FrameTooLarge&) {
    run.failure = 2;
  }
  run.incomplete = run.failure == 0 && decoder.incomplete();
  return run;
}

// The batch decoder's frames read in place, as the per-message decoder's frames.
inline EventStreamRun event_stream_batches(std::string_view input, std::size_t step) {
  qorv_clients::aws::EventStreamBatchDecoder decoder(4096);
  EventStreamRun run;
  std::vector<qorv_clients::Frame> batches;
  try {
    for (std::size_t i = 0; i < input.size(); i += step) {
      decoder.feed(input.substr(i, step), batches);
    }
    decoder.finish(batches);
  } catch (const qorv_clients::FrameDecodeError&) {
    run.failure = 1;
  } catch (const qorv_clients::FrameTooLarge&) {
    run.failure = 2;
  }
  run.incomplete = run.failure == 0 && decoder.incomplete();
  for (const auto& batch : batches) {
    if (batch.data.empty()) __builtin_trap();
    if (!qorv_testing::aws::split_batch(batch.data, run.frames)) __builtin_trap();
  }
  return run;
}

inline bool same_run(const EventStreamRun& a, const EventStreamRun& b) {
  if (a.failure != b.failure || a.incomplete != b.incomplete ||
      a.frames.size() != b.frames.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.frames.size(); ++i) {
    const auto& x = a.frames[i];
    const auto& y = b.frames[i];
    if (x.event != y.event || x.data != y.data || x.headers != y.headers) return false;
  }
  return true;
}

inline int aws_event_stream_one_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 23 + 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const EventStreamRun whole = event_stream_decode(input, input.size() + 1);
  const EventStreamRun pieces = event_stream_decode(input, step);
  if (whole.failure != pieces.failure || whole.incomplete != pieces.incomplete ||
      whole.frames.size() != pieces.frames.size()) {
    __builtin_trap();
  }
  for (std::size_t i = 0; i < whole.frames.size(); ++i) {
    const auto& a = whole.frames[i];
    const auto& b = pieces.frames[i];
    if (a.event != b.event || a.data != b.data || a.headers != b.headers) __builtin_trap();
  }
  // The batch decoder gives the same messages and fails the same way, wherever it is cut.
  if (!same_run(whole, event_stream_batches(input, input.size() + 1)) ||
      !same_run(whole, event_stream_batches(input, step))) {
    __builtin_trap();
  }
  return 0;
}

}  // namespace qorv_fuzz

#ifndef QORV_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qorv_fuzz::aws_event_stream_one_input(data, size);
}
#endif
