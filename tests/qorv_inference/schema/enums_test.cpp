#include "qorv_inference/schema/enums.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qorv_inference::schema {
namespace enums_test {

using qorv_core::enum_from_string;
using qorv_core::enum_members;
using qorv_core::enum_values;

TEST(SharedEnums, LookupIsExactAndCaseSensitive) {
  EXPECT_EQ(enum_from_string<TruncateSide>("RIGHT"), TruncateSide::RIGHT);
  EXPECT_EQ(to_string(TruncateSide::RIGHT), "RIGHT");
  EXPECT_EQ(enum_from_string<MessageRole>("user"), MessageRole::USER);
  EXPECT_EQ(enum_from_string<DMQuestionType>("noul"), DMQuestionType::NOUL);
  EXPECT_EQ(to_string(BatchStatus::CANCELING), "canceling");

  struct Bad {
    std::string text;
    void (*check)(std::string_view);
  };
  const std::vector<Bad> bad = {
      {"right", qorv_core::validate_enum<TruncateSide>},
      {"USER", qorv_core::validate_enum<MessageRole>},
      {"User", qorv_core::validate_enum<MessageRole>},
      {"cancelling", qorv_core::validate_enum<BatchStatus>},
      {"null", qorv_core::validate_enum<DMQuestionType>},
      {"", qorv_core::validate_enum<AttachmentType>},
  };
  for (const auto& b : bad) {
    EXPECT_THROW(b.check(b.text), qorv_core::ValueError) << b.text;
  }
}

TEST(SharedEnums, MemberIsItsValue) {
  EXPECT_TRUE(MessageRole::USER == "user");
  EXPECT_TRUE("user" == MessageRole::USER);
  EXPECT_FALSE(MessageRole::USER == "USER");
  EXPECT_TRUE(std::string("image") == AttachmentType::IMAGE);
  // Equal by value across enumerations.
  EXPECT_TRUE(InputTransformerType::IDENTITY == OutputTransformerType::IDENTITY);
  EXPECT_TRUE(NativeToolType::WEB_SEARCH == ActivityType::WEB_SEARCH);
  EXPECT_TRUE(NativeToolType::DATA_STORE == OperationType::DATA_STORE);
  EXPECT_TRUE(LMOutputType::MCP_CALL == ActivityType::MCP_CALL);
  EXPECT_FALSE(NativeToolType::SKILL == ActivityType::SEARCH);
  EXPECT_EQ(qorv_core::Json(VectorFuserType::SUM), "sum");
}

TEST(SharedEnums, MemberAndTextAreTheSameKey) {
  std::unordered_set<AttachmentType, EnumTextHash, EnumTextEqual> kinds{AttachmentType::IMAGE};
  EXPECT_TRUE(kinds.contains(std::string_view("image")));
  EXPECT_FALSE(kinds.contains(std::string_view("IMAGE")));
  std::unordered_map<VectorFuserType, int, EnumTextHash, EnumTextEqual> fusers{
      {VectorFuserType::SUM, 1}, {VectorFuserType::AVERAGE, 2}};
  EXPECT_EQ(fusers.find(std::string_view("sum"))->second, 1);
  std::map<std::string, int, EnumTextLess> by_text{{"average", 3}};
  EXPECT_EQ(by_text.find(VectorFuserType::AVERAGE)->second, 3);
}

TEST(SharedEnums, MembersInDeclarationOrder) {
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {enum_values<ActivityType>(),
       {"find_in_page", "mcp_call", "mcp_list_tools", "open_page", "search", "web_search"}},
      {enum_values<AttachmentType>(), {"audio", "document", "image", "video"}},
      {enum_values<BatchStatus>(),
       {"in_progress", "finished", "failed", "canceling", "expired", "unknown"}},
      {enum_values<NativeToolType>(),
       {"code_interpreter", "data_store", "image_generation", "mcp_connector", "mcp_server",
        "skill", "web_search"}},
      {enum_values<LMOutputType>(),
       {"text", "structured", "attachment", "tool_call", "thinking", "citation", "code_exec_result",
        "mcp_call"}},
      {enum_values<OutputTransformerType>(),
       {"event_filter", "identity", "json", "think_tag", "validation"}},
      {enum_values<OperationType>(), {"batch", "data_store", "file", "skill"}},
      {enum_values<TruncateSide>(), {"RIGHT", "LEFT"}},
      {enum_values<WebSearchKey>(), {"pattern", "query", "sources", "type", "url"}},
      {enum_values<ClientLifecycle>(), {"ephemeral", "persistent"}},
      {enum_values<JinjaEnvType>(), {"jinja_default", "restricted"}},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  EXPECT_EQ(enum_members<ActivityType>().front(), ActivityType::FIND_IN_PAGE);
}

}  // namespace enums_test
}  // namespace qorv_inference::schema
