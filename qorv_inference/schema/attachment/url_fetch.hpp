// How the attachment records reach the network (internal): one request, with the URL
// check applied to the first URL and to every redirect hop.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/task.hpp"
#include "qorv_inference/schema/attachment/constants.hpp"

namespace qorv_inference::schema::attachment {

// Network settings of the attachment requests. The defaults are what every caller gets;
// a caller that must reach internal hosts (or a test on 127.0.0.1) supplies its own check.
struct UrlFetchOptions {
  // Applied to the URL and to every redirect target; empty means qorv_core::is_valid_url.
  std::function<bool(std::string_view)> url_check{};
  // Extra PEM trust anchors besides the system roots.
  std::optional<std::string> ca_file{};
  std::chrono::milliseconds timeout{HTTPConfig::TIMEOUT * 1000};
};

// A final response outside 2xx: the downloaded body would be an error page, not the file.
class HTTPStatusError : public qorv_core::RuntimeError {
 public:
  HTTPStatusError(int status, std::string message)
      : qorv_core::RuntimeError(std::move(message)), status_(status) {}
  std::string class_name() const override { return "HTTPStatusError"; }
  int status() const noexcept { return status_; }

 private:
  int status_;
};

namespace detail {

struct FetchResult {
  int status = 0;
  std::string content_type;  // as sent, "" when absent
  std::string reason;
  std::string body;
};

struct FetchRequest {
  std::string_view method;
  std::string_view url;
  std::vector<std::pair<std::string, std::string>> headers{};
  bool follow_redirects = false;
  bool read_body = true;
};

bool url_allowed(const UrlFetchOptions& options, std::string_view url);
// Raises HTTPStatusError unless `result` is 2xx; the URL is shown redacted.
void raise_for_status(const FetchResult& result, std::string_view url);
// Throws on a refused URL (ValueError naming it redacted), a transport failure or a
// time-out; any status is returned.
FetchResult blocking_fetch(const FetchRequest& request, const UrlFetchOptions& options);
qorv_core::Task<FetchResult> async_fetch(FetchRequest request, UrlFetchOptions options);

}  // namespace detail
}  // namespace qorv_inference::schema::attachment
