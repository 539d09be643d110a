/*
 * Checks how a builder turns templates, values and history into a message list: the system
 * message, then the history, then the user message with its extra contents. Options choose between
 * string and Jinja formatting and supply defaults, which are merged with the caller's values
 * before keys are checked. Formatting reports missing keys first, then system template errors,
 * then history errors. The tests read the results through text_of and compare failures as messages
 * or exception types.
 */
#include "qorv_inference/prompt_builder/prompt_builder.hpp"

#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_inference/prompt_builder/format_strategy/jinja_format_strategy.hpp"
#include "qorv_inference/prompt_builder/format_strategy/string_format_strategy.hpp"
#include "qorv_support/jinja/jinja.hpp"
#include "tests/testing/error_of.hpp"

namespace {

using qorv_core::Json;
using qorv_inference::prompt_builder::PromptBuilder;
using qorv_inference::prompt_builder::PromptBuilderOptions;
using qorv_inference::schema::Message;
using qorv_inference::schema::MessageContent;
using qorv_inference::schema::MessageRole;

// Throws if the message has no content at that index or if the content there is not text, so a
// wrong shape fails the test instead of being misread.
std::string text_of(const Message& m, std::size_t i = 0) {
  return std::get<std::string>(m.contents.at(i));
}

using qorv_testing::error_of;

TEST(PromptBuilder, BuildsSystemHistoryUserInOrder) {
  PromptBuilder builder({.system_template = "Be {style}.", .user_template = "Q: {q} ({style})"});
  // Keys are gathered from both templates, and style, which occurs in each, is listed once.
  EXPECT_EQ(builder.prompt_key_set, (std::set<std::string>{"q", "style"}));
  std::vector<Message> history = {Message::user("hi", Json{{"k", 1}}), Message::assistant("hello")};
  const auto history_copy = history;
  std::vector<MessageContent> extra = {std::string("x1"), std::string("x2")};
  const Json values = {{"style", "brief"}, {"q", "why"}};
  auto messages = builder.format(values, history, extra);
  // One system message, two from the history and one user message make four. The two extra
  // contents are not messages of their own: they follow the text in the last message, giving it
  // three contents.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].role, MessageRole::SYSTEM);
  EXPECT_EQ(messages[0].contents.size(), 1u);
  EXPECT_EQ(text_of(messages[0]), "Be brief.");
  EXPECT_EQ(messages[1].role, MessageRole::USER);
  // The history message went in with metadata and comes out without it. The comparison with
  // history_copy below shows that this happens on a copy, leaving the caller's messages as they
  // were.
  EXPECT_TRUE(messages[1].metadata.empty());
  EXPECT_EQ(messages[2].role, MessageRole::ASSISTANT);
  EXPECT_EQ(messages[3].role, MessageRole::USER);
  ASSERT_EQ(messages[3].contents.size(), 3u);
  EXPECT_EQ(text_of(messages[3]), "Q: why (brief)");
  EXPECT_EQ(text_of(messages[3], 2), "x2");
  EXPECT_EQ(history, history_copy);
}

TEST(PromptBuilder, TemplateShapes) {
  PromptBuilder user_only({.user_template = "{q}"});
  EXPECT_EQ(user_only.format(Json{{"q", "a"}}).size(), 1u);
  PromptBuilder system_only({.system_template = "sys"});
  std::vector<MessageContent> extra = {std::string("dropped")};
  // Extra contents are attached to the user message, so without a user template they are left out.
  // The result is the system message plus two from the history, and it ends with the assistant.
  auto m = system_only.format(
      Json::object(), std::vector<Message>{Message::user("u"), Message::assistant("a")}, extra);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.back().role, MessageRole::ASSISTANT);
  // A template of blanks counts as provided and is rendered without trimming.
  PromptBuilder blanks({.user_template = "  "});
  EXPECT_EQ(text_of(blanks.format()[0]), "  ");
  // Defaults or the Jinja switch alone do not make a usable builder, since at least one template
  // is needed.
  for (auto options : {PromptBuilderOptions{},
                       PromptBuilderOptions{.key_defaults = Json{{"a", "b"}}, .use_jinja = true}}) {
    EXPECT_EQ(error_of([&] { PromptBuilder b(options); }),
              "At least one of `system_template` or `user_template` must be provided.");
  }
}

// The held environment left out reads, and builds, as RESTRICTED (its tojson filter refused).
TEST(PromptBuilder, JinjaEnvironmentLeftOutIsRestricted) {
  using qorv_inference::prompt_builder::format_strategy::JinjaFormatStrategy;
  using qorv_inference::schema::JinjaEnvType;
  const PromptBuilderOptions options;
  EXPECT_EQ(std::get<JinjaEnvType>(options.jinja_env.get()), JinjaEnvType::RESTRICTED);
  auto filters_of = [](const PromptBuilder& b) {
    // The cast to a reference throws if the builder did not choose the Jinja strategy, so it
    // checks the type as well. The filters are returned as a copy because the lambda's deduced
    // return type drops the reference.
    return dynamic_cast<const JinjaFormatStrategy&>(*b.strategy).jinja_env().filters();
  };
  PromptBuilder left_out({.user_template = "{x}", .use_jinja = true});
  EXPECT_FALSE(filters_of(left_out).contains("tojson"));
  PromptBuilder chosen(
      {.user_template = "{x}", .use_jinja = true, .jinja_env = JinjaEnvType::JINJA_DEFAULT});
  EXPECT_TRUE(filters_of(chosen).contains("tojson"));
}

TEST(PromptBuilder, DefaultsAndMissingAndExtraKeys) {
  PromptBuilder builder(
      {.user_template = "{a} {b}", .key_defaults = Json{{"b", "B"}, {"unused", "u"}}});
  // The capture must exist before format runs, because the warning about extra keys is logged
  // there.
  qorv_core::LogCapture capture;
  // The value for b comes from the defaults here, while the next call overrides it with 2. The key
  // unused appears in the defaults alone, yet it is still reported as extra, so the check covers
  // the merged values.
  EXPECT_EQ(text_of(builder.format(Json{{"a", "1"}})[0]), "1 B");
  EXPECT_EQ(text_of(builder.format(Json{{"a", "1"}, {"b", "2"}})[0]), "1 2");
  EXPECT_EQ(capture.texts("PromptBuilder", qorv_core::LogLevel::WARNING).at(0),
            "Ignoring extra keys: {'unused'}");
  // Only b has a default, so leaving out a is an error even though b is given.
  EXPECT_EQ(error_of([&] { builder.format(Json{{"b", "x"}}); }), "Missing required keys: {'a'}");
}

TEST(PromptBuilder, HistoryChecksInOrder) {
  PromptBuilder builder({.system_template = "{s}", .user_template = "u"});
  auto u = Message::user("u");
  auto a = Message::assistant("a");
  auto s = Message::system("s");
  // Rows are chosen so that the order of checks shows: the second has both an odd length and wrong
  // roles, and the length is reported. The fourth has an even length but a system message in a
  // user's place.
  struct Case {
    std::vector<Message> history;
    // Only the beginning is compared, since the message goes on to print the history itself.
    std::string prefix;
  } cases[] = {
      {{u, a, u}, "History must contain an even number of messages. Invalid history: ["},
      {{a, a, u}, "History must contain an even number of messages. Invalid history: ["},
      {{a, u},
       "History roles must alternate between user and assistant messages. Invalid history: ["},
      {{u, a, s, a},
       "History roles must alternate between user and assistant messages. Invalid history: ["},
  };
  for (const auto& c : cases) {
    std::string err = error_of([&] { builder.format(Json{{"s", "x"}}, c.history); });
    EXPECT_EQ(err.substr(0, c.prefix.size()), c.prefix);
  }
  // The key check comes first, then the system template, then the history.
  EXPECT_EQ(error_of([&] { builder.format(Json::object(), std::vector<Message>{u}); }),
            "Missing required keys: {'s'}");
  // The values include both s and s!q so that the key check passes. The single history message
  // would fail the even count, but the system template is rendered earlier and its error is the
  // one seen.
  PromptBuilder bad({.system_template = "{s!q}", .user_template = "{s}"});
  EXPECT_EQ(error_of([&] {
              bad.format(Json{{"s", "x"}, {"s!q", "y"}}, std::vector<Message>{u});
            }),
            "Failed to format string template: 's'");
  // An empty history has an even length of zero and is accepted, leaving just the system and user
  // messages.
  EXPECT_EQ(builder.format(Json{{"s", "x"}}, std::vector<Message>{}).size(), 2u);
}

TEST(PromptBuilder, HistoryFormatterFromMappingAndKwargs) {
  PromptBuilder builder(
      {.user_template = "q", .history_formatter = Json{{"prefix_user_message", "U: "}}});
  auto m = builder.format(Json::object(),
                          std::vector<Message>{Message::user("hi"), Message::assistant("yo")});
  EXPECT_EQ(text_of(m[0]), "U: hi");
  EXPECT_EQ(text_of(m[1]), "yo");

  // An empty system template is accepted as long as the user template has text. With no
  // environment named, the restricted one is used, which is why {x} in single braces is replaced.
  auto jinja = PromptBuilder::from_kwargs("", "{% if x %}{x}{% endif %}", {{"use_jinja", true}});
  EXPECT_NE(
      dynamic_cast<const qorv_inference::prompt_builder::format_strategy::JinjaFormatStrategy*>(
          jinja->strategy.get()),
      nullptr);
  EXPECT_EQ(text_of(jinja->format(Json{{"x", "v"}})[0]), "v");
  // As with a Python call, naming an argument that was already passed by position is a TypeError,
  // and so is an unknown name. Two empty templates are instead a ValueError, since the names are
  // valid but there is nothing to build.
  EXPECT_THROW(PromptBuilder::from_kwargs("", "u", {{"user_template", "x"}}), qorv_core::TypeError);
  EXPECT_THROW(PromptBuilder::from_kwargs("", "u", {{"nope", 1}}), qorv_core::TypeError);
  EXPECT_THROW(PromptBuilder::from_kwargs("", "", {{"key_defaults", Json::object()}}),
               qorv_core::ValueError);
}

}  // namespace
