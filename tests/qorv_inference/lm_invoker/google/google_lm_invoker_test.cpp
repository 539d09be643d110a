/*
 * Takes the invoker through construction, configuration and HTTP calls against a scripted local
 * server, checking request bodies, outputs and events. Credentials choose the back end: an API key
 * leads to the Gemini endpoints, a service account to a token exchange and then the Vertex ones.
 * An event emitter in the InvokeOptions turns a call from generateContent into
 * streamGenerateContent. The central check is that a streamed reply, however its bytes are cut,
 * yields the same LMOutput as the whole JSON reply. Exchanges are scripted in the order of the
 * calls, and server.verify() comes after them.
 */
#include "qorv_inference/lm_invoker/google_lm_invoker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_support/crypto/crypto.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/stream_rechunking.hpp"
#include "tests/testing/tls_certificate.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace google_lm_invoker_test {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::lm_invoker::GoogleLMInvoker;
using qorv_inference::lm_invoker::GoogleLMInvokerOptions;
using qorv_inference::lm_invoker::InvokeOptions;
using qorv_testing::EventRecorder;
using qorv_testing::Exchange;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
using ::testing::HasSubstr;
namespace qs = qorv_inference::schema;

constexpr const char* KEY = "AIza-test-key";
constexpr const char* MODEL = "gemini-2.5-flash";
// Both targets spell out the model name and the query string, so they have to change together with
// MODEL.
constexpr const char* GENERATE = "/v1beta/models/gemini-2.5-flash:generateContent";
constexpr const char* STREAM = "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse";

// The returned text is visible on the wire: for Oslo the follow-up request carries "sunny in Oslo"
// as the function response. A call without a city gives "sunny in ?" instead of throwing.
qorv_core::Tool weather_tool() {
  return qorv_core::Tool::from_function(
      "get_weather", "Weather of a city",
      Json::parse(
          R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})"),
      [](const Json& args) -> Json { return "sunny in " + args.value("city", "?"); });
}

// The private key is that of the self-signed test certificate, which lets the token endpoint in
// the last test verify the signature with the same key. The token_uri decides where the token is
// fetched, so tests that make calls pass their own server's address. The project proj-1 applies
// only when no project_id option is given.
Json service_account(const std::string& token_uri) {
  return {{"type", "service_account"},
          {"project_id", "proj-1"},
          {"private_key_id", "kid-1"},
          {"private_key", qorv_testing::TlsCertificate::self_signed().key_pem},
          {"client_email", "robot@proj-1.iam.gserviceaccount.com"},
          {"token_uri", token_uri}};
}

// The name is that of a fixture and also switches on what the fixture needs: function_calls adds
// the weather tool and thinking enables thinking, while other names change nothing. The base URL
// carries no path, because the expected targets already begin with /v1beta.
GoogleLMInvokerOptions options_for(const ScriptedHttpServer& server, const std::string& name) {
  GoogleLMInvokerOptions o;
  o.model_name = MODEL;
  o.api_key = qorv_core::Secret(KEY);
  o.model_kwargs = Json{{"base_url", server.url("")}};
  o.http_client = qorv_testing::trusting_client_config()->http_client();
  // Without retries a failed call surfaces at once and does not use up the exchange scripted for
  // the next call.
  o.retry_config = Json{{"max_retries", 0}, {"timeout", 10.0}};
  if (name == "function_calls") o.tools = std::vector<qs::LMTool>{weather_tool()};
  if (name == "thinking") o.thinking = true;
  return o;
}

std::shared_ptr<GoogleLMInvoker> invoker_for(const ScriptedHttpServer& server,
                                             const std::string& name) {
  return std::make_shared<GoogleLMInvoker>(options_for(server, name));
}

std::string transcript(const std::string& name) {
  return ScriptedResponse::sse_transcript(
      qorv_testing::fixture_chunks("google/" + name + ".chunks.txt"));
}

// Builds one scripted exchange for the API-key route. A missing key header reads as an empty
// string, so it fails the comparison and does not throw. The body is parsed only when a check is
// given.
Exchange call(const std::string& target, ScriptedResponse response,
              std::function<void(const Json& body)> check_body = {}) {
  Exchange e;
  e.method = "POST";
  e.target = target;
  e.check = [check_body](const ReceivedRequest& r) {
    EXPECT_EQ(r.headers.get("x-goog-api-key").value_or(""), KEY);
    if (check_body) check_body(Json::parse(r.body));
  };
  e.response = std::move(response);
  return e;
}

// The parameters are taken by value on purpose: a coroutine stores them in its frame, so the
// invoker and the input stay alive across suspensions. References could dangle once the caller's
// temporaries are gone.
Task<qs::LMOutput> ask(std::shared_ptr<GoogleLMInvoker> invoker, qs::LMInput input,
                       InvokeOptions options) {
  qs::LMOutput out = co_await invoker->invoke(std::move(input), std::move(options));
  co_return out;
}

// A recorder makes the call streamed; a null one keeps it plain. With max_calls at 1 the model is
// asked once and its tool calls are returned to the test without being run. With 2 the tools run
// and one more request carries their results.
qs::LMOutput run(std::shared_ptr<GoogleLMInvoker> invoker, const EventRecorder* recorder = nullptr,
                 qs::LMInput input = std::string("Weather in Oslo?"), std::int64_t max_calls = 1) {
  InvokeOptions options;
  if (recorder) options.event_emitter = recorder->emitter();
  options.max_calls = max_calls;
  return qorv_testing::run_loop(ask(std::move(invoker), std::move(input), std::move(options)));
}

// Compares what the model said, what it cost and how it ended. Other fields are left out because
// some, such as the duration, differ between two calls with equal replies.
void expect_same_output(const qs::LMOutput& a, const qs::LMOutput& b) {
  EXPECT_EQ(Json(a.outputs), Json(b.outputs));
  EXPECT_EQ(a.token_usage, b.token_usage);
  EXPECT_EQ(a.finish_details, b.finish_details);
}

TEST(GoogleLMInvokerConstruction, TheModeFollowsTheCredentialsAndFixesTimeoutUploadAndProvider) {
  // A model name alone is enough to construct the invoker, and without service-account credentials
  // it is in Gemini mode. Uploads are then on by default, and the timeout of 30000.0 is the sole
  // client parameter.
  GoogleLMInvoker plain({.model_name = MODEL});
  EXPECT_FALSE(plain.is_vertex());
  EXPECT_EQ(plain.client_params().to_json(),
            Json::parse(R"({"http_options":{"timeout":30000.0}})"));
  EXPECT_TRUE(plain.auto_upload().enabled);
  EXPECT_EQ(plain._get_otel_provider_name(), "gcp.gen_ai");
  EXPECT_EQ(plain.default_config,
            Json::parse(R"({"automatic_function_calling":{"disable":true}})"));
  EXPECT_FALSE(plain._builtin_config.contains("thinking_config"));

  GoogleLMInvoker vertex(
      {.model_name = MODEL, .credentials_info = service_account("https://t/token")});
  EXPECT_TRUE(vertex.is_vertex());
  const qorv_core::Kwargs& params = vertex.client_params();
  // Neither project nor location was passed: the project comes from the service account's
  // project_id and the location falls back to a default.
  EXPECT_EQ(params.at("vertexai").json(), true);
  EXPECT_EQ(params.at("project").json(), "proj-1");
  EXPECT_EQ(params.at("location").json(), "us-central1");
  // The credentials are held as a live object, not as JSON, so code that serialises these
  // parameters has to treat this entry apart.
  EXPECT_FALSE(params.at("credentials").is_json());
  EXPECT_FALSE(vertex.auto_upload().enabled);
  EXPECT_EQ(vertex._get_otel_provider_name(), "gcp.vertex_ai");

  // Shows which side wins when settings overlap. The http_options from model_kwargs are replaced
  // as a whole, not merged: base_url "x" disappears and only the timeout is left. A null timeout
  // is passed on as null and does not bring back the default.
  GoogleLMInvoker replaced(
      {.model_name = MODEL,
       .api_key = qorv_core::Secret(KEY),
       .model_kwargs = Json{{"http_options", {{"base_url", "x"}}}, {"api_key", "other"}},
       .retry_config = Json{{"timeout", nullptr}},
       .auto_upload = false});
  const qorv_core::Kwargs& replaced_params = replaced.client_params();
  EXPECT_EQ(replaced_params.at("http_options").json(), Json::parse(R"({"timeout":null})"));
  // The explicit key wins, kept as a secret.
  auto key = replaced_params.at("api_key").object<const qorv_core::Secret>();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->reveal(), KEY);
  EXPECT_FALSE(replaced.auto_upload().enabled);

  // Switching uploads off explicitly is accepted on Vertex; the next test shows that switching
  // them on is refused.
  GoogleLMInvoker vertex_off({.model_name = MODEL,
                              .credentials_info = service_account("https://t/token"),
                              .auto_upload = qs::AutoUploadConfig{.enabled = false}});
  EXPECT_FALSE(vertex_off.auto_upload().enabled);
}

TEST(GoogleLMInvokerConstruction, ConflictingSettingsAreRefusedWithTheirMessages) {
  // Each construction is wrapped in a function so that it runs inside the try block of the loop.
  // An exception other than ValueError is not caught there and fails the test.
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"two credentials",
       [] {
         GoogleLMInvoker({.model_name = MODEL,
                          .api_key = qorv_core::Secret(KEY),
                          .credentials_info = service_account("https://t/token")});
       },
       "Only one of `api_key`, `credentials_path`, or `credentials_info` may be provided."},
      {"upload on vertex",
       [] {
         GoogleLMInvoker({.model_name = MODEL,
                          .credentials_info = service_account("https://t/token"),
                          .auto_upload = true});
       },
       "`auto_upload` is not supported with Google Vertex AI authentication."},
      {"pro without thinking",
       [] { GoogleLMInvoker({.model_name = "gemini-3.1-pro-preview", .thinking = false}); },
       "`thinking` must be enabled for 'gemini-3.1-pro-preview'."},
      {"image tool on a text model",
       [] {
         GoogleLMInvoker({.model_name = MODEL,
                          .tools = std::vector<qs::LMTool>{qs::NativeTool::image_generation()}});
       },
       "The model 'gemini-2.5-flash' does not support image generation."},
      {"schema with image generation",
       [] {
         // No tools are passed here, yet the message speaks of them: an image model brings its own
         // image generation tool, and that is what the schema conflicts with.
         GoogleLMInvoker({.model_name = "gemini-2.5-flash-image",
                          .response_schema = Json::parse(R"({"type":"object"})")});
       },
       "The `response_schema` parameter is not compatible with `tools`."},
      {"foreign data store",
       [] {
         GoogleLMInvoker(
             {.model_name = MODEL,
              .data_stores = std::vector<qs::AttachmentStore>{{.id = "vs", .provider = "openai"}}});
       },
       "`GoogleLMInvoker` only supports data stores with provider type `google`."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.make();
      ADD_FAILURE() << "constructed";
    } catch (const qorv_core::ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

TEST(GoogleLMInvokerConfig, BuiltinConfigurationHoldsToolsSchemaAndThinking) {
  // Thinking is on for this model without being asked for, which fits the refusal of thinking =
  // false in the test above.
  GoogleLMInvoker pro({.model_name = "gemini-3.1-pro-preview"});
  EXPECT_EQ(pro._builtin_config, Json::parse(R"({"thinking_config":{"include_thoughts":true}})"));

  // Shows the precedence inside thinking_config. The enabled flag overrides include_thoughts false
  // from kwargs, effort "low" is renamed to thinking_level, and thinking_budget 5 passes through
  // unchanged.
  qs::ThinkingConfig effort{
      .enabled = true,
      .effort = "low",
      .kwargs = Json::parse(R"({"include_thoughts":false,"thinking_budget":5})")};
  GoogleLMInvoker with_effort({.model_name = MODEL, .thinking = effort});
  EXPECT_EQ(with_effort._builtin_config["thinking_config"],
            Json::parse(R"({"include_thoughts":true,"thinking_budget":5,"thinking_level":"low"})"));

  // Function tools and native tools share a single entry of the tools array. The two stores are
  // gathered into one file_search whose name list keeps their order, with top_k placed beside it.
  GoogleLMInvoker tools(
      {.model_name = MODEL,
       .tools = std::vector<qs::LMTool>{
           weather_tool(), qs::NativeTool::web_search(),
           qs::NativeTool::data_store({{.id = "fileSearchStores/a", .provider = "google"},
                                       {.id = "fileSearchStores/b", .provider = "google"}},
                                      Json{{"top_k", 3}})}});
  Json expected_tools = Json::parse(R"([{"function_declarations":[{"name":"get_weather",
      "description":"Weather of a city","parameters_json_schema":{"type":"object",
      "properties":{"city":{"type":"string"}},"required":["city"]}}],"google_search":{},
      "file_search":{"file_search_store_names":["fileSearchStores/a","fileSearchStores/b"],"top_k":3}}])");
  EXPECT_EQ(tools._builtin_config["tools"], expected_tools);
  // The setter rebuilds the configuration: file_search goes, while the entry stays for the
  // function and the web search.
  tools.set_data_stores({});
  EXPECT_FALSE(tools._builtin_config["tools"][0].contains("file_search"));

  // Created before the invoker because the constructor logs the message. The image tool is listed
  // in native_tools but left out of the request configuration, and the log tells the user to pass
  // it explicitly.
  qorv_core::LogCapture capture;
  GoogleLMInvoker image({.model_name = "gemini-2.5-flash-image"});
  EXPECT_TRUE(image.image_generation());
  EXPECT_FALSE(image._builtin_config.contains("tools"));
  EXPECT_EQ(image.native_tools.size(), 1u);
  EXPECT_TRUE(
      capture.contains("must be passed to the `tools` parameter to enable image generation"));

  GoogleLMInvoker schema(
      {.model_name = MODEL, .response_schema = Json::parse(R"({"type":"object"})")});
  EXPECT_EQ(schema._builtin_config, Json::parse(R"({"response_schema":{"type":"object"},
      "response_mime_type":"application/json"})"));
  // An empty object is not the same as leaving the option out: it replaces the defaults, so the
  // automatic_function_calling entry seen in the first test is gone.
  GoogleLMInvoker empty_defaults({.model_name = MODEL, .default_hyperparameters = Json::object()});
  EXPECT_EQ(empty_defaults.default_config, Json::object());
}

TEST(GoogleLMInvokerWire, StandardAndStreamedFormsOfEachConversationGiveTheSameOutput) {
  for (const std::string name :
       {"text", "thinking", "function_calls", "code_execution", "grounding", "blocked"}) {
    SCOPED_TRACE(name);
    const std::string sse = transcript(name);
    // The order matters: the run without a recorder takes the first exchange, the run with one
    // takes the second.
    ScriptedHttpServer server(
        {call(GENERATE,
              ScriptedResponse::json(200, qorv_testing::read_fixture("google/" + name + ".json"))),
         call(STREAM, ScriptedResponse::sse(sse))},
        {.tls = true});
    auto invoker = invoker_for(server, name);
    const qs::LMOutput whole = run(invoker);
    EventRecorder recorder;
    expect_same_output(whole, run(invoker, &recorder));
    server.verify();
    // Each seed gives a repeatable set of cuts and gets a fresh server and invoker. Besides the
    // output, the event values must equal those of the uncut stream, so events may depend on the
    // SSE content but not on how the bytes happen to arrive.
    for (unsigned seed : {1u, 2u}) {
      SCOPED_TRACE(seed);
      ScriptedHttpServer again(
          {call(STREAM,
                ScriptedResponse::sse(sse, qorv_testing::random_cuts(sse.size(), seed, 30)))},
          {.tls = true});
      EventRecorder cut;
      expect_same_output(whole, run(invoker_for(again, name), &cut));
      again.verify();
      EXPECT_EQ(qorv_testing::event_values(cut), qorv_testing::event_values(recorder));
    }
  }
}

// The two back ends a stream comes from: the Gemini API with a key, Vertex AI with a token
// exchanged for a service-account assertion.
enum class Backend { GEMINI, VERTEX };

// Members are destroyed last to first, so the invoker is released before the server it talks to.
struct Wire {
  Backend backend;
  std::unique_ptr<ScriptedHttpServer> server;
  std::shared_ptr<GoogleLMInvoker> invoker;
};

const char* VERTEX_MODEL =
    "/v1beta1/projects/proj-9/locations/europe-west4/publishers/google/models/gemini-2.5-flash";

// A server that answers each call of `bodies` in turn (JSON bodies, or SSE transcripts for
// streams) and an invoker with function tools that talks to it.
Wire wire_for(Backend backend, const std::vector<std::pair<bool, ScriptedResponse>>& answers,
              std::vector<std::function<void(const Json&)>> checks = {}) {
  std::vector<Exchange> script;
  if (backend == Backend::VERTEX) {
    // The token exchange is scripted once and first, because the invoker needs the token before
    // its first model call. A lifetime of 3600 lets the same token serve the calls that follow.
    script.push_back({.method = "POST",
                      .target = "/token",
                      .response = ScriptedResponse::json(
                          200, R"({"access_token":"ya29.v","expires_in":3600})")});
  }
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const bool streamed = answers[i].first;
    std::string target =
        backend == Backend::VERTEX
            ? std::string(VERTEX_MODEL) +
                  (streamed ? ":streamGenerateContent?alt=sse" : ":generateContent")
            : std::string(streamed ? STREAM : GENERATE);
    // The list of checks may be shorter than the answers. With two answers and no checks, both
    // calls get a null function and their bodies are not parsed.
    std::function<void(const Json&)> check = i < checks.size() ? checks[i] : nullptr;
    script.push_back({.method = "POST",
                      .target = std::move(target),
                      .check =
                          [check](const ReceivedRequest& r) {
                            if (check) check(Json::parse(r.body));
                          },
                      .response = answers[i].second});
  }
  Wire w{.backend = backend,
         .server = std::make_unique<ScriptedHttpServer>(std::move(script)),
         .invoker = nullptr};
  // Built after the server because its address goes into both token_uri and base_url. The server
  // has no TLS here, so unlike options_for no trusting HTTP client is passed.
  GoogleLMInvokerOptions o;
  o.model_name = MODEL;
  if (backend == Backend::VERTEX) {
    o.credentials_info = service_account(w.server->url("/token"));
    // Overrides proj-1 from the service account. Project and location have to agree with the path
    // in VERTEX_MODEL, or the call misses its scripted target.
    o.project_id = "proj-9";
    o.location = "europe-west4";
  } else {
    o.api_key = qorv_core::Secret(KEY);
  }
  o.model_kwargs = Json{{"base_url", w.server->url("")}};
  o.retry_config = Json{{"max_retries", 0}, {"timeout", 20.0}};
  o.tools = std::vector<qs::LMTool>{weather_tool()};
  w.invoker = std::make_shared<GoogleLMInvoker>(std::move(o));
  return w;
}

// Ways to cut a stream into the writes of the wire: whole, at random places, and byte by
// byte.
std::vector<std::pair<std::string, std::vector<std::size_t>>> framings(const std::string& sse) {
  std::vector<std::pair<std::string, std::vector<std::size_t>>> out = {{"whole", {}}};
  for (unsigned seed : {3u, 7u, 11u, 19u}) {
    out.emplace_back("seed " + std::to_string(seed),
                     qorv_testing::random_cuts(sse.size(), seed, 40));
  }
  // Cutting at each offset from 1 to size - 1 leaves writes of one byte: a transcript of 5 bytes
  // gets the cuts 1, 2, 3 and 4, hence five writes. This also splits multi-byte characters and
  // line ends.
  std::vector<std::size_t> every;
  for (std::size_t i = 1; i < sse.size(); ++i) every.push_back(i);
  out.emplace_back("byte by byte", std::move(every));
  return out;
}

std::string stream_of(const std::vector<Json>& chunks) {
  std::vector<std::string> payloads;
  for (const Json& chunk : chunks) payloads.push_back(chunk.dump());
  return ScriptedResponse::sse_transcript(payloads);
}

// The texts of the response blocks, in order; one block at a time is open, each with its own
// id.
std::vector<std::string> response_blocks(const std::vector<qorv_core::Event>& events) {
  std::vector<std::string> out;
  std::optional<std::string> open;
  std::set<std::string> seen;
  for (const auto& e : events) {
    // A missing id becomes an empty string, so a second block without an id is reported as a
    // repeated one.
    const std::string id = e.id.value_or("");
    if (e.type == "response_start") {
      EXPECT_FALSE(open) << "two blocks open";
      EXPECT_TRUE(seen.insert(id).second) << "id used twice";
      open = id;
      out.emplace_back();
    } else if (e.type == "response") {
      // An empty optional differs from any string, so text that arrives outside a block fails
      // here.
      EXPECT_EQ(open, id);
      // The guard is needed because a failed EXPECT does not stop the loop, and back() on an empty
      // vector is undefined.
      if (!out.empty()) out.back() += e.value.get<std::string>();
    } else if (e.type == "response_end") {
      EXPECT_EQ(open, id);
      open.reset();
    }
  }
  EXPECT_FALSE(open) << "a block left open";
  return out;
}

// A call asked for several candidates streams them interleaved, each chunk holding a piece of
// some of them in any order, candidate 0 without its index. The streamed output lists each
// candidate's items in turn, as the whole response does.
TEST(GoogleLMInvokerWire, InterleavedCandidatesStreamToTheOutputOfTheWholeResponse) {
  for (int count : {1, 2, 3}) {
    SCOPED_TRACE(count);
    const std::vector<std::string> pieces = {"one ", "two ", "three"};
    // Builds candidate i for one chunk or for the whole reply. Index 0 is left out, so the reader
    // must take a missing index as 0. Only the last piece carries the finish reason and the
    // grounding data.
    auto candidate = [](int i, Json parts, bool last) {
      Json c = {{"content", {{"role", "model"}, {"parts", std::move(parts)}}}};
      if (i > 0) c["index"] = i;
      if (last) {
        c["finishReason"] = "STOP";
        c["groundingMetadata"] = {
            {"groundingChunks",
             {{{"web", {{"uri", "https://c" + std::to_string(i) + ".example"}}}}}}};
      }
      return c;
    };
    auto call = [](int i) {
      return Json{{"functionCall",
                   {{"name", "get_weather"}, {"args", {{"city", "City" + std::to_string(i)}}}}}};
    };
    const Json usage = {{"promptTokenCount", 9}, {"candidatesTokenCount", 12 * count}};
    Json whole = {{"candidates", Json::array()}, {"usageMetadata", usage}};
    // The reference reply has the joined text of each candidate followed by its call; for
    // candidate 1 the text is "C1-one C1-two C1-three".
    for (int i = 0; i < count; ++i) {
      std::string text;
      for (const std::string& p : pieces) text += "C" + std::to_string(i) + "-" + p;
      whole["candidates"].push_back(candidate(i, Json::array({{{"text", text}}, call(i)}), true));
    }
    std::vector<Json> chunks;
    // Chunks 0 to 2 carry one text piece each and chunk 3 the calls. With three candidates the
    // lists are 0 1 2, then 2 1 0, then 0 2, then 0 1 2. Candidate 1 missed its third piece, so
    // chunk 3 brings it "C1-three" together with the call. Joined per candidate, the texts equal
    // those of the whole reply. With a single candidate the special cases do not apply and the
    // chunks are a plain stream.
    for (std::size_t k = 0; k <= pieces.size(); ++k) {
      Json listed = Json::array();
      for (int i = 0; i < count; ++i) {
        // The second chunk lists the candidates backwards; the third leaves out candidate 1.
        if (k == 2 && i == 1) continue;
        Json parts = k < pieces.size()
                         ? Json::array({{{"text", "C" + std::to_string(i) + "-" + pieces[k]}}})
                         : Json::array({call(i)});
        if (k == 3 && i == 1) {
          parts = Json::array({{{"text", "C1-" + pieces[2]}}, call(1)});
        }
        Json c = candidate(i, std::move(parts), k == pieces.size());
        if (k == 1) {
          listed.insert(listed.begin(), std::move(c));
        } else {
          listed.push_back(std::move(c));
        }
      }
      Json chunk = {{"candidates", std::move(listed)}};
      // The earlier chunks report prompt tokens alone, and the candidates' count, 36 for three
      // candidates, arrives with the last. The streamed usage matches the whole reply only if that
      // last report wins.
      chunk["usageMetadata"] = k == pieces.size() ? usage : Json{{"promptTokenCount", 9}};
      chunks.push_back(std::move(chunk));
    }
    const std::string sse = stream_of(chunks);
    for (Backend backend : {Backend::GEMINI, Backend::VERTEX}) {
      SCOPED_TRACE(backend == Backend::GEMINI ? "gemini" : "vertex");
      Wire standard = wire_for(backend, {{false, ScriptedResponse::json(200, whole.dump())}});
      const qs::LMOutput expected = run(standard.invoker);
      standard.server->verify();
      // These make sure the reference itself holds the calls and a citation; otherwise the
      // comparisons below could pass with both sides empty. The expected number of citations stays
      // 1 for each count, although every candidate has its own grounding entry.
      ASSERT_EQ(expected.tool_calls().size(), static_cast<std::size_t>(count));
      ASSERT_EQ(expected.citations().size(), 1u);
      for (const auto& [name, cuts] : framings(sse)) {
        SCOPED_TRACE(name);
        Wire streamed = wire_for(backend, {{true, ScriptedResponse::sse(sse, cuts)}});
        EventRecorder recorder;
        expect_same_output(expected, run(streamed.invoker, &recorder));
        streamed.server->verify();
        // The blocks come candidate after candidate, as the output's texts.
        EXPECT_EQ(response_blocks(*recorder.events), expected.texts());
      }
    }
  }
}

// A function call whose arguments stream in pieces (the first names the call, the later ones
// carry `partialArgs` until one no longer says `willContinue`) is one tool call with the whole
// arguments, and the tool loop runs that call.
TEST(GoogleLMInvokerWire, AFunctionCallStreamedInPiecesIsOneToolCall) {
  auto chunk = [](Json parts, bool last = false) {
    Json c = {{"content", {{"role", "model"}, {"parts", std::move(parts)}}}};
    if (last) c["finishReason"] = "STOP";
    return Json{{"candidates", Json::array({c})},
                {"usageMetadata", {{"promptTokenCount", 10}, {"candidatesTokenCount", 8}}}};
  };
  auto piece = [](Json call) { return Json::array({{{"functionCall", std::move(call)}}}); };
  // Opens the call with a name and a signature but no arguments. The signature is sent only here,
  // so it must be kept until the call is complete.
  Json first = {{"functionCall", {{"name", "get_weather"}, {"willContinue", true}}},
                {"thoughtSignature", "AXNpZy1jYWxs"}};
  // There are two levels of willContinue. Inside partialArgs it says that this string goes on, so
  // "Os" and "lo" join to "Oslo"; beside partialArgs it says that the call goes on. The fifth
  // chunk, an empty functionCall without the flag, therefore ends the first call. The last chunk
  // holds a second call to the same function, complete in one piece, which must not be merged into
  // the first.
  const std::vector<Json> chunks = {
      chunk(Json::array({{{"text", "Checking."}}})),
      chunk(Json::array({first})),
      chunk(piece({{"partialArgs",
                    {{{"jsonPath", "$.city"}, {"stringValue", "Os"}, {"willContinue", true}}}},
                   {"willContinue", true}})),
      chunk(piece({{"partialArgs",
                    {{{"jsonPath", "$.city"}, {"stringValue", "lo"}},
                     {{"jsonPath", "$.days"}, {"numberValue", 3}},
                     {{"jsonPath", "$.units['temp scale']"}, {"stringValue", "C"}},
                     {{"jsonPath", "$.hours[1]"}, {"numberValue", 9}},
                     {{"jsonPath", "$.alerts"}, {"boolValue", false}},
                     {{"jsonPath", "$.note"}, {"nullValue", "NULL_VALUE"}}}},
                   {"willContinue", true}})),
      chunk(piece(Json::object())),
      chunk(piece({{"name", "get_weather"}, {"args", {{"city", "Bergen"}}}}), true)};
  // The paths build the nesting: $.units['temp scale'] creates an object with a quoted key, and
  // $.hours[1] fills index 0 with null to reach index 1. An explicit nullValue keeps the key note
  // with a null value.
  const Json merged_args = Json::parse(R"({"city":"Oslo","days":3,"units":{"temp scale":"C"},
      "hours":[null,9],"alerts":false,"note":null})");
  // Copying the last chunk brings its finish reason and usage along; only the parts are replaced,
  // by the text and both calls in complete form.
  Json whole = chunks.back();
  whole["candidates"][0]["content"]["parts"] =
      Json::array({{{"text", "Checking."}},
                   {{"functionCall", {{"name", "get_weather"}, {"args", merged_args}}},
                    {"thoughtSignature", "AXNpZy1jYWxs"}},
                   {{"functionCall", {{"name", "get_weather"}, {"args", {{"city", "Bergen"}}}}}}});
  const std::string sse = stream_of(chunks);
  const std::string answer = stream_of({chunk(Json::array({{{"text", "Sunny in both."}}}), true)});
  // The second request holds the one merged call and its one result.
  auto check_followup = [merged_args](const Json& body) {
    const Json& contents = body["contents"];
    // The three turns are the question, the model's turn and the tool results. ASSERT leaves the
    // lambda on a wrong size, which is needed because indexing a const JSON array past its end is
    // undefined.
    ASSERT_EQ(contents.size(), 3u);
    const Json& calls = contents[1]["parts"];
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1]["functionCall"]["name"], "get_weather");
    EXPECT_EQ(calls[1]["functionCall"]["args"], merged_args);
    EXPECT_EQ(calls[1]["thoughtSignature"], "AXNpZy1jYWxs");
    EXPECT_EQ(calls[2]["functionCall"]["args"], Json::parse(R"({"city":"Bergen"})"));
    EXPECT_EQ(contents[2], Json::parse(R"({"role":"user","parts":[
        {"functionResponse":{"name":"get_weather","response":{"content":"sunny in Oslo"}}},
        {"functionResponse":{"name":"get_weather","response":{"content":"sunny in Bergen"}}}]})"));
  };
  for (Backend backend : {Backend::GEMINI, Backend::VERTEX}) {
    SCOPED_TRACE(backend == Backend::GEMINI ? "gemini" : "vertex");
    Wire standard = wire_for(backend, {{false, ScriptedResponse::json(200, whole.dump())}});
    const qs::LMOutput expected = run(standard.invoker);
    standard.server->verify();
    for (const auto& [name, cuts] : framings(sse)) {
      SCOPED_TRACE(name);
      Wire streamed = wire_for(backend, {{true, ScriptedResponse::sse(sse, cuts)}});
      EventRecorder recorder;
      const qs::LMOutput out = run(streamed.invoker, &recorder);
      streamed.server->verify();
      expect_same_output(expected, out);
      auto calls = out.tool_calls();
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[0].name, "get_weather");
      EXPECT_EQ(calls[0].args, merged_args);
      // The signature is held as raw bytes and goes out again as the encoded text that
      // check_followup expects. The length 9 is the leading \x01 byte plus the eight characters of
      // "sig-call".
      EXPECT_EQ(calls[0].data, std::string("\x01sig-call", 9));
      EXPECT_EQ(calls[1].args, Json::parse(R"({"city":"Bergen"})"));

      // Runs the same stream through the tool loop. The first request is not checked; the second,
      // sent after both tools have run, goes through check_followup and is answered by the closing
      // text. The recorder makes both requests streamed, so both answers are SSE.
      Wire looped = wire_for(
          backend,
          {{true, ScriptedResponse::sse(sse, cuts)}, {true, ScriptedResponse::sse(answer)}},
          {nullptr, check_followup});
      EventRecorder again;
      EXPECT_EQ(run(looped.invoker, &again, std::string("Weather in Oslo and Bergen?"), 2).text(),
                "Sunny in both.");
      looped.server->verify();
    }
  }
}

TEST(GoogleLMInvokerWire, TheRequestCarriesTheSystemInstructionConfigurationAndContents) {
  // The whole body is compared, so an unexpected extra field fails as well. The snake_case
  // configuration keys turn into camelCase on the wire, thinking and temperature move under
  // generationConfig, and the system message leaves contents for systemInstruction, where its role
  // is user.
  ScriptedHttpServer server(
      {call(GENERATE, ScriptedResponse::json(200, qorv_testing::read_fixture("google/text.json")),
            [](const Json& body) {
              EXPECT_EQ(body, Json::parse(R"({
      "contents":[{"role":"user","parts":[{"text":"Weather in Oslo?"}]}],
      "systemInstruction":{"role":"user","parts":[{"text":"Be brief."}]},
      "tools":[{"functionDeclarations":[{"name":"get_weather","description":"Weather of a city",
        "parametersJsonSchema":{"type":"object","properties":{"city":{"type":"string"}},
        "required":["city"]}}],"codeExecution":{}}],
      "generationConfig":{"thinkingConfig":{"includeThoughts":true},"temperature":0.2}})"));
            })});
  GoogleLMInvokerOptions o = options_for(server, "text");
  // The function and the code interpreter end up in one tools entry, the latter under the name
  // codeExecution.
  o.tools = std::vector<qs::LMTool>{weather_tool(), qs::NativeTool::code_interpreter()};
  o.thinking = true;
  o.default_hyperparameters = Json{{"temperature", 0.2}};
  auto invoker = std::make_shared<GoogleLMInvoker>(std::move(o));
  std::vector<qs::Message> input = {qs::Message::system({std::string("Be brief.")}),
                                    qs::Message::user({std::string("Weather in Oslo?")})};
  run(invoker, nullptr, input);
  server.verify();
}

TEST(GoogleLMInvokerWire, ToolCallsComeBackWithTheirSignaturesAndJoinedResponses) {
  // The second exchange is reached only if the tools really run, since its request is the one that
  // carries their results.
  ScriptedHttpServer server(
      {call(GENERATE,
            ScriptedResponse::json(200, qorv_testing::read_fixture("google/function_calls.json"))),
       call(GENERATE, ScriptedResponse::json(200, qorv_testing::read_fixture("google/text.json")),
            [](const Json& body) {
              const Json& contents = body["contents"];
              ASSERT_EQ(contents.size(), 3u);
              EXPECT_EQ(contents[1]["role"], "model");
              const Json& parts = contents[1]["parts"];
              ASSERT_EQ(parts.size(), 3u);
              EXPECT_EQ(parts[1]["functionCall"]["args"], Json::parse(R"({"city":"Oslo"})"));
              EXPECT_EQ(parts[1]["thoughtSignature"], "AXNpZy1jYWxs");
              // A call that came without a signature goes back without one; no empty field is
              // added.
              EXPECT_FALSE(parts[2].contains("thoughtSignature"));
              // The two tool results are one user turn.
              EXPECT_EQ(contents[2], Json::parse(R"({"role":"user","parts":[
                {"functionResponse":{"name":"get_weather","response":{"content":"sunny in Oslo"}}},
                {"functionResponse":{"name":"get_weather","response":{"content":"sunny in Bergen"}}}]})"));
            })});
  // Two calls are allowed: the first reply asks for the tools, the second gives the text compared
  // below.
  qs::LMOutput out = run(invoker_for(server, "function_calls"), nullptr,
                         std::string("Weather in Oslo and Bergen?"), 2);
  EXPECT_EQ(out.text(), "The weather in Oslo is sunny, 21 °C.");
  server.verify();
}

TEST(GoogleLMInvokerWire, ServiceErrorsMapToTheSystemsErrorsAfterTheEventsAlreadySent) {
  // The two failures arrive differently. The first is an HTTP status of 429; the second stream
  // begins with a valid piece of text and then carries an error object as its next event, so the
  // failure shows only while the events are read.
  ScriptedHttpServer server(
      {call(
           GENERATE,
           ScriptedResponse::json(
               429,
               R"({"error":{"code":429,"message":"Quota exceeded.","status":"RESOURCE_EXHAUSTED"}})")),
       call(STREAM,
            ScriptedResponse::sse(ScriptedResponse::sse_transcript(
                {R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Hel"}]}}]})",
                 R"({"error":{"code":503,"message":"Overloaded.","status":"UNAVAILABLE"}})"})))},
      {.tls = true});
  auto invoker = invoker_for(server, "text");
  std::exception_ptr limited =
      qorv_testing::run_loop_error(ask(invoker, std::string("Hi"), InvokeOptions{}));
  EXPECT_THROW(std::rethrow_exception(limited), qorv_inference::exceptions::ProviderRateLimitError);
  EventRecorder recorder;
  InvokeOptions streamed;
  streamed.event_emitter = recorder.emitter();
  std::exception_ptr overloaded =
      qorv_testing::run_loop_error(ask(invoker, std::string("Hi"), std::move(streamed)));
  // An exception of another type is not caught here and fails the test, so the block checks the
  // type as well as the text.
  try {
    std::rethrow_exception(overloaded);
  } catch (const qorv_inference::exceptions::BaseInvokerError& e) {
    EXPECT_THAT(e.verbose(), HasSubstr("Overloaded."));
  }
  // The text already emitted is not taken back, and the open block gets no response_end. Event
  // consumers therefore have to cope with a block that stops without closing.
  EXPECT_EQ(recorder.types(), (std::vector<std::string>{"response_start", "response"}));
  server.verify();

  // A stream cut before its finishing chunk, inside an event or between two, is no answer.
  const std::string sse = transcript("text");
  // The first offset falls 20 bytes before the end of the transcript. The second is where the last
  // event starts, so the events before it arrive complete and only the missing finish shows that
  // the reply is partial.
  for (std::size_t cut : {sse.size() - 20, sse.rfind("data:")}) {
    SCOPED_TRACE(cut);
    ScriptedResponse response = ScriptedResponse::sse(sse);
    response.truncate(cut, ScriptedResponse::End::CLOSE);
    ScriptedHttpServer again({call(STREAM, std::move(response))}, {.tls = true});
    EventRecorder cut_recorder;
    InvokeOptions options;
    options.event_emitter = cut_recorder.emitter();
    std::exception_ptr error = qorv_testing::run_loop_error(
        ask(invoker_for(again, "text"), std::string("Hi"), std::move(options)));
    EXPECT_THROW(std::rethrow_exception(error), qorv_inference::exceptions::BaseInvokerError);
    again.verify();
  }
}

// A 200 that is not a response is the invalid-response error, sent once; a blocked prompt's
// feedback without candidates is an answer.
TEST(GoogleLMInvokerWire, AMalformedAnswerIsAnErrorSentOnce) {
  // The bodies range from an empty one through valid JSON that is not an object to an object with
  // neither candidates nor promptFeedback, and one whose candidates are a string.
  for (const char* body : {"", "null", "[1,2,3]", "\"hello\"", "{}", R"({"candidates":"none"})"}) {
    SCOPED_TRACE(body);
    // The fallback answers however many requests come, so a repeated one would be served and
    // counted and not fail for lack of a script.
    ScriptedHttpServer server({}, {.fallback = [body](const qorv_testing::ReceivedRequest&) {
                                return ScriptedResponse::json(200, body);
                              }});
    GoogleLMInvokerOptions o = options_for(server, "text");
    // Retries are allowed on purpose: with the 0 from options_for, a count of one request would
    // prove nothing.
    o.retry_config = Json{{"max_retries", 2}, {"timeout", 10.0}};
    auto invoker = std::make_shared<GoogleLMInvoker>(std::move(o));
    std::exception_ptr error =
        qorv_testing::run_loop_error(ask(invoker, std::string("Hi"), InvokeOptions{}));
    EXPECT_THROW(std::rethrow_exception(error), qorv_inference::exceptions::InvokerRuntimeError);
    EXPECT_EQ(server.received().size(), 1u);
  }
  ScriptedHttpServer server({call(
      GENERATE, ScriptedResponse::json(200, R"({"promptFeedback":{"blockReason":"SAFETY"}})"))});
  auto invoker = invoker_for(server, "text");
  EXPECT_NO_THROW(qorv_testing::run_loop(ask(invoker, std::string("Hi"), InvokeOptions{})));
}

TEST(GoogleLMInvokerWire, VertexCallsCarryATokenExchangedForAVerifiedAssertion) {
  // Atomic so that the count holds even when the handler runs on a different thread from the test.
  std::atomic<int> exchanges{0};
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/token",
        .respond =
            [&](const ReceivedRequest& r) {
              // "assertion=" has 10 characters, so at + 10 is the first character of the token.
              // The rest of the body is taken as the token, which requires the assertion to be the
              // last form field.
              auto at = r.body.find("assertion=");
              std::string jwt = r.body.substr(at + 10);
              // The last dot parts the signed text from the signature: in aa.bb.cc the signed text
              // is aa.bb and cc is the encoded signature.
              auto second = jwt.rfind('.');
              // Taken from the same certificate as the key in service_account, so self_signed()
              // has to give the same key on each call for the signature to match.
              auto key = qorv_support::crypto::RsaPublicKey::from_pem(
                  qorv_testing::TlsCertificate::self_signed().key_pem);
              bool valid =
                  key.verify_rs256(jwt.substr(0, second),
                                   qorv_support::crypto::base64url_decode(jwt.substr(second + 1)));
              ++exchanges;
              return valid ? ScriptedResponse::json(
                                 200, R"({"access_token":"ya29.v","expires_in":3600})")
                           : ScriptedResponse::json(400, R"({"error":"invalid_grant"})");
            }},
       {.method = "POST",
        .target = "/v1beta1/projects/proj-9/locations/europe-west4/publishers/google/models/"
                  "gemini-2.5-flash:generateContent",
        .check =
            [](const ReceivedRequest& r) {
              // The bearer value is the access_token from the exchange, and the API key header
              // must be absent on this route.
              EXPECT_EQ(r.headers.get("Authorization").value_or(""), "Bearer ya29.v");
              EXPECT_FALSE(r.headers.contains("x-goog-api-key"));
            },
        .response = ScriptedResponse::json(200, qorv_testing::read_fixture("google/text.json"))},
       {.method = "POST",
        .target = "/v1beta1/projects/proj-9/locations/europe-west4/publishers/google/models/"
                  "gemini-2.5-flash:countTokens",
        .response = ScriptedResponse::json(200, R"({"totalTokens":7})")},
       {.method = "GET",
        .target = "/v1beta1/publishers/google/models/gemini-2.5-flash",
        .response = ScriptedResponse::json(200, R"({"inputTokenLimit":1048576})")}},
      {.tls = true});
  // Filled in by hand because options_for sets an API key, and a key together with service-account
  // credentials is refused.
  GoogleLMInvokerOptions o;
  o.model_name = MODEL;
  o.credentials_info = service_account(server.url("/token"));
  o.project_id = "proj-9";
  o.location = "europe-west4";
  o.model_kwargs = Json{{"base_url", server.url("")}};
  o.http_client = qorv_testing::trusting_client_config()->http_client();
  o.retry_config = Json{{"max_retries", 0}, {"timeout", 10.0}};
  auto invoker = std::make_shared<GoogleLMInvoker>(std::move(o));
  EXPECT_EQ(run(invoker).text(), "The weather in Oslo is sunny, 21 °C.");
  // Started after the first run so that only messages from here on are counted.
  qorv_core::LogCapture capture;
  // The lambda is a coroutine that reaches its captures through the closure object. The closure is
  // a temporary that lives to the end of this full expression, which includes run_loop, so the
  // references stay valid until the task is done.
  std::int64_t count = qorv_testing::run_loop([&]() -> Task<std::int64_t> {
    std::vector<qs::Message> input = {qs::Message::system({std::string("Be brief.")}),
                                      qs::Message::user({std::string("Hi")})};
    std::int64_t n = co_await invoker->count_input_tokens(std::move(input));
    co_return n;
  }());
  EXPECT_EQ(count, 7);
  // Counting tokens for an input that holds a system message and a user message logs exactly one
  // warning.
  EXPECT_EQ(capture.texts("GoogleLMInvoker", qorv_core::LogLevel::WARNING).size(), 1u);
  qs::ContextWindow window = qorv_testing::run_loop([&]() -> Task<qs::ContextWindow> {
    qs::ContextWindow w = co_await invoker->get_context_window();
    co_return w;
  }());
  EXPECT_EQ(window.max_input_tokens, 1048576);
  // The reply names an input limit only, so the output limit stays unset and is not reported as
  // zero.
  EXPECT_FALSE(window.max_output_tokens.has_value());
  // Generation, token counting and the model lookup shared one token; a fetch per call would have
  // raised this to 3.
  EXPECT_EQ(exchanges.load(), 1);
  server.verify();
}

}  // namespace google_lm_invoker_test
