/*
 * Answers a query by passing it, as a prompt variable, to the base component's slot machinery.
 * Keyword calls enter through the handler registered at construction, which sorts the keywords
 * into settings and prompt variables and then awaits the same invoke that typed callers use;
 * invoke adds the query and leaves the choice of invoker to _invoke_lm. The public constructors
 * delegate to the protected one, where the handler is registered after the base has been set up.
 * Keyword checks run before the coroutine that calls invoke is created.
 */
#include "qorv_inference/component/generic_lm_component.hpp"

#include <utility>

#include "qorv_core/exceptions.hpp"

namespace qorv_inference::component {

namespace generic_lm_component_detail {

// The keyword arguments of `run`: the invocation settings by name, the rest prompt variables.
LMInvokeOptions read_run_options(const qorv_core::Kwargs& kwargs, std::string& query,
                                 qorv_core::Json& prompt_kwargs) {
  // The query is looked up before the other keywords, so its absence is reported first. A null
  // query counts as given and fails the type check instead.
  const qorv_core::Value* given_query = kwargs.find("query");
  if (!given_query) {
    throw qorv_core::TypeError(
        "GenericLMComponent.invoke() missing 1 required positional argument: 'query'");
  }
  if (!given_query->is_json() || !given_query->json().is_string()) {
    throw qorv_core::TypeError("GenericLMComponent.invoke() argument 'query' must be str, not " +
                               given_query->type_name());
  }
  query = given_query->json().get<std::string>();
  LMInvokeOptions options;
  // For query "Hi", max_calls 3 and tone "dry", options.max_calls becomes 3 and prompt_kwargs
  // {"tone": "dry"}; settings not named keep their defaults, such as the slot "default".
  for (const auto& [name, value] : kwargs) {
    if (name == "query") continue;
    if (name == "event_emitter") {
      if (!value.is_none()) {
        options.event_emitter = value.object<const qorv_core::EventEmitter>();
        if (!options.event_emitter) {
          throw qorv_core::TypeError(
              "GenericLMComponent.invoke() argument 'event_emitter' must be EventEmitter, not " +
              value.type_name());
        }
      }
      continue;
    }
    // These two arrive as typed C++ lists, not as JSON, so they must be handled before
    // value.json() is read below. None leaves the list empty.
    if (name == "history" || name == "extra_contents") {
      if (value.is_none()) continue;
      if (name == "history") {
        auto history = value.object<const std::vector<schema::Message>>();
        if (!history) {
          throw qorv_core::TypeError(
              "GenericLMComponent.invoke() argument 'history' must be list[Message], not " +
              value.type_name());
        }
        options.history = *history;
      } else {
        auto contents = value.object<const std::vector<schema::MessageContent>>();
        if (!contents) {
          throw qorv_core::TypeError(
              "GenericLMComponent.invoke() argument 'extra_contents' must be "
              "list[MessageContent], not " +
              value.type_name());
        }
        options.extra_contents = *contents;
      }
      continue;
    }
    const qorv_core::Json& data = value.json();
    if (name == "hyperparameters") {
      options.hyperparameters = data;
    } else if (name == "max_calls") {
      // Only an integer passes, so a null max_calls is an error and not a request for the default
      // of 1, unlike a null history or event_emitter.
      if (!data.is_number_integer()) {
        throw qorv_core::TypeError("GenericLMComponent.invoke() argument 'max_calls' must be int, not " +
                                   value.type_name());
      }
      options.max_calls = data.get<std::int64_t>();
    } else if (name == "trace_attributes") {
      options.trace_attributes = data;
    } else if (name == "trace_config") {
      options.trace_config = data;
    } else if (name == "slot") {
      // Only the kind is checked here; whether the component has such a slot is decided by
      // _invoke_lm.
      if (!data.is_string()) {
        throw qorv_core::TypeError("GenericLMComponent.invoke() argument 'slot' must be str, not " +
                                   value.type_name());
      }
      options.slot = data.get<std::string>();
    } else {
      // An unrecognised keyword is not an error here: max_call, say, becomes a prompt variable and
      // max_calls stays 1.
      prompt_kwargs[name] = data;
    }
  }
  return options;
}

}  // namespace generic_lm_component_detail

// Built on the first call and alive until the program ends, so the reference can be kept. With
// lm_slots unset, the other fields become the contract of the single default slot.
const LMComponentAttributes& GenericLMComponent::class_attributes() {
  static const LMComponentAttributes attributes{.class_name = "GenericLMComponent",
                                                .prompt_vars = {"query"},
                                                .default_system_template = "",
                                                .default_user_template = "{query}",
                                                .lm_slots = std::nullopt};
  return attributes;
}

GenericLMComponent::GenericLMComponent(LMInvokerArg lm_invoker)
    : GenericLMComponent(class_attributes(), std::move(lm_invoker), std::nullopt) {}

GenericLMComponent::GenericLMComponent(LMInvokerArg lm_invoker,
                                       std::optional<LMFallbackArg> fallback_lms)
    : GenericLMComponent(class_attributes(), std::move(lm_invoker), std::move(fallback_lms)) {}

// A subclass that passes finish as false must still call finish_construction itself; mark_main
// does not depend on it, as it only registers the handler.
GenericLMComponent::GenericLMComponent(const LMComponentAttributes& attributes,
                                       LMInvokerArg lm_invoker,
                                       std::optional<LMFallbackArg> fallback_lms, bool finish)
    : LMComponent(attributes, std::move(lm_invoker), std::move(fallback_lms), finish) {
  mark_main();
}

void GenericLMComponent::mark_main() {
  // The handler keeps a plain pointer to this object, which must therefore outlive the handler and
  // the tasks it returns.
  main("invoke", [this](qorv_core::Kwargs kwargs) -> qorv_core::Task<qorv_core::Value> {
    std::string query;
    qorv_core::Json prompt_kwargs = qorv_core::Json::object();
    LMInvokeOptions options =
        generic_lm_component_detail::read_run_options(kwargs, query, prompt_kwargs);
    // The coroutine captures nothing and takes its values as parameters, because parameters are
    // moved into the coroutine frame, while captures would stay in this local lambda object and be
    // gone once the handler returns.
    auto run = [](GenericLMComponent* self, std::string q, LMInvokeOptions o,
                  qorv_core::Json p) -> qorv_core::Task<qorv_core::Value> {
      schema::LMOutput out = co_await self->invoke(std::move(q), std::move(o), std::move(p));
      co_return qorv_core::Value(std::make_shared<const schema::LMOutput>(std::move(out)),
                                 "LMOutput");
    };
    return run(this, std::move(query), std::move(options), std::move(prompt_kwargs));
  });
}

qorv_core::Task<schema::LMOutput> GenericLMComponent::invoke(std::string query,
                                                              LMInvokeOptions options,
                                                              qorv_core::Json prompt_kwargs) {
  // A null or other non-object value is replaced by an empty object, so that the query can be
  // stored by key. Query "Hi" with null gives {"query": "Hi"}.
  if (!prompt_kwargs.is_object()) prompt_kwargs = qorv_core::Json::object();
  prompt_kwargs["query"] = std::move(query);
  co_return co_await _invoke_lm(std::move(prompt_kwargs), std::move(options));
}

// Not a coroutine itself: the arguments move into the frame of the full overload, so nothing local
// has to survive the return.
qorv_core::Task<schema::LMOutput> GenericLMComponent::invoke(std::string query) {
  return invoke(std::move(query), LMInvokeOptions{}, qorv_core::empty_json_object());
}

qorv_core::Task<schema::LMOutput> GenericLMComponent::invoke(std::string query,
                                                             LMInvokeOptions options) {
  return invoke(std::move(query), std::move(options), qorv_core::empty_json_object());
}

}  // namespace qorv_inference::component
