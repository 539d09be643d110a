#include "qorv_inference/schema/native_tool.hpp"

#include <gtest/gtest.h>

#include "qorv_inference/schema/type_alias.hpp"
#include "tests/qorv_inference/schema/schema_testing.hpp"

namespace qorv_inference::schema {
namespace native_tool_test {

using qorv_core::Json;
using testing::error_of;

std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(NativeTool, FlatFactoriesKeepExtraArgumentsAtTopLevel) {
  EXPECT_EQ(NativeTool::web_search(), (NativeTool{.type = NativeToolType::WEB_SEARCH}));
  EXPECT_EQ(NativeTool::web_search().kwargs, Json::object());
  const Json extra{{"size", "high"}, {"region", "eu"}};
  for (const auto& [tool, type] :
       {std::pair{NativeTool::code_interpreter(extra), NativeToolType::CODE_INTERPRETER},
        std::pair{NativeTool::image_generation(extra), NativeToolType::IMAGE_GENERATION},
        std::pair{NativeTool::web_search(extra), NativeToolType::WEB_SEARCH}}) {
    EXPECT_EQ(tool.type, type);
    EXPECT_EQ(tool.kwargs, extra);
  }
  EXPECT_EQ(error_of([] { NativeTool::web_search(Json::array()); }),
            "TypeError: NativeTool.web_search() extra keyword arguments must be a mapping, got []");
}

TEST(NativeTool, StructuredFactoriesAlwaysHoldEveryKey) {
  const auto server = NativeTool::mcp_server("https://mcp.example.com", "docs");
  EXPECT_EQ(
      server.kwargs.dump(),
      R"({"url":"https://mcp.example.com","name":"docs","allowed_tools":null,"extra_params":{}})");
  const auto limited =
      NativeTool::mcp_server("u", "n", std::vector<std::string>{"search"}, {{"x", 1}});
  EXPECT_EQ(limited.kwargs.dump(),
            R"({"url":"u","name":"n","allowed_tools":["search"],"extra_params":{"x":1}})");

  const auto connector = NativeTool::mcp_connector("connector_drive", "drive");
  EXPECT_EQ(keys(connector.kwargs),
            (std::vector<std::string>{"connector_id", "name", "auth", "extra_params"}));
  EXPECT_TRUE(connector.kwargs["auth"].is_null());
  EXPECT_FALSE(connector.auth);

  const std::vector<AttachmentStore> stores{{.id = "vs_1", .provider = "openai"}};
  const auto store = NativeTool::data_store(stores, {{"max_results", 5}});
  EXPECT_EQ(store.type, NativeToolType::DATA_STORE);
  EXPECT_EQ(store.kwargs["data_stores"], Json::array({Json(stores[0])}));
  EXPECT_EQ(store.kwargs["extra_params"], (Json{{"max_results", 5}}));
  EXPECT_EQ(error_of([] { NativeTool::data_store({}); }),
            "ValueError: The `data_store` native tool must have at least one data store.");
}

TEST(NativeTool, ConnectorAuthorizationIsTypedAndNeverPrinted) {
  const auto token = NativeTool::mcp_connector("c", "n", McpAuth{qorv_core::Secret("tok-123")});
  EXPECT_EQ(std::get<qorv_core::Secret>(*token.auth).reveal(), "tok-123");
  EXPECT_EQ(Json(token).dump().find("tok-123"), std::string::npos);
  EXPECT_EQ(token.repr().find("tok-123"), std::string::npos);

  auto creds = std::make_shared<OAuthCredentials>("id", "secret", "refresh");
  const auto oauth = NativeTool::mcp_connector("c", "n", McpAuth{creds});
  EXPECT_EQ(std::get<std::shared_ptr<OAuthCredentials>>(*oauth.auth).get(), creds.get());

  const auto fn = NativeTool::mcp_connector(
      "c", "n",
      McpAuth{AccessTokenFunction([](const Json&) -> qorv_core::Task<std::string> { co_return "t"; })});
  EXPECT_TRUE(std::holds_alternative<AccessTokenFunction>(*fn.auth));
  EXPECT_NE(token, oauth);

  // A token given in a mapping moves out of the settings.
  const auto from_mapping = NativeTool::from_str_or_dict(
      Json{{"type", "mcp_connector"}, {"connector_id", "c"}, {"auth", "tok-9"}});
  EXPECT_EQ(std::get<qorv_core::Secret>(*from_mapping.auth).reveal(), "tok-9");
  EXPECT_TRUE(from_mapping.kwargs["auth"].is_null());
}

TEST(NativeTool, SkillFactoryPrefersTheSkillRecord) {
  const Skill skill{.id = "sk_1", .provider = "anthropic", .skill_type = "custom"};
  const auto from_record =
      NativeTool::skill(skill, {.skill_id = "other", .type_ = "x", .version = "9"});
  EXPECT_EQ(from_record.type, NativeToolType::SKILL);
  EXPECT_EQ(from_record.kwargs.dump(),
            R"({"skill_id":"sk_1","type":"custom","version":null,"extra_params":{}})");

  const auto by_name =
      NativeTool::skill(std::nullopt, {.skill_id = "pdf", .type_ = "anthropic"}, {{"beta", true}});
  EXPECT_EQ(by_name.kwargs.dump(),
            R"({"skill_id":"pdf","type":"anthropic","version":null,"extra_params":{"beta":true}})");

  for (const SkillArgs& bad :
       {SkillArgs{.skill_id = "pdf", .type_ = ""}, SkillArgs{.skill_id = "pdf"},
        SkillArgs{.type_ = "t"}, SkillArgs{}}) {
    EXPECT_EQ(error_of([&] { NativeTool::skill(std::nullopt, bad); }),
              "ValueError: Either skill or both skill_id and type_ must be provided.");
  }
}

TEST(NativeTool, FromStrOrDictTakesTypeOutOfACopy) {
  struct Case {
    Json input;
    std::string error;  // empty: builds
  };
  const std::vector<Case> cases = {
      {"web_search", ""},
      {{{"type", "web_search"}}, ""},
      {Json::object(), "ValueError: Missing the 'type' key in the native tool configuration."},
      {{{"name", "x"}}, "ValueError: Missing the 'type' key in the native tool configuration."},
      {"", "ValueError: "},
      {"WEB_SEARCH", "ValueError: "},
      {{{"type", 3}}, "ValueError: "},
  };
  for (const auto& c : cases) {
    const auto error = error_of([&] { NativeTool::from_str_or_dict(c.input); });
    if (c.error.empty()) {
      EXPECT_EQ(error, "<no error>");
      EXPECT_EQ(NativeTool::from_str_or_dict(c.input), NativeTool::web_search());
    } else {
      EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.input.dump();
    }
  }
  const Json skill{{"type", "skill"}, {"skill_id", "pdf"}};
  const auto tool = NativeTool::from_str_or_dict(skill);
  EXPECT_EQ(tool.type, NativeToolType::SKILL);
  EXPECT_EQ(tool.kwargs, (Json{{"skill_id", "pdf"}}));
  EXPECT_EQ(skill["type"], "skill");
}

TEST(NativeTool, MappingFormValidatesTypeAndKwargs) {
  const auto direct = Json{{"type", "mcp_server"}}.get<NativeTool>();
  EXPECT_EQ(direct.type, NativeToolType::MCP_SERVER);
  EXPECT_TRUE(direct.kwargs.empty());
  EXPECT_EQ(Json(NativeTool::mcp_server("u", "n")).get<NativeTool>(),
            NativeTool::mcp_server("u", "n"));
  EXPECT_EQ(error_of([] {
              (void)Json{{"type", "search"}}.get<NativeTool>();
            }).substr(0, 28),
            "ValueError: NativeTool.type:");
  EXPECT_EQ(error_of([] {
              (void)Json{{"type", "skill"}, {"kwargs", 1}}.get<NativeTool>();
            }),
            "ValueError: NativeTool.kwargs: Input should be a valid dictionary, got 1");
  const auto keyed = NativeTool::mcp_server("https://u:pw@mcp.example.com/sse?key=abc", "n");
  EXPECT_EQ(keyed.repr().find("abc"), std::string::npos) << keyed.repr();
  EXPECT_EQ(keyed.repr().find("pw"), std::string::npos) << keyed.repr();
  EXPECT_EQ(keyed.kwargs["url"], "https://u:pw@mcp.example.com/sse?key=abc");
  EXPECT_EQ(NativeTool::web_search({{"a", 1}}).repr(),
            "NativeTool(type=<NativeToolType.WEB_SEARCH: 'web_search'>, kwargs={'a': 1})");
}

TEST(Skill, RequiresTextIdProviderAndType) {
  const auto s =
      Json{{"id", "sk"}, {"provider", "anthropic"}, {"skill_type", "custom"}}.get<Skill>();
  EXPECT_FALSE(s.name);
  EXPECT_FALSE(s.version);
  EXPECT_TRUE(s.metadata.empty());
  EXPECT_EQ(Json(s).get<Skill>(), s);
  for (const char* field : {"id", "provider", "skill_type"}) {
    Json missing{{"id", "sk"}, {"provider", "p"}, {"skill_type", "t"}};
    missing.erase(field);
    EXPECT_EQ(error_of([&] { (void)missing.get<Skill>(); }),
              std::string("ValueError: Skill.") + field + ": Field required");
    Json wrong{{"id", "sk"}, {"provider", "p"}, {"skill_type", "t"}};
    wrong[field] = nullptr;
    EXPECT_EQ(
        error_of([&] { (void)wrong.get<Skill>(); }),
        std::string("ValueError: Skill.") + field + ": Input should be a valid string, got None");
  }
  EXPECT_EQ(s.repr(),
            "Skill(id='sk', name=None, provider='anthropic', skill_type='custom', version=None, "
            "metadata={})");
}

TEST(LMTool, TextAndMappingFormsBecomeTheSameNativeTool) {
  const std::vector<LMTool> tools{std::string("web_search"), Json{{"type", "web_search"}}};
  for (const auto& tool : tools) {
    const Json data = std::holds_alternative<std::string>(tool) ? Json(std::get<std::string>(tool))
                                                                : std::get<Json>(tool);
    EXPECT_EQ(NativeTool::from_str_or_dict(data), NativeTool::web_search());
  }
  const LMTool native = NativeTool::code_interpreter();
  EXPECT_TRUE(std::holds_alternative<NativeTool>(native));
}

}  // namespace native_tool_test
}  // namespace qorv_inference::schema
