// TwelveLabsClient: the TwelveLabs embedding calls over the kit's REST client (key in
// `x-api-key`): embed one text, image or audio (multipart), embed texts and images together
// (JSON), and the video embedding tasks (create, status, wait until done, retrieve). At most
// `max_connections` requests are in flight at once, as the official client's connection pool
// allows: a batch embedded one request per input waits for a free one.
//
//   qorv_clients::twelvelabs::TwelveLabsClientOptions options{.api_key = qorv_core::Secret("k")};
//   qorv_clients::twelvelabs::TwelveLabsClient client(std::move(options));
//   qorv_core::Json fields = {{"model_name", "marengo3.0"}, {"text", "a cat"}};
//   qorv_core::Json answer = co_await client.embed_create(std::move(fields));
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_clients/request_limiter.hpp"
#include "qorv_clients/rest.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/task.hpp"

namespace qorv_clients::twelvelabs {

inline constexpr std::string_view TWELVELABS_DEFAULT_URL = "https://api.twelvelabs.io/v1.3";
// The official client's pause between two status checks of a task.
inline constexpr std::chrono::milliseconds DEFAULT_SLEEP_INTERVAL{5000};

struct TwelveLabsClientOptions {
  qorv_core::Secret api_key{};
  std::string base_url = std::string(TWELVELABS_DEFAULT_URL);
  // Seconds bounding each wait of a request; none: unbounded.
  std::optional<double> timeout{};
  // Shared transport; never closed by this client.
  std::shared_ptr<qorv_support::http::Client> http{};
  // Most requests in flight at once; none: unbounded. Others wait for a free one.
  std::optional<std::size_t> max_connections = DEFAULT_MAX_CONNECTIONS;
};

// Status to the client's class names: 400 BadRequestError, 401 AuthenticationError, 403
// PermissionDeniedError, 404 NotFoundError, 409 ConflictError, 422 UnprocessableEntityError,
// 429 RateLimitError, 5xx InternalServerError, others APIError, all under "twelvelabs."; a
// time-out "twelvelabs.APITimeoutError", another transport failure
// "twelvelabs.APIConnectionError". The body's "message" is the error's message and its
// "code" the error's code.
ErrorTable twelvelabs_error_table();

// How wait_for_done waits.
struct WaitForDoneOptions {
  std::chrono::steady_clock::duration sleep_interval = DEFAULT_SLEEP_INTERVAL;
  // Called with every status answer, the first one included.
  std::function<void(const qorv_core::Json& task)> callback{};
  // The pause; none: qorv_core::sleep_for (tests set theirs).
  std::function<qorv_core::Task<void>(std::chrono::steady_clock::duration)> sleep{};
};

// Form fields from keyword arguments: a text, number or boolean is one field (numbers as
// written in JSON, booleans "true"/"false"), a list one field per item, JSON binary a file
// part, null nothing. ValueError naming the field for a mapping or a nested list.
qorv_support::http::MultipartForm form_of(const qorv_core::Json& fields);
// Query parameters the same way (binary refused too).
rest::Query query_of(const qorv_core::Json& params);

class TwelveLabsClient {
 public:
  // ValueError for CR, LF or NUL in the key or the base URL, or a `max_connections` of 0.
  explicit TwelveLabsClient(TwelveLabsClientOptions options);
  ~TwelveLabsClient();
  TwelveLabsClient(const TwelveLabsClient&) = delete;
  TwelveLabsClient& operator=(const TwelveLabsClient&) = delete;

  // POST /embed, multipart: `model_name` and one of text, image_url, image_file, audio_url,
  // audio_file, with the call's further fields.
  qorv_core::Task<qorv_core::Json> embed_create(qorv_core::Json fields);
  // POST /embed-v2, JSON.
  qorv_core::Task<qorv_core::Json> embed_v2_create(qorv_core::Json body);
  // POST /embed/tasks, multipart (video_file or video_url, video_embedding_scope repeated).
  qorv_core::Task<qorv_core::Json> embed_tasks_create(qorv_core::Json fields);
  // GET /embed/tasks/{id}/status.
  qorv_core::Task<qorv_core::Json> embed_tasks_status(std::string task_id);
  // GET /embed/tasks/{id} with the parameters in the query (embedding_option repeated).
  qorv_core::Task<qorv_core::Json> embed_tasks_retrieve(std::string task_id,
                                                        qorv_core::Json params);
  // A status check at once, then one every sleep_interval, until the status is "ready" or
  // "failed" (any other state, or none, waits on); gives the last status answer. No limit of
  // its own beyond the poller's cap: the caller's time-out bounds it, and cancelling the
  // awaiting coroutine ends it at once. The task is left as it is in every case. ValueError
  // "sleep_interval must be greater than 0" for a pause that is not.
  qorv_core::Task<qorv_core::Json> embed_tasks_wait_for_done(std::string task_id,
                                                             WaitForDoneOptions options);

  const ErrorTable& errors() const noexcept;
  const std::string& base_url() const noexcept { return rest_->base_url(); }

 private:
  RequestLimiter limiter_;
  std::unique_ptr<rest::Client> rest_;
};

}  // namespace qorv_clients::twelvelabs
