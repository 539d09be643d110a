#include "qorv_inference/schema/lm_output.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qorv_core/record.hpp"
#include "tests/qorv_inference/schema/schema_testing.hpp"

namespace qorv_inference::schema {
namespace lm_output_test {

using qorv_core::Chunk;
using qorv_core::Json;
using testing::error_of;
using testing::png;

struct Weather {
  std::string city;
  int degrees = 0;
  bool operator==(const Weather&) const = default;
};
QORV_RECORD_JSON(Weather, city, degrees)

TEST(LMOutput, EmptyOutputHasEmptyViewsAndShortPrintout) {
  const LMOutput out;
  EXPECT_EQ(out.text(), "");
  EXPECT_FALSE(out.structured_output());
  EXPECT_TRUE(out.texts().empty());
  EXPECT_TRUE(out.tool_calls().empty());
  EXPECT_TRUE(out.attachments().empty());
  EXPECT_TRUE(out.mcp_calls().empty());
  EXPECT_EQ(out.repr(), "LMOutput()");
}

TEST(LMOutput, BuildersChainAppendInOrderAndReturnTheSameOutput) {
  LMOutput out;
  const ToolCall call{.id = "c", .name = "f"};
  LMOutput& same = out.add_text(std::string("a"))
                       .add_tool_call(call)
                       .add_text(std::vector<std::string>{"b", "c"})
                       .add_text(std::vector<std::string>{});
  EXPECT_EQ(&same, &out);
  ASSERT_EQ(out.outputs.size(), 4u);
  EXPECT_EQ(out.outputs[0].type, "text");
  EXPECT_EQ(out.outputs[1].type, "tool_call");
  EXPECT_EQ(out.text(), "a");
  EXPECT_EQ(out.texts(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(out.tool_calls(), std::vector<ToolCall>{call});

  auto texts = out.texts();
  texts.push_back("d");
  EXPECT_EQ(out.texts().size(), 3u);
}

TEST(LMOutput, EveryViewSelectsItsType) {
  const auto image = png();
  const Chunk chunk{.content = "source", .metadata = {{"page", 2}}};
  const CodeExecResult run{.id = "x", .code = "print(1)", .output = {std::string("1\n")}};
  const MCPCall mcp{.id = "m", .server_name = "s", .tool_name = "t"};
  const Thinking thought{.thinking = "so"};
  auto record = std::make_shared<TypedRecord<Weather>>("Weather", Weather{"Oslo", 3});
  LMOutput out;
  out.add_structured(Json{{"a", 1}})
      .add_structured(record)
      .add_attachment(image)
      .add_thinking(thought)
      .add_citation(chunk)
      .add_code_exec_result(run)
      .add_mcp_call(mcp);
  out.outputs.emplace_back("custom", std::string("kept"));

  EXPECT_EQ(std::get<Json>(*out.structured_output()), (Json{{"a", 1}}));
  ASSERT_EQ(out.structured_outputs().size(), 2u);
  EXPECT_EQ(std::get<StructuredRecordPtr>(out.structured_outputs()[1]).get(), record.get());
  ASSERT_EQ(out.attachments().size(), 1u);
  EXPECT_EQ(out.attachments()[0].get(), image.get());
  EXPECT_EQ(out.thinkings(), std::vector<Thinking>{thought});
  EXPECT_EQ(out.citations(), std::vector<Chunk>{chunk});
  EXPECT_EQ(out.code_exec_results(), std::vector<CodeExecResult>{run});
  EXPECT_EQ(out.mcp_calls(), std::vector<MCPCall>{mcp});
  EXPECT_TRUE(out.texts().empty());  // the "custom" item is in no view
  EXPECT_EQ(out.outputs.back().repr(), "LMOutputItem(type='custom', output='kept')");

  LMOutput only_record;
  only_record.add_structured(record);
  EXPECT_TRUE(std::holds_alternative<StructuredRecordPtr>(*only_record.structured_output()));
}

TEST(LMOutput, StructuredListsAddOneItemPerElementAndFailWhole) {
  LMOutput out;
  out.add_text(std::string("kept"));
  out.add_structured(Json::array({{{"a", 1}}, {{"b", 2}}}));
  EXPECT_EQ(out.structured_outputs().size(), 2u);
  EXPECT_EQ(error_of([&] {
              out.add_structured(Json::array({{{"c", 3}}, 5}));
            }),
            "ValueError: LMOutputItem.output: Input should be a valid dictionary, got 5");
  EXPECT_EQ(out.outputs.size(), 3u);  // nothing of the failing call was added
  EXPECT_EQ(error_of([&] { out.add_attachment(AttachmentPtr{}); }),
            "ValueError: LMOutputItem.output: an attachment must not be null");
}

TEST(LMOutput, PrintoutMatchesTheFixedLayout) {
  LMOutput out;
  out.add_text(std::vector<std::string>{"Hi", "there"});
  out.duration = 1.5;
  EXPECT_EQ(out.repr(),
            "LMOutput(\n"
            "    outputs=[\n"
            "        LMOutputItem(type='text', output='Hi'),\n"
            "        LMOutputItem(type='text', output='there')\n"
            "    ],\n"
            "    duration=1.5\n"
            ")");
  EXPECT_EQ(out.str(), out.repr());

  struct Case {
    LMOutput output;
    std::string printout;
  };
  std::vector<Case> cases;
  cases.push_back({LMOutput{.duration = 0.0}, "LMOutput()"});
  cases.push_back(
      {LMOutput{.finish_details = Json::object(), .metadata = Json::object()}, "LMOutput()"});
  cases.push_back({LMOutput{.token_usage = TokenUsage{}},
                   "LMOutput(\n    token_usage=TokenUsage(input_tokens=0, output_tokens=0, "
                   "input_token_details=None, output_token_details=None)\n)"});
  cases.push_back({LMOutput{.duration = 2.0, .finish_details = {{"reason", "stop"}}},
                   "LMOutput(\n    duration=2.0,\n    finish_details={'reason': 'stop'}\n)"});
  const std::string long_text(300, 'x');
  cases.push_back({LMOutput{.finish_details = {{"r", long_text}}, .metadata = {{"m", long_text}}},
                   "LMOutput(\n    finish_details={'r': '" + long_text +
                       "'},\n    metadata={'m': '" + std::string(193, 'x') + "...\n)"});
  for (const auto& c : cases) EXPECT_EQ(c.output.repr(), c.printout);
}

TEST(LMOutput, ItemPrintoutsEmbedEachRecordsRepresentation) {
  LMOutput out;
  out.add_tool_call(ToolCall{.id = "c", .name = "f", .args = {{"x", 1}}})
      .add_structured(Json{{"k", "v"}})
      .add_structured(std::make_shared<TypedRecord<Weather>>("Weather", Weather{"Oslo", 3}))
      .add_citation(Chunk{.content = "c"})
      .add_attachment(png())
      .add_text(std::string("multi\nline"));
  std::vector<std::string> items;
  for (const auto& item : out.outputs) items.push_back(item.repr());
  EXPECT_EQ(items,
            (std::vector<std::string>{
                "LMOutputItem(type='tool_call', output=ToolCall(id='c', name='f', args={'x': "
                "1}, data=None))",
                "LMOutputItem(type='structured', output={'k': 'v'})",
                "LMOutputItem(type='structured', output=Weather(city='Oslo', degrees=3))",
                "LMOutputItem(type='citation', output=Chunk(content='c', metadata={}))",
                "LMOutputItem(type='attachment', output=" + png()->repr() + ")",
                "LMOutputItem(type='text', output='multi\\nline')",
            }));
}

TEST(LMOutput, MappingFormRoundTripsInFieldOrder) {
  LMOutput out;
  out.add_text(std::string("a"))
      .add_tool_call(ToolCall{.id = "c", .name = "f"})
      .add_structured(Json{{"k", 1}})
      .add_thinking(Thinking{.thinking = "t"})
      .add_citation(Chunk{.content = "src"})
      .add_code_exec_result(CodeExecResult{.id = "x", .output = {std::string("o"), png()}})
      .add_mcp_call(MCPCall{.id = "m", .output = "done"})
      .add_attachment(testing::uploaded());
  out.token_usage = TokenUsage::from_token_details(3, 2);
  out.duration = 0.25;
  out.finish_details = {{"reason", "stop"}};
  const Json j = out;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"outputs", "token_usage", "duration", "finish_details",
                                            "metadata"}));
  EXPECT_EQ(j["outputs"][0].dump(), R"({"type":"text","output":"a"})");
  const auto back = j.get<LMOutput>();
  EXPECT_EQ(back, out);
  EXPECT_EQ(back.attachments()[0]->kind(), attachment::AttachmentKind::UPLOADED);
  EXPECT_EQ(error_of([] {
              (void)Json{{"duration", "1"}}.get<LMOutput>();
            }),
            "ValueError: LMOutput.duration: Input should be a valid number, got '1'");
  EXPECT_EQ(error_of([] {
              (void)LMOutputItem::from_json(Json{{"type", "text"}});
            }),
            "ValueError: LMOutputItem.output: Field required");
}

TEST(RecordType, ParsesThroughTheRecordsOwnValidation) {
  const auto type = RecordType::of<Weather>("Weather", Json{{"type", "object"}});
  const auto parsed = type.parse(Json{{"city", "Oslo"}, {"degrees", 4}});
  EXPECT_EQ(parsed->type_name(), "Weather");
  EXPECT_EQ(dynamic_cast<const TypedRecord<Weather>&>(*parsed).value, (Weather{"Oslo", 4}));
  EXPECT_THAT(error_of([&] {
                type.parse(Json{{"degrees", "warm"}});
              }),
              ::testing::StartsWith("ValueError: Invalid field 'degrees' of Weather: "));
  const ResponseSchema schema = type;
  EXPECT_TRUE(std::holds_alternative<RecordType>(schema));
}

struct Town {
  std::string name;
};
QORV_RECORD_JSON(Town, name)

// A record type of the caller's own, not a TypedRecord.
class Note final : public StructuredRecord {
 public:
  explicit Note(std::string text) : text(std::move(text)) {}
  std::string type_name() const override { return "Note"; }
  Json to_json() const override { return Json{{"text", text}}; }
  std::string text;
};

TEST(LMOutput, StructuredAsReadsTheFirstStructuredOutputAsTheCallersType) {
  const auto weather = std::make_shared<const TypedRecord<Weather>>("Weather", Weather{"Oslo", 4});
  LMOutput out;
  out.add_text(std::string("Here it is."))
      .add_structured(StructuredRecordPtr(weather))
      .add_structured(Json{{"city", "Bergen"}});
  // Named: the record's own value, not a copy.
  const Weather& read = out.structured_as<Weather>();
  EXPECT_EQ(&read, &weather->value);
  // Temporary: a copy that outlives the output.
  const Weather copied = LMOutput(out).structured_as<Weather>();
  EXPECT_EQ(copied, (Weather{"Oslo", 4}));

  LMOutput mapping;
  mapping.add_structured(Json{{"city", "Bergen"}});
  EXPECT_EQ(mapping.structured_as<Json>(), (Json{{"city", "Bergen"}}));

  const auto note = std::make_shared<const Note>("remember");
  LMOutput own;
  own.add_structured(StructuredRecordPtr(note));
  EXPECT_EQ(&own.structured_as<Note>(), note.get());
  EXPECT_EQ(&own.structured_as<StructuredRecord>(), note.get());
}

TEST(LMOutput, StructuredAsNamesTheExpectedAndTheActualType) {
  const std::string ns = "qorv_inference::schema::lm_output_test::";
  LMOutput record;
  record.add_structured(
      StructuredRecordPtr(std::make_shared<const TypedRecord<Weather>>("Weather", Weather{})));
  LMOutput mapping;
  mapping.add_structured(Json{{"city", "Oslo"}});
  LMOutput note;
  note.add_structured(StructuredRecordPtr(std::make_shared<const Note>("n")));
  LMOutput text_only;
  text_only.add_text(std::string("No JSON today."));
  LMOutput emptied = record;
  emptied.outputs[0].output = StructuredRecordPtr();

  struct Case {
    const char* name;
    std::function<void()> read;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"another record type", [&] { (void)record.structured_as<Town>(); },
       "TypeError: Expected a structured output of type " + ns + "Town, but it is the record " +
           "'Weather' of type " + ns + "Weather."},
      {"a mapping asked as a record", [&] { (void)mapping.structured_as<Weather>(); },
       "TypeError: Expected a structured output of type " + ns + "Weather, but it is a JSON " +
           "mapping (qorv_core::Json; the response schema was given as JSON, not as a record "
           "type)."},
      {"a record asked as a mapping", [&] { (void)record.structured_as<Json>(); },
       "TypeError: Expected a structured output of type qorv_core::Json, but it is the record " +
           std::string("'Weather' of type ") + ns + "Weather."},
      {"an own record asked as a struct", [&] { (void)note.structured_as<Weather>(); },
       "TypeError: Expected a structured output of type " + ns + "Weather, but it is the record " +
           "'Note' of type " + ns + "Note."},
      {"a temporary of another type", [&] { (void)LMOutput(record).structured_as<Town>(); },
       "TypeError: Expected a structured output of type " + ns + "Town, but it is the record " +
           "'Weather' of type " + ns + "Weather."},
      {"a null record", [&] { (void)emptied.structured_as<Weather>(); },
       "TypeError: Expected a structured output of type " + ns + "Weather, but it is a null " +
           "record."},
      {"only text", [&] { (void)text_only.structured_as<Weather>(); },
       "ValueError: Expected a structured output of type " + ns + "Weather, but the output " +
           "holds none."},
      {"nothing at all", [&] { (void)LMOutput().structured_as<Json>(); },
       "ValueError: Expected a structured output of type qorv_core::Json, but the output holds "
       "none."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.read), c.error) << c.name;
}

}  // namespace lm_output_test
}  // namespace qorv_inference::schema
