// The short call forms of the public coroutines, awaited inside a coroutine as users write
// them. g++ 12 destroyed a default argument built in the caller's co_await expression twice
// (`LMInvokeOptions options = {}`): the forms that leave the options out must not free
// anything twice (ASan reports it) and must answer as the long forms do.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <utility>

#include "qorv_core/json.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/component/generic_lm_component.hpp"
#include "qorv_inference/component/lm_component.hpp"
#include "qorv_inference/lm_invoker/operations/prompt_operations/prompt_operations.hpp"
#include "qorv_inference/prompt_builder/prompt_builder.hpp"
#include "qorv_inference/request_processor/lm_request_processor.hpp"
#include "qorv_inference/schema/model_id.hpp"
#include "tests/testing/scripted_lm_invoker.hpp"
#include "tests/testing/scripted_run.hpp"

namespace awaited_defaults_test {
namespace {

namespace qc = qorv_inference::component;
namespace rp = qorv_inference::request_processor;
using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::LMOutput;
using qorv_testing::ScriptedLMInvoker;

// Gives the invoker one scripted reply. The caller keeps the shared pointer, so it can inspect the
// recorded calls afterwards.
std::shared_ptr<ScriptedLMInvoker> answering(const std::string& text) {
  auto invoker = ScriptedLMInvoker::make(
      {.model_id = qorv_inference::schema::ModelId::from_string("openai/gpt-5-nano")});
  invoker->script({.output = qorv_testing::text_output(text)});
  return invoker;
}

// Each awaits one call that leaves its trailing options out, as the header examples do.
Task<LMOutput> generic_component_query(std::shared_ptr<qc::GenericLMComponent> component) {
  // The component arrives as a shared pointer by value, so the coroutine frame keeps it alive
  // across suspension. Storing the result in a local ends the full expression here, and the
  // temporaries of the call are destroyed before co_return.
  LMOutput out = co_await component->invoke("What is the capital of France?");
  co_return out;
}

Task<LMOutput> component_prompt_values(std::shared_ptr<qc::LMComponent> component) {
  // The braced list becomes a named local first, so it is built before the co_await expression and
  // not within it.
  Json values{{"query", "Hello"}};
  LMOutput out = co_await component->_invoke_lm(std::move(values));
  co_return out;
}

Task<LMOutput> processor_values(std::shared_ptr<rp::LMRequestProcessor> processor) {
  Json values{{"query", "Hi"}};
  LMOutput out = co_await processor->process(std::move(values));
  co_return out;
}

Task<LMOutput> invoker_prompt(std::shared_ptr<ScriptedLMInvoker> invoker) {
  LMOutput out = co_await invoker->invoke(std::string("Hi"));
  co_return out;
}

Task<LMOutput> prompt_operations_values(std::shared_ptr<ScriptedLMInvoker> invoker) {
  Json values{{"query", "Hi"}};
  // The values fill a template that the invoker must already hold, so the test calls
  // prompt().build() on the same invoker before running this.
  LMOutput out = co_await invoker->prompt().invoke(std::move(values));
  co_return out;
}

template <typename T>
T run(Task<T> task) {
  // A fresh io_context for each task, so no leftover work or stopped state carries over from one
  // call to the next.
  boost::asio::io_context io;
  return qorv_testing::run_on(io, std::move(task));
}

TEST(AwaitedDefaults, GenericComponentQueryAlone) {
  auto invoker = answering("Paris");
  auto component = std::make_shared<qc::GenericLMComponent>(qc::LMInvokerArg(invoker));
  EXPECT_EQ(run(generic_component_query(component)).text(), "Paris");
  ASSERT_EQ(invoker->calls.size(), 1u);
  // The reply is scripted and would be "Paris" whatever was asked; looking for the query in the
  // recorded messages proves that it reached the invoker.
  EXPECT_NE(invoker->calls[0].messages.dump().find("What is the capital of France?"),
            std::string::npos);
}

TEST(AwaitedDefaults, ComponentPromptValuesAlone) {
  auto invoker = answering("hello back");
  // The template has to be stored before the component runs. Its {query} is filled from the
  // "query" entry, which is "Hello" here.
  invoker->prompt().build({.user_template = "{query}"});
  auto component = std::make_shared<qc::LMComponent>(qc::LMInvokerArg(invoker));
  EXPECT_EQ(run(component_prompt_values(component)).text(), "hello back");
  // One recorded call shows that the short form invoked the model once, with no repeat behind the
  // matching text.
  EXPECT_EQ(invoker->calls.size(), 1u);
}

TEST(AwaitedDefaults, ProcessorAndInvokerShortForms) {
  auto for_processor = answering("processed");
  // The processor takes its template from this separate builder, whereas the prompt operations
  // further down use the one stored through the invoker.
  auto builder = std::make_shared<qorv_inference::prompt_builder::PromptBuilder>(
      qorv_inference::prompt_builder::PromptBuilderOptions{.user_template = "{query}"});
  auto processor = std::make_shared<rp::LMRequestProcessor>(builder, for_processor);
  EXPECT_EQ(run(processor_values(processor)).text(), "processed");

  // The three invokers have different replies, so a matching text shows that the intended path
  // answered. This one gets a plain string and needs no template.
  auto invoker = answering("invoked");
  EXPECT_EQ(run(invoker_prompt(invoker)).text(), "invoked");

  auto prompted = answering("prompted");
  // The template goes on this invoker because the awaited call goes through its own prompt() and
  // has no builder to supply one.
  prompted->prompt().build({.user_template = "{query}"});
  EXPECT_EQ(run(prompt_operations_values(prompted)).text(), "prompted");
}

}  // namespace
}  // namespace awaited_defaults_test
