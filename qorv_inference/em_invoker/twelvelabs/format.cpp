/*
 * Converts embedding inputs and hyperparameters into the argument objects of two TwelveLabs calls.
 * Single items become records of input key, value and output key; request_of reduces a record to
 * the one argument that embed_create_kwargs merges. Mixed text and images become one object, the
 * shape embed_v2_body takes as its multi-input. Both builders drop the video hyperparameters
 * through forwarded and merge the rest through add_kwargs, which refuses duplicates. The functions
 * share no state.
 */
#include "qorv_inference/em_invoker/twelvelabs/format.hpp"

#include <algorithm>
#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/em_invoker/schema/twelvelabs.hpp"
#include "qorv_inference/em_invoker/twelvelabs_em_invoker.hpp"

namespace qorv_inference::em_invoker::twelvelabs {

using qorv_core::Json;
using qorv_inference::schema::AttachmentPtr;
using qorv_inference::schema::AttachmentType;
using qorv_inference::schema::EMContentPart;
using qorv_inference::schema::attachment::Attachment;
using qorv_inference::schema::attachment::AttachmentKind;

namespace tl = schema::twelvelabs;

// Named, not anonymous: the unity build joins this file with the other providers'.
namespace format_impl {

// Keys listed in VIDEO_EMBEDDING_PARAMS are held back by forwarded; params_of fetches a single
// key's value instead.
bool is_video_key(std::string_view key) {
  return std::find(VIDEO_EMBEDDING_PARAMS.begin(), VIDEO_EMBEDDING_PARAMS.end(), key) !=
         VIDEO_EMBEDDING_PARAMS.end();
}

// Exactly one slash is required: "image/png" gives {"image", "png"}, while "image" and "a/b/c"
// both throw. The messages follow Python's tuple-unpacking errors.
std::pair<std::string, std::string> split_mime_type(const std::string& mime_type) {
  const auto slash = mime_type.find('/');
  if (slash == std::string::npos) {
    throw qorv_core::ValueError("not enough values to unpack (expected 2, got 1)");
  }
  if (mime_type.find('/', slash + 1) != std::string::npos) {
    throw qorv_core::ValueError("too many values to unpack (expected 2)");
  }
  return {mime_type.substr(0, slash), mime_type.substr(slash + 1)};
}

// The output key travels with the input so that the matching response field can be found later.
Json parsed(std::string input_key, Json value, std::string output_key) {
  Json out = Json::object();
  out[std::string(tl::Key::INPUT_KEY)] = std::move(input_key);
  out[std::string(tl::Key::VALUE)] = std::move(value);
  out[std::string(tl::Key::OUTPUT_KEY)] = std::move(output_key);
  return out;
}

// Newlines go between texts only: {"a", "b"} gives "a\nb", and an empty list gives "".
std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += '\n';
    out += texts[i];
  }
  return out;
}

}  // namespace format_impl

// substr clamps to the available length, so a MIME type shorter than the prefix compares unequal
// rather than throwing.
bool has_major_type(std::string_view mime_type, AttachmentType type) {
  const std::string_view prefix = qorv_core::enum_text(type);
  return mime_type.substr(0, prefix.size()) == prefix;
}

// Builds a filtered copy and leaves the caller's hyperparameters untouched; anything but an object
// counts as having none.
Json forwarded(const Json& hyperparameters) {
  Json out = Json::object();
  if (!hyperparameters.is_object()) return out;
  for (const auto& [k, v] : hyperparameters.items()) {
    if (!format_impl::is_video_key(k)) out[k] = v;
  }
  return out;
}

// A missing key gives an empty object, but a present value is returned as it is, even null or a
// non-object; add_kwargs skips the former and rejects the latter.
Json params_of(const Json& hyperparameters, std::string_view key) {
  if (!hyperparameters.is_object()) return Json::object();
  const auto found = hyperparameters.find(key);
  return found == hyperparameters.end() ? Json::object() : *found;
}

// Mimics Python's ** expansion: a key already in kwargs throws instead of overwriting. The merge
// is in place, so keys added before a clash remain in kwargs when it throws.
void add_kwargs(Json& kwargs, const Json& extra, std::string_view call) {
  if (extra.is_null()) return;
  if (!extra.is_object()) {
    throw qorv_core::TypeError(std::string(call) + " argument after ** must be a mapping, not " +
                               qorv_core::json_type_name(extra));
  }
  for (const auto& [k, v] : extra.items()) {
    if (kwargs.contains(k)) {
      throw qorv_core::TypeError(std::string(call) + " got multiple values for keyword argument " +
                                 qorv_core::py_repr(k));
    }
    kwargs[k] = v;
  }
}

Json parse_text(const std::string& content) {
  return format_impl::parsed(std::string(tl::InputType::TEXT), content,
                             std::string(tl::OutputType::TEXT_EMBEDDING));
}

// The major type builds both names: "image/png" gives input key "image_file" and output key
// "image_embedding". The bytes are copied into a JSON binary value, so the record does not depend
// on the attachment's lifetime.
Json parse_attachment(const Attachment& content) {
  const auto [major, minor] = format_impl::split_mime_type(content.mime_type);
  (void)minor;
  return format_impl::parsed(
      major + std::string(tl::InputType::FILE_SUFFIX),
      Json::binary(Json::binary_t::container_type(content.data.begin(), content.data.end())),
      major + std::string(tl::OutputType::EMBEDDING_SUFFIX));
}

// Same naming with the URL suffix: "video/mp4" gives "video_url" and "video_embedding". An absent
// URL becomes an empty string.
Json parse_url_attachment(const Attachment& content) {
  const auto [major, minor] = format_impl::split_mime_type(content.mime_type);
  (void)minor;
  return format_impl::parsed(major + std::string(tl::InputType::URL_SUFFIX),
                             content.url.value_or(""),
                             major + std::string(tl::OutputType::EMBEDDING_SUFFIX));
}

// Every member must be text; std::get throws std::bad_variant_access on an attachment.
std::string join_texts(const std::vector<EMContentPart>& content) {
  std::vector<std::string> texts;
  texts.reserve(content.size());
  for (const auto& member : content) texts.push_back(std::get<std::string>(member));
  return format_impl::joined(texts);
}

// Texts and images are collected separately, so their relative positions are not kept: "a", an
// image, "b" gives input_text "a\nb" and one media source. An attachment that is not an image
// fails the whole input.
Json parse_multimodal_input(const std::vector<EMContentPart>& content) {
  std::vector<std::string> texts;
  Json media_sources = Json::array();
  const std::string image(qorv_core::enum_text(AttachmentType::IMAGE));
  for (const auto& member : content) {
    if (const auto* text = std::get_if<std::string>(&member)) {
      texts.push_back(*text);
      continue;
    }
    const AttachmentPtr& attachment = std::get<AttachmentPtr>(member);
    if (!has_major_type(attachment->mime_type, AttachmentType::IMAGE)) {
      throw qorv_core::ValueError("Unsupported attachment type in mix modality input: " +
                                  attachment->mime_type + ". Only text and image are supported.");
    }
    Json source = Json::object();
    source["media_type"] = image;
    // URL attachments are passed by reference; other kinds are sent inline as base64 of their
    // data.
    if (attachment->kind() == AttachmentKind::URL) {
      source["url"] = attachment->url.value_or("");
    } else {
      source["base64_string"] =
          qorv_inference::schema::attachment::detail::b64encode(attachment->data);
    }
    media_sources.push_back(std::move(source));
  }
  Json request = Json::object();
  // input_text is left out when there is no text, whereas media_sources is always set, even to an
  // empty array.
  if (!texts.empty()) request["input_text"] = format_impl::joined(texts);
  request["media_sources"] = std::move(media_sources);
  return request;
}

// A record with input key "image_url" and value u becomes {"image_url": u}; the output key is
// dropped. Both keys read here must exist, because const access cannot insert a missing one.
Json request_of(const Json& item) {
  Json request = Json::object();
  request[item[std::string(tl::Key::INPUT_KEY)].get<std::string>()] =
      item[std::string(tl::Key::VALUE)];
  return request;
}

Json embed_create_kwargs(const std::string& model_name, const Json& request,
                         const Json& hyperparameters) {
  Json kwargs = Json::object();
  kwargs[std::string(tl::Key::MODEL_NAME)] = model_name;
  // The model name and input go in first, so a hyperparameter repeating either key throws rather
  // than replacing it.
  add_kwargs(kwargs, request, "embed.create()");
  add_kwargs(kwargs, forwarded(hyperparameters), "embed.create()");
  return kwargs;
}

Json embed_v2_body(const std::string& model_name, Json multi_input, const Json& hyperparameters) {
  Json body = Json::object();
  // These three keys are set before the merge, which makes a hyperparameter named "input_type",
  // "model_name" or "multi_input" an error.
  body[std::string(tl::Key::INPUT_TYPE)] = tl::InputType::MULTI_INPUT;
  body[std::string(tl::Key::MODEL_NAME)] = model_name;
  body[std::string(tl::Key::MULTI_INPUT)] = std::move(multi_input);
  const Json extra = forwarded(hyperparameters);
  // The client's `model` is `model_name` on the wire: both would replace the model.
  if (extra.contains("model")) {
    throw qorv_core::TypeError(
        "embed.v_2.create() got multiple values for keyword argument 'model'");
  }
  add_kwargs(body, extra, "embed.v_2.create()");
  return body;
}

}  // namespace qorv_inference::em_invoker::twelvelabs
