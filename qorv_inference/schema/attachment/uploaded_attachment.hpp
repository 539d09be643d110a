// UploadedAttachment: a file held in a provider's file store, known by its id; no content.
//
//   qorv_inference::schema::attachment::UploadedAttachment file("file-abc123", "openai");
//   std::string shown = file.repr();
//   // "UploadedAttachment(id='file-abc123', provider='openai', url=None, metadata='{}')"
#pragma once

#include <string>

#include "qorv_inference/schema/attachment/attachment.hpp"

namespace qorv_inference::schema::attachment {

// Defines an uploaded file attachment schema.
class UploadedAttachment : public Attachment {
 public:
  // The identifier of the uploaded file.
  std::string id;
  // The provider that stores and manages the uploaded file.
  std::string provider;

  UploadedAttachment(std::string id, std::string provider);
  // From a mapping; "id" and "provider" required, the content fields optional.
  explicit UploadedAttachment(const qorv_core::Json& fields);

  AttachmentKind kind() const override { return AttachmentKind::UPLOADED; }
  std::string repr() const override;
  // Content fields (data, filename, mime_type, extension) are left out.
  qorv_core::Json to_json() const override;
};

inline void to_json(qorv_core::Json& j, const UploadedAttachment& a) {
  j = a.to_json();
}

}  // namespace qorv_inference::schema::attachment
