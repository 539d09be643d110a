// Input preparation and message validation: what every road to a provider runs first.
#include <algorithm>
#include <type_traits>
#include <utility>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/py_repr.hpp"
#include "qorv_inference/constants.hpp"
#include "qorv_inference/input_transformer/input_transformer_chain.hpp"
#include "qorv_inference/invoker_core/input_checks.hpp"
#include "qorv_inference/lm_invoker/base_lm_invoker.hpp"
#include "qorv_inference/schema/attachment/uploaded_attachment.hpp"

namespace qorv_inference::lm_invoker {

using qorv_core::Json;
using qorv_inference::schema::Message;
using qorv_inference::schema::MessageContent;
using qorv_inference::schema::MessageRole;

namespace {

// Renders the parts as one bracketed list for the system-message error, so the refused contents
// can be read in the exception text.
std::string contents_repr(const std::vector<MessageContent>& contents) {
  std::string out = "[";
  for (std::size_t i = 0; i < contents.size(); ++i) {
    if (i) out += ", ";
    out += qorv_inference::schema::content_repr(contents[i]);
  }
  return out + "]";
}

std::string single_quoted(std::string_view text) {
  return "'" + std::string(text) + "'";
}

// Looks only at which alternative is held, so a null pointer counts as an attachment too;
// _validate_attachment is where null is refused.
bool is_attachment(const MessageContent& c) {
  return std::holds_alternative<qorv_inference::schema::AttachmentPtr>(c);
}

// Uses the same two conditions that _apply_attachment_context applies per message, so when no
// message passes, skipping that step changes nothing. Keep the two in step.
bool has_user_attachment(const Message& message) {
  return message.role == MessageRole::USER &&
         std::any_of(message.contents.begin(), message.contents.end(), is_attachment);
}

// Every text a request would carry is UTF-8, or the call is refused before it is made.
void check_message_texts(const Message& message) {
  constexpr std::string_view what = "a message";
  // An attachment matches none of the branches, so this loop checks no text inside one.
  for (const auto& content : message.contents) {
    if (const auto* text = std::get_if<std::string>(&content)) {
      invoker_core::check_text(*text, what);
    } else if (const auto* call = std::get_if<qorv_inference::schema::ToolCall>(&content)) {
      invoker_core::check_text(call->id, what);
      invoker_core::check_text(call->name, what);
      invoker_core::check_json_texts(call->args, what);
    } else if (const auto* result = std::get_if<qorv_inference::schema::ToolResult>(&content)) {
      invoker_core::check_text(result->id, what);
      invoker_core::check_text(result->output, what);
    } else if (const auto* thought = std::get_if<qorv_inference::schema::Thinking>(&content)) {
      invoker_core::check_text(thought->thinking, what);
      invoker_core::check_text(thought->data, what);
    }
  }
}

// 1. A conversation is taken as it is (copied from a const input, moved from an owned one);
// anything else is one user message.
// A part of `Input`, moved when the input is an owned one.
template <typename Input, typename Part>
decltype(auto) part_of(Part& part) {
  // Input comes from a forwarding reference: a const lvalue deduces a const type and yields a
  // const reference, which the caller copies. A non-const lvalue would land in the moving branch
  // just as an rvalue does, so pass a const input whenever the original must stay intact.
  if constexpr (std::is_const_v<std::remove_reference_t<Input>>) {
    return static_cast<const Part&>(part);
  } else {
    return std::move(part);
  }
}

template <typename Input>
std::vector<Message> messages_of(Input&& input) {
  std::vector<Message> messages;
  if (auto* conversation = std::get_if<std::vector<Message>>(&input)) {
    messages = part_of<Input>(*conversation);
  } else if (auto* contents = std::get_if<std::vector<MessageContent>>(&input)) {
    // An empty list is an (empty) conversation, which validation refuses.
    if (!contents->empty()) messages.push_back(Message::user(part_of<Input>(*contents)));
  } else {
    // Only the string alternative is left here: "hi" becomes a conversation of one user message
    // holding "hi".
    messages.push_back(Message::user(part_of<Input>(std::get<std::string>(input))));
  }
  return messages;
}

}  // namespace

// ---- preparation ----

std::pair<std::vector<Message>, Json> BaseLMInvoker::_process_input(
    const qorv_inference::schema::LMInput& input, const std::optional<Json>& config) const {
  // The input is const, so messages_of copies it. The builtin config is only borrowed: even a
  // temporary from the conditional lives until this return expression is finished, by which time
  // its members have been put into the result.
  return _process_input_over(messages_of(input), config,
                             planning_call_ ? _call_builtin_config() : _builtin_config.read());
}

// Same result as _process_input without copying the conversation; the input is left moved-from, so
// the caller must not read its messages afterwards.
std::pair<std::vector<Message>, Json> BaseLMInvoker::_process_owned_input(
    qorv_inference::schema::LMInput&& input, const std::optional<Json>& config) const {
  return _process_input_over(messages_of(std::move(input)), config,
                             planning_call_ ? _call_builtin_config() : _builtin_config.read());
}

// Both entry points meet here. Messages go through transformers, validation, content policy,
// attachment context and system handling in that order; then the config is layered, required
// members under the given or default hyperparameters, and both over what runtime already holds. A
// failure at any step throws before a result exists.
std::pair<std::vector<Message>, Json> BaseLMInvoker::_process_input_over(
    std::vector<Message> messages, const std::optional<Json>& config, const Json& builtin) const {
  // 2-5. A fresh chain per call: transformer instances are never shared between calls.
  if (!input_transformers.empty()) {
    messages = input_transformer::InputTransformerChain::from_configs(input_transformers)
                   .transform(std::move(messages));
  }
  // Runs after the transformers so that their output is held to the rules, not just the caller's
  // input. What the policy and attachment steps produce later is not validated again.
  _validate_messages(messages);
  // Each step takes and returns the conversation: called only when it has work to do.
  if (content_policy) messages = _apply_content_policy(std::move(messages));
  if (std::any_of(messages.begin(), messages.end(), has_user_attachment)) {
    messages = _apply_attachment_context(std::move(messages));
  }

  // 6-7.
  auto [final_messages, runtime] = _handle_system_message(std::move(messages));
  // The get_ref below throws on a value that is not an object, so any other result of the system
  // step is swapped for an empty object first.
  if (!runtime.is_object()) runtime = Json::object();
  // Room for the builtin members: an ordered object that grows copies its values.
  // The required members count: they join with the given hyperparameters.
  runtime.get_ref<Json::object_t&>().reserve(
      runtime.size() + builtin.size() + (config ? *config : default_config).size() +
      (_required_config.is_object() ? _required_config.size() : 0));
  // Must come before the merge below: it lets hyperparameters replace builtin members, and it
  // makes their shared keys visible to the overlap test.
  _copy_builtin_into(builtin, runtime);

  // 8. Given hyperparameters replace the defaults as a whole; with none (and none required)
  // there is nothing to merge.
  const Json& user = config ? *config : default_config;
  // A null value is let through and counts as no hyperparameters. A config that is given but null
  // still keeps the defaults out, since they are used only when config is absent.
  if (!user.is_null() && !user.is_object()) {
    throw qorv_core::TypeError("hyperparameters must be a mapping, got " +
                               qorv_core::py_repr(user) + ".");
  }
  if ((_required_config.is_object() && !_required_config.empty()) ||
      (user.is_object() && !user.empty())) {
    // Required members go in first and the user's overwrite them: required {a: 1} with user {a: 2,
    // b: 3} merges to {a: 2, b: 3}. If runtime already holds b, the overlap is b alone, and b ends
    // as 3.
    Json merged = _required_config.is_object() ? _required_config : Json::object();
    if (user.is_object()) {
      for (const auto& [key, value] : user.items()) merged[key] = value;
    }

    // 9.
    std::vector<std::string> overlap;
    // Has to finish before the merged values are written, because after that every merged key
    // would be found in runtime and reported.
    for (const auto& [key, value] : merged.items()) {
      if (runtime.contains(key)) overlap.push_back(key);
    }
    // The overlap is only reported, not refused; the call goes on with the hyperparameter's value.
    if (!overlap.empty()) {
      _logger().warning("The following config keys will overwrite the builtin config: " +
                        qorv_core::py_repr_set(overlap) +
                        ". Please note that this may alter the behavior defined during init time.");
    }

    // 10.
    for (auto& [key, value] : merged.items()) runtime[key] = std::move(value);
  }
  // Checked last, so texts that come from transformers, the policy or attachment context are
  // covered as well, and the second check sees the whole of runtime, builtin members included.
  for (const auto& message : final_messages) check_message_texts(message);
  invoker_core::check_json_texts(runtime, "the hyperparameters");
  return {std::move(final_messages), std::move(runtime)};
}

// Each content item is replaced by what the policy returns for it, one for one, so the order and
// number of items stay as they were.
std::vector<Message> BaseLMInvoker::_apply_content_policy(std::vector<Message> messages) const {
  if (!content_policy) return messages;
  std::vector<Message> out;
  out.reserve(messages.size());
  for (auto& message : messages) {
    // Copying the whole message keeps its role and other fields; only the contents are rebuilt.
    Message copy = message;
    copy.contents.clear();
    for (const auto& item : message.contents)
      copy.contents.push_back(content_policy->enforce(item));
    out.push_back(std::move(copy));
  }
  return out;
}

// Expands attachments of user messages in place. If an attachment yields a text T and an
// attachment X, the contents [A, attachment, B] become [A, T, X, B]. Attachments in other roles
// are left alone.
std::vector<Message> BaseLMInvoker::_apply_attachment_context(std::vector<Message> messages) const {
  for (auto& message : messages) {
    if (message.role != MessageRole::USER) continue;
    if (std::none_of(message.contents.begin(), message.contents.end(), is_attachment)) continue;
    std::vector<MessageContent> contents;
    // The extra slot fits one attachment that expands to two parts; more parts simply make the
    // vector grow.
    contents.reserve(message.contents.size() + 1);
    for (auto& item : message.contents) {
      if (!is_attachment(item)) {
        // Moving out of the old contents is fine because the whole list is replaced once the loop
        // ends.
        contents.push_back(std::move(item));
        continue;
      }
      for (auto& part : qorv_inference::schema::attachment::Attachment::to_context_contents(
               std::get<qorv_inference::schema::AttachmentPtr>(item))) {
        // The parts come in a variant of their own, so each is unpacked and wrapped again as
        // message content.
        if (auto* text = std::get_if<std::string>(&part)) {
          contents.emplace_back(std::move(*text));
        } else {
          contents.emplace_back(
              std::get<std::shared_ptr<const qorv_inference::schema::attachment::Attachment>>(
                  std::move(part)));
        }
      }
    }
    message.contents = std::move(contents);
  }
  return messages;
}

// This version leaves a system message inside the conversation and contributes no members to
// runtime.
std::pair<std::vector<Message>, Json> BaseLMInvoker::_handle_system_message(
    std::vector<Message> messages) const {
  return {std::move(messages), Json::object()};
}

// Must stay a plain pass-through: where prepares_messages finds no override, _attempt skips this
// body altogether, while count_input_tokens still runs it. Work added here would take effect in
// one and not the other.
qorv_core::Task<std::vector<Message>> BaseLMInvoker::_prepare_messages(
    std::vector<Message> messages) {
  co_return messages;
}

// Splits off a leading system message: [system S, user U] gives [user U] and S. A lone [system S]
// gives [user S] and no instruction, so the conversation never ends up empty because of the split.
std::pair<std::vector<Message>, std::optional<std::string>> BaseLMInvoker::_separate_system_message(
    std::vector<Message> messages) const {
  // The vector converts to a temporary LMInput holding a copy, and the text returned is a copy
  // too, so it outlives both the temporary and the erase below.
  std::optional<std::string> instruction = _get_system_message(messages);
  if (!instruction) return {std::move(messages), std::nullopt};
  if (messages.size() > 1) {
    messages.erase(messages.begin());
    return {std::move(messages), std::move(instruction)};
  }
  std::vector<Message> lone;
  lone.push_back(Message::user(*instruction));
  return {std::move(lone), std::nullopt};
}

// Only the first part of the first message is looked at, so a later system message is not found.
// Input that is not a conversation gives nothing, while an empty system text still counts as an
// instruction.
std::optional<std::string> BaseLMInvoker::_get_system_message(
    const qorv_inference::schema::LMInput& input) {
  const auto* messages = std::get_if<std::vector<Message>>(&input);
  if (!messages || messages->empty()) return std::nullopt;
  const Message& first = messages->front();
  if (first.role != MessageRole::SYSTEM || first.contents.empty()) return std::nullopt;
  const auto* text = std::get_if<std::string>(&first.contents.front());
  if (!text) return std::nullopt;
  return *text;
}

// ---- validation ----

void BaseLMInvoker::_validate_messages(const std::vector<Message>& messages) const {
  if (messages.empty())
    throw qorv_core::ValueError("Messages cannot be empty. Invalid messages: []");
  for (const auto& message : messages) _validate_message(message);
}

// Stops at the first broken rule. The emptiness test comes first, so the system test can assume at
// least one part; a system message of two strings is refused just like one with an attachment.
void BaseLMInvoker::_validate_message(const Message& message) const {
  if (message.contents.empty()) {
    throw qorv_core::ValueError("Message contents cannot be empty. Invalid message: " +
                                message.repr());
  }
  if (message.role == MessageRole::SYSTEM &&
      (message.contents.size() != 1 ||
       !std::holds_alternative<std::string>(message.contents.front()))) {
    throw qorv_core::ValueError("System message must be a single string. Invalid system message: " +
                                contents_repr(message.contents));
  }
  for (const auto& content : message.contents) _validate_message_content(message.role, content);
}

void BaseLMInvoker::_validate_message_content(MessageRole role,
                                              const MessageContent& content) const {
  if (std::holds_alternative<std::string>(content)) return;
  if (is_attachment(content)) {
    std::set<MessageRole> allowed = {MessageRole::USER};
    if (_supports_assistant_attachments) allowed.insert(MessageRole::ASSISTANT);
    // The role is checked before the attachment itself, so an attachment in the wrong role reports
    // the role, whatever else is wrong with it.
    _validate_content_role(role, "Attachment", allowed);
    _validate_attachment(std::get<qorv_inference::schema::AttachmentPtr>(content));
    return;
  }
  // The content-role table, in its order.
  if (std::holds_alternative<qorv_inference::schema::Thinking>(content)) {
    _validate_content_role(role, "Thinking", {MessageRole::ASSISTANT});
  } else if (std::holds_alternative<qorv_inference::schema::ToolCall>(content)) {
    _validate_content_role(role, "ToolCall", {MessageRole::ASSISTANT});
  } else {
    // Whatever alternative remains is treated as a tool result; a new kind of content needs its
    // own branch above, or it gets this rule and this name in the error.
    _validate_content_role(role, "ToolResult", {MessageRole::USER});
  }
}

void BaseLMInvoker::_validate_content_role(MessageRole role, std::string_view content_type,
                                           const std::set<MessageRole>& allowed_roles) {
  if (allowed_roles.contains(role)) return;
  throw qorv_core::ValueError(single_quoted(content_type) + " is not supported in " +
                              single_quoted(qorv_core::enum_text(role)) + " messages.");
}

// The kind decides the rule: an uploaded attachment is matched by provider alone, with its MIME
// type not consulted, while the others are matched by type.
void BaseLMInvoker::_validate_attachment(
    const qorv_inference::schema::AttachmentPtr& content) const {
  if (!content) throw qorv_core::ValueError("An attachment content cannot be null.");
  using qorv_inference::schema::attachment::AttachmentKind;
  if (content->kind() == AttachmentKind::UPLOADED) {
    const auto* uploaded =
        dynamic_cast<const qorv_inference::schema::attachment::UploadedAttachment*>(content.get());
    // The cast gives null if the object is of another class; the fallback avoids dereferencing it
    // and lets the comparison below decide.
    const std::string provider = uploaded ? uploaded->provider : std::string();
    if (provider != model_provider()) {
      throw qorv_core::ValueError("Uploaded attachment with provider type " +
                                  single_quoted(provider) + " is not supported by " +
                                  single_quoted(class_name()) + ".");
    }
    return;
  }
  const std::string type = _attachment_type_of_mime(content->mime_type);
  // URL attachments have their own list, so a type may be accepted as a URL and refused in another
  // form, or the other way round.
  if (content->kind() == AttachmentKind::URL) {
    if (!_supports_type(_supported_url_attachments, type)) {
      throw qorv_core::ValueError(
          "Unsupported URL attachment type: " + type +
          ". Supported types: " + _supported_types_text(_supported_url_attachments) + ".");
    }
    return;
  }
  if (!_supports_type(_supported_attachments, type)) {
    throw qorv_core::ValueError("Unsupported attachment type: " + type + ". Supported types: " +
                                _supported_types_text(_supported_attachments) + ".");
  }
}

}  // namespace qorv_inference::lm_invoker
