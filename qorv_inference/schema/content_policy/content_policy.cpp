/*
 * Routes a content item to the constraint list for its modality and converts the whole policy to
 * and from JSON. Text goes straight to the text list, while an attachment is sorted by its kind
 * and then its MIME type. The lists themselves are run by _apply_modality in the header, which
 * checks the raising constraints before it transforms anything.
 */
#include "qorv_inference/schema/content_policy/content_policy.hpp"

#include "qorv_core/kwargs.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/schema/attachment/uploaded_attachment.hpp"
#include "qorv_inference/schema/attachment/url_attachment.hpp"

namespace qorv_inference::schema::content_policy {
namespace {

const qorv_core::Logger& policy_logger() {
  static const qorv_core::Logger logger =
      qorv_core::LoggerManager().get_logger("qorv_inference.schema.content_policy.content_policy");
  return logger;
}

template <typename C>
std::optional<std::vector<C>> read_list(const qorv_core::Json& j, const char* field) {
  auto it = j.find(field);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) {
    detail::throw_field_error("ContentPolicy", field,
                              "Input should be a valid list, got " + qorv_core::py_repr(*it) + ".");
  }
  std::vector<C> out;
  out.reserve(it->size());
  // Each element goes to the constraint's explicit JSON constructor, so one invalid entry raises
  // and no partial list is returned.
  for (const auto& element : *it) out.emplace_back(element);
  return out;
}

template <typename C>
qorv_core::Json write_list(const std::optional<std::vector<C>>& list) {
  // An unset list is written as null and an empty one as [], and read_list restores the same
  // distinction.
  if (!list) return nullptr;
  qorv_core::Json out = qorv_core::Json::array();
  for (const auto& c : *list) out.push_back(c.to_json());
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

ContentPolicy ContentPolicy::from_mapping(const qorv_core::Json& mapping) {
  detail::require_mapping("ContentPolicy", mapping);
  ContentPolicy policy;
  policy.text = read_list<TextConstraint>(mapping, "text");
  policy.image = read_list<ImageConstraint>(mapping, "image");
  policy.audio = read_list<AudioConstraint>(mapping, "audio");
  return policy;
}

qorv_core::Json ContentPolicy::to_json() const {
  qorv_core::Json j = qorv_core::Json::object();
  j["text"] = write_list(text);
  j["image"] = write_list(image);
  j["audio"] = write_list(audio);
  return j;
}

std::string ContentPolicy::enforce(const std::string& item) const {
  return _apply_modality(item, text);
}

AttachmentPtr ContentPolicy::enforce(const AttachmentPtr& item) const {
  // A null pointer is passed back before anything dereferences it.
  if (!item) return item;
  const auto kind = item->kind();
  // Tested before the MIME type, so a linked or uploaded image never reaches constraints that need
  // its bytes.
  if (kind == attachment::AttachmentKind::URL || kind == attachment::AttachmentKind::UPLOADED) {
    // Applying typeid to a reference to the object yields its dynamic type, so the log names the
    // concrete attachment class.
    const attachment::Attachment& held = *item;
    policy_logger().debug("Skipping constraint enforcement for " +
                          qorv_core::detail::demangled_type_name(typeid(held)) + " " +
                          qorv_core::py_repr(item->filename) + ".");
    return item;
  }
  // A case-sensitive prefix match; a MIME type that matches neither prefix leaves the item
  // unchanged.
  if (starts_with(item->mime_type, to_string(AttachmentType::IMAGE)))
    return _apply_modality(item, image);
  if (starts_with(item->mime_type, to_string(AttachmentType::AUDIO)))
    return _apply_modality(item, audio);
  return item;
}

void to_json(qorv_core::Json& j, const ContentPolicy& policy) {
  j = policy.to_json();
}

void from_json(const qorv_core::Json& j, ContentPolicy& policy) {
  policy = ContentPolicy::from_mapping(j);
}

}  // namespace qorv_inference::schema::content_policy
