// The SDK keywords onto GetCompletionsRequest: the keyword table's enumeration words, a
// tool choice by mode or by name, a keyword the request has no field for, and a plain
// conversation's request written without its message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "qorv_clients/grpc/proto_json.hpp"
#include "qorv_clients/xai/client.hpp"
#include "qorv_clients/xai/proto/chat.pb.h"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json.hpp"

namespace {

using qorv_core::Json;

xai_api::GetCompletionsRequest request_of(const Json& kwargs) {
  xai_api::GetCompletionsRequest request;
  EXPECT_TRUE(request.ParseFromString(qorv_clients::xai::Client::completion_request_bytes(kwargs)));
  return request;
}

TEST(XAIRequestKeywordsTest, EnumerationWordsAndToolChoiceMapOntoTheirFields) {
  auto request = request_of(Json{{"model", "grok-4"},
                                 {"reasoning_effort", "high"},
                                 {"include", Json::array({"code_execution_call_output"})},
                                 {"agent_count", 16},
                                 {"tool_choice", "required"},
                                 {"top_p", 0.0},
                                 {"seed", nullptr}});
  EXPECT_EQ(request.reasoning_effort(), xai_api::EFFORT_HIGH);
  ASSERT_EQ(request.include_size(), 1);
  EXPECT_EQ(request.include(0), xai_api::INCLUDE_OPTION_CODE_EXECUTION_CALL_OUTPUT);
  EXPECT_EQ(request.agent_count(), xai_api::AGENT_COUNT_16);
  EXPECT_EQ(request.tool_choice().mode(), xai_api::TOOL_MODE_REQUIRED);
  EXPECT_TRUE(request.has_top_p());  // a zero the caller gave is sent
  EXPECT_FALSE(request.has_seed());  // none leaves the field unset
  EXPECT_EQ(request_of(Json{{"tool_choice", "get_weather"}}).tool_choice().function_name(),
            "get_weather");
  // Names already in the enumeration's form pass as they are.
  EXPECT_EQ(request_of(Json{{"reasoning_effort", "EFFORT_LOW"}}).reasoning_effort(),
            xai_api::EFFORT_LOW);
}

TEST(XAIRequestKeywordsTest, AKeywordWithoutAFieldOrAValueTheFieldCannotTakeIsRefused) {
  try {
    (void)qorv_clients::xai::Client::completion_request_bytes(Json{{"search_mode", "auto"}});
    ADD_FAILURE() << "accepted an unknown keyword";
  } catch (const qorv_core::TypeError& e) {
    EXPECT_NE(std::string(e.what()).find("'search_mode'"), std::string::npos) << e.what();
  }
  EXPECT_THROW((void)qorv_clients::xai::Client::completion_request_bytes(
                   Json{{"reasoning_effort", "extreme"}}),
               qorv_core::ValueError);
  EXPECT_THROW(
      (void)qorv_clients::xai::Client::completion_request_bytes(Json{
          {"messages",
           Json::array({Json{{"content", Json::array({Json{{"text", std::string("\xff")}}})}}})}}),
      qorv_core::ValueError);
}

// The conversation gives the request the JSON reading gives it, whichever way it is read: the
// plain ones (a model, role names and text parts) and every other shape, down to the bytes.
TEST(XAIRequestKeywordsTest, TheConversationGivesTheMessageTheJsonReadingGives) {
  const auto text = [](const char* t) { return Json{{"text", t}}; };
  const std::vector<Json> cases = {
      Json{{"model", "grok-4"},
           {"messages", Json::array({Json{{"role", "ROLE_SYSTEM"},
                                          {"content", Json::array({text("Be brief.")})}},
                                     Json{{"content", Json::array({text("Ünïcode ✓"), text("")})},
                                          {"role", "ROLE_USER"}}})}},
      Json{{"messages", Json::array({Json::object(), Json{{"content", Json::array()}}})}},
      Json{{"messages", Json::array({Json{{"role", 1}, {"content", Json::array({text("a")})}}})}},
      Json{{"messages", Json::array({Json{{"role", nullptr}}})}},
      Json{{"messages", Json::array({Json{{"role", "ROLE_ASSISTANT"},
                                          {"reasoning_content", "thought"},
                                          {"content", Json::array({text("b")})}}})}},
      Json{{"messages",
            Json::array({Json{
                {"role", "ROLE_USER"},
                {"content",
                 Json::array({text("c"), Json{{"image_url", Json{{"image_url", "x.png"}}}}})}}})}},
      Json{{"model", "grok-4"}, {"temperature", 0.5}, {"messages", Json::array()}},
  };
  for (const Json& kwargs : cases) {
    SCOPED_TRACE(kwargs.dump());
    xai_api::GetCompletionsRequest read;
    ASSERT_FALSE(qorv_clients::proto_from_json(kwargs, read).has_value());
    EXPECT_EQ(qorv_clients::xai::Client::completion_request_bytes(kwargs),
              read.SerializeAsString());
  }
  // What the JSON reading refuses stays refused.
  for (const Json& kwargs :
       {Json{{"model", std::string("\xff")}},
        Json{{"messages", Json::array({Json{{"content", Json::array({Json{{"text", 5}}})}}})}},
        Json{{"messages", Json::array({Json{{"role", "ROLE_NOBODY"}}})}}}) {
    SCOPED_TRACE(kwargs.dump(-1, ' ', false, Json::error_handler_t::replace));
    EXPECT_THROW((void)qorv_clients::xai::Client::completion_request_bytes(kwargs),
                 qorv_core::ValueError);
  }
}

// The model and messages read apart give the request their keywords give, and the check
// sizes it as its serializer does (bytes written with that size are the same; a size that does
// not match is refused); a conversation that is not plain is declined untouched, so that its
// keywords can still be read.
TEST(XAIRequestKeywordsTest, AModelAndMessagesApartGiveTheRequestOfTheirKeywords) {
  const auto text = [](const std::string& t) { return Json{{"text", t}}; };
  struct Case {
    std::string model;
    Json messages;
    bool plain;
  };
  const std::vector<Case> cases = {
      {"grok-4",
       Json::array({Json{{"role", "ROLE_SYSTEM"}, {"content", Json::array({text("Be brief.")})}},
                    Json{{"content", Json::array({text("Ünïcode ✓"), text("")})},
                         {"role", "ROLE_USER"}}}),
       true},
      {"grok-4",
       Json::array({Json{{"role", "ROLE_SYSTEM"}, {"content", Json::array({text("Be brief.")})}},
                    Json{{"content", Json::array({text(std::string(200, 'x')), text("")})},
                         {"role", "ROLE_USER"}}}),
       true},
      {"", Json::array(), true},
      {std::string(130, 'm'), Json::array({Json::object(), Json{{"role", "INVALID_ROLE"}}}), true},
      {"grok-4", Json::array({Json{{"role", "ROLE_ASSISTANT"},
                                   {"reasoning_content", "thought"},
                                   {"content", Json::array({text("b")})}}}),
       false},
      {"grok-4", Json::array({Json{{"role", "ROLE_NOBODY"}}}), false},
      {"grok-4", Json::array({Json{{"content", Json::array({Json{{"text", 5}}})}}}), false},
      {std::string("\xff"), Json::array(), false},
      {"grok-4", Json::array({Json{{"role", "ROLE_USER"}, {"name", "x"}}}), false},
      {"grok-4", Json::array({Json{{"content", Json::array({Json{{"txt", "a"}}})}}}), false},
      {"grok-4", Json::array({Json{{"content", Json::array({Json{{"text", "\xff"}}})}}}), false},
      {"grok-4", Json::array({Json{{"content", Json::array({Json{{"text", "a"}, {"x", 1}}})}}}),
       false},
      {"grok-4", Json::object(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.messages.dump(-1, ' ', false, Json::error_handler_t::replace).substr(0, 200) +
                 " " + std::to_string(c.plain));
    Json messages = c.messages;
    const std::optional<std::size_t> size =
        qorv_clients::xai::Client::plain_completion_size(c.model, messages);
    ASSERT_EQ(size.has_value(), c.plain);
    EXPECT_EQ(messages, c.messages);
    if (!c.plain) continue;
    xai_api::GetCompletionsRequest request;
    qorv_clients::xai::Client::plain_completion_into(c.model, std::move(messages), request);
    const std::string expected = request.SerializeAsString();
    EXPECT_EQ(expected, qorv_clients::xai::Client::completion_request_bytes(
                            Json{{"model", c.model}, {"messages", c.messages}}));
    EXPECT_EQ(*size, expected.size());
    EXPECT_EQ(qorv_clients::xai::Client::plain_completion_bytes({c.model, c.messages, size}),
              expected);
    // A size that does not match the messages is refused, never written past.
    for (const std::size_t wrong :
         {*size + 1, *size + 200, *size - std::min<std::size_t>(*size, 1)}) {
      if (wrong == *size) continue;
      EXPECT_THROW(
          (void)qorv_clients::xai::Client::plain_completion_bytes({c.model, c.messages, wrong}),
          qorv_core::ValueError);
    }
  }
}

// A plain conversation's request bytes, written without the message, are the bytes its
// serializer writes: lengths of one, two and three bytes, empty texts and models, a message
// without a role or parts, a role before or after the parts, the zero role.
TEST(XAIRequestKeywordsTest, APlainConversationIsWrittenAsItsMessageSerializes) {
  const auto text = [](const std::string& t) { return Json{{"text", t}}; };
  const auto message = [](const char* role, Json parts) {
    return Json{{"role", role}, {"content", std::move(parts)}};
  };
  const std::string long_text(200, 'x');     // a two-byte length, and its part's too
  const std::string longer_text(20000, 'y');  // three bytes
  struct Case {
    std::string model;
    Json messages;
  };
  const std::vector<Case> cases = {
      {"grok-4", Json::array({message("ROLE_USER", Json::array({text("What is the weather?")}))})},
      {"", Json::array()},
      {"grok-4", Json::array()},
      {"", Json::array({Json::object(), Json{{"content", Json::array()}}})},
      {"grok-4", Json::array({Json{{"content", Json::array({text("after"), text("")})},
                                   {"role", "ROLE_ASSISTANT"}},
                              message("INVALID_ROLE", Json::array({text("zero")})),
                              message("ROLE_DEVELOPER", Json::array())})},
      {std::string(130, 'm'),
       Json::array({message("ROLE_SYSTEM", Json::array({text(long_text), text("Ünïcode ✓")})),
                    message("ROLE_USER", Json::array({text(longer_text)}))})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.messages.dump().substr(0, 200));
    ASSERT_TRUE(qorv_clients::xai::Client::plain_completion_size(c.model, c.messages));
    xai_api::GetCompletionsRequest request;
    qorv_clients::xai::Client::plain_completion_into(c.model, c.messages, request);
    const std::string written =
        qorv_clients::xai::Client::plain_completion_bytes({c.model, c.messages});
    EXPECT_EQ(written, request.SerializeAsString());
  }
}

}  // namespace
