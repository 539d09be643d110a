// Input preparation of BaseEMInvoker: validation, content policy, flattening for fusion and
// truncation by characters. Every fault here is the caller's invalid value, raised before
// any span and never translated.
#include <algorithm>
#include <string>

#include "qorv_core/code_points.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/string_enum.hpp"
#include "qorv_inference/constants.hpp"
#include "qorv_inference/em_invoker/em_invoker.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"

namespace qorv_inference::em_invoker {

using qorv_inference::schema::AttachmentPtr;
using qorv_inference::schema::EMContent;
using qorv_inference::schema::EMContentPart;

// Checks a list of contents and rewrites it step by step before a provider sees it. Validation
// only reads the list; the policy, fusion and truncation steps each take it by value and return
// the list for the next step. Flattening replaces each tuple by its members when a fuser is set,
// and records their positions in a blueprint so the resulting vectors can be matched to the
// original items. Truncation works on flattened and unflattened lists alike.
void BaseEMInvoker::_validate_content(const std::vector<EMContent>& content) const {
  std::vector<const AttachmentPtr*> attachments;
  bool has_tuple = false;
  for (const auto& item : content) {
    // A null attachment is left out because repr() is called on the collected ones below;
    // _validate_content_type rejects it later. Attachments inside tuples are not collected either
    // and are checked member by member.
    if (const auto* a = std::get_if<AttachmentPtr>(&item); a && *a) attachments.push_back(a);
    if (std::holds_alternative<std::vector<EMContentPart>>(item)) has_tuple = true;
  }
  if (_supported_attachments.empty() && !attachments.empty()) {
    std::string list = "[";
    for (std::size_t i = 0; i < attachments.size(); ++i) {
      list += (i ? ", " : "") + (*attachments[i])->repr();
    }
    throw qorv_core::ValueError("The '" + class_name() + "' does not support attachments: " + list +
                                "].");
  }
  // The test looks at the tuple form, not at what is in it, so a tuple holding only texts also
  // needs a fuser or a provider that embeds tuples.
  if (!_mix_modalities && !vector_fuser && has_tuple) {
    throw qorv_core::ValueError("The '" + class_name() +
                                "' does not support mixed modalities. Please provide a vector "
                                "fuser to embed mixed modality contents.");
  }
  for (const auto& item : content) {
    if (const auto* members = std::get_if<std::vector<EMContentPart>>(&item)) {
      for (const auto& member : *members) _validate_content_type(member);
    } else if (const auto* text = std::get_if<std::string>(&item)) {
      _validate_content_type(EMContentPart(*text));
    } else {
      _validate_content_type(EMContentPart(std::get<AttachmentPtr>(item)));
    }
  }
}

void BaseEMInvoker::_validate_content_type(const EMContentPart& content) const {
  if (std::holds_alternative<std::string>(content)) return;
  const AttachmentPtr& attachment = std::get<AttachmentPtr>(content);
  if (!attachment) {
    throw qorv_core::ValueError("Content must be a string or Attachment. Invalid content: None.");
  }
  const std::string type = _attachment_type_of_mime(attachment->mime_type);
  const auto member = qorv_core::enum_try_from_string<qorv_inference::schema::AttachmentType>(type);
  // A type name outside the enum and a known type the provider does not list end in the same
  // error. The enum test comes first because the optional may be empty.
  if (!member || !_supported_attachments.count(*member)) {
    throw qorv_core::ValueError("Unsupported attachment type: " + type + ". Supported types: " +
                                _supported_types_text(_supported_attachments) + ".");
  }
}

std::vector<EMContent> BaseEMInvoker::_enforce_content_policy(
    std::vector<EMContent> content) const {
  if (!content_policy) return content;
  std::vector<EMContent> out;
  out.reserve(content.size());
  // One item goes out for each item in, in the same order, which the later matching of vectors to
  // contents depends on.
  for (const auto& item : content) out.push_back(content_policy->enforce(item));
  return out;
}

std::pair<std::vector<EMContent>, FusionBlueprint> BaseEMInvoker::_prepare_vector_fusion(
    std::vector<EMContent> content) const {
  if (!vector_fuser) return {std::move(content), FusionBlueprint{}};
  std::vector<EMContent> flat;
  flat.reserve(content.size());
  FusionBlueprint blueprint;
  blueprint.reserve(content.size());
  std::size_t next = 0;
  for (auto& item : content) {
    if (auto* members = std::get_if<std::vector<EMContentPart>>(&item)) {
      std::vector<std::size_t> positions;
      positions.reserve(members->size());
      for (auto& member : *members) {
        // `next` always equals the size of `flat` before the append, so the positions index `flat`
        // directly. For "a", ("b", image), "c" the flat list has four items and the blueprint is
        // 0, {1, 2}, 3.
        positions.push_back(next++);
        std::visit([&flat](auto& held) { flat.emplace_back(std::move(held)); }, member);
      }
      blueprint.emplace_back(std::move(positions));
    } else {
      flat.push_back(std::move(item));
      blueprint.emplace_back(next++);
    }
  }
  return {std::move(flat), std::move(blueprint)};
}

std::vector<EMContent> BaseEMInvoker::_truncate_input(std::vector<EMContent> content) const {
  if (!truncation_config) return content;
  for (auto& item : content) {
    if (auto* text = std::get_if<std::string>(&item)) {
      *text = _truncate_string(*text);
    } else if (auto* members = std::get_if<std::vector<EMContentPart>>(&item)) {
      // Tuples are still whole here when no fuser is set, so their texts need the same cut;
      // attachments stay as they are.
      for (auto& member : *members) {
        if (auto* member_text = std::get_if<std::string>(&member)) {
          *member_text = _truncate_string(*member_text);
        }
      }
    }
  }
  return content;
}

std::string BaseEMInvoker::_truncate_string(const std::string& text) const {
  // Requires truncation_config to be set; _truncate_input returns early without it.
  const auto max_length = static_cast<std::size_t>(truncation_config->max_length);
  const std::vector<std::size_t> starts = qorv_core::code_point_starts(text);
  // `starts` holds byte offsets and has one entry more than there are code points, hence the minus
  // one. "aéb" takes four bytes but counts as three characters.
  const std::size_t length = starts.size() - 1;
  // Past this line length exceeds max_length, so the subtraction below cannot wrap around.
  if (length <= max_length) return text;
  const std::string n = std::to_string(length);
  const std::string m = std::to_string(max_length);
  if (truncation_config->truncate_side == qorv_inference::schema::TruncateSide::LEFT) {
    _logger().info("Truncating " + n + " characters, keeping the last " + m + " characters.");
    // LEFT drops the beginning. With "aéb" and a limit of 2, starts[1] is byte 1 and "éb" remains;
    // the other side cuts at starts[2], byte 3, and keeps "aé". Cutting at these offsets never
    // splits a multi-byte character.
    return text.substr(starts[length - max_length]);
  }
  _logger().info("Truncating " + n + " characters, keeping the first " + m + " characters.");
  return text.substr(0, starts[max_length]);
}

}  // namespace qorv_inference::em_invoker
