// LMRequestProcessor: one prompt builder and one language-model invoker; runs one request from
// template values to an LMOutput. FallbackLMRequestProcessor tries further processors in turn
// when an invocation fails with an invoker error or a time-out. LMInvokerCascade is the same
// arrangement as invokers, each a copy with its processor's prompt builder attached.
//
//   namespace rp = qorv_inference::request_processor;
//   namespace pb = qorv_inference::prompt_builder;
//   std::shared_ptr<qorv_inference::lm_invoker::BaseLMInvoker> invoker = make_invoker();
//   pb::PromptBuilderOptions templates{.user_template = "{query}"};
//   auto builder = std::make_shared<pb::PromptBuilder>(templates);
//   auto processor = std::make_shared<rp::LMRequestProcessor>(builder, invoker);
//   qorv_core::Json values{{"query", "What is the capital of Norway?"}};
//   qorv_inference::schema::LMOutput out = co_await processor->process(std::move(values));
//
//   // Tried in turn when the first fails with an invoker error or a time-out.
//   std::vector<std::shared_ptr<rp::LMRequestProcessor>> fallbacks{processor};
//   rp::FallbackLMRequestProcessor cascade(builder, make_invoker(), fallbacks);
//   qorv_core::Json again{{"query", "And of Sweden?"}};
//   qorv_inference::schema::LMOutput answer = co_await cascade.process(std::move(again));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qorv_core/event.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/task.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_inference/lm_invoker/base_lm_invoker.hpp"
#include "qorv_inference/prompt_builder/prompt_builder.hpp"
#include "qorv_inference/schema/_record.hpp"
#include "qorv_inference/schema/content_alias.hpp"
#include "qorv_inference/schema/lm_output.hpp"
#include "qorv_inference/schema/message.hpp"

namespace qorv_inference::request_processor {

// A primary invoker and its fallback invokers in the order of trial; unpacks by position
// (auto [lm_invoker, fallback_lms] = cascade).
struct LMInvokerCascade {
  using InvokerList = std::vector<std::shared_ptr<lm_invoker::BaseLMInvoker>>;

  std::shared_ptr<lm_invoker::BaseLMInvoker> lm_invoker;
  InvokerList fallback_lms;

  // The fields by name, in field order, for constructors that take keyword arguments:
  // "lm_invoker" holds a BaseLMInvoker, "fallback_lms" an InvokerList (a copy of the list,
  // sharing the invokers).
  //   auto invoker = cascade.to_kwargs().at("lm_invoker").object<lm_invoker::BaseLMInvoker>();
  qorv_core::Kwargs to_kwargs() const;
};

// The invocation settings of one `process` call; the template values are its first argument.
struct ProcessOptions {
  std::vector<schema::Message> history{};
  // Added to the user message.
  std::vector<schema::MessageContent> extra_contents{};
  std::optional<qorv_core::Json> hyperparameters = std::nullopt;
  // When given, the invoker streams the output as events.
  std::shared_ptr<const qorv_core::EventEmitter> event_emitter = nullptr;
  // False: one model call, its tool calls returned unexecuted, whatever max_lm_calls says.
  bool auto_execute_tools = true;
  std::int64_t max_lm_calls = 5;
  std::optional<qorv_core::Json> trace_attributes = std::nullopt;
  std::optional<qorv_core::Json> trace_config = std::nullopt;
};

// Tool name -> the last tool of that name, in list order.
using ToolDict = schema::OrderedMap<qorv_core::Tool>;

// Invocations of one processor may run at once; the setters take no lock.
class LMRequestProcessor {
 public:
  // Validates neither argument.
  LMRequestProcessor(std::shared_ptr<prompt_builder::PromptBuilder> prompt_builder,
                     std::shared_ptr<lm_invoker::BaseLMInvoker> lm_invoker);
  virtual ~LMRequestProcessor();
  LMRequestProcessor& operator=(const LMRequestProcessor&) = delete;

  // The class's name: names the logger. A subclass returns its own.
  virtual std::string class_name() const { return "LMRequestProcessor"; }

  // The invoker first (its refusal leaves tool_dict as it was), then tool_dict.
  void set_tools(std::vector<schema::LMTool> tools);
  void clear_tools();
  void set_response_schema(std::optional<schema::ResponseSchema> response_schema);
  void clear_response_schema();

  // A new processor of the same class sharing everything with this one (the fallback list of
  // a subclass too), reporting `component_name` on its invocation traces.
  // NotImplementedError when a subclass does not supply `_copy`.
  std::shared_ptr<LMRequestProcessor> with_trace_component_name(std::string component_name) const;

  // Formats the prompt from `template_values`, the history and the extra contents, awaits the
  // invoker and logs the output at info level. Errors of the prompt builder and the invoker
  // reach the caller unchanged.
  virtual qorv_core::Task<schema::LMOutput> process(qorv_core::Json template_values,
                                                    ProcessOptions options);
  // Out of line, as in the subclass: inline, each built the options record in every unit.
  qorv_core::Task<schema::LMOutput> process();
  qorv_core::Task<schema::LMOutput> process(qorv_core::Json template_values);

  // The caller's mapping when no name is bound; otherwise a new mapping with
  // "qorv.component.name" set to the bound name.
  std::optional<qorv_core::Json> _add_trace_component_name(
      const std::optional<qorv_core::Json>& trace_attributes) const;
  // A new copy of the invoker with this processor's prompt builder attached through its own
  // prompt namespace; the invoker itself is left as it is.
  std::shared_ptr<lm_invoker::BaseLMInvoker> _to_lm_invoker() const;
  virtual LMInvokerCascade to_lm_invoker_cascade() const;

  std::shared_ptr<prompt_builder::PromptBuilder> prompt_builder;
  // The raw invoker, without this processor's prompt configuration.
  std::shared_ptr<lm_invoker::BaseLMInvoker> lm_invoker;
  // Replaced, never changed in place: copies share it until one of them sets tools.
  std::shared_ptr<const ToolDict> tool_dict;
  std::optional<std::string> _trace_component_name{};

  qorv_core::Logger _logger() const;

  // The shallow copy of this processor; each subclass returns a copy of itself:
  //   return std::shared_ptr<LMRequestProcessor>(new Self(*this));
  virtual std::shared_ptr<LMRequestProcessor> _copy() const;

 protected:
  LMRequestProcessor(const LMRequestProcessor&) = default;
  bool has_component_name() const {
    return _trace_component_name && !_trace_component_name->empty();
  }

 private:
  mutable std::optional<qorv_core::Logger> logger_;
};

class FallbackLMRequestProcessor : public LMRequestProcessor {
 public:
  FallbackLMRequestProcessor(std::shared_ptr<prompt_builder::PromptBuilder> prompt_builder,
                             std::shared_ptr<lm_invoker::BaseLMInvoker> lm_invoker,
                             std::vector<std::shared_ptr<LMRequestProcessor>> fallback_lmrp = {});

  std::string class_name() const override { return "FallbackLMRequestProcessor"; }

  // This processor first, then each fallback (on a copy without a component name), moving on
  // only on an invoker error or a time-out, with one warning per failed attempt; the last
  // error is raised when every attempt failed. Any other error ends the call at once.
  qorv_core::Task<schema::LMOutput> process(qorv_core::Json template_values,
                                            ProcessOptions options) override;
  qorv_core::Task<schema::LMOutput> process();
  qorv_core::Task<schema::LMOutput> process(qorv_core::Json template_values);
  // This processor's invoker copy, then one copy per fallback (a fallback's own fallbacks
  // do not enter).
  LMInvokerCascade to_lm_invoker_cascade() const override;

  std::shared_ptr<LMRequestProcessor> _copy() const override;

  std::vector<std::shared_ptr<LMRequestProcessor>> _fallback_lmrp;

 protected:
  FallbackLMRequestProcessor(const FallbackLMRequestProcessor&) = default;
};

}  // namespace qorv_inference::request_processor
