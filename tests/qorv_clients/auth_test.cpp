/*
 * Runs authorizers through the REST client and the transport against local scripted servers, and
 * checks what arrives on the wire. A test scripts the exchanges, drives the calls to their end,
 * and compares the headers seen by the server's check callbacks with the counters kept in the fake
 * authorizers and token sources. Token time is a local variable: the source and the bearer
 * authorizer read the same one, so a test ages a token by adding to it. The fakes are held by
 * shared_ptr, which lets a test read their counters after the client is gone.
 */
#include "qorv_clients/auth.hpp"
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "qorv_clients/authorizer_token_source.hpp"
#include "qorv_clients/rest.hpp"
#include "qorv_core/async_sync.hpp"
#include "qorv_core/gather.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_support/crypto/crypto.hpp"
#include "tests/qorv_clients/client_testing.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/scripted_run.hpp"

namespace auth_test {

using client_testing::provider_error;
using client_testing::run;
using namespace std::chrono_literals;
using qorv_clients::AccessToken;
using qorv_clients::Authorizer;
using qorv_clients::AuthRequest;
using qorv_clients::BearerTokenAuthorizer;
using qorv_clients::BearerTokenOptions;
using qorv_clients::ProviderError;
using qorv_clients::TokenSource;
using qorv_core::Json;
using qorv_core::Secret;
using qorv_core::Task;
using qorv_testing::Exchange;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
using ::testing::HasSubstr;
using ::testing::Not;
namespace rest = qorv_clients::rest;
using SystemTime = std::chrono::system_clock::time_point;

// The base URL carries the /v1 prefix, so a call to "/a" reaches the server as "/v1/a". The
// authorizer is shared, not owned alone, so several clients built from such options can use one
// token cache.
rest::ClientOptions options_for(const ScriptedHttpServer& server,
                                std::shared_ptr<Authorizer> authorizer) {
  rest::ClientOptions options;
  options.base_url = server.url("/v1");
  options.timeout = 5s;
  options.headers = {{"Accept", "application/json"}};
  options.authorizer = std::move(authorizer);
  options.errors.status_type_name = [](int) { return std::string("p.StatusError"); };
  return options;
}

// Counts its calls and sets "x-attempt: <n>".
class CountingAuthorizer final : public Authorizer {
 public:
  Task<void> authorize(AuthRequest& request) override {
    request.set_header("x-attempt", std::to_string(++calls));
    co_return;
  }
  int calls = 0;
};

// A token source that hands out tok-1-abcdefgh, tok-2-abcdefgh, ..., each expiring `life`
// after the test clock's now; a fetch may wait for `gate`.
class CountingSource final : public TokenSource {
 public:
  // Keeps a pointer to the clock variable, which must outlive the source. Each fetch reads it
  // anew, so a change made by the test counts from the next fetch on.
  explicit CountingSource(const SystemTime* now, std::chrono::seconds life = 1h)
      : now_(now), life_(life) {}
  Task<AccessToken> fetch() override {
    // The number is taken before the wait, so a second fetch begun while the gate is shut would
    // already show in the count and would get a different token.
    const int n = ++fetches;
    if (gate) co_await gate->wait();
    co_return AccessToken{.token = Secret("tok-" + std::to_string(n) + "-abcdefgh"),
                          .expiry = *now_ + life_};
  }
  int fetches = 0;
  qorv_core::AsyncEvent* gate = nullptr;

 private:
  const SystemTime* now_;
  std::chrono::seconds life_;
};

ScriptedResponse ok() {
  return ScriptedResponse::json(200, R"({"ok":true})");
}

// The header value is the running count of authorize calls, so the scripted checks 1 to 6 fix both
// that each attempt is authorized and the order in which they come. The first two entries share a
// target: a 503, then the retry that succeeds.
TEST(Authorizer, RunsOncePerAttemptOnEveryCallShapeAndARetriedRequestIsAuthorizedAgain) {
  auto counting = std::make_shared<CountingAuthorizer>();
  ScriptedHttpServer server({});
  auto attempt_is = [](std::string n) {
    return [n](const ReceivedRequest& r) { EXPECT_EQ(r.headers.get("x-attempt"), n); };
  };
  server.add({.target = "/v1/a",
              .check = attempt_is("1"),
              .response = ScriptedResponse::json(503, R"({"error":"busy"})")});
  server.add({.target = "/v1/a", .check = attempt_is("2"), .response = ok()});
  server.add({.target = "/v1/s",
              .check = attempt_is("3"),
              .response = ScriptedResponse::sse("data: {}\n\n")});
  server.add({.target = "/v1/m", .check = attempt_is("4"), .response = ok()});
  server.add({.target = "/v1/d", .check = attempt_is("5"), .response = ok()});
  server.add({.target = "/v1/u", .check = attempt_is("6"), .response = ok()});
  run([&]() -> Task<void> {
    rest::Client client(options_for(server, counting));
    qorv_core::RetryConfig config{.max_retries = 1};
    // The sleep returns at once and the jitter is zero, so the retry's backoff costs no real time.
    qorv_core::RetryClock clock{
        .now = [] { return std::chrono::steady_clock::now(); },
        .sleep = [](std::chrono::steady_clock::duration) -> Task<void> { co_return; },
        .jitter = [] { return 0.0; }};
    // The request is made inside the callable, so the second attempt goes through the client, and
    // with it the authorizer, from the start.
    auto call = [&client]() -> Task<Json> { co_return co_await client.request_json("GET", "/a"); };
    Json answer = co_await qorv_core::retry_with_clock(clock, call, config);
    EXPECT_EQ(answer, Json({{"ok", true}}));
    qorv_clients::FrameStream events = co_await client.stream_sse("POST", "/s", Json::object());
    // Reads the event stream to its end before the next request is made.
    while (co_await events.next()) {
    }
    qorv_support::http::MultipartForm form;
    form.add_field("a", "b");
    co_await client.upload_multipart("/m", std::move(form));
    co_await client.download("/d");
    bool read = false;
    rest::UploadBody body{.reader = [&read]() -> Task<std::optional<std::string>> {
      // std::exchange returns the old flag: the first read sees false and yields the bytes, the
      // second sees true and yields nullopt, which ends the body.
      if (std::exchange(read, true)) co_return std::nullopt;
      co_return std::string("bytes");
    }};
    co_await client.upload("PUT", "/u", std::move(body));
  }());
  // Two attempts of the retried GET, then one each for the stream, the multipart form, the
  // download and the upload.
  EXPECT_EQ(counting->calls, 6);
  server.verify();
}

// The single fetch is held at a gate while all five requests pile up behind it. Without the gate
// the first could finish before the others ask, and the test would show only caching, not that
// waiting requests share one fetch.
TEST(Authorizer, ABearerTokenIsFetchedOnceForRequestsWaitingTogether) {
  SystemTime now{std::chrono::hours(1000)};
  auto source = std::make_shared<CountingSource>(&now);
  auto bearer = std::make_shared<BearerTokenAuthorizer>(
      BearerTokenOptions{.source = source, .clock = [&now] { return now; }});
  ScriptedHttpServer server({}, {});
  constexpr int N = 5;
  for (int i = 0; i < N; ++i) {
    server.add({.check =
                    [](const ReceivedRequest& r) {
                      EXPECT_EQ(r.headers.get("Authorization"), "Bearer tok-1-abcdefgh");
                    },
                .response = ok()});
  }
  // The test runs its own io_context because the gate must be opened by a second coroutine queued
  // behind the requests.
  boost::asio::io_context io;
  qorv_core::AsyncEvent gate;
  source->gate = &gate;
  rest::Client client(options_for(server, bearer));
  std::vector<Task<Json>> calls;
  for (int i = 0; i < N; ++i) calls.push_back(client.request_json("GET", "/x"));
  // A coroutine lambda's captures live in the closure and not in the coroutine frame, so the
  // closure is a named local that lasts until io has run.
  auto all = [&]() -> Task<std::vector<Json>> {
    co_return co_await qorv_core::parallel_gather(std::move(calls));
  };
  std::vector<Json> answers;
  boost::asio::co_spawn(io, all(), [&](std::exception_ptr e, std::vector<Json> out) {
    EXPECT_FALSE(e);
    answers = std::move(out);
  });
  // Spawned after the five: by the time it runs, each has reached the token (one fetching,
  // four waiting for the lock).
  boost::asio::co_spawn(
      io,
      [&]() -> Task<void> {
        gate.set();
        co_return;
      },
      boost::asio::detached);
  // The time limit turns a hang into a failure: if the requests never finish, answers stays empty
  // and the size check below reports it.
  io.run_for(10s);
  EXPECT_EQ(source->fetches, 1);
  EXPECT_EQ(answers.size(), static_cast<std::size_t>(N));
  server.verify();
}

// Each case gets a new source and authorizer, so its first step always fetches. The steps sit just
// before and just after the refresh moment, so a shift of a few seconds in the rule makes a step
// fail.
TEST(Authorizer, ABearerTokenIsRefreshedShortlyBeforeItExpiresByTheInjectedClock) {
  struct Step {
    std::chrono::seconds advance;  // the clock moves on by this, then a token is asked for
    int fetches;                   // how many fetches by then
  };
  struct Case {
    const char* what;
    std::chrono::seconds life;
    std::vector<Step> steps;
  };
  // Long-lived: 3600 s less 300 s puts the refresh at 3300 s. The steps ask at 0, 3240, 3294, 3301
  // and 3302 s, so the fourth fetches and the fifth uses the new token. Short-lived: half of 120 s
  // is 60 s, and the steps ask at 0, 59, 61, 91 and 122 s. The second token, fetched at 61 s, is
  // due at 121 s, so the last step fetches the third.
  const Case cases[] = {
      // A one-hour token: kept until five minutes before its expiry.
      {"long-lived", 1h, {{0s, 1}, {54min, 1}, {54s, 1}, {7s, 2}, {1s, 2}}},
      // A two-minute token: refreshed at half its life, not on every request.
      {"short-lived", 2min, {{0s, 1}, {59s, 1}, {2s, 2}, {30s, 2}, {31s, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SystemTime now{std::chrono::hours(1000)};
    auto source = std::make_shared<CountingSource>(&now, c.life);
    BearerTokenAuthorizer bearer({.source = source, .clock = [&now] { return now; }});
    for (const Step& step : c.steps) {
      // Advances add up within a case; they are not offsets from its start.
      now += step.advance;
      Secret token = run(bearer.token());
      EXPECT_EQ(source->fetches, step.fetches);
      // The token's number must equal the fetch count, which shows that the newest token is handed
      // out and not one kept from before the refresh.
      EXPECT_EQ(token.reveal(), "tok-" + std::to_string(step.fetches) + "-abcdefgh");
    }
  }
}

// Sources over one shared authorizer (one per client made per call) hand out its cached
// token: one fetch for all of them until it nears its expiry.
TEST(Authorizer, SourcesOverASharedAuthorizerFetchOncePerExpiry) {
  SystemTime now{std::chrono::hours(1000)};
  auto source = std::make_shared<CountingSource>(&now);
  auto shared = std::make_shared<BearerTokenAuthorizer>(
      BearerTokenOptions{.source = source, .clock = [&now] { return now; }});
  for (int i = 0; i < 3; ++i) {
    // The wrapper is new in each round, so the cached token can only come from the shared
    // authorizer.
    auto per_call = std::make_shared<qorv_clients::AuthorizerTokenSource>(shared);
    EXPECT_EQ(run(per_call->fetch()).token.reveal(), "tok-1-abcdefgh");
  }
  EXPECT_EQ(source->fetches, 1);
  // A one-hour token is due for refresh after 55 minutes, so 56 minutes forces one more fetch
  // though the token has not yet expired.
  now += 56min;
  auto later = std::make_shared<qorv_clients::AuthorizerTokenSource>(shared);
  EXPECT_EQ(run(later->fetch()).token.reveal(), "tok-2-abcdefgh");
  EXPECT_EQ(source->fetches, 2);
}

// Both calls use the same bearer authorizer through separate clients. The error from the source
// must reach the caller with its type name unchanged, and must not be cached or leave the
// authorizer stuck.
TEST(Authorizer, AFailedFetchReachesTheAttemptAndTheNextAttemptFetchesAgain) {
  struct Failing final : TokenSource {
    Task<AccessToken> fetch() override {
      if (++fetches == 1) throw qorv_clients::ProviderError("p.RefreshError", "grant refused");
      co_return AccessToken{.token = Secret("tok-good-abcdefgh")};
    }
    int fetches = 0;
  };
  auto source = std::make_shared<Failing>();
  auto bearer = std::make_shared<BearerTokenAuthorizer>(BearerTokenOptions{.source = source});
  // One exchange is scripted for two calls, as the first must fail before it reaches the server.
  ScriptedHttpServer server({{.check =
                                  [](const ReceivedRequest& r) {
                                    EXPECT_EQ(r.headers.get("Authorization"),
                                              "Bearer tok-good-abcdefgh");
                                  },
                              .response = ok()}});
  std::exception_ptr first = client_testing::failure_of(
      options_for(server, bearer),
      [](rest::Client& c) -> Task<void> { co_await c.request_json("GET", "/x"); });
  EXPECT_EQ(provider_error(first).type_name(), "p.RefreshError");
  EXPECT_EQ(server.received().size(), 0u);  // nothing sent without a token
  std::exception_ptr second = client_testing::failure_of(
      options_for(server, bearer),
      [](rest::Client& c) -> Task<void> { co_await c.request_json("GET", "/x"); });
  // A null exception_ptr means that the call ended without throwing.
  EXPECT_FALSE(second);
  EXPECT_EQ(source->fetches, 2);
  server.verify();
}

TEST(Authorizer, TheHeadersItSetsAreMaskedInAnErrorAndInALoggedCopy) {
  SystemTime now{std::chrono::hours(1000)};
  auto source = std::make_shared<CountingSource>(&now);
  auto bearer = std::make_shared<BearerTokenAuthorizer>(
      BearerTokenOptions{.source = source, .clock = [&now] { return now; }});
  // The service echoes the whole header and the bare token.
  ScriptedHttpServer server({{.respond = [](const ReceivedRequest& r) {
    const std::string header(r.headers.get("Authorization").value_or(""));
    // From "Bearer tok-1-abcdefgh" this takes "tok-1-abcdefgh". Echoing both forms matters:
    // masking only the full header value would leave the bare token readable.
    const std::string token = header.substr(header.find(' ') + 1);
    return ScriptedResponse::json(
        401, Json({{"error", {{"message", "bad " + header + " / " + token}}}}).dump());
  }}});
  ProviderError e = provider_error(client_testing::failure_of(
      options_for(server, bearer),
      [](rest::Client& c) -> Task<void> { co_await c.request_json("GET", "/x"); }));
  const std::string body = e.body ? e.body->dump() : "";
  // The message and the body are checked together, because the secret could show in either.
  EXPECT_THAT(std::string(e.what()) + body, Not(HasSubstr("tok-1-abcdefgh")));
  // Without this check an error that had lost its body would pass the one above; the mask shows
  // that the text was kept and only the secret replaced.
  EXPECT_THAT(body, HasSubstr(Secret::MASK));

  const qorv_support::http::Headers sent = {{"Accept", "application/json"},
                                            {"x-goog-user-project", "p"},
                                            {"X-Sig", "s3cret-signature"},
                                            {"authorization", "Bearer t"}};
  // The extra name is given in lower case and still matches X-Sig, and authorization is masked
  // without being listed. The other headers keep their values, and order and spelling do not
  // change.
  EXPECT_EQ(qorv_clients::masked_headers(sent, {"x-sig"}),
            qorv_support::http::Headers({{"Accept", "application/json"},
                                         {"x-goog-user-project", "p"},
                                         {"X-Sig", Secret::MASK},
                                         {"authorization", Secret::MASK}}));
}

// A header added by the authorizer is meant for the first origin only, while one set by the
// caller, x-plain, still travels with the redirect.
TEST(Authorizer, TheHeadersItSetsAreNotSentOnToAnotherOriginByARedirect) {
  auto counting = std::make_shared<CountingAuthorizer>();
  // Built before the redirecting server, whose Location header needs this one's URL. The two
  // listen on different ports, which makes them different origins.
  ScriptedHttpServer other({{.check =
                                 [](const ReceivedRequest& r) {
                                   EXPECT_FALSE(r.headers.contains("x-attempt"));
                                   EXPECT_EQ(r.headers.get("x-plain"), "kept");
                                 },
                             .response = ok()}});
  ScriptedHttpServer origin(
      {{.target = "/start",
        .check = [](const ReceivedRequest& r) { EXPECT_EQ(r.headers.get("x-attempt"), "1"); },
        .response =
            ScriptedResponse::text(307, "", "text/plain", {{"Location", other.url("/landed")}})}});
  qorv_clients::TransportOptions options{.authorizer = counting};
  run([&]() -> Task<void> {
    qorv_clients::Transport transport(std::move(options));
    qorv_support::http::Request req;
    req.url = origin.url("/start");
    req.headers = {{"x-plain", "kept"}};
    req.follow_redirects = true;
    qorv_support::http::Response response = co_await transport.send(std::move(req));
    EXPECT_EQ(response.status, 200);
  }());
  // One call for two hops: the authorizer is not run again for the redirected request, so the new
  // origin gets no fresh credentials either.
  EXPECT_EQ(counting->calls, 1);
  origin.verify();
  other.verify();
}

// A signer's view: what it signs is what the server receives.
class RecordingSigner final : public Authorizer {
 public:
  // Writes what it sees into one header, such as "PUT /v1/up <host> 15 <hash>" for a 15-byte file,
  // with "-" where no length is known. The hash is awaited because a streamed body may have to be
  // read through to compute it.
  Task<void> authorize(AuthRequest& request) override {
    const std::optional<std::uint64_t> length = request.content_length();
    const std::string hash = co_await request.body_sha256();
    request.set_header("x-signed", request.method() + " " + request.target() + " " +
                                       request.host() + " " +
                                       (length ? std::to_string(*length) : "-") + " " + hash);
  }
};

// For each request the signer's string, built before sending, must equal one rebuilt from what the
// server received. The four requests cover a query that needs escaping, a GET without a body, an
// upload of known length and one without. The second half covers bodies that can be read only
// once.
TEST(Authorizer, ASignerSeesTheTargetHostContentLengthAndBodyHashAsSent) {
  auto signer = std::make_shared<RecordingSigner>();
  // What the server received, written as the signer writes it.
  auto as_received = [](const ReceivedRequest& r) {
    const std::string length(r.headers.get("Content-Length").value_or("-"));
    return r.method + " " + r.target + " " + std::string(r.headers.get("Host").value_or("")) + " " +
           length + " " + qorv_support::crypto::to_hex(qorv_support::crypto::sha256(r.body));
  };
  ScriptedHttpServer server({}, {});
  for (int i = 0; i < 4; ++i) {
    server.add({.check =
                    [&](const ReceivedRequest& r) {
                      EXPECT_EQ(r.headers.get("x-signed"), as_received(r)) << r.target;
                    },
                .response = ok()});
  }
  const std::string file = "a file of bytes";
  auto passes = std::make_shared<int>(0);
  // Each call counts a pass and returns a reader with its own done flag, so a new pass starts at
  // the first byte. The flag is on the heap so that copies of one reader share it.
  auto rewind = [file, passes]() -> qorv_support::http::BodyReader {
    ++*passes;
    auto done = std::make_shared<bool>(false);
    return [file, done]() -> Task<std::optional<std::string>> {
      if (std::exchange(*done, true)) co_return std::nullopt;
      co_return file;
    };
  };
  run([&]() -> Task<void> {
    rest::Client client(options_for(server, signer));
    // The space in the value has to be escaped in the target, so the signer must be shown the
    // encoded form or the strings differ.
    rest::Query query = {{"a", "b c"}};
    Json body = {{"x", 1}};
    co_await client.request_json("POST", "/models:predict", std::move(query), std::move(body));
    co_await client.request_json("GET", "/models");
    rest::UploadBody sized{.rewind = rewind, .length = file.size()};
    co_await client.upload("PUT", "/up", std::move(sized));
    rest::UploadBody chunked{.rewind = rewind};  // no Content-Length
    co_await client.upload("POST", "/up", std::move(chunked));
  }());
  EXPECT_EQ(*passes, 4);  // each upload: one pass hashed, one sent
  server.verify();

  // A body read once cannot be signed unless its hash is known.
  ScriptedHttpServer once({{.response = ok()}});
  // Unlike rewind, this gives one reader that cannot start over: after "xyz" it yields only
  // nullopt.
  auto one_pass = [] {
    auto done = std::make_shared<bool>(false);
    return [done]() -> Task<std::optional<std::string>> {
      if (std::exchange(*done, true)) co_return std::nullopt;
      co_return std::string("xyz");
    };
  };
  std::exception_ptr refused =
      client_testing::failure_of(options_for(once, signer), [&](rest::Client& c) -> Task<void> {
        // With a reader and no rewind, hashing would use up the bytes that are still to be sent,
        // so body_sha256 is expected to throw ValueError.
        rest::UploadBody body{.reader = one_pass(), .length = 3};
        co_await c.upload("PUT", "/up", std::move(body));
      });
  EXPECT_THROW(std::rethrow_exception(refused), qorv_core::ValueError);
  // The refusal comes before anything is sent, which also leaves the one scripted reply for the
  // next call.
  EXPECT_EQ(once.received().size(), 0u);
  const std::string known = qorv_support::crypto::to_hex(qorv_support::crypto::sha256("xyz"));
  std::exception_ptr signed_once =
      client_testing::failure_of(options_for(once, signer), [&](rest::Client& c) -> Task<void> {
        // With the hash supplied, signing needs no read and the single pass is left for sending.
        rest::UploadBody body{.reader = one_pass(), .length = 3, .sha256 = known};
        co_await c.upload("PUT", "/up", std::move(body));
      });
  EXPECT_FALSE(signed_once);
  // ASSERT and not EXPECT, because the next statement indexes the first received request.
  ASSERT_EQ(once.received().size(), 1u);
  EXPECT_THAT(std::string(once.received()[0].headers.get("x-signed").value_or("")),
              HasSubstr(known));
  once.verify();
}

}  // namespace auth_test
