/*
 * Checks the records for code execution results, MCP calls and activities: defaults, text form,
 * JSON in both directions and error messages. Reading a CodeExecResult or an MCPCall drops keys
 * the record does not declare, while an Activity keeps extra keys in their order. error_of() gives
 * the exception's type and message as one string, so each comparison covers both.
 */
#include "qorv_inference/schema/code_exec_result.hpp"

#include <gtest/gtest.h>

#include "qorv_inference/schema/activity.hpp"
#include "qorv_inference/schema/enums.hpp"
#include "qorv_inference/schema/mcp.hpp"
#include "tests/qorv_inference/schema/schema_testing.hpp"

namespace qorv_inference::schema {
namespace code_exec_result_test {

using qorv_core::Json;
using testing::error_of;
using testing::png;

TEST(CodeExecResult, DefaultsAreEmptyAndOwnedPerRecord) {
  CodeExecResult a, b;
  // A default list shared between records would make this item appear in b.
  a.output.push_back(std::string("1"));
  EXPECT_TRUE(b.output.empty());
  EXPECT_EQ(b.repr(), "CodeExecResult(id='', code='', output=[])");

  std::vector<CodeExecOutput> given{std::string("x"), png()};
  const auto image = std::get<AttachmentPtr>(given[1]);
  // The list is copied into the record, so the push below leaves given at two items.
  CodeExecResult r{.id = "ci", .code = "c", .output = given};
  r.output.push_back(std::string("more"));
  EXPECT_EQ(given.size(), 2u);
  // Only the list is copied, not the attachment: both lists point to the same object.
  EXPECT_EQ(std::get<AttachmentPtr>(r.output[1]).get(), image.get());
}

TEST(CodeExecResult, MappingFormEmbedsAttachmentsAndDropsUndeclaredKeys) {
  const CodeExecResult r{.id = "ci", .code = "print(2)", .output = {std::string("2\n"), png()}};
  const Json j = r;
  EXPECT_EQ(j["output"][1], png()->to_json());
  // The parsed record holds a newly built attachment, so equality must compare attachments by
  // content and not by pointer.
  EXPECT_EQ(j.get<CodeExecResult>(), r);

  const auto dropped = Json{{"id", "x"}, {"status", "done"}}.get<CodeExecResult>();
  // The undeclared status is gone, and the fields the input lacked are written with their
  // defaults.
  EXPECT_EQ(Json(dropped).dump(), R"({"id":"x","code":"","output":[]})");

  struct Case {
    Json input;
    std::string error;
  };
  // The error path names the record and the field, and for a list item also its index: output.0 is
  // the first item.
  const std::vector<Case> cases = {
      {{{"id", 1}}, "ValueError: CodeExecResult.id: Input should be a valid string, got 1"},
      {{{"output", "text"}},
       "ValueError: CodeExecResult.output: Input should be a valid list, got 'text'"},
      {{{"output", Json::array({3})}},
       "ValueError: CodeExecResult.output.0: Input should be a text or an attachment, got 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { (void)c.input.get<CodeExecResult>(); }), c.error);
  }
}

TEST(MCPCall, NoneOutputDiffersFromEmptyTextAndArgsAreOwned) {
  MCPCall a, b;
  a.args["q"] = 1;
  EXPECT_TRUE(b.args.empty());
  EXPECT_FALSE(b.output.has_value());
  // An unset output and an empty string are different values, and equality must tell them apart.
  EXPECT_NE(b, (MCPCall{.output = ""}));
  EXPECT_EQ(b.repr(), "MCPCall(id='', server_name='', tool_name='', args={}, output=None)");

  const auto call =
      Json{{"id", "m"}, {"tool_name", "t"}, {"status", "x"}, {"output", "r"}}.get<MCPCall>();
  // Keys come out in a fixed order whatever the input's: server_name, absent there, is written
  // second with its empty default.
  EXPECT_EQ(Json(call).dump(),
            R"({"id":"m","server_name":"","tool_name":"t","args":{},"output":"r"})");
  EXPECT_EQ(error_of([] {
              (void)Json{{"args", Json::array()}}.get<MCPCall>();
            }),
            "ValueError: MCPCall.args: Input should be a valid dictionary, got []");
  EXPECT_EQ(error_of([] {
              (void)Json{{"output", 5}}.get<MCPCall>();
            }),
            "ValueError: MCPCall.output: Input should be a valid string, got 5");
}

TEST(Activity, ExtraFieldsFollowTypeInTheirOrder) {
  EXPECT_EQ(Activity().to_json().dump(), R"({"type":""})");

  const Json args{{"q", "x"}};
  const Activity mcp(ActivityType::MCP_CALL,
                     Json{{"server_name", "s"}, {"tool_name", "t"}, {"args", args}});
  EXPECT_EQ(mcp.type, "mcp_call");
  EXPECT_EQ(mcp.to_json().dump(),
            R"({"type":"mcp_call","server_name":"s","tool_name":"t","args":{"q":"x"}})");
  EXPECT_EQ(mcp["args"], args);
  EXPECT_EQ(mcp.repr(),
            "Activity(type='mcp_call', server_name='s', tool_name='t', args={'q': 'x'})");

  // The type is written first even though query came before it in the input.
  const auto searched = Activity::from_json(Json{{"query", "weather"}, {"type", "search"}});
  EXPECT_EQ(searched.type, "search");
  EXPECT_EQ(searched.to_json().dump(), R"({"type":"search","query":"weather"})");

  // Extra values keep their JSON kind: the null stays a null, and the nested record can be read as
  // a mapping.
  const auto mixed = Activity::from_json(Json{{"type", "x"},
                                              {"n", 3},
                                              {"list", Json::array({1})},
                                              {"none", nullptr},
                                              {"record", Json(MCPCall{.id = "m"})}});
  EXPECT_EQ(mixed["n"], 3);
  EXPECT_TRUE(mixed["none"].is_null());
  EXPECT_EQ(mixed["record"]["id"], "m");
  EXPECT_EQ(error_of([] {
              (void)Activity::from_json(Json{{"type", 3}});
            }),
            "ValueError: Activity.type: Input should be a valid string, got 3");
  // A key that holds null can be read, as above, but a missing key raises.
  EXPECT_EQ(error_of([&] { (void)mixed["absent"]; }), "KeyError: 'absent'");
}

}  // namespace code_exec_result_test
}  // namespace qorv_inference::schema
