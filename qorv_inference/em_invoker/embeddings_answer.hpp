// Reading an embeddings answer ({"data": [{"embedding": [...], "index": 0}, ...], ...}) with
// its number lists read straight into vectors, and the checks every embedding provider
// applies to it: the entries' order by "index" and vectors sent as base64.
//
//   namespace schema = qorv_inference::schema;
//   namespace em_invoker = qorv_inference::em_invoker;
//   namespace em_invoker_detail = em_invoker::detail;
//   em_invoker_detail::EmbeddingsAnswer answer =
//   em_invoker_detail::read_embeddings_answer(std::move(text), client.errors());
//   std::optional<schema::Vector> v = answer.vector(0, "embedding");
#pragma once

#include <cstddef>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_clients/json_client.hpp"
#include "qorv_clients/provider_error.hpp"
#include "qorv_clients/transport.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_inference/schema/content_alias.hpp"
#include "qorv_support/http/headers.hpp"

namespace qorv_inference::em_invoker::detail {

struct EmbeddingsAnswer {
  // The answer as JSON, less the number lists of the entries' "embedding" and "embeddings"
  // fields, which are in `read` instead.
  qorv_core::Json body = qorv_core::null_json();
  struct Read {
    std::optional<qorv_inference::schema::Vector> embedding{};
    std::optional<qorv_inference::schema::Vector> embeddings{};
  };
  // One per entry of body["data"], in order (empty when nothing was read beforehand).
  std::vector<Read> read{};
  // The body's first bytes as received, for the debug information of a refused answer.
  std::string head{};

  // The entries of body["data"]; null when there is no such list.
  const qorv_core::Json* data() const;
  // Entry `i`'s `field` ("embedding" or "embeddings") as a vector: a number list, or with
  // `base64` (the request asked for that encoding) base64 of little-endian float32 values;
  // none when absent or of another kind. Takes a vector read beforehand out of the answer.
  std::optional<qorv_inference::schema::Vector> vector(std::size_t i, std::string_view field,
                                                       bool base64 = false);
};

// The answer of a 2xx body. The usual shape is read without a JSON tree of its numbers;
// anything else is read whole, and a body that is not JSON is the table's invalid-response
// error, as any JSON answer.
EmbeddingsAnswer read_embeddings_answer(std::string body, const qorv_clients::ErrorTable& errors);

// An answer whose vectors are one list of number lists at `path` (object members from the
// top, {"embeddings", "float"} for {"embeddings": {"float": [[...], ...]}}): the lists are
// read straight into `vectors`, the rest into `body`. When the lists are of another form
// (not all number lists, numbers past the double range) `vectors` is none and `body` is the
// whole answer; a body that is not JSON is the table's invalid-response error.
struct VectorListAnswer {
  qorv_core::Json body = qorv_core::null_json();
  std::optional<std::vector<qorv_inference::schema::Vector>> vectors{};
  // The body's first bytes as received, for the debug information of a refused answer.
  std::string head{};
};
VectorListAnswer read_vector_list_answer(std::string body, std::vector<std::string_view> path,
                                         const qorv_clients::ErrorTable& errors);

// The vectors of such an answer when they can be read straight (the list at `path`, each entry
// a number list within the double range); none otherwise, nothing else of the body read, for
// callers that read any other answer their own way.
std::optional<std::vector<qorv_inference::schema::Vector>> skimmed_vector_list(
    std::string_view body, std::vector<std::string_view> path);

// The raw error of a 2xx answer that is not the API's shape: the provider client's
// invalid-response error (the table's name; `fallback` without one), status 200, saying
// `what`, with the body's first 256 characters. No retry sends the request again (the same
// request gets the same answer), and the pipeline reports it as the invalid-response error.
qorv_clients::ProviderError invalid_answer(const qorv_clients::ErrorTable& errors, std::string what,
                                           const qorv_core::Json& body,
                                           std::string_view fallback = "ValueError");
qorv_clients::ProviderError invalid_answer(std::string type_name, std::string what,
                                           const qorv_core::Json& body);
// The same with the body's beginning as received (an answer's `head`).
qorv_clients::ProviderError invalid_answer_text(const qorv_clients::ErrorTable& errors,
                                                std::string what, std::string head);
qorv_clients::ProviderError invalid_answer_text(std::string type_name, std::string what,
                                                std::string head);

// Whether the request asked for base64 vectors ("encoding_format": "base64").
bool asks_base64(const qorv_core::Json& request);

// When `failure` stands for a 2xx answer (its raw cause, or itself, a provider error of a 2xx
// status): the invalid-response error, InvokerRuntimeError of `class_name` with that cause,
// its status and the body's first 256 characters in the debug information. Otherwise
// `failure` unchanged.
std::exception_ptr as_invalid_answer(std::exception_ptr failure, const std::string& class_name);

// The invalid-response error of a vector holding a value that is no finite number (NaN, an
// infinity): the position named. Null when every value is finite.
std::exception_ptr non_finite_vector(const std::vector<qorv_inference::schema::Vector>& vectors,
                                     const std::string& class_name);

// The JSON client of a plain embeddings endpoint (vLLM, Jina AI): `base_url` as given (user
// information refused), JSON content type and accept headers, "Authorization: Bearer <key>"
// with a non-empty key, `timeout` in seconds bounding each wait (none: unbounded), and a
// plain HTTP client's error names ("httpx.HTTPStatusError" with the response kept).
qorv_clients::JsonClientOptions embeddings_client_options(std::string base_url,
                                                          std::optional<qorv_core::Secret> api_key,
                                                          std::optional<double> timeout);

// The client keyword arguments of `model_kwargs` a client takes: TypeError naming the first
// entry outside `taken`, as the client's constructor (`constructor`, "AsyncClientV2.__init__()")
// refuses an unexpected keyword.
void refuse_unknown_kwargs(const qorv_core::Json& kwargs,
                           std::initializer_list<std::string_view> taken,
                           std::string_view constructor);
// The "headers" entry of `kwargs` (a mapping of texts; none, null: no header) as headers sent
// on every request; TypeError for another value.
qorv_support::http::Headers kwargs_headers(const qorv_core::Json& kwargs);

// A JSON list of numbers as a vector; none for any other value (a text is never decoded:
// base64 is read only where the request asked for it, by float32_base64_vector).
std::optional<qorv_inference::schema::Vector> vector_of(const qorv_core::Json& value);
// A whole text that is one JSON list of numbers (spaces around it allowed), read straight into
// a vector with no JSON tree; none for anything else (numbers past the double range too),
// which the caller then reads whole.
std::optional<qorv_inference::schema::Vector> number_list_text(std::string_view text);
// Base64 text of little-endian float32 values; none when it is not that.
std::optional<qorv_inference::schema::Vector> float32_base64_vector(std::string_view text);

// The order in which to take the entries of `data` so that the i-th vector is the i-th
// input's: by "index" when every entry carries one, which must then name each of the
// `inputs` once; as listed when none does. ProviderInternalError of `class_name` for
// indexes that are no such permutation, and for some entries with one and some without.
std::vector<std::size_t> entry_order(const qorv_core::Json& data, std::size_t inputs,
                                     const std::string& class_name);

}  // namespace qorv_inference::em_invoker::detail
