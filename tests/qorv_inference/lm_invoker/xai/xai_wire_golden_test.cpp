// The bytes our client puts on the wire for each call kind, against the recorded ones that
// tests/tools/gen_xai_grpc_wire_golden.py decoded with the provider's published definitions (a wrong
// field number or type shows in the decoded text). With QORV_XAI_WIRE_OUT set, the test
// writes the bytes there for the script instead of comparing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_inference/lm_invoker/xai_lm_invoker.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/schema/attachment/uploaded_attachment.hpp"
#include "tests/qorv_inference/lm_invoker/xai/fake_xai_server.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace {

namespace qs = ::qorv_inference::schema;
using qorv_core::Json;
using qorv_inference::lm_invoker::InvokeOptions;
using qorv_inference::lm_invoker::XAILMInvoker;
using qorv_inference::lm_invoker::XAILMInvokerOptions;
using xai_testing::Servers;

// The loop variable is unsigned so that bytes from 0x80 up give a table index between 0 and 15.
// With a signed char, c >> 4 could be negative. Byte 0xC3 becomes "c3", high digit first.
std::string hex_of(const std::string& bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += DIGITS[c >> 4];
    out += DIGITS[c & 15];
  }
  return out;
}

// Points the invoker at the local plain-text port of the shared test server. The fixed key and
// host keep the options the same from run to run, apart from the port number.
XAILMInvokerOptions wire_options(std::string model) {
  XAILMInvokerOptions o;
  o.model_name = std::move(model);
  o.api_key = qorv_core::Secret("xai-wire-key");
  o.model_kwargs = Json{{"api_host", "127.0.0.1:" + std::to_string(Servers::get().plain_port)},
                        {"use_insecure_channel", true}};
  return o;
}

// Every call kind once, with the request fields the invoker sets.
Json record_calls() {
  auto& state = Servers::get().state;
  // The server state is shared through Servers::get(), so leftovers from an earlier user are
  // cleared first. Otherwise they could shift the numbering of the recorded calls.
  state.reset();
  {
    // Held only while the canned answers are swapped in, and released at the end of the block,
    // before the invoker runs. Each later change to the state follows the same pattern.
    std::lock_guard lock(state.mutex);
    state.response = xai_testing::response_fixture("text");
    state.chunks = xai_testing::chunks_fixture("text");
  }
  auto o = wire_options("grok-4");
  // Mixes the accepted ways to name a tool: a function tool, two JSON objects that share a type
  // but differ in search_type, and a bare string.
  o.tools = std::vector<qs::LMTool>{
      qorv_core::Tool::from_function(
          "get_weather", "Weather of a city.",
          Json::parse(R"({"type":"object","properties":{"city":{"type":"string"}}})"),
          [](const Json&) { return Json("12C"); }),
      Json{{"type", "web_search"}, {"allowed_domains", Json::array({"example.com"})}},
      Json{{"type", "web_search"},
           {"search_type", "x_search"},
           {"allowed_x_handles", Json::array({"xai"})}},
      std::string("code_interpreter")};
  o.thinking = Json{{"effort", "low"}};
  auto tools = std::make_shared<XAILMInvoker>(o);
  auto image =
      std::make_shared<const qs::attachment::Attachment>(qs::attachment::Attachment::from_data_url(
          "data:image/png;base64," + xai_testing::PNG_BASE64));
  auto stored = std::make_shared<const qs::attachment::UploadedAttachment>("file-7", "xai");
  qs::ToolCall call;
  call.id = "call_1";
  call.name = "get_weather";
  call.args = Json{{"city", "Oslo"}};
  qs::Thinking thought;
  thought.thinking = "Look it up.";
  // One conversation that covers the system, user and assistant roles, text, an inline image, an
  // already uploaded file, a thought, a tool call and its result. The result carries "call_1", the
  // id of the call before it.
  std::vector<qs::Message> messages = {
      qs::Message::system(std::string("Be brief.")),
      qs::Message::user({std::string("Weather?"), image, stored}),
      qs::Message::assistant({thought, call}),
      qs::Message::user(qs::ToolResult{"call_1", "12C"}),
  };
  InvokeOptions hyper;
  // Temperature is 0.0 on purpose worth keeping: a zero that is set explicitly is a different
  // request from one with no temperature.
  hyper.hyperparameters = Json{{"temperature", 0.0}, {"max_tokens", 64}, {"tool_choice", "auto"}};
  (void)qorv_testing::run_loop(tools->invoke(messages, std::move(hyper)));

  auto schema_options = wire_options("grok-4");
  schema_options.response_schema =
      Json::parse(R"({"type":"object","properties":{"answer":{"type":"string"}}})");
  auto structured = std::make_shared<XAILMInvoker>(schema_options);
  {
    std::lock_guard lock(state.mutex);
    // The structured call gets an answer that fits its schema, an object with a string "answer".
    // The text fixture is put back afterwards for the calls that follow.
    state.response.mutable_outputs(0)->mutable_message()->set_content(R"({"answer": "x"})");
  }
  (void)qorv_testing::run_loop(structured->invoke(std::string("Answer in JSON.")));

  {
    std::lock_guard lock(state.mutex);
    state.response = xai_testing::response_fixture("text");
  }
  auto plain = std::make_shared<XAILMInvoker>(wire_options("grok-4"));
  qorv_testing::EventRecorder recorder;
  InvokeOptions streamed;
  // Passing an emitter is the only difference in the options of this call; no other invoke here
  // has one.
  streamed.event_emitter = recorder.emitter();
  (void)qorv_testing::run_loop(plain->invoke(std::string("Hi"), std::move(streamed)));
  (void)qorv_testing::run_loop(plain->get_context_window());

  auto images = std::make_shared<XAILMInvoker>(wire_options("grok-imagine-image"));
  (void)qorv_testing::run_loop(images->invoke(std::string("A red fox")));

  auto file = std::make_shared<const qs::attachment::Attachment>(
      std::string("%PDF-1.4 wire"), std::string("wire.pdf"), std::string("application/pdf"),
      std::string("pdf"));
  // The upload result is kept because retrieve and download below use its id, and delete_ takes
  // the whole object. Delete must stay last among them.
  auto uploaded = qorv_testing::run_loop(plain->file().upload(file));
  {
    std::lock_guard lock(state.mutex);
    // Adds file-x0 and file-x1 to the server's list after the upload and before list() runs.
    for (int i = 0; i < 2; ++i) state.files.push_back({"file-x" + std::to_string(i), "x", "x"});
  }
  (void)qorv_testing::run_loop(plain->file().list());
  (void)qorv_testing::run_loop(plain->file().retrieve(uploaded->id));
  (void)qorv_testing::run_loop(plain->file().download(uploaded->id));
  qorv_testing::run_loop(plain->file().delete_(uploaded));

  // Numbered per kind in call order: "chat.GetCompletion.1", ...
  Json out = Json::object();
  std::map<std::string, int> seen;
  std::lock_guard lock(state.mutex);
  for (const auto& [kind, bytes] : state.wire) {
    // A missing count starts at 0 and is raised before use, so the first call of a kind gets ".1"
    // and the second ".2". Adding or reordering calls of one kind above therefore changes the keys
    // that the golden file must hold.
    out[kind + "." + std::to_string(++seen[kind])] = hex_of(bytes);
  }
  return out;
}

TEST(XAIWireGoldenTest, EachCallKindPutsTheRecordedBytesOnTheWire) {
  // Without a running server there is nothing to record, so the test stops here.
  ASSERT_NE(Servers::get().plain, nullptr);
  Json recorded;
  try {
    // The exception is caught to put its debug info in the failure message. FAIL also returns, so
    // nothing is written or compared after a failed recording.
    recorded = record_calls();
  } catch (const qorv_core::BaseError& e) {
    FAIL() << e.what() << " " << Json(e.debug_info()).dump();
  }
  if (const char* out = std::getenv("QORV_XAI_WIRE_OUT")) {
    // The file is a temporary, so it is closed at the end of this statement. The skip then leaves
    // the test before the golden file is read.
    std::ofstream(out) << recorded.dump(2) << "\n";
    GTEST_SKIP() << "wrote " << out;
  }
  const Json golden = Json::parse(xai_testing::read_fixture("wire/requests.json"));
  // Compares the whole object, so a missing or additional call fails just as a changed byte does.
  EXPECT_EQ(recorded, golden);
}

}  // namespace
