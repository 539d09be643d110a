// Input preparation and message validation of the base invoker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_inference/lm_invoker/base_lm_invoker.hpp"
#include "qorv_inference/schema/attachment/uploaded_attachment.hpp"
#include "qorv_inference/schema/attachment/url_attachment.hpp"
#include "tests/testing/scripted_lm_invoker.hpp"

namespace base_lm_invoker_input_test {

using qorv_core::Json;
using qorv_inference::lm_invoker::BaseLMInvoker;
using qorv_inference::lm_invoker::BaseLMInvokerOptions;
using qorv_inference::schema::AttachmentPtr;
using qorv_inference::schema::AttachmentType;
using qorv_inference::schema::Message;
using qorv_inference::schema::MessageContent;
using qorv_inference::schema::MessageRole;
using qorv_inference::schema::ModelId;
using qorv_inference::schema::ModelProvider;
using qorv_testing::ScriptedLMInvoker;
using qorv_testing::ScriptedSettings;
namespace attachment = qorv_inference::schema::attachment;

// The provider chosen here decides a later result: an attachment uploaded to "openai" passes
// validation and one uploaded to "google" is refused. Change it and those two table rows must
// change with it.
BaseLMInvokerOptions options_for_test() {
  BaseLMInvokerOptions options;
  options.model_id.provider = ModelProvider::OPENAI;
  options.model_id.name = "gpt-test";
  return options;
}

// Turns an outcome into a string so that one equality check covers both success and failure. The
// marker "<no error>" stands for a normal return, so no expected error text may equal it. An
// exception not derived from std::exception passes through to the test framework.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// Payload, file name and extension stay fixed while the MIME type varies, so differing validation
// results between these attachments come from the MIME string.
AttachmentPtr inline_attachment(std::string mime) {
  return std::make_shared<attachment::Attachment>("data", "f.bin", std::move(mime), "bin");
}

// Takes a provider and no MIME type, which is why the tables can check that an uploaded attachment
// is judged by its provider.
AttachmentPtr uploaded(std::string provider) {
  return std::make_shared<attachment::UploadedAttachment>("file-1", std::move(provider));
}

// Assigns the fields directly, so a test can build combinations that validation must refuse, such
// as a system message with no contents or a tool call under the user role.
Message with_role(MessageRole role, std::vector<MessageContent> contents) {
  Message m;
  m.role = role;
  m.contents = std::move(contents);
  return m;
}

// Drives validation through a table on one invoker with default settings. Its set of supported
// attachment types is therefore empty, which is what the "Supported types: None." row depends on.
// The rows also fix precedence between rules, so reordering the checks in the invoker can break a
// row even though each rule still holds.
TEST(BaseLMInvokerValidation, RulesAndTheirFixedMessages) {
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::string error;  // empty: passes; a trailing '*' matches a prefix
  };
  // One call, one result and one thinking are reused by the accepting and the refusing rows, so
  // the role alone makes the difference: the same `call` fails for the user and passes for the
  // assistant.
  const qorv_inference::schema::ToolCall call{"c1", "f", Json::object()};
  const qorv_inference::schema::ToolResult result{"c1", "42"};
  const qorv_inference::schema::Thinking thought{};
  // Two rows pin down order and scope. An assistant attachment of type font/woff2 must report the
  // role error, so the role is tested before the type. An attachment uploaded to "openai" passes
  // although the supported set is empty and it was given no MIME type, so uploaded attachments do
  // not go through the type test.
  const std::vector<Case> cases = {
      {"empty conversation", {}, "Messages cannot be empty. Invalid messages: []"},
      {"empty contents, system role",
       {with_role(MessageRole::SYSTEM, {})},
       "Message contents cannot be empty. Invalid message: *"},
      {"system with two texts",
       {with_role(MessageRole::SYSTEM, {std::string("a"), std::string("b")})},
       "System message must be a single string. Invalid system message: ['a', 'b']"},
      {"system with an attachment",
       {with_role(MessageRole::SYSTEM, {inline_attachment("image/png")})},
       "System message must be a single string. Invalid system message: [*"},
      {"system with one text", {with_role(MessageRole::SYSTEM, {std::string("a")})}, ""},
      {"text in every role",
       {with_role(MessageRole::USER, {std::string("u")}),
        with_role(MessageRole::ASSISTANT, {std::string("a")})},
       ""},
      {"tool call from the user",
       {with_role(MessageRole::USER, {call})},
       "'ToolCall' is not supported in 'user' messages."},
      {"thinking from the user",
       {with_role(MessageRole::USER, {thought})},
       "'Thinking' is not supported in 'user' messages."},
      {"tool result from the assistant",
       {with_role(MessageRole::ASSISTANT, {result})},
       "'ToolResult' is not supported in 'assistant' messages."},
      {"roles that fit",
       {with_role(MessageRole::ASSISTANT, {call, thought}), with_role(MessageRole::USER, {result})},
       ""},
      {"attachment from the assistant, even of an unsupported type",
       {with_role(MessageRole::ASSISTANT, {inline_attachment("font/woff2")})},
       "'Attachment' is not supported in 'assistant' messages."},
      {"uploaded attachment from the assistant",
       {with_role(MessageRole::ASSISTANT, {uploaded("openai")})},
       "'Attachment' is not supported in 'assistant' messages."},
      {"unsupported image, empty supported set",
       {with_role(MessageRole::USER, {inline_attachment("image/png")})},
       "Unsupported attachment type: image. Supported types: None."},
      {"uploaded attachment of another provider",
       {with_role(MessageRole::USER, {uploaded("google")})},
       "Uploaded attachment with provider type 'google' is not supported by "
       "'ScriptedLMInvoker'."},
      {"uploaded attachment of this provider, no MIME type",
       {with_role(MessageRole::USER, {uploaded("openai")})},
       ""},
      {"MIME type without a slash",
       {with_role(MessageRole::USER, {inline_attachment("image")})},
       "Invalid MIME type 'image'*"},
      {"MIME type with two slashes",
       {with_role(MessageRole::USER, {inline_attachment("image/png/x")})},
       "Invalid MIME type 'image/png/x'*"},
  };
  auto inv = ScriptedLMInvoker::make(options_for_test());
  for (const auto& c : cases) {
    // The error text is captured first and compared afterwards, so a row that unexpectedly throws
    // is reported under its name and the remaining rows still run.
    const std::string got = message_of([&] { inv->_validate_messages(c.messages); });
    // The empty case has to be handled first, because calling back() on an empty string in the
    // next condition is undefined behaviour.
    if (c.error.empty()) {
      EXPECT_EQ(got, "<no error>") << c.name;
    } else if (c.error.back() == '*') {
      // Drops the trailing '*' before comparing. For example, "Invalid MIME type 'image'*" demands
      // a message that starts with "Invalid MIME type 'image'" and leaves the rest open.
      EXPECT_THAT(got, testing::StartsWith(c.error.substr(0, c.error.size() - 1))) << c.name;
    } else {
      EXPECT_EQ(got, c.error) << c.name;
    }
  }
}

// Calls the single-attachment check directly for most cases, so no role rule takes part. The last
// case goes through the message check to show how the role and type rules combine.
TEST(BaseLMInvokerValidation, AttachmentTypesAgainstTheSupportedSets) {
  ScriptedSettings settings;
  // Given as image then document, yet the expected messages list "document, image": the error text
  // uses alphabetical order, not the order written here.
  settings.supported_attachments = {AttachmentType::IMAGE, AttachmentType::DOCUMENT};
  // Shares no member with the inline set. If the wrong set were consulted, the image URL would
  // pass and the video URL would fail, so both checks below would notice.
  settings.supported_url_attachments = {AttachmentType::VIDEO};
  auto inv = ScriptedLMInvoker::make(options_for_test(), settings);
  struct Case {
    std::string mime;
    std::string error;
  };
  // The first four rows show the mapping from MIME type to attachment type: image/png is an image,
  // while application/json, application/pdf and text/markdown all count as documents. For the
  // refused rows the message names the part before the slash, "audio" or "font".
  const std::vector<Case> inline_cases = {
      {"image/png", ""},
      {"application/json", ""},
      {"application/pdf", ""},
      {"text/markdown", ""},
      {"audio/mpeg", "Unsupported attachment type: audio. Supported types: document, image."},
      {"font/woff2", "Unsupported attachment type: font. Supported types: document, image."},
  };
  for (const auto& c : inline_cases) {
    const std::string got =
        message_of([&] { inv->_validate_attachment(inline_attachment(c.mime)); });
    // An empty error in the table is translated to the marker that message_of returns on success,
    // so both kinds of row share this comparison.
    EXPECT_EQ(got, c.error.empty() ? "<no error>" : c.error) << c.mime;
  }
  // A URL attachment is tested against the URL set only.
  auto image_url = std::make_shared<attachment::URLAttachment>(
      Json{{"url", "https://example.com/a.png"}, {"mime_type", "image/png"}});
  // image/png passed as an inline attachment above; the same type is refused here because it
  // arrives by URL.
  EXPECT_EQ(message_of([&] { inv->_validate_attachment(image_url); }),
            "Unsupported URL attachment type: image. Supported types: video.");
  auto video_url = std::make_shared<attachment::URLAttachment>(
      Json{{"url", "https://example.com/a.mp4"}, {"mime_type", "video/mp4"}});
  // The reverse case: video is missing from the inline set, but it is in the URL set and so
  // passes.
  EXPECT_EQ(message_of([&] { inv->_validate_attachment(video_url); }), "<no error>");

  // With assistant attachments allowed, the role passes and the type is tested.
  settings.supports_assistant_attachments = true;
  // Built anew from the changed settings, so the assistant flag is in force for this invoker. With
  // the flag at its default, the table in the previous test expects the role error for an
  // assistant attachment.
  auto assistant_ok = ScriptedLMInvoker::make(options_for_test(), settings);
  EXPECT_EQ(message_of([&] {
              assistant_ok->_validate_message(
                  with_role(MessageRole::ASSISTANT, {inline_attachment("audio/wav")}));
            }),
            "Unsupported attachment type: audio. Supported types: document, image.");
}

// ---- preparation ----

TEST(BaseLMInvokerPreparation, InputFormsBecomeAConversation) {
  // Image support is needed by the second block, whose attachment has to pass validation on its
  // way through _process_input.
  ScriptedSettings settings;
  settings.supported_attachments = {AttachmentType::IMAGE};
  auto inv = ScriptedLMInvoker::make(options_for_test(), settings);
  {
    // A bare string becomes one user message with one text item. Without hyperparameters or
    // defaults the configuration is an empty object, not null, so it can be compared and merged
    // like any other.
    auto [messages, config] = inv->_process_input(std::string("Hi"), std::nullopt);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].role, MessageRole::USER);
    EXPECT_EQ(std::get<std::string>(messages[0].contents.at(0)), "Hi");
    EXPECT_EQ(config, Json::object());
  }
  {
    // Kept in a variable because the check below compares shared pointers, which are equal when
    // they refer to the same object. It proves that preparation hands on this attachment and not a
    // copy of it.
    const AttachmentPtr image = inline_attachment("image/png");
    auto [messages, config] =
        inv->_process_input(std::vector<MessageContent>{std::string("look"), image}, std::nullopt);
    ASSERT_EQ(messages.size(), 1u);
    // A fatal assertion, since the next line indexes the second item.
    ASSERT_EQ(messages[0].contents.size(), 2u);
    EXPECT_EQ(std::get<AttachmentPtr>(messages[0].contents[1]), image);
  }
  // An empty message list is refused inside _process_input itself, with the same text the
  // validation table expects, so callers need no separate check.
  EXPECT_EQ(message_of([&] { inv->_process_input(std::vector<Message>{}, std::nullopt); }),
            "Messages cannot be empty. Invalid messages: []");
}

// Checks the order in which configuration is layered: built-in keys at the bottom, required keys
// over them, then the call's hyperparameters or, when none are given, the defaults. Merging is by
// key. With built-in tools [1] and a 1, a call passing tools [2] yields tools [2] and a 1, because
// untouched keys survive.
TEST(BaseLMInvokerPreparation, ConfigurationLayersAndTheOverwriteWarning) {
  struct Case {
    const char* name;
    Json builtin;
    Json required;
    Json defaults;
    // nullopt and an empty object mean different things. With a default temperature of 0.2,
    // nullopt gives 0.2, while an empty object replaces the defaults and gives an empty
    // configuration.
    std::optional<Json> hyperparameters;
    Json expected;
    // Holds at most one key, since the check below builds the expected text from the first
    // element.
    std::vector<std::string> warned_keys;
  };
  // The last row traces all the layers: max_tokens starts at 1, becomes 2 from the required layer
  // and 3 from the call. Although it is overwritten twice, a single warning naming the key once is
  // expected.
  const std::vector<Case> cases = {
      {"defaults used when none given",
       Json::object(),
       Json::object(),
       Json{{"temperature", 0.2}},
       std::nullopt,
       Json{{"temperature", 0.2}},
       {}},
      {"empty hyperparameters replace the defaults",
       Json::object(),
       Json::object(),
       Json{{"temperature", 0.2}},
       Json::object(),
       Json::object(),
       {}},
      {"call overwrites a built-in key",
       Json{{"tools", {1}}, {"a", 1}},
       Json::object(),
       Json::object(),
       Json{{"tools", {2}}},
       Json{{"tools", {2}}, {"a", 1}},
       {"tools"}},
      {"required over built-in, also without hyperparameters",
       Json{{"max_tokens", 1}},
       Json{{"max_tokens", 2}},
       Json::object(),
       std::nullopt,
       Json{{"max_tokens", 2}},
       {"max_tokens"}},
      {"call over required over built-in",
       Json{{"max_tokens", 1}},
       Json{{"max_tokens", 2}},
       Json::object(),
       Json{{"max_tokens", 3}},
       Json{{"max_tokens", 3}},
       {"max_tokens"}},
  };
  for (const auto& c : cases) {
    ScriptedSettings settings;
    settings.builtin_config = c.builtin;
    settings.required_config = c.required;
    settings.default_config = c.defaults;
    auto inv = ScriptedLMInvoker::make(options_for_test(), settings);
    // Starts after the invoker is built, so the warnings counted below come from preparing the
    // input and not from construction.
    qorv_core::LogCapture capture;
    auto [messages, config] = inv->_process_input(std::string("Hi"), c.hyperparameters);
    EXPECT_EQ(config, c.expected) << c.name;
    const auto warnings = capture.texts("ScriptedLMInvoker", qorv_core::LogLevel::WARNING);
    if (c.warned_keys.empty()) {
      EXPECT_TRUE(warnings.empty()) << c.name;
    } else {
      // Fatal, because the text of the first warning is read next.
      ASSERT_EQ(warnings.size(), 1u) << c.name;
      EXPECT_EQ(warnings[0], "The following config keys will overwrite the builtin config: {'" +
                                 c.warned_keys[0] +
                                 "'}. Please note that this may alter the behavior defined during "
                                 "init time.")
          << c.name;
    }
    // The invoker's own mappings are never changed by a call.
    EXPECT_EQ(inv->_builtin_config, c.builtin) << c.name;
    // Merging has to work on a copy. If a call wrote into the defaults, its hyperparameters would
    // leak into later calls on the same invoker.
    EXPECT_EQ(inv->default_config, c.defaults) << c.name;
  }
}

// Covers how the system message is taken out of a conversation and which inputs count as having
// none.
TEST(BaseLMInvokerPreparation, SystemMessageOperations) {
  const Message system = Message::system("Be terse.");
  const Message user = Message::user("Hi");
  auto inv = ScriptedLMInvoker::make(options_for_test());
  {
    // A conversation holding just a system message would be empty once that message was removed.
    // Its text is sent as a user message instead, and no instruction is returned, so the text is
    // not passed twice.
    auto [messages, instruction] = inv->_separate_system_message({system});
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].role, MessageRole::USER);
    EXPECT_EQ(std::get<std::string>(messages[0].contents[0]), "Be terse.");
    EXPECT_FALSE(instruction.has_value());
  }
  {
    // With a user message present, the system text moves to the instruction and the user message
    // is left equal to the original.
    auto [messages, instruction] = inv->_separate_system_message({system, user});
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], user);
    EXPECT_EQ(instruction, "Be terse.");
  }
  // Four inputs give no system message: plain text, an empty list, a system message that is not
  // first, and a first system message whose content is not text.
  EXPECT_FALSE(BaseLMInvoker::_get_system_message(std::string("text")));
  EXPECT_FALSE(BaseLMInvoker::_get_system_message(std::vector<Message>{}));
  EXPECT_FALSE(BaseLMInvoker::_get_system_message(std::vector<Message>{user, system}));
  EXPECT_FALSE(BaseLMInvoker::_get_system_message(
      std::vector<Message>{with_role(MessageRole::SYSTEM, {inline_attachment("image/png")})}));
  // Each call gets its own system-message configuration.
  auto a = inv->_handle_system_message({user}).second;
  // Alters the returned configuration, then asks again. The second result must still be empty,
  // which would fail if both calls shared one object.
  a["x"] = 1;
  EXPECT_EQ(inv->_handle_system_message({user}).second, Json::object());
}

// Compares item counts and positions for a message made of one text and one attachment. Two items
// mean nothing was added; three mean that a context text was inserted.
TEST(BaseLMInvokerPreparation, AttachmentContextPlacementAndRoles) {
  auto image = std::make_shared<attachment::Attachment>("data", "cat.png", "image/png", "png");
  // Set before the copies are made, so the variants below carry the caption too, even though they
  // select the file name as their context field.
  image->metadata = Json{{"caption", "a cat"}};
  // A copy, so that giving it a context configuration leaves `image` without one for the later
  // check.
  auto after = std::make_shared<attachment::Attachment>(*image);
  // Placement is left at its default, which the first group of checks shows to be after the
  // attachment.
  after->context_config = attachment::AttachmentContextConfig{};
  after->context_config->fields = {attachment::ContextField::FILENAME};
  // Starts from `after` and differs in placement alone, so a changed order in the result can have
  // no other cause.
  auto before = std::make_shared<attachment::Attachment>(*after);
  before->context_config->context_placement = attachment::ContextPlacement::BEFORE;

  auto inv = ScriptedLMInvoker::make(options_for_test());
  // Wraps the attachment in a message of the given role behind the text "see", runs the context
  // step and returns the contents of that one message.
  const auto contents_of = [&](AttachmentPtr a, MessageRole role) {
    return inv->_apply_attachment_context({with_role(role, {std::string("see"), a})})[0].contents;
  };
  const auto after_contents = contents_of(after, MessageRole::USER);
  // Expected order is text, attachment, context. The `before` variant below swaps the last two.
  ASSERT_EQ(after_contents.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<AttachmentPtr>(after_contents[1]));
  EXPECT_TRUE(std::holds_alternative<std::string>(after_contents[2]));
  const auto before_contents = contents_of(before, MessageRole::USER);
  ASSERT_EQ(before_contents.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<std::string>(before_contents[1]));
  EXPECT_TRUE(std::holds_alternative<AttachmentPtr>(before_contents[2]));
  EXPECT_EQ(contents_of(image, MessageRole::USER).size(), 2u);       // no context configured
  EXPECT_EQ(contents_of(after, MessageRole::ASSISTANT).size(), 2u);  // assistants get none
}

// Shows that a content policy changes the prepared messages and not the ones the caller passed in.
TEST(BaseLMInvokerPreparation, ContentPolicyAppliesPerItemAndCallerDataStays) {
  BaseLMInvokerOptions options = options_for_test();
  options.content_policy = Json::parse(R"({"text": [{"max_size": 3}]})");
  auto inv = ScriptedLMInvoker::make(options);
  // Holds one text over the limit of 3 and one under it. "abcdef" is cut to three characters and
  // "xy" stays whole; a limit counted over the whole message would leave no room for "xy".
  const std::vector<Message> caller = {
      Message::user(std::vector<MessageContent>{std::string("abcdef"), std::string("xy")})};
  auto [messages, config] = inv->_process_input(caller, std::nullopt);
  ASSERT_EQ(messages[0].contents.size(), 2u);
  EXPECT_EQ(std::get<std::string>(messages[0].contents[0]).size(), 3u);
  EXPECT_EQ(std::get<std::string>(messages[0].contents[1]), "xy");
  // Read after the call on purpose: the caller's text still has its six characters.
  EXPECT_EQ(std::get<std::string>(caller[0].contents[0]), "abcdef");
}

// Neighbouring messages that hold nothing but tool results are joined into one; any other message
// ends the run.
TEST(BaseLMInvokerPreparation, ToolResultMessagesMergeInRuns) {
  const auto result = [](const char* id) {
    return Message::user(qorv_inference::schema::ToolResult{id, "out"});
  };
  // Seven messages go in and six come out: text, A with B, ok, C, the mixed message, E.
  const std::vector<Message> given = {
      Message::user("text"),
      result("A"),
      result("B"),
      Message::assistant("ok"),
      result("C"),
      Message::user(std::vector<MessageContent>{std::string("t"),
                                                qorv_inference::schema::ToolResult{"D", "o"}}),
      result("E")};
  const auto merged = BaseLMInvoker::_merge_adjacent_tool_result_messages(given);
  ASSERT_EQ(merged.size(), 6u);
  EXPECT_EQ(merged[1].contents.size(), 2u);
  // C stays alone because the message after it also holds text, even though that message contains
  // a tool result as well.
  EXPECT_EQ(merged[3].contents.size(), 1u);
  EXPECT_EQ(merged[4].contents.size(), 2u);  // mixed message: not a run member
  EXPECT_EQ(merged[5].contents.size(), 1u);
  // Confirms the input was not modified by the merge. Index 5 is skipped because the mixed message
  // has two items from the start.
  for (std::size_t i = 1; i < given.size(); ++i) {
    if (i != 5) {
      EXPECT_EQ(given[i].contents.size(), 1u);
    }
  }
}

}  // namespace base_lm_invoker_input_test
