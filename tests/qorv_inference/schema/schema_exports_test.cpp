#include <gtest/gtest.h>

#include <type_traits>

#include "qorv_inference/schema.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/schema/attachment/url_attachment.hpp"
#include "qorv_inference/schema/content_policy/audio_constraint.hpp"
#include "qorv_inference/schema/content_policy/constraint.hpp"
#include "qorv_inference/schema/content_policy/content_policy.hpp"
#include "qorv_inference/schema/content_policy/image_constraint.hpp"
#include "qorv_inference/schema/content_policy/text_constraint.hpp"

namespace schema_exports_test {

namespace s = qorv_inference::schema;

// Every type of the export list, reached through the package name alone.
#define QORV_EXPORTED_TYPES(X)                                                                     \
  X(Activity)                                                                                      \
  X(ActivityEvent) X(ActivityType) X(Attachment) X(AttachmentContextConfig) X(AttachmentStore) X(  \
      AttachmentType) X(AudioConstraint) X(AudioUnit) X(AutoUploadConfig) X(BatchStatus)           \
      X(ChoiceAnswer) X(ClientConfig) X(ClientLifecycle) X(CodeEvent) X(CodeExecResult) X(         \
          ContentPolicy) X(ContextConfig) X(ContextField) X(ContextPlacement) X(ContextWindow)     \
          X(DMAnswer) X(DMContent) X(DMInput) X(DMOutput) X(DMQuestion) X(DMQuestionType) X(       \
              DMValue) X(EMContent) X(HistoryFormatter) X(ImageConstraint) X(ImageUnit)            \
              X(InputTokenDetails) X(InputTransformerType) X(JinjaEnvType) X(LMInput) X(LMOutput)  \
                  X(LMOutputItem) X(LMOutputData) X(LMOutputType) X(LMTool) X(MCPCall) X(Message)  \
                      X(MessageContent) X(MessageRole) X(ModelId) X(ModelProvider) X(NativeTool)   \
                          X(NativeToolType) X(NoulAnswer) X(OAuthCredentials) X(OnViolation)       \
                              X(OperationType) X(OTelProvider) X(OutputTokenDetails) X(            \
                                  OutputTransformerType) X(PromptSelectionConfig) X(RefusalAnswer) \
                                  X(ResponseEvent) X(ResponseSchema) X(ScoreAnswer) X(Skill)       \
                                      X(StreamBuffer) X(StreamBufferType) X(TextConstraint)        \
                                          X(TextUnit) X(Thinking) X(ThinkingConfig)                \
                                              X(ThinkingEvent) X(TokenUsage) X(ToolCall)           \
                                                  X(ToolResult) X(TruncateSide)                    \
                                                      X(TruncationConfig) X(UploadedAttachment)    \
                                                          X(URLAttachment) X(ValidationOutputMode) \
                                                              X(Vector) X(VectorFuserType)

#define QORV_RESOLVES(Name) static_assert(sizeof(s::Name) > 0, #Name);
QORV_EXPORTED_TYPES(QORV_RESOLVES)
static_assert(!s::OTEL_PROVIDER_MAPPING.empty());

TEST(SchemaExports, ReExportedNamesAreTheDefiningModulesOwn) {
  namespace cp = qorv_inference::schema::content_policy;
  namespace at = qorv_inference::schema::attachment;
  EXPECT_TRUE((std::is_same_v<s::AudioConstraint, cp::AudioConstraint>));
  EXPECT_TRUE((std::is_same_v<s::AudioUnit, cp::AudioUnit>));
  EXPECT_TRUE((std::is_same_v<s::ContentPolicy, cp::ContentPolicy>));
  EXPECT_TRUE((std::is_same_v<s::ImageConstraint, cp::ImageConstraint>));
  EXPECT_TRUE((std::is_same_v<s::ImageUnit, cp::ImageUnit>));
  EXPECT_TRUE((std::is_same_v<s::OnViolation, cp::OnViolation>));
  EXPECT_TRUE((std::is_same_v<s::TextConstraint, cp::TextConstraint>));
  EXPECT_TRUE((std::is_same_v<s::TextUnit, cp::TextUnit>));
  EXPECT_TRUE((std::is_same_v<s::Attachment, at::Attachment>));
  EXPECT_TRUE((std::is_same_v<s::AttachmentContextConfig, at::AttachmentContextConfig>));
  EXPECT_TRUE((std::is_same_v<s::ContextConfig, qorv_core::ContextConfig>));
  EXPECT_TRUE((std::is_same_v<s::ContextField, at::ContextField>));
  EXPECT_TRUE((std::is_same_v<s::ContextPlacement, at::ContextPlacement>));
  EXPECT_TRUE((std::is_same_v<s::UploadedAttachment, at::UploadedAttachment>));
  EXPECT_TRUE((std::is_same_v<s::URLAttachment, at::URLAttachment>));
}

}  // namespace schema_exports_test
