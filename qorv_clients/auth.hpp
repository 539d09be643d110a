// Request authorizers: what puts a provider's credentials on a request, awaited once per
// attempt where every request of a provider client leaves (the transport's prepare step),
// on the request as it will be sent. A static key header, a refreshing bearer token, and the
// interface a request signer or a per-call token minter implements. Every header an
// authorizer sets is a credential header: masked in error bodies and never sent on to
// another origin by a redirect.
//
//   std::shared_ptr<qorv_clients::TokenSource> source = make_grant();  // fetch() gives tokens
//   qorv_clients::BearerTokenOptions bearer{.source = source};
//   auto authorizer = std::make_shared<qorv_clients::BearerTokenAuthorizer>(std::move(bearer));
//   qorv_core::Secret token = co_await authorizer->token();  // fetched once, then cached
//   // Given as rest::ClientOptions::authorizer, it authorizes every request of the client.
//
// A signer overrides Authorizer::authorize and reads the AuthRequest: method, target, the
// Host and Content-Length the HTTP client will write, the headers and the body's hash.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_core/async_sync.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/task.hpp"
#include "qorv_support/http/client.hpp"
#include "qorv_support/http/headers.hpp"

namespace qorv_clients {

// What a signer may need of a body streamed from a reader beyond the reader itself.
struct StreamedBody {
  // Starts a new pass over the body from its first byte (a file on disk); none: the body can
  // be read once. Each attempt sends from a fresh pass.
  std::function<qorv_support::http::BodyReader()> rewind{};
  // Lower-case hex SHA-256 of the whole body, when the caller knows it.
  std::optional<std::string> sha256{};
};

// The request as it will be sent, as an authorizer sees it.
class AuthRequest {
 public:
  explicit AuthRequest(qorv_support::http::Request& request, const StreamedBody* body = nullptr);

  const std::string& method() const noexcept { return request_.method; }
  const std::string& url() const noexcept { return request_.url; }
  // Path and query as on the request line.
  const std::string& target() const;
  // The Host header the HTTP client writes (the request's own, when it sets one).
  const std::string& host() const;
  // The Content-Length the HTTP client writes; none when it writes none (a body sent
  // chunked, a GET without a body).
  std::optional<std::uint64_t> content_length() const;
  const qorv_support::http::Headers& headers() const noexcept { return request_.headers; }

  // Sets a credential header (replacing any of the name): masked in error bodies, never sent
  // on to another origin by a redirect.
  void set_header(std::string_view name, std::string value);

  // True for a body streamed from a reader.
  bool streamed() const noexcept;
  // The body when it is given whole; none for a streamed one.
  std::optional<std::string_view> body() const noexcept;
  // Lower-case hex SHA-256 of the body: of a whole body, the caller's known hash of a streamed
  // one, or read from a pass over a rewindable one. A body streamed once with no known hash
  // cannot be signed: qorv_core::ValueError.
  qorv_core::Task<std::string> body_sha256();

  // The values set_header set, so the transport can mask them in an error body.
  std::vector<std::string> take_credential_values() noexcept { return std::move(values_); }

 private:
  void frame() const;

  qorv_support::http::Request& request_;
  const StreamedBody* body_;
  mutable std::optional<std::string> target_{};
  mutable std::string host_{};
  std::vector<std::string> values_{};
};

class Authorizer {
 public:
  virtual ~Authorizer();

  // An authorizer that never waits does its work here and returns true; authorize() is then
  // not awaited (no coroutine on the call's path). False by default.
  virtual bool authorize_now(qorv_support::http::Request& request) const;
  // Authorizes one attempt's request: awaited once per attempt, just before it is sent.
  virtual qorv_core::Task<void> authorize(AuthRequest& request) = 0;
  // Credential headers a client lays into each request as it builds it, so their place among
  // the other headers is fixed (static credentials); nothing by default.
  virtual void place_headers(qorv_support::http::Request& request) const;
  // The fixed credentials a provider might echo in an error body.
  virtual std::vector<qorv_core::Secret> secrets() const;
};

// A header whose value is a credential: `prefix` + the secret, revealed only into the request.
struct Credential {
  std::string header{};
  qorv_core::Secret secret{};
  std::string prefix{};
};

// The same credential headers on every request (API keys).
class StaticHeaderAuthorizer final : public Authorizer {
 public:
  explicit StaticHeaderAuthorizer(std::vector<Credential> credentials);

  bool authorize_now(qorv_support::http::Request& request) const override;
  qorv_core::Task<void> authorize(AuthRequest& request) override;
  void place_headers(qorv_support::http::Request& request) const override;
  std::vector<qorv_core::Secret> secrets() const override;

  const std::vector<Credential>& credentials() const noexcept { return credentials_; }

 private:
  std::vector<Credential> credentials_;
};

struct AccessToken {
  qorv_core::Secret token{};
  // None: it does not expire.
  std::optional<std::chrono::system_clock::time_point> expiry{};
};

// Where bearer tokens come from (an OAuth grant, a metadata server). Failures pass to the
// attempt that asked, unchanged.
class TokenSource {
 public:
  virtual ~TokenSource();
  virtual qorv_core::Task<AccessToken> fetch() = 0;
};

// A token is refreshed this long before it expires (half its lifetime when that is shorter).
inline constexpr std::chrono::seconds DEFAULT_REFRESH_MARGIN = std::chrono::minutes(5);

struct BearerTokenOptions {
  std::shared_ptr<TokenSource> source{};
  std::string header = "Authorization";
  std::string prefix = "Bearer ";
  std::chrono::seconds refresh_margin = DEFAULT_REFRESH_MARGIN;
  // The time tokens expire against; none: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock{};
};

// A bearer token fetched from its source, cached until shortly before it expires, refreshed
// under one lock so that attempts waiting at the same time fetch once. Used from one
// executor at a time, like the client that holds it.
class BearerTokenAuthorizer final : public Authorizer {
 public:
  // qorv_core::ValueError without a source.
  explicit BearerTokenAuthorizer(BearerTokenOptions options);

  qorv_core::Task<void> authorize(AuthRequest& request) override;
  // The cached token while it is fresh, else a fetched one.
  qorv_core::Task<qorv_core::Secret> token();

 private:
  bool fresh() const;

  BearerTokenOptions options_;
  std::optional<qorv_core::Secret> token_{};
  std::optional<std::chrono::system_clock::time_point> refresh_at_{};
  qorv_core::AsyncMutex refresh_;
};

// `headers` with the value of every credential header (those the HTTP client always treats
// so, and `credential_headers`) replaced by qorv_core::Secret::MASK: what a log may show.
qorv_support::http::Headers masked_headers(const qorv_support::http::Headers& headers,
                                           const std::vector<std::string>& credential_headers);

}  // namespace qorv_clients
