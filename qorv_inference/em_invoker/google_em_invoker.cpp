/*
 * Turns input items into embedding vectors through Google's client, with three request forms
 * chosen by back end and model name. _format_content first reduces every item to a JSON array of
 * parts, and _invoke accepts only that form. _invoke then checks the hyperparameters, makes a
 * client for this call, sends the parts in the chosen form and closes the client whether or not
 * the requests succeeded. The constructor fixes the state the calls share: the client settings,
 * the optional transport and the supported modalities.
 */
#include "qorv_inference/em_invoker/google_em_invoker.hpp"

#include <exception>
#include <utility>

#include "qorv_clients/google_genai/client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_inference/em_invoker/embeddings_answer.hpp"
#include "qorv_inference/em_invoker/schema/google.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/utils/google_client.hpp"

namespace qorv_inference::em_invoker {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::AttachmentPtr;
using qorv_inference::schema::EMContent;
using qorv_inference::schema::Vector;

// Named, not anonymous: the unity build joins this file with the other providers'.
namespace google_em_impl {

// The client's error for an answer that is not the API's.
constexpr std::string_view INVALID_RESPONSE = "google.genai.errors.APIError";

// The embedding configuration's fields, in snake_case, and where each goes on the wire.
struct Field {
  std::string_view name;
  std::string_view camel;
  bool gemini;  // taken by the Gemini API
};
// config_of accepts a name only if it stands here, and _invoke walks the same table to rename
// fields, so a new row reaches both the batch and the embedContent requests; the predict branch
// names its fields by hand and needs its own change.
constexpr Field FIELDS[] = {{"task_type", "taskType", true},
                            {"title", "title", true},
                            {"output_dimensionality", "outputDimensionality", true},
                            {"mime_type", "mimeType", false},
                            {"auto_truncate", "autoTruncate", false}};

// The set fields (a null one is unset), checked by name and back end.
Json config_of(const Json& hyperparameters, bool vertex) {
  Json config = Json::object();
  // Hyperparameters that are not an object, null included, count as no configuration rather than
  // as an error.
  if (!hyperparameters.is_object()) return config;
  for (const auto& [name, value] : hyperparameters.items()) {
    // Client-side only, as the library keeps it.
    if (name == schema::google::Key::HTTP_OPTIONS) continue;
    const Field* field = nullptr;
    for (const Field& f : FIELDS) {
      if (f.name == name) field = &f;
    }
    // The name is checked before the value, so an unknown field is refused even when its value is
    // null.
    if (!field) {
      throw qorv_core::ValueError("Unknown embedding configuration field: '" + name + "'.");
    }
    // A null leaves before the back-end check: on the Gemini API {"mime_type": null} passes, while
    // the same field with a value throws.
    if (value.is_null()) continue;
    if (!vertex && !field->gemini) {
      throw qorv_core::ValueError(std::string(name) + " parameter is not supported in Gemini API.");
    }
    // Keys stay in snake_case here; the branches of _invoke look them up by these names and choose
    // the wire form themselves.
    config[name] = value;
  }
  return config;
}

Json content_of(const Json& parts) {
  return Json{{"role", "user"}, {"parts", parts}};
}

// Reads object[outer].values and gives none when a level on the way is absent or not an object,
// leaving it to the caller whether that is an error.
std::optional<Vector> values_at(const Json& object, const char* outer) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(outer);
  if (it == object.end() || !it->is_object()) return std::nullopt;
  const auto values = it->find("values");
  if (values == it->end()) return std::nullopt;
  return detail::vector_of(*values);
}

// One vector per entry of `list_name`, each at `outer`.values; an entry without one is
// empty, which the base refuses, as it refuses a list of the wrong length.
std::vector<Vector> vectors_of(const Json& answer, const char* list_name, const char* outer) {
  std::vector<Vector> out;
  const auto list = answer.is_object() ? answer.find(list_name) : answer.end();
  // The object test is repeated before the iterator is used, so `list` is dereferenced only when
  // it points at a member of an object.
  if (!answer.is_object() || list == answer.end() || !list->is_array()) {
    throw detail::invalid_answer(std::string(INVALID_RESPONSE),
                                 "The answer holds no `" + std::string(list_name) + "` list.",
                                 answer);
  }
  for (const Json& entry : *list) {
    // A null `outer` means the vector sits in the entry itself, as in {"values": [0.1, 0.2]}; with
    // "embeddings" it is one level down, as in {"embeddings": {"values": [0.1, 0.2]}}.
    std::optional<Vector> v = outer ? values_at(entry, outer) : std::nullopt;
    if (!outer && entry.is_object()) {
      const auto values = entry.find("values");
      if (values != entry.end()) v = detail::vector_of(*values);
    }
    // The empty vector holds the entry's place, so result i still belongs to input i.
    out.push_back(v ? std::move(*v) : Vector{});
  }
  return out;
}

}  // namespace google_em_impl

GoogleEMInvoker::GoogleEMInvoker(Options options)
    : BaseEMInvoker(base_em_invoker_options(
          qorv_inference::schema::ModelId{.provider = qorv_inference::schema::ModelProvider::GOOGLE,
                                          .name = options.model_name},
          options)) {
  _supported_attachments = {qorv_inference::schema::AttachmentType::AUDIO,
                            qorv_inference::schema::AttachmentType::DOCUMENT,
                            qorv_inference::schema::AttachmentType::IMAGE,
                            qorv_inference::schema::AttachmentType::VIDEO};
  // A prefix test, so a longer name such as "gemini-embedding-2-x" counts too, while
  // "gemini-embedding-001" does not.
  _mix_modalities = options.model_name.starts_with(GOOGLE_MULTIMODAL_EMBEDDING_MODEL);
  finish_construction();

  // The credentials are moved out of `options` here, so nothing below may read them again. The
  // time-out comes from the base's retry configuration, which is ready once the base is
  // constructed. Of the result, _invoke uses only the settings; client_params is the readable
  // record.
  utils::GoogleClientSetup setup =
      utils::google_client_setup(options.model_kwargs, retry_config().timeout,
                                 {.api_key = std::move(options.api_key),
                                  .credentials_path = std::move(options.credentials_path),
                                  .credentials_info = std::move(options.credentials_info),
                                  .project_id = std::move(options.project_id),
                                  .location = std::move(options.location)});
  client_params = std::move(setup.client_params);
  client_settings_ = std::move(setup.settings);
  http_client_ = std::move(options.http_client);
}

GoogleEMInvoker::~GoogleEMInvoker() = default;

std::string GoogleEMInvoker::_get_otel_provider_name() const {
  return client_settings_.vertexai ? "gcp.vertex_ai" : "gcp.gen_ai";
}

// Judges by the last path segment: "publishers/google/models/text-embedding-005" is cut to
// "text-embedding-005", which lacks the "gemini-" prefix and gives true. "gemini-embedding-001"
// has the prefix but is named as the exception, and "gemini-embedding-2" gives false.
bool GoogleEMInvoker::_vertex_predict_model(std::string_view model_name) {
  const std::size_t slash = model_name.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? model_name : model_name.substr(slash + 1);
  return !name.starts_with("gemini-") || name == "gemini-embedding-001";
}

Json GoogleEMInvoker::_parse_attachment(const AttachmentPtr& content) const {
  return Json{{"inlineData", {{"mimeType", content->mime_type}, {"data", content->to_base64()}}}};
}

// A bare JSON string, not a finished part: _format_content recognises text by that type and wraps
// it, so returning an object here would bypass the wrapping.
Json GoogleEMInvoker::_parse_text(const std::string& content) const {
  return content;
}

// Keeps one entry per item and one part per member: the two texts "a" and "b" become [[{"text":
// "a"}], [{"text": "b"}]], while a list holding "a" and an image becomes one entry with two parts.
// The nesting is what later tells separate inputs from a mixed one.
EMRequestContent GoogleEMInvoker::_format_content(std::vector<EMContent> content) const {
  auto part_of = [this](const qorv_inference::schema::EMContentPart& member) {
    Json parsed = _parse_content(member);
    return parsed.is_string() ? Json{{"text", std::move(parsed)}} : parsed;
  };
  Json items = Json::array();
  for (const EMContent& item : content) {
    Json parts = Json::array();
    if (const auto* members =
            std::get_if<std::vector<qorv_inference::schema::EMContentPart>>(&item)) {
      for (const auto& member : *members) parts.push_back(part_of(member));
    } else if (const auto* text = std::get_if<std::string>(&item)) {
      parts.push_back(part_of(*text));
    } else {
      parts.push_back(part_of(std::get<AttachmentPtr>(item)));
    }
    items.push_back(std::move(parts));
  }
  return items;
}

Task<std::vector<Vector>> GoogleEMInvoker::_invoke(const EMRequestContent& content,
                                                   const Json& hyperparameters) {
  // std::get throws if the content holds another alternative than the Json made by
  // _format_content. Both parameters are references kept across suspensions, so the caller must
  // keep them alive until the task ends.
  const Json& items = std::get<Json>(content);
  const bool vertex = client_settings_.vertexai;
  // Checked before the client exists, so a refused field leaves nothing to close.
  const Json config = google_em_impl::config_of(hyperparameters, vertex);
  std::unique_ptr<qorv_clients::google_genai::Client> client =
      utils::google_client(client_settings_, http_client_);

  std::vector<Vector> vectors;
  // C++ forbids co_await inside a catch handler, so the error is stored here, the client is closed
  // after the handler, and only then is the error thrown on.
  std::exception_ptr failure;
  try {
    if (!vertex) {
      // The body names the model with its "models/" prefix, added only when absent:
      // "gemini-embedding-001" becomes "models/gemini-embedding-001". The call itself gets the
      // name as configured.
      const std::string model =
          model_name().starts_with("models/") ? model_name() : "models/" + model_name();
      Json requests = Json::array();
      for (const Json& parts : items) {
        // The configuration and the model are repeated in every entry of the batch, so the values
        // are copied from `config`, not moved.
        Json request = {{"content", google_em_impl::content_of(parts)}};
        for (const google_em_impl::Field& f : google_em_impl::FIELDS) {
          if (config.contains(std::string(f.name))) {
            request[std::string(f.camel)] = config.at(std::string(f.name));
          }
        }
        request["model"] = model;
        requests.push_back(std::move(request));
      }
      Json body = {{"requests", std::move(requests)}};
      const Json answer = co_await client->batch_embed_contents(model_name(), std::move(body));
      vectors = google_em_impl::vectors_of(answer, "embeddings", nullptr);
    } else if (_vertex_predict_model(model_name())) {
      Json instances = Json::array();
      for (const Json& parts : items) {
        // The text-embedding models take one text per instance.
        if (parts.size() != 1 || !parts.front().contains("text")) {
          // Thrown within the loop that builds the body, so one attachment or two-part item
          // refuses the whole call before a request is sent. The size test comes first and keeps
          // front() from being called on an empty list.
          throw qorv_core::ValueError("The '" + model_name() +
                                      "' model embeds texts only on Vertex AI.");
        }
        Json instance = {{"content", parts.front().at("text")}};
        // These describe a single text and go beside its content in snake_case; the two fields
        // below hold for the whole call and go once, in camelCase, under "parameters".
        for (const char* name : {"task_type", "title", "mime_type"}) {
          if (config.contains(name)) instance[name] = config.at(name);
        }
        instances.push_back(std::move(instance));
      }
      Json parameters = Json::object();
      if (config.contains("output_dimensionality")) {
        parameters["outputDimensionality"] = config.at("output_dimensionality");
      }
      if (config.contains("auto_truncate")) parameters["autoTruncate"] = config.at("auto_truncate");
      Json body = {{"instances", std::move(instances)}};
      if (!parameters.empty()) body["parameters"] = std::move(parameters);
      const Json answer = co_await client->predict(model_name(), std::move(body));
      vectors = google_em_impl::vectors_of(answer, "predictions", "embeddings");
    } else {
      // embedContent takes one content and gives one vector: one request per item, in order.
      for (const Json& parts : items) {
        // The v1beta1 form: the configuration in its own record.
        Json body = {{"content", {{"parts", parts}, {"role", "user"}}}};
        Json embed_config = Json::object();
        for (const google_em_impl::Field& f : google_em_impl::FIELDS) {
          if (f.name != "mime_type" && config.contains(std::string(f.name))) {
            embed_config[std::string(f.camel)] = config.at(std::string(f.name));
          }
        }
        if (!embed_config.empty()) body["embedContentConfig"] = std::move(embed_config);
        // Awaited one at a time, so the vectors keep the item order. If the third request fails,
        // the first two vectors are dropped with it, as the stored error replaces the result.
        const Json answer = co_await client->embed_content(model_name(), std::move(body));
        if (!answer.is_object() || !answer.contains("embedding")) {
          throw detail::invalid_answer(std::string(google_em_impl::INVALID_RESPONSE),
                                       "The answer holds no `embedding`.", answer);
        }
        std::optional<Vector> v = google_em_impl::values_at(answer, "embedding");
        // An `embedding` without readable values becomes an empty vector in its place; only an
        // absent `embedding` is an error here.
        vectors.push_back(v ? std::move(*v) : Vector{});
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_await client->close();
  if (failure) std::rethrow_exception(failure);
  co_return vectors;
}

}  // namespace qorv_inference::em_invoker
