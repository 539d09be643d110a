// Reading an embeddings answer ({"data": [{"embedding": [...], "index": 0}, ...], ...}) with
// its number lists read straight into vectors, and the checks every embedding provider
// applies to it: the entries' order by "index" and vectors sent as base64.
//
//   namespace schema = qorv_inference::schema;
//   namespace em_invoker = qorv_inference::em_invoker;
//   namespace em_invoker_detail = em_invoker::detail;
//   em_invoker_detail::EmbeddingsAnswer answer = em_invoker_detail::read_embeddings_answer(std::move(text), client.errors());
//   std::optional<schema::Vector> v = answer.vector(0, "embedding");
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_clients/json_client.hpp"
#include "qorv_clients/transport.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_inference/schema/type_alias.hpp"

namespace qorv_inference::em_invoker::detail {

struct EmbeddingsAnswer {
  // The answer as JSON, less the number lists of the entries' "embedding" and "embeddings"
  // fields, which are in `read` instead.
  qorv_core::Json body = nullptr;
  struct Read {
    std::optional<qorv_inference::schema::Vector> embedding{};
    std::optional<qorv_inference::schema::Vector> embeddings{};
  };
  // One per entry of body["data"], in order (empty when nothing was read beforehand).
  std::vector<Read> read{};

  // The entries of body["data"]; null when there is no such list.
  const qorv_core::Json* data() const;
  // Entry `i`'s `field` ("embedding" or "embeddings") as a vector: a number list, or base64
  // of little-endian float32 values; none when absent or of another kind. Takes a vector
  // read beforehand out of the answer.
  std::optional<qorv_inference::schema::Vector> vector(std::size_t i, std::string_view field);
};

// The answer of a 2xx body. The usual shape is read without a JSON tree of its numbers;
// anything else is read whole, and a body that is not JSON is the table's invalid-response
// error, as any JSON answer.
EmbeddingsAnswer read_embeddings_answer(std::string body, const qorv_clients::ErrorTable& errors);

// The JSON client of a plain embeddings endpoint (vLLM, Jina AI): `base_url` as given (user
// information refused), JSON content type and accept headers, "Authorization: Bearer <key>"
// with a non-empty key, `timeout` in seconds bounding each wait (none: unbounded), and a
// plain HTTP client's error names ("httpx.HTTPStatusError" with the response kept).
qorv_clients::JsonClientOptions embeddings_client_options(std::string base_url,
                                                          std::optional<qorv_core::Secret> api_key,
                                                          std::optional<double> timeout);

// A JSON list of numbers, or base64 of little-endian float32 values, as a vector.
std::optional<qorv_inference::schema::Vector> vector_of(const qorv_core::Json& value);
// Base64 text of little-endian float32 values; none when it is not that.
std::optional<qorv_inference::schema::Vector> float32_base64_vector(std::string_view text);

// The order in which to take the entries of `data` so that the i-th vector is the i-th
// input's: by "index" when every entry carries one, which must then name each of the
// `inputs` once; as listed when none does. ProviderInternalError of `class_name` for
// indexes that are no such permutation, and for some entries with one and some without.
std::vector<std::size_t> entry_order(const qorv_core::Json& data, std::size_t inputs,
                                     const std::string& class_name);

}  // namespace qorv_inference::em_invoker::detail
