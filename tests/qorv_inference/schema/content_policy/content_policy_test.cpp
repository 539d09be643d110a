#include "qorv_inference/schema/content_policy/content_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "qorv_core/logging.hpp"
#include "qorv_inference/schema/attachment/uploaded_attachment.hpp"
#include "qorv_inference/schema/attachment/url_attachment.hpp"
#include "qorv_inference/schema/type_alias.hpp"
#include "tests/qorv_inference/schema/content_policy/media_fixtures.hpp"
#include "tests/testing/error_of.hpp"

namespace qorv_inference::schema::content_policy {
// Not content_policy_test, the namespace of the shared media fixtures.
namespace content_policy_tests {

using namespace content_policy_test;
using attachment::UploadedAttachment;
using attachment::URLAttachment;
using qorv_core::Json;
using qorv_core::LogLevel;

constexpr const char* LOGGER = "qorv_inference.schema.content_policy.content_policy";

// A composite item: a text, an attachment, or a tuple of them.
struct Part;
using Composite = std::vector<Part>;
struct Part : std::variant<std::string, AttachmentPtr, Composite> {
  using variant::variant;
};

// Something no modality claims.
struct ToolCallLike {
  std::string name;
};
using Content = std::variant<std::string, AttachmentPtr, ToolCallLike>;

using qorv_testing::error_of;

std::shared_ptr<const URLAttachment> url_attachment(const std::string& mime_type) {
  return std::make_shared<const URLAttachment>(
      Json{{"url", "https://example.com/a.png"}, {"mime_type", mime_type}, {"filename", "a.png"}});
}

TEST(ContentPolicy, FromMappingIgnoresOtherKeys) {
  ContentPolicy policy(Json{{"text", {{{"max_size", 100}, {"truncate_side", "LEFT"}}}},
                            {"video", {{{"max_size", 1}}}}});
  ASSERT_TRUE(policy.text);
  EXPECT_EQ(policy.text->size(), 1u);
  EXPECT_FALSE(policy.image);
  EXPECT_FALSE(policy.audio);
  EXPECT_EQ(policy.to_json()["text"][0]["truncate_side"], "LEFT");
  EXPECT_THROW(ContentPolicy(Json{{"image", {{{"max_size", 10}}}}}), qorv_core::ValueError);
  EXPECT_THROW(ContentPolicy(Json{{"text", "max_size"}}), qorv_core::ValueError);
  EXPECT_EQ(Json(ContentPolicy(policy.to_json())), policy.to_json());
}

TEST(ContentPolicy, RaisingConstraintsSeeTheIncomingItem) {
  struct Case {
    Json text;
    std::string input;
    std::string expected;  // or the error message
    bool raises;
  };
  const std::vector<Case> cases = {
      {Json::array({{{"max_size", 5}}, {{"max_size", 10}, {"on_violation", "raise"}}}),
       std::string(11, 'a'),
       "Content violates TextConstraint constraint: max_size=10 (chars), actual size=11.", true},
      {Json::array({{{"max_size", 5}}, {{"min_size", 10}, {"on_violation", "raise"}}}),
       std::string(12, 'a'), std::string(5, 'a'), false},
  };
  for (const auto& c : cases) {
    ContentPolicy policy(Json{{"text", c.text}});
    if (c.raises) {
      EXPECT_EQ(error_of([&] { policy.enforce(c.input); }), c.expected);
    } else {
      EXPECT_EQ(policy.enforce(c.input), c.expected);
    }
  }
  std::string text;
  for (int i = 0; i < 200; ++i) text += static_cast<char>('!' + i % 90);
  ContentPolicy chained({{TextConstraint({.max_size = 100, .truncate_side = TruncateSide::LEFT}),
                          TextConstraint({.max_size = 50})}});
  EXPECT_EQ(chained.enforce(text), text.substr(100, 50));
}

TEST(ContentPolicy, DispatchesByKind) {
  qorv_core::LogCapture capture;
  ContentPolicy policy(
      Json{{"text", {{{"max_size", 3}}}},
           {"image", {{{"max_size", 8}, {"unit", "pixels"}, {"on_violation", "raise"}}}}});
  const auto small = png_attachment(4, 4);
  const auto large = png_attachment(16, 16);
  EXPECT_EQ(policy.enforce(small).get(), small.get());
  EXPECT_THROW(policy.enforce(large), qorv_core::ValueError);

  // MIME prefixes are case-sensitive; other types are not constrained.
  for (const char* mime_type : {"IMAGE/PNG", "video/mp4", "application/pdf"}) {
    const auto other = make_attachment(as_bytes(large->data), "f", mime_type, "png");
    EXPECT_EQ(policy.enforce(other).get(), other.get()) << mime_type;
  }
  const auto url = url_attachment("image/png");
  EXPECT_EQ(policy.enforce(AttachmentPtr(url)).get(), url.get());
  const auto uploaded = std::make_shared<const UploadedAttachment>("file-1", "openai");
  EXPECT_EQ(policy.enforce(AttachmentPtr(uploaded)).get(), uploaded.get());
  EXPECT_EQ(
      capture.texts(LOGGER, LogLevel::DEBUG),
      (std::vector<std::string>{"Skipping constraint enforcement for URLAttachment 'a.png'.",
                                "Skipping constraint enforcement for UploadedAttachment ''."}));

  const Content call = ToolCallLike{"lookup"};
  EXPECT_EQ(std::get<ToolCallLike>(policy.enforce(call)).name, "lookup");
  EXPECT_EQ(std::get<std::string>(policy.enforce(Content{std::string("abcdef")})), "abc");
  const Json list = Json::array({"abcdef"});  // a list is not a composite item
  EXPECT_EQ(policy.enforce(list), list);
}

TEST(ContentPolicy, CompositeItems) {
  qorv_core::LogCapture capture;
  ContentPolicy policy(
      Json{{"text", {{{"max_size", 3}}}}, {"image", {{{"max_size", 8}, {"unit", "pixels"}}}}});
  const auto image = png_attachment(16, 16);
  const auto url = url_attachment("image/png");
  const Composite item = {Part{std::string("abcdef")}, Part{AttachmentPtr(image)},
                          Part{AttachmentPtr(url)},
                          Part{Composite{Part{std::string("xyzw")}, Part{Composite{}}}}};
  const Composite out = policy.enforce(item);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(std::get<std::string>(out[0]), "abc");
  EXPECT_NE(std::get<AttachmentPtr>(out[1]).get(), image.get());
  EXPECT_EQ(std::get<AttachmentPtr>(out[2]).get(), url.get());
  const auto& nested = std::get<Composite>(out[3]);
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_EQ(std::get<std::string>(nested[0]), "xyz");
  EXPECT_TRUE(std::get<Composite>(nested[1]).empty());
  EXPECT_EQ(capture.texts(LOGGER, LogLevel::DEBUG).size(), 1u);
  EXPECT_EQ(std::get<std::string>(item[0]), "abcdef");  // the caller's item is untouched

  ContentPolicy raising(Json{{"text", {{{"max_size", 3}, {"on_violation", "raise"}}}}});
  EXPECT_THROW(raising.enforce(Composite{Part{std::string("ok")}, Part{std::string("too long")}}),
               qorv_core::ValueError);

  const ContentPolicy empty;
  const Composite same = empty.enforce(item);
  EXPECT_EQ(std::get<AttachmentPtr>(same[1]).get(), image.get());
  EXPECT_EQ(empty.enforce(std::string("anything")), "anything");
}

TEST(ContentPolicy, MessageContentsAndEmbeddingInputs) {
  ContentPolicy policy(
      Json{{"text", {{{"max_size", 2}}}}, {"audio", {{{"max_size", 1}, {"unit", "seconds"}}}}});
  const auto clip = audio_attachment(tone(2'500), "wav", "audio/wav", "wav");
  const std::vector<MessageContent> contents = {std::string("hello"), AttachmentPtr(clip),
                                                ToolCall{.id = "c", .name = "f"},
                                                Thinking{.thinking = "long thoughts"}};
  std::vector<MessageContent> out;
  for (const auto& c : contents) out.push_back(policy.enforce(c));
  EXPECT_EQ(std::get<std::string>(out[0]), "he");
  const auto cut = std::get<AttachmentPtr>(out[1]);
  EXPECT_NE(cut.get(), clip.get());
  EXPECT_EQ(qorv_support::media::decode_audio(as_bytes(cut->data), "wav").duration_ms(), 1'000);
  EXPECT_EQ(std::get<ToolCall>(out[2]).id, "c");
  EXPECT_EQ(std::get<Thinking>(out[3]).thinking, "long thoughts");

  const EMContent composite = std::vector<EMContentPart>{std::string("abc"), AttachmentPtr(clip)};
  const auto parts = std::get<std::vector<EMContentPart>>(policy.enforce(composite));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(std::get<std::string>(parts[0]), "ab");
  EXPECT_NE(std::get<AttachmentPtr>(parts[1]).get(), clip.get());
}

}  // namespace content_policy_tests
}  // namespace qorv_inference::schema::content_policy
