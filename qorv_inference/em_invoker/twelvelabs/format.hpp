// TwelveLabs request formatting: contents to the {"input_key", "value", "output_key"} items of
// the embed call, a tuple of texts and images to the embed-v2 multi-input, and the keyword
// arguments each call is sent with.
//
//   namespace twelvelabs = qorv_inference::em_invoker::twelvelabs;
//   qorv_core::Json item = twelvelabs::parse_text("hello");  // {"input_key": "text", ...}
//   qorv_core::Json request = twelvelabs::request_of(item);  // {"text": "hello"}
//   qorv_core::Json kwargs = twelvelabs::embed_create_kwargs("marengo3.0", request, hyperparameters);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/schema/content_alias.hpp"
#include "qorv_inference/schema/enums.hpp"

namespace qorv_inference::em_invoker::twelvelabs {

// Whether `mime_type` begins with the name of `type` ("video/mp4" for VIDEO).
bool has_major_type(std::string_view mime_type, ::qorv_inference::schema::AttachmentType type);

// Every hyperparameter but the video path's (VIDEO_EMBEDDING_PARAMS), in order.
qorv_core::Json forwarded(const qorv_core::Json& hyperparameters);
// The caller's mapping for one task call; absent or null: none.
qorv_core::Json params_of(const qorv_core::Json& hyperparameters, std::string_view key);
// `extra`'s entries after `kwargs`' own, as Python's keyword unpacking merges them: a repeat
// is `call`'s TypeError, before anything is sent; null adds nothing.
void add_kwargs(qorv_core::Json& kwargs, const qorv_core::Json& extra, std::string_view call);

// The items of the embed call; a file's bytes as JSON binary. ValueError for a MIME type
// that is not "major/minor".
qorv_core::Json parse_text(const std::string& content);
qorv_core::Json parse_attachment(const ::qorv_inference::schema::attachment::Attachment& content);
qorv_core::Json parse_url_attachment(
    const ::qorv_inference::schema::attachment::Attachment& content);
// The texts of a tuple, one a line.
std::string join_texts(const std::vector<::qorv_inference::schema::EMContentPart>& content);
// The multi-input request: {"input_text" (when there is a text), "media_sources"}.
// ValueError for a member that is neither a text nor an image.
qorv_core::Json parse_multimodal_input(
    const std::vector<::qorv_inference::schema::EMContentPart>& content);

// A parsed item's {input_key: value}: the content's own arguments of a call.
qorv_core::Json request_of(const qorv_core::Json& item);
// embed.create's arguments: the model, the content's `request`, then the forwarded
// hyperparameters.
qorv_core::Json embed_create_kwargs(const std::string& model_name, const qorv_core::Json& request,
                                    const qorv_core::Json& hyperparameters);
// embed.v_2.create's body for a multi-input. A hyperparameter "model" is refused as
// repeated: the client's `model` is `model_name` on the wire.
qorv_core::Json embed_v2_body(const std::string& model_name, qorv_core::Json multi_input,
                              const qorv_core::Json& hyperparameters);

}  // namespace qorv_inference::em_invoker::twelvelabs
