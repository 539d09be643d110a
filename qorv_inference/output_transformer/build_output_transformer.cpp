/*
 * Resolves a type given as member or text, refuses what the older factory does not cover, then
 * calls the function held for it in OUTPUT_TRANSFORMER_TYPE_MAP. The public function passes its
 * calls through a deprecation wrapper around build. A name such as "think_tag" passes both checks,
 * an unknown one fails the first and a newer type the second.
 */
#include "qorv_inference/output_transformer/build_output_transformer.hpp"

#include "qorv_core/deprecated.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/output_transformer/output_transformer_config.hpp"

namespace qorv_inference::output_transformer {
namespace {

using schema::OutputTransformerType;

// is_member only changes the wording of messages; the lookup goes by text in both cases.
std::string quoted(const OutputTransformerTypeArg& type) {
  return type.is_member ? detail::member_repr("OutputTransformerType", type.text)
                        : qorv_core::py_repr(type.text);
}

std::shared_ptr<BaseOutputTransformer> build(const OutputTransformerTypeArg& type,
                                             EventEmitterPtr event_emitter,
                                             const qorv_core::Kwargs& kwargs) {
  const auto member = qorv_core::enum_try_from_string<OutputTransformerType>(type.text);
  const auto& map = OUTPUT_TRANSFORMER_TYPE_MAP();
  // A text that names no member ends up like a member without a map entry, so one test covers both
  // and *member below is known to hold a value.
  const auto it = member ? map.find(*member) : map.end();
  if (it == map.end()) {
    throw qorv_core::ValueError("Invalid output transformer type: " + quoted(type) +
                                ". Valid options: " + detail::valid_output_types());
  }
  if (!_LEGACY_OUTPUT_TRANSFORMER_TYPES().count(*member)) {
    throw qorv_core::ValueError("Newer output transformer type " + quoted(type) +
                                " is not supported by `build_output_transformer()`. Please use "
                                "`OutputTransformerConfig.from_config()` instead.");
  }
  qorv_core::Kwargs arguments;
  // The emitter argument is set even when there is none, as an explicit null.
  arguments.set("event_emitter",
                event_emitter ? qorv_core::Value(event_emitter) : qorv_core::Value(nullptr));
  for (const auto& [name, value] : kwargs) arguments.set(name, value);
  return it->second(arguments);
}

}  // namespace

const std::set<OutputTransformerType>& _LEGACY_OUTPUT_TRANSFORMER_TYPES() {
  static const std::set<OutputTransformerType> types = {OutputTransformerType::IDENTITY,
                                                        OutputTransformerType::JSON,
                                                        OutputTransformerType::THINK_TAG};
  return types;
}

std::shared_ptr<BaseOutputTransformer> build_output_transformer(
    const OutputTransformerTypeArg& type, EventEmitterPtr event_emitter,
    const qorv_core::Kwargs& kwargs) {
  // The wrapper is built once, on the first call, and reused by later ones.
  static const auto wrapped =
      qorv_core::deprecated({.deprecated_in = "0.6",
                             .removed_in = "0.7",
                             .details = "Use `OutputTransformerConfig.from_config()` instead."})(
          "build_output_transformer", &build);
  return wrapped(type, std::move(event_emitter), kwargs);
}

}  // namespace qorv_inference::output_transformer
