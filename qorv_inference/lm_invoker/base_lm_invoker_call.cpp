// One model call: its client span, the retry around each attempt, and the attempt itself;
// the context-window and token-counting templates, which run their hooks the same way.
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_inference/lm_invoker/base_lm_invoker.hpp"
#include "qorv_inference/observability/tracing.hpp"

namespace qorv_inference::lm_invoker {

using observability::SpanAttribute;
using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::LMOutput;
using qorv_inference::schema::Message;

namespace {

// The caller's emitter, behind a first handler that notes that an event reached the caller.
std::shared_ptr<const qorv_core::EventEmitter> noting_delivery(
    const std::shared_ptr<const qorv_core::EventEmitter>& emitter,
    const std::shared_ptr<bool>& delivered) {
  if (!emitter) return emitter;
  std::vector<qorv_core::EventHandler> handlers;
  handlers.reserve(emitter->handlers().size() + 1);
  handlers.emplace_back([delivered](const qorv_core::Event&) -> Task<void> {
    *delivered = true;
    co_return;
  });
  for (const auto& handler : emitter->handlers()) handlers.push_back(handler);
  return std::make_shared<qorv_core::EventEmitter>(std::move(handlers));
}

// Whether the invoker's class replaces `_prepare_messages`. The base hook returns the messages
// as given, so without an override an attempt formats the call's own messages: no copy of the
// conversation and no coroutine of the hook. g++ gives the function a virtual call would run
// (its bound member-function extension); elsewhere every attempt runs the hook on a copy.
bool prepares_messages(BaseLMInvoker& invoker) {
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpmf-conversions"
#pragma GCC diagnostic ignored "-Wpedantic"
  using Hook = Task<std::vector<Message>> (*)(BaseLMInvoker*, std::vector<Message>);
  const auto base = reinterpret_cast<Hook>(&BaseLMInvoker::_prepare_messages);
  return reinterpret_cast<Hook>(invoker.*(&BaseLMInvoker::_prepare_messages)) != base;
#pragma GCC diagnostic pop
#else
  (void)invoker;
  return true;
#endif
}

// The base hooks suspend once before refusing, as a provider's request would.
Task<void> yield_once() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

}  // namespace

std::shared_ptr<qorv_support::trace::Span> BaseLMInvoker::_build_invoke_span(
    bool stream, const qorv_support::trace::Attributes& trace_attributes,
    std::optional<qorv_support::trace::SpanContext> parent_span) const {
  return _start_invoke_span("chat", trace_attributes, stream,
                            parent_span ? &*parent_span : nullptr);
}

Task<LMOutput> BaseLMInvoker::_invoke_with_span(
    const std::vector<Message>& messages, const Json& config,
    std::shared_ptr<const qorv_core::EventEmitter> event_emitter,
    const observability::LMTraceContext& trace_context,
    std::optional<qorv_support::trace::SpanContext> parent_span) {
  std::optional<LMOutput> output;
  co_await _model_call(output, messages, config, std::move(event_emitter), trace_context,
                       std::move(parent_span));
  co_return std::move(*output);
}

Task<void> BaseLMInvoker::_model_call(std::optional<LMOutput>& out,
                                      const std::vector<Message>& messages, const Json& config,
                                      std::shared_ptr<const qorv_core::EventEmitter> event_emitter,
                                      const observability::LMTraceContext& trace_context,
                                      std::optional<qorv_support::trace::SpanContext> parent_span) {
  const bool stream = event_emitter != nullptr;
  std::shared_ptr<qorv_support::trace::Span> span =
      _build_invoke_span(stream, trace_context.trace_attributes(), std::move(parent_span));
  if (!stream && !span->is_recording()) {
    // Nothing to record before or after the attempts, a failure's included, and no events
    // to watch: the caller awaits the retry itself, with no frame of this call between.
    return qorv_core::retry_while(qorv_core::RetryVeto{}, &BaseLMInvoker::_attempt, this,
                                  std::ref(out), std::cref(messages), std::cref(config),
                                  std::shared_ptr<const qorv_core::EventEmitter>{},
                                  static_cast<observability::LMStreamTraceState*>(nullptr),
                                  std::cref(retry_config()));
  }
  return _spanned_model_call(out, messages, config, std::move(event_emitter), trace_context,
                             std::move(span));
}

Task<void> BaseLMInvoker::_spanned_model_call(
    std::optional<LMOutput>& out, const std::vector<Message>& messages, const Json& config,
    std::shared_ptr<const qorv_core::EventEmitter> event_emitter,
    const observability::LMTraceContext& trace_context,
    std::shared_ptr<qorv_support::trace::Span> span) {
  const bool stream = event_emitter != nullptr;
  // Lives across the attempts: the first chunk is recorded once per model call.
  std::optional<observability::LMStreamTraceState> stream_trace;
  if (stream) stream_trace.emplace(span);

  // A span that records nothing keeps none of what the setters would give it.
  const bool recording = span->is_recording();
  if (recording) _record_span_request(*span, trace_context, messages);

  // A stream that has given the caller an event is not retried: a new attempt would send the
  // caller its deltas again. It fails with the translated error, whose recovery still says
  // whether a new call may succeed.
  // A standard call delivers nothing before its output: no flag, and no veto to ask.
  std::shared_ptr<const qorv_core::EventEmitter> emitter;
  qorv_core::RetryVeto may_retry;
  if (stream) {
    auto delivered = std::make_shared<bool>(false);
    emitter = noting_delivery(event_emitter, delivered);
    may_retry = [delivered] { return !*delivered; };
  }

  std::exception_ptr failure;
  try {
    observability::LMStreamTraceState* trace = stream_trace ? &*stream_trace : nullptr;
    // Started from a plain function: the retry's arguments are made on its stack and taken
    // into the retry's frame, not kept in this one, which a stream holds for its whole life.
    // The retry settings are the invoker's own, fixed at construction and outliving the call
    // as `this` does: taken by reference, not copied with their translators per call.
    auto attempts = [&]() {
      return qorv_core::retry_while(std::move(may_retry), &BaseLMInvoker::_attempt, this,
                                    std::ref(out), std::cref(messages), std::cref(config),
                                    emitter, trace, std::cref(retry_config()));
    };
    co_await attempts();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) _fail_span(*span, failure);
  if (recording) _record_span_result(*span, trace_context, *out);
  span->end();
}

void BaseLMInvoker::_record_span_request(qorv_support::trace::Span& span,
                                         const observability::LMTraceContext& trace_context,
                                         const std::vector<Message>& messages) const {
  _span_setter->set_system_instructions(span, trace_context, messages);
  if (trace_context.trace_config().tool_definitions && span.is_recording()) {
    std::vector<qorv_inference::schema::LMTool> definitions;
    definitions.reserve(tools.size() + native_tools.size());
    for (const auto& t : tools) definitions.emplace_back(t);
    for (const auto& t : native_tools) definitions.emplace_back(t);
    _span_setter->set_tool_definitions(span, trace_context, definitions);
  }
  _span_setter->set_input_content(span, trace_context, messages);
}

void BaseLMInvoker::_record_span_result(qorv_support::trace::Span& span,
                                        const observability::LMTraceContext& trace_context,
                                        const LMOutput& output) const {
  _span_setter->set_output_content(span, trace_context, output);
  _span_setter->set_usage(span, output);
  _span_setter->set_response_metadata(span, output);
}

Task<void> BaseLMInvoker::_invoke_single(
    std::unique_ptr<LMOutput>& out, const std::vector<Message>& messages, const Json& config,
    std::shared_ptr<const qorv_core::EventEmitter> event_emitter,
    observability::LMStreamTraceState* stream_trace) {
  std::optional<LMOutput> output;
  co_await _attempt(output, messages, config, std::move(event_emitter), stream_trace);
  out = std::make_unique<LMOutput>(std::move(*output));
}

Task<void> BaseLMInvoker::_attempt(std::optional<LMOutput>& out,
                                   const std::vector<Message>& messages, const Json& config,
                                   std::shared_ptr<const qorv_core::EventEmitter> event_emitter,
                                   observability::LMStreamTraceState* stream_trace) {
  Json formatted;
  if (prepares_messages(*this)) {
    // Scoped: the prepared copy of the conversation is gone once formatted, where a stream
    // would otherwise hold it for its whole life. Every attempt prepares the call's messages.
    std::vector<Message> own = messages;
    const std::vector<Message> prepared = co_await _prepare_messages(std::move(own));
    formatted = _format_messages(prepared);
  } else {
    formatted = _format_messages(messages);
  }

  // A new chain per attempt: transformers keep per-stream state. A standard call without
  // transformers has nothing for one to do.
  const bool stream = event_emitter != nullptr;
  std::optional<OutputTransformerChain> chain;
  if (stream || !output_transformers.empty()) {
    OutputTransformerChain::FirstChunkCallback callback;
    if (stream_trace) callback = [stream_trace] { stream_trace->record_first_chunk(); };
    chain.emplace(OutputTransformerChain::from_configs(output_transformers, event_emitter,
                                                       std::move(callback)));
  }
  OutputTransformerChain* streamer = stream ? &*chain : nullptr;
  if (stream_trace) stream_trace->start_request();

  LMOutput output = co_await _invoke(std::move(formatted), config, streamer, stream);
  if (chain) chain->transform(output);
  out.emplace(std::move(output));
}

Task<qorv_inference::schema::ContextWindow> BaseLMInvoker::get_context_window() {
  co_return co_await qorv_core::retry(&BaseLMInvoker::_get_context_window, this, retry_config());
}

Task<std::int64_t> BaseLMInvoker::count_input_tokens(qorv_inference::schema::LMInput messages) {
  // Empty, not absent: the default hyperparameters take no part in a count.
  const std::optional<Json> no_hyperparameters = Json::object();
  auto [prepared, config] = _process_input(messages, no_hyperparameters);
  std::vector<Message> ready = co_await _prepare_messages(std::move(prepared));
  Json formatted = _format_messages(ready);
  co_return co_await qorv_core::retry(&BaseLMInvoker::_count_input_tokens, this,
                                      std::move(formatted), std::move(config), retry_config());
}

Task<qorv_inference::schema::ContextWindow> BaseLMInvoker::_get_context_window() {
  co_await yield_once();
  throw qorv_core::NotImplementedError("The '" + class_name() + "' with model id '" + model_id() +
                                       "' does not support getting context window.");
}

Task<std::int64_t> BaseLMInvoker::_count_input_tokens(Json, Json) {
  co_await yield_once();
  throw qorv_core::NotImplementedError("The '" + class_name() + "' with model id '" + model_id() +
                                       "' does not support counting input tokens.");
}

}  // namespace qorv_inference::lm_invoker
