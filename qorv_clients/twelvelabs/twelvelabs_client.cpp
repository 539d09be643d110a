/*
 * Turns JSON keyword arguments into multipart forms, query strings or JSON bodies and sends them
 * through one REST client owned by the object. The calls that convert their input do so before
 * waiting for a limiter slot, so a refused field costs no place in the queue. The slot is a
 * coroutine local and is held until the answer or the exception is there. Waiting for a task is
 * built on the plain status call, so a slot is taken for each check and none is held during the
 * pauses. Failures take their class names from the error table handed over at construction.
 */
#include "qorv_clients/twelvelabs/twelvelabs_client.hpp"

#include <cmath>
#include <utility>

#include "qorv_clients/client_options.hpp"
#include "qorv_clients/poller.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/timeout.hpp"
#include "qorv_core/timeout_units.hpp"

namespace qorv_clients::twelvelabs {

using qorv_core::Json;
using qorv_core::Task;

namespace twelvelabs_client_detail {

// A scalar as the official client writes it into a form or a query.
std::optional<std::string> scalar_text(const Json& value) {
  // Returned raw because dump() would wrap the text in quotes; numbers do go through dump(), so 3
  // becomes "3" and 0.5 becomes "0.5".
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number()) return value.dump();
  // Null, objects, arrays and binary end here. The caller knows the field's name, so it raises the
  // error.
  return std::nullopt;
}

// Being [[noreturn]], it lets callers dereference the optional right after the check.
[[noreturn]] void refuse(const std::string& name, const char* where) {
  throw qorv_core::ValueError("The field '" + name + "' cannot be sent in " + where +
                              ": only texts, numbers, booleans and lists of them can.");
}

}  // namespace twelvelabs_client_detail

ErrorTable twelvelabs_error_table() {
  ErrorTable table;
  table.status_type_name = [](int status) -> std::string {
    switch (status) {
      case 400:
        return "twelvelabs.BadRequestError";
      case 401:
        return "twelvelabs.AuthenticationError";
      case 403:
        return "twelvelabs.PermissionDeniedError";
      case 404:
        return "twelvelabs.NotFoundError";
      case 409:
        return "twelvelabs.ConflictError";
      case 422:
        return "twelvelabs.UnprocessableEntityError";
      case 429:
        return "twelvelabs.RateLimitError";
      default:
        // For example 503 gives InternalServerError, while 418 or an unfollowed 302 gives
        // APIError.
        return status >= 500 ? "twelvelabs.InternalServerError" : "twelvelabs.APIError";
    }
  };
  table.timeout_type_name = "twelvelabs.APITimeoutError";
  table.connection_type_name = "twelvelabs.APIConnectionError";
  table.read_response = [](ProviderError& error, const ErrorResponse& response) {
    (void)response;
    // A body that was not JSON is held as text, so it stops here and the error keeps the message
    // built from the status.
    if (!error.body || !error.body->is_object()) return;
    const Json& body = *error.body;
    // A code of any JSON type but null is taken, whereas the message below must be a string to
    // replace the existing one.
    if (const auto code = body.find("code"); code != body.end() && !code->is_null()) {
      error.code = *code;
    }
    if (const auto message = body.find("message"); message != body.end() && message->is_string()) {
      error.set_message(message->get<std::string>());
    }
  };
  return table;
}

qorv_support::http::MultipartForm form_of(const Json& fields) {
  namespace d = twelvelabs_client_detail;
  qorv_support::http::MultipartForm form;
  // Null is refused here too, unlike in query_of, where it means no parameters.
  if (!fields.is_object()) throw qorv_core::ValueError("Form fields must be a mapping.");
  for (const auto& [name, value] : fields.items()) {
    // Skipped so that an unset optional argument is left out instead of being sent as a value.
    if (value.is_null()) continue;
    // Tested before the scalar branch, which would refuse binary. The field name also serves as
    // the file name.
    if (value.is_binary()) {
      const auto& bytes = value.get_binary();
      form.add_file(name, name, "application/octet-stream",
                    std::string(bytes.begin(), bytes.end()));
    } else if (value.is_array()) {
      // ["clip", "video"] under one name gives two fields of that name, and an empty list gives
      // none. A null or binary item is refused, although both are accepted as a direct value.
      for (const auto& item : value) {
        const auto text = d::scalar_text(item);
        if (!text) d::refuse(name, "a form");
        form.add_field(name, *text);
      }
    } else if (const auto text = d::scalar_text(value)) {
      form.add_field(name, *text);
    } else {
      d::refuse(name, "a form");
    }
  }
  return form;
}

rest::Query query_of(const Json& params) {
  namespace d = twelvelabs_client_detail;
  rest::Query query;
  if (params.is_null()) return query;
  if (!params.is_object()) throw qorv_core::ValueError("Query parameters must be a mapping.");
  for (const auto& [name, value] : params.items()) {
    if (value.is_null()) continue;
    if (value.is_array()) {
      // Repeats the key for each item: {"a": [1, 2]} gives the pairs a=1 and a=2.
      for (const auto& item : value) {
        const auto text = d::scalar_text(item);
        if (!text) d::refuse(name, "a query");
        query.emplace_back(name, *text);
      }
    } else if (const auto text = d::scalar_text(value)) {
      query.emplace_back(name, *text);
    } else {
      d::refuse(name, "a query");
    }
  }
  return query;
}

TwelveLabsClient::TwelveLabsClient(TwelveLabsClientOptions options)
    : limiter_(options.max_connections) {
  // Must come before the moves below, which take the key and the base URL out of options.
  check_client_texts(options.api_key, options.base_url, {}, {});
  rest::ClientOptions rest;
  rest.base_url = std::move(options.base_url);
  // Without a time-out the default of rest::ClientOptions stays in place.
  if (options.timeout) {
    rest.timeout = qorv_core::timeout_in<std::chrono::milliseconds>(*options.timeout);
  }
  rest.headers.set("Accept", "application/json");
  rest.credentials.push_back({.header = "x-api-key", .secret = std::move(options.api_key)});
  rest.errors = twelvelabs_error_table();
  rest.http = std::move(options.http);
  rest_ = std::make_unique<rest::Client>(std::move(rest));
}

TwelveLabsClient::~TwelveLabsClient() = default;

const ErrorTable& TwelveLabsClient::errors() const noexcept {
  return rest_->transport().errors();
}

Task<Json> TwelveLabsClient::embed_create(Json fields) {
  qorv_support::http::MultipartForm form = form_of(fields);
  RequestLimiter::Slot slot = co_await limiter_.acquire();
  co_return co_await rest_->upload_multipart("/embed", std::move(form));
}

Task<Json> TwelveLabsClient::embed_v2_create(Json body) {
  rest::Query no_query;
  // The body goes out as given: nulls and nested values, which a form would drop or refuse, are
  // kept.
  RequestLimiter::Slot slot = co_await limiter_.acquire();
  co_return co_await rest_->request_json("POST", "/embed-v2", std::move(no_query), std::move(body));
}

Task<Json> TwelveLabsClient::embed_tasks_create(Json fields) {
  qorv_support::http::MultipartForm form = form_of(fields);
  RequestLimiter::Slot slot = co_await limiter_.acquire();
  co_return co_await rest_->upload_multipart("/embed/tasks", std::move(form));
}

Task<Json> TwelveLabsClient::embed_tasks_status(std::string task_id) {
  RequestLimiter::Slot slot = co_await limiter_.acquire();
  co_return co_await rest_->request_json("GET",
                                         rest::resource_path("/embed/tasks", task_id) + "/status");
}

Task<Json> TwelveLabsClient::embed_tasks_retrieve(std::string task_id, Json params) {
  rest::Query query = query_of(params);
  RequestLimiter::Slot slot = co_await limiter_.acquire();
  co_return co_await rest_->request_json("GET", rest::resource_path("/embed/tasks", task_id),
                                         std::move(query));
}

Task<Json> TwelveLabsClient::embed_tasks_wait_for_done(std::string task_id,
                                                       WaitForDoneOptions options) {
  // Refused before the first request is made.
  if (options.sleep_interval <= std::chrono::steady_clock::duration::zero()) {
    throw qorv_core::ValueError("sleep_interval must be greater than 0");
  }
  // Overwritten by each check, so after polling it holds the answer that ended the wait.
  Json task;
  // The captures refer to this coroutine's frame, which stays alive because poll_until is awaited
  // here; running the check detached would leave them dangling.
  std::function<Task<bool>()> check = [&]() -> Task<bool> {
    // A fresh copy each round, since the status call consumes its argument and the next check
    // needs the id again.
    std::string id = task_id;
    task = co_await embed_tasks_status(std::move(id));
    if (options.callback) options.callback(task);
    // An answer that is not an object yields end(), which the test below reads as not finished.
    const auto status = task.is_object() ? task.find("status") : task.end();
    // "failed" ends the wait like "ready" and raises nothing, so the caller has to look at the
    // status of the returned task.
    co_return status != task.end() && status->is_string() &&
        (*status == "ready" || *status == "failed");
  };
  PollOptions poll;
  poll.interval = options.sleep_interval;
  poll.sleep = options.sleep;
  co_await poll_until(check, std::move(poll));
  co_return task;
}

}  // namespace qorv_clients::twelvelabs
