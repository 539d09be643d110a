/*
 * Reads parsed JSON answers into vectors and turns an unusable answer into an exception. The two
 * embed readers test the JSON type before each step down, take the first entry, and on a missing
 * one try the provider's own error text before the invalid-response error. Video answers take two
 * steps: video_vectors filters the segments and returns at least one vector, which
 * fuse_video_vectors then reduces to one. No state is kept between calls.
 */
#include "qorv_inference/em_invoker/twelvelabs/output.hpp"

#include <optional>
#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/em_invoker/embeddings_answer.hpp"
#include "qorv_inference/em_invoker/schema/twelvelabs.hpp"

namespace qorv_inference::em_invoker::twelvelabs {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::Vector;

namespace tl = schema::twelvelabs;

// Named, not anonymous: the unity build joins this file with the other providers'.
namespace output_impl {

// The provider's own words about a call that gave no vector.
void raise_error_message(const Json& object) {
  // Returning normally means there was no usable message, so the caller must still throw its own
  // error afterwards.
  if (!object.is_object()) return;
  if (const auto message = object.find("error_message");
      message != object.end() && message->is_string()) {
    throw qorv_core::RuntimeError(message->get<std::string>());
  }
}

}  // namespace output_impl

// It must throw on every path: callers dereference their optional right after the check, relying
// on [[noreturn]].
void malformed(std::string message, const Json& answer) {
  throw detail::invalid_answer("twelvelabs.core.api_error.ApiError", std::move(message), answer);
}

Vector embed_vector(const Json& response, const std::string& output_key) {
  // Both pointers refer into `response` and stay null when a step fails; a null `result` means the
  // output key itself is absent.
  const Json* result = nullptr;
  if (response.is_object()) {
    if (const auto found = response.find(output_key); found != response.end()) result = &*found;
  }
  const Json* segments = nullptr;
  if (result != nullptr && result->is_object()) {
    if (const auto found = result->find(tl::Key::SEGMENTS);
        found != result->end() && found->is_array()) {
      segments = &*found;
    }
  }
  if (segments == nullptr || segments->empty()) {
    // The message is looked up inside the object under `output_key`, not at the top level of the
    // answer.
    if (result != nullptr) output_impl::raise_error_message(*result);
    // Neither a vector nor the provider's words: never an empty success.
    malformed(
        "embed.create returned no embedding segment under " + qorv_core::py_repr(output_key) + ".",
        response);
  }
  // Later segments (audio cut into several) are not read.
  const Json& first = segments->front();
  // `contains` comes first because the lookup on a const object cannot insert a missing key.
  auto vector = first.is_object() && first.contains("float") ? detail::vector_of(first["float"])
                                                             : std::optional<Vector>();
  if (!vector) {
    malformed("The first segment of " + qorv_core::py_repr(output_key) + " holds no vector.",
              response);
  }
  return std::move(*vector);
}

Vector embed_v2_vector(const Json& response) {
  const auto data = response.is_object() ? response.find("data") : response.end();
  if (data == response.end() || !data->is_array() || data->empty()) {
    // Here the message sits at the top level of the answer, unlike in embed_vector.
    output_impl::raise_error_message(response);
    malformed("embed.v_2.create returned no embedding.", response);
  }
  const Json& first = data->front();
  auto vector = first.is_object() && first.contains("embedding")
                    ? detail::vector_of(first["embedding"])
                    : std::optional<Vector>();
  if (!vector) malformed("The first item of the embed-v2 answer holds no vector.", response);
  return std::move(*vector);
}

// For segments scoped clip, video, video with a null "float", video, the result holds two vectors:
// the second and the fourth.
std::vector<Vector> video_vectors(const Json& embeddings) {
  std::vector<Vector> kept;
  const auto video = embeddings.is_object() ? embeddings.find("video_embedding") : embeddings.end();
  if (video != embeddings.end() && video->is_object()) {
    const auto segments = video->find(tl::Key::SEGMENTS);
    if (segments != video->end() && segments->is_array()) {
      for (const auto& segment : *segments) {
        if (!segment.is_object()) continue;
        const auto scope = segment.find("embedding_scope");
        // The task is created with both scopes, so clip segments are expected here; skipping them
        // keeps partial vectors out of the fusion.
        if (scope == segment.end() || *scope != tl::VideoEmbeddingScope::VIDEO) continue;
        const auto values = segment.find("float");
        if (values == segment.end() || values->is_null()) continue;
        auto vector = detail::vector_of(*values);
        if (!vector) malformed("A video segment holds no list of numbers.", embeddings);
        kept.push_back(std::move(*vector));
      }
    }
  }
  // Reached both when the segment list is missing and when the filter left nothing.
  if (kept.empty()) {
    throw qorv_core::ValueError("No video segments found in video embedding response.");
  }
  return kept;
}

// `fuser` is not owned and must outlive the task; it may be null only when there is exactly one
// vector.
Task<Vector> fuse_video_vectors(std::vector<Vector> vectors,
                                const vector_fuser::BaseVectorFuser* fuser) {
  if (vectors.size() == 1) co_return std::move(vectors.front());
  co_return co_await fuser->fuse(std::move(vectors));
}

}  // namespace qorv_inference::em_invoker::twelvelabs
