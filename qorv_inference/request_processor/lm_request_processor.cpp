/*
 * Turns template values into a model answer: the prompt builder formats the messages, the invoker
 * runs them, and the result is logged and returned. The short process overloads lead into the
 * virtual one that takes options. The fallback variant repeats that step, first for itself and
 * then on copies of its fallbacks, until one answers or an error ends the call. Copies are
 * shallow: they share the prompt builder, the invoker and tool_dict by pointer. A bound component
 * name travels in the trace attributes passed to the invoker.
 */
#include "qorv_inference/request_processor/lm_request_processor.hpp"

#include <exception>
#include <typeinfo>
#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/lm_invoker/operations/prompt_operations/prompt_operations.hpp"
#include "qorv_inference/observability/tracing.hpp"

namespace qorv_inference::request_processor {

using qorv_core::Json;
using schema::LMOutput;

namespace {

std::shared_ptr<const ToolDict> tool_dict_of(const std::vector<qorv_core::Tool>& tools) {
  auto dict = std::make_shared<ToolDict>();
  for (const auto& tool : tools) dict->set(tool.name(), tool);
  return dict;
}

// Keeps only the entries that hold a qorv_core::Tool; the other alternatives of LMTool still reach
// the invoker but get no entry in tool_dict.
std::vector<qorv_core::Tool> function_tools(const std::vector<schema::LMTool>& tools) {
  std::vector<qorv_core::Tool> out;
  for (const auto& item : tools) {
    if (const auto* tool = std::get_if<qorv_core::Tool>(&item)) out.push_back(*tool);
  }
  return out;
}

}  // namespace

LMRequestProcessor::LMRequestProcessor(std::shared_ptr<prompt_builder::PromptBuilder> builder,
                                       std::shared_ptr<lm_invoker::BaseLMInvoker> invoker)
    : prompt_builder(std::move(builder)), lm_invoker(std::move(invoker)) {
  // Reads the member, because the constructor's parameter has already been moved from. A null
  // invoker gives an empty dictionary here.
  tool_dict = tool_dict_of(lm_invoker ? lm_invoker->tools : std::vector<qorv_core::Tool>{});
}

LMRequestProcessor::~LMRequestProcessor() = default;

qorv_core::Logger LMRequestProcessor::_logger() const {
  // Created on first use, not in the constructor, where the virtual class_name() would not yet
  // reach a subclass's override.
  if (!logger_) logger_ = qorv_core::LoggerManager().get_logger(class_name());
  return *logger_;
}

void LMRequestProcessor::set_tools(std::vector<schema::LMTool> tools) {
  // Must come before the next line, which moves `tools` away.
  const auto functions = function_tools(tools);
  lm_invoker->set_tools(std::move(tools));
  tool_dict = tool_dict_of(functions);
}

void LMRequestProcessor::clear_tools() {
  lm_invoker->clear_tools();
  tool_dict = std::make_shared<const ToolDict>();
}

void LMRequestProcessor::set_response_schema(std::optional<schema::ResponseSchema> schema) {
  lm_invoker->set_response_schema(std::move(schema));
}

void LMRequestProcessor::clear_response_schema() {
  lm_invoker->clear_response_schema();
}

std::shared_ptr<LMRequestProcessor> LMRequestProcessor::_copy() const {
  // Uses `new` because the copy constructor is protected and std::make_shared could not call it.
  return std::shared_ptr<LMRequestProcessor>(new LMRequestProcessor(*this));
}

std::shared_ptr<LMRequestProcessor> LMRequestProcessor::with_trace_component_name(
    std::string component_name) const {
  std::shared_ptr<LMRequestProcessor> copy = _copy();
  // A subclass that inherits its parent's `_copy` would lose its own fields.
  const LMRequestProcessor* made = copy.get();
  // Compares dynamic types: a class derived from FallbackLMRequestProcessor without its own
  // `_copy` would get back a plain FallbackLMRequestProcessor and is refused here. The null test
  // comes first because typeid on a dereferenced null pointer throws std::bad_typeid.
  if (made == nullptr || typeid(*made) != typeid(*this)) {
    throw qorv_core::NotImplementedError(class_name() + " does not support copying.");
  }
  copy->_trace_component_name = std::move(component_name);
  return copy;
}

std::optional<Json> LMRequestProcessor::_add_trace_component_name(
    const std::optional<Json>& trace_attributes) const {
  // An empty name counts as unbound, so the caller's attributes pass through untouched, whatever
  // they hold.
  if (!has_component_name()) return trace_attributes;
  // Anything but a non-empty object is replaced by a new object. With the name "Summarizer", {"a":
  // 1} keeps "a" and gains the component entry; a value the caller had under that key is
  // overwritten.
  Json out = trace_attributes && trace_attributes->is_object() && !trace_attributes->empty()
                 ? *trace_attributes
                 : Json::object();
  out[std::string(observability::SpanAttribute::COMPONENT_NAME)] = *_trace_component_name;
  return out;
}

qorv_core::Task<LMOutput> LMRequestProcessor::process() {
  // Calls the virtual overload, so a subclass's override runs from here too.
  return process(qorv_core::empty_json_object(), ProcessOptions{});
}

qorv_core::Task<LMOutput> LMRequestProcessor::process(Json template_values) {
  return process(std::move(template_values), ProcessOptions{});
}

qorv_core::Task<LMOutput> LMRequestProcessor::process(Json template_values,
                                                      ProcessOptions options) {
  lm_invoker::InvokeOptions invoke;
  invoke.trace_attributes = _add_trace_component_name(options.trace_attributes);
  invoke.max_calls = options.auto_execute_tools ? options.max_lm_calls : 1;
  // Formatting comes before the invoker is awaited, so a prompt error ends the call without a
  // model request.
  std::vector<schema::Message> messages =
      prompt_builder->format(template_values, options.history, options.extra_contents);
  invoke.hyperparameters = std::move(options.hyperparameters);
  invoke.event_emitter = std::move(options.event_emitter);
  invoke.trace_config = std::move(options.trace_config);
  // Keep the invoker alive for the whole call, whatever happens to this processor.
  std::shared_ptr<lm_invoker::BaseLMInvoker> invoker = lm_invoker;
  LMOutput output = co_await invoker->invoke(std::move(messages), std::move(invoke));
  _logger().info("LM invocation result:\n%s", output.repr());
  co_return output;
}

std::shared_ptr<lm_invoker::BaseLMInvoker> LMRequestProcessor::_to_lm_invoker() const {
  std::shared_ptr<lm_invoker::BaseLMInvoker> copy = lm_invoker->copy();
  copy->prompt().build(prompt_builder);
  return copy;
}

qorv_core::Kwargs LMInvokerCascade::to_kwargs() const {
  return qorv_core::Kwargs{
      {"lm_invoker", qorv_core::Value(lm_invoker, "BaseLMInvoker")},
      {"fallback_lms", qorv_core::Value(std::make_shared<InvokerList>(fallback_lms), "list")}};
}

LMInvokerCascade LMRequestProcessor::to_lm_invoker_cascade() const {
  return LMInvokerCascade{_to_lm_invoker(), {}};
}

// ---- FallbackLMRequestProcessor ----

FallbackLMRequestProcessor::FallbackLMRequestProcessor(
    std::shared_ptr<prompt_builder::PromptBuilder> builder,
    std::shared_ptr<lm_invoker::BaseLMInvoker> invoker,
    std::vector<std::shared_ptr<LMRequestProcessor>> fallback_lmrp)
    : LMRequestProcessor(std::move(builder), std::move(invoker)),
      _fallback_lmrp(std::move(fallback_lmrp)) {}

std::shared_ptr<LMRequestProcessor> FallbackLMRequestProcessor::_copy() const {
  return std::shared_ptr<LMRequestProcessor>(new FallbackLMRequestProcessor(*this));
}

// Declared again in this class because its override of the three-argument process hides the base's
// shorter overloads from name lookup.
qorv_core::Task<LMOutput> FallbackLMRequestProcessor::process() {
  return process(qorv_core::empty_json_object(), ProcessOptions{});
}

qorv_core::Task<LMOutput> FallbackLMRequestProcessor::process(Json template_values) {
  return process(std::move(template_values), ProcessOptions{});
}

qorv_core::Task<LMOutput> FallbackLMRequestProcessor::process(Json template_values,
                                                              ProcessOptions options) {
  // Every attempt reports this processor's component name, fallbacks included.
  if (has_component_name()) {
    options.trace_attributes = _add_trace_component_name(options.trace_attributes);
  }
  // Fixed when the call starts; a fallback runs on a copy of its own without a name.
  std::vector<std::shared_ptr<LMRequestProcessor>> attempts;
  // The null entry stands for this processor itself. With two fallbacks the list is null, first,
  // second, which makes at most three attempts.
  attempts.push_back(nullptr);
  for (const auto& fallback : _fallback_lmrp) attempts.push_back(fallback);

  std::exception_ptr last_error;
  for (const auto& fallback : attempts) {
    std::exception_ptr failure;
    std::string error_name;
    const LMRequestProcessor& attempt = fallback ? *fallback : *this;
    // Names the attempt's own invoker, so a fallback that has fallbacks of its own is logged under
    // its primary model only.
    const std::string model = attempt.lm_invoker->_model_id.to_log_string();
    // A new counter for each attempt, shared with the emitter wrapper so that it can be read after
    // the attempt has failed.
    auto delivered = std::make_shared<std::size_t>(0);
    // A copy, as are the template values passed below, because a later attempt needs the same
    // input intact.
    ProcessOptions attempt_options = options;
    // Wraps the caller's emitter, not the previous attempt's wrapper, so counts do not carry over
    // between attempts.
    attempt_options.event_emitter = qorv_core::counting_emitter(options.event_emitter, delivered);
    try {
      if (!fallback) {
        // The qualified name bypasses virtual dispatch; a plain process call would enter this loop
        // again without end. The await has to stay inside the try block, or the task's errors
        // would not reach the handlers below.
        co_return co_await LMRequestProcessor::process(template_values, attempt_options);
      }
      std::shared_ptr<LMRequestProcessor> copy = fallback->_copy();
      // Without a name the copy passes the attributes on as received, so the name written above
      // survives. If this processor has no name either, the fallback's own name is still dropped.
      copy->_trace_component_name = std::nullopt;
      co_return co_await copy->process(template_values, attempt_options);
    } catch (const exceptions::BaseInvokerError& error) {
      failure = std::current_exception();
      error_name = error.class_name();
    } catch (const qorv_core::TimeoutError& error) {
      failure = std::current_exception();
      error_name = error.class_name();
    }
    // An answer the handlers have begun to see is not followed by another one.
    if (*delivered > 0) std::rethrow_exception(failure);
    _logger().warning("Processor '%s' failed with %s. Falling back to next processor.", model,
                      error_name);
    last_error = failure;
  }
  // Never null here: the list holds at least one entry, and each pass returns, throws or stores
  // its error.
  std::rethrow_exception(last_error);
}

LMInvokerCascade FallbackLMRequestProcessor::to_lm_invoker_cascade() const {
  LMInvokerCascade cascade{_to_lm_invoker(), {}};
  // Takes just each fallback's own invoker, whereas process() runs a fallback's override and so
  // also tries its nested fallbacks.
  for (const auto& fallback : _fallback_lmrp) {
    cascade.fallback_lms.push_back(fallback->_to_lm_invoker());
  }
  return cascade;
}

}  // namespace qorv_inference::request_processor
