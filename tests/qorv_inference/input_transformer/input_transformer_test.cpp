/*
 * Checks how a list of messages travels through a chain of transformers, how blank texts are
 * filtered out, and how the accepted configuration forms become transformer objects. Small local
 * transformers record the buffer they receive, throw, or defer to the base, so the chain can be
 * watched from outside. Lists are moved from step to step, and comparing buffer addresses tells a
 * list that was passed on from one that was rebuilt. The configuration tests go from a form to a
 * config, then to a built transformer, and match failures by exception type and often by exact
 * message.
 */
#include "qorv_inference/input_transformer/input_transformer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qorv_core/logging.hpp"
#include "qorv_inference/input_transformer.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "tests/testing/error_of.hpp"

namespace qorv_inference::input_transformer {
namespace {

using qorv_core::Json;
using qorv_core::Kwargs;
using schema::AttachmentPtr;
using schema::MessageContent;
using schema::MessageRole;

using qorv_testing::error_of;

// Records the list it receives and returns a new one with one message appended.
class Appender : public BaseInputTransformer {
 public:
  // Kept only to compare addresses. The list an entry points into may already be freed once
  // transform returns, so the pointers must not be dereferenced.
  std::vector<const Message*> seen;
  std::vector<Message> transform(std::vector<Message> messages) override {
    seen.push_back(messages.data());
    messages.push_back(Message::user("added"));
    // Builds the result in a separate vector instead of handing on `messages`, which could still
    // use the received buffer if its capacity had room for the append.
    std::vector<Message> fresh(messages.begin(), messages.end());
    return fresh;
  }
  void log_something() const { _logger().info("hello"); }
};

// Placed ahead of another transformer to show that the chain lets the exception out and runs
// nothing after it.
class Throwing : public BaseInputTransformer {
 public:
  std::vector<Message> transform(std::vector<Message>) override {
    throw std::runtime_error("boom");
  }
};

// The qualified call is what reaches the base version; an unqualified one would recurse into this
// override without end.
class DefersToBase : public BaseInputTransformer {
 public:
  std::vector<Message> transform(std::vector<Message> messages) override {
    return BaseInputTransformer::transform(std::move(messages));
  }
};

TEST(InputTransformerChain, RunsTransformersInOrder) {
  std::vector<Message> messages = {Message::user("hi")};
  // Taken before the first move. Moving a std::vector hands over its heap buffer, so data() keeps
  // this address for as long as the list is only moved.
  const Message* buffer = messages.data();
  InputTransformerChain identity(
      {std::make_shared<IdentityInputTransformer>(), std::make_shared<IdentityInputTransformer>()});
  auto same = identity.transform(std::move(messages));
  EXPECT_EQ(same.data(), buffer);  // the very list, never copied
  auto untouched = InputTransformerChain({}).transform(std::move(same));
  EXPECT_EQ(untouched.data(), buffer);

  // Held by shared pointers outside the chain, so that `seen` can still be read after the
  // temporary chain is gone.
  auto a = std::make_shared<Appender>();
  auto b = std::make_shared<Appender>();
  auto out = InputTransformerChain({a, b}).transform(std::move(untouched));
  ASSERT_EQ(b->seen.size(), 1u);
  EXPECT_NE(b->seen[0], buffer);  // B saw A's result, not the input
  // One message goes in and each Appender adds one: 1 + 1 + 1 = 3.
  EXPECT_EQ(out.size(), 3u);

  auto never = std::make_shared<Appender>();
  InputTransformerChain failing({std::make_shared<Throwing>(), never});
  EXPECT_THROW(failing.transform({Message::user("x")}), std::runtime_error);
  EXPECT_TRUE(never->seen.empty());

  // FAIL() is reached only if the call returns, so a missing exception is reported and does not
  // pass silently.
  try {
    DefersToBase().transform({});
    FAIL();
  } catch (const qorv_core::NotImplementedError& e) {
    EXPECT_EQ(e.message(), "");
  }
  // Must exist before the log call to catch its record, which is then looked up under the bare
  // class name, without the namespace.
  qorv_core::LogCapture capture;
  a->log_something();
  EXPECT_EQ(capture.texts("Appender", qorv_core::LogLevel::INFO),
            std::vector<std::string>{"hello"});
}

TEST(FilterEmptyInputTransformer, DropsBlankTexts) {
  // One attachment is shared by two messages. The filter judges texts, so it has to survive in
  // both, even where it is the only content.
  auto image =
      std::make_shared<const schema::attachment::Attachment>("", "empty.png", "image/png", "png");
  // The system message loses its two-space text and keeps two of three contents. The user text
  // starts with the ideographic space U+3000 and ends with the control character 0x1C, but the x
  // between them makes it non-blank.
  const std::vector<Message> messages = {
      Message::system({std::string("  "), AttachmentPtr(image), std::string(" hi ")},
                      Json{{"k", 1}}),
      Message::assistant({AttachmentPtr(image)}),
      Message::user({std::string("\xE3\x80\x80x\x1c")}),
  };
  const auto out = FilterEmptyInputTransformer().transform(messages);
  ASSERT_EQ(out.size(), 3u);
  ASSERT_EQ(out[0].contents.size(), 2u);
  EXPECT_EQ(std::get<AttachmentPtr>(out[0].contents[0]).get(), image.get());
  // Blankness decides whether a text stays; a text that stays is not trimmed.
  EXPECT_EQ(std::get<std::string>(out[0].contents[1]), " hi ");
  EXPECT_EQ(out[0].role, MessageRole::SYSTEM);
  EXPECT_EQ(out[0].metadata, (Json{{"k", 1}}));
  EXPECT_EQ(out[1].role, MessageRole::ASSISTANT);
  EXPECT_EQ(out[1].contents.size(), 1u);
  EXPECT_EQ(std::get<std::string>(out[2].contents[0]), "\xE3\x80\x80x\x1c");
  EXPECT_EQ(messages[0].contents.size(), 3u);  // the given messages keep their blanks
  // An empty list is fine, whereas a message without contents is an error, as the next test shows.
  EXPECT_TRUE(FilterEmptyInputTransformer().transform({}).empty());
}

TEST(FilterEmptyInputTransformer, RefusesAMessageLeftEmpty) {
  // Three ways to have nothing left: several blank texts, no contents from the start, and a text
  // of rarer whitespace, which ends in UTF-8 with U+0085, U+00A0, U+2003, U+2028 and U+3000.
  for (const std::vector<MessageContent>& contents : std::vector<std::vector<MessageContent>>{
           {std::string(""), std::string(" "), std::string("\n")},
           {},
           {std::string("\t\x0b\x0c\r\x1d\xC2\x85\xC2\xA0\xE2\x80\x83\xE2\x80\xA8\xE3\x80\x80")}}) {
    Message blank;
    blank.contents = contents;
    // The last message would be refused too, but the error has to show `blank`, the first one at
    // fault.
    const std::vector<Message> messages = {Message::user("fine"), blank, Message::user("")};
    const std::string error =
        error_of<qorv_core::ValueError>([&] { FilterEmptyInputTransformer().transform(messages); });
    EXPECT_EQ(error,
              "Message must have at least one non-empty content. Invalid message: " + blank.str());
  }
}

TEST(InputTransformerConfig, FromConfigAndBuild) {
  for (const InputTransformer& form :
       {InputTransformer("identity"), InputTransformer(schema::InputTransformerType::IDENTITY),
        InputTransformer(Json{{"type", "identity"}})}) {
    const auto config = InputTransformerConfig::from_config(form);
    EXPECT_EQ(config.type, schema::InputTransformerType::IDENTITY);
    EXPECT_TRUE(config.kwargs.empty());
  }
  const Json mapping = {{"type", "filter_empty"}, {"strict", true}, {"level", 2}};
  // `type` picks the transformer and the remaining keys become kwargs, while the caller's mapping
  // keeps its `type` key.
  const auto config = InputTransformerConfig::from_config(mapping);
  EXPECT_EQ(config.type, schema::InputTransformerType::FILTER_EMPTY);
  EXPECT_EQ(config.kwargs.to_json(), (Json{{"strict", true}, {"level", 2}}));
  EXPECT_TRUE(mapping.contains("type"));
  // Unknown arguments get through from_config and are refused only by build, which names 'strict',
  // the first one written in the mapping.
  EXPECT_EQ(error_of<qorv_core::TypeError>([&] { config.build(); }),
            "FilterEmptyInputTransformer.__init__() got an unexpected keyword argument 'strict'");
  EXPECT_THROW(InputTransformerConfig::from_config(Json{{"type", "identity"}, {"x", 1}}).build(),
               qorv_core::TypeError);

  EXPECT_EQ(
      error_of<qorv_core::ValueError>([] { InputTransformerConfig::from_config(Json::object()); }),
      "Missing the 'type' key in the input transformer configuration.");
  // The type must match exactly: a hyphen for the underscore or the upper-case enumerator name is
  // refused.
  for (const char* bad : {"", "filter-empty", "IDENTITY"})
    EXPECT_THROW(InputTransformerConfig::from_config(bad), qorv_core::ValueError) << bad;

  const auto record = InputTransformerConfig::filter_empty();
  EXPECT_EQ(InputTransformerConfig::from_config(record).type,
            schema::InputTransformerType::FILTER_EMPTY);
  // A config can be built repeatedly, and each build gives a separate object.
  auto first = record.build();
  auto second = record.build();
  EXPECT_NE(first.get(), second.get());
  EXPECT_TRUE(std::dynamic_pointer_cast<FilterEmptyInputTransformer>(first));

  auto chain = InputTransformerChain::from_configs(
      {InputTransformerConfig::identity(), InputTransformerConfig::filter_empty()});
  EXPECT_EQ(chain.transformers.size(), 2u);
  EXPECT_THROW(chain.transform({Message::user(" ")}), qorv_core::ValueError);
  std::vector<Message> input = {Message::user("x")};
  const Message* buffer = input.data();
  EXPECT_EQ(InputTransformerChain::from_configs({}).transform(std::move(input)).data(), buffer);

  EXPECT_TRUE(
      std::dynamic_pointer_cast<IdentityInputTransformer>(build_input_transformer("identity")));
  const std::string invalid =
      error_of<qorv_core::ValueError>([] { build_input_transformer("upper"); });
  // rfind with position 0 tests for a prefix. The options are searched for one by one, so their
  // order in the message is left open.
  EXPECT_EQ(invalid.rfind("Invalid input transformer type: 'upper'. Valid options: {", 0), 0u)
      << invalid;
  EXPECT_NE(invalid.find("<InputTransformerType.FILTER_EMPTY: 'filter_empty'>"), std::string::npos);
  EXPECT_NE(invalid.find("<InputTransformerType.IDENTITY: 'identity'>"), std::string::npos);
  EXPECT_THROW(build_input_transformer("identity", Kwargs{{"x", 1}}), qorv_core::TypeError);
}

// Moves pass the held form on and cannot throw, so lists of forms move rather than copy; what
// is left reads as null Json, never as a moved-from record or mapping.
TEST(InputTransformerConfig, MovedFromFormsReadAsNull) {
  static_assert(std::is_nothrow_move_constructible_v<InputTransformer>);
  static_assert(std::is_nothrow_move_assignable_v<InputTransformer>);
  for (const InputTransformer& form :
       {InputTransformer("filter_empty"), InputTransformer(Kwargs{{"type", "filter_empty"}}),
        InputTransformer(InputTransformerConfig::filter_empty())}) {
    // The list's elements are const, so a copy is taken first. It is then moved once by
    // construction and once by assignment, which leaves two moved-from forms to inspect.
    InputTransformer source = form;
    InputTransformer moved = std::move(source);
    InputTransformer assigned("identity");
    assigned = std::move(moved);
    EXPECT_EQ(InputTransformerConfig::from_config(assigned).type,
              schema::InputTransformerType::FILTER_EMPTY);
    for (const InputTransformer* left : {&source, &moved}) {  // NOLINT(bugprone-use-after-move)
      const auto* json = std::get_if<Json>(&left->value());
      ASSERT_NE(json, nullptr);
      EXPECT_TRUE(json->is_null());
    }
  }
}

}  // namespace
}  // namespace qorv_inference::input_transformer
