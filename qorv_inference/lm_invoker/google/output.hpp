// Google Gen AI responses -> LMOutput, and the stream of partial responses -> block events
// and the final LMOutput. Sans-I/O: the standard walk takes a whole response; the stream
// assembler is fed one response chunk at a time and says what to emit.
//
//   namespace lm_invoker = qorv_inference::lm_invoker;
//   namespace google = lm_invoker::google;
//   google::OutputSettings settings{.has_tools = true, .thinking_enabled = true};
//   ::qorv_inference::schema::LMOutput output = google::process_standard_output(response,
//   settings); google::StreamAssembler assembler(settings);
//   ::qorv_inference::schema::LMOutput streamed = co_await lm_invoker::drive_stream(chunks,
//   assembler, streamer);
//
// Text parts are one text item each in a whole response; in a stream the text parts between
// two closing points (a handled thought, a handled function call, the end) form one block
// and one item. Citations come last, after the items of the parts.
//
// A stream interleaves the candidates of a call with several (`candidate_count`): each
// candidate keeps its own text block and items, and the streamed output lists them candidate
// after candidate, as a whole response does. The first candidate's events go out as its parts
// arrive; those of the others follow at the end, candidate after candidate. A function call whose
// arguments come in pieces
// (`willContinue`, `partialArgs`) is one tool call: the first piece names it, the later
// pieces add to its arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_core/event.hpp"
#include "qorv_core/json.hpp"
#include "qorv_inference/lm_invoker/stream_driver.hpp"
#include "qorv_inference/schema/lm_output.hpp"

namespace qorv_inference::lm_invoker::google {

// What the mapping reads of the invoker.
struct OutputSettings {
  // Function calls become tool calls only while the invoker has function tools.
  bool has_tools = false;
  // Thought parts become thinking only while thinking is enabled.
  bool thinking_enabled = false;
  // Inline data becomes attachments only with the image-generation tool (standard walk).
  bool image_generation = false;
  // Set when a response schema is: the answer text (and whether the model stopped at its
  // length limit) to the structured output.
  std::function<::qorv_inference::schema::StructuredOutput(std::string_view text, bool truncated)>
      structured{};
  // Block identifiers; none: a random UUID version 4 each.
  std::function<std::string()> make_id{};
};

// Fills `output` from a whole response (also a finished batch response).
void process_standard_output(const qorv_core::Json& response,
                             ::qorv_inference::schema::LMOutput& output,
                             const OutputSettings& settings);
::qorv_inference::schema::LMOutput process_standard_output(const qorv_core::Json& response,
                                                           const OutputSettings& settings);

// Finish details and token usage from a response or chunk: set from the first candidate's
// finish reason (replacing earlier ones), or from the prompt's block reason when there is
// no candidate.
void process_analytics(const qorv_core::Json& response, ::qorv_inference::schema::LMOutput& output);

// The citations of the first candidate's grounding chunks, in order: a retrieved context,
// then a web source, for each chunk.
std::vector<qorv_core::Chunk> citations_of(const qorv_core::Json& response);

// A function call still waiting for pieces: the output item it went into, and the argument
// paths whose text goes on in the next piece.
struct PendingCall {
  std::size_t item = 0;
  std::vector<std::string> continuing{};
};

class StreamAssembler {
 public:
  explicit StreamAssembler(OutputSettings settings = {});

  // Marks the first chunk and adds the chunk's parts' events; what a handler raises (a
  // structured output that does not validate) ends the call.
  void feed(const qorv_core::Json& chunk, StreamStep& step);
  // Closes the open text block and adds the citations, once. A stream that ended without a
  // finish reason was cut: ProviderError "httpx.RemoteProtocolError".
  StreamEnd finish();

 private:
  // What one candidate has streamed so far.
  struct Candidate {
    ::qorv_inference::schema::LMOutput output{};
    std::string block_id{};
    std::string text{};
    std::optional<PendingCall> call{};
    // The events of a candidate after the first, sent at the end.
    std::vector<qorv_core::Event> held{};
    bool finished = false;
  };

  void feed_part(const qorv_core::Json& part, Candidate& candidate, bool truncated,
                 std::vector<qorv_core::Event>& events);
  void flush_text(Candidate& candidate, std::vector<qorv_core::Event>& events);
  std::string new_id() const;

  OutputSettings settings_;
  // Usage and finish details; the items stay with their candidates until the end.
  ::qorv_inference::schema::LMOutput output_{};
  // By the candidate's index.
  std::map<std::int64_t, Candidate> candidates_{};
  std::vector<qorv_core::Chunk> citations_{};
  // The finish details came from the first candidate (another's give way to it).
  bool first_finished_ = false;
  bool blocked_ = false;
};

}  // namespace qorv_inference::lm_invoker::google
