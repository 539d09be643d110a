/*
 * Pins down what callers see of an invoker error: its code, message, recovery information, debug
 * information, string forms and place in the exception hierarchy. Errors are built from
 * InvokerErrorArgs, whose class_name is the invoker that failed and becomes the "[X] " prefix of
 * the message, whereas the method class_name() names the error class. Recovery information belongs
 * to the instance, but the string mode is shared by the whole process, so a test that changes it
 * has to put it back. Warnings are checked through a LogCapture, which has to exist before the
 * code that logs.
 */
#include "qorv_inference/exceptions/exceptions.hpp"

#include <gtest/gtest.h>

#include "qorv_clients/provider_error.hpp"
#include "qorv_core/logging.hpp"

namespace qorv_inference::exceptions {
namespace {

using qorv_core::Json;

// Expected values for one error class. The error is held through a pointer to the base, so
// different classes fit in one list and their virtual methods are what gets tested.
struct CatalogueRow {
  std::shared_ptr<BaseInvokerError> error;
  const char* class_name;
  const char* code;
  bool retryable;
};

TEST(InvokerErrorCatalogue, CodesDefaultMessagesAndRecovery) {
  // The argument serves just to carry a type: decltype(tag) names the concrete class, and a new
  // error of that class is built with the invoker's name. Each class listed below must therefore
  // be default constructible.
  auto make = [](auto tag) -> std::shared_ptr<BaseInvokerError> {
    using E = decltype(tag);
    return std::make_shared<E>(InvokerErrorArgs{.class_name = "OpenAILMInvoker"});
  };
  // Rate limit and overload are the two retryable classes here. Connection errors and time-outs
  // carry no recovery information.
  const std::vector<CatalogueRow> rows = {
      {make(ProviderInvalidArgsError{}), "ProviderInvalidArgsError", "QORV-INF-INVALID-ARGS",
       false},
      {make(ContextOverflowError{}), "ContextOverflowError", "QORV-INF-CONTEXT-OVERFLOW", false},
      {make(ProviderAuthError{}), "ProviderAuthError", "QORV-INF-AUTH", false},
      {make(ProviderRateLimitError{}), "ProviderRateLimitError", "QORV-INF-RATE-LIMIT", true},
      {make(ProviderBillingError{}), "ProviderBillingError", "QORV-INF-BILLING", false},
      {make(ProviderInternalError{}), "ProviderInternalError", "QORV-INF-PROVIDER-INTERNAL", false},
      {make(ProviderOverloadedError{}), "ProviderOverloadedError", "QORV-INF-OVERLOADED", true},
      {make(ModelNotFoundError{}), "ModelNotFoundError", "QORV-INF-MODEL-NOT-FOUND", false},
      {make(APIConnectionError{}), "APIConnectionError", "QORV-INF-API-CONNECTION", false},
      {make(APITimeoutError{}), "APITimeoutError", "QORV-INF-API-TIMEOUT", false},
      {make(ProviderConflictError{}), "ProviderConflictError", "QORV-INF-CONFLICT", false},
      {make(InvokerRuntimeError{}), "InvokerRuntimeError", "QORV-INF-RUNTIME", false},
      {make(MissingOutputItemError{}), "MissingOutputItemError", "QORV-INF-MISSING-OUTPUT-ITEM",
       false},
      {make(FileOperationError{}), "FileOperationError", "QORV-INF-FILE-OPERATION", false},
      {make(SkillOperationError{}), "SkillOperationError", "QORV-INF-SKILL-OPERATION", false},
      {make(OperationUnsupportedError{}), "OperationUnsupportedError",
       "QORV-INF-UNSUPPORTED-OPERATION", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.class_name);
    EXPECT_EQ(r.error->class_name(), r.class_name);
    EXPECT_EQ(r.error->code(), r.code);
    EXPECT_EQ(r.error->message(), "[OpenAILMInvoker] " + r.error->default_message());
    EXPECT_EQ(r.error->invoker_class_name(), "OpenAILMInvoker");
    const auto recovery = r.error->recovery();
    // A class that is not retryable has no recovery record at all, rather than one with retryable
    // set to false, so callers must test the optional before reading it.
    EXPECT_EQ(recovery.has_value(), r.retryable);
    if (recovery) {
      EXPECT_EQ(recovery->retryable, true);
      // The class default never invents a waiting time; a hint is put on a single instance, as the
      // next test does.
      EXPECT_FALSE(recovery->retry_after_seconds);
    }
  }
}

TEST(InvokerErrorCatalogue, RetryHintOnOneInstanceLeavesOthersAlone) {
  ProviderRateLimitError a, b;
  // Setting the hint must not write into a default shared by the class. Both b, which existed
  // before the call, and an error created afterwards must still be without a hint.
  a.set_recovery(qorv_core::RecoveryInfo{true, 7});
  EXPECT_EQ(a.recovery()->retry_after_seconds, 7);
  EXPECT_FALSE(b.recovery()->retry_after_seconds);
  EXPECT_FALSE(ProviderRateLimitError().recovery()->retry_after_seconds);
}

TEST(InvokerErrorCatalogue, ClassLevelFactories) {
  // The factory keeps the class's code and replaces its default message; the invoker's name is
  // still put in front.
  const auto auth = no_organization(ErrorFactoryArgs{.class_name = "OpenAILMInvoker"});
  EXPECT_EQ(auth.message(),
            "[OpenAILMInvoker] Ensure the API key belongs to a valid organization.");
  EXPECT_EQ(auth.code(), "QORV-INF-AUTH");
  // An empty class name drops the prefix, brackets included. The quota error has the rate-limit
  // code and is retryable, so it is told from an ordinary rate limit by its message.
  const auto quota = insufficient_quota(ErrorFactoryArgs{.class_name = ""});
  EXPECT_EQ(quota.message(),
            "The account has insufficient quota. Check your plan and billing details.");
  EXPECT_EQ(quota.code(), "QORV-INF-RATE-LIMIT");
  EXPECT_EQ(quota.recovery()->retryable, true);
}

// A caller's own subclass: inherits its base's code unless it declares one.
class QuotaAuthError : public ProviderAuthError {
 public:
  // Hands its own default message to the base, which still adds the prefix: "X" gives "[X] Quota
  // key rejected."
  explicit QuotaAuthError(InvokerErrorArgs args = {})
      : ProviderAuthError("Quota key rejected.", std::move(args)) {}
  std::string class_name() const override { return "QuotaAuthError"; }
  // Has to be overridden in each subclass: make_exception_ptr copies by static type, so the
  // inherited version would slice the error down to ProviderAuthError.
  std::exception_ptr to_exception_ptr() const override { return std::make_exception_ptr(*this); }
  // Throwing *this also uses the static type, so this override is what keeps the thrown object a
  // QuotaAuthError.
  [[noreturn]] void raise() const override { throw *this; }
};

TEST(InvokerErrorCatalogue, SubclassesAndFactories) {
  const QuotaAuthError plain(InvokerErrorArgs{.class_name = "X"});
  EXPECT_EQ(plain.code(), "QORV-INF-AUTH");
  EXPECT_EQ(plain.message(), "[X] Quota key rejected.");
  // The factory is a template over the class to build, so a caller's subclass gets the factory's
  // message instead of "Quota key rejected." and keeps its own type.
  const auto built = no_organization<QuotaAuthError>(ErrorFactoryArgs{.class_name = "X"});
  EXPECT_EQ(built.class_name(), "QuotaAuthError");
  EXPECT_EQ(built.message(), "[X] Ensure the API key belongs to a valid organization.");
  // Catching by reference to the base proves both points: the subclass is caught as
  // ProviderAuthError, and the virtual class_name() still answers with the concrete class.
  try {
    built.raise();
  } catch (const ProviderAuthError& e) {
    EXPECT_EQ(e.class_name(), "QuotaAuthError");
  }
}

TEST(InvokerError, MessagePrefixAndDebugInformation) {
  // No class name: no prefix, and "class_name" is empty.
  InvokerRuntimeError bare;
  EXPECT_EQ(bare.message(), std::string(InvokerRuntimeError::DEFAULT_MESSAGE));
  EXPECT_EQ(bare.debug_info(), (Json{{"class_name", ""}}));

  // Caller keys first, then class_name (an empty one is filled in place).
  ProviderAuthError withInfo(
      InvokerErrorArgs{.class_name = "X", .debug_info = Json{{"a", 1}, {"class_name", ""}}});
  // Comparing the dumped text checks the order of the keys as well as their values.
  EXPECT_EQ(withInfo.debug_info().dump(), R"({"a":1,"class_name":"X"})");

  // An underlying provider error adds its type and message.
  qorv_clients::ProviderError raw("openai.RateLimitError", "Rate limit reached");
  ProviderRateLimitError withError(InvokerErrorArgs{.message = "slow down",
                                                    .class_name = "OpenAILMInvoker",
                                                    .debug_info = Json{{"status_code", 429}},
                                                    .error = std::make_exception_ptr(raw)});
  EXPECT_EQ(withError.message(), "[OpenAILMInvoker] slow down");
  EXPECT_EQ(
      withError.debug_info().dump(),
      R"({"status_code":429,"class_name":"OpenAILMInvoker","error_type":"RateLimitError","original_message":"Rate limit reached"})");
}

TEST(InvokerError, PositionalArguments) {
  // Created first so that the warning of each of the three constructions below is captured.
  qorv_core::LogCapture capture;
  // The first positional argument is the invoker's class name, the second the message.
  ProviderAuthError one(PositionalArgs{"OpenAILMInvoker"});
  EXPECT_EQ(one.message(), "[OpenAILMInvoker] " + std::string(ProviderAuthError::DEFAULT_MESSAGE));
  // An absent positional message leaves the named one, "x", in force.
  ProviderAuthError two(PositionalArgs{"OpenAILMInvoker", std::nullopt},
                        InvokerErrorArgs{.message = "x"});
  EXPECT_EQ(two.message(), "[OpenAILMInvoker] x");
  // When both forms give a message, the positional "m" wins over the named "x".
  ProviderAuthError swapped(PositionalArgs{"A", "m"}, InvokerErrorArgs{.message = "x"});
  EXPECT_EQ(swapped.message(), "[A] m");
  EXPECT_EQ(
      capture.texts("qorv_inference.exceptions.exceptions", qorv_core::LogLevel::WARNING).size(),
      3u);
  try {
    // Too many arguments throw instead of being dropped. The text names BaseInvokerError although
    // a subclass is being built.
    ProviderAuthError(PositionalArgs{"a", "b", "c"});
    FAIL() << "three positional arguments accepted";
  } catch (const qorv_core::TypeError& e) {
    EXPECT_STREQ(e.what(),
                 "BaseInvokerError() takes at most 2 positional arguments but 3 were given.");
  }
}

TEST(InvokerError, StringFormsAndVerboseDump) {
  qorv_core::LogCapture capture;
  ProviderRateLimitError e(InvokerErrorArgs{.class_name = "OpenAILMInvoker"});
  EXPECT_EQ(e.verbose(),
            "ProviderRateLimitError: [OpenAILMInvoker] The request was rate limited. Please try "
            "again later.\nDebug Info:\n  class_name: OpenAILMInvoker");
  // Continuation lines of a value are indented by four spaces. "x\ny\n" ends in a newline, so the
  // text after it is empty and still yields a line holding just the indent.
  ProviderAuthError multi(InvokerErrorArgs{.class_name = "", .debug_info = Json{{"v", "x\ny\n"}}});
  EXPECT_EQ(multi.verbose(), std::string("ProviderAuthError: ") +
                                 std::string(ProviderAuthError::DEFAULT_MESSAGE) +
                                 "\nDebug Info:\n  v: x\n    y\n    \n  class_name: ");

  // Converting twice in verbose mode gives the notice a chance to be logged twice, which the count
  // further down rules out.
  EXPECT_EQ(e.str(), e.verbose());
  EXPECT_EQ(e.str(), e.verbose());
  // The mode is static and affects each invoker error in the process; it is set back to "verbose"
  // below so that later tests see the mode this one found.
  BaseInvokerError::set_str_mode("message");
  EXPECT_EQ(e.str(), e.message());
  EXPECT_EQ(e.repr(),
            "ProviderRateLimitError('[OpenAILMInvoker] The request was rate limited. Please try "
            "again later.')");
  BaseInvokerError::set_str_mode("verbose");
  const auto notices =
      capture.texts("qorv_inference.exceptions.exceptions", qorv_core::LogLevel::WARNING);
  EXPECT_LE(notices.size(), 1u);  // once per process, and possibly logged by an earlier test
  // Holds whether the notice was logged here or by an earlier test, which the count above cannot
  // tell.
  EXPECT_TRUE(BaseInvokerError::verbose_warned());
}

TEST(InvokerError, CaughtAsItsClassAndAsCoreErrors) {
  try {
    throw OperationUnsupportedError();
  } catch (const qorv_core::BaseError& e) {
    EXPECT_EQ(e.code(), "QORV-INF-UNSUPPORTED-OPERATION");
  }
  try {
    // The handlers are tried in order, so deriving APITimeoutError from the core TimeoutError
    // would land in the failing one. The two must stay apart because the translator passes the
    // core time-out through as the retry's own deadline.
    throw APITimeoutError();
  } catch (const qorv_core::TimeoutError&) {
    FAIL() << "APITimeoutError is not the platform's time-out error";
  } catch (const BaseInvokerError&) {
  }
  // A copy for rethrowing keeps the concrete class.
  const auto ptr = ProviderBillingError().to_exception_ptr();
  ASSERT_NE(as_invoker_error(ptr), nullptr);
  EXPECT_EQ(as_invoker_error(ptr)->class_name(), "ProviderBillingError");
}

}  // namespace
}  // namespace qorv_inference::exceptions
