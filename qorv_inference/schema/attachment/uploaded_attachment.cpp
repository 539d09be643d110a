/*
 * Builds, prints and serialises the record of a file that a provider already stores. The mapping
 * constructor checks the two identifying fields itself, then leaves the rest to the shared
 * read_common_fields and validate, in that order. The two-string constructor stores its arguments
 * without these checks.
 */
#include "qorv_inference/schema/attachment/uploaded_attachment.hpp"

#include "qorv_core/exceptions.hpp"
#include "qorv_core/kwargs.hpp"  // completes Value for the get_value_repr overloads
#include "qorv_core/py_repr.hpp"
#include "qorv_core/value_repr.hpp"

namespace qorv_inference::schema::attachment {
namespace {

// An absent field and one of the wrong type get different messages, both as ValueError. An empty
// string is accepted here.
std::string required_text(const qorv_core::Json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end()) {
    throw qorv_core::ValueError(std::string("UploadedAttachment.") + name + ": Field required");
  }
  if (!it->is_string()) {
    throw qorv_core::ValueError(std::string("UploadedAttachment.") + name +
                                ": Input should be a valid string, got " + qorv_core::py_repr(*it));
  }
  return it->get<std::string>();
}

}  // namespace

UploadedAttachment::UploadedAttachment(std::string id_, std::string provider_)
    : id(std::move(id_)), provider(std::move(provider_)) {}

UploadedAttachment::UploadedAttachment(const qorv_core::Json& fields) {
  if (!fields.is_object()) {
    throw qorv_core::TypeError("UploadedAttachment must be built from a mapping, got " +
                               qorv_core::py_repr(fields));
  }
  // Only an absent metadata entry gets a default; an explicit null is a validation error.
  qorv_core::Json input = fields;
  // The default goes into the local copy, so the caller's mapping stays unchanged.
  if (!input.contains("metadata")) input["metadata"] = qorv_core::Json::object();
  id = required_text(input, "id");
  provider = required_text(input, "provider");
  read_common_fields(input, false);
  validate();
}

// Metadata is first turned into text and then quoted as a string, which is why an empty mapping
// shows as '{}' with quotes.
std::string UploadedAttachment::repr() const {
  return "UploadedAttachment(id=" + qorv_core::py_repr(id) +
         ", provider=" + qorv_core::py_repr(provider) + ", url=" + detail::url_repr(url) +
         ", metadata=" + qorv_core::py_repr(qorv_core::get_value_repr(metadata)) + ")";
}

qorv_core::Json UploadedAttachment::to_json() const {
  qorv_core::Json j = qorv_core::Json::object();
  j["id"] = id;
  j["provider"] = provider;
  write_common_fields(j);
  return j;
}

}  // namespace qorv_inference::schema::attachment
