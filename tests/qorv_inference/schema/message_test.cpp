#include "qorv_inference/schema/message.hpp"

#include <gtest/gtest.h>

#include "qorv_inference/schema/formatter.hpp"
#include "qorv_inference/schema/lm_input.hpp"
#include "tests/qorv_inference/schema/schema_testing.hpp"

namespace qorv_inference::schema {
namespace message_test {

using qorv_core::Json;
using testing::error_of;
using testing::png;
using testing::uploaded;

TEST(Message, FactoriesWrapOneContentAndKeepListsInOrder) {
  const auto user = Message::user("hello");
  EXPECT_EQ(user.role, MessageRole::USER);
  ASSERT_EQ(user.contents.size(), 1u);
  EXPECT_EQ(std::get<std::string>(user.contents[0]), "hello");
  EXPECT_EQ(user.metadata, Json::object());

  const ToolCall call{.id = "c1", .name = "add", .args = {{"x", 1}}};
  const auto one = Message::assistant(call);
  ASSERT_EQ(one.contents.size(), 1u);
  EXPECT_EQ(std::get<ToolCall>(one.contents[0]), call);

  const Thinking thought{.thinking = "hmm"};
  const auto two = Message::assistant({thought, call});
  ASSERT_EQ(two.contents.size(), 2u);
  EXPECT_EQ(std::get<Thinking>(two.contents[0]), thought);
  EXPECT_EQ(std::get<ToolCall>(two.contents[1]), call);

  EXPECT_TRUE(Message::system(std::vector<MessageContent>{}).contents.empty());
  EXPECT_EQ(Message::system("s").role, MessageRole::SYSTEM);
}

TEST(Message, AttachmentsOfEveryKindAreStoredAsGiven) {
  const auto file = uploaded();
  const auto image = png();
  const auto m = Message::user({std::string("look"), image, file});
  EXPECT_EQ(std::get<AttachmentPtr>(m.contents[1]).get(), image.get());
  const auto& stored = std::get<AttachmentPtr>(m.contents[2]);
  EXPECT_EQ(stored.get(), file.get());
  EXPECT_EQ(stored->kind(), attachment::AttachmentKind::UPLOADED);
  EXPECT_EQ(Message::user(file).contents.size(), 1u);

  const auto remote = testing::at_url();
  const auto by_url = Message::user(remote);
  EXPECT_EQ(std::get<AttachmentPtr>(by_url.contents[0]).get(), remote.get());
  const auto back = Json(by_url).get<Message>();
  EXPECT_EQ(std::get<AttachmentPtr>(back.contents[0])->kind(), attachment::AttachmentKind::URL);
  EXPECT_EQ(back, by_url);
  EXPECT_EQ(error_of([] {
              (void)Json{{"role", "user"},
                         {"contents", Json::array({{{"url", "https://cdn.example.com/a.jpg"}}})}}
                  .get<Message>();
            }),
            "ValueError: Message.contents.0: A URL attachment read from a mapping needs its "
            "mime_type");
}

TEST(Message, MetadataNoneOrEmptyBecomesFreshMappingAndGivenOneIsCopied) {
  for (const std::optional<Json>& given :
       {std::optional<Json>{}, std::optional<Json>{Json(nullptr)},
        std::optional<Json>{Json::object()}}) {
    EXPECT_EQ(Message::user("x", given).metadata, Json::object());
  }
  Json caller{{"source", "web"}};
  auto m = Message::user("x", caller);
  caller["later"] = 1;
  EXPECT_EQ(m.metadata, (Json{{"source", "web"}}));

  auto a = Message::user("a");
  const auto b = Message::user("b");
  a.metadata["k"] = 1;
  EXPECT_TRUE(b.metadata.empty());

  EXPECT_EQ(error_of([] { Message::user("x", Json::array({1})); }),
            "ValueError: Message.metadata: Input should be a valid dictionary, got [1]");
}

TEST(Message, BuildingFromMappingValidatesEachField) {
  struct Case {
    Json input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"contents", Json::array()}}, "ValueError: Message.role: Field required"},
      {{{"role", "user"}}, "ValueError: Message.contents: Field required"},
      {{{"role", "USER"}, {"contents", Json::array()}}, "ValueError: Message.role: "},
      {{{"role", "user"}, {"contents", "hello"}},
       "ValueError: Message.contents: Input should be a valid list, got 'hello'"},
      {{{"role", "user"}, {"contents", Json::array({1})}},
       "ValueError: Message.contents.0: Input should be a text or a mapping of a content record, "
       "got 1"},
      {{{"role", "user"}, {"contents", Json::array()}, {"metadata", nullptr}},
       "ValueError: Message.metadata: Input should be a valid dictionary, got None"},
      {{{"role", "user"}, {"contents", Json::array({{{"id", "c"}, {"name", "f"}, {"args", 3}}})}},
       "ValueError: Message.contents.0: ToolCall.args: Input should be a valid dictionary, got 3"},
  };
  for (const auto& c : cases) {
    const auto error = error_of([&] { (void)c.input.get<Message>(); });
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.input.dump();
  }
  const auto m = Json{{"role", "assistant"}, {"contents", Json::array()}}.get<Message>();
  EXPECT_EQ(m.role, MessageRole::ASSISTANT);
}

// The inference order is documented in docs/decisions.md.
TEST(Message, ContentMappingsBecomeTheRecordTheirKeysName) {
  const Json contents = Json::array({
      "plain text",
      {{"id", "c1"}, {"name", "add"}, {"args", {{"x", 1}}}},
      {{"id", "c1"}, {"output", "2"}},
      {{"id", "file-abc"}, {"provider", "openai"}},
      {{"data", "iVBORw0KGgo="},
       {"filename", "a.png"},
       {"mime_type", "image/png"},
       {"extension", "png"}},
      {{"id", "r1"}, {"thinking", "because"}},
      Json::object(),
  });
  const auto m = Json{{"role", "user"}, {"contents", contents}}.get<Message>();
  ASSERT_EQ(m.contents.size(), 7u);
  EXPECT_EQ(std::get<std::string>(m.contents[0]), "plain text");
  EXPECT_EQ(std::get<ToolCall>(m.contents[1]),
            (ToolCall{.id = "c1", .name = "add", .args = {{"x", 1}}}));
  EXPECT_EQ(std::get<ToolResult>(m.contents[2]), (ToolResult{.id = "c1", .output = "2"}));
  EXPECT_EQ(std::get<AttachmentPtr>(m.contents[3])->kind(), attachment::AttachmentKind::UPLOADED);
  const auto& a = std::get<AttachmentPtr>(m.contents[4]);
  EXPECT_EQ(a->kind(), attachment::AttachmentKind::INLINE);
  EXPECT_EQ(a->data, std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(std::get<Thinking>(m.contents[5]), (Thinking{.id = "r1", .thinking = "because"}));
  EXPECT_EQ(std::get<Thinking>(m.contents[6]), Thinking{});
}

TEST(Message, MappingFormRoundTripsInFieldOrder) {
  const auto m = Message::assistant(
      {std::string("hi"),
       ToolCall{.id = "c",
                .name = "f",
                .args = {{"b", 1}, {"a", 2}},
                .data = std::string("\x00\xff", 2)},
       ToolResult{.id = "c", .output = "ok"},
       Thinking{.id = "t", .thinking = "x", .type = "redacted", .data = "sig"}, uploaded()},
      Json{{"z", 1}, {"a", 2}});
  const Json j = m;
  EXPECT_EQ(
      j.dump(),
      R"({"role":"assistant","contents":["hi",{"id":"c","name":"f","args":{"b":1,"a":2},"data":"AP8="},)"
      R"({"id":"c","output":"ok"},{"id":"t","thinking":"x","type":"redacted","data":"sig"},)" +
          uploaded()->to_json().dump() + R"(],"metadata":{"z":1,"a":2}})");
  EXPECT_EQ(j.get<Message>(), m);
}

TEST(Message, ToolCallAndToolResultRequireTheirFields) {
  EXPECT_EQ(error_of([] {
              (void)Json{{"id", "c"}, {"name", "f"}}.get<ToolCall>();
            }),
            "ValueError: ToolCall.args: Field required");
  EXPECT_EQ(error_of([] {
              (void)Json{{"id", "c"}}.get<ToolResult>();
            }),
            "ValueError: ToolResult.output: Field required");
  const auto call = Json{{"id", "c"}, {"name", "f"}, {"args", Json::object()}}.get<ToolCall>();
  EXPECT_FALSE(call.data.has_value());
  const auto t = Json::object().get<Thinking>();
  EXPECT_EQ(t, Thinking{});
}

TEST(Message, PrintoutsUseTheDefaultRecordForm) {
  const ToolCall call{
      .id = "c1", .name = "f", .args = {{"q", "it's"}}, .data = std::string("\x01z", 2)};
  EXPECT_EQ(call.repr(), R"(ToolCall(id='c1', name='f', args={'q': "it's"}, data=b'\x01z'))");
  EXPECT_EQ(call.str(), R"(id='c1' name='f' args={'q': "it's"} data=b'\x01z')");
  EXPECT_EQ(Thinking{}.repr(), "Thinking(id='', thinking='', type='', data='')");
  EXPECT_EQ(Message::user({std::string("hi"), ToolResult{.id = "c1", .output = "2"}}).repr(),
            "Message(role=<MessageRole.USER: 'user'>, contents=['hi', ToolResult(id='c1', "
            "output='2')], metadata={})");
}

TEST(Message, EqualityComparesAttachmentsByValue) {
  EXPECT_EQ(Message::user(png()), Message::user(png()));
  EXPECT_NE(Message::user(png()), Message::user(uploaded()));
  EXPECT_NE(Message::user("a"), Message::assistant("a"));
}

TEST(LMInput, EveryFormBecomesAConversation) {
  const std::vector<Message> convo{Message::system("s"), Message::user("u")};
  EXPECT_EQ(to_messages(LMInput{convo}), convo);
  EXPECT_EQ(to_messages(LMInput{std::string("hi")}), std::vector<Message>{Message::user("hi")});
  const std::vector<MessageContent> contents{std::string("a"), png()};
  EXPECT_EQ(to_messages(LMInput{contents}), std::vector<Message>{Message::user(contents)});
}

TEST(HistoryFormatter, WrapsEachTextOfUserAndAssistantMessages) {
  const HistoryFormatter f{.prefix_user_message = "<u>",
                           .suffix_user_message = "</u>",
                           .prefix_assistant_message = "<a>",
                           .suffix_assistant_message = "</a>"};
  const auto image = png();
  const ToolCall call{.id = "c", .name = "f"};
  const std::vector<Message> history{
      Message::system("rules"),
      Message::user({std::string("one"), image, std::string("")}, Json{{"k", 1}}),
      Message::assistant(call),
      Message::assistant("reply"),
  };
  const auto before = history;
  const auto out = f.format_history(history);
  EXPECT_EQ(history, before);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], history[0]);
  EXPECT_EQ(out[1], Message::user({std::string("<u>one</u>"), image, std::string("<u></u>")}));
  EXPECT_EQ(std::get<AttachmentPtr>(out[1].contents[1]).get(), image.get());
  EXPECT_TRUE(out[1].metadata.empty());
  EXPECT_EQ(out[2], Message::assistant(call));
  EXPECT_EQ(out[3], Message::assistant("<a>reply</a>"));

  EXPECT_TRUE(f.format_history({}).empty());
  const auto same = HistoryFormatter{}.format_history(history);
  EXPECT_EQ(same[1], Message::user({std::string("one"), image, std::string("")}));
  const Json j = f;
  EXPECT_EQ(j.dump(), R"({"prefix_user_message":"<u>","suffix_user_message":"</u>",)"
                      R"("prefix_assistant_message":"<a>","suffix_assistant_message":"</a>"})");
  EXPECT_EQ(j.get<HistoryFormatter>(), f);
  EXPECT_EQ((Json{{"prefix_user_message", "U: "}}.get<HistoryFormatter>()),
            (HistoryFormatter{.prefix_user_message = "U: "}));
}

}  // namespace message_test
}  // namespace qorv_inference::schema
