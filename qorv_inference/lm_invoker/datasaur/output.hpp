// Datasaur's output over the Chat Completions mapping: each choice's message text alone (no
// refusal, reasoning or tool call is read), and, when asked, the response's "contexts" as
// citations. The streamed form is DatasaurStreamAssembler (datasaur/stream.hpp).
//
//   namespace datasaur = qorv_inference::lm_invoker::datasaur;
//   datasaur::DatasaurOutputMapper mapper(settings, /*citations=*/true);
//   qorv_inference::schema::LMOutput out = mapper._process_standard_output(response_json);
#pragma once

#include <vector>

#include "qorv_core/event.hpp"
#include "qorv_inference/lm_invoker/openai_chat_completions/output.hpp"

namespace qorv_inference::lm_invoker::datasaur {

// One citation per context mapping: "content" its text, "metadata" its metadata, any other
// entry (an id, a score) kept in the metadata.
std::vector<qorv_core::Chunk> citations_of(const qorv_core::Json& contexts);

class DatasaurOutputMapper final : public openai_chat_completions::OutputMapper {
 public:
  DatasaurOutputMapper(openai_chat_completions::OutputSettings settings, bool citations)
      : OutputMapper(std::move(settings)), citations_(citations) {}

  bool citations() const noexcept { return citations_; }

  void _process_thinking(const qorv_core::Json& message,
                         qorv_inference::schema::LMOutput& output) const override;
  void _process_text(const qorv_core::Json& message,
                     qorv_inference::schema::LMOutput& output) const override;
  void _process_tool_call(const qorv_core::Json& message,
                          qorv_inference::schema::LMOutput& output) const override;
  void _process_citations(const qorv_core::Json& response,
                          qorv_inference::schema::LMOutput& output) const override;

 private:
  bool citations_ = false;
};

}  // namespace qorv_inference::lm_invoker::datasaur
