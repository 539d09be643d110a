// The Snowflake SQL API v2 wire client: one statement with server-side bindings per call
// (POST /api/v2/statements), a 202 answer polled at its statementStatusUrl, the later
// partitions of a result fetched (GET ...?partition=N), and the statement cancelled at the
// server (POST /api/v2/statements/{handle}/cancel) when the wait is ended early. Each
// request carries its own token: a key-pair JWT (RS256, minted and cached for up to an hour)
// or a programmatic access token; there is no session. Failures are ProviderErrors named
// like a plain HTTP client's ("httpx.HTTPStatusError" with the response kept), their
// message the service's.
//
//   qorv_clients::snowflake::SqlApiOptions options{
//       .account = "myorg-acct", .user = "ANALYST", .token = qorv_core::Secret("pat")};
//   qorv_clients::snowflake::SqlApiClient client(std::move(options));
//   qorv_core::Json bindings = {{"1", {{"type", "TEXT"}, {"value", "hello"}}}};
//   qorv_core::Json rows = co_await client.execute("SELECT ?", bindings);  // [["hello"]]
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qorv_clients/poller.hpp"
#include "qorv_clients/rest.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/task.hpp"
#include "qorv_support/http/client.hpp"

namespace qorv_clients::snowflake {

inline constexpr std::string_view STATEMENTS_PATH = "/api/v2/statements";
inline constexpr std::string_view KEYPAIR_JWT = "KEYPAIR_JWT";
inline constexpr std::string_view PROGRAMMATIC_ACCESS_TOKEN = "PROGRAMMATIC_ACCESS_TOKEN";
// The code of a 202 answer: the statement still runs.
inline constexpr std::string_view ASYNC_IN_PROGRESS = "333334";

struct SqlApiOptions {
  // The account identifier ("myorg-myaccount"): the host's first label and the JWT's.
  std::string account{};
  std::string user{};
  // One of the two: a PEM private key (key-pair JWT) or a programmatic access token.
  std::optional<qorv_core::Secret> private_key{};
  std::optional<qorv_core::Secret> token{};
  std::optional<std::string> warehouse{};
  std::optional<std::string> database{};
  std::optional<std::string> schema{};
  std::optional<std::string> role{};
  // None: https://{account}.snowflakecomputing.com.
  std::optional<std::string> base_url{};
  // Bounds each wait of each request; none: unbounded.
  std::optional<std::chrono::milliseconds> timeout{};
  std::shared_ptr<qorv_support::http::Client> http{};
  // Between looks at a running statement.
  std::chrono::milliseconds poll_interval{500};
  // The time a JWT is issued at; none: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock{};
};

// "ACCOUNT.USER.SHA256:<base64 SHA-256 of the public key's DER>": the JWT's issuer. The
// account (up to its first ".") and the user are upper-cased.
std::string jwt_issuer(std::string_view account, std::string_view user,
                       std::string_view private_key_pem);
// The RS256 JWT of a key pair: iss, sub "ACCOUNT.USER", iat and exp (iat + one hour).
qorv_core::Secret keypair_jwt(std::string_view account, std::string_view user,
                              std::string_view private_key_pem,
                              std::chrono::system_clock::time_point now);

class SqlApiClient {
 public:
  // ValueError without an account or user, with neither or both credentials, or for a
  // private key that is not an RSA PEM (never showing the key).
  explicit SqlApiClient(SqlApiOptions options);
  ~SqlApiClient();
  SqlApiClient(const SqlApiClient&) = delete;
  SqlApiClient& operator=(const SqlApiClient&) = delete;

  // Runs `statement` with `bindings` ({"1": {"type": "TEXT", "value": ...}, ...}) and gives
  // every row of every partition, in order, each a list of cell texts. A 401 with key-pair
  // credentials mints a new JWT and sends once more. A time-out or cancellation of the wait
  // asks the service to cancel the statement, without waiting for its answer.
  qorv_core::Task<qorv_core::Json> execute(std::string statement, qorv_core::Json bindings);
  // POST /api/v2/statements/{handle}/cancel.
  qorv_core::Task<void> cancel(std::string handle);

  const std::string& base_url() const noexcept { return rest_->base_url(); }
  const ErrorTable& errors() const noexcept;
  bool keypair() const noexcept { return keypair_; }

 private:
  class TokenAuthorizer;
  qorv_core::Task<qorv_core::Json> submit(qorv_core::Json body);
  qorv_core::Task<qorv_core::Json> finish(qorv_core::Json answer);

  SqlApiOptions options_;
  bool keypair_ = false;
  std::shared_ptr<TokenAuthorizer> authorizer_;
  std::shared_ptr<rest::Client> rest_;
};

}  // namespace qorv_clients::snowflake
