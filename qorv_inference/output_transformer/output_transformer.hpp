// BaseOutputTransformer: rewrites a language-model call's finished output item by item, and
// each stream event the provider emits, before the caller sees them.
//
//   #include "qorv_inference/output_transformer/identity_output_transformer.hpp"
//   namespace ot = qorv_inference::output_transformer;
//   class Upper : public ot::IdentityOutputTransformer {
//     std::vector<ot::LMOutputItem> _transform_output_item(const ot::LMOutputItem& item) override {
//       return {item};
//     }
//   };
//
//   Upper upper;
//   qorv_inference::schema::LMOutput output;
//   upper.transform(output);  // changes output.outputs in place
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "qorv_core/event.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/schema/lm_output.hpp"

namespace qorv_inference::output_transformer {

using schema::LMOutput;
using schema::LMOutputItem;
// The caller's event emitter; null means none.
using EventEmitterPtr = std::shared_ptr<const qorv_core::EventEmitter>;

class BaseOutputTransformer {
 public:
  explicit BaseOutputTransformer(EventEmitterPtr event_emitter = nullptr)
      : event_emitter(std::move(event_emitter)) {}
  virtual ~BaseOutputTransformer() = default;
  BaseOutputTransformer(const BaseOutputTransformer&) = delete;
  BaseOutputTransformer& operator=(const BaseOutputTransformer&) = delete;

  EventEmitterPtr event_emitter;

  // Replaces output.outputs by the items the hook returns for each item, in order, and
  // returns the same record. A failing hook leaves outputs as they were.
  virtual LMOutput& transform(LMOutput& output);
  // The events that take this event's place.
  std::vector<qorv_core::Event> transform_event(const qorv_core::Event& event);
  // Transforms the event and emits the results through this transformer's own emitter.
  qorv_core::Task<void> emit(qorv_core::Event event);

 protected:
  virtual std::vector<LMOutputItem> _transform_output_item(const LMOutputItem& output_item) = 0;
  virtual std::vector<qorv_core::Event> _transform_event(const qorv_core::Event& event) = 0;

  // Named after the concrete class ("JSONOutputTransformer").
  const qorv_core::Logger& _logger() const;

 private:
  mutable std::optional<qorv_core::Logger> logger_;
};

// The message of emit() without an emitter.
inline constexpr std::string_view NO_EMITTER_MESSAGE = "Event emitter must be set to emit events.";

}  // namespace qorv_inference::output_transformer
