/*
 * Sends Google Gen AI requests over the shared REST client, either to the Gemini API with an API
 * key or to Vertex AI with bearer tokens. The backend is settled at construction, where
 * rest_options picks host and credentials; afterwards vertexai_ decides the version prefix and the
 * model path. A snake_case configuration goes through generate_content_request, which looks its
 * settings up in FIELDS, and the finished body goes to a call such as generate_content, which
 * converts nothing further. Streams come back as a ResponseStream, whose next() turns an event
 * into JSON or a ProviderError.
 */
#include "qorv_clients/google_genai/client.hpp"

#include <array>
#include <utility>

#include "qorv_clients/client_options.hpp"
#include "qorv_core/exceptions.hpp"

namespace qorv_clients::google_genai {

using qorv_core::Json;
using qorv_core::Task;

namespace {

constexpr const char* USER_AGENT = "qorv-clients/1 (Google Gen AI)";

// Where each snake_case setting of a generation configuration goes on the wire.
enum class Place { TOP, GENERATION, CLIENT };
struct Field {
  std::string_view name;
  Place place;
};
// A setting must be listed here to be accepted by generate_content_request. Names are kept in
// snake_case, since the wire name is derived from them with camel_case.
constexpr std::array FIELDS = {
    Field{"system_instruction", Place::TOP},
    Field{"tools", Place::TOP},
    Field{"tool_config", Place::TOP},
    Field{"safety_settings", Place::TOP},
    Field{"cached_content", Place::TOP},
    Field{"labels", Place::TOP},
    Field{"service_tier", Place::TOP},
    Field{"temperature", Place::GENERATION},
    Field{"top_p", Place::GENERATION},
    Field{"top_k", Place::GENERATION},
    Field{"candidate_count", Place::GENERATION},
    Field{"max_output_tokens", Place::GENERATION},
    Field{"stop_sequences", Place::GENERATION},
    Field{"response_logprobs", Place::GENERATION},
    Field{"logprobs", Place::GENERATION},
    Field{"presence_penalty", Place::GENERATION},
    Field{"frequency_penalty", Place::GENERATION},
    Field{"seed", Place::GENERATION},
    Field{"response_mime_type", Place::GENERATION},
    Field{"response_schema", Place::GENERATION},
    Field{"response_json_schema", Place::GENERATION},
    Field{"response_modalities", Place::GENERATION},
    Field{"media_resolution", Place::GENERATION},
    Field{"speech_config", Place::GENERATION},
    Field{"thinking_config", Place::GENERATION},
    Field{"image_config", Place::GENERATION},
    Field{"audio_timestamp", Place::GENERATION},
    Field{"routing_config", Place::GENERATION},
    Field{"model_selection_config", Place::GENERATION},
    Field{"enable_enhanced_civic_answers", Place::GENERATION},
    Field{"automatic_function_calling", Place::CLIENT},
    Field{"http_options", Place::CLIENT},
    Field{"should_return_http_response", Place::CLIENT},
};

// Values that are the caller's data, not records: their keys are sent as written.
bool opaque(std::string_view key) {
  // The list holds wire names, so a key has to go through camel_case before the test;
  // `parameters_json_schema` itself would not match.
  static constexpr std::array<std::string_view, 10> keys = {
      "parameters", "parametersJsonSchema", "response", "responseJsonSchema", "responseSchema",
      "args",       "customMetadata",       "labels",   "metadataFilter",     "properties"};
  for (std::string_view k : keys) {
    if (k == key) return true;
  }
  return false;
}

// Walks arrays and objects recursively. With {"function_declarations": [{"parameters": {"my_arg":
// 1}}]} the outer key becomes functionDeclarations, while `parameters` is opaque, so the recursion
// stops there and my_arg keeps its spelling.
Json camel_keys(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(camel_keys(item));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (const auto& [key, item] : value.items()) {
    std::string name = camel_case(key);
    // The check uses the converted name, so an opaque key protects its value in either spelling.
    out[name] = opaque(name) ? item : camel_keys(item);
  }
  return out;
}

// Whether `camel` is camel_case(`snake`), without building it: this runs for every
// configuration key of every call.
bool camel_equals(std::string_view snake, std::string_view camel) {
  // `at` counts the characters of `camel` matched so far. For `top_p` against `topP`, t, o and p
  // match, the underscore sets `upper`, the last p is wanted as P, and `at` ends at 4, the full
  // length.
  std::size_t at = 0;
  bool upper = false;
  bool started = false;
  for (char c : snake) {
    // Same underscore rule as in camel_case, with `started` standing for a non-empty output.
    // Change both together, or field_of stops recognising names that camel_case produces.
    if (c == '_' && started) {
      upper = true;
      continue;
    }
    const char want = upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    if (at == camel.size() || camel[at] != want) return false;
    ++at;
    started = true;
    upper = false;
  }
  return at == camel.size();
}

// Accepts either spelling of a setting. The pointer refers to the static table, so it stays valid
// and is not to be freed; null means an unknown name.
const Field* field_of(std::string_view name) {
  for (const Field& f : FIELDS) {
    if (f.name == name || camel_equals(f.name, name)) return &f;
  }
  return nullptr;
}

// Adds code and status when the body has the form {"error": {...}}; any other body leaves the
// error as it was.
void read_error_body(ProviderError& error, const ErrorResponse& response) {
  if (!response.body || !response.body->is_object()) return;
  auto detail = response.body->find("error");
  if (detail == response.body->end() || !detail->is_object()) return;
  if (auto code = detail->find("code"); code != detail->end()) error.code = *code;
  if (auto status = detail->find("status"); status != detail->end()) error.status = *status;
}

ErrorTable make_error_table() {
  ErrorTable table;
  table.status_type_name = &error_type_name;
  table.invalid_response_type_name = "google.genai.errors.APIError";
  table.read_response = &read_error_body;
  return table;
}

// Built once: every client of the provider shares it instead of holding a copy.
const std::shared_ptr<const ErrorTable>& shared_error_table() {
  static const auto table = std::make_shared<const ErrorTable>(make_error_table());
  return table;
}

// Encodes a name segment by segment, so the slashes stay separators. `tunedModels/abc` is cut at
// index 11 into `tunedModels` and `abc`, and the loop ends at the segment with no slash after it.
std::string encoded_path(std::string_view name) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = name.find('/', start);
    std::string_view segment = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!out.empty()) out += "/";
    out += rest::path_segment(segment);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Runs in the constructor's base initialiser, before vertexai_, project_ and location_ are read
// from the same options, so those three must still be intact when it returns. Only the token
// source and the found key are moved here.
rest::ClientOptions rest_options(ClientOptions& options) {
  // The base URL depends on the backend, below.
  rest::ClientOptions out = common_rest_options(options, shared_error_table(), std::string());
  out.headers = {{"Accept", "application/json"}, {"User-Agent", USER_AGENT}};
  if (options.vertexai) {
    if (!options.credentials) {
      throw qorv_core::ValueError("Vertex AI needs credentials to mint access tokens.");
    }
    if (!options.project || options.project->empty()) {
      throw qorv_core::ValueError("Vertex AI needs a project.");
    }
    out.base_url = options.base_url.value_or(vertex_base_url(options.location));
    out.authorizer = std::make_shared<BearerTokenAuthorizer>(
        BearerTokenOptions{.source = std::move(options.credentials)});
  } else {
    std::optional<qorv_core::Secret> key = find_api_key(options.api_key, API_KEY_ENV);
    if (!key) {
      throw qorv_core::ValueError(
          "Missing key inputs argument! To use the Google AI API, provide (`api_key`) "
          "arguments. To use the Google Cloud API, provide (`vertexai`, `project` & "
          "`location`) arguments.");
    }
    out.base_url = options.base_url.value_or(std::string(GEMINI_BASE_URL));
    // The key is a header value: one no request can carry is the caller's, not a failure.
    check_secret_option("api_key", key);
    out.credentials.push_back({.header = "x-goog-api-key", .secret = std::move(*key)});
  }
  // Comes last because base_url is only settled by the branches above.
  check_client_texts(std::nullopt, out.base_url, {}, out.default_headers);
  return out;
}

// Builds the error for a failure reported inside a stream that has already begun. The payload must
// hold an `error` object: nothing here tests for it, read_event does so before calling.
ProviderError stream_error(const Json& payload) {
  const Json& detail = payload["error"];
  // A code that is absent or not an integer counts as 0 and ends in the general APIError, while
  // 429 gives ClientError and 503 ServerError.
  int code =
      detail.contains("code") && detail["code"].is_number_integer() ? detail["code"].get<int>() : 0;
  std::string message = provider_message(payload).value_or(payload.dump());
  ProviderError e(
      code >= 400 && code < 600 ? error_type_name(code) : "google.genai.errors.APIError",
      std::move(message));
  if (detail.contains("code")) e.code = detail["code"];
  if (detail.contains("status")) e.status = detail["status"];
  e.body = payload;
  return e;
}

// A stream's request made on a plain function's stack: its arguments take no room in the
// frame that waits for the answer's head.
Task<FrameStream> open_sse(rest::Client& client, std::string path, Json& body,
                           rest::RequestOptions& options) {
  // Body and options are moved from, so the caller must not use them after this call.
  return client.stream_sse("POST", std::move(path), std::move(body), std::move(options));
}

}  // namespace

std::string camel_case(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool upper = false;
  for (char c : name) {
    // A leading underscore is kept, since nothing has been written yet: `_a_b` becomes `_aB`. A
    // run of underscores inside a name acts like one, and a trailing one vanishes.
    if (c == '_' && !out.empty()) {
      upper = true;
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

std::string vertex_base_url(std::string_view location) {
  if (location == "global") return "https://aiplatform.googleapis.com";
  if (location == "us" || location == "eu") {
    return "https://aiplatform." + std::string(location) + ".rep.googleapis.com";
  }
  return "https://" + std::string(location) + "-aiplatform.googleapis.com";
}

std::string error_type_name(int status) {
  if (status >= 400 && status < 500) return "google.genai.errors.ClientError";
  if (status >= 500 && status < 600) return "google.genai.errors.ServerError";
  return "google.genai.errors.APIError";
}

const ErrorTable& error_table() {
  return *shared_error_table();
}

// Has to follow the same conversion steps as generate_content_request, so that a value written
// ahead of time equals the one sent. It returns the value alone; the renaming of responseSchema
// happens only there.
Json wire_config_value(std::string_view key, const Json& value) {
  const Field* field = field_of(key);
  if (!field || field->place == Place::CLIENT) return value;
  const std::string name = camel_case(field->name);
  if (name == "systemInstruction" && value.is_string()) {
    return {{"role", "user"}, {"parts", {{{"text", value}}}}};
  }
  return opaque(name) ? value : camel_keys(value);
}

// Sorts the settings into the body itself and a separate `generation` object. {"temperature": 0.2,
// "labels": {"my_team": "a"}} yields `labels` at the top with my_team unchanged, and
// generationConfig holding temperature.
Json generate_content_request(Json contents, const Json& config) {
  Json body = Json::object();
  // Room for `contents` plus one member per setting is enough: generationConfig appears only when
  // at least one setting went into it instead of the top.
  body.get_ref<Json::object_t&>().reserve(config.is_object() ? config.size() + 1 : 1);
  body["contents"] = std::move(contents);
  Json generation = Json::object();
  if (!config.is_object()) {
    if (!config.is_null()) throw qorv_core::ValueError("The generation config must be a mapping.");
    return body;
  }
  for (const auto& [key, value] : config.items()) {
    // Null means not set. The test precedes the lookup, so a null under an unknown name is passed
    // over too.
    if (value.is_null()) continue;
    const Field* field = field_of(key);
    if (!field) {
      throw qorv_core::ValueError("GenerateContentConfig: extra inputs are not permitted: `" + key +
                                  "`.");
    }
    // Built from the table's spelling, not the caller's, so `top_p` and `topP` both land on
    // `topP`; if a configuration has both, the later one wins.
    std::string name = camel_case(field->name);
    switch (field->place) {
      case Place::CLIENT:
        break;
      case Place::TOP:
        if (name == "systemInstruction" && value.is_string()) {
          body[name] = {{"role", "user"}, {"parts", {{{"text", value}}}}};
        } else {
          body[name] = opaque(name) ? value : camel_keys(value);
        }
        break;
      case Place::GENERATION:
        // The invokers give plain JSON Schema, which only the JSON-schema field takes whole.
        if (name == "responseSchema") name = "responseJsonSchema";
        // response_schema and response_json_schema share one wire field after the rename, so the
        // last one met is sent. Both names are opaque, which keeps property names in the schema as
        // written.
        generation[name] = opaque(name) ? value : camel_keys(value);
        break;
    }
  }
  if (!generation.empty()) body["generationConfig"] = std::move(generation);
  return body;
}

// ---- ResponseStream ----

namespace {

// An event's answer, read in a plain function: what its errors name takes no room in the frame
// of a stream waiting for its next event.
Json read_event(FrameStream& stream, const Frame& event) {
  // The stream is closed before either throw, because nothing more is to be read after an
  // unreadable event or a reported error.
  bool too_deep = false;
  std::optional<Json> parsed = rest::read_json(event.data, &too_deep);
  if (!parsed) {
    stream.close();
    ProviderError e("google.genai.errors.APIError",
                    "The stream sent an event that " + rest::unreadable_json(too_deep) + ".");
    e.body = Json(event.data);
    throw e;
  }
  if (parsed->is_object() && parsed->contains("error") && (*parsed)["error"].is_object()) {
    stream.close();
    throw stream_error(*parsed);
  }
  return std::move(*parsed);
}

}  // namespace

Task<std::optional<Json>> ResponseStream::next() {
  // No event means either the regular end or a cut connection; truncated() tells them apart, so
  // callers get nullopt only when it is false.
  std::optional<Frame> event = co_await stream_.next();
  if (!event) {
    // A body cut inside an event is no whole answer.
    if (stream_.truncated()) {
      throw ProviderError("httpx.RemoteProtocolError",
                          "peer closed connection without sending complete message body");
    }
    co_return std::nullopt;
  }
  co_return read_event(stream_, *event);
}

// ---- Client ----

Client::Client(ClientOptions options)
    : rest::Client(rest_options(options)),
      vertexai_(options.vertexai),
      project_(options.project.value_or("")),
      location_(options.location) {}

Client::~Client() = default;

std::string Client::version_path() const {
  return "/" + std::string(vertexai_ ? VERTEX_API_VERSION : GEMINI_API_VERSION);
}

std::string Client::model_path(std::string_view model) const {
  // A name that carries its collection is encoded as it stands. A bare one such as
  // `gemini-2.5-flash` is put under models/ as a single segment.
  if (!vertexai_) {
    if (starts_with(model, "models/") || starts_with(model, "tunedModels/")) {
      return encoded_path(model);
    }
    return "models/" + rest::path_segment(model);
  }
  if (starts_with(model, "projects/")) return encoded_path(model);
  std::string prefix = "projects/" + rest::path_segment(project_) + "/locations/" +
                       rest::path_segment(location_) + "/";
  // These names lack the project and location, which come from the options:
  // `publishers/google/models/m` becomes
  // projects/{project}/locations/{location}/publishers/google/models/m.
  if (starts_with(model, "publishers/") || starts_with(model, "models/")) {
    return prefix + encoded_path(model);
  }
  return prefix + "publishers/google/models/" + rest::path_segment(model);
}

Task<Json> Client::generate_content(std::string model, Json body, rest::RequestOptions options) {
  // The verb is added after encoding, so its colon stays as written. The body must already be in
  // wire form, as generate_content_request leaves it.
  std::string path = version_path() + "/" + model_path(model) + ":generateContent";
  rest::Query no_query;
  Json result = co_await request_json("POST", std::move(path), std::move(no_query), std::move(body),
                                      std::move(options));
  co_return result;
}

Task<Json> Client::batch_embed_contents(std::string model, Json body,
                                        rest::RequestOptions options) {
  std::string path = version_path() + "/" + model_path(model) + ":batchEmbedContents";
  rest::Query no_query;
  Json result = co_await request_json("POST", std::move(path), std::move(no_query),
                                      std::move(body), std::move(options));
  co_return result;
}

Task<Json> Client::predict(std::string model, Json body, rest::RequestOptions options) {
  std::string path = version_path() + "/" + model_path(model) + ":predict";
  rest::Query no_query;
  Json result = co_await request_json("POST", std::move(path), std::move(no_query),
                                      std::move(body), std::move(options));
  co_return result;
}

Task<Json> Client::embed_content(std::string model, Json body, rest::RequestOptions options) {
  std::string path = version_path() + "/" + model_path(model) + ":embedContent";
  rest::Query no_query;
  Json result = co_await request_json("POST", std::move(path), std::move(no_query),
                                      std::move(body), std::move(options));
  co_return result;
}

Task<ResponseStream> Client::generate_content_stream(std::string model, Json body,
                                                     rest::RequestOptions options) {
  std::string path = version_path() + "/" + model_path(model) + ":streamGenerateContent";
  // `alt=sse` asks for server-sent events, one response each, and goes in front of the query
  // parameters the caller set.
  options.query.insert(options.query.begin(), {"alt", "sse"});
  FrameStream frames = co_await open_sse(*this, std::move(path), body, options);
  co_return ResponseStream(std::move(frames));
}

Task<Json> Client::count_tokens(std::string model, Json body, rest::RequestOptions options) {
  std::string path = version_path() + "/" + model_path(model) + ":countTokens";
  rest::Query no_query;
  Json result = co_await request_json("POST", std::move(path), std::move(no_query), std::move(body),
                                      std::move(options));
  co_return result;
}

Task<Json> Client::get_model(std::string model, rest::RequestOptions options) {
  std::string path = version_path() + "/";
  // model_path would put project and location before a bare name, but the model record on Vertex
  // AI is read without them, so the path is built here.
  if (vertexai_ && !starts_with(model, "projects/") && !starts_with(model, "publishers/")) {
    path += "publishers/google/models/" + rest::path_segment(model);
  } else {
    path += model_path(model);
  }
  rest::Query no_query;
  Json result = co_await request_json("GET", std::move(path), std::move(no_query), std::nullopt,
                                      std::move(options));
  co_return result;
}

}  // namespace qorv_clients::google_genai
