// The held option members read and write as the plain members did: the forms callers write,
// the defaults of members left out, and copies and moves (a moved-from optional stays
// engaged: a provider reads its retry time-out after the base took the groups).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_inference/lm_invoker/lm_invoker_options.hpp"

namespace option_holder_test {

using qorv_core::Json;
namespace core = qorv_inference::invoker_core;
namespace lm = qorv_inference::lm_invoker;
namespace qs = qorv_inference::schema;

// An aggregate assembled from the option macros, so the tests read and write the members those
// macros declare in the way a caller with designated initialisers would.
struct ProviderOptions {
  std::string model_name{};
  QORV_LM_INVOKER_CALL_OPTIONS
  QORV_LM_INVOKER_THINKING_OPTION
  QORV_LM_INVOKER_CLIENT_CONFIG_OPTION
  QORV_LM_INVOKER_CONTENT_POLICY_OPTION
};

TEST(OptionHolder, MembersLeftOutReadAsTheirDefaults) {
  const ProviderOptions o{.model_name = "m"};
  EXPECT_FALSE(o.tools);
  EXPECT_FALSE(o.response_schema.has_value());
  EXPECT_FALSE(o.retry_config);
  EXPECT_FALSE(o.client_config);
  EXPECT_FALSE(o.content_policy);
  // `thinking` has no empty state: it is a variant reached through get(), and when left out it
  // holds the bool false. The alternative is asserted first because std::get throws on the wrong
  // one.
  ASSERT_TRUE(std::holds_alternative<bool>(o.thinking.get()));
  EXPECT_FALSE(std::get<bool>(o.thinking.get()));
}

TEST(OptionHolder, DesignatedInitialisersTakeEveryForm) {
  qorv_core::RetryConfig retry;
  retry.max_retries = 3;
  // The designators must keep the order in which the macros declare the members, so reordering the
  // macros above would stop this from compiling.
  const ProviderOptions o{
      .tools = std::vector<qs::LMTool>{std::string("web_search")},
      .response_schema = Json{{"type", "object"}},
      .retry_config = retry,
      .thinking = true,
      .client_config = Json{{"timeout", 5}},
      .content_policy = std::nullopt,
  };
  ASSERT_TRUE(o.tools);
  ASSERT_EQ(o.tools->size(), 1U);
  EXPECT_EQ(std::get<std::string>((*o.tools)[0]), "web_search");
  ASSERT_TRUE(o.response_schema);
  EXPECT_EQ(std::get<Json>(*o.response_schema), (Json{{"type", "object"}}));
  ASSERT_TRUE(o.retry_config);
  EXPECT_EQ(std::get<qorv_core::RetryConfig>(*o.retry_config).max_retries, 3);
  EXPECT_TRUE(std::get<bool>(o.thinking.get()));
  ASSERT_TRUE(o.client_config);
  EXPECT_EQ(std::get<Json>(*o.client_config), (Json{{"timeout", 5}}));
  EXPECT_FALSE(o.content_policy);

  // A mapping is held as the Json it was given as and is not converted to a config type on the way
  // in.
  const ProviderOptions mapping{.retry_config = Json{{"max_retries", 1}},
                                .thinking = Json{{"effort", "low"}}};
  EXPECT_EQ(std::get<Json>(*mapping.retry_config), (Json{{"max_retries", 1}}));
  EXPECT_EQ(std::get<Json>(mapping.thinking.get()), (Json{{"effort", "low"}}));
}

TEST(OptionHolder, AssignmentsReplaceAndClear) {
  ProviderOptions o;
  // The source is itself an optional, engaged with an empty object. Emptiness of the object must
  // not be taken for absence, so the member reads as set.
  const std::optional<core::RetryConfigArg> given = core::RetryConfigArg(Json::object());
  o.retry_config = given;
  ASSERT_TRUE(o.retry_config);
  EXPECT_TRUE(std::holds_alternative<Json>(*o.retry_config));
  o.retry_config = std::nullopt;
  EXPECT_FALSE(o.retry_config);
  o.thinking = qs::ThinkingConfig{};
  EXPECT_TRUE(std::holds_alternative<qs::ThinkingConfig>(o.thinking.get()));
  o.thinking = false;
  EXPECT_TRUE(std::holds_alternative<bool>(o.thinking.get()));
  // Read where the plain optional was taken.
  const std::optional<core::RetryConfigArg>& read = o.retry_config;
  EXPECT_FALSE(read.has_value());
}

TEST(OptionHolder, CopiesAreApartAndMovesLeaveTheSourceAsAnOptionalWould) {
  qorv_core::RetryConfig retry;
  retry.timeout = 12.5;
  ProviderOptions source{.tools = std::vector<qs::LMTool>{std::string("a")}, .retry_config = retry};
  ProviderOptions copy = source;
  // Growing the copy's list to two must leave the source at one, which would fail if the two
  // shared storage.
  copy.tools->push_back(std::string("b"));
  EXPECT_EQ(source.tools->size(), 1U);
  EXPECT_EQ(copy.tools->size(), 2U);

  // `source` is passed as an lvalue, and its timeout of 12.5 has to be readable afterwards from
  // both the base options and the source.
  lm::BaseLMInvokerOptions base = lm::base_lm_invoker_options({}, source);
  ASSERT_TRUE(base.retry_config);
  EXPECT_EQ(std::get<qorv_core::RetryConfig>(*base.retry_config).timeout, 12.5);
  ASSERT_TRUE(source.retry_config);
  EXPECT_EQ(std::get<qorv_core::RetryConfig>(*source.retry_config).timeout, 12.5);

  ProviderOptions empty;
  // Clears `copy` first, so that the tools found after the move assignment can only have come from
  // `source`.
  copy = empty;
  EXPECT_FALSE(copy.tools);
  copy = std::move(source);
  EXPECT_TRUE(copy.tools);
  // Only engagement is checked, because the vector inside has been moved from and its contents
  // should not be relied on.
  EXPECT_TRUE(source.tools.has_value());
}

}  // namespace option_holder_test
