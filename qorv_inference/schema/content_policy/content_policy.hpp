// ContentPolicy: per-modality lists of size constraints, applied to one content item at a
// time before it is sent to a model.
//
//   #include "qorv_inference/schema/content_alias.hpp"
//   namespace qs = qorv_inference::schema;
//   qorv_core::Json limits = {{"text", {{{"max_size", 100}, {"truncate_side", "LEFT"}}}}};
//   qs::content_policy::ContentPolicy policy(limits);
//   std::string cut = policy.enforce(std::string(500, 'a'));
//   qs::AttachmentPtr image = photo;
//   std::vector<qs::EMContentPart> item = {std::string("a caption"), image};
//   std::vector<qs::EMContentPart> parts = policy.enforce(item);  // a composite item
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_inference/schema/content_policy/audio_constraint.hpp"
#include "qorv_inference/schema/content_policy/image_constraint.hpp"
#include "qorv_inference/schema/content_policy/text_constraint.hpp"

namespace qorv_inference::schema::content_policy {

namespace detail {
// A std::variant, or a type derived from one (recursive composites are written that way).
template <typename... Ts>
std::true_type variant_probe(const std::variant<Ts...>*);
std::false_type variant_probe(...);
template <typename T>
inline constexpr bool is_variant_v = decltype(variant_probe(std::declval<const T*>()))::value;
template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct is_attachment_ptr : std::false_type {};
template <typename T>
struct is_attachment_ptr<std::shared_ptr<T>>
    : std::is_base_of<attachment::Attachment, std::remove_const_t<T>> {};
}  // namespace detail

class ContentPolicy {
 public:
  std::optional<std::vector<TextConstraint>> text;
  std::optional<std::vector<ImageConstraint>> image;
  std::optional<std::vector<AudioConstraint>> audio;

  ContentPolicy() = default;
  ContentPolicy(std::optional<std::vector<TextConstraint>> text_constraints,
                std::optional<std::vector<ImageConstraint>> image_constraints = std::nullopt,
                std::optional<std::vector<AudioConstraint>> audio_constraints = std::nullopt)
      : text(std::move(text_constraints)),
        image(std::move(image_constraints)),
        audio(std::move(audio_constraints)) {}
  // From a mapping with the keys "text", "image" and "audio"; other keys are ignored.
  // (A template, so a braced list always means the options.)
  template <typename J>
  requires std::same_as<J, qorv_core::Json>
  explicit ContentPolicy(const J& mapping) : ContentPolicy(from_mapping(mapping)) {}

  qorv_core::Json to_json() const;
  static ContentPolicy from_mapping(const qorv_core::Json& mapping);

  // A text through the text constraints.
  std::string enforce(const std::string& item) const;
  std::string enforce(const char* item) const { return enforce(std::string(item)); }
  // An inline attachment through the image or audio constraints by its MIME type; URL and
  // uploaded attachments carry no data and are returned as they are.
  AttachmentPtr enforce(const AttachmentPtr& item) const;

  // Any content value: a variant is dispatched on what it holds, a vector is a composite
  // item (each member enforced, a new vector returned), and every other value (tool calls,
  // tool results, thinking) is returned unchanged.
  template <typename T>
  requires(!std::is_same_v<T, std::string> && !std::is_same_v<T, AttachmentPtr>) T
      enforce(const T& item)
  const {
    if constexpr (detail::is_variant_v<T>) {
      return std::visit([&](const auto& held) -> T { return T(enforce_member(held)); }, item);
    } else if constexpr (detail::is_vector<T>::value) {
      T out;
      out.reserve(item.size());
      for (const auto& member : item) out.push_back(enforce(member));
      return out;
    } else if constexpr (detail::is_attachment_ptr<T>::value) {
      if (!item) return item;
      const AttachmentPtr result = enforce(AttachmentPtr(item));
      if (result.get() == item.get()) return item;
      // A transform returns a plain attachment copy; a typed pointer keeps its own kind only
      // when the copy still is one.
      if (auto same = std::dynamic_pointer_cast<typename T::element_type>(
              std::const_pointer_cast<attachment::Attachment>(result)))
        return same;
      return item;
    } else {
      return item;
    }
  }

  // One modality's list: every RAISE constraint against the incoming item, then the
  // transforming ones in order, each on the result of the one before.
  template <typename C>
  static typename C::ItemType _apply_modality(const typename C::ItemType& item,
                                              const std::optional<std::vector<C>>& constraints) {
    if (!constraints || constraints->empty()) return item;
    for (const auto& c : *constraints) {
      if (c.on_violation == OnViolation::RAISE) (void)c.enforce(item);
    }
    typename C::ItemType current = item;
    for (const auto& c : *constraints) {
      if (c.on_violation != OnViolation::RAISE) current = c.enforce(current);
    }
    return current;
  }

 private:
  template <typename M>
  M enforce_member(const M& held) const {
    if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, AttachmentPtr>) {
      return enforce(held);
    } else {
      return enforce<M>(held);
    }
  }
};

void to_json(qorv_core::Json& j, const ContentPolicy& policy);
void from_json(const qorv_core::Json& j, ContentPolicy& policy);

}  // namespace qorv_inference::schema::content_policy
