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

}  // namespace rest_test
