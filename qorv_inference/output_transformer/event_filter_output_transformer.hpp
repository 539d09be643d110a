// EventFilterOutputTransformer: keeps only the stream events of chosen base types and of
// their start and end types; finished outputs pass unchanged.
//
//   #include "qorv_inference/schema/events.hpp"
//   namespace schema = qorv_inference::schema;
//   namespace output_transformer = qorv_inference::output_transformer;
//   using schema::ResponseEvent;
//   output_transformer::EventFilterOutputTransformer only_thinking({"thinking"});
//   std::vector<qorv_core::Event> kept =
//       only_thinking.transform_event(schema::ResponseEvent::content("b1", "x"));  // empty: dropped
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_inference/output_transformer/identity_output_transformer.hpp"

namespace qorv_inference::output_transformer {

class EventFilterOutputTransformer : public IdentityOutputTransformer {
 public:
  // ValueError "Event type cannot be empty." for an entry whose base type is blank.
  explicit EventFilterOutputTransformer(const std::vector<std::string>& event_types);

  const std::set<std::string> allowed_event_types;

  static std::string _extract_base_event_type(std::string_view event_type);
  static std::set<std::string> _build_allowed_event_types(
      const std::vector<std::string>& event_types);

 protected:
  std::vector<qorv_core::Event> _transform_event(const qorv_core::Event& event) override;
};

}  // namespace qorv_inference::output_transformer
