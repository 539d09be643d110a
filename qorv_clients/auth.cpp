#include "qorv_clients/auth.hpp"

#include <algorithm>

#include "qorv_core/exceptions.hpp"
#include "qorv_support/crypto/crypto.hpp"
#include "qorv_support/net/url.hpp"

namespace qorv_clients {

using qorv_core::Task;
using qorv_support::http::Headers;
using qorv_support::http::Request;

namespace {

void mark_credential(Request& request, std::string_view name) {
  for (const std::string& known : request.credential_headers) {
    if (qorv_support::http::iequals(known, name)) return;
  }
  request.credential_headers.emplace_back(name);
}

// The header holds exactly prefix + secret (compared in place: no value is built).
bool holds(const Headers& headers, const Credential& c) {
  const std::optional<std::string_view> value = headers.get(c.header);
  const std::string& secret = c.secret.reveal();
  return value && value->size() == c.prefix.size() + secret.size() &&
         value->starts_with(c.prefix) && value->ends_with(secret);
}

}  // namespace

// ---- AuthRequest ----

AuthRequest::AuthRequest(Request& request, const StreamedBody* body)
    : request_(request), body_(body) {}

void AuthRequest::frame() const {
  if (target_) return;
  const qorv_support::net::Endpoint ep = qorv_support::net::parse_endpoint(request_.url);
  target_ = ep.target;
  const std::optional<std::string_view> own = request_.headers.get("Host");
  host_ = own ? std::string(*own) : ep.host_header();
}

const std::string& AuthRequest::target() const {
  frame();
  return *target_;
}

const std::string& AuthRequest::host() const {
  frame();
  return host_;
}

bool AuthRequest::streamed() const noexcept {
  return static_cast<bool>(request_.body_reader) || (body_ && body_->rewind);
}

std::optional<std::uint64_t> AuthRequest::content_length() const {
  // A rewindable body gets its reader after authorization: judged as it will be sent.
  const std::uint64_t size = streamed() ? request_.body_length.value_or(0) : request_.body.size();
  return qorv_support::http::written_content_length(request_.method, streamed(),
                                                    request_.body_length, size);
}

void AuthRequest::set_header(std::string_view name, std::string value) {
  values_.push_back(value);
  request_.headers.set(name, std::move(value));
  mark_credential(request_, name);
}

std::optional<std::string_view> AuthRequest::body() const noexcept {
  if (streamed()) return std::nullopt;
  return std::string_view(request_.body);
}

Task<std::string> AuthRequest::body_sha256() {
  if (!streamed())
    co_return qorv_support::crypto::to_hex(qorv_support::crypto::sha256(request_.body));
  if (body_ && body_->sha256) co_return *body_->sha256;
  if (!body_ || !body_->rewind) {
    throw qorv_core::ValueError(
        "The request body is streamed from a reader that cannot be rewound and its SHA-256 is "
        "not known, so the request cannot be signed.");
  }
  qorv_support::http::BodyReader reader = body_->rewind();
  qorv_support::crypto::Hasher hasher(qorv_support::crypto::Hash::SHA256);
  while (std::optional<std::string> piece = co_await reader()) hasher.update(*piece);
  co_return qorv_support::crypto::to_hex(hasher.finish());
}

// ---- Authorizer ----

Authorizer::~Authorizer() = default;

bool Authorizer::authorize_now(Request&) const {
  return false;
}

void Authorizer::place_headers(Request&) const {}

std::vector<qorv_core::Secret> Authorizer::secrets() const {
  return {};
}

// ---- StaticHeaderAuthorizer ----

StaticHeaderAuthorizer::StaticHeaderAuthorizer(std::vector<Credential> credentials)
    : credentials_(std::move(credentials)) {}

bool StaticHeaderAuthorizer::authorize_now(Request& request) const {
  // A client that placed the headers as it built the request leaves nothing to do here.
  for (const Credential& c : credentials_) {
    if (!holds(request.headers, c)) request.headers.set(c.header, c.prefix + c.secret.reveal());
    mark_credential(request, c.header);
  }
  return true;
}

Task<void> StaticHeaderAuthorizer::authorize(AuthRequest& request) {
  for (const Credential& c : credentials_)
    request.set_header(c.header, c.prefix + c.secret.reveal());
  co_return;
}

void StaticHeaderAuthorizer::place_headers(Request& request) const {
  for (const Credential& c : credentials_) {
    request.headers.set(c.header, c.prefix + c.secret.reveal());
    mark_credential(request, c.header);
  }
}

std::vector<qorv_core::Secret> StaticHeaderAuthorizer::secrets() const {
  std::vector<qorv_core::Secret> out;
  out.reserve(credentials_.size());
  for (const Credential& c : credentials_) out.push_back(c.secret);
  return out;
}

// ---- BearerTokenAuthorizer ----

TokenSource::~TokenSource() = default;

BearerTokenAuthorizer::BearerTokenAuthorizer(BearerTokenOptions options)
    : options_(std::move(options)) {
  if (!options_.source)
    throw qorv_core::ValueError("A bearer token authorizer needs a token source.");
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
}

bool BearerTokenAuthorizer::fresh() const {
  return token_ && (!refresh_at_ || options_.clock() < *refresh_at_);
}

Task<qorv_core::Secret> BearerTokenAuthorizer::token() {
  if (fresh()) co_return *token_;
  qorv_core::AsyncMutex::Guard guard = co_await refresh_.scoped_lock();
  // Whoever held the lock before may have refreshed it already.
  if (fresh()) co_return *token_;
  AccessToken fetched = co_await options_.source->fetch();
  const auto now = options_.clock();
  refresh_at_.reset();
  if (fetched.expiry) {
    // Refreshed `refresh_margin` before it expires; a short-lived token at half its life, so
    // it is not fetched again for every request.
    const auto life = *fetched.expiry - now;
    const auto margin =
        std::min<std::chrono::system_clock::duration>(options_.refresh_margin, life / 2);
    refresh_at_ = *fetched.expiry - margin;
  }
  token_ = std::move(fetched.token);
  co_return *token_;
}

Task<void> BearerTokenAuthorizer::authorize(AuthRequest& request) {
  const qorv_core::Secret current = co_await token();
  request.set_header(options_.header, options_.prefix + current.reveal());
  co_return;
}

Headers masked_headers(const Headers& headers, const std::vector<std::string>& credential_headers) {
  Request marks;
  marks.credential_headers = credential_headers;
  Headers out;
  for (const auto& [name, value] : headers) {
    out.add(name, qorv_support::http::is_credential_header(name, marks) ? qorv_core::Secret::MASK
                                                                        : value);
  }
  return out;
}

}  // namespace qorv_clients
