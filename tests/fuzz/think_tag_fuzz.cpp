// Fuzz entry for the think-tag transformer: however a text is cut into stream chunks, the
// non-empty blocks the caller assembles equal the items the finished output gives. The first input
// byte chooses the chunk size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_inference/output_transformer/think_tag_output_transformer.hpp"
#include "qorv_inference/schema/events.hpp"

namespace qorv_fuzz {

inline int think_tag_one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qorv_inference;
  if (size == 0) return 0;
  const std::size_t step = data[0] % 11 + 1;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<std::string> finished;
  {
    output_transformer::ThinkTagOutputTransformer t;
    schema::LMOutput output;
    output.outputs.emplace_back(schema::LMOutputType::TEXT, text);
    for (const auto& item : t.transform(output).outputs) {
      if (const auto* s = std::get_if<std::string>(&item.output)) {
        finished.push_back("text:" + *s);
      } else {
        finished.push_back("thinking:" + std::get<schema::Thinking>(item.output).thinking);
      }
    }
  }

  output_transformer::ThinkTagOutputTransformer t;
  std::vector<qorv_core::Event> events;
  auto feed = [&](const qorv_core::Event& e) {
    for (auto& out : t.transform_event(e)) events.push_back(out);
  };
  for (std::size_t i = 0; i < text.size(); i += step)
    feed(schema::ResponseEvent::content("p", text.substr(i, step)));
  feed(schema::ResponseEvent::end("p"));

  std::vector<std::string> streamed;
  std::string body;
  std::optional<std::string> open;
  for (const auto& e : events) {
    if (e.type == "response_start" || e.type == "thinking_start") {
      if (open) __builtin_trap();  // one block at a time
      open = e.id;
      body.clear();
    } else if (e.type == "response_end" || e.type == "thinking_end") {
      if (open != e.id) __builtin_trap();
      // An empty block ("<think></think>") has no finished item.
      if (!body.empty())
        streamed.push_back((e.type == "response_end" ? "text:" : "thinking:") + body);
      open.reset();
    } else {
      if (open != e.id) __builtin_trap();
      body += e.value.get<std::string>();
    }
  }
  if (open || streamed != finished) __builtin_trap();
  return 0;
}

}  // namespace qorv_fuzz

#ifndef QORV_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qorv_fuzz::think_tag_one_input(data, size);
}
#endif
