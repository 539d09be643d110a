/*
 * Turns the JSON of a chat or image response into an LMOutput, in two stages. response_view and
 * image_view first reduce the response to a flat view with merged texts, uniform tool calls and
 * usage; the process_ functions then read that view and add to the output what the settings ask
 * for. A second route splits the view into SdkChatMembers and builds the output from those,
 * sharing the add_ helpers so both routes agree. Overloads taking an rvalue move texts out of
 * their argument, so the caller must not read it afterwards.
 */
#include "qorv_inference/lm_invoker/xai/output.hpp"

#include <charconv>
#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "qorv_core/json_text.hpp"
#include "qorv_inference/lm_invoker/schema/xai.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/schema/code_exec_result.hpp"
#include "qorv_inference/schema/token_usage.hpp"

namespace qorv_inference::lm_invoker::xai {

namespace {

using qorv_core::Json;
namespace xai_wire = ::qorv_inference::lm_invoker::schema::xai;
namespace qs = ::qorv_inference::schema;

constexpr std::string_view OUT_ROLE_TOOL = "ROLE_TOOL";

// A missing key, a null value and a non-object parent all come back as nullptr, so callers need
// one check for "not there". The pointer goes into `object` and holds only while that is neither
// changed nor destroyed.
const Json* out_field(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// A value of another type than text reads as empty, the same as a missing one; nothing is raised.
std::string out_text(const Json& object, std::string_view key) {
  const Json* value = out_field(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// out_text of an object the caller gives up: the text is moved out of it.
std::string out_text(Json& object, std::string_view key) {
  // The cast is sound because `object` itself is non-const here; out_field only added the const.
  // The key stays in the object with a moved-from string, so a field can be taken this way once.
  Json* value = const_cast<Json*>(out_field(object, key));
  return value && value->is_string() ? std::move(value->get_ref<std::string&>()) : std::string();
}

// Appends `text` to `to`: the first one is taken as it is.
void join(std::string& to, std::string text) {
  // Taking over the first text avoids a copy, which counts for the common answer with a single
  // output.
  if (to.empty()) {
    to = std::move(text);
  } else {
    to += text;
  }
}

// Reads a token count that may be a number or a text. A missing, null, fractional or otherwise
// typed value counts as 0.
std::int64_t out_count(const Json& usage, std::string_view key) {
  const Json* value = out_field(usage, key);
  if (!value) return 0;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  // A 64-bit count comes as a text in the JSON form; one that is not a number counts none.
  if (value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    std::int64_t n = 0;
    // The whole text must be digits with at most a leading minus: "128" gives 128, while "128x",
    // "" and a number too large for 64 bits give 0.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    return error == std::errc() && end == text.data() + text.size() ? n : 0;
  }
  return 0;
}

// Gives every call the same shape: id as text, type as number, function as an object. Later code
// relies on that and reads the function with at(), which would raise if the key were missing.
Json out_view_tool_call(const Json& call) {
  Json out = Json::object();
  out[xai_wire::Key::ID] = out_text(call, xai_wire::Key::ID);
  const Json* type = out_field(call, xai_wire::Key::TYPE);
  out[xai_wire::Key::TYPE] = tool_call_type_number(type != nullptr ? *type : Json());
  Json function = Json::object();
  // Without a function the object stays empty, and its name later reads as "".
  if (const Json* f = out_field(call, xai_wire::Key::FUNCTION)) {
    function[xai_wire::Key::NAME] = out_text(*f, xai_wire::Key::NAME);
    function[xai_wire::Key::ARGUMENTS] = out_text(*f, xai_wire::Key::ARGUMENTS);
  }
  out[xai_wire::Key::FUNCTION] = std::move(function);
  return out;
}

Json out_view_message(const Json& message) {
  Json out = Json::object();
  out[xai_wire::Key::CONTENT] = out_text(message, xai_wire::Key::CONTENT);
  Json calls = Json::array();
  if (const Json* list = out_field(message, xai_wire::Key::TOOL_CALLS)) {
    for (const auto& call : *list) calls.push_back(out_view_tool_call(call));
  }
  out[xai_wire::Key::TOOL_CALLS] = std::move(calls);
  return out;
}

}  // namespace

// Maps a tool call type given by name or by number to the number. A name's position in NAMES is
// its number, so entries must keep their order: "TOOL_CALL_TYPE_CODE_EXECUTION_TOOL" gives 4.
// Unknown names and other JSON types give 0, the same as the INVALID entry.
int tool_call_type_number(const Json& type) {
  static constexpr std::string_view NAMES[] = {"TOOL_CALL_TYPE_INVALID",
                                               "TOOL_CALL_TYPE_CLIENT_SIDE_TOOL",
                                               "TOOL_CALL_TYPE_WEB_SEARCH_TOOL",
                                               "TOOL_CALL_TYPE_X_SEARCH_TOOL",
                                               "TOOL_CALL_TYPE_CODE_EXECUTION_TOOL",
                                               "TOOL_CALL_TYPE_COLLECTIONS_SEARCH_TOOL",
                                               "TOOL_CALL_TYPE_MCP_TOOL",
                                               "TOOL_CALL_TYPE_ATTACHMENT_SEARCH_TOOL"};
  // A number passes through unchecked, even one beyond the end of NAMES.
  if (type.is_number_integer()) return type.get<int>();
  if (!type.is_string()) return 0;
  const auto name = type.get<std::string>();
  for (int i = 0; i < static_cast<int>(std::size(NAMES)); ++i) {
    if (name == NAMES[i]) return i;
  }
  return 0;
}

namespace {

// The view of `response`; a non-const one gives up its texts and usage to it.
template <typename Response>
Json view_of(Response& response) {
  using Member = std::conditional_t<std::is_const_v<Response>, const Json, Json>;
  // Texts and calls of all non-tool outputs are gathered across the loop, so an answer split over
  // several outputs reads as one.
  std::string content;
  std::string reasoning;
  Json tool_calls = Json::array();
  Json tool_outputs = Json::array();
  std::optional<std::string> finish_reason;
  if (const Json* outputs = out_field(response, "outputs")) {
    for (const auto& out : *outputs) {
      const Json* message = out_field(out, xai_wire::Key::MESSAGE);
      // The message is const here, so the copying out_text is chosen and the role is left in
      // place.
      if (message && out_text(*message, "role") == OUT_ROLE_TOOL) {
        tool_outputs.push_back(
            Json{{std::string(xai_wire::Key::MESSAGE), out_view_message(*message)}});
        // A tool's message stays apart from the answer's text, and its finish reason is skipped
        // too, so it cannot replace the model's.
        continue;
      }
      if (message) {
        // Member decides which out_text overload runs: for a const response the cast changes
        // nothing and the texts are copied; for a non-const one they are moved out.
        Member& text = const_cast<Member&>(*message);
        join(content, out_text(text, xai_wire::Key::CONTENT));
        join(reasoning, out_text(text, xai_wire::Key::REASONING_CONTENT));
        if (const Json* list = out_field(*message, xai_wire::Key::TOOL_CALLS)) {
          for (const auto& call : *list) tool_calls.push_back(out_view_tool_call(call));
        }
      }
      std::string reason = out_text(out, xai_wire::Key::FINISH_REASON);
      // The last usable reason wins: outputs ending in "REASON_STOP" and then "REASON_INVALID"
      // leave "REASON_STOP".
      if (!reason.empty() && reason != "REASON_INVALID") finish_reason = std::move(reason);
    }
  }
  Json view = Json::object();
  // Room for every member: an ordered object that grows copies its values (the content too).
  view.get_ref<Json::object_t&>().reserve(7);
  // At most seven members follow, usage and finish reason being optional. The reserve above counts
  // them, so raise it along with any new member.
  view[xai_wire::Key::CONTENT] = std::move(content);
  view[xai_wire::Key::REASONING_CONTENT] = std::move(reasoning);
  view[xai_wire::Key::TOOL_CALLS] = std::move(tool_calls);
  view[xai_wire::Key::TOOL_OUTPUTS] = std::move(tool_outputs);
  view[xai_wire::Key::CITATIONS] = response.value(xai_wire::Key::CITATIONS, Json::array());
  if (const Json* usage = out_field(response, xai_wire::Key::USAGE)) {
    if constexpr (std::is_const_v<Response>) {
      view[xai_wire::Key::USAGE] = *usage;
    } else {
      view[xai_wire::Key::USAGE] = std::move(*const_cast<Json*>(usage));
    }
  }
  if (finish_reason) view[xai_wire::Key::FINISH_REASON] = std::move(*finish_reason);
  return view;
}

}  // namespace

Json response_view(const Json& response) {
  return view_of(response);
}

// Inside the function the named parameter is a non-const lvalue, so view_of is instantiated for
// plain Json and takes its moving branches.
Json response_view(Json&& response) {
  return view_of(response);
}

// Only the first image is used. With no images the view has no "base64" member at all; usage is
// carried over either way, for process_analytics.
Json image_view(const Json& response) {
  Json view = Json::object();
  if (const Json* images = out_field(response, "images"); images && !images->empty()) {
    view["base64"] = out_text(images->at(0), "base64");
  }
  if (const Json* usage = out_field(response, xai_wire::Key::USAGE))
    view[xai_wire::Key::USAGE] = *usage;
  return view;
}

namespace {

// process_text of `content`, the view's.
void add_content(std::string content, qs::LMOutput& output, const OutputSettings& settings) {
  // Returning early on empty content also keeps the structured parser from being called with an
  // empty text, as in an answer made only of tool calls.
  if (content.empty()) return;
  if (settings.structured) {
    // Structured output replaces the plain text: the content is not added a second time as text.
    output.add_structured(std::vector<qs::StructuredOutput>{settings.structured(content)});
    return;
  }
  output.add_text(std::move(content));
}

// View is Json or const Json, which picks the moving or the copying out_text for the content. The
// processors take a const view, so the rest is copied. Moving the content early is fine because no
// later step reads the view's own content; code execution reads that of the nested tool messages.
template <typename View>
qs::LMOutput standard_output(View& view, const OutputSettings& settings) {
  qs::LMOutput output;
  process_thinkings(view, output, settings);
  add_content(out_text(view, xai_wire::Key::CONTENT), output, settings);
  process_tool_calls(view, output, settings);
  process_code_exec_results(view, output, settings);
  process_attachments(view, output, settings);
  process_citations(view, output);
  process_analytics(view, output);
  return output;
}

}  // namespace

qs::LMOutput process_standard_output(const Json& view, const OutputSettings& settings) {
  return standard_output(view, settings);
}

qs::LMOutput process_standard_output(Json&& view, const OutputSettings& settings) {
  return standard_output(view, settings);
}

namespace {

// process_thinkings of the view's reasoning content.
void add_reasoning(std::string reasoning, qs::LMOutput& output, const OutputSettings& settings) {
  // The check is repeated here because the SdkChatMembers route calls this function directly,
  // without process_thinkings.
  if (!settings.thinking_enabled) return;
  std::vector<qs::Thinking> thinkings;
  if (!reasoning.empty()) {
    qs::Thinking thinking;
    thinking.thinking = std::move(reasoning);
    thinkings.push_back(std::move(thinking));
  }
  // With thinking enabled the call is made even when there was no reasoning, then with an empty
  // list.
  output.add_thinking(std::move(thinkings));
}

// process_citations of the view's citations.
template <typename Urls>
void add_citations(const Urls& urls, qs::LMOutput& output) {
  // Urls is a JSON array on the view route and a list of strings on the members route; both need
  // only empty(), size() and iteration.
  if (urls.empty()) return;
  std::vector<qorv_core::Chunk> chunks;
  chunks.reserve(urls.size());
  for (const auto& url : urls) {
    qorv_core::Chunk chunk;
    // The content is the same fixed marker for each citation; the URL itself is found in the
    // metadata.
    chunk.content = std::string(xai_wire::Key::URL_CITATION);
    chunk.metadata = Json::object();
    chunk.metadata[xai_wire::Key::URL] = url;
    chunk.metadata[xai_wire::Key::TYPE] = xai_wire::Key::URL_CITATION;
    chunks.push_back(std::move(chunk));
  }
  output.add_citation(std::move(chunks));
}

// process_analytics of the view's finish reason and usage counts.
void add_analytics(std::string reason, const std::optional<SdkChatMembers::Usage>& usage,
                   qs::LMOutput& output) {
  if (!reason.empty()) {
    // Into the output's own empty mapping where it has one, instead of a new one for it.
    if (!output.finish_details.is_object() || !output.finish_details.empty()) {
      // Details already present are dropped, so the finish reason ends up as the sole entry. An
      // empty reason leaves finish_details untouched.
      output.finish_details = Json::object();
    }
    output.finish_details.get_ref<Json::object_t&>().emplace_back(
        std::string(xai_wire::Key::FINISH_REASON), std::move(reason));
  }
  if (!usage) return;
  // Reasoning tokens are added to the completion tokens and also passed separately. Prompt 100,
  // completion 20, reasoning 30 and cached 40 are handed over as 100, 50, 40, none, 30.
  output.token_usage = qs::TokenUsage::from_token_details(
      usage->prompt_tokens, usage->completion_tokens + usage->reasoning_tokens,
      usage->cached_prompt_text_tokens, std::nullopt, usage->reasoning_tokens);
}

// The view's usage counts, when it has a usage.
std::optional<SdkChatMembers::Usage> usage_counts(const Json& view) {
  // An empty usage object still gives a Usage, with zeros throughout; a missing or non-object one
  // gives none, and token_usage is then not set.
  const Json* usage = out_field(view, xai_wire::Key::USAGE);
  if (!usage || !usage->is_object()) return std::nullopt;
  return SdkChatMembers::Usage{
      .prompt_tokens = out_count(*usage, xai_wire::Key::PROMPT_TOKENS),
      .completion_tokens = out_count(*usage, xai_wire::Key::COMPLETION_TOKENS),
      .reasoning_tokens = out_count(*usage, xai_wire::Key::REASONING_TOKENS),
      .cached_prompt_text_tokens = out_count(*usage, xai_wire::Key::CACHED_PROMPT_TEXT_TOKENS)};
}

// A list member of the view as the view has it: an array, empty when there is none.
Json view_list(Json& list) {
  // chat_members_of_view leaves an empty list unset, so the null is turned back into the array a
  // view would have.
  return list.is_null() ? Json::array() : std::move(list);
}

}  // namespace

// Splits a view into plain members, moving the texts and lists out of it. Empty lists and an empty
// finish reason are left unset rather than stored.
SdkChatMembers chat_members_of_view(Json&& view) {
  SdkChatMembers members;
  members.content = out_text(view, xai_wire::Key::CONTENT);
  members.reasoning_content = out_text(view, xai_wire::Key::REASONING_CONTENT);
  for (auto [key, to] : {std::pair{xai_wire::Key::TOOL_CALLS, &members.tool_calls},
                         std::pair{xai_wire::Key::TOOL_OUTPUTS, &members.tool_outputs}}) {
    // Casting away const is allowed since the view is the caller's to give up, and lets the list
    // be moved instead of copied.
    Json* list = const_cast<Json*>(out_field(view, key));
    if (list && !list->empty()) *to = std::move(*list);
  }
  if (const Json* citations = out_field(view, xai_wire::Key::CITATIONS)) {
    for (const Json& url : *citations) {
      // A citation that is not a text is kept as its JSON text, so 5 becomes "5".
      members.citations.push_back(url.is_string() ? url.get<std::string>() : url.dump());
    }
  }
  members.usage = usage_counts(view);
  std::string reason = out_text(view, xai_wire::Key::FINISH_REASON);
  if (!reason.empty()) members.finish_reason = std::move(reason);
  return members;
}

// standard_output of the members' view, in its order.
qs::LMOutput process_standard_output(SdkChatMembers&& members, const OutputSettings& settings) {
  qs::LMOutput output;
  add_reasoning(std::move(members.reasoning_content), output, settings);
  add_content(std::move(members.content), output, settings);
  // Each of the three processors returns at once when its own setting is off, so with all three
  // off, building the JSON object would be wasted work.
  if (settings.has_tools || settings.code_interpreter || settings.image_generation) {
    // The rarer members go through the view's own processors.
    Json rest = Json::object();
    rest[xai_wire::Key::TOOL_CALLS] = view_list(members.tool_calls);
    rest[xai_wire::Key::TOOL_OUTPUTS] = view_list(members.tool_outputs);
    process_tool_calls(rest, output, settings);
    process_code_exec_results(rest, output, settings);
    process_attachments(rest, output, settings);
  }
  add_citations(members.citations, output);
  add_analytics(members.finish_reason ? std::move(*members.finish_reason) : std::string(),
                members.usage, output);
  return output;
}

void process_thinkings(const Json& view, qs::LMOutput& output, const OutputSettings& settings) {
  // Checking before out_text saves copying a reasoning text that add_reasoning would then drop.
  if (!settings.thinking_enabled) return;
  add_reasoning(out_text(view, xai_wire::Key::REASONING_CONTENT), output, settings);
}

void process_text(const Json& view, qs::LMOutput& output, const OutputSettings& settings) {
  add_content(out_text(view, xai_wire::Key::CONTENT), output, settings);
}

void process_tool_calls(const Json& view, qs::LMOutput& output, const OutputSettings& settings) {
  if (!settings.has_tools) return;
  std::vector<qs::ToolCall> calls;
  if (const Json* list = out_field(view, xai_wire::Key::TOOL_CALLS)) {
    for (const auto& call : *list) {
      const Json& function = call.at(xai_wire::Key::FUNCTION);
      std::string name = out_text(function, xai_wire::Key::NAME);
      // Calls to tools the caller did not declare are left out without an error, such as those the
      // service ran itself.
      if (!settings.tool_names.contains(name)) continue;
      qs::ToolCall tool_call;
      tool_call.id = out_text(call, xai_wire::Key::ID);
      tool_call.name = std::move(name);
      // Arguments arrive as JSON text and are parsed only for calls that are kept.
      tool_call.args = qorv_core::json_loads(out_text(function, xai_wire::Key::ARGUMENTS));
      calls.push_back(std::move(tool_call));
    }
  }
  output.add_tool_call(std::move(calls));
}

// Pairs the code that was run with its printed output, one result per tool output. Only the first
// call of a tool message is looked at; messages without calls or of another type are skipped.
void process_code_exec_results(const Json& view, qs::LMOutput& output,
                               const OutputSettings& settings) {
  if (!settings.code_interpreter) return;
  const Json* tool_outputs = out_field(view, xai_wire::Key::TOOL_OUTPUTS);
  if (!tool_outputs || tool_outputs->empty()) return;
  for (const auto& tool_output : *tool_outputs) {
    const Json* message = out_field(tool_output, xai_wire::Key::MESSAGE);
    if (!message || message->empty()) continue;
    const Json* calls = out_field(*message, xai_wire::Key::TOOL_CALLS);
    if (!calls || calls->empty()) continue;
    const Json& first = calls->at(0);
    // Compares numbers, which works because out_view_tool_call has already turned type names into
    // numbers.
    if (first.value(xai_wire::Key::TYPE, Json(0)) != Json(CODE_EXECUTION_TOOL_CALL_TYPE)) continue;
    // Two JSON texts are parsed: the message content holds what the run printed, the call's
    // arguments hold the code. If either parses to something other than an object, its fields read
    // as empty.
    const Json result = qorv_core::json_loads(out_text(*message, xai_wire::Key::CONTENT));
    const Json arguments = qorv_core::json_loads(
        out_text(first.at(xai_wire::Key::FUNCTION), xai_wire::Key::ARGUMENTS));
    qs::CodeExecResult exec;
    exec.id = out_text(first, xai_wire::Key::ID);
    exec.code = out_text(arguments, xai_wire::Key::CODE);
    // Standard output goes in before standard error, and an empty stream adds no entry; a run that
    // printed nothing is still reported, with its code.
    for (std::string_view key : {xai_wire::Key::STDOUT, xai_wire::Key::STDERR}) {
      std::string text = out_text(result, key);
      if (!text.empty()) exec.output.emplace_back(std::move(text));
    }
    output.add_code_exec_result(std::move(exec));
  }
}

// Reads the "base64" member that image_view fills in; response_view does not set it.
void process_attachments(const Json& view, qs::LMOutput& output, const OutputSettings& settings) {
  if (!settings.image_generation) return;
  auto attachment = std::make_shared<const qs::attachment::Attachment>(
      qs::attachment::Attachment::from_data_url(out_text(view, "base64")));
  output.add_attachment(std::move(attachment));
}

void process_analytics(const Json& view, qs::LMOutput& output) {
  add_analytics(out_text(view, xai_wire::Key::FINISH_REASON), usage_counts(view), output);
}

void process_citations(const Json& view, qs::LMOutput& output) {
  // Citations that are null in the view count as missing here, and an empty array is dropped by
  // add_citations.
  const Json* citations = out_field(view, xai_wire::Key::CITATIONS);
  if (!citations) return;
  add_citations(*citations, output);
}

}  // namespace qorv_inference::lm_invoker::xai
