#include "qorv_clients/rest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tests/qorv_clients/client_testing.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/scripted_run.hpp"

namespace rest_test {

using client_testing::failure_of;
using client_testing::provider_error;
using client_testing::run;
using namespace std::chrono_literals;
using qorv_clients::ErrorTable;
using qorv_clients::ProviderError;
using qorv_core::Json;
using qorv_core::Task;
using qorv_testing::Exchange;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
namespace rest = qorv_clients::rest;

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

rest::ClientOptions options_for(const ScriptedHttpServer& server, std::string path = "/v1") {
  rest::ClientOptions options;
  options.base_url = server.url(path);
  options.timeout = 2s;
  options.headers = {{"Accept", "application/json"}, {"User-Agent", "test/1"}};
  options.credentials = {{.header = "x-api-key", .secret = qorv_core::Secret("k-1")}};
  options.errors.status_type_name = [](int) { return std::string("p.StatusError"); };
  options.errors.invalid_response_type_name = "p.InvalidResponse";
  return options;
}

TEST(RestUrls, ThePathGoesUnderTheBaseUrlAndBeforeItsQuery) {
  struct Case {
    const char* base;
    const char* path;
    rest::Query query;
    const char* url;
  };
  const Case cases[] = {
      {"https://h/v1", "/chat", {}, "https://h/v1/chat"},
      {"https://h/v1//", "chat", {}, "https://h/v1/chat"},
      {"https://h/openai/v1?api-version=2025-01-01", "/responses", {{"after", "a/b"}},
       "https://h/openai/v1/responses?api-version=2025-01-01&after=a%2Fb"},
      {"https://h/v1/?x=1#frag", "/p", {}, "https://h/v1/p?x=1"},
      {"https://h/v1", "/files?purpose=batch", {{"a", "b c&d=e"}},
       "https://h/v1/files?purpose=batch&a=b%20c%26d%3De"},
      {"https://h", "", {{"k", "\xC3\xA9~._-"}}, "https://h?k=%C3%A9~._-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rest::join_url(c.base, c.path, c.query), c.url) << c.base << " + " << c.path;
  }
  const std::pair<const char*, const char*> segments[] = {
      {"file-abc_1.x~", "file-abc_1.x~"}, {"../admin", "..%2Fadmin"}, {"..", "%2E%2E"},
      {".", "%2E"},           {"a?b#c", "a%3Fb%23c"}, {"a b", "a%20b"},
  };
  for (const auto& [id, segment] : segments) EXPECT_EQ(rest::path_segment(id), segment);
}

TEST(RestJson, TheWriterRefusesTextThatIsNotUtf8NamingWhere) {
  Json body = {{"model", "m"}, {"input", Json::array({{{"text", "caf\xC3\xA9"}}})}};
  EXPECT_EQ(rest::write_json(body), "{\"model\":\"m\",\"input\":[{\"text\":\"caf\xC3\xA9\"}]}");
  body["input"][0]["text"] = "ok\xFF";
  try {
    rest::write_json(body);
    ADD_FAILURE() << "no error";
  } catch (const qorv_core::ValueError& e) {
    EXPECT_THAT(e.message(), ::testing::HasSubstr("0xFF"));
    EXPECT_THAT(e.message(), ::testing::HasSubstr("'/input/0/text'"));
  }
  Json key = {{"bad\xC0", 1}};
  EXPECT_THROW(rest::write_json(key), qorv_core::ValueError);
}

TEST(RestJson, TheReaderBoundsNesting) {
  bool too_deep = true;
  EXPECT_TRUE(rest::read_json(nested(rest::MAX_JSON_DEPTH), &too_deep));
  EXPECT_FALSE(too_deep);
  EXPECT_FALSE(rest::read_json(nested(rest::MAX_JSON_DEPTH + 1), &too_deep));
  EXPECT_TRUE(too_deep);
  // Far past the bound: refused, not a stack overflow.
  EXPECT_FALSE(rest::read_json(nested(1000000), &too_deep));
  EXPECT_TRUE(too_deep);
  EXPECT_FALSE(rest::read_json("{\"a\":", &too_deep));
  EXPECT_FALSE(too_deep);
}

TEST(RestClient, HeadersComeInOrderAndTheCredentialAlwaysWins) {
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/openai/v1/chat?api-version=7&n=1",
        .check =
            [](const ReceivedRequest& r) {
              EXPECT_EQ(r.headers.get("x-api-key"), "k-1");
              EXPECT_EQ(r.headers.get("User-Agent"), "caller/2");
              EXPECT_EQ(r.headers.get("X-Call"), "yes");
              EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
              EXPECT_EQ(r.body, R"({"a":1})");
            },
        .response = ScriptedResponse::json(200, R"({"ok":true})")}});
  rest::ClientOptions options = options_for(server, "/openai/v1/?api-version=7");
  options.default_headers = {{"User-Agent", "caller/2"}, {"X-API-Key", "not-the-key"}};
  Json answer = run([&]() -> Task<Json> {
    rest::Client client(std::move(options));
    rest::RequestOptions call;
    call.headers.add("X-Call", "yes");
    call.headers.add("x-api-key", "nor-this");
    Json body = {{"a", 1}};
    rest::Query query = {{"n", "1"}};
    Json out = co_await client.request_json("POST", "/chat", query, body, call);
    co_return out;
  }());
  EXPECT_EQ(answer["ok"], true);
  server.verify();
  // A redirect the caller follows never carries the credential to another origin.
  rest::Client client(options_for(server));
  qorv_support::http::Request built = client.request("GET", "/x");
  EXPECT_THAT(built.credential_headers, ::testing::ElementsAre("x-api-key"));
}

TEST(RestClient, BodiesFromOutsideAreReadWithTheNestingBound) {
  const std::string deep = nested(100000);
  ScriptedHttpServer server({{.response = ScriptedResponse::json(200, deep)},
                             {.response = ScriptedResponse::json(500, deep)},
                             {.response = ScriptedResponse::json(200, "{oops")}});
  auto get = [](rest::Client& c) -> Task<void> { co_await c.request_json("GET", "/x"); };
  ProviderError answer = provider_error(failure_of(options_for(server), get));
  EXPECT_EQ(answer.type_name(), "p.InvalidResponse");
  EXPECT_EQ(answer.message(), "The server's response nests JSON deeper than 1000 levels.");
  ProviderError status = provider_error(failure_of(options_for(server), get));
  EXPECT_EQ(status.type_name(), "p.StatusError");
  ASSERT_TRUE(status.body);
  EXPECT_TRUE(status.body->is_string());  // kept as text, never parsed past the bound
  ProviderError broken = provider_error(failure_of(options_for(server), get));
  EXPECT_EQ(broken.message(), "The server's response was not valid JSON.");
  EXPECT_EQ(broken.body, Json("{oops"));
}

TEST(RestClient, AnswersAndDownloadsHaveTheirOwnLimitsAndACallMayRaiseThem) {
  const std::string body = "\"" + std::string(3000, 'x') + "\"";
  ScriptedHttpServer server({{.response = ScriptedResponse::json(200, body)},
                             {.response = ScriptedResponse::json(200, body)},
                             {.response = ScriptedResponse::text(200, std::string(3000, 'y'))}});
  rest::ClientOptions options = options_for(server);
  options.max_body_size = 1000;
  options.max_download_size = 4000;
  std::exception_ptr over =
      failure_of(options, [](rest::Client& c) -> Task<void> { co_await c.request_json("GET", "/a"); });
  EXPECT_EQ(provider_error(over).type_name(), "qorv_support.http.ResponseTooLarge");
  std::exception_ptr raised = failure_of(options, [](rest::Client& c) -> Task<void> {
    rest::RequestOptions call;
    call.max_body_size = 5000;
    rest::Query none;
    Json out = co_await c.request_json("GET", "/a", none, std::nullopt, call);
    EXPECT_EQ(out.get<std::string>().size(), 3000u);
  });
  EXPECT_EQ(raised, nullptr);
  std::exception_ptr download = failure_of(options, [](rest::Client& c) -> Task<void> {
    std::string bytes = co_await c.download("/file");
    EXPECT_EQ(bytes.size(), 3000u);
  });
  EXPECT_EQ(download, nullptr);
}

TEST(RestPagination, CursorsAreFollowedAndARepeatedCursorIsAnError) {
  ScriptedHttpServer server({
      {.target = "/v1/items",
       .response = ScriptedResponse::json(200, R"({"data":[{"id":"a"},{"id":"b"}],"has_more":true})")},
      {.target = "/v1/items?after=b",
       .response = ScriptedResponse::json(200, R"({"data":[{"id":"c"}],"has_more":true,"last_id":"b"})")},
  });
  std::exception_ptr failure = qorv_testing::run_for(
      [&]() -> Task<void> {
        rest::Client client(options_for(server));
        std::vector<std::string> seen;
        std::function<Task<rest::PageStep>(std::optional<std::string>)> fetch =
            [&](std::optional<std::string> after) -> Task<rest::PageStep> {
          rest::Query query;
          if (after) query.emplace_back("after", *after);
          Json body = co_await client.request_json("GET", "/items", query);
          rest::CursorPage page = rest::cursor_page(std::move(body));
          for (const Json& item : page.data) seen.push_back(item["id"].get<std::string>());
          rest::PageStep step;
          if (page.has_more) step.next = page.last_id;
          step.items = std::move(page.data);
          co_return step;
        };
        std::function<ProviderError(const std::string&)> repeated = [](const std::string& c) {
          return ProviderError("p.APIError", "cursor " + c + " again");
        };
        std::exception_ptr inner;
        try {
          co_await rest::collect_pages(fetch, repeated);
        } catch (...) {
          inner = std::current_exception();
        }
        EXPECT_THAT(seen, ::testing::ElementsAre("a", "b", "c"));
        if (inner) std::rethrow_exception(inner);
      },
      10s);
  EXPECT_EQ(provider_error(failure).message(), "cursor b again");
  server.verify();

  rest::TokenPage page = rest::token_page(
      Json::parse(R"({"models":[{"name":"a"}],"nextPageToken":"t2"})"), "models");
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.next_page_token, "t2");
  EXPECT_FALSE(rest::token_page(Json::parse(R"({"models":[],"nextPageToken":""})"), "models")
                   .next_page_token);
}

TEST(RestClient, EveryCallShapeTakesTheCallsQueryAndHeaders) {
  auto has_call_header = [](const ReceivedRequest& r) {
    EXPECT_EQ(r.headers.get("X-Call"), "yes") << r.target;
    EXPECT_EQ(r.headers.get("x-api-key"), "k-1") << r.target;
  };
  ScriptedHttpServer server(
      {{.method = "POST", .target = "/v1/j?a=1&x=y%20z", .check = has_call_header,
        .response = ScriptedResponse::json(200, "{}")},
       {.method = "POST", .target = "/v1/s?x=y%20z", .check = has_call_header,
        .response = ScriptedResponse::sse("data: {}\n\n")},
       {.method = "POST", .target = "/v1/m?x=y%20z", .check = has_call_header,
        .response = ScriptedResponse::json(200, "{}")},
       {.method = "GET", .target = "/v1/d?a=1&x=y%20z", .check = has_call_header,
        .response = ScriptedResponse::text(200, "bytes")},
       {.method = "PUT", .target = "/v1/u?x=y%20z",
        .check =
            [&](const ReceivedRequest& r) {
              has_call_header(r);
              EXPECT_EQ(r.body, "streamed");
              EXPECT_EQ(r.headers.get("Content-Length"), "8");
              EXPECT_EQ(r.headers.get("Content-Type"), "text/plain");
            },
        .response = ScriptedResponse::json(200, R"({"done":true})")}});
  run([&]() -> Task<void> {
    rest::Client client(options_for(server));
    rest::RequestOptions call;
    call.headers.add("X-Call", "yes");
    call.query = {{"x", "y z"}};
    rest::Query own = {{"a", "1"}};
    Json empty = Json::object();
    co_await client.request_json("POST", "/j", own, empty, call);
    qorv_clients::FrameStream events = co_await client.stream_sse("POST", "/s", empty, call);
    while (co_await events.next()) {
    }
    qorv_support::http::MultipartForm form;
    form.add_field("f", "v");
    co_await client.upload_multipart("/m", std::move(form), call);
    std::string bytes = co_await client.download("/d", own, call);
    EXPECT_EQ(bytes, "bytes");
    bool sent = false;
    rest::UploadBody body{.reader = [&sent]() -> Task<std::optional<std::string>> {
                            if (std::exchange(sent, true)) co_return std::nullopt;
                            co_return std::string("streamed");
                          },
                          .length = 8,
                          .content_type = "text/plain"};
    qorv_support::http::Response answer = co_await client.upload("PUT", "/u", std::move(body), call);
    EXPECT_EQ(rest::response_json(client.transport().errors(), answer), Json({{"done", true}}));
  }());
  server.verify();
}

TEST(RestClient, AnAbsoluteUrlStaysOnTheClientsOriginOrIsRebasedOntoIt) {
  ScriptedHttpServer elsewhere({});
  ScriptedHttpServer server(
      {{.method = "GET", .target = "/v1/files/f1/content?sig=abc&x=1",
        .response = ScriptedResponse::text(200, "same origin")},
       {.method = "PUT", .target = "/upload/session?id=7",
        .check = [](const ReceivedRequest& r) { EXPECT_EQ(r.headers.get("x-api-key"), "k-1"); },
        .response = ScriptedResponse::json(200, R"({"rebased":true})")}});
  const std::string on_origin = server.url("/v1/files/f1/content?sig=abc#part");
  const std::string off_origin = elsewhere.url("/upload/session?id=7");
  run([&]() -> Task<void> {
    rest::Client client(options_for(server));
    EXPECT_TRUE(client.on_origin(on_origin));
    EXPECT_FALSE(client.on_origin(off_origin));
    rest::RequestOptions call;
    call.query = {{"x", "1"}};
    rest::Query none;
    std::string bytes = co_await client.download(on_origin, none, call);
    EXPECT_EQ(bytes, "same origin");
    std::exception_ptr refused;
    try {
      co_await client.request_json("GET", off_origin);
    } catch (...) {
      refused = std::current_exception();
    }
    EXPECT_THROW(std::rethrow_exception(refused), qorv_core::ValueError);
    rest::RequestOptions rebase;
    rebase.absolute_url = rest::AbsoluteUrl::REBASE;
    Json empty = Json::object();
    Json answer = co_await client.request_json("PUT", off_origin, none, empty, rebase);
    EXPECT_EQ(answer, Json({{"rebased", true}}));
  }());
  EXPECT_EQ(elsewhere.received().size(), 0u);
  server.verify();
  // Refused before anything is sent, naming the origins only (a query may be signed).
  rest::Client client(options_for(server));
  try {
    (void)client.url(elsewhere.url("/x?token=s3cret"));
    ADD_FAILURE() << "not refused";
  } catch (const qorv_core::ValueError& e) {
    EXPECT_THAT(e.message(), ::testing::HasSubstr("http://127.0.0.1:" +
                                                  std::to_string(elsewhere.port())));
    EXPECT_THAT(e.message(), ::testing::Not(::testing::HasSubstr("s3cret")));
  }
  rest::ClientOptions both = options_for(server);
  both.authorizer = std::make_shared<qorv_clients::StaticHeaderAuthorizer>(
      std::vector<qorv_clients::Credential>{});
  EXPECT_THROW(rest::Client{std::move(both)}, qorv_core::ValueError);
}

}  // namespace rest_test
