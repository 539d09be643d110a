// TwelveLabs answer reading: the vector of an embed and an embed-v2 answer, the video-scope
// vectors of a retrieved video task, and their fusion into one.
//
//   namespace twelvelabs = qorv_inference::em_invoker::twelvelabs;
//   qorv_inference::schema::Vector vector = twelvelabs::embed_vector(response, "text_embedding");
//   auto parts = twelvelabs::video_vectors(embeddings);  // the "video" scope's, in order
//   qorv_inference::schema::Vector video = co_await twelvelabs::fuse_video_vectors(
//       std::move(parts), &fuser);
#pragma once

#include <string>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/em_invoker/vector_fuser/vector_fuser.hpp"
#include "qorv_inference/schema/content_alias.hpp"

namespace qorv_inference::em_invoker::twelvelabs {

// An answer that is not the API's shape: the invalid-response error (ProviderInternalError).
[[noreturn]] void malformed(std::string message, const qorv_core::Json& answer);

// The first segment's vector under `output_key` of an embed.create answer (later segments,
// audio cut into several, are not read). No segment: RuntimeError with the answer's
// "error_message", else the invalid-response error; a first segment without a number list
// is the invalid-response error too.
::qorv_inference::schema::Vector embed_vector(const qorv_core::Json& response,
                                              const std::string& output_key);
// The first item's "embedding" of an embed.v_2.create answer, with the same errors.
::qorv_inference::schema::Vector embed_v2_vector(const qorv_core::Json& response);

// The vectors of the "video" scope segments of a retrieved task, in order (a null vector is
// left out). ValueError "No video segments found in video embedding response." for none.
std::vector<::qorv_inference::schema::Vector> video_vectors(const qorv_core::Json& embeddings);
// One vector as it is (`fuser` not used), several fused by `fuser`.
qorv_core::Task<::qorv_inference::schema::Vector> fuse_video_vectors(
    std::vector<::qorv_inference::schema::Vector> vectors,
    const vector_fuser::BaseVectorFuser* fuser);

}  // namespace qorv_inference::em_invoker::twelvelabs
