/*
 * Runs the Bedrock Converse client against scripted HTTP servers and checks both what it sends and
 * what it makes of the answers. A test clears the credential variables, scripts the expected
 * requests with their responses, then runs a coroutine that builds a client and calls converse or
 * converse_stream. The scripted check callbacks examine signing, headers and body on the server
 * side, while the test body examines results, exception types and codes. Streaming tests build
 * event-stream messages as raw bytes and choose where they are split, so framing is exercised
 * apart from the meaning of the events.
 */
#include "qorv_clients/aws/bedrock_runtime.hpp"

#include <gtest/gtest.h>

#include "tests/qorv_clients/client_testing.hpp"
#include "tests/testing/aws_wire.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/scoped_env.hpp"
#include "tests/testing/tls_certificate.hpp"

namespace bedrock_runtime_test {

using client_testing::failure_of;
using client_testing::provider_error;
using client_testing::run;
using namespace std::chrono_literals;
using qorv_clients::ProviderError;
using qorv_clients::aws::bedrock_runtime::Client;
using qorv_clients::aws::bedrock_runtime::ClientFactory;
using qorv_clients::aws::bedrock_runtime::ClientOptions;
using qorv_clients::aws::bedrock_runtime::ConverseStream;
using qorv_core::Json;
using qorv_core::Secret;
using qorv_core::Task;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScopedEnv;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
namespace wire = qorv_testing::aws;

constexpr const char* KEY_ID = "AKIDBEDROCKTEST";
constexpr const char* SECRET = "bedrock/secret+key";
// Must agree with the region and keys in options_for, because check_sigv4 is given these values to
// judge the signature. A change to one side alone makes the signing tests fail.
const wire::ExpectedSigner SIGNER{.access_key_id = KEY_ID,
                                  .secret_access_key = SECRET,
                                  .region = "us-west-2",
                                  .service = "bedrock"};

// No credential variable of the machine leaks into a test.
struct CleanEnv {
  ScopedEnv bearer{"AWS_BEARER_TOKEN_BEDROCK", nullptr};
  ScopedEnv key{"AWS_ACCESS_KEY_ID", nullptr};
  ScopedEnv secret{"AWS_SECRET_ACCESS_KEY", nullptr};
  ScopedEnv token{"AWS_SESSION_TOKEN", nullptr};
};

// Gives explicit access keys, so a test that wants the environment to supply them must reset
// credentials afterwards. The endpoint is the scripted server, while the region stays us-west-2
// because it still enters the signature.
ClientOptions options_for(const ScriptedHttpServer& server) {
  ClientOptions options;
  options.region_name = "us-west-2";
  options.credentials.access_key_id = Secret(KEY_ID);
  options.credentials.secret_access_key = Secret(SECRET);
  options.endpoint_url = server.url("");
  options.timeout = 5s;
  return options;
}

// The modelId entry is input for the client, which moves it into the request path; the other
// entries form the JSON body.
Json hello(std::string model = "anthropic.claude-3-haiku-20240307-v1:0") {
  return {{"modelId", model},
          {"messages", {{{"role", "user"}, {"content", {{{"text", "Hello"}}}}}}},
          {"inferenceConfig", {{"maxTokens", 10}}}};
}

// Six messages of which five are expected to reach the caller: someFutureEvent stands for a type
// the client does not know and must be skipped without ending the stream. Tests that count events
// rely on that five.
std::string stream_bytes() {
  return wire::event_message("messageStart", R"({"role":"assistant"})") +
         wire::event_message("contentBlockDelta",
                             R"({"contentBlockIndex":0,"delta":{"text":"Hi"},"p":"abc"})") +
         wire::event_message("someFutureEvent", R"({"x":1})") +
         wire::event_message("contentBlockStop", R"({"contentBlockIndex":0})") +
         wire::event_message("messageStop", R"({"stopReason":"end_turn"})") +
         wire::event_message("metadata",
                             R"({"usage":{"inputTokens":3,"outputTokens":1,"totalTokens":4}})");
}

// Splits bytes at absolute offsets, not at piece lengths. The cuts must ascend and stay within
// bytes: a smaller cut after a larger one would wrap the unsigned subtraction, and an offset past
// the end makes substr throw. With cuts {7, 70} the pieces are bytes 0 to 6, bytes 7 to 69 and the
// rest.
ScriptedResponse event_stream(const std::string& bytes, std::vector<std::size_t> cuts = {},
                              ScriptedResponse::End end = ScriptedResponse::End::KEEP_ALIVE) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    pieces.push_back(bytes.substr(at, cut - at));
    at = cut;
  }
  // The remainder is always added, so an empty cuts list sends everything as a single piece.
  pieces.push_back(bytes.substr(at));
  ScriptedResponse r = ScriptedResponse::streamed(
      200, {{"Content-Type", "application/vnd.amazon.eventstream"}}, pieces);
  return r.then(end);
}

TEST(BedrockRuntimeClient, ConverseSignsAndEncodesTheModelIdOnce) {
  CleanEnv env;
  // An ARN holds both colons and a slash, so it shows that the id is escaped as one path segment.
  // A bare slash would split the segment, and escaping twice would turn %3A into %253A.
  const std::string arn =
      "arn:aws:bedrock:us-west-2:123456789012:inference-profile/us.meta.llama3-1-8b-instruct-v1:0";
  ScriptedHttpServer server({{
      .method = "POST",
      .target = "/model/arn%3Aaws%3Abedrock%3Aus-west-2%3A123456789012%3Ainference-profile%2Fus."
                "meta.llama3-1-8b-instruct-v1%3A0/converse",
      .check =
          [](const ReceivedRequest& r) {
            // check_sigv4 gives a description of the mismatch, and an empty string means the
            // signature fits. Comparing with "" makes gtest print the reason on failure.
            EXPECT_EQ(wire::check_sigv4(r, SIGNER), "");
            EXPECT_EQ(r.headers.get("content-type"), "application/json");
            const Json body = Json::parse(r.body);
            // The model is named by the path, so it must not be repeated in the body, while the
            // remaining fields have to come through unchanged.
            EXPECT_FALSE(body.contains("modelId"));
            EXPECT_EQ(body["inferenceConfig"]["maxTokens"], 10);
          },
      .response = ScriptedResponse::json(200, R"({"output":{"message":{"content":[]}}})"),
  }});
  // The lambda's captures live in the closure, not in the coroutine frame. The closure is a
  // temporary that lasts until the end of this full expression, so the task has to finish inside
  // run; storing the task and running it later would leave the captures dangling.
  Json answer = run([&]() -> Task<Json> {
    Client client(options_for(server));
    EXPECT_FALSE(client.bearer());
    Json result = co_await client.converse(hello(arn));
    co_return result;
  }());
  EXPECT_TRUE(answer.contains("output"));
  server.verify();
}

// A Bedrock API key is a bearer token, preferred over access keys, and never signed.
TEST(BedrockRuntimeClient, BearerTokenFromTheEnvironmentWinsOverAccessKeys) {
  CleanEnv env;
  // options_for still supplies a complete key pair, so this test has both kinds of credential
  // present and shows which one is chosen.
  ScopedEnv bearer("AWS_BEARER_TOKEN_BEDROCK", "bedrock-api-key-123");
  ScriptedHttpServer server({{
      .method = "POST",
      .target = "/model/m/converse",
      .check =
          [](const ReceivedRequest& r) {
            EXPECT_EQ(r.headers.get("authorization"), "Bearer bedrock-api-key-123");
            // A signed request carries x-amz-date, so its absence shows that signing was skipped
            // and not merely that the Authorization header was replaced.
            EXPECT_FALSE(r.headers.contains("x-amz-date"));
          },
      .response = ScriptedResponse::json(200, "{}"),
  }});
  run([&]() -> Task<void> {
    Client client(options_for(server));
    EXPECT_TRUE(client.bearer());
    co_await client.converse(hello("m"));
  }());
  server.verify();
}

TEST(BedrockRuntimeClient, CredentialsFromTheEnvironmentWithASessionToken) {
  CleanEnv env;
  ScopedEnv key("AWS_ACCESS_KEY_ID", KEY_ID);
  ScopedEnv secret("AWS_SECRET_ACCESS_KEY", SECRET);
  ScopedEnv token("AWS_SESSION_TOKEN", "the-session-token");
  ScriptedHttpServer server({{
      .method = "POST",
      .target = "/model/m/converse",
      .check =
          [](const ReceivedRequest& r) {
            EXPECT_EQ(wire::check_sigv4(r, SIGNER), "");
            // The token has to be sent as a header as well as being part of the credentials; the
            // explicit keys used elsewhere come without one.
            EXPECT_EQ(r.headers.get("x-amz-security-token"), "the-session-token");
          },
      .response = ScriptedResponse::json(200, "{}"),
  }});
  ClientOptions options = options_for(server);
  // Drops the explicit keys so that the environment is the only source left.
  options.credentials = {};
  run([&]() -> Task<void> {
    Client client(std::move(options));
    co_await client.converse(hello("m"));
  }());
  server.verify();
}

TEST(BedrockRuntimeClient, MissingOrPartialCredentialsAndBadRegions) {
  CleanEnv env;
  // Each edit starts from a valid key pair and spoils one thing, so the expected type_name belongs
  // to that one change. No server is needed because the constructor itself must throw.
  struct Case {
    const char* what;
    std::function<void(ClientOptions&)> edit;
    const char* type_name;
  };
  const Case cases[] = {
      {"nothing anywhere", [](ClientOptions& o) { o.credentials = {}; },
       "botocore.exceptions.NoCredentialsError"},
      {"a key id alone", [](ClientOptions& o) { o.credentials.secret_access_key.reset(); },
       "botocore.exceptions.PartialCredentialsError"},
      {"a region that is no host label",
       [](ClientOptions& o) { o.region_name = "us-east-1.evil.example/"; },
       "botocore.exceptions.InvalidRegionError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClientOptions options;
    options.credentials.access_key_id = Secret(KEY_ID);
    options.credentials.secret_access_key = Secret(SECRET);
    c.edit(options);
    try {
      Client client(std::move(options));
      // Reached only when the constructor accepted the options. ADD_FAILURE records the failure
      // without throwing, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const ProviderError& e) {
      EXPECT_EQ(e.type_name(), c.type_name);
    }
  }
  // The same partial pair, this time from the environment. Here the message must also name the
  // variable that is absent.
  ScopedEnv key("AWS_ACCESS_KEY_ID", KEY_ID);
  try {
    Client client(ClientOptions{});
    ADD_FAILURE() << "no error";
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.type_name(), "botocore.exceptions.PartialCredentialsError");
    EXPECT_NE(std::string(e.what()).find("AWS_SECRET_ACCESS_KEY"), std::string::npos);
  }
}

// A factory builds its setup once, yet each client resolves the credentials again: a change
// of the environment between two clients reaches the second, and losing them fails as
// Client(options) fails. A bad region fails at each client, never at the factory.
TEST(BedrockRuntimeClient, ClientsOfAFactorySeeTheEnvironmentOfTheirOwnTime) {
  CleanEnv env;
  const wire::ExpectedSigner second{.access_key_id = "AKIDSECOND",
                                    .secret_access_key = "second/secret",
                                    .region = "us-west-2",
                                    .service = "bedrock"};
  // Declared before the server because the check callbacks hold a reference to it; reverse
  // destruction then removes the server first.
  std::vector<std::string> signers;
  auto check_with = [&](const wire::ExpectedSigner& signer) {
    // The signer is captured by value so the returned callback does not depend on the lifetime of
    // the argument, while signers is captured by reference so all callbacks append to one list.
    return [&signers, signer](const ReceivedRequest& r) {
      EXPECT_EQ(wire::check_sigv4(r, signer), "");
      signers.push_back(signer.access_key_id);
    };
  };
  ScriptedHttpServer server({
      {.method = "POST",
       .target = "/model/m/converse",
       .check = check_with(SIGNER),
       .response = ScriptedResponse::json(200, "{}")},
      {.method = "POST",
       .target = "/model/m/converse",
       .check = check_with(SIGNER),
       .response = ScriptedResponse::json(200, "{}")},
      {.method = "POST",
       .target = "/model/m/converse",
       .check = check_with(second),
       .response = ScriptedResponse::json(200, "{}")},
  });
  ClientOptions options = options_for(server);
  options.credentials = {};
  // The factory is built while no credentials exist in the options or the environment, and that
  // must not fail: they are looked up when a Client is made from it.
  const ClientFactory clients(std::move(options));
  auto call = [&]() {
    run([&]() -> Task<void> {
      Client client(clients);
      EXPECT_FALSE(client.bearer());
      EXPECT_EQ(client.region(), "us-west-2");
      co_await client.converse(hello("m"));
    }());
  };
  {
    ScopedEnv key("AWS_ACCESS_KEY_ID", KEY_ID);
    ScopedEnv secret("AWS_SECRET_ACCESS_KEY", SECRET);
    call();
    const ClientFactory copy(clients);  // shares what was built
    run([&]() -> Task<void> {
      Client client(copy);
      co_await client.converse(hello("m"));
    }());
  }
  {
    ScopedEnv key("AWS_ACCESS_KEY_ID", "AKIDSECOND");
    ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "second/secret");
    call();
  }
  try {
    Client client(clients);
    ADD_FAILURE() << "no error";
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.type_name(), "botocore.exceptions.NoCredentialsError");
  }
  server.verify();
  // Confirms the order as well as the signatures: two requests under the first key, then one under
  // the second.
  EXPECT_EQ(signers, (std::vector<std::string>{KEY_ID, KEY_ID, "AKIDSECOND"}));

  ClientOptions bad;
  bad.region_name = "us-east-1.evil.example/";
  bad.credentials.access_key_id = Secret(KEY_ID);
  bad.credentials.secret_access_key = Secret(SECRET);
  // Stands outside the try blocks, so an exception from the factory itself would fail the test.
  const ClientFactory refused(std::move(bad));
  // Two rounds show that the refusal repeats for each client and is not used up by the first.
  for (int i = 0; i < 2; ++i) {
    try {
      Client client(refused);
      ADD_FAILURE() << "no error";
    } catch (const ProviderError& e) {
      EXPECT_EQ(e.type_name(), "botocore.exceptions.InvalidRegionError");
    }
  }
}

TEST(BedrockRuntimeClient, ErrorsCarryTheCodeAsBotocoreReadsIt) {
  CleanEnv env;
  // The cases cover the places a code is read from. The header beats __type in the body and is cut
  // at the colon, giving ThrottlingException; a __type is cut after the hash sign, giving
  // ValidationException; a plain code field also works. The message is accepted under message or
  // Message. A body that is not JSON leaves the status as the code, "503".
  struct Case {
    int status;
    qorv_support::http::Headers headers;
    std::string body;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {429,
       {{"x-amzn-ErrorType", "ThrottlingException:http://internal.amazon.com/coral/"}},
       R"({"__type":"OtherException","message":"Too many requests"})",
       "ThrottlingException",
       "Too many requests"},
      {400,
       {},
       R"({"__type":"com.amazon.coral#ValidationException","Message":"bad field"})",
       "ValidationException",
       "bad field"},
      {424,
       {},
       R"({"code":"ModelErrorException","message":"model failed"})",
       "ModelErrorException",
       "model failed"},
      {408,
       {{"X-Amzn-ErrorType", "ModelTimeoutException"}},
       R"({"message":"slow"})",
       "ModelTimeoutException",
       "slow"},
      {503, {}, "upstream down", "503", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ScriptedHttpServer server({{
        .method = "POST",
        .response = ScriptedResponse::text(c.status, c.body, "application/json", c.headers),
    }});
    ProviderError e =
        provider_error(failure_of(options_for(server), [](Client& client) -> Task<void> {
          co_await client.converse(hello("m"));
        }));
    EXPECT_EQ(e.type_name(), "botocore.exceptions.ClientError");
    EXPECT_EQ(e.code, Json(c.code));
    EXPECT_EQ(e.status_code, c.status);
    ASSERT_TRUE(e.response.has_value());
    EXPECT_EQ(e.response->status_code, c.status);
    // Only the start of what() is compared, so the client may add text after the service's
    // message. The 503 case has no message to compare and skips this.
    if (!c.message.empty()) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
    }
  }
}

TEST(BedrockRuntimeClient, StreamGivesKnownEventsOnlyWhereverTheBytesAreCut) {
  CleanEnv env;
  const std::string bytes = stream_bytes();
  // The uncut stream is the reference. In the second list, 1 falls inside the first length field,
  // 13 is one byte past the 12-byte prelude, and 40 and 41 leave a piece of a single byte. The
  // last list cuts once in the middle. All must give the same events.
  for (std::vector<std::size_t> cuts :
       {std::vector<std::size_t>{}, {1, 13, 40, 41, 100}, {bytes.size() / 2}}) {
    ScriptedHttpServer server({{
        .method = "POST",
        .target = "/model/m/converse-stream",
        .check = [](const ReceivedRequest& r) { EXPECT_EQ(wire::check_sigv4(r, SIGNER), ""); },
        .response = event_stream(bytes, cuts),
    }});
    std::vector<std::string> kinds = run([&]() -> Task<std::vector<std::string>> {
      Client client(options_for(server));
      ConverseStream stream = co_await client.converse_stream(hello("m"));
      // Each event is an object with one key, the event type, so begin().key() names it.
      std::vector<std::string> out;
      while (auto event = co_await stream.next()) out.push_back(event->begin().key());
      EXPECT_TRUE(stream.message_stopped());
      co_return out;
    }());
    EXPECT_EQ(kinds, (std::vector<std::string>{"messageStart", "contentBlockDelta",
                                               "contentBlockStop", "messageStop", "metadata"}));
    server.verify();
  }
}

// What one broken stream must produce. An empty code means the code is not compared, but status is
// compared in every case: an empty one requires the error to carry no status. events_before counts
// the events delivered before the throw.
struct StreamFault {
  const char* what;
  std::string bytes;
  ScriptedResponse::End end;
  std::string type_name;
  std::optional<std::string> code;
  std::optional<int> status;
  std::size_t events_before;
};

TEST(BedrockRuntimeClient, StreamFaultsRaiseAndNeverEndQuietly) {
  CleanEnv env;
  const std::string head = wire::event_message("messageStart", R"({"role":"assistant"})");
  std::string bad_crc = wire::event_message("contentBlockStop", "{}");
  // The last four bytes of a message are its checksum, so flipping one bit in the final byte
  // leaves lengths, headers and payload intact and only the checksum wrong.
  bad_crc[bad_crc.size() - 1] ^= 0x10;
  const std::string stop = wire::event_message("messageStop", R"({"stopReason":"end_turn"})");
  const std::vector<StreamFault> cases = {
      {"throttling mid-stream",
       head + wire::exception_message("throttlingException", R"({"message":"Slow down"})"),
       ScriptedResponse::End::KEEP_ALIVE, "botocore.exceptions.ClientError", "throttlingException",
       429, 1},
      {"model stream error",
       head + wire::exception_message("modelStreamErrorException", R"({"message":"bad"})"),
       ScriptedResponse::End::KEEP_ALIVE, "botocore.exceptions.ClientError",
       "modelStreamErrorException", 424, 1},
      {"unknown exception", head + wire::exception_message("brandNewException", "{}"),
       ScriptedResponse::End::KEEP_ALIVE, "botocore.exceptions.ClientError", "brandNewException",
       std::nullopt, 1},
      {"error message", head + wire::error_message("InternalFailure", "boom"),
       ScriptedResponse::End::KEEP_ALIVE, "botocore.exceptions.ClientError", "InternalFailure",
       std::nullopt, 1},
      {"bad checksum", head + bad_crc, ScriptedResponse::End::KEEP_ALIVE,
       "botocore.exceptions.EndpointConnectionError", std::nullopt, std::nullopt, 1},
      {"cut between messages", head, ScriptedResponse::End::KEEP_ALIVE,
       "botocore.exceptions.EndpointConnectionError", std::nullopt, std::nullopt, 1},
      {"cut inside a message", head + stop.substr(0, 20), ScriptedResponse::End::KEEP_ALIVE,
       "botocore.exceptions.EndpointConnectionError", std::nullopt, std::nullopt, 1},
  };
  for (const StreamFault& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedHttpServer server({{.method = "POST", .response = event_stream(c.bytes, {}, c.end)}});
    // Lives outside the coroutine so the count survives the exception that ends it.
    std::size_t seen = 0;
    // Hands the exception back instead of throwing it, which lets the test check the error and the
    // number of events seen before it.
    std::exception_ptr failure = qorv_testing::run_for(
        [&]() -> Task<void> {
          Client client(options_for(server));
          ConverseStream stream = co_await client.converse_stream(hello("m"));
          while (co_await stream.next()) ++seen;
        },
        10s);
    ProviderError e = provider_error(failure);
    EXPECT_EQ(e.type_name(), c.type_name);
    if (c.code) {
      EXPECT_EQ(e.code, Json(*c.code));
    }
    EXPECT_EQ(e.status_code, c.status);
    if (c.status) {
      ASSERT_TRUE(e.response.has_value());
      // The response attached to the error must show the derived status, not the 200 that opened
      // the stream.
      EXPECT_EQ(e.response->status_code, *c.status);
    }
    EXPECT_EQ(seen, c.events_before);
  }
}

// After messageStop the answer is whole: metadata may be missing.
TEST(BedrockRuntimeClient, StreamEndingAfterMessageStopIsWhole) {
  CleanEnv env;
  ScriptedHttpServer server({{.method = "POST",
                              .response = event_stream(wire::event_message(
                                  "messageStop", R"({"stopReason":"end_turn"})"))}});
  std::size_t n = run([&]() -> Task<std::size_t> {
    Client client(options_for(server));
    ConverseStream stream = co_await client.converse_stream(hello("m"));
    std::size_t count = 0;
    while (co_await stream.next()) ++count;
    co_return count;
  }());
  EXPECT_EQ(n, 1u);
}

TEST(BedrockRuntimeClient, SpeaksToAnHttpsServerTrustingItsCertificate) {
  CleanEnv env;
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/model/m/converse-stream",
        .check = [](const ReceivedRequest& r) { EXPECT_EQ(wire::check_sigv4(r, SIGNER), ""); },
        .response = event_stream(stream_bytes(), {7, 70})}},
      {.tls = true});
  ClientOptions options = options_for(server);
  qorv_support::http::ClientOptions http;
  // The certificate is self-signed, so no public root vouches for it; it must itself be given as
  // the authority or the handshake would fail.
  http.tls.ca_pem = qorv_testing::TlsCertificate::self_signed().cert_pem;
  options.http_client = std::make_shared<qorv_support::http::Client>(http);
  std::size_t n = run([&]() -> Task<std::size_t> {
    Client client(std::move(options));
    ConverseStream stream = co_await client.converse_stream(hello("m"));
    std::size_t count = 0;
    while (co_await stream.next()) ++count;
    co_return count;
  }());
  EXPECT_EQ(n, 5u);
  server.verify();
}

// next_payload gives next's events without the mapping around each: the payload, and its type
// beside it.
TEST(BedrockRuntimeClient, StreamPayloadsAreTheEventsWithTheirTypeBeside) {
  CleanEnv env;
  const std::string bytes = stream_bytes();
  const std::vector<std::size_t> cuts = {1, 13, 40, 41, 100};
  // Two identical responses with identical cuts, one for each stream, so a difference between the
  // results can only come from next and next_payload.
  ScriptedHttpServer server({{.method = "POST", .response = event_stream(bytes, cuts)},
                             {.method = "POST", .response = event_stream(bytes, cuts)}});
  auto [events, payloads] = run([&]() -> Task<std::pair<std::vector<Json>, std::vector<Json>>> {
    Client client(options_for(server));
    std::vector<Json> by_event;
    ConverseStream a = co_await client.converse_stream(hello("m"));
    while (auto event = co_await a.next()) by_event.push_back(std::move(*event));
    std::vector<Json> by_payload;
    ConverseStream b = co_await client.converse_stream(hello("m"));
    while (auto payload = co_await b.next_payload()) {
      Json event = Json::object();
      // event_type describes the payload just returned, so it is read before the next call to
      // next_payload. Putting the two together rebuilds the one-key object that next gives.
      event[std::string(b.event_type())] = std::move(*payload);
      by_payload.push_back(std::move(event));
    }
    EXPECT_TRUE(b.message_stopped());
    co_return std::pair{std::move(by_event), std::move(by_payload)};
  }());
  // Pins the count, since two empty lists would also compare equal.
  EXPECT_EQ(events.size(), 5u);
  EXPECT_EQ(payloads, events);
  server.verify();
}

// Headers are read as a frame's headers give them: the message type by its name in any case
// (the first one sent), the event type the last one sent under its exact name.
TEST(BedrockRuntimeClient, StreamReadsHeadersAsTheFrameGivesThem) {
  CleanEnv env;
  // In the first message the later :event-type wins, giving messageStart, and :Message-Type comes
  // first, making it an event. The second message reverses the types: exception comes first, so
  // the later event value is ignored and the stream throws. Swapping either rule would change
  // kinds or the error.
  const std::string bytes = wire::message({{":event-type", "contentBlockStop"},
                                           {":event-type", "messageStart"},
                                           {":Message-Type", "event"},
                                           {":message-type", "exception"}},
                                          R"({"role":"assistant"})") +
                            wire::message({{":MESSAGE-TYPE", "exception"},
                                           {":exception-type", "throttlingException"},
                                           {":message-type", "event"}},
                                          R"({"message":"Slow down"})");
  ScriptedHttpServer server({{.method = "POST", .response = event_stream(bytes)}});
  std::vector<std::string> kinds;
  std::exception_ptr failure = qorv_testing::run_for(
      [&]() -> Task<void> {
        Client client(options_for(server));
        ConverseStream stream = co_await client.converse_stream(hello("m"));
        while (auto event = co_await stream.next()) kinds.push_back(event->begin().key());
      },
      10s);
  // One event and then the failure: the first message was delivered although it also carries an
  // exception type header value.
  EXPECT_EQ(kinds, std::vector<std::string>{"messageStart"});
  ProviderError e = provider_error(failure);
  EXPECT_EQ(e.code, Json("throttlingException"));
  EXPECT_EQ(e.status_code, 429);
  // "Slow down" is nine characters, and only that prefix of the error text is fixed.
  EXPECT_EQ(std::string(e.what()).substr(0, 9), "Slow down");
}

}  // namespace bedrock_runtime_test
