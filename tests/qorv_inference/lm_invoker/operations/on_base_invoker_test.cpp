// The operation namespaces on the real base invoker: the prompt namespace drives the real
// pipeline down to the provider, and the generic namespaces refuse in the invoker's name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/lm_invoker/base_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/operations/batch_operations/batch_operations.hpp"
#include "qorv_inference/lm_invoker/operations/data_store_operations/data_store_operations.hpp"
#include "qorv_inference/lm_invoker/operations/file_operations/file_operations.hpp"
#include "qorv_inference/lm_invoker/operations/prompt_operations/prompt_operations.hpp"
#include "qorv_inference/lm_invoker/operations/skill_operations/skill_operations.hpp"
#include "tests/testing/scripted_lm_invoker.hpp"
#include "tests/testing/scripted_run.hpp"

namespace on_base_invoker_test {

using qorv_core::Json;
using qorv_inference::lm_invoker::BaseLMInvokerOptions;
using qorv_inference::lm_invoker::operations::prompt_operations::PromptInvokeOptions;
using qorv_testing::ScriptedLMInvoker;

// The default temperature of 0.7 is the value the first recorded call must carry, and the one a
// call with its own hyperparameters must no longer carry.
std::shared_ptr<ScriptedLMInvoker> make_invoker() {
  BaseLMInvokerOptions options;
  options.model_id.provider = qorv_inference::schema::ModelProvider::OPENAI;
  options.model_id.name = "gpt-test";
  options.default_hyperparameters = Json{{"temperature", 0.7}};
  return ScriptedLMInvoker::make(options);
}

template <typename T>
T run(boost::asio::awaitable<T> task) {
  // Each call gets its own io_context, so a coroutine runs to its result before the test goes on
  // and nothing pending carries over to the next call.
  boost::asio::io_context io;
  return qorv_testing::run_on(io, std::move(task), std::chrono::seconds(10));
}

// Turns a failing invocation into its message text. A task that succeeds gives the marker "<no
// error>", which matches no expected message, so a missing failure shows up in the comparison
// instead of passing unnoticed.
std::string failure_text(boost::asio::awaitable<qorv_inference::schema::LMOutput> task) {
  try {
    run(std::move(task));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(OperationsOnBaseInvoker, PromptInvocationReachesTheProvider) {
  auto inv = make_invoker();
  // Answers are queued before any invocation. The two successful invocations take them in this
  // order, and the one with zero max_calls needs none.
  inv->script({.output = qorv_testing::text_output("brief answer")});
  inv->script({.output = qorv_testing::text_output("second")});
  // Held by reference, so the templates given to build are the ones the later invocations on this
  // object fill in.
  auto& prompt = inv->prompt();
  prompt.build({.system_template = "Be {style}.", .user_template = "{q}"});

  // One object feeds both templates: style turns the system text into "Be brief." and q becomes
  // the whole user text "why".
  auto out = run(prompt.invoke(Json{{"style", "brief"}, {"q", "why"}}));
  EXPECT_EQ(out.text(), "brief answer");
  // A fatal check, because the next line indexes the recorded call.
  ASSERT_EQ(inv->calls.size(), 1u);
  const Json& messages = inv->calls[0].messages;
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_EQ(messages[1]["contents"][0], "why");
  EXPECT_EQ(inv->calls[0].config, Json({{"temperature", 0.7}}));  // the defaults

  // Given hyperparameters replace the defaults; the real pipeline validates max_calls.
  PromptInvokeOptions options;
  options.hyperparameters = Json{{"top_p", 0.1}};
  run(prompt.invoke(Json{{"style", "s"}, {"q", "q"}}, options));
  EXPECT_EQ(inv->calls.at(1).config, Json({{"top_p", 0.1}}));
  PromptInvokeOptions zero;
  zero.max_calls = 0;
  EXPECT_EQ(failure_text(prompt.invoke(Json{{"style", "s"}, {"q", "q"}}, zero)),
            "`max_calls` cannot be lower than 1.");
  // The count is still two after the refused invocation, so max_calls is checked before the
  // provider is reached.
  EXPECT_EQ(inv->calls.size(), 2u);
}

TEST(OperationsOnBaseInvoker, GenericNamespacesRefuseInTheInvokersName) {
  auto inv = make_invoker();
  boost::asio::io_context io;
  try {
    // Creating the task and running it both sit inside the try, so the refusal is caught whether
    // it comes from the call itself or from awaiting it.
    qorv_testing::run_on(io, inv->data_store().list());
    FAIL() << "expected a refusal";
  } catch (const qorv_inference::exceptions::OperationUnsupportedError& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("'ScriptedLMInvoker' does not support"));
  }
}

}  // namespace on_base_invoker_test
