// Each umbrella header offers its package's export list, and every name it offers is the
// defining header's own type or function, not a copy or a wrapper. Only umbrella headers are
// included here: a name that resolves below came through them.
#include <gtest/gtest.h>

#include <type_traits>

#include "qorv_inference.hpp"
#include "qorv_inference/em_invoker/langchain.hpp"
#include "qorv_inference/em_invoker/vector_fuser.hpp"
#include "qorv_inference/lm_invoker/mixin.hpp"
#include "qorv_inference/lm_invoker/operations/batch_operations.hpp"
#include "qorv_inference/lm_invoker/operations/data_store_operations.hpp"
#include "qorv_inference/lm_invoker/operations/file_operations.hpp"
#include "qorv_inference/lm_invoker/operations/prompt_operations.hpp"
#include "qorv_inference/lm_invoker/operations/skill_operations.hpp"
#include "qorv_inference/lm_invoker/operations/skill_operations/version_operations.hpp"
#include "qorv_inference/prompt_builder/format_strategy.hpp"
#include "qorv_inference/realtime_session.hpp"
#include "qorv_inference/schema/content_policy.hpp"

namespace package_exports_test {

namespace qi = qorv_inference;

// (package, defining namespace, name): the package's name is the defining namespace's type.
#define QORV_EXPORTED_TYPES(X)                                                                     \
  X(qi::lm_invoker, qi::lm_invoker, AnthropicLMInvoker)                                            \
  X(qi::lm_invoker, qi::lm_invoker, AzureOpenAILMInvoker)                                          \
  X(qi::lm_invoker, qi::lm_invoker, BedrockLMInvoker)                                              \
  X(qi::lm_invoker, qi::lm_invoker, DatasaurLMInvoker)                                             \
  X(qi::lm_invoker, qi::lm_invoker, DeepSeekLMInvoker)                                             \
  X(qi::lm_invoker, qi::lm_invoker, GoogleLMInvoker)                                               \
  X(qi::lm_invoker, qi::lm_invoker, LangChainLMInvoker)                                            \
  X(qi::lm_invoker, qi::lm_invoker, LiteLLMLMInvoker)                                              \
  X(qi::lm_invoker, qi::lm_invoker, OpenAIChatCompletionsLMInvoker)                                \
  X(qi::lm_invoker, qi::lm_invoker, OpenAILMInvoker)                                               \
  X(qi::lm_invoker, qi::lm_invoker, OpenRouterLMInvoker)                                           \
  X(qi::lm_invoker, qi::lm_invoker, PortkeyLMInvoker)                                              \
  X(qi::lm_invoker, qi::lm_invoker, SeaLionLMInvoker)                                              \
  X(qi::lm_invoker, qi::lm_invoker, SnowflakeLMInvoker)                                            \
  X(qi::lm_invoker, qi::lm_invoker, XAILMInvoker)                                                  \
  X(qi::request_processor, qi::request_processor, LMInvokerCascade)                                \
  X(qi::request_processor, qi::request_processor, LMRequestProcessor)                              \
  X(qi::lm_invoker::operations::batch_operations, qi::lm_invoker::operations::batch_operations,    \
    AnthropicBatchOperations)                                                                      \
  X(qi::lm_invoker::operations::batch_operations, qi::lm_invoker::operations::batch_operations,    \
    BatchOperations)                                                                               \
  X(qi::lm_invoker::operations::batch_operations, qi::lm_invoker::operations::batch_operations,    \
    GoogleBatchOperations)                                                                         \
  X(qi::lm_invoker::operations::batch_operations, qi::lm_invoker::operations::batch_operations,    \
    OpenAIBatchOperations)                                                                         \
  X(qi::lm_invoker::operations::data_store_operations,                                             \
    qi::lm_invoker::operations::data_store_operations, DataStoreOperations)                        \
  X(qi::lm_invoker::operations::data_store_operations,                                             \
    qi::lm_invoker::operations::data_store_operations, GoogleDataStoreOperations)                  \
  X(qi::lm_invoker::operations::data_store_operations,                                             \
    qi::lm_invoker::operations::data_store_operations, OpenAIDataStoreOperations)                  \
  X(qi::lm_invoker::operations::file_operations, qi::lm_invoker::operations::file_operations,      \
    AnthropicFileOperations)                                                                       \
  X(qi::lm_invoker::operations::file_operations, qi::lm_invoker::operations::file_operations,      \
    FileOperations)                                                                                \
  X(qi::lm_invoker::operations::file_operations, qi::lm_invoker::operations::file_operations,      \
    GoogleFileOperations)                                                                          \
  X(qi::lm_invoker::operations::file_operations, qi::lm_invoker::operations::file_operations,      \
    OpenAIFileOperations)                                                                          \
  X(qi::lm_invoker::operations::file_operations, qi::lm_invoker::operations::file_operations,      \
    XAIFileOperations)                                                                             \
  X(qi::lm_invoker::operations::skill_operations, qi::lm_invoker::operations::skill_operations,    \
    AnthropicSkillOperations)                                                                      \
  X(qi::lm_invoker::operations::skill_operations, qi::lm_invoker::operations::skill_operations,    \
    SkillOperations)                                                                               \
  X(qi::lm_invoker::operations::skill_operations::version_operations,                              \
    qi::lm_invoker::operations::skill_operations::version_operations, AnthropicVersionOperations)  \
  X(qi::lm_invoker::operations::skill_operations::version_operations,                              \
    qi::lm_invoker::operations::skill_operations::version_operations, VersionOperations)           \
  X(qi::lm_invoker::operations::prompt_operations, qi::lm_invoker::operations::prompt_operations,  \
    PromptOperations)                                                                              \
  X(qi::lm_invoker::mixin, qi::lm_invoker::mixin, StreamingBufferMixin)                            \
  X(qi::em_invoker, qi::em_invoker, AzureOpenAIEMInvoker)                                          \
  X(qi::em_invoker, qi::em_invoker, BedrockEMInvoker)                                              \
  X(qi::em_invoker, qi::em_invoker, CohereEMInvoker)                                               \
  X(qi::em_invoker, qi::em_invoker, GoogleEMInvoker)                                               \
  X(qi::em_invoker, qi::em_invoker, HuggingFaceEMInvoker)                                          \
  X(qi::em_invoker, qi::em_invoker, JinaEMInvoker)                                                 \
  X(qi::em_invoker, qi::em_invoker, LangChainEMInvoker)                                            \
  X(qi::em_invoker::langchain, qi::em_invoker::langchain, EMInvokerEmbeddings)                     \
  X(qi::em_invoker, qi::em_invoker, OpenAIEMInvoker)                                               \
  X(qi::em_invoker, qi::em_invoker, SnowflakeEMInvoker)                                            \
  X(qi::em_invoker, qi::em_invoker, TwelveLabsEMInvoker)                                           \
  X(qi::em_invoker, qi::em_invoker, VLLMEMInvoker)                                                 \
  X(qi::em_invoker, qi::em_invoker, VoyageEMInvoker)                                               \
  X(qi::em_invoker::vector_fuser, qi::em_invoker::vector_fuser, AverageVectorFuser)                \
  X(qi::em_invoker::vector_fuser, qi::em_invoker::vector_fuser, SumVectorFuser)                    \
  X(qi::dm_invoker, qi::dm_invoker, OpenAIDMInvoker)                                               \
  X(qi::dm_invoker, qi::dm_invoker, OpenRouterDMInvoker)                                           \
  X(qi::dm_invoker, qi::dm_invoker, PerplexityDMInvoker)                                           \
  X(qi::dm_invoker, qi::dm_invoker, TypeSafeDMInvoker)                                             \
  X(qi::prompt_builder, qi::prompt_builder, PromptBuilder)                                         \
  X(qi::prompt_builder::format_strategy, qi::prompt_builder::format_strategy,                      \
    StringFormatStrategy)                                                                          \
  X(qi::prompt_builder::format_strategy, qi::prompt_builder::format_strategy, JinjaFormatStrategy) \
  X(qi::prompt_formatter, qi::prompt_formatter, AgnosticPromptFormatter)                           \
  X(qi::prompt_formatter, qi::prompt_formatter, HuggingFacePromptFormatter)                        \
  X(qi::prompt_formatter, qi::prompt_formatter, LlamaPromptFormatter)                              \
  X(qi::prompt_formatter, qi::prompt_formatter, MistralPromptFormatter)                            \
  X(qi::prompt_formatter, qi::prompt_formatter, OpenAIPromptFormatter)                             \
  X(qi::input_transformer, qi::input_transformer, FilterEmptyInputTransformer)                     \
  X(qi::input_transformer, qi::input_transformer, IdentityInputTransformer)                        \
  X(qi::input_transformer, qi::input_transformer, InputTransformer)                                \
  X(qi::input_transformer, qi::input_transformer, InputTransformerChain)                           \
  X(qi::input_transformer, qi::input_transformer, InputTransformerConfig)                          \
  X(qi::output_transformer, qi::output_transformer, IdentityOutputTransformer)                     \
  X(qi::output_transformer, qi::output_transformer, EventFilterOutputTransformer)                  \
  X(qi::output_transformer, qi::output_transformer, JSONOutputTransformer)                         \
  X(qi::output_transformer, qi::output_transformer, OutputTransformer)                             \
  X(qi::output_transformer, qi::output_transformer, OutputTransformerChain)                        \
  X(qi::output_transformer, qi::output_transformer, OutputTransformerConfig)                       \
  X(qi::output_transformer, qi::output_transformer, ThinkTagOutputTransformer)                     \
  X(qi::output_transformer, qi::output_transformer, ValidationOutputTransformer)                   \
  X(qi::schema, qi::schema::content_policy, AudioConstraint)                                       \
  X(qi::schema, qi::schema::content_policy, ContentPolicy)                                         \
  X(qi::schema, qi::schema::content_policy, OnViolation)                                           \
  X(qi::schema, qi::schema::attachment, URLAttachment)                                             \
  X(qi::schema, qorv_core, ContextConfig)                                                          \
  X(qi::realtime_session, qi::realtime_session, GoogleRealtimeSession)                             \
  X(qi::realtime_session, qi::realtime_session, LiveKitRealtimeSession)                            \
  X(qi::realtime_session, qi::realtime_session, OpenAIRealtimeSession)                             \
  X(qi::realtime_session, qi::realtime_session, PipecatRealtimeSession)                            \
  X(qi::realtime_session, qi::realtime_session, XAIRealtimeSession)                                \
  X(qi, qi::component, GenericLMComponent)                                                         \
  X(qi, qi::component, LMComponent)                                                                \
  X(qi::component, qi::component, DMComponent)                                                     \
  X(qi::component, qi::component, EMComponent)                                                     \
  X(qi::component, qi::component, GenericLMComponent)                                              \
  X(qi::component, qi::component, LMComponent)                                                     \
  X(qi::component, qi::component, LMComponentSlot)                                                 \
  X(qi::catalog, qi::catalog, LMInvokerCatalog)                                                    \
  X(qi::catalog, qi::catalog, LMRequestProcessorCatalog)                                           \
  X(qi::catalog, qi::catalog, PromptBuilderCatalog)

// Takes one row of the list and compares the two qualified names. is_same_v asks for the very same
// type: an alias or a using-declaration passes, while a derived class or a wrapper fails. The
// message is put together from the arguments as spelled, for example "qi::schema" "::"
// "ContextConfig" gives "qi::schema::ContextConfig". The semicolon belongs to the macro because
// the rows of the list have none between them.
#define QORV_SAME_TYPE(Package, Defining, Name) \
  static_assert(std::is_same_v<Package::Name, Defining::Name>, #Package "::" #Name);
// Expands to one static_assert per row, so a broken export stops the build and not a test run.
// Where both namespaces in a row are equal, the comparison holds trivially, and what the row
// checks is that the name resolves to a type through the included headers. Where they differ, as
// with ContextConfig from qorv_core, it also checks that the two names mean one type. is_same does
// not need a complete type, so a forward declaration would be enough to pass. A new row needs a
// trailing backslash unless it is the last one.
QORV_EXPORTED_TYPES(QORV_SAME_TYPE)

// The builders: each resolves through its package to one function.
static_assert(std::is_function_v<decltype(qi::dm_invoker::build_dm_invoker)>);
// decltype only looks at the declaration, so the builder is neither called nor needed at link
// time. It requires the name to stand for a single function: with a second overload or a template
// the expression would not compile, and the check would have to take the form of a sample call, as
// for build_vector_fuser below.
static_assert(std::is_function_v<decltype(qi::em_invoker::build_em_invoker)>);
// Only a real function satisfies is_function_v. A function pointer, a lambda or another callable
// object of the same name could be called in the same way but would fail here.
static_assert(std::is_function_v<decltype(qi::lm_invoker::build_lm_invoker)>);
// The parameters and the return type are not part of the check. Changing them keeps this line
// valid, so callers of a builder need tests of their own.
static_assert(std::is_function_v<decltype(qi::request_processor::build_lm_request_processor)>);
// There is no message text, so a failure shows only the condition, which names the builder. An
// unknown name fails earlier, as an ordinary lookup error.
static_assert(std::is_function_v<decltype(qi::input_transformer::build_input_transformer)>);
// Elsewhere this builder is called with text or an enum value, and with one, two or three
// arguments. As a single function it has to cover these calls by conversions and default
// arguments; adding an overload for one of them would break this line.
static_assert(std::is_function_v<decltype(qi::output_transformer::build_output_transformer)>);
// Overloaded (a type or its name): it resolves through its package when a call does.
static_assert(requires { qi::em_invoker::vector_fuser::build_vector_fuser("sum"); });

// What the lm_invoker and em_invoker packages offer are the invokers a builder hands out
// as their base.
TEST(PackageExports, ProviderInvokersAreTheirBasesKind) {
// The extra parentheses are needed because the preprocessor does not treat the angle brackets as
// grouping: without them the comma between the two types would split the argument of EXPECT_TRUE
// in two. Unlike is_same, is_base_of needs the complete definition of the derived class, so a
// forward declaration is not enough here. The relation is known at compile time but is reported at
// run time, so one run names every class that fails and does not stop at the first. The macro is
// undefined after use to keep its name out of the rest of the file.
#define QORV_IS_LM(Name) \
  EXPECT_TRUE((std::is_base_of_v<qi::lm_invoker::BaseLMInvoker, qi::lm_invoker::Name>)) << #Name;
  // These rows are written by hand and are not generated from QORV_EXPORTED_TYPES, so a class
  // added to that list is not checked here until it gets a row of its own. The rows carry no
  // semicolon because the macro already ends with one. is_base_of also accepts indirect bases, so
  // an invoker that derives from another invoker passes as long as BaseLMInvoker is somewhere
  // above it. It ignores access as well, so it does not show that a pointer to the class converts
  // to a pointer to the base.
  QORV_IS_LM(AnthropicLMInvoker)
  QORV_IS_LM(AzureOpenAILMInvoker)
  QORV_IS_LM(DeepSeekLMInvoker)
  QORV_IS_LM(GoogleLMInvoker)
  QORV_IS_LM(LangChainLMInvoker)
  QORV_IS_LM(LiteLLMLMInvoker)
  QORV_IS_LM(OpenAIChatCompletionsLMInvoker)
  QORV_IS_LM(OpenAILMInvoker)
  QORV_IS_LM(OpenRouterLMInvoker)
  QORV_IS_LM(SeaLionLMInvoker)
  QORV_IS_LM(SnowflakeLMInvoker)
#undef QORV_IS_LM
#define QORV_IS_EM(Name) \
  EXPECT_TRUE((std::is_base_of_v<qi::em_invoker::BaseEMInvoker, qi::em_invoker::Name>)) << #Name;
  QORV_IS_EM(AzureOpenAIEMInvoker)
  QORV_IS_EM(BedrockEMInvoker)
  QORV_IS_EM(CohereEMInvoker)
  QORV_IS_EM(GoogleEMInvoker)
  QORV_IS_EM(HuggingFaceEMInvoker)
  QORV_IS_EM(JinaEMInvoker)
  QORV_IS_EM(LangChainEMInvoker)
  QORV_IS_EM(OpenAIEMInvoker)
  QORV_IS_EM(SnowflakeEMInvoker)
  QORV_IS_EM(TwelveLabsEMInvoker)
  QORV_IS_EM(VLLMEMInvoker)
  QORV_IS_EM(VoyageEMInvoker)
#undef QORV_IS_EM
}

}  // namespace package_exports_test
