// The one loop of a streamed model call: each item of the family's source goes into its sans-I/O
// assembler, and what the assembler asks for goes out through the call's streamer, in stream
// order, before the next item is read. A family brings its source (anything with a
// `Task<std::optional<Json>> next()`) and its assembler; nothing else of a stream loop is its own.
//
//   #include "qorv_inference/lm_invoker/anthropic/stream.hpp"
//   qorv_inference::lm_invoker::anthropic::StreamAssembler assembler(settings);
//   qorv_inference::schema::LMOutput output =
//       co_await qorv_inference::lm_invoker::drive_stream(events, assembler, streamer);
//
// Per item the driver adds no coroutine frame of its own, and no allocation for an item of one
// event: the step's event list keeps the room of one event from one item to the next (a
// larger room is given back, since the stream waits with it). The close runs in a frame of
// its own.
#pragma once

#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "qorv_core/event.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/output_transformer/output_transformer_chain.hpp"
#include "qorv_inference/schema/lm_output.hpp"

namespace qorv_inference::lm_invoker {

// What one item asks of the driver, in this order: the first-chunk mark, the events, then an
// error raised once the events before it went out.
struct StreamStep {
  bool mark_first_chunk = false;
  std::vector<qorv_core::Event> events{};
  std::exception_ptr error{};

  // Empties the step for the next item; the event list keeps its room (the driver keeps the
  // room of one event).
  void clear() noexcept {
    mark_first_chunk = false;
    events.clear();
    error = nullptr;
  }
};

// The end of a stream: the events that close what is still open, then the output.
struct StreamEnd {
  std::vector<qorv_core::Event> events{};
  qorv_inference::schema::LMOutput output{};
};

template <typename S>
concept StreamSource = requires(S& source) {
  { source.next() } -> std::same_as<qorv_core::Task<std::optional<qorv_core::Json>>>;
};

// `feed(item, step)` gets each item with the step emptied; it may take the item over (keep it),
// and what it raises ends the call with nothing of that item sent. `finish()` comes after the
// last item and gives the output, or a StreamEnd when closing the stream has events to send;
// it raises for a stream that holds no whole answer.
template <typename A>
concept StreamAssembler = requires(A& assembler, qorv_core::Json& item, StreamStep& step) {
  assembler.feed(item, step);
  requires std::same_as<decltype(assembler.finish()), StreamEnd> ||
      std::same_as<decltype(assembler.finish()), qorv_inference::schema::LMOutput>;
};

// Awaited after each item's events went out, with the item (a family's extra per-event work).
using StreamItemHook = std::function<qorv_core::Task<void>(
    const qorv_core::Json& item, output_transformer::OutputTransformerChain& streamer)>;

namespace detail {

// The close of a stream, in a frame of its own: its events and output take no room in the
// driver's frame, which every stream holds while it waits for its next item.
template <StreamAssembler Assembler>
qorv_core::Task<qorv_inference::schema::LMOutput> finish_stream(
    Assembler& assembler, output_transformer::OutputTransformerChain& streamer) {
  StreamEnd end = assembler.finish();
  for (qorv_core::Event& event : end.events) co_await streamer.emit(std::move(event));
  co_return std::move(end.output);
}

}  // namespace detail

namespace detail {

// The loop of both forms: `Out` is the output (returned, so the frame's promise has room for
// it through the whole stream) or void (the output goes to `*into`, made only at the end).
template <typename Out, StreamSource Source, StreamAssembler Assembler>
qorv_core::Task<Out> drive(std::unique_ptr<qorv_inference::schema::LMOutput>* into, Source& source,
                           Assembler& assembler,
                           output_transformer::OutputTransformerChain& streamer,
                           std::span<const StreamItemHook> hooks) {
  StreamStep step;
  // Called from a plain function, emit takes the event into its own frame: no event-sized
  // temporary sits in this one, which the stream holds while it waits.
  auto emit = [&streamer](qorv_core::Event& event) { return streamer.emit(std::move(event)); };
  while (true) {
    std::optional<qorv_core::Json> item = co_await source.next();
    if (!item) break;
    step.clear();
    assembler.feed(*item, step);
    if (step.mark_first_chunk) streamer.mark_first_chunk();
    for (qorv_core::Event& event : step.events) co_await emit(event);
    // The room of one event is kept, a burst's is given back before the wait.
    if (step.events.capacity() > 1) std::vector<qorv_core::Event>().swap(step.events);
    if (step.error) std::rethrow_exception(step.error);
    for (const StreamItemHook& hook : hooks) co_await hook(*item, streamer);
  }
  constexpr bool closes = std::same_as<decltype(assembler.finish()), StreamEnd>;
  if constexpr (std::is_void_v<Out>) {
    if constexpr (closes) {
      *into = std::make_unique<qorv_inference::schema::LMOutput>(
          co_await finish_stream(assembler, streamer));
    } else {
      *into = std::make_unique<qorv_inference::schema::LMOutput>(assembler.finish());
    }
  } else if constexpr (closes) {
    co_return co_await finish_stream(assembler, streamer);
  } else {
    co_return assembler.finish();
  }
}

}  // namespace detail

template <StreamSource Source, StreamAssembler Assembler>
qorv_core::Task<qorv_inference::schema::LMOutput> drive_stream(
    Source& source, Assembler& assembler, output_transformer::OutputTransformerChain& streamer,
    std::span<const StreamItemHook> hooks = {}) {
  return detail::drive<qorv_inference::schema::LMOutput>(nullptr, source, assembler, streamer,
                                                         hooks);
}

// The same loop with the output put into `out` at the end: for a caller whose own frame keeps
// the output (a pointer) anyway, so no frame of the stream has room for a whole one.
template <StreamSource Source, StreamAssembler Assembler>
qorv_core::Task<void> drive_stream_into(std::unique_ptr<qorv_inference::schema::LMOutput>& out,
                                        Source& source, Assembler& assembler,
                                        output_transformer::OutputTransformerChain& streamer,
                                        std::span<const StreamItemHook> hooks = {}) {
  return detail::drive<void>(&out, source, assembler, streamer, hooks);
}

}  // namespace qorv_inference::lm_invoker
