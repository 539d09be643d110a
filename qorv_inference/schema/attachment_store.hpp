// AttachmentStore: a data store held at a provider (files the provider can search).
#pragma once

#include <ostream>
#include <string>

#include "qorv_core/json.hpp"

namespace qorv_inference::schema {

// Defines an attachment store schema.
struct AttachmentStore {
  // The ID of the attachment store.
  std::string id;
  // The provider that stores and manages the attachment store.
  std::string provider;
  // The metadata of the attachment store.
  qorv_core::Json metadata = qorv_core::empty_json_object();

  void validate() const;
  std::string repr() const;
  std::string str() const { return repr(); }
};

void to_json(qorv_core::Json& j, const AttachmentStore& v);
void from_json(const qorv_core::Json& j, AttachmentStore& v);
std::ostream& operator<<(std::ostream& os, const AttachmentStore& v);

}  // namespace qorv_inference::schema
