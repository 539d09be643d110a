/*
 * Applies a transformer's two protected hooks: transform runs the item hook over a finished
 * output, while transform_event and emit run the event hook over one stream event. A hook returns
 * a list, so it can drop, keep or multiply what it is given. The identity versions return their
 * argument unchanged, which lets a subclass override just one hook.
 */
#include "qorv_inference/output_transformer/output_transformer.hpp"

#include <boost/asio/awaitable.hpp>
#include <typeinfo>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_inference/output_transformer/identity_output_transformer.hpp"

namespace qorv_inference::output_transformer {

LMOutput& BaseOutputTransformer::transform(LMOutput& output) {
  std::vector<LMOutputItem> items;
  items.reserve(output.outputs.size());
  for (const auto& item : output.outputs) {
    auto replaced = _transform_output_item(item);
    for (auto& r : replaced) items.push_back(std::move(r));
  }
  output.outputs = std::move(items);
  return output;
}

std::vector<qorv_core::Event> BaseOutputTransformer::transform_event(
    const qorv_core::Event& event) {
  return _transform_event(event);
}

qorv_core::Task<void> BaseOutputTransformer::emit(qorv_core::Event event) {
  if (!event_emitter) throw qorv_core::ValueError(std::string(NO_EMITTER_MESSAGE));
  for (auto& e : _transform_event(event)) co_await event_emitter->emit(std::move(e));
}

const qorv_core::Logger& BaseOutputTransformer::_logger() const {
  // Made on first use and not in the constructor, where typeid(*this) would still name the base
  // class.
  if (!logger_) {
    logger_ = qorv_core::LoggerManager().get_logger(
        qorv_core::detail::demangled_type_name(typeid(*this)));
  }
  return *logger_;
}

std::vector<LMOutputItem> IdentityOutputTransformer::_transform_output_item(
    const LMOutputItem& output_item) {
  return {output_item};
}

std::vector<qorv_core::Event> IdentityOutputTransformer::_transform_event(
    const qorv_core::Event& event) {
  return {event};
}

}  // namespace qorv_inference::output_transformer
