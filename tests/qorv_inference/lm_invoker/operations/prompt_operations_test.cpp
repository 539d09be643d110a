/*
 * Checks how an invoker's prompt namespace holds a prompt builder and uses it to turn variables
 * into a model call. Building either stores a given builder or creates one from templates, and
 * invoking formats the variables with the stored builder before handing the messages and options
 * to the invoker. The tests observe this through prompt_builder and through the calls that
 * TestInvoker records. A builder must be set before invoke, and a failed build or invoke must
 * leave that state as it was.
 */
#include "qorv_inference/lm_invoker/operations/prompt_operations/prompt_operations.hpp"

#include <gtest/gtest.h>

#include "qorv_inference/prompt_builder/format_strategy/string_format_strategy.hpp"
#include "tests/qorv_inference/lm_invoker/operations/test_invoker.hpp"
#include "tests/testing/error_of.hpp"

namespace {

using namespace qorv_test;
using ops::prompt_operations::PromptBuildOptions;
using ops::prompt_operations::PromptInvokeOptions;
using qorv_core::Json;
using qorv_inference::prompt_builder::PromptBuilder;

// Errors here are compared as "ClassName: message".
const auto error_of = [](auto&& f) { return qorv_testing::described_error_of(f); };

TEST(PromptOperations, BuildStoresOrCreatesOneBuilder) {
  TestInvoker inv;
  auto& prompt = inv.prompt();
  EXPECT_EQ(prompt.prompt_builder, nullptr);
  auto ready = std::make_shared<PromptBuilder>(
      qorv_inference::prompt_builder::PromptBuilderOptions{.user_template = "{q}"});
  // build returns the invoker itself, not the prompt namespace, so that calls can be chained from
  // it.
  EXPECT_EQ(&prompt.build(ready), &inv);
  EXPECT_EQ(prompt.prompt_builder, ready);

  const std::string both =
      "ValueError: Provide either prompt_builder or prompt templates, not both.";
  // What counts is whether an option was given, not what it holds: empty keyword arguments, and a
  // template of one space below, already clash with a ready builder.
  EXPECT_EQ(error_of([&] {
              prompt.build({.prompt_builder = ready, .prompt_builder_kwargs = qorv_core::Kwargs{}});
            }),
            both);
  EXPECT_EQ(error_of([&] { prompt.build({.prompt_builder = ready, .user_template = " "}); }), both);
  EXPECT_EQ(error_of([&] { prompt.build(PromptBuildOptions{}); }),
            "ValueError: Prompt builder input is required. Provide prompt_builder or at least one "
            "template.");
  // Keyword arguments alone count as input, so this gets past the "input is required" check and
  // fails later, on the missing templates, with a different message.
  EXPECT_EQ(error_of([&] {
              prompt.build({.prompt_builder_kwargs = qorv_core::Kwargs{{"use_jinja", true}}});
            }),
            "ValueError: At least one of `system_template` or `user_template` must be provided.");
  // A template name is not accepted among the keyword arguments, even though the system_template
  // option itself is unset here. Only the first 11 characters are compared, which is the length of
  // "TypeError: ", so the rest of the wording is left open.
  EXPECT_EQ(error_of([&] {
              prompt.build({.user_template = "x",
                            .prompt_builder_kwargs = qorv_core::Kwargs{{"system_template", "s"}}});
            }).substr(0, 11),
            "TypeError: ");
  EXPECT_EQ(prompt.prompt_builder, ready);  // failed builds keep the earlier builder

  prompt.build({.user_template = "{q}"});
  // A successful build replaces the earlier builder without a clear() in between. Without
  // use_jinja the new one gets the plain string strategy.
  EXPECT_NE(prompt.prompt_builder, ready);
  EXPECT_NE(
      dynamic_cast<const qorv_inference::prompt_builder::format_strategy::StringFormatStrategy*>(
          prompt.prompt_builder->strategy.get()),
      nullptr);
  EXPECT_EQ(&prompt.clear(), &inv);
  EXPECT_EQ(prompt.prompt_builder, nullptr);
}

TEST(PromptOperations, InvokeFormatsThenPassesEverythingThrough) {
  TestInvoker inv;
  auto& prompt = inv.prompt();
  const std::string not_set =
      "Prompt builder is not set. Call lm_invoker.prompt.build(...) before "
      "lm_invoker.prompt.invoke(...).";
  // The missing builder is reported through the task. This attempt never reaches the invoker,
  // which is why the next one is still the first recorded call and gets "answer 1".
  auto missing = failure_of(prompt.invoke());
  EXPECT_EQ(as<qorv_core::ValueError>(missing).message(), not_set);

  prompt.build({.system_template = "Be {style}.", .user_template = "{q}"});
  auto out = run(prompt.invoke(Json{{"style", "brief"}, {"q", "why"}}));
  EXPECT_EQ(out.text(), "answer 1");
  ASSERT_EQ(inv.calls.size(), 1u);
  // One system and one user message. The checks that follow pin the defaults used when no options
  // are passed: a single call, no emitter, and null for the rest.
  EXPECT_EQ(inv.calls[0].messages.size(), 2u);
  EXPECT_EQ(inv.calls[0].max_calls, 1);
  EXPECT_TRUE(inv.calls[0].hyperparameters.is_null());
  EXPECT_EQ(inv.calls[0].event_emitter, nullptr);
  EXPECT_TRUE(inv.calls[0].trace_attributes.is_null());
  EXPECT_TRUE(inv.calls[0].trace_config.is_null());

  auto emitter = std::make_shared<const qorv_core::EventEmitter>();
  PromptInvokeOptions options{.history = {qorv_inference::schema::Message::user("u"),
                                          qorv_inference::schema::Message::assistant("a")},
                              .extra_contents = {std::string("extra")},
                              .hyperparameters = Json{{"temperature", 0}},
                              .event_emitter = emitter,
                              .max_calls = 3,
                              .trace_attributes = Json{{"k", "v"}},
                              .trace_config = Json{{"lm", {{"input", true}}}}};
  run(prompt.invoke(Json{{"style", "s"}, {"q", "q"}}, options));
  // Refers to an element inside inv.calls, so it should be read before another successful invoke
  // adds to that list.
  const auto& call = inv.calls.at(1);
  // The two templates and two history entries make four messages. The last one holds two contents,
  // the formatted user text and "extra", so extra contents join the user message instead of
  // forming a message of their own.
  EXPECT_EQ(call.messages.size(), 4u);
  EXPECT_EQ(call.messages[3].contents.size(), 2u);
  EXPECT_EQ(call.hyperparameters, options.hyperparameters);
  EXPECT_EQ(call.event_emitter, emitter);
  EXPECT_EQ(call.max_calls, 3);
  EXPECT_EQ(call.trace_attributes, options.trace_attributes);
  EXPECT_EQ(call.trace_config, options.trace_config);

  // Formatting failures stop before the model; the invoker's own errors pass unchanged.
  auto format_error = failure_of(prompt.invoke(Json{{"q", "x"}}));
  EXPECT_EQ(as<qorv_core::ValueError>(format_error).message(), "Missing required keys: {'style'}");
  PromptInvokeOptions zero{.max_calls = 0};
  auto calls_error = failure_of(prompt.invoke(Json{{"style", "s"}, {"q", "q"}}, zero));
  EXPECT_EQ(as<qorv_core::ValueError>(calls_error).message(),
            "`max_calls` cannot be lower than 1.");
  // Still the two successful calls: neither the formatting failure nor the rejected max_calls of 0
  // was recorded.
  EXPECT_EQ(inv.calls.size(), 2u);
}

}  // namespace
