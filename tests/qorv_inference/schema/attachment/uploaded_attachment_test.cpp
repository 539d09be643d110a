/*
 * Checks the record for an attachment that is known by an id and a provider. It can be built from
 * a mapping or from those two values. Content fields such as the filename are held on the record
 * but must stay out of its text form and its JSON, so the tests build a record and compare fields,
 * repr and to_json().
 */
#include "qorv_inference/schema/attachment/uploaded_attachment.hpp"

#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"

namespace qorv_inference::schema::attachment {
namespace {

using qorv_core::Json;

TEST(UploadedAttachment, IdAndProviderAlone) {
  const UploadedAttachment a(Json{{"id", "file-1"}, {"provider", "openai"}});
  EXPECT_EQ(a.kind(), AttachmentKind::UPLOADED);
  EXPECT_TRUE(a.data.empty() && a.filename.empty() && a.mime_type.empty() && a.extension.empty());
  EXPECT_FALSE(a.url);
  EXPECT_EQ(a.metadata, Json::object());
  EXPECT_FALSE(a.context_config);
  EXPECT_EQ(a.repr(),
            "UploadedAttachment(id='file-1', provider='openai', url=None, metadata='{}')");
  EXPECT_EQ(a.str(), a.repr());
  // No content: the inherited encoders refuse.
  EXPECT_THROW((void)a.to_base64(), qorv_core::ValueError);
  try {
    (void)a.to_data_url();
  } catch (const qorv_core::ValueError& e) {
    EXPECT_EQ(e.message(), "Attachment mime type is empty.");
  }
}

TEST(UploadedAttachment, ContentFieldsAreHeldButNeitherShownNorSerialised) {
  // The apostrophe in the id makes repr switch to double quotes, and the query on the URL shows
  // that repr cuts it off.
  const Json in = Json::parse(R"({"id": "it's", "provider": "google", "filename": "secret.pdf",
    "mime_type": "application/pdf", "extension": "pdf", "url": "https://files.example/1?token=t0k",
    "provider_config": {"google": {"a": 1}}})");
  const UploadedAttachment a(in);
  EXPECT_EQ(a.filename, "secret.pdf");
  const Json out = a.to_json();
  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  // Order counts here. The keys metadata and context_config are written although the input lacked
  // them.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "provider", "url", "metadata", "provider_config",
                                            "context_config"}));
  EXPECT_EQ(a.repr(),
            "UploadedAttachment(id=\"it's\", provider='google', url='https://files.example/1', "
            "metadata='{}')");
  EXPECT_EQ(a.repr().find("secret.pdf"), std::string::npos);
  EXPECT_EQ(UploadedAttachment(out).to_json(), out);
}

TEST(UploadedAttachment, ValidationErrors) {
  // An explicit null for metadata is refused, while an absent key gives an empty object.
  for (const char* bad :
       {R"({"provider": "openai"})", R"({"id": "x"})", R"({"id": 1, "provider": "openai"})",
        R"({"id": "x", "provider": "openai", "metadata": null})"}) {
    EXPECT_THROW(UploadedAttachment{Json::parse(bad)}, qorv_core::ValueError) << bad;
  }
  UploadedAttachment a("x", "openai");
  UploadedAttachment b("y", "openai");
  // A default mapping shared between records would make this write show up in b.
  a.metadata["k"] = 1;
  EXPECT_TRUE(b.metadata.empty());
}

}  // namespace
}  // namespace qorv_inference::schema::attachment
