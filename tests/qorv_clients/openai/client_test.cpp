#include "qorv_clients/openai/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <cstdlib>
#include <fstream>

#include "tests/qorv_clients/client_testing.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/paths.hpp"
#include "tests/testing/scripted_run.hpp"

namespace client_test {

using client_testing::failure_of;
using client_testing::provider_error;
using client_testing::run;
using namespace std::chrono_literals;
using qorv_clients::ProviderError;
using qorv_clients::openai::Client;
using qorv_clients::openai::ClientOptions;
using qorv_core::Json;
using qorv_core::Task;
using qorv_testing::Exchange;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
using ::testing::HasSubstr;

ClientOptions options_for(const ScriptedHttpServer& server, std::string path = "/v1") {
  ClientOptions options;
  options.api_key = qorv_core::Secret("sk-test");
  options.base_url = server.url(path);
  options.timeout = 2s;
  return options;
}

TEST(OpenAIClient, SendsBearerAuthJsonBodyAndOrganisationHeadersToThePathUnderTheBaseUrl) {
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/v1/responses",
        .check =
            [](const ReceivedRequest& r) {
              EXPECT_EQ(r.headers.get("Authorization"), "Bearer sk-test");
              EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
              EXPECT_EQ(r.headers.get("OpenAI-Organization"), "org-1");
              EXPECT_EQ(r.headers.get("OpenAI-Project"), "proj-1");
              EXPECT_EQ(r.headers.get("X-Extra"), "yes");
              EXPECT_EQ(Json::parse(r.body), Json({{"model", "m"}, {"input", "hi"}}));
            },
        .response = ScriptedResponse::json(200, R"({"id":"resp_1"})")}});
  ClientOptions options = options_for(server, "/v1/");
  options.organization = "org-1";
  options.project = "proj-1";
  options.default_headers.add("X-Extra", "yes");
  // A default header never replaces the key.
  options.default_headers.add("Authorization", "Bearer other");
  Json result = run([&]() -> Task<Json> {
    Client client(std::move(options));
    Json body = {{"model", "m"}, {"input", "hi"}};
    co_return co_await client.responses_create(std::move(body));
  }());
  EXPECT_EQ(result["id"], "resp_1");
  server.verify();
}

TEST(OpenAIClient, StatusErrorsCarryTheSdkClassAndTheBodysErrorObject) {
  const std::pair<int, const char*> table[] = {
      {400, "openai.BadRequestError"},       {401, "openai.AuthenticationError"},
      {403, "openai.PermissionDeniedError"}, {404, "openai.NotFoundError"},
      {409, "openai.ConflictError"},         {422, "openai.UnprocessableEntityError"},
      {429, "openai.RateLimitError"},        {500, "openai.InternalServerError"},
      {503, "openai.InternalServerError"},   {418, "openai.APIStatusError"},
  };
  for (const auto& [status, name] : table) {
    SCOPED_TRACE(status);
    const std::string body =
        R"({"error":{"message":"Bad thing","type":"invalid_request_error","param":"input","code":"bad_code"}})";
    ScriptedHttpServer server(
        {{.response = ScriptedResponse::json(status, body, {{"Retry-After", "3"}})}});
    ProviderError e = provider_error(failure_of(options_for(server), [](Client& c) -> Task<void> {
      Json body = Json::object();
      co_await c.responses_create(std::move(body));
    }));
    EXPECT_EQ(e.type_name(), name);
    EXPECT_EQ(e.message(), "Bad thing");
    EXPECT_EQ(e.status_code, status);
    EXPECT_EQ(e.code, Json("bad_code"));
    ASSERT_TRUE(e.body.has_value());
    EXPECT_EQ((*e.body)["type"], "invalid_request_error");
    EXPECT_EQ((*e.body)["param"], "input");
    ASSERT_TRUE(e.response.has_value());
    EXPECT_EQ(e.response->headers.get("Retry-After"), "3");
  }
}

TEST(OpenAIClient, ABodyWithoutAnErrorObjectKeepsTheWholeBodyAndANullCode) {
  ScriptedHttpServer server({{.response = ScriptedResponse::text(502, "upstream down")},
                             {.response = ScriptedResponse::json(400, R"({"detail":"nope"})")}});
  ProviderError text = provider_error(failure_of(options_for(server), [](Client& c) -> Task<void> {
    co_await c.request_json("GET", "/models");
  }));
  EXPECT_EQ(text.type_name(), "openai.InternalServerError");
  EXPECT_EQ(text.message(), "upstream down");
  ProviderError json = provider_error(failure_of(options_for(server), [](Client& c) -> Task<void> {
    co_await c.request_json("GET", "/models");
  }));
  EXPECT_EQ(json.message(), "nope");
  EXPECT_EQ(json.code, Json(nullptr));
  EXPECT_EQ(json.body, Json({{"detail", "nope"}}));
}

TEST(OpenAIClient, AStallEndsInTheTimeOutAndClosesTheConnection) {
  // The stall outlasts any hang guard: only the client's time-out can end the wait.
  ScriptedHttpServer server({{.response = ScriptedResponse::stall(60s)}});
  ClientOptions options = options_for(server);
  options.timeout = 200ms;
  ProviderError e = provider_error(failure_of(std::move(options), [](Client& c) -> Task<void> {
    Json body = Json::object();
    co_await c.responses_create(std::move(body));
  }));
  EXPECT_EQ(e.type_name(), "openai.APITimeoutError");
  EXPECT_TRUE(server.wait_for_peer_closes(1, 20s));
}

TEST(OpenAIClient, TransportFailuresAreConnectionErrors) {
  // A port that refuses: bind a server, note its port, stop it.
  std::string url;
  {
    ScriptedHttpServer gone({});
    url = gone.url("/v1");
  }
  ClientOptions options;
  options.api_key = qorv_core::Secret("k");
  options.base_url = url;
  ProviderError refused = provider_error(failure_of(
      options, [](Client& c) -> Task<void> { co_await c.request_json("GET", "/models"); }));
  EXPECT_EQ(refused.type_name(), "openai.APIConnectionError");

  ScriptedHttpServer reset(
      {{.response = ScriptedResponse::raw("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"a\"",
                                          ScriptedResponse::End::RESET)}});
  ProviderError cut = provider_error(failure_of(options_for(reset), [](Client& c) -> Task<void> {
    co_await c.request_json("GET", "/models");
  }));
  EXPECT_EQ(cut.type_name(), "openai.APIConnectionError");
}

TEST(OpenAIClient, CancellationIsPassedThroughAsCancelledError) {
  ScriptedHttpServer server({{.response = ScriptedResponse::stall(5s)}});
  boost::asio::io_context io;
  boost::asio::cancellation_signal signal;
  std::exception_ptr outcome;
  bool done = false;
  auto task = [&]() -> Task<void> {
    Client client(options_for(server));
    Json body = Json::object();
    co_await client.responses_create(std::move(body));
  };
  boost::asio::co_spawn(
      io, task(), boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
        outcome = e;
        done = true;
      }));
  boost::asio::steady_timer timer(io, 100ms);
  timer.async_wait([&](auto) { signal.emit(boost::asio::cancellation_type::terminal); });
  io.run_for(5s);
  ASSERT_TRUE(done);
  EXPECT_THROW(std::rethrow_exception(outcome), qorv_core::CancelledError);
}

TEST(OpenAIClient, EventStreamYieldsJsonPayloadsUntilDone) {
  const std::string transcript = ScriptedResponse::sse_transcript(
      {R"({"type":"a","n":1})", R"({"type":"b","n":2})", "[DONE]", R"({"type":"never"})"});
  ScriptedHttpServer server({{.method = "POST",
                              .target = "/v1/responses",
                              .check =
                                  [](const ReceivedRequest& r) {
                                    EXPECT_EQ(r.headers.get("Accept"), "text/event-stream");
                                    EXPECT_EQ(Json::parse(r.body)["stream"], true);
                                  },
                              .response = ScriptedResponse::sse(transcript, {3, 17, 18, 40})}});
  std::vector<Json> events = run([&]() -> Task<std::vector<Json>> {
    Client client(options_for(server));
    Json body = {{"model", "m"}};
    qorv_clients::openai::EventStream stream = co_await client.responses_stream(std::move(body));
    std::vector<Json> out;
    while (auto event = co_await stream.next()) out.push_back(*event);
    EXPECT_TRUE(stream.done());
    co_return out;
  }());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["n"], 2);
}

TEST(OpenAIClient, StreamFailuresAreProviderErrors) {
  struct Case {
    const char* what;
    ScriptedResponse response;
    const char* type_name;
    const char* message;
  };
  std::vector<Case> cases;
  cases.push_back({"error status",
                   ScriptedResponse::json(
                       429, R"({"error":{"message":"slow down","code":"rate_limit_exceeded"}})"),
                   "openai.RateLimitError", "slow down"});
  cases.push_back({"payload that is not JSON", ScriptedResponse::sse("data: {oops\n\n"),
                   "openai.APIError", "The stream sent an event that is not JSON."});
  cases.push_back({"named error event",
                   ScriptedResponse::sse("event: error\ndata: {\"message\":\"boom\"}\n\n"),
                   "openai.APIError", "boom"});
  cases.push_back(
      {"payload with an error object",
       ScriptedResponse::sse("data: {\"error\":{\"message\":\"bad\",\"code\":\"c\"}}\n\n"),
       "openai.APIError", "bad"});
  cases.push_back({"connection reset mid-stream",
                   ScriptedResponse::sse(
                       ScriptedResponse::sse_transcript({R"({"type":"a"})", R"({"type":"b"})"}))
                       .truncate(90, ScriptedResponse::End::RESET),
                   "openai.APIConnectionError", ""});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedHttpServer server({{.response = c.response}});
    ProviderError e =
        provider_error(failure_of(options_for(server), [](Client& client) -> Task<void> {
          Json body = Json::object();
          qorv_clients::openai::EventStream stream = co_await client.responses_stream(std::move(body));
          while (co_await stream.next()) {
          }
        }));
    EXPECT_EQ(e.type_name(), c.type_name);
    if (*c.message) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(OpenAIClient, PrimitivesEncodeQueriesUploadMultipartAndDownloadRawBytes) {
  ScriptedHttpServer server(
      {{.method = "GET",
        .target = "/v1/files?after=file%2F1&purpose=batch%20x&limit=2",
        .response = ScriptedResponse::json(
            200, R"({"object":"list","data":[{"id":"f2"},{"id":"f3"}],"has_more":true})")},
       {.method = "POST",
        .target = "/v1/files",
        .check =
            [](const ReceivedRequest& r) {
              EXPECT_THAT(std::string(*r.headers.get("Content-Type")),
                          HasSubstr("multipart/form-data; boundary=b0undary"));
              EXPECT_THAT(r.body, HasSubstr("name=\"purpose\"\r\n\r\nbatch"));
            },
        .response = ScriptedResponse::json(200, R"({"id":"file-9"})")},
       {.method = "GET",
        .target = "/v1/files/file-9/content",
        .response =
            ScriptedResponse::text(200, std::string("\x00\x01raw", 5), "application/octet-stream")},
       {.method = "DELETE",
        .target = "/v1/files/file-9",
        .response = ScriptedResponse::text(200, "")}});
  run([&]() -> Task<bool> {
    Client client(options_for(server));
    qorv_clients::openai::Query query = {{"after", "file/1"}, {"purpose", "batch x"}, {"limit", "2"}};
    qorv_clients::openai::CursorPage page = co_await client.list_page("/files", std::move(query));
    EXPECT_EQ(page.data.size(), 2u);
    EXPECT_TRUE(page.has_more);
    EXPECT_EQ(page.last_id, "f3");  // from the last item when the page names none
    qorv_support::http::MultipartForm form("b0undary");
    form.add_field("purpose", "batch");
    form.add_file("file", "in.jsonl", "application/jsonl", "{}\n");
    Json uploaded = co_await client.upload_multipart("/files", std::move(form));
    EXPECT_EQ(uploaded["id"], "file-9");
    std::string bytes = co_await client.download("/files/file-9/content");
    EXPECT_EQ(bytes, std::string("\x00\x01raw", 5));
    Json deleted = co_await client.request_json("DELETE", "/files/file-9");
    EXPECT_TRUE(deleted.is_null());
    co_return true;
  }());
  server.verify();
}

TEST(OpenAIClient, WithoutAnyKeyConstructionFailsLikeTheSdk) {
  const char* saved = std::getenv("OPENAI_API_KEY");
  std::string kept = saved ? saved : "";
  unsetenv("OPENAI_API_KEY");
  try {
    Client client(ClientOptions{});
    ADD_FAILURE() << "constructed without a key";
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.type_name(), "openai.OpenAIError");
    EXPECT_THAT(e.message(), HasSubstr("OPENAI_API_KEY"));
  }
  setenv("OPENAI_API_KEY", "sk-env", 1);
  ScriptedHttpServer server({{.check =
                                  [](const ReceivedRequest& r) {
                                    EXPECT_EQ(r.headers.get("Authorization"), "Bearer sk-env");
                                  },
                              .response = ScriptedResponse::json(200, "{}")}});
  run([&]() -> Task<bool> {
    ClientOptions options;
    options.base_url = server.url("/v1");
    Client client(std::move(options));
    co_await client.request_json("GET", "/models");
    co_return true;
  }());
  if (saved) {
    setenv("OPENAI_API_KEY", kept.c_str(), 1);
  } else {
    unsetenv("OPENAI_API_KEY");
  }
}

TEST(OpenAIClient, ASharedHttpClientStaysOpenWhenTheClientCloses) {
  ScriptedHttpServer server({{.response = ScriptedResponse::json(200, "{}")},
                             {.response = ScriptedResponse::json(200, "{}")}});
  boost::asio::io_context io;  // outlives the shared client's connections
  auto shared = std::make_shared<qorv_support::http::Client>();
  qorv_testing::run_on(io, [&]() -> Task<bool> {
    ClientOptions options = options_for(server);
    options.http_client = shared;
    Client client(std::move(options));
    co_await client.request_json("GET", "/models");
    co_await client.close();
    EXPECT_TRUE(client.is_closed());
    EXPECT_FALSE(shared->is_closed());
    qorv_support::http::Request again;
    again.url = server.url("/v1/models");
    qorv_support::http::Response r = co_await shared->send(std::move(again));
    EXPECT_EQ(r.status, 200);
    co_return true;
  }());
  shared.reset();
  server.verify();
}

TEST(OpenAIClient, ABaseUrlWithAQueryGetsThePathBeforeItAndKeepsIt) {
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/openai/v1/responses?api-version=preview",
        .response = ScriptedResponse::json(200, R"({"id":"resp_1"})")},
       {.method = "GET",
        .target = "/openai/v1/files?api-version=preview&after=f%201",
        .response = ScriptedResponse::json(200, R"({"data":[]})")}});
  run([&]() -> Task<bool> {
    Client client(options_for(server, "/openai/v1/?api-version=preview"));
    Json body = {{"model", "m"}};
    Json created = co_await client.responses_create(std::move(body));
    EXPECT_EQ(created["id"], "resp_1");
    qorv_clients::openai::Query query = {{"after", "f 1"}};
    co_await client.list_page("/files", std::move(query));
    co_return true;
  }());
  server.verify();
}

// Replies nested a hundred thousand levels deep, wherever they come: refused with the
// provider's error, never a stack overflow.
TEST(OpenAIClient, JsonNestedPastTheBoundIsAnErrorWhereverItComes) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    const char* what;
    ScriptedResponse response;
    const char* type_name;
    const char* message;
  };
  std::vector<Case> cases;
  cases.push_back({"200 body", ScriptedResponse::json(200, deep),
                   "openai.APIResponseValidationError",
                   "The server's response nests JSON deeper than 1000 levels."});
  cases.push_back({"error body", ScriptedResponse::json(500, deep), "openai.InternalServerError", ""});
  cases.push_back({"stream event", ScriptedResponse::sse("data: " + deep + "\n\n"),
                   "openai.APIError", "The stream sent an event that nests JSON deeper than 1000 levels."});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedHttpServer server({{.response = c.response}});
    const bool streamed = std::string(c.what) == "stream event";
    ProviderError e = provider_error(failure_of(options_for(server), [streamed](Client& client) -> Task<void> {
      Json body = Json::object();
      if (!streamed) {
        co_await client.responses_create(std::move(body));
        co_return;
      }
      qorv_clients::openai::EventStream stream = co_await client.responses_stream(std::move(body));
      while (co_await stream.next()) {
      }
    }));
    EXPECT_EQ(e.type_name(), c.type_name);
    if (*c.message) {
      EXPECT_EQ(e.message(), c.message);
    }
    ASSERT_TRUE(e.body);
    EXPECT_TRUE(e.body->is_string());
  }
}

TEST(OpenAIClient, APromptThatIsNotUtf8IsTheCallersInvalidValueAndNothingIsSent) {
  ScriptedHttpServer server({});
  std::exception_ptr e = failure_of(options_for(server), [](Client& client) -> Task<void> {
    Json body = {{"model", "m"}, {"input", Json::array({{{"role", "user"}, {"content", "hi \xC3("}}})}};
    co_await client.responses_create(std::move(body));
  });
  try {
    std::rethrow_exception(e);
  } catch (const qorv_core::ValueError& error) {
    EXPECT_THAT(error.message(), HasSubstr("not valid UTF-8"));
    EXPECT_THAT(error.message(), HasSubstr("'/input/0/content'"));
  } catch (const std::exception& other) {
    ADD_FAILURE() << other.what();
  }
  EXPECT_TRUE(server.received().empty());
  server.verify();
}

// A gzip bomb (4 KB decoding to 4 MiB) stays under the size limit: the ratio limit every
// provider client sets by default stops it; a client may raise it.
TEST(OpenAIClient, ACompressionBombEndsWithTheTooLargeErrorUnlessTheLimitIsRaised) {
  std::ifstream in(qorv_testing::fixtures_dir() + "/http/encodings.json");
  const std::string encoded = Json::parse(in)["bomb"]["body"];
  std::string body(boost::beast::detail::base64::decoded_size(encoded.size()), '\0');
  body.resize(boost::beast::detail::base64::decode(body.data(), encoded.data(), encoded.size()).first);
  auto bomb = [&] {
    return ScriptedResponse::raw(
        ScriptedResponse::head(200, {{"Content-Encoding", "gzip"}}, body.size()) + body,
        ScriptedResponse::End::KEEP_ALIVE);
  };
  ScriptedHttpServer server({{.response = bomb()}, {.response = bomb()}});
  ProviderError e = provider_error(failure_of(options_for(server), [](Client& c) -> Task<void> {
    co_await c.download("/files/f/content");
  }));
  EXPECT_EQ(e.type_name(), "qorv_support.http.ResponseTooLarge");
  ClientOptions raised = options_for(server);
  raised.max_decompression_ratio = 2000;
  std::exception_ptr none = failure_of(std::move(raised), [](Client& c) -> Task<void> {
    std::string bytes = co_await c.download("/files/f/content");
    EXPECT_EQ(bytes.size(), std::size_t{4} << 20);
  });
  EXPECT_EQ(none, nullptr);
}

TEST(OpenAIClient, ALineBreakInAHeaderIsTheCallersInvalidValue) {
  ScriptedHttpServer server({});
  ClientOptions options = options_for(server);
  options.organization = "org\r\nX-Injected: 1";
  std::exception_ptr e = failure_of(std::move(options), [](Client& c) -> Task<void> {
    co_await c.request_json("GET", "/models");
  });
  EXPECT_THROW(std::rethrow_exception(e), qorv_core::ValueError);
  EXPECT_TRUE(server.received().empty());
}

}  // namespace client_test
