/*
 * Drives the invoker end to end against a local scripted HTTP server, so what is checked is the
 * JSON that leaves the process and the output, events or error that come back. A wire test scripts
 * its exchanges first, builds options from the server's address, runs the call to completion on an
 * event loop, and then lets the server verify that the script was followed. Recorded conversations
 * are replayed both as one JSON reply and as an event stream, and the two results must agree. The
 * remaining tests cover retries, time-outs, TLS, connector tokens, construction and the Azure
 * variant, whose key comes from a process-wide environment variable.
 */
#include "qorv_inference/lm_invoker/openai_lm_invoker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "qorv_clients/openai/client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/lm_invoker/azure_openai_lm_invoker.hpp"
#include "qorv_inference/lm_invoker/operations/batch_operations/openai_batch_operations.hpp"
#include "qorv_inference/lm_invoker/operations/data_store_operations/openai_data_store_operations.hpp"
#include "qorv_inference/lm_invoker/operations/file_operations/openai_file_operations.hpp"
#include "qorv_inference/schema/attachment_store.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/error_of.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/scripted_run.hpp"
#include "tests/testing/stream_rechunking.hpp"
#include "tests/testing/tls_certificate.hpp"

namespace openai_lm_invoker_test {

using namespace std::chrono_literals;
using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::lm_invoker::AzureOpenAILMInvoker;
using qorv_inference::lm_invoker::AzureOpenAILMInvokerOptions;
using qorv_inference::lm_invoker::InvokeOptions;
using qorv_inference::lm_invoker::OpenAILMInvoker;
using qorv_inference::lm_invoker::OpenAILMInvokerOptions;
using qorv_testing::EventRecorder;
using qorv_testing::Exchange;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
using ::testing::HasSubstr;

// Key order aside: the fixtures state what is sent, the writer decides the order.
nlohmann::json unordered(const std::string& text) {
  // `nlohmann::json` keeps object keys sorted, so two bodies that differ just in key order compare
  // equal after this parse. Array order still counts, which keeps the order of messages and tools
  // under test.
  return nlohmann::json::parse(text);
}
// `Json` preserves insertion order and is a different type, so the value goes through its text
// form to land in the same sorted representation as the received body.
nlohmann::json unordered(const Json& value) {
  return nlohmann::json::parse(value.dump());
}

// `stream` is overwritten or added here, which lets one request fixture serve both the standard
// and the streamed call of a conversation. The two requests are thereby required to be identical
// in every other field.
Json request_fixture(const std::string& name, bool stream = false) {
  Json body = qorv_testing::fixture_json("openai/" + name + ".request.json");
  body["stream"] = stream;
  return body;
}

// The handler is local and needs no network: `{"city":"Oslo"}` gives "Oslo: 12C". A call without a
// city falls back to the empty string and gives ": 12C" instead of throwing.
qorv_core::Tool weather_tool() {
  return qorv_core::Tool::from_function(
      "get_weather", "Current weather of a city.",
      Json::parse(
          R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})"),
      [](const Json& args) { return Json(args.value("city", std::string()) + ": 12C"); });
}

// The server must already exist, since its URL becomes the base URL, and it has to outlive the
// calls made with these options. The key must stay equal to the bearer token that `expect_request`
// checks.
OpenAILMInvokerOptions base_options(const ScriptedHttpServer& server) {
  OpenAILMInvokerOptions o;
  o.model_name = "gpt-4.1";
  o.api_key = qorv_core::Secret("sk-test");
  o.base_url = server.url("/v1");
  return o;
}

// Blocks until the coroutine finishes or the 20 second limit is hit. Each call gets its own
// `io_context`, so an invoker used twice through here must not depend on a connection bound to the
// earlier loop; a test that keeps a client between calls runs its own loop instead.
template <typename T>
T run(Task<T> task) {
  boost::asio::io_context io;
  return qorv_testing::run_on(io, std::move(task), 20s);
}

std::vector<qorv_inference::schema::Message> conversation(
    const std::string& prompt = "What is the weather in Oslo?",
    std::optional<std::string> system = std::nullopt) {
  std::vector<qorv_inference::schema::Message> m;
  // The system message, when there is one, has to precede the user message, because the request
  // fixtures compare arrays in order.
  if (system) m.push_back(qorv_inference::schema::Message::system(*system));
  m.push_back(qorv_inference::schema::Message::user(prompt));
  return m;
}

// The coroutine captures by reference, which is sound because `run` does not return before it has
// finished: the parameters and the temporary lambda both live until then. Handing the task to
// something that outlasts this function would leave it with dangling references.
qorv_inference::schema::LMOutput invoke(std::shared_ptr<OpenAILMInvoker> invoker,
                                        std::vector<qorv_inference::schema::Message> messages,
                                        InvokeOptions options = {}) {
  return run([&]() -> Task<qorv_inference::schema::LMOutput> {
    qorv_inference::schema::LMInput input = std::move(messages);
    qorv_inference::schema::LMOutput out =
        co_await invoker->invoke(std::move(input), std::move(options));
    co_return out;
  }());
}

// Attachments decoded from a response get a generated file name each time.
Json without_generated_names(Json value) {
  // Recurses on copies and writes the results back through the references. The name is removed
  // just from objects that also have a `mime_type`, so a `filename` in another kind of object,
  // such as one inside a citation, is still compared.
  if (value.is_object()) {
    if (value.contains("mime_type")) value.erase("filename");
    for (auto& [k, v] : value.items()) v = without_generated_names(v);
  } else if (value.is_array()) {
    for (auto& v : value) v = without_generated_names(v);
  }
  return value;
}

// What a call returns, without its timing.
void expect_same_output(const qorv_inference::schema::LMOutput& a,
                        const qorv_inference::schema::LMOutput& b) {
  // Outputs are compared as JSON so that the generated names can be stripped from both sides at
  // any depth; usage and finish details have nothing generated in them and are compared directly.
  EXPECT_EQ(without_generated_names(Json(a.outputs)), without_generated_names(Json(b.outputs)));
  EXPECT_EQ(a.token_usage, b.token_usage);
  EXPECT_EQ(a.finish_details, b.finish_details);
}

// The invoker settings each recorded conversation was made with.
struct Conversation {
  // Selects the fixtures: `<name>.request.json` for the body, `<name>.json` for the standard reply
  // and `<name>.chunks.txt` for the streamed one. A name that starts with "parallel_" also tells
  // the comparison test to expect no events.
  std::string name;
  // Applied on top of `base_options`, once for the standard invoker and again for each streamed
  // one, so it must give the same settings on every call.
  std::function<void(OpenAILMInvokerOptions&)> configure;
  std::vector<qorv_inference::schema::Message> messages = conversation();
  // The invoker turns streaming off for these; the streamed path is driven through `_invoke`.
  bool streams_through_invoke = true;
};

// The order matters: another test takes the "mcp" entry by its index, 10. Inserting an entry
// before it shifts that index and trips the name assertion there, so new conversations belong at
// the end.
std::vector<Conversation> conversations() {
  std::vector<Conversation> c;
  c.push_back({"text", [](auto&) {}, conversation("What is the weather in Oslo?", "Be brief.")});
  c.push_back(
      {"parallel_tool_calls",
       [](auto& o) { o.tools = std::vector<qorv_inference::schema::LMTool>{weather_tool()}; },
       conversation("Weather in Oslo and Bergen?")});
  // Thinking is given in two forms. Here a config object carries an explicit effort; the next
  // entry passes a plain `true` and leaves the details to the invoker.
  c.push_back({"reasoning", [](auto& o) {
                 qorv_inference::schema::ThinkingConfig t;
                 t.effort = "high";
                 o.thinking = t;
               }});
  c.push_back({"reasoning_text", [](auto& o) { o.thinking = true; }});
  // The trailing `false` routes the streamed run around `invoke`, which would send this request
  // with streaming off and so never match the streamed fixture.
  c.push_back(
      {"structured",
       [](auto& o) {
         o.response_schema = Json::parse(
             R"({"title":"Weather","type":"object","properties":{"city":{"type":"string"},"celsius":{"type":"integer"}},"additionalProperties":false})");
       },
       conversation(), false});
  c.push_back({"refusal", [](auto&) {}});
  c.push_back({"web_search", [](auto& o) {
                 o.tools = std::vector<qorv_inference::schema::LMTool>{std::string("web_search")};
               }});
  c.push_back({"file_search", [](auto& o) {
                 qorv_inference::schema::AttachmentStore store{.id = "vs_1", .provider = "openai"};
                 o.tools = std::vector<qorv_inference::schema::LMTool>{
                     qorv_inference::schema::NativeTool::data_store({store})};
               }});
  c.push_back({"code_interpreter",
               [](auto& o) {
                 o.tools = std::vector<qorv_inference::schema::LMTool>{
                     qorv_inference::schema::NativeTool::code_interpreter()};
               },
               conversation("What is sqrt(2)?")});
  c.push_back({"image_generation",
               [](auto& o) {
                 o.tools = std::vector<qorv_inference::schema::LMTool>{
                     qorv_inference::schema::NativeTool::image_generation()};
               },
               conversation("Draw a dot."), false});
  c.push_back(
      {"mcp",
       [](auto& o) {
         o.tools = std::vector<qorv_inference::schema::LMTool>{
             qorv_inference::schema::NativeTool::mcp_server("https://mcp.example/sse", "docs")};
       },
       conversation("How do retries work?")});
  c.push_back({"citations", [](auto&) {}});
  // A limit of 16 output tokens is sent as a default hyperparameter, so this entry also covers
  // defaults reaching the request body. The finish details of both paths are compared later.
  c.push_back({"incomplete", [](auto& o) {
                 o.default_hyperparameters = Json{{"max_output_tokens", 16}};
               }});
  // The same calls with their argument deltas interleaved (0, 1, 0, 1).
  c.push_back(
      {"parallel_interleaved",
       [](auto& o) { o.tools = std::vector<qorv_inference::schema::LMTool>{weather_tool()}; },
       conversation("Weather in Oslo and Bergen?")});
  return c;
}

// A caller may pass `nullptr` as the expected body if it then assigns its own `check`. That
// assignment replaces the whole lambda, including the test of the bearer token.
Exchange expect_request(Json expected, ScriptedResponse response) {
  Exchange e;
  e.method = "POST";
  e.target = "/v1/responses";
  // The expected body is captured by value because the exchange is copied into the server and
  // checked after this function has returned. The raw body is printed on a mismatch, as the sorted
  // forms hide what was really sent.
  e.check = [expected](const ReceivedRequest& r) {
    EXPECT_EQ(r.headers.get("Authorization"), "Bearer sk-test");
    EXPECT_EQ(unordered(r.body), unordered(expected)) << r.body;
  };
  e.response = std::move(response);
  return e;
}

// The streamed call of one conversation; `cuts` re-chunk the transcript.
qorv_inference::schema::LMOutput streamed(const Conversation& c, std::vector<std::size_t> cuts,
                                          const EventRecorder& recorder) {
  // The comparison test builds this same text to learn its length before choosing cuts. Both
  // places must use the same fixture and flag, or the offsets would not fit the transcript sent
  // here.
  const std::string sse = qorv_testing::chunks_sse("openai/" + c.name + ".chunks.txt", false);
  ScriptedHttpServer server(
      {expect_request(request_fixture(c.name, true), ScriptedResponse::sse(sse, cuts))});
  OpenAILMInvokerOptions options = base_options(server);
  c.configure(options);
  auto invoker = std::make_shared<OpenAILMInvoker>(std::move(options));
  qorv_inference::schema::LMOutput out;
  // Passing an event emitter is what makes `invoke` ask for a stream, hence the `stream: true` in
  // the expected request. Entries with the flag off get the same effect one level lower.
  if (c.streams_through_invoke) {
    InvokeOptions invoke_options;
    invoke_options.event_emitter = recorder.emitter();
    out = invoke(invoker, c.messages, std::move(invoke_options));
  } else {
    out = run([&]() -> Task<qorv_inference::schema::LMOutput> {
      // These are the steps needed before `_invoke` can be called directly: the messages are
      // processed together with the configuration, then formatted as request input. The structured
      // binding keeps both results alive in the coroutine frame across the await.
      auto [messages, config] = invoker->_process_input(c.messages, std::nullopt);
      Json input = invoker->_format_messages(messages);
      // The chain has no transformers but still carries the recorder's emitter, so events from
      // this path are recorded just as they are when going through `invoke`.
      auto chain =
          qorv_inference::output_transformer::OutputTransformerChain({}, recorder.emitter());
      qorv_inference::schema::LMOutput result =
          co_await invoker->_invoke(std::move(input), config, &chain, true);
      co_return result;
    }());
  }
  // Comes after the call has completed, since an exchange that has not yet been used would count
  // as missing.
  server.verify();
  return out;
}

TEST(OpenAILMInvokerWire, StandardAndStreamedCallsOfEachConversationGiveTheSameOutput) {
  // For each conversation the standard reply sets the baseline. The stream is then replayed in one
  // piece and three more times in fragments, and each result is held against that baseline.
  for (const Conversation& c : conversations()) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server({expect_request(
        request_fixture(c.name),
        ScriptedResponse::json(200, qorv_testing::read_fixture("openai/" + c.name + ".json")))});
    OpenAILMInvokerOptions options = base_options(server);
    c.configure(options);
    auto invoker = std::make_shared<OpenAILMInvoker>(std::move(options));
    qorv_inference::schema::LMOutput standard = invoke(invoker, c.messages);
    server.verify();
    EXPECT_FALSE(standard.outputs.empty());
    // Without this, two outputs that both lack usage would compare equal and a lost usage report
    // would go unnoticed. It is an assertion rather than an expectation, so it ends the whole test
    // and the later conversations are not run.
    ASSERT_TRUE(standard.token_usage.has_value());

    EventRecorder recorder;
    qorv_inference::schema::LMOutput whole = streamed(c, {}, recorder);
    expect_same_output(standard, whole);
    // Function-call arguments stream as no block of their own.
    EXPECT_EQ(recorder.events->empty(), c.name.starts_with("parallel_"));
    // Cut offsets are byte positions in the transcript, so a fragment can end inside a line, a
    // JSON string or a multi-byte character. Neither the output nor the events may depend on where
    // the network happens to split the data. The seeds are fixed and traced, so a failing split
    // can be found again.
    for (unsigned seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(seed);
      const std::string sse = qorv_testing::chunks_sse("openai/" + c.name + ".chunks.txt", false);
      EventRecorder again;
      qorv_inference::schema::LMOutput cut =
          streamed(c, qorv_testing::random_cuts(sse.size(), seed, 40), again);
      expect_same_output(standard, cut);
      // The fragmented run is compared with the unfragmented stream, not with the standard call,
      // which was made without an emitter and has no events to offer.
      EXPECT_EQ(qorv_testing::event_values(again), qorv_testing::event_values(recorder));
    }
  }
}

TEST(OpenAILMInvokerWire, StreamedBlocksCarryTheDeltasAndActivitiesInOrder) {
  // Picks the entry by position; the name assertion below turns a reordered list into a clear
  // failure instead of a puzzling mismatch of events.
  Conversation mcp = conversations()[10];
  ASSERT_EQ(mcp.name, "mcp");
  EventRecorder recorder;
  qorv_inference::schema::LMOutput out = streamed(mcp, {}, recorder);
  std::vector<std::string> types;
  std::string text;
  // Collects the event types in order and, separately, joins the string values of the `response`
  // events. Start, end and activity events add nothing to the text.
  for (const auto& e : *recorder.events) {
    types.push_back(e.type);
    if (e.type == "response" && e.value.is_string()) text += e.value.get<std::string>();
  }
  // Both activities must come before the text block opens, and the three deltas must sit between
  // one start and one end. A block that is reopened or left unclosed changes this list.
  EXPECT_EQ(types, (std::vector<std::string>{"activity", "activity", "response_start", "response",
                                             "response", "response", "response_end"}));
  EXPECT_EQ(
      (*recorder.events)[1].value,
      Json::parse(
          R"({"type":"mcp_call","server_name":"docs","tool_name":"search","args":{"q":"retry"}})"));
  // The deltas joined together must equal the final text, so a consumer that just appends them
  // ends up with the same answer as one that waits for the result.
  EXPECT_EQ(text, out.text());
  ASSERT_EQ(out.mcp_calls().size(), 1u);
}

TEST(OpenAILMInvokerWire, AToolLoopMakesTwoModelCallsWithTheToolResults) {
  // The reply contains both text and a function call. The loop therefore has to carry on because
  // of the call, even though there is already text that could pass for an answer.
  Json first = Json::parse(R"({"id":"resp_a","object":"response","status":"completed","output":[
    {"id":"msg_a","type":"message","role":"assistant","status":"completed","content":[{"type":"output_text","text":"Let me check.","annotations":[]}]},
    {"id":"fc_a","type":"function_call","status":"completed","call_id":"call_oslo","name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}],
    "usage":{"input_tokens":20,"output_tokens":10,"input_tokens_details":{"cached_tokens":0},"output_tokens_details":{"reasoning_tokens":0}}})");
  // Exchanges are in call order. The second expected body is the one sent after the tool has run,
  // so it fixes how the assistant's turn and the tool result are added to the conversation.
  ScriptedHttpServer server(
      {expect_request(request_fixture("tool_loop_1"), ScriptedResponse::json(200, first.dump())),
       expect_request(
           request_fixture("tool_loop_2"),
           ScriptedResponse::json(200, qorv_testing::read_fixture("openai/text.json")))});
  OpenAILMInvokerOptions options = base_options(server);
  options.tools = std::vector<qorv_inference::schema::LMTool>{weather_tool()};
  auto invoker = std::make_shared<OpenAILMInvoker>(std::move(options));
  InvokeOptions invoke_options;
  // Two is exactly enough: one model call that requests the tool and one that uses its result.
  invoke_options.max_calls = 2;
  qorv_inference::schema::LMOutput out = invoke(invoker, conversation(), std::move(invoke_options));
  server.verify();
  EXPECT_EQ(out.text(), "The weather in Oslo is 12 °C and cloudy.");
  ASSERT_TRUE(out.token_usage.has_value());
  // Usage is accumulated over the loop: the first reply reports 20 input tokens, which leaves 21
  // for the second. Reporting just the last call would fail here.
  EXPECT_EQ(out.token_usage->input_tokens, 41);
}

TEST(OpenAILMInvokerWire, RateLimitWithRetryAfterIsRetriedOnce) {
  // Neither exchange has a `check`, as the request body is not the subject here. `Retry-After: 0`
  // lets the retry follow without a real wait.
  ScriptedHttpServer server(
      {{.response = ScriptedResponse::json(
            429,
            R"({"error":{"message":"Rate limit reached","type":"requests","code":"rate_limit_exceeded"}})",
            {{"Retry-After", "0"}})},
       {.response = ScriptedResponse::json(200, qorv_testing::read_fixture("openai/text.json"))}});
  OpenAILMInvokerOptions options = base_options(server);
  // Two retries are allowed but one is enough. The count of exactly two received requests below
  // shows that the invoker stops at the first success and does not use up its budget.
  options.retry_config = Json{{"max_retries", 2}, {"timeout", 10.0}};
  auto invoker = std::make_shared<OpenAILMInvoker>(std::move(options));
  qorv_inference::schema::LMOutput out = invoke(invoker, conversation());
  EXPECT_EQ(out.text(), "The weather in Oslo is 12 °C and cloudy.");
  EXPECT_EQ(server.received().size(), 2u);
  server.verify();
}

// Turns the outcome into a string so that a test can compare it in one line. A foreign exception
// or a call that succeeds gives a readable text instead of a code, and the failed comparison then
// shows what happened. Anything not derived from `std::exception` passes through.
std::string error_code_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const qorv_inference::exceptions::BaseInvokerError& e) {
    return e.class_code();
  } catch (const std::exception& e) {
    return std::string("not an invoker error: ") + e.what();
  }
  return "no error";
}

TEST(OpenAILMInvokerWire, FailuresInsideAStreamAreRaisedAsTheirErrorClasses) {
  // Each scripted stream opens with this event, so the failure arrives after the response has
  // begun and cannot be recognised from the HTTP status.
  const std::string created =
      R"({"type":"response.created","sequence_number":0,"response":{"id":"r","status":"in_progress","output":[]}})";
  const std::string delta =
      R"({"type":"response.output_text.delta","sequence_number":1,"delta":"par"})";
  struct Case {
    const char* what;
    std::string sse;
    const char* code;
  };
  // The error code sits at the top level of an `error` event but under `response.error` in
  // `response.failed`, and both places must be read. In the last case there is no error at all:
  // the stream delivers "par" and ends without a terminal event, which has to count as a lost
  // connection, not as a short answer.
  const Case cases[] = {
      {"error event",
       qorv_testing::sse_of(
           {created,
            R"({"type":"error","sequence_number":1,"code":"rate_limit_exceeded","message":"Rate limit reached for requests","param":null})"},
           false),
       "QORV-INF-RATE-LIMIT"},
      {"response.failed",
       qorv_testing::sse_of(
           {created,
            R"({"type":"response.failed","sequence_number":1,"response":{"id":"r","status":"failed","error":{"code":"context_length_exceeded","message":"Too long"}}})"},
           false),
       "QORV-INF-CONTEXT-OVERFLOW"},
      {"stream cut before response.completed", qorv_testing::sse_of({created, delta}, false),
       "QORV-INF-API-CONNECTION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server and invoker for each case, so that one failure cannot affect the next. The
    // single scripted exchange leaves no reply for a second attempt.
    ScriptedHttpServer server({{.response = ScriptedResponse::sse(c.sse)}});
    auto invoker = std::make_shared<OpenAILMInvoker>(base_options(server));
    EventRecorder recorder;
    InvokeOptions options;
    // The emitter selects the streamed path; without it the invoker would request a plain JSON
    // reply and the event transcript would not fit.
    options.event_emitter = recorder.emitter();
    EXPECT_EQ(error_code_of([&] { invoke(invoker, conversation(), std::move(options)); }), c.code);
  }
}

TEST(OpenAILMInvokerWire, AFailedStandardResponseRaisesItsEmbeddedError) {
  // The HTTP status is 200, so success cannot be judged by it alone: the body's own `status` and
  // `error` decide. The code "429" is a string here and must still map to the rate-limit class.
  ScriptedHttpServer server(
      {{.response = ScriptedResponse::json(
            200,
            R"({"id":"r","status":"failed","error":{"code":"429","message":"slow"},"output":[]})")}});
  auto invoker = std::make_shared<OpenAILMInvoker>(base_options(server));
  EXPECT_EQ(error_code_of([&] { invoke(invoker, conversation()); }), "QORV-INF-RATE-LIMIT");
}

TEST(OpenAILMInvokerWire, AStallIsEndedByTheTimeOutAndTheConnectionClosed) {
  // The stall is longer than the 20 second limit of `run`, which in turn is far above the 0.3
  // second time-out. Whichever ends the call is therefore unambiguous.
  ScriptedHttpServer server({{.response = ScriptedResponse::stall(60s)}});
  OpenAILMInvokerOptions options = base_options(server);
  // With no retries there is a single attempt, so one time-out ends the call and one connection is
  // expected to close.
  options.retry_config = Json{{"max_retries", 0}, {"timeout", 0.3}};
  auto invoker = std::make_shared<OpenAILMInvoker>(std::move(options));
  // The client's time-out is the retry's: the attempt's deadline alone ends the call, as the
  // retry's own time-out, untranslated, and the socket is closed.
  EXPECT_THROW(invoke(invoker, conversation()), qorv_core::TimeoutError);
  // The server notices the closed socket some time after the exception has been thrown, so the
  // test waits for it instead of looking once.
  EXPECT_TRUE(server.wait_for_peer_closes(1, 20s));
}

TEST(OpenAILMInvokerWire, ATlsEndpointIsReachedThroughTheCallersTransport) {
  // The server's self-signed certificate doubles as the client's CA. The connection can therefore
  // succeed just through the transport configured here, which proves that the invoker uses it.
  const auto& cert = qorv_testing::TlsCertificate::self_signed();
  ScriptedHttpServer server(
      {{.response = ScriptedResponse::json(200, qorv_testing::read_fixture("openai/text.json"))},
       {.response = ScriptedResponse::json(200, qorv_testing::read_fixture("openai/text.json"))}},
      {.tls = true});
  // Declared before the HTTP client and shared by both calls and the release, because a persistent
  // connection belongs to the loop it was opened on. `run` would create a new loop for each call.
  boost::asio::io_context io;
  qorv_support::http::ClientOptions http_options;
  http_options.tls.ca_pem = cert.cert_pem;
  auto http = std::make_shared<qorv_support::http::Client>(std::move(http_options));
  {
    OpenAILMInvokerOptions options = base_options(server);
    qorv_inference::schema::ClientConfigOptions config;
    config.lifecycle = qorv_inference::schema::ClientLifecycle::PERSISTENT;
    // The pointer is shared, so the test keeps its own reference and can look at the client after
    // the invoker is gone.
    config.http_client = http;
    options.client_config = qorv_inference::schema::ClientConfig::create(std::move(config));
    auto invoker = std::make_shared<OpenAILMInvoker>(std::move(options));
    // In persistent mode the client exists as soon as the invoker is constructed; in ephemeral
    // mode the same accessor throws.
    ASSERT_NE(invoker->client(), nullptr);
    for (int i = 0; i < 2; ++i) {
      qorv_inference::schema::LMOutput out =
          qorv_testing::run_on(io, [&]() -> Task<qorv_inference::schema::LMOutput> {
            qorv_inference::schema::LMInput input = std::string("hi");
            qorv_inference::schema::LMOutput result = co_await invoker->invoke(std::move(input));
            co_return result;
          }());
      EXPECT_EQ(out.text(), "The weather in Oslo is 12 °C and cloudy.");
    }
    // Releasing is asynchronous and runs on the loop that served the calls. It must give up the
    // invoker's resources without closing a transport that was handed in from outside, as the next
    // check shows.
    qorv_testing::run_on(io, invoker->release_resources());
  }
  EXPECT_FALSE(http->is_closed());
  EXPECT_EQ(server.connections(), 1u);  // the caller's transport kept the connection
  // Drops the test's reference while `io` is still alive, so the transport does not outlast the
  // loop its connection was using.
  http.reset();
  server.verify();
}

TEST(OpenAILMInvokerWire, CountsInputTokensWithoutIncludeAndWithResolvedConnectorTokens) {
  // The counter makes every resolved token different: "tok-1" for the count and "tok-2" for the
  // call. A token cached from the first request would show up in the second.
  int token_calls = 0;
  std::vector<Json> kwargs_seen;
  // Both captured variables live in the test body and outlast the invoker's calls, which the
  // coroutine needs because it captures them by reference.
  qorv_inference::schema::AccessTokenFunction fetch =
      [&token_calls, &kwargs_seen](const Json& auth_kwargs) -> Task<std::string> {
    ++token_calls;
    kwargs_seen.push_back(auth_kwargs);
    co_return "tok-" + std::to_string(token_calls);
  };
  Exchange count;
  count.method = "POST";
  count.target = "/v1/responses/input_tokens";
  count.check = [](const ReceivedRequest& r) {
    Json body = Json::parse(r.body);
    EXPECT_FALSE(body.contains("include"));
    EXPECT_FALSE(body.contains("stream"));
    EXPECT_EQ(body["model"], "gpt-4.1");
    // Index 1 is the first connector: the code interpreter takes index 0, and native tools keep
    // the order in which they were given.
    EXPECT_EQ(body["tools"][1]["authorization"], "tok-1");
    EXPECT_EQ(body["tools"][1]["connector_id"], "connector_gmail");
  };
  count.response =
      ScriptedResponse::json(200, R"({"object":"response.input_tokens","input_tokens":42})");
  // The expected body is unused, as the check is replaced just below; the helper supplies the
  // method and the target.
  Exchange call = expect_request(
      nullptr, ScriptedResponse::json(200, qorv_testing::read_fixture("openai/text.json")));
  call.check = [](const ReceivedRequest& r) {
    Json body = Json::parse(r.body);
    EXPECT_EQ(body["tools"][1]["authorization"], "tok-2");
    EXPECT_EQ(body["tools"][2]["authorization"], "static-token");
    // The keyword arguments are meant for the token function. They must be taken out of the
    // hyperparameters before the rest is merged into the body.
    EXPECT_FALSE(body.contains("mcp_connector_auth_kwargs"));
    // This entry comes from the code interpreter. The count request is built from the same tools
    // but must leave it out.
    EXPECT_EQ(body["include"], Json::array({"code_interpreter_call.outputs"}));
  };
  ScriptedHttpServer server({count, call});
  OpenAILMInvokerOptions options = base_options(server);
  options.tools = std::vector<qorv_inference::schema::LMTool>{
      qorv_inference::schema::NativeTool::code_interpreter(),
      qorv_inference::schema::NativeTool::mcp_connector("connector_gmail", "mail", fetch),
      qorv_inference::schema::NativeTool::mcp_connector("connector_drive", "drive",
                                                        qorv_core::Secret("static-token"))};
  auto invoker = std::make_shared<OpenAILMInvoker>(std::move(options));
  std::int64_t tokens = run([&]() -> Task<std::int64_t> {
    qorv_inference::schema::LMInput input = std::string("hi");
    std::int64_t n = co_await invoker->count_input_tokens(std::move(input));
    co_return n;
  }());
  EXPECT_EQ(tokens, 42);
  InvokeOptions invoke_options;
  invoke_options.hyperparameters = Json{{"mcp_connector_auth_kwargs", {{"user", "u1"}}}};
  invoke(invoker, conversation(), std::move(invoke_options));
  server.verify();
  // The built configuration holds no token, so nothing secret can print from it.
  EXPECT_THAT(invoker->_builtin_config.dump(), ::testing::Not(HasSubstr("static-token")));
  EXPECT_EQ(token_calls, 2);
  // Counting has no hyperparameters; the call hands its own keyword arguments over.
  EXPECT_EQ(kwargs_seen, (std::vector<Json>{Json::object(), Json{{"user", "u1"}}}));
  InvokeOptions refused;
  // An array stands where a mapping is required. It must be refused before the token function
  // runs, which is why `token_calls` is still 2 at the end.
  refused.hyperparameters = Json{{"mcp_connector_auth_kwargs", Json::array({"u1"})}};
  // The invoker's error stands for the TypeError that names the value.
  std::string cause = "<no error>";
  try {
    invoke(invoker, conversation(), std::move(refused));
  } catch (const qorv_inference::exceptions::BaseInvokerError& e) {
    // The invoker wraps the original exception. Rethrowing the one it holds gives access to the
    // inner type and message; the initial "<no error>" remains if nothing was thrown.
    cause = qorv_testing::described_error_of([&] { std::rethrow_exception(e.error()); });
  }
  EXPECT_EQ(cause, "TypeError: mcp_connector_auth_kwargs must be a mapping, not list");
  EXPECT_EQ(token_calls, 2);
}

TEST(OpenAILMInvokerWire, OAuthConnectorRefreshesOverItsTokenEndpointAndReusesTheToken) {
  // The token endpoint speaks TLS, as the real one does; the model endpoint is another server.
  ScriptedHttpServer token_server({}, {.tls = true, .lifetime = std::chrono::seconds(30)});
  // Just one token reply is scripted, valid for 3600 seconds. A second refresh within the test
  // would find no matching exchange.
  token_server.add({.method = "POST",
                    .target = "/token",
                    .response = ScriptedResponse::json(
                        200, R"({"access_token":"ya29.fresh","expires_in":3600})")});
  // The credentials object has its own endpoint and CA settings, apart from those of the model
  // client, so the refresh can trust this certificate without changing how the model endpoint is
  // reached.
  auto credentials = std::make_shared<qorv_inference::schema::OAuthCredentials>(
      "client-1", "client-secret", "refresh-1",
      qorv_inference::schema::OAuthEndpoint{
          .token_url = token_server.url("/token"),
          .tls = {.ca_pem = qorv_testing::TlsCertificate::self_signed().cert_pem}});
  // Used for both model requests, so the second has to carry the same token even though no new one
  // was fetched.
  auto carries_token = [](const ReceivedRequest& r) {
    Json body = Json::parse(r.body);
    EXPECT_EQ(body["tools"][0]["authorization"], "ya29.fresh");
    EXPECT_EQ(body["tools"][0]["connector_id"], "connector_gmail");
  };
  const std::string answer = qorv_testing::read_fixture("openai/text.json");
  Exchange first = expect_request(nullptr, ScriptedResponse::json(200, answer));
  first.check = carries_token;
  Exchange second = expect_request(nullptr, ScriptedResponse::json(200, answer));
  second.check = carries_token;
  ScriptedHttpServer server({first, second});
  OpenAILMInvokerOptions options = base_options(server);
  options.tools = std::vector<qorv_inference::schema::LMTool>{
      qorv_inference::schema::NativeTool::mcp_connector("connector_gmail", "mail", credentials)};
  auto invoker = std::make_shared<OpenAILMInvoker>(std::move(options));
  // Each call runs on a new event loop, so the held token has to survive the end of the loop on
  // which it was fetched.
  invoke(invoker, conversation());
  invoke(invoker, conversation());
  server.verify();
  token_server.verify();
  EXPECT_EQ(token_server.received().size(), 1u);  // the second call reused the held token
  EXPECT_THAT(invoker->_builtin_config.dump(), ::testing::Not(HasSubstr("ya29.fresh")));
}

TEST(OpenAILMInvokerConstruction, ModelIdClientKwargsAndRefusals) {
  ScriptedHttpServer server({});
  OpenAILMInvokerOptions options;
  options.model_name = "gpt-4.1";
  options.api_key = qorv_core::Secret("sk-secret-value");
  // `api_key`, `timeout` and `max_retries` are managed by the invoker and lose against its own
  // values: 1 becomes 30.0 and 5 becomes 0. `organization` is not managed and passes through
  // unchanged.
  options.model_kwargs =
      Json{{"api_key", "sk-other"}, {"timeout", 1}, {"max_retries", 5}, {"organization", "org-1"}};
  auto invoker = std::make_shared<OpenAILMInvoker>(std::move(options));
  EXPECT_EQ(invoker->model_id(), "openai/gpt-4.1");
  const Json& kwargs = invoker->client_kwargs();
  EXPECT_EQ(kwargs["organization"], "org-1");
  EXPECT_EQ(kwargs["base_url"], "https://api.openai.com/v1");
  EXPECT_EQ(kwargs["timeout"], 30.0);
  EXPECT_EQ(kwargs["max_retries"], 0);
  // The identity tells keys apart without holding one.
  EXPECT_THAT(kwargs.dump(), ::testing::Not(HasSubstr("sk-")));
  EXPECT_THAT(kwargs["api_key"].get<std::string>(), ::testing::StartsWith("sha256:"));
  // No client configuration was given, so the invoker is in its default ephemeral mode and has no
  // client to hand out. `ADD_FAILURE` records the case where the accessor returns instead of
  // throwing.
  try {
    invoker->client();
    ADD_FAILURE();
  } catch (const qorv_core::RuntimeError& e) {
    EXPECT_STREQ(e.what(),
                 "client is not available in ephemeral mode; no client is retained between calls.");
  }

  // The OpenAI namespaces, each built once.
  EXPECT_NE(dynamic_cast<
                qorv_inference::lm_invoker::operations::batch_operations::OpenAIBatchOperations*>(
                &invoker->batch()),
            nullptr);
  // Comparing addresses shows that repeated access returns the same object, so references to it
  // stay usable between calls.
  EXPECT_EQ(&invoker->batch(), &invoker->batch());
  EXPECT_NE(
      dynamic_cast<qorv_inference::lm_invoker::operations::file_operations::OpenAIFileOperations*>(
          &invoker->file()),
      nullptr);
  EXPECT_NE(dynamic_cast<qorv_inference::lm_invoker::operations::data_store_operations::
                             OpenAIDataStoreOperations*>(&invoker->data_store()),
            nullptr);

  // A custom base URL becomes part of the model id, trailing slash included, so equal model names
  // on different endpoints stay distinct. Without a key the identity holds null, not a hash.
  OpenAILMInvokerOptions other;
  other.model_name = "local";
  other.base_url = "http://localhost:8000/v1/";
  auto local = std::make_shared<OpenAILMInvoker>(std::move(other));
  EXPECT_EQ(local->model_id(), "openai/http://localhost:8000/v1/:local");
  EXPECT_TRUE(local->client_kwargs()["api_key"].is_null());

  OpenAILMInvokerOptions injected;
  injected.model_name = "gpt-4.1";
  // A transport may not be slipped in through the keyword arguments. The constructor refuses it,
  // and the message names the type that does accept one.
  injected.model_kwargs = Json{{"http_client", "mine"}};
  try {
    OpenAILMInvoker refused(std::move(injected));
    ADD_FAILURE();
  } catch (const qorv_core::ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr("ClientConfig"));
  }

  OpenAILMInvokerOptions foreign;
  foreign.model_name = "gpt-4.1";
  // A store of another provider is refused at construction, before any request could carry its id.
  qorv_inference::schema::AttachmentStore store{.id = "s", .provider = "google"};
  foreign.data_stores = std::vector<qorv_inference::schema::AttachmentStore>{store};
  try {
    OpenAILMInvoker refused(std::move(foreign));
    ADD_FAILURE();
  } catch (const qorv_core::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "`OpenAILMInvoker` only supports data stores with provider type `openai`.");
  }
}

TEST(OpenAILMInvokerConstruction, BuiltConfigurationFollowsToolsSchemaAndThinking) {
  OpenAILMInvokerOptions options;
  options.model_name = "gpt-4.1";
  qorv_inference::schema::ThinkingConfig thinking;
  // Effort is given twice on purpose. The dedicated field wins over the keyword argument, so "low"
  // ends up as "high", while `summary` is kept.
  thinking.kwargs = Json{{"summary", "concise"}, {"effort", "low"}};
  thinking.effort = "high";
  options.thinking = thinking;
  // The function tool is listed second but is built first: functions go ahead of native tools,
  // which keep their relative order. With the image switch below, three tools given become four
  // built.
  options.tools = std::vector<qorv_inference::schema::LMTool>{
      std::string("web_search"), weather_tool(),
      qorv_inference::schema::NativeTool::mcp_server(
          "https://m.test", "m", std::vector<std::string>{},
          Json{{"require_approval", "always"}, {"type", "x"}})};
  options.image_generation = true;
  auto invoker = std::make_shared<OpenAILMInvoker>(std::move(options));
  const Json& config = invoker->_builtin_config;
  ASSERT_EQ(config["tools"].size(), 4u);
  EXPECT_EQ(config["tools"][0]["type"], "function");
  EXPECT_EQ(config["tools"][1], Json({{"type", "web_search"}}));
  // Compared as text because key order is the point. The extra keyword arguments come first and
  // the fixed fields are written over them, so `type` keeps its second place while "x" becomes
  // "mcp". The empty string list adds no field.
  EXPECT_EQ(
      config["tools"][2].dump(),
      R"({"require_approval":"always","type":"mcp","server_label":"m","server_url":"https://m.test"})");
  EXPECT_EQ(config["tools"][3], Json({{"type", "image_generation"}}));
  EXPECT_EQ(config["reasoning"].dump(), R"({"summary":"concise","effort":"high"})");
  // None of these tools asks for extra output, so the key is absent altogether rather than present
  // as an empty array.
  EXPECT_FALSE(config.contains("include"));
  invoker->set_tools(std::nullopt);
  EXPECT_EQ(invoker->_builtin_config["tools"].size(), 1u);  // the deprecated switch adds it again

  // The deprecated data stores: each call replaces the data-store tool, an empty list drops it.
  qorv_inference::schema::AttachmentStore a{.id = "vs_a", .provider = "openai"};
  qorv_inference::schema::AttachmentStore b{.id = "vs_b", .provider = "openai"};
  invoker->set_data_stores({a});
  invoker->set_data_stores({b});
  // Taken after both setters have run and used before the next one, as a setter may rebuild the
  // configuration and invalidate the reference. The last check reads the member again for that
  // reason.
  const Json& tools = invoker->_builtin_config["tools"];
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[1], Json::parse(R"({"type":"file_search","vector_store_ids":["vs_b"]})"));
  invoker->set_data_stores({});
  EXPECT_EQ(invoker->_builtin_config["tools"].size(), 1u);
}

TEST(AzureOpenAILMInvoker, SendsToTheDeploymentWithTheEnvironmentKey) {
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/openai/v1/responses",
        .check =
            [](const ReceivedRequest& r) {
              EXPECT_EQ(r.headers.get("Authorization"), "Bearer az-key");
              EXPECT_EQ(Json::parse(r.body)["model"], "my-deployment");
            },
        .response = ScriptedResponse::json(200, qorv_testing::read_fixture("openai/text.json"))}});
  // Affects the whole process and must be set before the invoker is constructed. It is removed
  // further down, before the case that needs it to be absent.
  setenv("AZURE_OPENAI_API_KEY", "az-key", 1);
  AzureOpenAILMInvokerOptions options;
  options.azure_endpoint = server.url("/openai/v1");
  options.azure_deployment = "my-deployment";
  options.api_key = qorv_core::Secret("");  // empty: the environment's key is used
  auto invoker = std::make_shared<AzureOpenAILMInvoker>(std::move(options));
  EXPECT_EQ(invoker->model_id(), "azure-openai/" + server.url("/openai/v1") + ":my-deployment");
  EXPECT_EQ(invoker->class_name(), "AzureOpenAILMInvoker");
  qorv_inference::schema::LMOutput out = invoke(invoker, conversation());
  EXPECT_EQ(out.text(), "The weather in Oslo is 12 °C and cloudy.");
  server.verify();

  AzureOpenAILMInvokerOptions bad;
  bad.azure_endpoint = "https://r.openai.azure.com/openai/v1/";
  bad.azure_deployment = "d";
  // The environment key is still set here, so the refusal cannot be the missing-key error, which
  // is a `ValueError` and would give a different string.
  EXPECT_EQ(error_code_of([&] { AzureOpenAILMInvoker refused(std::move(bad)); }),
            "QORV-INF-INVALID-ARGS");
  unsetenv("AZURE_OPENAI_API_KEY");
  AzureOpenAILMInvokerOptions keyless;
  // This endpoint is not a valid URL, yet the expected error concerns the key. That fixes the
  // order of the constructor's checks: the key first, the endpoint afterwards.
  keyless.azure_endpoint = "not checked first";
  keyless.azure_deployment = "d";
  try {
    AzureOpenAILMInvoker refused(std::move(keyless));
    ADD_FAILURE();
  } catch (const qorv_core::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "If `api_key` is not provided, the `AZURE_OPENAI_API_KEY` environment variable "
                 "must be set.");
  }
}

}  // namespace openai_lm_invoker_test
