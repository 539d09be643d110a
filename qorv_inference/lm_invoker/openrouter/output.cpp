/*
 * Gathers the annotations of every choice in a Chat Completions response or stream event into one
 * list of chunks, then hands that list to the output in a single call.
 */
#include "qorv_inference/lm_invoker/openrouter/output.hpp"

#include <utility>
#include <vector>

#include "qorv_inference/lm_invoker/schema/openai_chat_completions.hpp"
#include "qorv_inference/lm_invoker/schema/openrouter.hpp"

namespace qorv_inference::lm_invoker::openrouter {

namespace openrouter_wire = lm_invoker::schema::openrouter;
namespace cc = openai_chat_completions;
using qorv_core::Json;

void OpenRouterOutputMapper::_process_citations(const Json& response,
                                                qorv_inference::schema::LMOutput& output) const {
  std::vector<qorv_core::Chunk> citations;
  const Json& choices =
      cc::member(response, lm_invoker::schema::openai_chat_completions::WireKey::CHOICES);
  if (choices.is_array()) {
    for (const Json& choice : choices) {
      const Json& message = cc::member(choice, openrouter_wire::Key::MESSAGE);
      // A stream event carries no message, so its delta is read instead; a choice is read from one
      // of the two, never from both.
      const Json& item =
          cc::truthy(message) ? message : cc::member(choice, openrouter_wire::Key::DELTA);
      const Json& annotations = cc::member(item, openrouter_wire::Key::ANNOTATIONS);
      if (!annotations.is_array()) continue;
      for (const Json& annotation : annotations) {
        if (!annotation.is_object()) continue;
        qorv_core::Chunk chunk;
        const Json& type = cc::member(annotation, openrouter_wire::Key::TYPE);
        // An annotation of type "url_citation" becomes a chunk with that text as content; without
        // a type the content stays empty and the metadata still holds the annotation.
        chunk.content = type.is_null() ? "" : cc::text_form(type);
        chunk.metadata = annotation;
        citations.push_back(std::move(chunk));
      }
    }
  }
  output.add_citation(std::move(citations));
}

}  // namespace qorv_inference::lm_invoker::openrouter
