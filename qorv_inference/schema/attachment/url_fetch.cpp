/*
 * Performs one HTTP request for the attachment records and reduces the response to a FetchResult.
 * async_fetch does the work with a client of its own, which it closes on success and failure
 * alike; blocking_fetch runs the same coroutine to completion for synchronous callers. Both leave
 * the status uninterpreted, so a caller that needs a 2xx response applies raise_for_status to the
 * result.
 */
#include "qorv_inference/schema/attachment/url_fetch.hpp"

#include <boost/asio/this_coro.hpp>
#include <exception>

#include "qorv_core/url.hpp"
#include "qorv_core/worker_pool.hpp"
#include "qorv_inference/schema/_helper.hpp"
#include "qorv_support/http/client.hpp"

namespace qorv_inference::schema::attachment::detail {
namespace {

[[noreturn]] void refuse(std::string_view url) {
  throw qorv_core::ValueError("Invalid or unsafe URL: " + redact_url(url));
}

}  // namespace

// A supplied check replaces the default entirely; the two are not combined.
bool url_allowed(const UrlFetchOptions& options, std::string_view url) {
  return options.url_check ? options.url_check(url) : qorv_core::is_valid_url(url);
}

void raise_for_status(const FetchResult& result, std::string_view url) {
  if (result.status >= 200 && result.status < 300) return;
  // Tested from the highest range down, so each line needs only a lower bound. A 404 with reason
  // "Not Found" reads "Client error '404 Not Found' for url '...'"; an empty reason leaves out its
  // space too.
  const char* kind = result.status >= 500   ? "Server error"
                     : result.status >= 400 ? "Client error"
                     : result.status >= 300 ? "Redirect response"
                                            : "Informational response";
  throw HTTPStatusError(result.status, std::string(kind) + " '" + std::to_string(result.status) +
                                           (result.reason.empty() ? "" : " " + result.reason) +
                                           "' for url " + "'" + redact_url(url) + "'");
}

qorv_core::Task<FetchResult> async_fetch(FetchRequest request, UrlFetchOptions options) {
  // Refused before a client exists, so there is nothing to close on this path.
  if (!url_allowed(options, request.url)) refuse(request.url);
  qorv_support::http::ClientOptions client_options;
  client_options.tls.ca_file = options.ca_file;
  client_options.timeout = options.timeout;
  qorv_support::http::Client client(client_options);

  qorv_support::http::Request req;
  req.method = std::string(request.method);
  req.url = std::string(request.url);
  for (const auto& [name, value] : request.headers) req.headers.add(name, value);
  req.timeout = options.timeout;
  req.follow_redirects = request.follow_redirects;
  // Every hop is checked as the first URL was: a redirect must not reach what the
  // check refuses (internal hosts, other schemes).
  req.check_redirect = [options](const std::string& next) {
    if (!url_allowed(options, next)) refuse(next);
  };

  FetchResult out;
  // co_await is not allowed inside a catch handler, so the exception is parked here, the client is
  // closed, and the exception is rethrown afterwards.
  std::exception_ptr failure;
  try {
    if (request.read_body) {
      qorv_support::http::Response r = co_await client.send(std::move(req));
      out.status = r.status;
      out.reason = r.reason;
      out.content_type = std::string(r.headers.get("Content-Type").value_or(""));
      out.body = std::move(r.body);
    } else {
      qorv_support::http::ResponseStream s = co_await client.stream(std::move(req));
      out.status = s.status();
      out.reason = s.reason();
      out.content_type = std::string(s.headers().get("Content-Type").value_or(""));
      // Status, reason and type are copied out first; the stream is then closed without its body
      // having been read.
      s.close();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_await client.close();
  if (failure) std::rethrow_exception(failure);
  co_return out;
}

FetchResult blocking_fetch(const FetchRequest& request, const UrlFetchOptions& options) {
  // Owned copies: the coroutine may outlive the caller's views only within this call.
  const std::string method(request.method);
  const std::string url(request.url);
  FetchRequest copy = request;
  copy.method = method;
  copy.url = url;
  // `copy` holds views into `method` and `url`, and the lambda captures by reference. This holds
  // only because run() finishes before these locals go out of scope, so the callable must not be
  // stored or returned.
  auto run = qorv_core::syncify([&copy, &options]() { return async_fetch(copy, options); });
  return run();
}

}  // namespace qorv_inference::schema::attachment::detail
