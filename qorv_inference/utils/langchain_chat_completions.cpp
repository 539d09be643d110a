/*
 * Runs chat models over a chat completions service. The factory reads keyword arguments into
 * shared constant settings; the model and the runnables made from it turn messages into a request
 * body, send it through a new client for each call or stream, and map the reply back. A whole
 * answer goes through message_of, a streamed one chunk by chunk through chunk_of. Binding tools or
 * a schema makes a new runnable that shares the settings and leaves the model unchanged.
 */
#include "qorv_inference/utils/langchain_chat_completions.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv_clients/openai/chat_completions.hpp"
#include "qorv_clients/openai/client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/overload.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/timeout_units.hpp"

namespace qorv_inference::utils {

using qorv_core::Json;
using qorv_core::Task;
namespace lc = langchain;

// Named, not anonymous: the unity build joins this file with others.
namespace chat_completions_model_impl {

struct Settings {
  std::string model;
  std::optional<qorv_core::Secret> api_key;
  std::string base_url = std::string(qorv_clients::openai::DEFAULT_BASE_URL);
  std::optional<double> timeout;
  std::int64_t max_retries = 0;
  // Arguments with no field of their own; they are copied into each request body.
  Json defaults = Json::object();
};

// A null is accepted for the key, the base URL and the time-out and leaves each at its initial
// value; `model` and `max_retries` take no null.
Settings read_settings(const qorv_core::Kwargs& kwargs) {
  Settings s;
  for (const auto& [name, value] : kwargs) {
    if (name == "api_key") {
      // A Secret is not JSON, so the key is handled before the check below that turns away other
      // objects.
      if (auto secret = value.object<const qorv_core::Secret>()) {
        s.api_key = *secret;
      } else if (value.is_json() && value.json().is_string()) {
        s.api_key = qorv_core::Secret(value.json().get<std::string>());
      } else if (!value.is_none()) {
        throw qorv_core::TypeError("ChatCompletions() argument 'api_key' must be a str.");
      }
      continue;
    }
    if (!value.is_json()) {
      throw qorv_core::TypeError("ChatCompletions() argument '" + name + "' must be data.");
    }
    const Json& v = value.json();
    if (name == "model") {
      if (!v.is_string()) throw qorv_core::TypeError("ChatCompletions() argument 'model' must be a str.");
      s.model = v.get<std::string>();
    } else if (name == "base_url") {
      if (!v.is_string() && !v.is_null()) {
        throw qorv_core::TypeError("ChatCompletions() argument 'base_url' must be a str.");
      }
      if (v.is_string()) s.base_url = v.get<std::string>();
    } else if (name == "timeout") {
      if (!v.is_null() && !v.is_number()) {
        throw qorv_core::TypeError("ChatCompletions() argument 'timeout' must be a number.");
      }
      if (v.is_number()) s.timeout = v.get<double>();
    } else if (name == "max_retries") {
      if (!v.is_number_integer()) {
        throw qorv_core::TypeError("ChatCompletions() argument 'max_retries' must be an int.");
      }
      s.max_retries = v.get<std::int64_t>();
    } else {
      // For example, temperature=0.2 is not interpreted here and goes to the service as given.
      s.defaults[name] = v;
    }
  }
  if (s.model.empty()) throw qorv_core::TypeError("ChatCompletions() missing argument 'model'");
  return s;
}

qorv_clients::openai::ClientOptions client_options(const Settings& s) {
  qorv_clients::openai::ClientOptions options;
  options.api_key = s.api_key;
  options.base_url = s.base_url;
  if (s.timeout) {
    options.timeout = qorv_core::timeout_in<std::chrono::milliseconds>(*s.timeout);
  } else {
    // Set explicitly, so that no default time-out of the client options applies.
    options.timeout = std::nullopt;
  }
  return options;
}

Json wire_message(const lc::BaseMessage& message) {
  return std::visit(
      qorv_core::Overload{
          [](const lc::SystemMessage& m) { return Json{{"role", "system"}, {"content", m.content}}; },
          [](const lc::HumanMessage& m) { return Json{{"role", "user"}, {"content", m.content}}; },
          [](const lc::AIMessage& m) {
            Json out = Json::object();
            out["role"] = "assistant";
            // Assistant and tool content is reduced to text, while system and user content goes
            // out as it is, with a list of parts keeping its structure.
            const std::string text = lc::content_text(m.content);
            // An assistant turn that only calls tools has null content; an empty turn without
            // calls keeps an empty string.
            out["content"] = text.empty() && !m.tool_calls.empty() ? Json(nullptr) : Json(text);
            if (!m.tool_calls.empty()) {
              Json calls = Json::array();
              for (const Json& call : m.tool_calls) {
                // The wire format wants arguments as JSON text. Text from message_of passes
                // unchanged, so a reply can be sent back as it came; a mapping {"x": 1} is dumped
                // to the text {"x":1}.
                const Json& args = call.value("args", Json::object());
                Json function = {{"name", call.value("name", std::string())},
                                 {"arguments", args.is_string() ? args.get<std::string>() : args.dump()}};
                calls.push_back(Json{{"id", call.value("id", std::string())},
                                     {"type", "function"},
                                     {"function", std::move(function)}});
              }
              out["tool_calls"] = std::move(calls);
            }
            return out;
          },
          [](const lc::ToolMessage& m) {
            return Json{{"role", "tool"},
                        {"tool_call_id", m.tool_call_id},
                        {"content", lc::content_text(m.content)}};
          }},
      message);
}

// A member of a mapping; null when missing, or when `object` is no mapping.
const Json& member_of(const Json& object, std::string_view key) {
  // Static, so the reference returned for a missing member outlives the call. Other results point
  // into `object`, which must outlive them.
  static const Json NONE;
  if (!object.is_object()) return NONE;
  auto it = object.find(key);
  return it == object.end() ? NONE : *it;
}

// A token count; 0 for a missing one or one of another kind (a null).
Json count_of(const Json& usage, std::string_view key) {
  const Json& n = member_of(usage, key);
  return n.is_number() ? Json(n.get<std::int64_t>()) : Json(0);
}

Json usage_metadata(const Json& usage) {
  Json out = Json::object();
  out["input_tokens"] = count_of(usage, "prompt_tokens");
  out["output_tokens"] = count_of(usage, "completion_tokens");
  // Taken as reported, not summed: with a prompt count of 10 and a completion count of 5 but no
  // total, it is 0.
  out["total_tokens"] = count_of(usage, "total_tokens");
  Json input_details = Json::object();
  // Details are added only when reported as numbers, so an absent "cache_read" means it was not
  // reported, whereas a 0 was.
  if (auto it = usage.find("prompt_tokens_details"); it != usage.end() && it->is_object()) {
    if (it->contains("cached_tokens") && (*it)["cached_tokens"].is_number()) {
      input_details["cache_read"] = (*it)["cached_tokens"];
    }
  }
  Json output_details = Json::object();
  if (auto it = usage.find("completion_tokens_details"); it != usage.end() && it->is_object()) {
    if (it->contains("reasoning_tokens") && (*it)["reasoning_tokens"].is_number()) {
      output_details["reasoning"] = (*it)["reasoning_tokens"];
    }
  }
  out["input_token_details"] = std::move(input_details);
  out["output_token_details"] = std::move(output_details);
  return out;
}

lc::AIMessage message_of(const Json& completion) {
  lc::AIMessage m;
  // Only the first choice is read. An empty list or none gives an empty object, and so a message
  // without content. The conditional yields a value, whose life the reference extends.
  const Json& choice = completion.contains("choices") && !completion["choices"].empty()
                           ? completion["choices"][0]
                           : Json::object();
  const Json message = choice.value("message", Json::object());
  if (auto it = message.find("content"); it != message.end() && it->is_string()) m.content = *it;
  for (const Json& call : message.value("tool_calls", Json::array())) {
    const Json function = call.value("function", Json::object());
    // The arguments stay unparsed text, which wire_message can send back unchanged; a call without
    // them gets an empty mapping as text.
    m.tool_calls.push_back(Json{{"id", call.value("id", std::string())},
                                {"name", function.value("name", std::string())},
                                {"args", function.value("arguments", std::string("{}"))}});
  }
  if (auto it = completion.find("usage"); it != completion.end() && it->is_object()) {
    m.usage_metadata = usage_metadata(*it);
  }
  if (auto it = choice.find("finish_reason"); it != choice.end() && !it->is_null()) {
    m.response_metadata["finish_reason"] = *it;
  }
  if (auto it = completion.find("model"); it != completion.end() && it->is_string()) {
    m.response_metadata["model_name"] = *it;
  }
  return m;
}

// Streamed servers send nulls where a text or mapping goes: a member of another kind reads as
// a missing one.
lc::AIMessage chunk_of(const Json& chunk) {
  lc::AIMessage m;
  const Json& choices = member_of(chunk, "choices");
  // With usage requested, the closing chunk has an empty list of choices; it then gives a message
  // with usage and no content.
  if (choices.is_array() && !choices.empty()) {
    const Json& choice = choices[0];
    const Json& delta = member_of(choice, "delta");
    if (const Json& c = member_of(delta, "content"); c.is_string()) m.content = c;
    const Json& calls = member_of(delta, "tool_calls");
    for (const Json& call : calls.is_array() ? calls : Json::array()) {
      const Json& function = member_of(call, "function");
      const Json& arguments = member_of(function, "arguments");
      Json fragment = Json::object();
      // A call arrives in pieces: the first has the id and name, later ones just more argument
      // text, and "index" says which call they belong to. Missing members are kept as null.
      fragment["index"] = member_of(call, "index");
      fragment["id"] = member_of(call, "id");
      fragment["name"] = member_of(function, "name");
      // A text even when missing, so that the pieces of one call can be joined without a check for
      // null.
      fragment["args"] = arguments.is_string() ? arguments : Json("");
      m.tool_call_chunks.push_back(std::move(fragment));
    }
    if (const Json& f = member_of(choice, "finish_reason"); !f.is_null()) {
      m.response_metadata["finish_reason"] = f;
    }
  }
  if (const Json& usage = member_of(chunk, "usage"); usage.is_object()) {
    m.usage_metadata = usage_metadata(usage);
  }
  return m;
}

// What a runnable adds to every request of the model.
struct Binding {
  Json tools = Json::array();
  std::optional<Json> schema;
  bool include_raw = false;
};

// Later writes win: the settings' defaults over the model and messages, then the binding, then the
// call's own arguments. A default temperature of 0.2 with temperature=0 in `kwargs` sends 0.
Json request_body(const Settings& s, const Binding& binding,
                  const std::vector<lc::BaseMessage>& messages, const Json& kwargs) {
  Json body = Json::object();
  body["model"] = s.model;
  Json wire = Json::array();
  for (const auto& m : messages) wire.push_back(wire_message(m));
  body["messages"] = std::move(wire);
  for (auto it = s.defaults.begin(); it != s.defaults.end(); ++it) body[it.key()] = *it;
  if (!binding.tools.empty()) body["tools"] = binding.tools;
  if (binding.schema) {
    Json format = Json::object();
    // The service requires a name for the schema; its title serves, or "response" when it has
    // none.
    format["name"] = binding.schema->value("title", std::string("response"));
    format["schema"] = *binding.schema;
    body["response_format"] = Json{{"type", "json_schema"}, {"json_schema", std::move(format)}};
  }
  if (kwargs.is_object()) {
    for (auto it = kwargs.begin(); it != kwargs.end(); ++it) body[it.key()] = *it;
  }
  return body;
}

class CompletionStream : public lc::ChatStream {
 public:
  // Holds its own copy of the settings, so the stream may outlive the runnable that made it.
  CompletionStream(Settings settings, Json body)
      : settings_(std::move(settings)), body_(std::move(body)) {}

  Task<std::optional<lc::AIMessage>> next() override {
    // Nothing is sent before the first call, which creates the client and gives the body away;
    // later calls only read the next chunk.
    if (!client_) {
      client_ = std::make_unique<qorv_clients::openai::Client>(client_options(settings_));
      Json body = std::move(body_);
      chunks_.emplace(co_await qorv_clients::openai::chat_completions_stream(*client_, std::move(body)));
    }
    std::optional<Json> chunk = co_await chunks_->next();
    if (!chunk) {
      // The chunks are read through the client, so they go before it is closed.
      chunks_.reset();
      co_await client_->close();
      co_return std::nullopt;
    }
    co_return chunk_of(*chunk);
  }

 private:
  Settings settings_;
  Json body_;
  std::unique_ptr<qorv_clients::openai::Client> client_;
  // Declared after `client_`, so it is destroyed first when a stream is dropped halfway.
  std::optional<qorv_clients::openai::ChatCompletionChunks> chunks_;
};

// The model bound to tools or wrapped for a schema; shares the model's settings.
class BoundRunnable : public lc::ChatRunnable {
 public:
  BoundRunnable(std::shared_ptr<const Settings> settings, Binding binding)
      : settings_(std::move(settings)), binding_(std::move(binding)) {}

  Task<lc::RunnableOutput> ainvoke(std::vector<lc::BaseMessage> messages, Json kwargs) override {
    Json body = request_body(*settings_, binding_, messages, kwargs);
    qorv_clients::openai::Client client(client_options(*settings_));
    // A handler cannot contain co_await, so the error is stored, the client is closed on both
    // paths and the error is raised afterwards.
    std::exception_ptr failure;
    Json completion;
    try {
      completion = co_await qorv_clients::openai::chat_completions_create(client, std::move(body));
    } catch (...) {
      failure = std::current_exception();
    }
    co_await client.close();
    if (failure) std::rethrow_exception(failure);
    lc::AIMessage message = message_of(completion);
    // Without a schema the result is the message itself; with one it holds the parsed answer and
    // the message.
    if (!binding_.schema) co_return message;
    lc::StructuredResult result;
    try {
      result.parsed = Json::parse(lc::content_text(message.content));
    } catch (const std::exception&) {
      // An answer that is not JSON: "parsed" stays none, as with include_raw.
      result.parsed = nullptr;
    }
    result.raw = std::move(message);
    co_return result;
  }

  std::unique_ptr<lc::ChatStream> astream(std::vector<lc::BaseMessage> messages,
                                          Json kwargs) override {
    bool usage = false;
    if (kwargs.is_object() && kwargs.contains("stream_usage")) {
      // "stream_usage" is an option of this method, not of the service, so it is removed before
      // the body is built. A value that is not a boolean counts as false.
      usage = kwargs["stream_usage"].is_boolean() && kwargs["stream_usage"].get<bool>();
      kwargs.erase("stream_usage");
    }
    Json body = request_body(*settings_, binding_, messages, kwargs);
    // Written after request_body, so it replaces a "stream_options" from the settings or the call.
    if (usage) body["stream_options"] = Json{{"include_usage", true}};
    return std::make_unique<CompletionStream>(*settings_, std::move(body));
  }

 private:
  std::shared_ptr<const Settings> settings_;
  Binding binding_;
};

class ChatCompletionsModel : public lc::BaseChatModel {
 public:
  // `plain_` is built from `settings_`, so `settings_` must stay declared before it. Its empty
  // binding adds no tools and no schema.
  explicit ChatCompletionsModel(Settings settings)
      : settings_(std::make_shared<const Settings>(std::move(settings))),
        plain_(settings_, Binding{}) {}

  Json model_dump() const override {
    // The key is no field of the dump: the dump is printed and logged.
    Json out = Json::object();
    // "model" is one of the names parse_model_data looks for; with the module and class names
    // below, it reports the path "qorv_inference.ChatCompletions".
    out["model"] = settings_->model;
    out["base_url"] = settings_->base_url;
    out["timeout"] = settings_->timeout ? Json(*settings_->timeout) : Json(nullptr);
    out["max_retries"] = settings_->max_retries;
    return out;
  }
  std::string module_path() const override { return "qorv_inference.langchain.chat_completions"; }
  std::string class_name() const override { return "ChatCompletions"; }

  Task<lc::RunnableOutput> ainvoke(std::vector<lc::BaseMessage> messages, Json kwargs) override {
    return plain_.ainvoke(std::move(messages), std::move(kwargs));
  }
  std::unique_ptr<lc::ChatStream> astream(std::vector<lc::BaseMessage> messages,
                                          Json kwargs) override {
    return plain_.astream(std::move(messages), std::move(kwargs));
  }
  std::shared_ptr<lc::ChatRunnable> bind_tools(std::vector<lc::LangChainTool> tools) override {
    // Starts from an empty binding, so the tools are not combined with a schema bound elsewhere,
    // and an empty list gives a runnable that behaves like the model.
    Binding binding;
    for (const auto& tool : tools) {
      Json function = {{"name", tool.name},
                       {"description", tool.description},
                       {"parameters", tool.args_schema}};
      binding.tools.push_back(Json{{"type", "function"}, {"function", std::move(function)}});
    }
    return std::make_shared<BoundRunnable>(settings_, std::move(binding));
  }
  std::shared_ptr<lc::ChatRunnable> with_structured_output(Json schema, bool include_raw) override {
    Binding binding;
    binding.schema = std::move(schema);
    binding.include_raw = include_raw;
    return std::make_shared<BoundRunnable>(settings_, std::move(binding));
  }

 private:
  std::shared_ptr<const Settings> settings_;
  BoundRunnable plain_;
};

}  // namespace chat_completions_model_impl

// Throws TypeError for arguments that read_settings refuses. No client is made here: that waits
// for a call or a stream's first read.
std::shared_ptr<langchain::BaseChatModel> make_chat_completions_model(
    const qorv_core::Kwargs& kwargs) {
  return std::make_shared<chat_completions_model_impl::ChatCompletionsModel>(
      chat_completions_model_impl::read_settings(kwargs));
}

}  // namespace qorv_inference::utils
