/*
 * Checks the optional text that travels with an attachment to describe it to the model. A
 * configuration chooses the fields, the template and whether the text goes before or after the
 * attachment, and the tests compare the resulting sequence of items. They also separate the
 * defaults of the configuring call from those of the configuration type, and require a rejected
 * call to change nothing.
 */
#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/schema/attachment/uploaded_attachment.hpp"

namespace qorv_inference::schema::attachment {
namespace {

using qorv_core::Json;

// Each item: "@" for the attachment itself, otherwise the text.
std::vector<std::string> layout(const std::shared_ptr<const Attachment>& a) {
  std::vector<std::string> out;
  for (const auto& item : Attachment::to_context_contents(a)) {
    if (const auto* p = std::get_if<std::shared_ptr<const Attachment>>(&item)) {
      // The item must point to the very attachment passed in, not to a copy.
      EXPECT_EQ(p->get(), a.get());
      out.push_back("@");
    } else {
      out.push_back(std::get<std::string>(item));
    }
  }
  return out;
}

// Has no URL and two metadata keys, so the table can show an absent field being dropped and
// metadata being filtered.
std::shared_ptr<Attachment> sample() {
  auto a = std::make_shared<Attachment>("abc", "notes.txt", "text/plain", "txt");
  a->metadata = Json{{"source", "web"}, {"pages", 2}};
  return a;
}

using Strings = std::vector<std::string>;

TEST(AttachmentContext, ConfigurationsAndPlacement) {
  struct Case {
    std::string label;
    std::optional<Attachment::ContextOptions> options;  // none: never configured
    Strings want;
  };
  // Text is added only when at least one field is selected. An empty template still adds an item,
  // an empty string. In the last row, `metadata_keys` keeps "pages" and drops "source", and
  // listing metadata twice has no further effect.
  const std::vector<Case> cases = {
      {"never configured", std::nullopt, {"@"}},
      {"no arguments", Attachment::ContextOptions{}, {"@"}},
      {"empty field list", Attachment::ContextOptions{.fields = Strings{}}, {"@"}},
      {"filename and absent url",
       Attachment::ContextOptions{.fields = Strings{"filename", "url"}},
       {"@", "Attachment context:\n{\"filename\": \"notes.txt\"}"}},
      {"before",
       Attachment::ContextOptions{.placement = "before", .fields = Strings{"mime_type"}},
       {"Attachment context:\n{\"mime_type\": \"text/plain\"}", "@"}},
      {"empty template",
       Attachment::ContextOptions{.fields = Strings{"filename"}, .template_ = ""},
       {"@", ""}},
      {"empty template before",
       Attachment::ContextOptions{
           .placement = ContextPlacement::BEFORE, .fields = Strings{"filename"}, .template_ = ""},
       {"", "@"}},
      {"metadata keys and a field listed twice",
       Attachment::ContextOptions{.fields = Strings{"metadata", "filename", "metadata"},
                                  .metadata_keys = Strings{"pages"},
                                  .template_ = "{filename}: {metadata_json}"},
       {"@", "notes.txt: {\"pages\": 2}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new attachment per row, so no configuration carries over.
    auto a = sample();
    if (c.options) {
      Attachment& self = a->configure_context(*c.options);
      EXPECT_EQ(&self, a.get());
    }
    EXPECT_EQ(layout(a), c.want);
  }
}

TEST(AttachmentContext, DefaultsOfTheConfiguration) {
  auto a = sample();
  a->configure_context();
  ASSERT_TRUE(a->context_config);
  EXPECT_TRUE(a->context_config->fields.empty());
  EXPECT_EQ(a->context_config->template_, "");
  EXPECT_EQ(a->context_config->context_placement, ContextPlacement::AFTER);
  // An empty field list differs from none at all: it brings in the default template, whereas the
  // call without arguments leaves the template empty.
  a->configure_context({.fields = Strings{}});
  EXPECT_EQ(a->context_config->template_, _DEFAULT_CONTEXT_TEMPLATE);

  const AttachmentContextConfig plain;
  // The type's own default selects metadata, unlike the configuring call, and an empty JSON object
  // yields these same defaults.
  EXPECT_EQ(plain.fields, std::vector<ContextField>{ContextField::METADATA});
  EXPECT_EQ(plain.context_placement, ContextPlacement::AFTER);
  EXPECT_FALSE(plain.metadata_keys);
  const auto from_map = Json::object().get<AttachmentContextConfig>();
  EXPECT_EQ(from_map, plain);
}

TEST(AttachmentContext, BadArgumentsLeaveTheEarlierConfiguration) {
  auto a = sample();
  a->configure_context({.fields = Strings{"filename"}});
  const auto before = a->context_config;
  // Placement names are case-sensitive and "size" is no known field. Both must be refused before
  // the stored configuration is touched.
  for (const auto& bad : {Attachment::ContextOptions{.placement = "BEFORE"},
                          Attachment::ContextOptions{.fields = Strings{"size"}}}) {
    EXPECT_THROW(a->configure_context(bad), qorv_core::ValueError);
    EXPECT_EQ(a->context_config, before);
  }
  // A second configuration replaces the first.
  a->configure_context({.placement = "before", .fields = Strings{"url"}});
  EXPECT_EQ(a->context_config->fields, std::vector<ContextField>{ContextField::URL});
  EXPECT_THROW(Json::parse(R"({"fields": ["size"]})").get<AttachmentContextConfig>(),
               qorv_core::ValueError);
}

TEST(AttachmentContext, EmptyTextFieldsAreLeftOutButEmptyMetadataStays) {
  // Built from an id and a provider only, so the file name and type are empty and drop out of the
  // JSON, while the empty metadata mapping remains as {}.
  auto up = std::make_shared<UploadedAttachment>("file-1", "openai");
  up->configure_context({.fields = Strings{"filename", "mime_type", "metadata"}});
  EXPECT_EQ(up->_format_context(), "Attachment context:\n{\"metadata\": {}}");
  EXPECT_EQ(layout(up), (Strings{"@", "Attachment context:\n{\"metadata\": {}}"}));
}

}  // namespace
}  // namespace qorv_inference::schema::attachment
