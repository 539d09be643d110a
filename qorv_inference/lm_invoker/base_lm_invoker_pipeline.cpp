// The invocation pipeline: one input preparation, the first model call, then the tool loop
// with its usage summing, and the invocation's duration.
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <optional>
#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/gather.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/lm_invoker/base_lm_invoker.hpp"
#include "qorv_inference/observability/tracing.hpp"
#include "qorv_inference/utils/validation.hpp"
#include "qorv_support/json/release.hpp"

namespace qorv_inference::lm_invoker {

using observability::SpanAttribute;
using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::LMOutput;
using qorv_inference::schema::LMOutputType;
using qorv_inference::schema::Message;

namespace {

const std::string& usage_reason_key() {
  static const std::string key(SpanAttribute::USAGE_INVALID_REASON);
  return key;
}

// Whether the invoker's class replaces `_process_input`: without an override the call's own
// input is moved into its messages, not copied. As for `_prepare_messages`, g++ tells which
// function a virtual call would run; elsewhere the hook always runs on the caller's input.
bool processes_input(const BaseLMInvoker& invoker) {
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpmf-conversions"
#pragma GCC diagnostic ignored "-Wpedantic"
  using Hook = std::pair<std::vector<Message>, Json> (*)(const BaseLMInvoker*,
                                                         const qorv_inference::schema::LMInput&,
                                                         const std::optional<Json>&);
  const auto base = reinterpret_cast<Hook>(&BaseLMInvoker::_process_input);
  return reinterpret_cast<Hook>(invoker.*(&BaseLMInvoker::_process_input)) != base;
#pragma GCC diagnostic pop
#else
  (void)invoker;
  return true;
#endif
}

}  // namespace

struct BaseLMInvoker::InvocationPlan {
  observability::LMTraceContext trace_context;
  std::shared_ptr<const qorv_core::EventEmitter> emitter;
  std::vector<Message> messages;
  // The texts the configuration's prewritten members view, for every attempt and round.
  std::shared_ptr<const Json> viewed;
  Json config;
  std::chrono::steady_clock::time_point start;
};

BaseLMInvoker::InvocationPlan BaseLMInvoker::_plan_invocation(
    qorv_inference::schema::LMInput& messages, const InvokeOptions& options) const {
  if (options.max_calls < 1) throw qorv_core::ValueError("`max_calls` cannot be lower than 1.");

  // The invocation's own capture scope, over the caller's.
  const bool scoped =
      options.trace_config && options.trace_config->is_object() && !options.trace_config->empty();
  const qorv_core::CaptureContext scope =
      scoped ? qorv_core::capture_content(options.capture_context, *options.trace_config)
             : options.capture_context;
  // No attributes given, none to check or convert.
  qorv_support::trace::Attributes attributes;
  if (options.trace_attributes) {
    attributes = observability::to_span_attributes(
        utils::validate_trace_attributes(*options.trace_attributes, _logger()));
  }
  observability::LMTraceContext trace_context(std::move(attributes),
                                              observability::get_lm_trace_content_config(scope),
                                              _get_system_message(messages));

  bool prevented = _has_native_tool(qorv_inference::schema::NativeToolType::IMAGE_GENERATION);
  if (response_schema) {
    const auto* mapping = std::get_if<Json>(&*response_schema);
    if (!mapping || !(mapping->is_object() && mapping->empty())) prevented = true;
  }
  std::shared_ptr<const qorv_core::EventEmitter> emitter =
      prevented ? nullptr : options.event_emitter;

  if (const qorv_core::Logger log = _logger(); log.is_recorded(qorv_core::LogLevel::INFO)) {
    log.info("Invoking '" + _model_id.to_log_string() + "'");
  }
  const auto start = std::chrono::steady_clock::now();

  // The virtual stays the entry point, so an override still runs; the base's own processing
  // uses the prewritten configuration only while a call is planned.
  struct PlanningCall {
    bool& flag;
    explicit PlanningCall(bool& f, bool on) : flag(f) { flag = on; }
    ~PlanningCall() { flag = false; }
  } planning(planning_call_, !_prewritten_config_keys.empty());
  // The system text above was read first: after this the caller's input may be moved from.
  auto prepared = processes_input(*this)
                      ? _process_input(messages, options.hyperparameters)
                      : _process_owned_input(std::move(messages), options.hyperparameters);
  return InvocationPlan{std::move(trace_context), std::move(emitter), std::move(prepared.first),
                        planning_call_ ? _viewed_config() : nullptr, std::move(prepared.second),
                        start};
}

Task<LMOutput> BaseLMInvoker::invoke(qorv_inference::schema::LMInput messages,
                                     InvokeOptions options) {
  const auto admitted = _admit_caller(co_await boost::asio::this_coro::executor);
  InvocationPlan plan = _plan_invocation(messages, options);
  // Made by the model call in this frame, then moved out once.
  std::optional<LMOutput> output;
  co_await _model_call(output, plan.messages, plan.config, plan.emitter, plan.trace_context,
                       options.parent_span);
  if (options.max_calls > 1) {
    std::vector<qorv_inference::schema::ToolCall> calls = output->tool_calls();
    if (!calls.empty()) co_await _invoke_tool_rounds(*output, std::move(calls), plan, options);
  }
  output->duration =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - plan.start).count();
  qorv_support::json::release(plan.config);
  co_return std::move(*output);
}

Task<void> BaseLMInvoker::_invoke_tool_rounds(LMOutput& output,
                                              std::vector<qorv_inference::schema::ToolCall> calls,
                                              InvocationPlan& plan, const InvokeOptions& options) {
  std::int64_t lm_calls = 1;
  // The first model call (1-based) that reported no usage, for the mixed-usage mark.
  std::int64_t first_without_usage = output.token_usage ? 0 : 1;

  while (true) {
    Message tool_call_message = _build_tool_call_message(output);

    // Results pair with their calls by position, never by id: ids may repeat.
    std::vector<Task<Message>> runs;
    runs.reserve(calls.size());
    for (auto& call : calls) runs.push_back(_invoke_tool(std::move(call)));
    std::vector<Message> results = co_await qorv_core::parallel_gather(std::move(runs));

    plan.messages.push_back(std::move(tool_call_message));
    for (auto& result : results) plan.messages.push_back(std::move(result));

    std::optional<LMOutput> next;
    co_await _model_call(next, plan.messages, plan.config, plan.emitter, plan.trace_context,
                         options.parent_span);
    LMOutput& new_output = *next;
    ++lm_calls;
    const bool had_usage = output.token_usage.has_value();
    const bool has_usage = new_output.token_usage.has_value();
    if (!has_usage && first_without_usage == 0 &&
        !qorv_inference::schema::usage_marked_invalid(new_output)) {
      first_without_usage = lm_calls;
    }

    if (qorv_inference::schema::usage_marked_invalid(output)) {
      // Once one call is invalid, every later output is.
      const auto reason = output.metadata.find(usage_reason_key());
      qorv_inference::schema::mark_usage_invalid(
          new_output, reason != output.metadata.end() && reason->is_string()
                          ? reason->get<std::string>()
                          : std::string());
    } else if (had_usage && has_usage) {
      new_output.token_usage = *output.token_usage + *new_output.token_usage;
    } else if ((had_usage || has_usage) &&
               !qorv_inference::schema::usage_marked_invalid(new_output)) {
      // Some calls reported usage and some did not: neither a partial sum nor the last call's
      // usage would be the invocation's.
      qorv_inference::schema::mark_usage_invalid(
          new_output, "Model call " + std::to_string(first_without_usage) +
                          " of the invocation reported no token usage.");
    }
    output = std::move(new_output);
    if (lm_calls >= options.max_calls) break;
    calls = output.tool_calls();
    if (calls.empty()) break;
  }
}

Message BaseLMInvoker::_build_tool_call_message(const LMOutput& lm_output) const {
  std::vector<qorv_inference::schema::MessageContent> contents;
  for (const auto& item : lm_output.outputs) {
    if (item.type == qorv_core::enum_text(LMOutputType::TEXT)) {
      if (const auto* text = std::get_if<std::string>(&item.output)) contents.emplace_back(*text);
    } else if (item.type == qorv_core::enum_text(LMOutputType::THINKING)) {
      if (const auto* t = std::get_if<qorv_inference::schema::Thinking>(&item.output))
        contents.emplace_back(*t);
    } else if (item.type == qorv_core::enum_text(LMOutputType::TOOL_CALL)) {
      if (const auto* c = std::get_if<qorv_inference::schema::ToolCall>(&item.output))
        contents.emplace_back(*c);
    }
  }
  return Message::assistant(std::move(contents));
}

Task<Message> BaseLMInvoker::_invoke_tool(qorv_inference::schema::ToolCall tool_call) {
  const qorv_core::Tool* found = _find_tool(tool_call.name);
  if (!found) {
    throw qorv_core::ValueError("Tool '" + tool_call.name + "' not found in the tool dictionary.");
  }
  // A copy: set_tools may replace the tools while this one runs.
  const qorv_core::Tool tool = *found;
  Json args = tool_call.args;
  const Json result = co_await tool.invoke(std::move(args));
  qorv_inference::schema::ToolResult tool_result;
  tool_result.id = tool_call.id;
  tool_result.output = qorv_core::py_str(result);
  co_return Message::user(std::move(tool_result));
}

std::vector<Message> BaseLMInvoker::_merge_adjacent_tool_result_messages(
    const std::vector<Message>& messages) {
  const auto is_tool_result_message = [](const Message& m) {
    for (const auto& c : m.contents) {
      if (!std::holds_alternative<qorv_inference::schema::ToolResult>(c)) return false;
    }
    return true;
  };
  std::vector<Message> out;
  bool previous_was_tool_result = false;
  for (const auto& message : messages) {
    const bool current = is_tool_result_message(message);
    if (previous_was_tool_result && current) {
      auto& last = out.back().contents;
      last.insert(last.end(), message.contents.begin(), message.contents.end());
    } else {
      out.push_back(message);
    }
    previous_was_tool_result = current;
  }
  return out;
}

}  // namespace qorv_inference::lm_invoker
