/*
 * Checks an attachment store and converts it to and from JSON and printable text. Reading fills a
 * local record, runs validate() on it and only then moves it into the target, so a rejected
 * mapping leaves the target unchanged. Writing and printing do not validate.
 */
#include "qorv_inference/schema/attachment_store.hpp"

#include "qorv_core/exceptions.hpp"
#include "qorv_core/kwargs.hpp"  // completes Value for the get_value_repr overloads
#include "qorv_core/py_repr.hpp"
#include "qorv_core/value_repr.hpp"

namespace qorv_inference::schema {

void AttachmentStore::validate() const {
  if (!metadata.is_object()) {
    throw qorv_core::ValueError(
        "AttachmentStore.metadata: Input should be a valid dictionary, got " +
        qorv_core::py_repr(metadata));
  }
}

std::string AttachmentStore::repr() const {
  return "AttachmentStore(id=" + qorv_core::py_repr(id) +
         ", provider=" + qorv_core::py_repr(provider) +
         ", metadata=" + qorv_core::py_repr(qorv_core::get_value_repr(metadata)) + ")";
}

void to_json(qorv_core::Json& j, const AttachmentStore& v) {
  j = qorv_core::Json::object();
  j["id"] = v.id;
  j["provider"] = v.provider;
  j["metadata"] = v.metadata;
}

void from_json(const qorv_core::Json& j, AttachmentStore& v) {
  if (!j.is_object()) {
    throw qorv_core::TypeError("AttachmentStore must be built from a mapping, got " +
                               qorv_core::py_repr(j));
  }
  AttachmentStore out;
  // This loop proves that both keys are present and hold strings, which the const lookups and get
  // calls after it count on.
  for (const char* name : {"id", "provider"}) {
    auto it = j.find(name);
    if (it == j.end()) {
      throw qorv_core::ValueError(std::string("AttachmentStore.") + name + ": Field required");
    }
    if (!it->is_string()) {
      throw qorv_core::ValueError(std::string("AttachmentStore.") + name +
                                  ": Input should be a valid string, got " +
                                  qorv_core::py_repr(*it));
    }
  }
  out.id = j["id"].get<std::string>();
  out.provider = j["provider"].get<std::string>();
  // A missing key keeps the default empty mapping. An explicit null is copied as it is and then
  // refused by validate(), since null is not an object.
  if (auto it = j.find("metadata"); it != j.end()) out.metadata = *it;
  out.validate();
  v = std::move(out);
}

std::ostream& operator<<(std::ostream& os, const AttachmentStore& v) {
  return os << v.repr();
}

}  // namespace qorv_inference::schema
