/*
 * Opens a Gemini Live WebSocket session, translates its configuration into the wire's setup
 * message and carries JSON messages both ways. Connecting checks the credentials, builds the
 * setup, fetches a token on Vertex AI, opens the socket, sends the setup and waits for the reply,
 * in that order, so that bad input fails before any traffic. All sends pass through send_json and
 * all reads through receive_message, which turn socket errors into ProviderError. The closing flag
 * is shared between close and receive_message, so that a read ended by a local close is reported
 * as a cancellation.
 */
#include "qorv_clients/google_genai/live.hpp"

#include <array>
#include <exception>
#include <utility>

#include "qorv_clients/client_options.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_text.hpp"
#include "qorv_support/crypto/crypto.hpp"
#include "qorv_support/websocket/client.hpp"

namespace qorv_clients::google_genai {


// A named namespace: the library is built in unity units beside the REST client's helpers.
namespace live_detail {

// Where a setting ends up: inside generationConfig, directly in the setup, or nowhere on the wire.
// A CLIENT field is accepted by the key check but never sent.
enum class Place { GENERATION, TOP, CLIENT };

struct LiveField {
  std::string_view name;
  Place place;
};

// The setup's own fields in the order they are written; generation settings go inside
// generationConfig.
constexpr std::array LIVE_FIELDS = {
    LiveField{"generation_config", Place::GENERATION},
    LiveField{"response_modalities", Place::GENERATION},
    LiveField{"temperature", Place::GENERATION},
    LiveField{"top_p", Place::GENERATION},
    LiveField{"top_k", Place::GENERATION},
    LiveField{"max_output_tokens", Place::GENERATION},
    LiveField{"media_resolution", Place::GENERATION},
    LiveField{"seed", Place::GENERATION},
    LiveField{"speech_config", Place::GENERATION},
    LiveField{"thinking_config", Place::GENERATION},
    LiveField{"enable_affective_dialog", Place::GENERATION},
    LiveField{"system_instruction", Place::TOP},
    LiveField{"tools", Place::TOP},
    LiveField{"realtime_input_config", Place::TOP},
    LiveField{"session_resumption", Place::TOP},
    LiveField{"context_window_compression", Place::TOP},
    LiveField{"input_audio_transcription", Place::TOP},
    LiveField{"output_audio_transcription", Place::TOP},
    LiveField{"proactivity", Place::TOP},
    LiveField{"http_options", Place::CLIENT},
};

// "max_output_tokens" becomes "maxOutputTokens", and a name already in camel case comes back
// unchanged, which lets callers use either form. An underscore before any other character has been
// written is kept. One before a digit or capital is dropped with nothing to raise.
std::string to_camel(std::string_view name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '_' && !out.empty()) {
      upper = true;
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

// The caller's data inside records: sent with the keys as written.
bool written_as_given(std::string_view key) {
  static constexpr std::array<std::string_view, 6> keys = {
      "parameters", "parametersJsonSchema", "response", "responseJsonSchema", "args",
      "properties"};
  for (std::string_view k : keys) {
    if (k == key) return true;
  }
  return false;
}

// Raises ASCII letters only, independent of the locale; other characters stay as they are.
std::string api_type_name(std::string name) {
  for (char& c : name) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  return name;
}

// A declaration's JSON Schema in the API's Schema form, as the official clients send it: each
// "type" name in capitals ("object" -> "OBJECT"); a list of types, whose one value the
// Schema's `type` cannot hold, becomes `nullable` for "null" and the one other type, or an
// `anyOf` of one schema per type when there are several; the rest as written.
qorv_core::Json api_schema(const qorv_core::Json& schema) {
  if (!schema.is_object()) return schema;
  qorv_core::Json out = qorv_core::Json::object();
  const auto types = schema.find("type");
  if (types != schema.end() && types->is_array()) {
    // Refused because a list of several types is itself written as `anyOf`, and the copy loop
    // below would overwrite it with the schema's own. The check applies even to a list that would
    // need no `anyOf`, such as ["string", "null"].
    if (schema.contains("anyOf")) {
      throw qorv_core::ValueError("A tool schema cannot give both a list of types and `anyOf`: " +
                                  qorv_core::json_dumps(schema) + ".");
    }
    qorv_core::Json others = qorv_core::Json::array();
    bool nullable = false;
    for (const qorv_core::Json& type : *types) {
      if (!type.is_string()) {
        throw qorv_core::ValueError("A tool schema's list of types holds " +
                                    qorv_core::json_dumps(type) + ", not a type name.");
      }
      if (type == "null") {
        nullable = true;
      } else {
        others.push_back(api_type_name(type.get<std::string>()));
      }
    }
    if (nullable) out["nullable"] = true;
    // ["string", "null"] gives nullable true and type "STRING"; ["string", "integer"] gives an
    // `anyOf` of {"type": "STRING"} and {"type": "INTEGER"}. A list holding only "null" leaves
    // just `nullable`.
    if (others.size() == 1) {
      out["type"] = others[0];
    } else if (!others.empty()) {
      qorv_core::Json any_of = qorv_core::Json::array();
      for (const qorv_core::Json& type : others) any_of.push_back({{"type", type}});
      out["anyOf"] = std::move(any_of);
    }
  }
  for (const auto& [key, item] : schema.items()) {
    // A list of types was already translated above; copying it here would put the list form back.
    if (key == "type" && item.is_array()) continue;
    if (key == "type" && item.is_string()) {
      out[key] = api_type_name(item.get<std::string>());
    } else if (key == "properties" && item.is_object()) {
      qorv_core::Json properties = qorv_core::Json::object();
      // The keys at this level are property names, not schema keywords, so they are kept as
      // written and only their values are converted. A property that happens to be called "type"
      // is therefore treated as a schema.
      for (const auto& [name, sub] : item.items()) properties[name] = api_schema(sub);
      out[key] = std::move(properties);
    } else if ((key == "items" || key == "additionalProperties") && item.is_object()) {
      out[key] = api_schema(item);
    } else if ((key == "anyOf" || key == "oneOf" || key == "allOf" || key == "prefixItems") &&
               item.is_array()) {
      qorv_core::Json subs = qorv_core::Json::array();
      for (const qorv_core::Json& sub : item) subs.push_back(api_schema(sub));
      out[key] = std::move(subs);
    } else {
      // Everything else is copied without recursion, so names inside `enum`, `default` or
      // `required` are untouched.
      out[key] = item;
    }
  }
  return out;
}

// `declaration`: the value is a function declaration, whose `response` is a schema too.
qorv_core::Json camel_record(const qorv_core::Json& value, bool declaration = false) {
  if (value.is_array()) {
    qorv_core::Json out = qorv_core::Json::array();
    // The flag is passed on because functionDeclarations is usually a list, and each element must
    // be read as a declaration.
    for (const qorv_core::Json& item : value) out.push_back(camel_record(item, declaration));
    return out;
  }
  if (!value.is_object()) return value;
  qorv_core::Json out = qorv_core::Json::object();
  for (const auto& [key, item] : value.items()) {
    // Null members are dropped from objects, but null elements of an array stay, so positions do
    // not shift.
    if (item.is_null()) continue;
    std::string name = to_camel(key);
    if (name == "parameters" || (declaration && name == "response")) {
      out[name] = api_schema(item);
    } else if (name == "functionDeclarations") {
      out[name] = camel_record(item, true);
    } else {
      // Nested records start again with the flag false, so declaration rules do not leak into
      // deeper objects.
      out[name] = written_as_given(name) ? item : camel_record(item);
    }
  }
  return out;
}

// Matches either spelling of a field. The pointer refers to the static table, so it stays valid;
// null means the key is unknown.
const LiveField* field_named(std::string_view key) {
  for (const LiveField& f : LIVE_FIELDS) {
    if (f.name == key || to_camel(f.name) == key) return &f;
  }
  return nullptr;
}


std::string base_url_of(const LiveConnectOptions& options) {
  std::string base = options.base_url.value_or(
      options.vertexai ? "wss://" + options.location + "-aiplatform.googleapis.com"
                       : std::string("wss://generativelanguage.googleapis.com"));
  if (base.rfind("https://", 0) == 0) base = "wss://" + base.substr(8);
  if (base.rfind("http://", 0) == 0) base = "ws://" + base.substr(7);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace live_detail

// connect has already required a non-empty project before it calls this for Vertex AI.
std::string live_model_name(const LiveConnectOptions& options, std::string_view model) {
  const std::string name(model);
  if (options.vertexai) {
    if (name.rfind("projects/", 0) == 0) return name;
    return "projects/" + options.project.value_or("") + "/locations/" + options.location +
           "/publishers/google/models/" + name;
  }
  if (name.rfind("models/", 0) == 0) return name;
  return "models/" + name;
}

// Walks the field table rather than the caller's keys, so the outcome does not depend on the order
// in which the configuration was written. A null or empty configuration gives a setup with only
// the model.
qorv_core::Json live_setup_message(const std::string& model_name, const qorv_core::Json& config) {
  using live_detail::Place;
  if (!config.is_null() && !config.is_object()) {
    throw qorv_core::ValueError("The live-connect config must be a mapping.");
  }
  qorv_core::Json generation = qorv_core::Json::object();
  qorv_core::Json top = qorv_core::Json::object();
  if (config.is_object()) {
    // Checked whole first, so that a bad entry fails before any other is read.
    for (const auto& [key, value] : config.items()) {
      if (!live_detail::field_named(key)) {
        throw qorv_core::ValueError("LiveConnectConfig: extra inputs are not permitted: `" + key +
                                    "`.");
      }
    }
    for (const live_detail::LiveField& field : live_detail::LIVE_FIELDS) {
      const std::string camel = live_detail::to_camel(field.name);
      const qorv_core::Json* value = nullptr;
      for (const auto& [key, item] : config.items()) {
        // A null counts as absent. If both spellings carry a value, the one met last in the
        // iteration wins.
        if ((key == field.name || key == camel) && !item.is_null()) value = &item;
      }
      if (!value) continue;
      if (field.place == Place::CLIENT) continue;
      if (field.name == "generation_config") {
        if (!value->is_object()) {
          throw qorv_core::ValueError("LiveConnectConfig: `generation_config` must be a mapping.");
        }
        // This assignment replaces the whole record, so generation_config must stay ahead of the
        // other generation fields in the table. Those then override it: generation_config
        // {"temperature": 0.2} beside temperature 0.7 sends 0.7.
        generation = live_detail::camel_record(*value);
      } else if (field.name == "speech_config" && value->is_string()) {
        // A plain string is taken as the name of a prebuilt voice and wrapped in the nested
        // record; an object takes the general branch below.
        generation["speechConfig"] = {
            {"voiceConfig", {{"prebuiltVoiceConfig", {{"voiceName", *value}}}}}};
      } else if (field.name == "system_instruction" && value->is_string()) {
        top["systemInstruction"] = {{"parts", qorv_core::Json::array({{{"text", *value}}})}, {"role", "user"}};
      } else if (field.place == Place::GENERATION) {
        generation[camel] = live_detail::camel_record(*value);
      } else {
        top[camel] = live_detail::camel_record(*value);
      }
    }
  }
  qorv_core::Json setup = qorv_core::Json::object();
  setup["model"] = model_name;
  // Left out when nothing was set, including a generation_config that held only nulls.
  if (!generation.empty()) setup["generationConfig"] = std::move(generation);
  // These keys come from the table, so they cannot replace "model" or "generationConfig".
  for (auto& [key, value] : top.items()) setup[key] = std::move(value);
  return {{"setup", std::move(setup)}};
}

// The type starts as ConnectionClosedError, which stands for abnormal closes, closes without a
// code and the error kinds not listed; the other cases replace it. The HTTP status and close code
// are copied whenever present, whatever the kind, so callers can test them without parsing the
// message.
ProviderError live_error(const qorv_support::websocket::Error& error) {
  std::string type = "websockets.exceptions.ConnectionClosedError";
  std::string message;
  switch (error.kind()) {
    case qorv_support::websocket::ErrorKind::CLOSED:
      if (error.close_code) {
        // 1000 and 1001 are the WebSocket codes for a normal closure and an endpoint going away,
        // so they count as an orderly end.
        if (*error.close_code == 1000 || *error.close_code == 1001) {
          type = "websockets.exceptions.ConnectionClosedOK";
        }
        message = "Gemini Live closed the connection: " + std::to_string(*error.close_code) +
                  (error.close_reason.empty() ? "" : " " + error.close_reason);
      } else {
        message = "Gemini Live connection closed without a close frame.";
      }
      break;
    case qorv_support::websocket::ErrorKind::HANDSHAKE:
      type = "websockets.exceptions.InvalidStatus";
      message = "Gemini Live refused the connection" +
                (error.http_status ? ": HTTP " + std::to_string(*error.http_status) : "") +
                (error.http_body.empty() ? "" : " " + error.http_body);
      break;
    case qorv_support::websocket::ErrorKind::TIMEOUT:
      type = "TimeoutError";
      message = "Gemini Live connection timed out.";
      break;
    case qorv_support::websocket::ErrorKind::CONNECT:
    case qorv_support::websocket::ErrorKind::INVALID_URL:
      type = "OSError";
      message = std::string("Cannot connect to Gemini Live: ") + error.what();
      break;
    default:
      message = std::string("Gemini Live connection failed: ") + error.what();
      break;
  }
  ProviderError out(type, message);
  if (error.http_status) out.status_code = *error.http_status;
  if (error.close_code) out.code = qorv_core::Json(*error.close_code);
  return out;
}

// ---- LiveReceiveStream ----

qorv_core::Task<std::optional<qorv_core::Json>> LiveReceiveStream::next() {
  if (ended_) co_return std::nullopt;
  qorv_core::Json message = co_await session_->receive_message();
  const auto content = message.find("serverContent");
  if (content != message.end() && content->is_object()) {
    const auto done = content->find("turnComplete");
    // Only a boolean true ends the turn; a missing or differently typed value leaves the stream
    // open.
    if (done != content->end() && done->is_boolean() && done->get<bool>()) ended_ = true;
  }
  co_return message;
}

// ---- LiveSession ----

LiveSession::LiveSession(std::unique_ptr<qorv_support::websocket::Connection> ws) : ws_(std::move(ws)) {}

// Defined here because the header only forward-declares Connection, and the unique_ptr needs the
// complete type to delete it.
LiveSession::~LiveSession() = default;

qorv_core::Task<std::unique_ptr<LiveSession>> LiveSession::connect(LiveConnectOptions options,
                                                        std::string model, qorv_core::Json config) {
  qorv_support::websocket::ConnectOptions connect_options;
  connect_options.connect_timeout = options.connect_timeout;
  connect_options.tls = options.tls;
  std::string path;
  if (options.vertexai) {
    if (!options.credentials) {
      throw qorv_core::ValueError("Vertex AI needs credentials to mint access tokens.");
    }
    if (!options.project || options.project->empty()) {
      throw qorv_core::ValueError("Vertex AI needs a project.");
    }
    path = LIVE_VERTEX_PATH;
  } else {
    std::optional<qorv_core::Secret> key = find_api_key(options.api_key, "GOOGLE_API_KEY");
    if (!key) {
      throw qorv_core::ValueError(
          "Missing key inputs argument! To use the Google AI API, provide (`api_key`) "
          "arguments. To use the Google Cloud API, provide (`vertexai`, `project` & "
          "`location`) arguments.");
    }
    connect_options.headers.emplace_back("x-goog-api-key", key->reveal());
    path = LIVE_GEMINI_PATH;
  }
  // Built before the socket opens: a bad configuration sends nothing.
  const qorv_core::Json setup = live_setup_message(live_model_name(options, model), config);
  // Fetched only once the setup has been built, so a rejected configuration does not cost a token
  // request.
  if (options.vertexai) {
    AccessToken token = co_await options.credentials->fetch();
    connect_options.headers.emplace_back("Authorization", "Bearer " + token.token.reveal());
  }
  const std::string url = live_detail::base_url_of(options) + path;
  std::unique_ptr<qorv_support::websocket::Connection> connection;
  std::optional<qorv_support::websocket::Error> failure;
  try {
    connection = co_await qorv_support::websocket::Connection::connect(url, std::move(connect_options));
  } catch (const qorv_support::websocket::Error& e) {
    failure = e;
  }
  // Thrown after the handler has ended, so the ProviderError does not leave from inside the
  // handling of the socket's exception.
  if (failure) throw live_error(*failure);
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<LiveSession> session(new LiveSession(std::move(connection)));
  co_await session->send_json(setup);
  // The timeout starts afresh here, so connecting can take up to about twice connect_timeout, not
  // counting the token fetch.
  qorv_core::Json answer = co_await session->receive_message(options.connect_timeout);
  const auto complete = answer.find("setupComplete");
  if (complete == answer.end()) {
    // close() swallows socket errors, so a failed closing handshake cannot hide the APIError
    // thrown next.
    co_await session->close();
    throw ProviderError("google.genai.errors.APIError",
                        "Gemini Live answered the setup without setupComplete.");
  }
  co_return session;
}

// Takes the message by reference, so the caller must keep it alive until the task completes; the
// senders below do so by holding it in a local and awaiting. Serialization happens outside the
// try, so only socket errors become a ProviderError.
qorv_core::Task<void> LiveSession::send_json(const qorv_core::Json& message) {
  std::string text = message.dump();
  std::optional<qorv_support::websocket::Error> failure;
  try {
    co_await ws_->send_text(std::move(text));
  } catch (const qorv_support::websocket::Error& e) {
    failure = e;
  }
  if (failure) throw live_error(*failure);
}

qorv_core::Task<void> LiveSession::send_realtime_input_text(std::string text) {
  qorv_core::Json message = {{"realtimeInput", {{"text", std::move(text)}}}};
  co_await send_json(message);
}

// The raw bytes are encoded here, so callers must not pass data that is already base64. The MIME
// type is forwarded without a check.
qorv_core::Task<void> LiveSession::send_realtime_input_audio(std::string bytes, std::string mime_type) {
  qorv_core::Json message = {
      {"realtimeInput",
       {{"audio", {{"data", qorv_support::crypto::base64_encode(bytes)}, {"mimeType", std::move(mime_type)}}}}}};
  co_await send_json(message);
}

qorv_core::Task<void> LiveSession::send_realtime_input_video(std::string bytes, std::string mime_type) {
  qorv_core::Json message = {
      {"realtimeInput",
       {{"video", {{"data", qorv_support::crypto::base64_encode(bytes)}, {"mimeType", std::move(mime_type)}}}}}};
  co_await send_json(message);
}

// Skips camel_record, unlike the setup, so keys such as "id", "name" and "response" must already
// be in wire form. The value is placed directly under functionResponses and should be an array.
qorv_core::Task<void> LiveSession::send_tool_response(qorv_core::Json function_responses) {
  qorv_core::Json message = {{"toolResponse", {{"functionResponses", std::move(function_responses)}}}};
  co_await send_json(message);
}

// Parsing happens outside the try, so a malformed message surfaces as its own error and not as a
// connection failure.
qorv_core::Task<qorv_core::Json> LiveSession::receive_message(std::optional<std::chrono::milliseconds> timeout) {
  qorv_support::websocket::Message frame;
  std::optional<qorv_support::websocket::Error> failure;
  try {
    frame = co_await ws_->receive(timeout);
  } catch (const qorv_support::websocket::Error& e) {
    failure = e;
  }
  // Our own close ends the reads as a cancellation, not as a failure of the connection.
  if (failure && closing_) throw qorv_core::CancelledError("Gemini Live connection closed here");
  if (failure) throw live_error(*failure);
  // The service sends its JSON in binary frames as well as text ones.
  qorv_core::Json message = qorv_core::json_loads(frame.data);
  if (!message.is_object()) {
    throw qorv_core::ValueError("A Gemini Live server message must be a JSON object.");
  }
  co_return message;
}

// The flag is set before the await, so a read that fails during the handshake already sees it. It
// is never reset: every later failed read reports a cancellation, while a failed send still gives
// a ProviderError.
qorv_core::Task<void> LiveSession::close() {
  closing_ = true;
  try {
    co_await ws_->close(1000);
  } catch (const qorv_support::websocket::Error&) {
    // The socket goes with the session either way.
  }
}

}  // namespace qorv_clients::google_genai
