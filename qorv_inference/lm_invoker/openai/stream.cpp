/*
 * Translates Responses API stream events into application events while a response is still
 * arriving. StreamAssembler keeps the id of the current text, thinking and code block, so that the
 * start, content and end events of one block share an id. ResponsesStreamAssembly wraps it, hands
 * on the events and, at the closing event, runs its mapping function over the full response to
 * fill the output. Events go to feed in arrival order, and finish is called after the last one.
 */
#include "qorv_inference/lm_invoker/openai/stream.hpp"

#include "qorv_clients/provider_error.hpp"
#include "qorv_core/json_text.hpp"
#include "qorv_inference/lm_invoker/openai/output.hpp"
#include "qorv_inference/lm_invoker/schema/openai.hpp"
#include "qorv_inference/schema/activity.hpp"
#include "qorv_inference/schema/enums.hpp"
#include "qorv_inference/schema/events.hpp"
#include "qorv_support/crypto/uuid.hpp"

namespace qorv_inference::lm_invoker::openai {

using qorv_core::Json;
namespace wire = lm_invoker::schema::openai;
using wire::Key;
using wire::OutputType;
using namespace qorv_inference::schema;

namespace {

std::string type_of(const Json& value) {
  const Json& t = get_value(value, Key::TYPE);
  return t.is_string() ? t.get<std::string>() : std::string();
}

std::string delta_of(const Json& event) {
  const Json& d = get_value(event, "delta");
  return d.is_string() ? d.get<std::string>() : std::string();
}

}  // namespace

utils::EmbeddedProviderError build_embedded_error(const Json& error) {
  return utils::build_openai_embedded_error(get_value(error, Key::MESSAGE),
                                            get_value(error, Key::CODE),
                                            get_value(error, Key::STATUS_CODE));
}

// Builds the activity from a finished item; a web search without an action object, like an item
// type not handled here, gives nullopt and so no event.
std::optional<qorv_core::Event> stream_activity(const Json& item) {
  const std::string type = type_of(item);
  std::optional<Activity> activity;
  if (type == OutputType::WEB_SEARCH_CALL) {
    const Json& action = get_value(item, "action");
    if (action.is_object()) activity = Activity::from_json(action);
  } else if (type == OutputType::MCP_LIST_TOOLS) {
    Json tools = Json::array();
    const Json& listed = get_value(item, Key::TOOLS);
    if (listed.is_array()) {
      for (const Json& tool : listed) {
        tools.push_back(Json{{Key::NAME, get_value(tool, Key::NAME)},
                             {Key::DESCRIPTION, get_value(tool, Key::DESCRIPTION)}});
      }
    }
    activity = Activity(
        ActivityType::MCP_LIST_TOOLS,
        Json{{"server_name", get_value(item, Key::SERVER_LABEL)}, {"tools", std::move(tools)}});
  } else if (type == OutputType::MCP_CALL) {
    const Json& arguments = get_value(item, Key::ARGUMENTS);
    Json args = arguments.is_string() && !arguments.get_ref<const std::string&>().empty()
                    ? qorv_core::json_loads(arguments.get<std::string>())
                    : Json::object();
    activity =
        Activity(ActivityType::MCP_CALL, Json{{"server_name", get_value(item, Key::SERVER_LABEL)},
                                              {"tool_name", get_value(item, Key::NAME)},
                                              {"args", std::move(args)}});
  }
  if (!activity) return std::nullopt;
  return ActivityEvent::from_activity(qorv_support::crypto::uuid4(), *activity);
}

StreamStep StreamAssembler::feed(const Json& event) {
  StreamStep step;
  feed(event, step);
  return step;
}

void StreamAssembler::feed(const Json& event, StreamStep& step) {
  // The caller may reuse one step, so the results of the previous event go first; a final_response
  // left behind would be mapped a second time.
  step.clear();
  step.final_response.reset();
  const std::string type = type_of(event);
  // An error event carries its fields at the top level, a failed response under response.error,
  // hence the two different arguments.
  if (type == OutputType::ERROR) throw build_embedded_error(event);
  if (type == OutputType::FAILED)
    throw build_embedded_error(get_value(get_value(event, Key::RESPONSE), Key::ERROR));
  step.mark_first_chunk = true;
  if (type == OutputType::TEXT_ADDED) {
    // A reasoning text part is a thinking block; answer text and refusal parts are
    // response blocks.
    if (type_of(get_value(event, Key::PART)) == OutputType::REASONING_TEXT) {
      open_reasoning_text(step);
    } else {
      // One id is held at a time: the deltas and the end that follow use it until the next part
      // replaces it.
      text_id_ = qorv_support::crypto::uuid4();
      step.events.push_back(ResponseEvent::start(text_id_));
    }
  } else if (type == OutputType::REASONING_TEXT_DELTA) {
    // A delta may come with no part announced before it; opening the block here keeps its content
    // event from preceding a start.
    if (!reasoning_text_open_) open_reasoning_text(step);
    step.events.push_back(ThinkingEvent::content(thinking_id_, delta_of(event)));
  } else if (type == OutputType::REASONING_TEXT_DONE) {
    // The flag pairs ends with starts: a done event with no open block adds nothing, and a
    // repeated one is ignored.
    if (reasoning_text_open_) step.events.push_back(ThinkingEvent::end(thinking_id_));
    reasoning_text_open_ = false;
  } else if (type == OutputType::REFUSAL_DELTA) {
    // Refusals reuse text_id_ because their part was opened by the same branch as answer text.
    step.events.push_back(ResponseEvent::content(text_id_, delta_of(event)));
  } else if (type == OutputType::REFUSAL_DONE) {
    step.events.push_back(ResponseEvent::end(text_id_));
  } else if (type == OutputType::REASONING_ADDED) {
    thinking_id_ = qorv_support::crypto::uuid4();
    step.events.push_back(ThinkingEvent::start(thinking_id_));
  } else if (type == OutputType::CODE_INTERPRETER_CALL_IN_PROGRESS) {
    code_id_ = qorv_support::crypto::uuid4();
    step.events.push_back(CodeEvent::start(code_id_));
  } else if (type == OutputType::TEXT_DONE) {
    step.events.push_back(ResponseEvent::end(text_id_));
  } else if (type == OutputType::REASONING_DONE) {
    step.events.push_back(ThinkingEvent::end(thinking_id_));
  } else if (type == OutputType::CODE_INTERPRETER_CALL_DONE) {
    step.events.push_back(CodeEvent::end(code_id_));
  } else if (type == OutputType::TEXT_DELTA) {
    step.events.push_back(ResponseEvent::content(text_id_, delta_of(event)));
  } else if (type == OutputType::REASONING_DELTA) {
    step.events.push_back(ThinkingEvent::content(thinking_id_, delta_of(event)));
  } else if (type == OutputType::CODE_INTERPRETER_CALL_DELTA) {
    step.events.push_back(CodeEvent::content(code_id_, delta_of(event)));
  } else if (type == OutputType::ITEM_DONE) {
    if (auto activity = stream_activity(get_value(event, "item"))) {
      step.events.push_back(std::move(*activity));
    }
  } else if (type == OutputType::COMPLETED || type == OutputType::INCOMPLETE) {
    // An incomplete response, for example one stopped by a token limit, also counts as finished
    // and is mapped like a completed one.
    finished_ = true;
    step.final_response = get_value(event, Key::RESPONSE);
  }
}

void StreamAssembler::open_reasoning_text(StreamStep& step) {
  thinking_id_ = qorv_support::crypto::uuid4();
  reasoning_text_open_ = true;
  step.events.push_back(ThinkingEvent::start(thinking_id_));
}

void StreamAssembler::finish() const {
  // Only a completed or incomplete event sets the flag, so a stream cut off after some deltas
  // throws here instead of passing for a whole answer.
  if (finished_) return;
  throw qorv_clients::ProviderError("openai.APIConnectionError",
                                    "The response stream ended before the response was complete.");
}

void ResponsesStreamAssembly::feed(const Json& event, lm_invoker::StreamStep& step) {
  events_.feed(event, step_);
  step.mark_first_chunk = step_.mark_first_chunk;
  // Swapped, not copied: both lists keep their room from one event to the next.
  step.events.swap(step_.events);
  if (!step_.final_response) return;
  // The events of this step are already in place; storing the exception instead of letting it
  // escape lets the caller still read them.
  try {
    map_response_(*step_.final_response, output_);
  } catch (...) {
    step.error = std::current_exception();
  }
}

qorv_inference::schema::LMOutput ResponsesStreamAssembly::finish() {
  // Must run first: it throws on a cut-off stream before the output is moved out. After the move
  // output_ is spent, so call this once.
  events_.finish();
  return std::move(output_);
}

}  // namespace qorv_inference::lm_invoker::openai
