#include "qorv_inference/dm_invoker/dm_invoker.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>

#include "qorv_core/async_sync.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_core/string_enum.hpp"
#include "qorv_inference/constants.hpp"
#include "qorv_inference/exceptions/error_translator.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/exceptions/invalid_answer.hpp"
#include "qorv_inference/invoker_core/input_checks.hpp"
#include "qorv_inference/observability/tracing.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/schema/otel.hpp"
#include "qorv_inference/utils/validation.hpp"

namespace qorv_inference::dm_invoker {

using observability::SpanAttribute;
using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::AttachmentPtr;
using qorv_inference::schema::attachment::AttachmentKind;

namespace {

// Every text a request would carry is UTF-8, or the call is refused before it is made.
void check_value_texts(const qorv_inference::schema::DMValue& value, std::string_view what) {
  if (value.is<std::string>()) {
    invoker_core::check_text(value.get<std::string>(), what);
  } else if (value.is<qorv_inference::schema::DMObject>()) {
    for (const auto& [key, member] : value.get<qorv_inference::schema::DMObject>()) {
      invoker_core::check_text(key, what);
      check_value_texts(member, what);
    }
  } else if (value.is<qorv_inference::schema::DMList>()) {
    for (const auto& member : value.get<qorv_inference::schema::DMList>())
      check_value_texts(member, what);
  }
}

void check_content_texts(const qorv_inference::schema::DMContent& content, std::string_view what) {
  if (const auto* text = std::get_if<std::string>(&content)) {
    invoker_core::check_text(*text, what);
  } else if (const auto* object = std::get_if<qorv_inference::schema::DMObject>(&content)) {
    for (const auto& [key, member] : *object) {
      invoker_core::check_text(key, what);
      check_value_texts(member, what);
    }
  } else if (const auto* list = std::get_if<qorv_inference::schema::DMList>(&content)) {
    for (const auto& member : *list) check_value_texts(member, what);
  }
}

void check_input_texts(const qorv_inference::schema::DMInput& input) {
  check_content_texts(input.state, "the state");
  for (const auto& [name, question] : input.questions) {
    invoker_core::check_text(name, "a question");
    check_content_texts(question.instructions, "a question");
    if (!question.criteria) continue;
    if (const auto* map = std::get_if<qorv_inference::schema::DMCriteriaMap>(&*question.criteria)) {
      for (const auto& [label, description] : *map) {
        invoker_core::check_text(label, "a question");
        if (description) check_content_texts(*description, "a question");
      }
    } else {
      for (const auto& entry :
           std::get<qorv_inference::schema::DMCriteriaList>(*question.criteria)) {
        check_content_texts(entry, "a question");
      }
    }
  }
  if (input.hyperparameters) {
    invoker_core::check_json_texts(*input.hyperparameters, "the hyperparameters");
  }
}

}  // namespace

BaseDMInvoker::BaseDMInvoker(Options options) : options_(std::move(options)) {}

BaseDMInvoker::~BaseDMInvoker() = default;

void BaseDMInvoker::finish_construction() {
  Options options = std::move(options_);
  options_ = Options{};
  // 1-2.
  _model_id = std::move(options.model_id);
  _logger().info(
      "The 'BaseDMInvoker' class is currently in beta and may be subject to changes in the "
      "future.\nPlease exercise caution when using it in production environments.");
  // 3. The caller's mapping itself; otherwise a copy of the class default.
  default_config = options.default_hyperparameters && !options.default_hyperparameters->is_null()
                       ? std::move(*options.default_hyperparameters)
                       : _default_config;
  // 4-6. The configuration is validated and kept even where it is not honoured.
  const qorv_core::RetryConfig built = _build_retry_config(options.retry_config);
  client_config = _client_config_record(options.client_config);
  _warn_unhonoured_client_config(
      options.client_config,
      "client_config lifecycle settings are not applied by %r because it does not use "
      "PersistentClientMixin.");
  // 7-8. The invoker's own copy, with its translator after the caller's.
  _install_retry_config(built);
  _bind_persistent_client();
  // 10.
  _build_config();
}

std::string BaseDMInvoker::model_name() const {
  return _model_id.name.value_or("");
}

qorv_core::RetryConfig BaseDMInvoker::_build_retry_config(
    const std::optional<RetryConfigArg>& value) {
  return exceptions::build_retry_config(value);
}

void BaseDMInvoker::_build_config() {
  _builtin_config = Json::object();
}

qorv_inference::schema::DMInput BaseDMInvoker::_prepare_dm_input(
    qorv_inference::schema::DMContent state,
    qorv_inference::schema::OrderedMap<qorv_inference::schema::DMQuestion> questions,
    const std::optional<Json>& hyperparameters, Json trace_attributes) const {
  const Json& user = hyperparameters ? *hyperparameters : default_config;
  if (!user.is_null() && !user.is_object()) {
    throw qorv_core::TypeError("hyperparameters must be a mapping, not " +
                               qorv_core::json_type_name(user));
  }
  std::vector<std::string> overlap;
  Json merged = _builtin_config.is_object() ? _builtin_config : Json::object();
  if (user.is_object()) {
    for (const auto& [key, value] : user.items()) {
      if (merged.contains(key)) overlap.push_back(key);
      merged[key] = value;
    }
  }
  if (!overlap.empty()) {
    std::string printed = "{";
    for (std::size_t i = 0; i < overlap.size(); ++i) {
      printed += (i ? ", " : "") + qorv_core::py_repr(overlap[i]);
    }
    _logger().warning("The following config keys will overwrite the builtin config: " + printed +
                      "}. Please note that this may alter the behavior defined during init time.");
  }
  qorv_inference::schema::DMInput input{.state = std::move(state),
                                        .questions = std::move(questions),
                                        .hyperparameters = std::move(merged),
                                        .trace_attributes = std::move(trace_attributes)};
  input.validate();
  _validate_content(input.state);
  for (const auto& [name, question] : input.questions) {
    _validate_content(question.instructions, true);
    if (!question.criteria) continue;
    if (const auto* map = std::get_if<qorv_inference::schema::DMCriteriaMap>(&*question.criteria)) {
      for (const auto& [label, description] : *map) {
        if (description) _validate_content(*description, true);
      }
    } else {
      for (const auto& entry :
           std::get<qorv_inference::schema::DMCriteriaList>(*question.criteria)) {
        _validate_content(entry, true);
      }
    }
  }
  check_input_texts(input);
  return input;
}

Task<qorv_inference::schema::DMOutput> BaseDMInvoker::invoke(
    qorv_inference::schema::DMContent state,
    qorv_inference::schema::OrderedMap<qorv_inference::schema::DMQuestion> questions,
    std::optional<Json> hyperparameters, std::optional<Json> trace_attributes) {
  const auto admitted = _admit_caller(co_await boost::asio::this_coro::executor);
  if (questions.empty()) {
    throw qorv_core::ValueError("`questions` must contain at least one question.");
  }
  Json attributes =
      utils::validate_trace_attributes(trace_attributes.value_or(Json(nullptr)), _logger());
  const qorv_inference::schema::DMInput input =
      _prepare_dm_input(std::move(state), std::move(questions), hyperparameters, attributes);
  _logger().info("Invoking %r", _model_id.to_log_string());

  const auto start = std::chrono::steady_clock::now();
  const std::shared_ptr<qorv_support::trace::Span> span = _build_invoke_span(attributes);
  std::optional<qorv_inference::schema::DMOutput> output;
  std::exception_ptr failure;
  try {
    output =
        co_await qorv_core::retry(&BaseDMInvoker::_invoke, this, std::cref(input), retry_config());
  } catch (...) {
    failure = std::current_exception();
  }
  // A 200 answer that is not the API's shape, whatever class the tables gave it.
  if (failure) failure = exceptions::as_invalid_answer(std::move(failure), class_name());
  if (failure) _fail_span(*span, failure);
  if (!output->duration) {
    output->duration =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // A question the provider left unanswered is named, so the caller can tell it from one
  // that was never asked.
  std::vector<std::string> unanswered;
  for (const auto& [name, question] : input.questions) {
    if (!output->answers.contains(name)) unanswered.push_back(name);
  }
  if (!unanswered.empty()) {
    std::string names;
    for (const auto& n : unanswered) names += (names.empty() ? "" : ", ") + qorv_core::py_repr(n);
    _logger().warning("The decision model left questions unanswered: " + names + ".");
    if (!output->metadata.is_object()) output->metadata = Json::object();
    output->metadata[Key::UNANSWERED_QUESTIONS] = unanswered;
  }
  _set_response_span_attributes(*span, *output);
  span->end();
  co_return std::move(*output);
}

std::shared_ptr<qorv_support::trace::Span> BaseDMInvoker::_build_invoke_span(
    const Json& trace_attributes) const {
  return _start_invoke_span("decisions", observability::to_span_attributes(trace_attributes));
}

void BaseDMInvoker::_set_response_span_attributes(
    qorv_support::trace::Span& span, const qorv_inference::schema::DMOutput& output) const {
  if (output.metadata.is_object()) {
    const auto provider = output.metadata.find(Key::PROVIDER);
    if (provider != output.metadata.end() && provider->is_string()) {
      span.set_attribute(SpanAttribute::RESPONSE_PROVIDER_NAME, provider->get<std::string>());
    }
    const auto byok = output.metadata.find(Key::IS_BYOK);
    if (byok != output.metadata.end() && byok->is_boolean()) {
      span.set_attribute(SpanAttribute::RESPONSE_IS_BYOK, byok->get<bool>());
    }
  }
  if (!output.token_usage) return;
  span.set_attribute(SpanAttribute::USAGE_INPUT_TOKENS, output.token_usage->input_tokens);
  span.set_attribute(SpanAttribute::USAGE_OUTPUT_TOKENS, output.token_usage->output_tokens);
}

void BaseDMInvoker::_validate_content(const qorv_inference::schema::DMContent& content,
                                      bool is_question) const {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, AttachmentPtr>) {
          _validate_attachment(v, is_question);
        } else if constexpr (std::is_same_v<T, qorv_inference::schema::DMObject>) {
          for (const auto& [key, value] : v) validate_value(value, is_question);
        } else if constexpr (std::is_same_v<T, qorv_inference::schema::DMList>) {
          for (const auto& value : v) validate_value(value, is_question);
        }
      },
      content);
}

void BaseDMInvoker::validate_value(const qorv_inference::schema::DMValue& value,
                                   bool is_question) const {
  if (value.is<AttachmentPtr>()) {
    _validate_attachment(value.get<AttachmentPtr>(), is_question);
  } else if (value.is<qorv_inference::schema::DMObject>()) {
    for (const auto& [key, member] : value.get<qorv_inference::schema::DMObject>())
      validate_value(member, is_question);
  } else if (value.is<qorv_inference::schema::DMList>()) {
    for (const auto& member : value.get<qorv_inference::schema::DMList>())
      validate_value(member, is_question);
  }
}

void BaseDMInvoker::_validate_attachment(const AttachmentPtr& content, bool is_question) const {
  if (!content) return;
  const std::string name = qorv_core::py_repr(class_name());
  const std::string location = is_question ? "question content" : "state content";
  const auto& inline_set =
      is_question ? _supported_question_attachments : _supported_state_attachments;
  const auto& url_set =
      is_question ? _supported_question_url_attachments : _supported_state_url_attachments;
  if (content->kind() == AttachmentKind::UPLOADED) {
    throw qorv_core::ValueError("The " + name + " does not support uploaded attachments in " +
                                location + ".");
  }
  const std::string& mime = content->mime_type;
  const auto slash = mime.find('/');
  if (slash == std::string::npos) {
    throw qorv_core::ValueError(
        "Attachment MIME type must have a valid type/subtype: " + qorv_core::py_repr(mime) + ".");
  }
  const std::string type = _attachment_type_of(mime.substr(0, slash));
  if (content->kind() == AttachmentKind::URL) {
    if (!_supports_type(url_set, type)) {
      throw qorv_core::ValueError("Unsupported URL attachment type in " + location + ": " + type +
                                  ". Supported types: " + _supported_types_text(url_set) + ".");
    }
    return;
  }
  if (inline_set.empty()) {
    throw qorv_core::ValueError("The " + name + " does not support attachments in " + location +
                                ": " + type + ".");
  }
  if (!_supports_type(inline_set, type)) {
    throw qorv_core::ValueError("Unsupported attachment type in " + location + ": " + type +
                                ". Supported types: " + _supported_types_text(inline_set) + ".");
  }
}

Json BaseDMInvoker::_format_state(const qorv_inference::schema::DMContent& state) const {
  return qorv_inference::schema::dm_content_to_json(state);
}

Json BaseDMInvoker::_format_questions(
    const qorv_inference::schema::OrderedMap<qorv_inference::schema::DMQuestion>& questions) const {
  Json out = Json::object();
  for (const auto& [name, question] : questions) out[name] = _format_question(name, question);
  return out;
}

Json BaseDMInvoker::_format_question(const std::string&,
                                     const qorv_inference::schema::DMQuestion& question) const {
  return question.to_json();
}

qorv_inference::schema::DMOutput BaseDMInvoker::_process_output(const Json& response) const {
  try {
    qorv_inference::schema::DMOutput output;
    output.answers = _process_answers(response);
    output.token_usage = _process_usage(response);
    output.metadata = _process_metadata(response);
    output.validate();
    return output;
  } catch (...) {
    const std::exception_ptr caught = std::current_exception();
    if (qorv_core::is_cancellation(caught)) throw;
    // The 200 answer is not the API's shape: the same request gets the same answer, so no
    // retry sends it again.
    const qorv_clients::ProviderError shown = exceptions::invalid_answer("", "", response);
    Json debug_info = Json::object();
    debug_info["status_code"] = 200;
    debug_info["body"] = shown.body ? *shown.body : Json("");
    exceptions::InvokerRuntimeError error({.message = "Failed to parse decisions model output.",
                                           .class_name = class_name(),
                                           .debug_info = std::move(debug_info),
                                           .error = caught});
    error.set_recovery(
        qorv_core::RecoveryInfo{.retryable = false, .retry_after_seconds = std::nullopt});
    throw error;
  }
}

std::optional<qorv_inference::schema::TokenUsage> BaseDMInvoker::_process_usage(const Json&) const {
  return std::nullopt;
}

Json BaseDMInvoker::_process_metadata(const Json&) const {
  return Json::object();
}

// Out of line: inline, each moves its content into the full overload, which built the
// content variant's move constructor in every including unit.
qorv_core::Task<qorv_inference::schema::DMOutput> BaseDMInvoker::invoke(
    qorv_inference::schema::DMContent state,
    qorv_inference::schema::OrderedMap<qorv_inference::schema::DMQuestion> questions) {
  return invoke(std::move(state), std::move(questions), std::nullopt, std::nullopt);
}

qorv_core::Task<qorv_inference::schema::DMOutput> BaseDMInvoker::invoke(
    qorv_inference::schema::DMContent state,
    qorv_inference::schema::OrderedMap<qorv_inference::schema::DMQuestion> questions,
    std::optional<qorv_core::Json> hyperparameters) {
  return invoke(std::move(state), std::move(questions), std::move(hyperparameters), std::nullopt);
}

}  // namespace qorv_inference::dm_invoker
