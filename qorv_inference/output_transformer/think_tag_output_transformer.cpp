/*
 * Splits text at think tags, looking for the opening tag outside a think block and the closing tag
 * inside one. Finished items are cut in a single pass. Streams need memory between events: the
 * open block's id, the thinking flag and a held-back piece of a possible tag. Incoming response
 * boundaries are replaced by blocks this class opens and closes itself. Both paths use the same
 * thinking flag, so a finished item must not be transformed while a stream is under way.
 */
#include "qorv_inference/output_transformer/think_tag_output_transformer.hpp"

#include <algorithm>

#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/schema/events.hpp"
#include "qorv_inference/schema/thinking.hpp"

namespace qorv_inference::output_transformer {
namespace {

std::string new_block_id() {
  return schema::attachment::detail::uuid4();
}

const std::string& response_type(qorv_core::EventTypeSuffix suffix) {
  static const std::string start =
      std::string(qorv_core::enum_text(qorv_core::EventType::RESPONSE)) +
      std::string(qorv_core::enum_text(qorv_core::EventTypeSuffix::START));
  static const std::string end = std::string(qorv_core::enum_text(qorv_core::EventType::RESPONSE)) +
                                 std::string(qorv_core::enum_text(qorv_core::EventTypeSuffix::END));
  return suffix == qorv_core::EventTypeSuffix::START ? start : end;
}

// Length of the longest end of `text` that is the start of `tag` but not the whole tag.
std::size_t partial_tag_length(std::string_view text, std::string_view tag) {
  // Tries the longest candidate first. For "Hi <thi" and "<think>", n starts at 6 and fails until
  // n = 4, where "<thi" matches. The limit of tag.size() - 1 leaves out the whole tag, which the
  // caller has already searched for.
  for (std::size_t n = std::min(text.size(), tag.size() - 1); n > 0; --n) {
    if (text.substr(text.size() - n) == tag.substr(0, n)) return n;
  }
  return 0;
}

}  // namespace

ThinkTagOutputTransformer::ThinkTagOutputTransformer(EventEmitterPtr event_emitter)
    : BaseOutputTransformer(std::move(event_emitter)) {}

std::vector<LMOutputItem> ThinkTagOutputTransformer::_transform_output_item(
    const LMOutputItem& output_item) {
  if (output_item.type != schema::LMOutputType::TEXT) return {output_item};
  const auto* text = std::get_if<std::string>(&output_item.output);
  if (text == nullptr) return {output_item};
  std::vector<LMOutputItem> result;
  std::string_view remaining = *text;
  // Each item starts outside a think block, so an unclosed tag in one item does not spill into the
  // next.
  thinking = false;
  while (!remaining.empty()) {
    const std::string_view tag = thinking ? ThinkTag::SUFFIX : ThinkTag::PREFIX;
    const auto p = remaining.find(tag);
    if (p == std::string_view::npos) {
      // With no further tag the rest keeps the current kind: "a<think>b" gives the text "a" and
      // then the thinking "b", though the block is never closed.
      _add_output_item(result, remaining);
      break;
    }
    _add_output_item(result, remaining.substr(0, p));
    remaining = remaining.substr(p + tag.size());
    thinking = !thinking;
  }
  // Empty when the text was empty or held nothing but tags; the item then disappears from the
  // output.
  return result;
}

void ThinkTagOutputTransformer::_add_output_item(std::vector<LMOutputItem>& items,
                                                 std::string_view text) {
  if (text.empty()) return;
  if (thinking) {
    schema::Thinking t;
    t.thinking = std::string(text);
    items.emplace_back(schema::LMOutputType::THINKING, std::move(t));
  } else {
    items.emplace_back(schema::LMOutputType::TEXT, std::string(text));
  }
}

std::vector<qorv_core::Event> ThinkTagOutputTransformer::_transform_event(
    const qorv_core::Event& event) {
  // Dropped because a block is opened when its first text arrives. An answer that begins with a
  // think block thus produces no empty response block first.
  if (event.type == response_type(qorv_core::EventTypeSuffix::START)) return {};
  std::vector<qorv_core::Event> result;
  if (event.type == response_type(qorv_core::EventTypeSuffix::END)) {
    // What was held back turned out to be plain text.
    _add_event(result, held_);
    held_.clear();
    // At most one of the two blocks is open, and closing the other does nothing. The held text has
    // to go out before this, while its block still has an id.
    _close_thinking(result);
    _close_response(result);
    return result;
  }
  if (event.type != qorv_core::enum_text(qorv_core::EventType::RESPONSE) ||
      !event.value.is_string()) {
    // Passed on at once, even while a partial tag is held back.
    return {event};
  }
  std::string text = std::move(held_);
  held_.clear();
  // After "Hi <thi", the chunk "nk>a" is read as "<think>a": the response block ends, a thinking
  // block starts, and "a" becomes its content.
  text += event.value.get_ref<const std::string&>();
  std::string_view remaining = text;
  while (!remaining.empty()) {
    const std::string_view tag = thinking ? ThinkTag::SUFFIX : ThinkTag::PREFIX;
    const auto p = remaining.find(tag);
    if (p == std::string_view::npos) {
      const std::size_t keep = partial_tag_length(remaining, tag);
      _add_event(result, remaining.substr(0, remaining.size() - keep));
      // Replaced on every pass that ends here, and left empty when the chunk ends exactly on a
      // tag.
      held_ = std::string(remaining.substr(remaining.size() - keep));
      break;
    }
    _add_event(result, remaining.substr(0, p));
    remaining = remaining.substr(p + tag.size());
    _toggle_event_state(result);
  }
  return result;
}

void ThinkTagOutputTransformer::_add_event(std::vector<qorv_core::Event>& events,
                                           std::string_view text) {
  if (text.empty()) return;
  if (thinking) {
    events.push_back(schema::ThinkingEvent::content(thinking_id, std::string(text)));
  } else {
    _start_response(events);
    events.push_back(schema::ResponseEvent::content(response_id, std::string(text)));
  }
}

void ThinkTagOutputTransformer::_toggle_event_state(std::vector<qorv_core::Event>& events) {
  if (thinking) {
    _close_thinking(events);
  } else {
    // The response closes before thinking opens, so blocks never overlap. The way back opens
    // nothing; the next answer text starts a response block with a new id.
    _close_response(events);
    _start_thinking(events);
  }
}

void ThinkTagOutputTransformer::_start_response(std::vector<qorv_core::Event>& events) {
  if (!response_id.empty()) return;
  response_id = new_block_id();
  events.push_back(schema::ResponseEvent::start(response_id));
}

void ThinkTagOutputTransformer::_start_thinking(std::vector<qorv_core::Event>& events) {
  if (!thinking_id.empty()) return;
  thinking_id = new_block_id();
  thinking = true;
  events.push_back(schema::ThinkingEvent::start(thinking_id));
}

void ThinkTagOutputTransformer::_close_response(std::vector<qorv_core::Event>& events) {
  if (response_id.empty()) return;
  events.push_back(schema::ResponseEvent::end(response_id));
  response_id.clear();
}

void ThinkTagOutputTransformer::_close_thinking(std::vector<qorv_core::Event>& events) {
  if (thinking_id.empty()) return;
  events.push_back(schema::ThinkingEvent::end(thinking_id));
  thinking_id.clear();
  thinking = false;
}

}  // namespace qorv_inference::output_transformer
