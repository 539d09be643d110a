/*
 * Turns chat chunks into stream events while rebuilding the full response beside them. Each `feed`
 * first merges the chunk into `accumulated_`, then passes the model's own text, thinking and tool
 * calls to the block accumulator, which shares `buffer_` and `output_` across chunks. `finish`
 * closes the last block and adds what is read only from the complete response. Chunks must be fed
 * in arrival order, with `finish` last.
 */
#include "qorv_inference/lm_invoker/xai/stream.hpp"

#include <string>
#include <utility>

#include "qorv_inference/lm_invoker/schema/xai.hpp"

namespace qorv_inference::lm_invoker::xai {

namespace {

using qorv_core::Json;
namespace xai_wire = ::qorv_inference::lm_invoker::schema::xai;
using ::qorv_inference::schema::StreamBufferType;

// A missing key, a null and a value of another type all read as the empty string, so callers test
// only for emptiness.
std::string stream_text(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// `blocks_` reads the flag from the member `settings_`, since the parameter has already been moved
// from; this relies on `settings_` being declared first.
StreamAssembler::StreamAssembler(OutputSettings settings)
    : settings_(std::move(settings)),
      blocks_(settings_.thinking_enabled),
      accumulated_(Json{{"outputs", Json::array()}}) {}

// Outputs are stored in order of first arrival, not by index: if index 2 comes before index 0,
// they take positions 0 and 1, and `positions_` finds them again. The returned reference holds
// only until another output is added, as that may move the array's elements.
Json& StreamAssembler::output_at(int index) {
  auto [it, added] = positions_.emplace(index, accumulated_["outputs"].size());
  if (added) {
    // Texts start as empty strings and the calls as an array because `feed` appends to them in
    // place; `get_ref<std::string&>` would throw on a null.
    Json message = {{"role", ""},
                    {std::string(xai_wire::Key::CONTENT), ""},
                    {std::string(xai_wire::Key::REASONING_CONTENT), ""},
                    {std::string(xai_wire::Key::TOOL_CALLS), Json::array()}};
    accumulated_["outputs"].push_back(
        Json{{"index", index}, {std::string(xai_wire::Key::MESSAGE), std::move(message)}});
  }
  return accumulated_["outputs"][it->second];
}

void StreamAssembler::feed(Json& chunk, StreamStep& step) {
  step.mark_first_chunk = true;
  std::string content;
  std::string reasoning;
  std::vector<const Json*> choices;  // the tool calls of each of the model's own deltas
  bool finished = false;
  if (auto outputs = chunk.find("outputs"); outputs != chunk.end() && outputs->is_array()) {
    for (const auto& out : *outputs) {
      if (!out.is_object()) continue;
      // An index that is not a whole number is the first output's, as a missing one.
      auto index = out.find("index");
      Json& acc = output_at(index != out.end() && index->is_number_integer() ? index->get<int>() : 0);
      Json& message = acc[xai_wire::Key::MESSAGE];
      static const Json NO_DELTA = Json::object();
      auto found = out.find("delta");
      // A reference into the chunk: the tool calls are read after this loop.
      const Json& delta = found != out.end() && found->is_object() ? *found : NO_DELTA;
      // Only a role that is present is stored, so later deltas without one keep the role their
      // output began with.
      if (std::string role = stream_text(delta, "role"); !role.empty()) message["role"] = role;
      const std::string piece = stream_text(delta, xai_wire::Key::CONTENT);
      const std::string thought = stream_text(delta, xai_wire::Key::REASONING_CONTENT);
      message[xai_wire::Key::CONTENT].get_ref<std::string&>() += piece;
      message[xai_wire::Key::REASONING_CONTENT].get_ref<std::string&>() += thought;
      auto calls = delta.find(xai_wire::Key::TOOL_CALLS);
      // An empty list counts as no calls; otherwise it would reach the switch below and end the
      // open text or thinking block.
      const bool has_calls = calls != delta.end() && calls->is_array() && !calls->empty();
      if (has_calls) {
        for (const auto& call : *calls) message[xai_wire::Key::TOOL_CALLS].push_back(call);
      }
      // Tests the accumulated role rather than the delta's, so a tool output's later pieces are
      // still recognized when they carry no role.
      const bool tool_output = message["role"] == "ROLE_TOOL";
      if (std::string reason = stream_text(out, xai_wire::Key::FINISH_REASON);
          !reason.empty() && reason != "REASON_INVALID") {
        acc[xai_wire::Key::FINISH_REASON] = reason;
        finished = true;
      }
      // Server-side tool outputs stay in the accumulated response; they are not the answer.
      if (tool_output) continue;
      content += piece;
      reasoning += thought;
      // Points into `chunk`, which therefore must not be changed before the loop over `choices`
      // has run.
      if (has_calls) choices.push_back(&*calls);
    }
  }
  if (auto usage = chunk.find(xai_wire::Key::USAGE); usage != chunk.end() && usage->is_object()) {
    // Usage replaces the earlier value instead of adding to it, while citations below are appended
    // chunk by chunk.
    accumulated_[xai_wire::Key::USAGE] = *usage;
  }
  if (auto citations = chunk.find(xai_wire::Key::CITATIONS);
      citations != chunk.end() && citations->is_array()) {
    Json& all = accumulated_[xai_wire::Key::CITATIONS];
    // The first access by key creates a null, which becomes an array here before anything is
    // appended.
    if (!all.is_array()) all = Json::array();
    for (const auto& c : *citations) all.push_back(c);
  }

  // Within one chunk, thinking is emitted before text and text before tool calls, whatever the
  // order of its outputs. With thinking disabled the reasoning gives no events but is still kept
  // in `accumulated_`.
  if (settings_.thinking_enabled && !reasoning.empty()) {
    blocks_.add_thinking(buffer_, output_, reasoning, step.events);
  }
  if (!content.empty()) blocks_.add_text(buffer_, output_, content, step.events);
  for (const Json* calls : choices) {
    // Done before names are checked, so a call to a tool the caller did not supply still ends the
    // open block although it is skipped below.
    blocks_.switch_to(StreamBufferType::TOOL_CALL, buffer_, output_, step.events);
    for (const auto& call : *calls) {
      if (!call.is_object()) continue;
      const Json function = call.value(xai_wire::Key::FUNCTION, Json::object());
      std::string name = stream_text(function, xai_wire::Key::NAME);
      if (!settings_.tool_names.contains(name)) continue;
      std::string id = stream_text(call, xai_wire::Key::ID);
      std::string arguments = stream_text(function, xai_wire::Key::ARGUMENTS);
      // A repeated id continues the buffered call: `{"x":` followed by `1}` under the same id
      // gives `{"x":1}`. Another id starts a new call.
      if (!buffer_.tool_call.empty() && buffer_.id == id) {
        blocks_.append_tool_arguments(buffer_, arguments);
      } else {
        blocks_.start_tool_call(buffer_, output_, id, id, std::move(name), std::move(arguments),
                                step.events);
      }
    }
  }
  // Only what a chunk carries can change the analytics: the latest one that has them wins.
  if (finished || chunk.contains(xai_wire::Key::USAGE))
    process_analytics(response_view(accumulated_), output_);
}

// Call it once, after the last `feed`: `output_` is moved into the result, whereas `accumulated()`
// can still be read afterwards.
StreamEnd StreamAssembler::finish() {
  StreamEnd end;
  // The open block has to close first, since a tool call still in the buffer becomes an output
  // item only then, and it must precede the citations.
  blocks_.switch_to("", buffer_, output_, end.events);
  const Json view = response_view(accumulated_);
  process_citations(view, output_);
  process_code_exec_results(view, output_, settings_);
  end.output = std::move(output_);
  return end;
}

}  // namespace qorv_inference::lm_invoker::xai
