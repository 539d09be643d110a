// BaseEMInvoker's input preparation: capability checks, fusion blueprint, truncation by
// characters and the base parse hooks.
#include "qorv_inference/em_invoker/em_invoker.hpp"

#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_inference/schema/attachment/url_attachment.hpp"
#include "tests/qorv_inference/em_invoker/test_em_invoker.hpp"

namespace em_invoker_input_test {

using namespace em_invoker_testing;
using qorv_inference::em_invoker::FusionBlueprint;
using qorv_inference::em_invoker::FusionEntry;
using qorv_inference::schema::AttachmentPtr;
using qorv_inference::schema::AttachmentType;
using qorv_inference::schema::EMContentPart;
using qorv_inference::schema::VectorFuserType;
using qorv_inference::schema::attachment::Attachment;
using qorv_inference::schema::attachment::URLAttachment;

// The MIME type comes first because it decides how the attachment is classified; the data and the
// extension are fillers that these tests do not examine.
AttachmentPtr inline_attachment(std::string mime, std::string name = "file.bin") {
  return std::make_shared<const Attachment>("data", std::move(name), std::move(mime), "bin");
}

// Only ValueError is turned into text; another exception type escapes and fails the test. The
// marker string stands for a call that threw nothing.
std::string value_error(const std::function<void()>& run_it) {
  try {
    run_it();
  } catch (const qorv_core::ValueError& e) {
    return e.what();
  }
  return "<no ValueError>";
}

TEST(BaseEMInvokerInput, CapabilityChecksInTheirOrder) {
  const AttachmentPtr png = inline_attachment("image/png", "cat.png");
  const AttachmentPtr pdf = inline_attachment("application/pdf", "doc.pdf");
  // No fuser, no supported attachments and no mixing: the most restrictive setup, against which
  // the first two checks are made.
  TestEMInvoker text_only(options_for());
  // Attachments are reported before the mixed modalities.
  std::vector<EMContent> both = {png, std::vector<EMContentPart>{"a", png}};
  // The image occurs twice in the input but is listed once. The stand-alone one is what triggers
  // this check.
  EXPECT_EQ(value_error([&] { text_only._validate_content(both); }),
            "The 'TestEMInvoker' does not support attachments: [" + png->repr() + "].");
  std::vector<EMContent> tuple = {std::vector<EMContentPart>{"a", png}};
  // With the tuple alone, the image inside it does not set off the attachment check, and the input
  // is stopped for mixing text and image instead.
  EXPECT_EQ(value_error([&] { text_only._validate_content(tuple); }),
            "The 'TestEMInvoker' does not support mixed modalities. Please provide a vector fuser "
            "to embed mixed modality contents.");
  // With a fuser the tuple passes, and its image member meets the type check.
  auto with_fuser = options_for();
  with_fuser.vector_fuser = VectorFuserType::SUM;
  TestEMInvoker fusing(with_fuser);
  EXPECT_EQ(value_error([&] { fusing._validate_content(tuple); }),
            "Unsupported attachment type: image. Supported types: None.");
  // Supporting some attachments moves the refusal from "does not support attachments" to the type
  // check, where a PDF counts as a document.
  TestEMInvoker images(options_for(), {.supported_attachments = {AttachmentType::IMAGE}});
  std::vector<EMContent> document = {pdf};
  EXPECT_EQ(value_error([&] { images._validate_content(document); }),
            "Unsupported attachment type: document. Supported types: image.");
  TestEMInvoker mixing(options_for(), {.supported_attachments = {AttachmentType::IMAGE},
                                       .mix_modalities = true});
  // A provider that mixes modalities itself needs no fuser, so the tuple refused above is accepted
  // here.
  EXPECT_EQ(value_error([&] { mixing._validate_content(tuple); }), "<no ValueError>");
  // A null pointer has no type to examine, so it must be caught as invalid content; the message
  // shows it as None.
  std::vector<EMContent> null_item = {AttachmentPtr{}};
  EXPECT_EQ(value_error([&] { images._validate_content(null_item); }),
            "Content must be a string or Attachment. Invalid content: None.");
}

TEST(BaseEMInvokerInput, FusionBlueprintNamesEveryFlatPositionOnce) {
  auto options = options_for();
  options.vector_fuser = VectorFuserType::SUM;
  TestEMInvoker invoker(options, {.supported_attachments = {AttachmentType::IMAGE}});
  const AttachmentPtr image0 = inline_attachment("image/png");
  const AttachmentPtr image1 = inline_attachment("image/jpeg");
  // The flat list takes one position for "text0", one for the image, two for the tuple, none for
  // the empty tuple and one for "text2". That makes 5, equal to the number of inputs only by
  // coincidence.
  std::vector<EMContent> input = {"text0", image0, std::vector<EMContentPart>{"text1", image1},
                                  std::vector<EMContentPart>{}, "text2"};
  auto [flat, blueprint] = invoker._prepare_vector_fusion(input);
  ASSERT_EQ(flat.size(), 5U);
  EXPECT_EQ(std::get<std::string>(flat[2]), "text1");
  EXPECT_EQ(std::get<AttachmentPtr>(flat[3]), image1);
  // The blueprint has one entry per input: a plain index for a single item, a list of indices for
  // a tuple. The empty tuple keeps an empty entry; without it "text2", at flat position 4, would
  // move up to the wrong input.
  const FusionBlueprint expected = {FusionEntry(std::size_t{0}), FusionEntry(std::size_t{1}),
                                    FusionEntry(std::vector<std::size_t>{2, 3}),
                                    FusionEntry(std::vector<std::size_t>{}),
                                    FusionEntry(std::size_t{4})};
  EXPECT_EQ(blueprint, expected);

  // Without a fuser the tuples must reach the provider whole, so the input is not flattened and
  // the blueprint stays empty.
  TestEMInvoker no_fuser(options_for(), {.mix_modalities = true});
  auto [kept, empty] = no_fuser._prepare_vector_fusion(input);
  EXPECT_EQ(kept.size(), input.size());
  EXPECT_TRUE(empty.empty());
}

TEST(BaseEMInvokerInput, TruncatesByCharactersOnEitherSide) {
  struct Case {
    Json config;
    std::string text;
    std::string expected;
    // Empty when the text fits and nothing may be logged.
    std::string logged;
  };
  // Five characters in 2 + 2 + 3 + 3 + 4 = 14 bytes of UTF-8. Under a limit of 5 the text must
  // come through whole, which a count of bytes would not allow.
  const std::string five_multibyte = "\xc3\xa9\xc3\xa9\xe2\x82\xac\xe2\x82\xac\xf0\x9f\x98\x80";
  // `truncate_side` names the side that is cut away: "LEFT" drops the beginning, so "abcdefgh"
  // becomes "defgh". A null side behaves like a missing one and keeps the beginning. A text of
  // exactly the limit is left alone.
  const std::vector<Case> cases = {
      {{{"max_length", 5}}, "abcdefgh", "abcde",
       "Truncating 8 characters, keeping the first 5 characters."},
      {{{"max_length", 5}, {"truncate_side", nullptr}}, "abcdefgh", "abcde",
       "Truncating 8 characters, keeping the first 5 characters."},
      {{{"max_length", 5}, {"truncate_side", "LEFT"}}, "abcdefgh", "defgh",
       "Truncating 8 characters, keeping the last 5 characters."},
      {{{"max_length", 5}}, "abcde", "abcde", ""},
      {{{"max_length", 5}}, five_multibyte, five_multibyte, ""},
      {{{"max_length", 2}, {"truncate_side", "LEFT"}}, five_multibyte,
       "\xe2\x82\xac\xf0\x9f\x98\x80", "Truncating 5 characters, keeping the last 2 characters."},
  };
  for (const auto& c : cases) {
    // A fresh capture per case keeps one case's message from being counted in the next.
    qorv_core::LogCapture logs;
    auto options = options_for();
    options.truncation_config = c.config;
    TestEMInvoker invoker(options);
    EXPECT_EQ(invoker._truncate_string(c.text), c.expected) << c.config.dump();
    const auto infos = logs.texts("TestEMInvoker", qorv_core::LogLevel::INFO);
    if (c.logged.empty()) {
      EXPECT_TRUE(infos.empty());
    } else {
      // The first number in the message is the length of the whole text, not of the part removed:
      // 8 characters with 5 kept means that 3 are dropped.
      EXPECT_EQ(infos, (std::vector<std::string>{c.logged}));
    }
  }
}

TEST(BaseEMInvokerInput, TruncationReachesTupleTextsButNotAttachments) {
  auto options = options_for();
  options.truncation_config = Json{{"max_length", 3}};
  TestEMInvoker invoker(options, {.supported_attachments = {AttachmentType::IMAGE},
                                  .mix_modalities = true});
  const AttachmentPtr image = inline_attachment("image/png");
  // Text occurs both on its own and inside a tuple, and so does the image, so each kind is tested
  // in both places.
  std::vector<EMContent> input = {"abcdef", std::vector<EMContentPart>{"uvwxyz", image}, image};
  const auto out = invoker._truncate_input(input);
  EXPECT_EQ(std::get<std::string>(out[0]), "abc");
  const auto& members = std::get<std::vector<EMContentPart>>(out[1]);
  EXPECT_EQ(std::get<std::string>(members[0]), "uvw");
  // Shared pointers compare by address, so this proves that the very same attachment came back,
  // still in its place after the text.
  EXPECT_EQ(std::get<AttachmentPtr>(members[1]), image);
  EXPECT_EQ(std::get<AttachmentPtr>(out[2]), image);
  // Through the pipeline, the provider receives the cut text.
  run(invoker.invoke(EMContent("abcdef")));
  EXPECT_EQ(std::get<std::string>(invoker.received[0][0]), "abc");
}

TEST(BaseEMInvokerInput, BaseParseHooksRefuseEachKind) {
  // The test provider leaves the parse hooks as they are, so each refusal below comes from the
  // base class.
  TestEMInvoker invoker(options_for());
  // Held through the general attachment pointer, so the hook has to be chosen by the object's
  // runtime type for the URL message to appear.
  const AttachmentPtr url = std::make_shared<const URLAttachment>(
      Json{{"url", "https://example.com/cat.png"}, {"mime_type", "image/png"}});
  EXPECT_EQ(value_error([&] { invoker._parse_content(EMContentPart(url)); }),
            "`URLAttachment` is not supported.");
  EXPECT_EQ(value_error([&] { invoker._parse_content(EMContentPart(inline_attachment("image/png"))); }),
            "`Attachment` is not supported.");
  EXPECT_EQ(value_error([&] { invoker._parse_content(EMContentPart(std::string("t"))); }),
            "Text is not supported.");
}

TEST(BaseEMInvokerInput, InputErrorsOpenNoSpanAndMakeNoCall) {
  TestEMInvoker invoker(options_for());
  const auto error = failure_of(invoker.invoke(EMContent(inline_attachment("image/png"))));
  // The caller gets the ValueError itself and not an invoker error wrapped around it.
  EXPECT_THROW(std::rethrow_exception(error), qorv_core::ValueError);
  // The refusal comes before the provider is reached, so its call counter has not moved.
  EXPECT_EQ(invoker.calls, 0);
}

}  // namespace em_invoker_input_test
