// This client against the provider's own client (tests/tools/gen_google_genai_client_golden.mjs):
// the requests of each logical call on both back ends (method, path, query, the headers the
// wire depends on, the body), what the stream reader yields per event for every streamed
// fixture, and the service-account assertion for a frozen clock.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <functional>
#include <sstream>

#include "qorv_clients/google_auth.hpp"
#include "qorv_clients/google_genai/batches.hpp"
#include "qorv_clients/google_genai/client.hpp"
#include "qorv_clients/google_genai/files.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/paths.hpp"
#include "tests/testing/scripted_run.hpp"

namespace google_genai_golden_test {

using namespace std::chrono_literals;
using qorv_clients::google_genai::Client;
using qorv_clients::google_genai::ClientOptions;
using qorv_clients::google_genai::generate_content_request;
using qorv_core::Json;
using qorv_core::Task;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;

// The model name goes into the requests the cases send, so it has to be the name the golden
// requests were recorded with; another name here fails the comparison for the cases that carry it.
const std::string MODEL = "gemini-2.5-flash";

// Reads the whole fixture and parses it. A fixture that is missing or empty leaves an empty text,
// on which the parse throws, so the test fails there instead of comparing against nothing.
Json golden(const std::string& name) {
  std::ifstream in(qorv_testing::fixtures_dir() + "/google/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

// Gives the Vertex back end its bearer token without a token exchange: no extra request reaches
// the scripted server, and the authorization header has the same value on every run.
class FixedSource final : public qorv_clients::TokenSource {
 public:
  Task<qorv_clients::AccessToken> fetch() override {
    co_return qorv_clients::AccessToken{.token = qorv_core::Secret("golden-token")};
  }
};

// Both back ends are pointed at the scripted server, so their requests can be compared in the same
// way. Any name other than "vertex" gets the API key. The 5 s time-out lies within the 20 s the
// tests allow a whole run, so a request that hangs can fail by itself first.
ClientOptions options_for(const std::string& backend, const ScriptedHttpServer& server) {
  ClientOptions o{.base_url = server.url(""), .timeout = 5s};
  if (backend == "vertex") {
    o.vertexai = true;
    o.credentials = std::make_shared<FixedSource>();
    o.project = "golden-project";
    o.location = "us-central1";
  } else {
    o.api_key = qorv_core::Secret("golden-key");
  }
  return o;
}

// A received request in the golden file's form. The content type is compared where the body
// is JSON: the other client labels every request, a GET and the raw upload bytes included, as
// JSON.
Json as_golden(const ReceivedRequest& r) {
  // With no '?' this is npos, and the substr(0, q) further down then takes the whole target as the
  // path. "/a?alt=sse" gives the path "/a" and the query [["alt","sse"]].
  const auto q = r.target.find('?');
  Json query = Json::array();
  if (q != std::string::npos) {
    std::stringstream pairs(r.target.substr(q + 1));
    std::string pair;
    while (std::getline(pairs, pair, '&')) {
      const auto eq = pair.find('=');
      // Each parameter becomes a [name, value] array in wire order, so repeated names and their
      // order are kept and compared. Values stay percent-encoded. A parameter without '=' gets an
      // empty value.
      query.push_back({pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1)});
    }
  }
  Json headers = Json::object();
  for (const char* name :
       {"x-goog-api-key", "authorization", "x-goog-upload-protocol", "x-goog-upload-command",
        "x-goog-upload-header-content-length", "x-goog-upload-header-content-type",
        "x-goog-upload-offset"}) {
    // A header that was not sent is left out rather than set to null, so one that is present on
    // only one side shows up as a difference.
    if (auto v = r.headers.get(name)) headers[name] = std::string(*v);
  }
  // An empty body stays null, which is the form expected_of tests for on the golden side.
  Json body = nullptr;
  if (!r.body.empty()) {
    // Parsed without exceptions: a body that is not JSON comes back as discarded and is kept as
    // text. The content decides, not the content type, so an upload whose bytes happened to be
    // valid JSON would be filed under "json".
    Json parsed = Json::parse(r.body, nullptr, false);
    if (parsed.is_discarded()) {
      body = {{"text", r.body}};
    } else {
      body = {{"json", std::move(parsed)}};
      std::string type(r.headers.get("Content-Type").value_or(""));
      // Parameters after the media type are cut off: "application/json; charset=utf-8" is compared
      // as "application/json". Without a ';' the whole value stays.
      headers["content-type"] = type.substr(0, type.find(';'));
    }
  }
  return {{"method", r.method},
          {"path", r.target.substr(0, q)},
          {"query", query},
          {"headers", headers},
          {"body", body}};
}

// The other client sends "generationConfig": {} when no setting goes there; this one leaves
// the empty record out (the field is optional and an empty one sets nothing).
void drop_empty_generation_config(Json& value) {
  // The erase comes before the walk over the children, so it cannot invalidate the iteration. The
  // recursion is needed because a batch body nests whole generate requests, each with a
  // generationConfig of its own.
  if (value.is_object()) {
    auto it = value.find("generationConfig");
    if (it != value.end() && it->is_object() && it->empty()) value.erase(it);
    for (auto& [key, child] : value.items()) drop_empty_generation_config(child);
  } else if (value.is_array()) {
    for (Json& child : value) drop_empty_generation_config(child);
  }
}

// Brings the recorded requests to the form as_golden produces. Only the expected side is adjusted,
// so an empty generationConfig sent by this client would still fail the comparison. The parameter
// is a copy, which leaves the loaded golden data as it was.
Json expected_of(Json requests) {
  for (Json& r : requests) {
    // Mirrors as_golden, which records a content type only next to a JSON body.
    if (r["body"].is_null() || !r["body"].contains("json")) r["headers"].erase("content-type");
    drop_empty_generation_config(r["body"]);
  }
  return requests;
}

// JSON objects are unordered: the other client writes its records in its own field order.
nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }

Json hello() { return Json::parse(R"([{"role":"user","parts":[{"text":"Hello"}]}])"); }
Json weather_schema() {
  return Json::parse(
      R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})");
}
const Json RESPONSE = Json::parse(
    R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Hi"}]},"finishReason":"STOP"}]})");

// The request values are taken by value, so they live in the coroutine's frame until the call has
// ended; the client is a reference and must outlive the task.
Task<void> generate(Client& c, Json config, Json contents = hello()) {
  co_await c.generate_content(MODEL, generate_content_request(contents, config));
}

// One logical call: the name is the part of the golden key after the back end, as in
// "gemini/stream". The answers come from a function because the test moves them into a server and
// needs a fresh set for each back end.
struct Case {
  const char* name;
  std::function<std::vector<ScriptedResponse>()> answers;
  std::function<Task<void>(Client&)> call;
};

std::vector<Case> cases() {
  // The returned function keeps its own copy of the body, since it runs long after the argument,
  // often a temporary, has gone.
  auto one = [](const Json& body) {
    return [body] { return std::vector<ScriptedResponse>{ScriptedResponse::json(200, body.dump())}; };
  };
  return {
      {"system_instruction", one(RESPONSE),
       [](Client& c) -> Task<void> {
         Json config = {
             {"system_instruction", "Be brief."}, {"temperature", 0.2}, {"max_output_tokens", 256}};
         co_await generate(c, std::move(config));
       }},
      {"function_declarations", one(RESPONSE),
       [](Client& c) -> Task<void> {
         // In these braces a list made up only of pairs that start with a string becomes an
         // object, and any other list an array. The additional pair of braces around the tool and
         // around the declaration is what makes each an array of one object.
         Json config = {
             {"tools",
              {{{"function_declarations",
                 {{{"name", "get_weather"},
                   {"description", "The weather of a city."},
                   {"parameters_json_schema", weather_schema()}}}}}}},
             {"tool_config",
              {{"function_calling_config",
                {{"mode", "ANY"}, {"allowed_function_names", {"get_weather"}}}}}}};
         co_await generate(c, std::move(config));
       }},
      {"thinking_budget", one(RESPONSE),
       [](Client& c) -> Task<void> {
         Json config = {
             {"thinking_config", {{"thinking_budget", 1024}, {"include_thoughts", true}}}};
         co_await generate(c, std::move(config));
       }},
      {"response_schema", one(RESPONSE),
       [](Client& c) -> Task<void> {
         Json config = {{"response_mime_type", "application/json"},
                        {"response_schema", weather_schema()}};
         co_await generate(c, std::move(config));
       }},
      {"inline_and_file_parts", one(RESPONSE),
       [](Client& c) -> Task<void> {
         Json contents = Json::parse(R"([{"role":"user","parts":[
           {"text":"Compare these."},
           {"inlineData":{"data":"iVBORw0KGgo=","mimeType":"image/png"}},
           {"fileData":{"fileUri":"https://generativelanguage.googleapis.com/v1beta/files/f1",
                        "mimeType":"application/pdf"}}]}])");
         Json config = Json::object();
         co_await generate(c, std::move(config), std::move(contents));
       }},
      {"safety_settings", one(RESPONSE),
       [](Client& c) -> Task<void> {
         Json config = {{"safety_settings",
                         {{{"category", "HARM_CATEGORY_HARASSMENT"},
                           {"threshold", "BLOCK_ONLY_HIGH"}}}}};
         co_await generate(c, std::move(config));
       }},
      {"stream",
       [] {
         return std::vector<ScriptedResponse>{
             ScriptedResponse::sse("data: " + RESPONSE.dump() + "\n\n")};
       },
       [](Client& c) -> Task<void> {
         Json config = {{"temperature", 0.5}};
         Json body = generate_content_request(hello(), config);
         auto s = co_await c.generate_content_stream(MODEL, std::move(body));
         // Reads to the end of the stream, so the call is complete before the client goes away.
         while (co_await s.next()) {
         }
       }},
      {"count_tokens", one({{"totalTokens", 3}}),
       [](Client& c) -> Task<void> {
         Json body = {{"contents", hello()}};
         co_await c.count_tokens(MODEL, std::move(body));
       }},
      {"get_model", one({{"name", "models/" + MODEL}}),
       [](Client& c) -> Task<void> { co_await c.get_model(MODEL); }},
      {"batch_create", one({{"name", "batches/b1"}}),
       [](Client& c) -> Task<void> {
         Json config = {{"system_instruction", "Be brief."}};
         Json requests = {{{"request", generate_content_request(hello(), config)},
                           {"metadata", {{"key", "q1"}}}}};
         co_await qorv_clients::google_genai::batches_create(c, MODEL, std::move(requests),
                                                             "golden-batch");
       }},
      {"file_upload",
       [] {
         // The order matters: the first answer opens the upload session and hands over its URL in
         // a header, the second takes the bytes and reports the upload as final, with the file's
         // record.
         return std::vector<ScriptedResponse>{
             // A session URL on another host: the bytes still go to the client's own origin.
             ScriptedResponse::json(
                 200, "{}",
                 {{"x-goog-upload-url", "https://uploads.elsewhere.example/upload/v1beta/files?upload_id=s1"}}),
             ScriptedResponse::json(
                 200, R"({"file":{"name":"files/f1","mimeType":"text/plain","state":"ACTIVE"}})",
                 {{"x-goog-upload-status", "final"}})};
       },
       [](Client& c) -> Task<void> {
         qorv_clients::google_genai::UploadFileConfig config{.mime_type = "text/plain"};
         // The content is deliberately not valid JSON, so as_golden files it as text and compares
         // no content type for it.
         co_await qorv_clients::google_genai::files_upload(c, "plain words here", config);
       }},
  };
}

TEST(GoogleGenaiGolden, EveryCallSendsWhatTheProvidersOwnClientSendsOnBothBackEnds) {
  const Json requests = golden("client_requests.golden.json");
  // Every compared pair has its own golden key, so a count equal to the number of keys means that
  // none was left out. This also catches a misspelt case name, which the skip below would
  // otherwise pass over silently.
  std::size_t compared = 0;
  for (const Case& c : cases()) {
    for (const std::string backend : {"gemini", "vertex"}) {
      const std::string key = backend + "/" + c.name;
      if (!requests.contains(key)) continue;  // a call that back end does not offer
      SCOPED_TRACE(key);
      ScriptedHttpServer server({});
      for (ScriptedResponse& r : c.answers()) server.add({.response = std::move(r)});
      std::exception_ptr e = qorv_testing::run_for(
          [&]() -> Task<void> {
            // The client lives inside the coroutine, so it is gone by the time the received
            // requests are read.
            Client client(options_for(backend, server));
            co_await c.call(client);
          },
          20s);
      // An expectation rather than an assertion: when the call fails, the requests it did send are
      // still compared, which helps to find the cause.
      EXPECT_EQ(e, nullptr);
      Json got = Json::array();
      for (const ReceivedRequest& r : server.received()) got.push_back(as_golden(r));
      // Only the members of objects may differ in order; the requests themselves, and the arrays
      // within them, must match in sequence.
      EXPECT_EQ(unordered(got), unordered(expected_of(requests[key])));
      server.verify();
      ++compared;
    }
  }
  EXPECT_EQ(compared, requests.size()) << "a golden call has no case";
}

TEST(GoogleGenaiGolden, TheStreamReaderYieldsWhatTheProvidersOwnReaderYieldsPerEvent) {
  const Json streams = golden("client_streams.golden.json");
  // Each golden entry is named after its chunk file, so a new streamed fixture needs no change
  // here.
  for (const auto& [name, events] : streams.items()) {
    SCOPED_TRACE(name);
    std::string sse;
    for (const std::string& line : qorv_testing::fixture_chunks("google/" + name + ".chunks.txt")) {
      // Every fixture line becomes one event. The line ends are CRLF here, while the "stream" case
      // above uses bare LF, so the reader is run on both forms.
      sse += "data: " + line + "\r\n\r\n";
    }
    ScriptedHttpServer server({});
    server.add({.response = ScriptedResponse::sse(sse)});
    Json got = Json::array();
    std::exception_ptr e = qorv_testing::run_for(
        [&]() -> Task<void> {
          Client client(options_for("gemini", server));
          Json body = generate_content_request(hello(), Json::object());
          auto s = co_await client.generate_content_stream(MODEL, std::move(body));
          while (auto chunk = co_await s.next()) got.push_back(std::move(*chunk));
        },
        20s);
    EXPECT_EQ(e, nullptr);
    // Compares the whole array, so a missing, additional or reordered event fails as well as a
    // changed one.
    EXPECT_EQ(unordered(got), unordered(events));
  }
}

TEST(GoogleGenaiGolden, TheServiceAccountAssertionIsTheAuthLibrarysByteForByte) {
  const Json g = golden("service_account_jwt.test_key.golden.json");
  auto account = qorv_clients::GoogleServiceAccount::from_json(g["account"]);
  // The issue time is passed in as seconds since the Unix epoch instead of being read from the
  // clock, so the time claims come out the same on every run.
  const std::chrono::system_clock::time_point issued{
      std::chrono::seconds(g["issued_at"].get<std::int64_t>())};
  // Comparing text works because an RS256 signature is deterministic: the same key and input give
  // the same bytes. The member order and spacing of the encoded JSON count too, since they are
  // part of what is signed.
  EXPECT_EQ(qorv_clients::service_account_jwt(account, g["scope"].get<std::string>(), issued).reveal(),
            g["assertion"].get<std::string>());
}

}  // namespace google_genai_golden_test
