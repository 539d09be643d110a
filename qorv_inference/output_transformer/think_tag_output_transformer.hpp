// ThinkTagOutputTransformer: separates reasoning written between "<think>" and "</think>"
// from the answer, in finished outputs (thinking items) and in streams (thinking blocks).
//
//   #include "qorv_inference/schema/events.hpp"
//   namespace output_transformer = qorv_inference::output_transformer;
//   namespace schema = qorv_inference::schema;
//   using schema::ResponseEvent;
//   output_transformer::ThinkTagOutputTransformer think;
//   schema::LMOutput output;
//   output.add_text(std::string("Hi <think>a b</think> c"));
//   think.transform(output);  // text, thinking, text
//   for (const qorv_core::Event& e : think.transform_event(schema::ResponseEvent::content("b1", "Hi"))) {
//     qorv_core::Json value = e.value;
//   }
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qorv_inference/output_transformer/output_transformer.hpp"

namespace qorv_inference::output_transformer {

struct ThinkTag {
  static constexpr std::string_view PREFIX = "<think>";
  static constexpr std::string_view SUFFIX = "</think>";
};

class ThinkTagOutputTransformer : public BaseOutputTransformer {
 public:
  explicit ThinkTagOutputTransformer(EventEmitterPtr event_emitter = nullptr);

  // Inside a think block: which tag is looked for next, and what a piece of text is.
  bool thinking = false;
  // Ids of the open blocks; empty when none is open.
  std::string response_id;
  std::string thinking_id;

 protected:
  std::vector<LMOutputItem> _transform_output_item(const LMOutputItem& output_item) override;
  std::vector<qorv_core::Event> _transform_event(const qorv_core::Event& event) override;

  void _add_output_item(std::vector<LMOutputItem>& items, std::string_view text);
  void _add_event(std::vector<qorv_core::Event>& events, std::string_view text);
  void _toggle_event_state(std::vector<qorv_core::Event>& events);
  void _start_response(std::vector<qorv_core::Event>& events);
  void _start_thinking(std::vector<qorv_core::Event>& events);
  void _close_response(std::vector<qorv_core::Event>& events);
  void _close_thinking(std::vector<qorv_core::Event>& events);

 private:
  // The end of the last content that may begin a tag ("<thi"): held until the next
  // content or the response end decides, so a tag split across chunks is still found.
  std::string held_;
};

}  // namespace qorv_inference::output_transformer
