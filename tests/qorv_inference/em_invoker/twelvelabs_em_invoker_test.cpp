// The TwelveLabs embedding invoker over the provider's REST API: one multipart embed request
// per content, the embed-v2 call for texts with images, and the video embedding tasks waited
// for on the poller.
#include "qorv_inference/em_invoker/twelvelabs_em_invoker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <mutex>

#include "qorv_clients/twelvelabs/twelvelabs_client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/timeout.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"
#include "qorv_inference/schema/attachment/url_attachment.hpp"
#include "tests/qorv_clients/anthropic/wire_reader.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/scoped_env.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace twelvelabs_em_invoker_test {

using namespace std::chrono_literals;
using anthropic_wire_reader::multipart_parts;
using anthropic_wire_reader::Part;
using anthropic_wire_reader::split_target;
using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::em_invoker::TwelveLabsEMInvoker;
using qorv_inference::schema::AttachmentPtr;
using qorv_inference::schema::EMContent;
using qorv_inference::schema::EMContentPart;
using qorv_inference::schema::Vector;
using qorv_inference::schema::attachment::Attachment;
using qorv_inference::schema::attachment::URLAttachment;
using qorv_testing::fixture_body;
using qorv_testing::fixture_json;
using qorv_testing::read_fixture;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
namespace exceptions = qorv_inference::exceptions;
namespace tl = qorv_inference::em_invoker::schema::twelvelabs;

// Checks TwelveLabsEMInvoker on the wire: scripted servers compare each request and answer from
// fixtures, and the tests compare the resulting vectors or translated errors. Single contents
// become multipart posts, texts mixed with images one JSON post, and a video a task that is
// created, polled and then retrieved. Polling goes through the invoker's replaceable poll_sleep,
// so it has to be set before invoke. The last part compares recorded requests with a golden file.
// TASK_PATH holds the task id "tsk/42 a" percent-encoded; its slash must be escaped, or it would
// split the path into one more segment.
constexpr const char* TASK_PATH = "/v1.3/embed/tasks/tsk%2F42%20a";

// The base URL carries the "/v1.3" prefix, which is why the targets expected below start with it.
// The key is the one expect_key_only looks for.
TwelveLabsEMInvoker::Options options_for(const ScriptedHttpServer& server,
                                         std::string model = "marengo3.0") {
  TwelveLabsEMInvoker::Options options;
  options.model_name = std::move(model);
  options.api_key = qorv_core::Secret("tl-key");
  options.model_kwargs = Json{{"base_url", server.url("/v1.3")}};
  return options;
}

// Reads one whole file per answer and sends it with status 200; error answers are built from
// errors.json in the test that needs them.
ScriptedResponse answer(const std::string& name) {
  return ScriptedResponse::json(200, read_fixture("twelvelabs/" + name + ".json"));
}

// The boundary that separates the parts is found in the Content-Type header, so the body cannot be
// split without it.
std::vector<Part> parts_of(const ReceivedRequest& r) {
  return multipart_parts(std::string(r.headers.get("Content-Type").value_or("")), r.body);
}

Part field(std::string name, std::string value) {
  return {.name = std::move(name), .data = std::move(value)};
}
// The form field's name doubles as the file name, and the type is the generic binary one whatever
// the attachment's own MIME type is.
Part file(std::string name, std::string bytes) {
  return {.name = name,
          .filename = name,
          .content_type = "application/octet-stream",
          .data = std::move(bytes)};
}

// The key travels in x-api-key alone; a client that also sent an Authorization header would fail
// here. Its signature lets it serve directly as an exchange's check.
void expect_key_only(const ReceivedRequest& r) {
  EXPECT_EQ(r.headers.get("x-api-key").value_or(""), "tl-key");
  EXPECT_FALSE(r.headers.get("Authorization").has_value());
}

// The name "f" and the extension "bin" are fixed on purpose of contrast with file(): the expected
// parts carry the field's name, so a request that took the attachment's name would not match.
AttachmentPtr inline_attachment(std::string bytes, std::string mime) {
  return std::make_shared<const Attachment>(std::move(bytes), "f", std::move(mime), "bin");
}
AttachmentPtr url_attachment(std::string url, std::string mime) {
  return std::make_shared<const URLAttachment>(Json{{"url", std::move(url)}, {"mime_type", mime}});
}

// The pauses the wait asked for, answered at once.
struct PauseLog {
  // Shared, so the log lives on in the sleep function after the PauseLog itself is gone; one test
  // keeps nothing but the function from a temporary.
  std::shared_ptr<std::vector<TwelveLabsEMInvoker::Clock::duration>> pauses =
      std::make_shared<std::vector<TwelveLabsEMInvoker::Clock::duration>>();
  std::function<Task<void>(TwelveLabsEMInvoker::Clock::duration)> sleep() const {
    auto log = pauses;
    // The captured pointer lives in the closure, not in the coroutine frame, so the function has
    // to stay in place while a sleep is running; storing it in poll_sleep does that.
    return [log](TwelveLabsEMInvoker::Clock::duration d) -> Task<void> {
      log->push_back(d);
      co_return;
    };
  }
};

// What an invoker error says, and the error it was translated from (copied: the errors
// themselves live in their exception_ptr).
struct ErrorText {
  std::string class_name;
  std::string message;
  // Stays empty when the cause is a standard exception that has no class_name().
  std::string cause_class;
  std::string cause;
};
// Flattens an exception_ptr into copied strings. A null error gives four empty strings without a
// failure of its own, so callers have to compare a field to notice an unexpected success.
ErrorText invoker_error(const std::exception_ptr& error) {
  ErrorText out;
  const auto* e = exceptions::as_invoker_error(error);
  if (e == nullptr) {
    // An error of another kind fails the test with its own text, which says more than the empty
    // fields the caller would then compare.
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& other) {
      ADD_FAILURE() << "not an invoker error: " << other.what();
    }
    return out;
  }
  out.class_name = e->class_name();
  out.message = e->message();
  try {
    // The library's own exceptions are caught first because they can name their class; the
    // std::exception handler has just the text to offer.
    if (e->error()) std::rethrow_exception(e->error());
  } catch (const qorv_core::Exception& cause) {
    out.cause_class = cause.class_name();
    out.cause = cause.what();
  } catch (const std::exception& cause) {
    out.cause = cause.what();
  }
  return out;
}

TEST(TwelveLabsVocabulary, ComposedNamesMeetTheirConstants) {
  // The invoker's input keys follow a pattern of media type plus suffix, as in "video" + "_url".
  // The constant has to stay equal to the composed name, or a lookup by one would miss the other.
  EXPECT_EQ("video" + std::string(tl::InputType::URL_SUFFIX), tl::InputType::VIDEO_URL);
  EXPECT_EQ(tl::Key::MULTI_INPUT, tl::InputType::MULTI_INPUT);
  // Compared as a whole array, so adding, dropping or reordering a key shows up here.
  EXPECT_EQ(
      qorv_inference::em_invoker::VIDEO_EMBEDDING_PARAMS,
      (std::array<std::string_view, 4>{"video_embed_create_params", "video_embed_retrieve_params",
                                       "video_embedding_options", "wait_for_done_params"}));
}

TEST(TwelveLabsEMInvokerConstruction, KeyClientArgumentsAndMixedModels) {
  {
    // Set to an empty value, which must count as no key at all.
    qorv_testing::ScopedEnv env("TWELVELABS_API_KEY", "");
    TwelveLabsEMInvoker::Options options;
    options.model_name = "marengo3.0";
    try {
      TwelveLabsEMInvoker invoker(std::move(options));
      // FAIL returns from the test function, so the later blocks do not run if the constructor
      // accepts a missing key.
      FAIL();
    } catch (const qorv_core::ValueError& e) {
      EXPECT_STREQ(e.what(),
                   "If `api_key` is not provided, the `TWELVELABS_API_KEY` environment variable "
                   "must be set.");
    }
  }
  // One answer for the whole test: the block with the fallback key is the one that sends a
  // request, while the others stop at construction.
  ScriptedHttpServer server({{.response = answer("embed_text")}});
  {
    // An empty key falls back on the variable, which then reaches the wire.
    qorv_testing::ScopedEnv env("TWELVELABS_API_KEY", "tl-key");
    auto options = options_for(server);
    options.api_key = qorv_core::Secret("");
    // A time-out is given twice, 5 here and 60 in the retry settings. The retry settings win, so
    // client_kwargs ends with 60.0.
    options.model_kwargs->update(Json{{"timeout", 5}});
    options.retry_config = qorv_inference::invoker_core::RetryConfigArg(Json{{"timeout", 60}});
    TwelveLabsEMInvoker invoker(std::move(options));
    EXPECT_EQ(invoker.client_kwargs, (Json{{"base_url", server.url("/v1.3")}, {"timeout", 60.0}}));
    EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(EMContent("a"))), (Vector{0.5, -1.25}));
    expect_key_only(server.received().at(0));
  }
  {
    // Kept, but not honoured: this invoker keeps no client of its own.
    qorv_core::LogCapture logs;
    auto options = options_for(server);
    options.client_config = qorv_inference::invoker_core::ClientConfigArg(Json::object());
    TwelveLabsEMInvoker invoker(std::move(options));
    EXPECT_EQ(logs.texts("TwelveLabsEMInvoker", qorv_core::LogLevel::WARNING),
              (std::vector<std::string>{"client_config is not supported by "
                                        "'TwelveLabsEMInvoker'. Ignoring client_config."}));
  }
  // The key already goes to the client from its own option, so a second one among the keyword
  // arguments is a duplicate and raises TypeError, just as an unknown argument does below.
  auto repeated = options_for(server);
  repeated.model_kwargs->update(Json{{"api_key", "other"}});
  EXPECT_THROW(TwelveLabsEMInvoker{repeated}, qorv_core::TypeError);
  auto unknown = options_for(server);
  unknown.model_kwargs->update(Json{{"environment", "x"}});
  EXPECT_THROW(TwelveLabsEMInvoker{unknown}, qorv_core::TypeError);

  // The model name is matched exactly, case included: "marengo3.0" may mix modalities while
  // "Marengo3.0" may not.
  for (const auto& [model, mixed] : std::vector<std::pair<std::string, bool>>{
           {"marengo3.0", true}, {"Marengo3.0", false}, {"Marengo-retrieval-2.7", false}}) {
    TwelveLabsEMInvoker invoker(options_for(server, model));
    EXPECT_EQ(invoker._mix_modalities, mixed) << model;
  }
}

TEST(TwelveLabsEMInvokerParsing, ContentsToRequestFieldsAndMultiInput) {
  // No exchange is scripted because the parsers are called directly; the server just supplies a
  // base URL for the options.
  ScriptedHttpServer server({});
  TwelveLabsEMInvoker invoker(options_for(server));
  // The value and the two keys are worked out together: input_key says which form field to send,
  // output_key where the answer holds the vector.
  EXPECT_EQ(invoker._parse_text("hello"),
            (Json{{"input_key", "text"}, {"value", "hello"}, {"output_key", "text_embedding"}}));
  EXPECT_EQ(invoker._parse_url_attachment(url_attachment("https://example.com/v.mp4", "video/mp4")),
            (Json{{"input_key", "video_url"},
                  {"value", "https://example.com/v.mp4"},
                  {"output_key", "video_embedding"}}));
  // The key comes from the part of the MIME type before the slash: "audio/mpeg" gives audio_file
  // and audio_embedding. An inline attachment takes the "_file" form, a URL the "_url" form.
  const Json file = invoker._parse_attachment(inline_attachment("ID3", "audio/mpeg"));
  EXPECT_EQ(file["input_key"], "audio_file");
  EXPECT_EQ(file["output_key"], "audio_embedding");
  // The bytes stay raw in a JSON binary value, so they can go into the multipart body unchanged.
  EXPECT_EQ(file["value"], Json::binary({'I', 'D', '3'}));
  // The MIME type must split at the slash into exactly two pieces. "image" gives one and
  // "image/png/x" gives three, and each count has its own message.
  for (const auto& [mime, message] : std::vector<std::pair<std::string, std::string>>{
           {"image", "not enough values to unpack (expected 2, got 1)"},
           {"image/png/x", "too many values to unpack (expected 2)"}}) {
    try {
      invoker._parse_attachment(inline_attachment("\x01", mime));
      ADD_FAILURE() << mime;
    } catch (const qorv_core::ValueError& e) {
      EXPECT_EQ(e.what(), message) << mime;
    }
  }

  const AttachmentPtr a = url_attachment("https://example.com/a.png", "image/png");
  const AttachmentPtr b = url_attachment("https://example.com/b.png", "image/png");
  struct Case {
    std::vector<EMContentPart> tuple;
    Json expected;
  };
  // input_text appears only when the tuple holds a text, so a pair of images has none. The media
  // keep their order in the tuple.
  const std::vector<Case> cases = {
      {{a, b},
       Json{{"media_sources",
             Json::array({Json{{"media_type", "image"}, {"url", "https://example.com/a.png"}},
                          Json{{"media_type", "image"}, {"url", "https://example.com/b.png"}}})}}},
      // An empty text is a text.
      {{std::string(""), a},
       Json{{"input_text", ""},
            {"media_sources",
             Json::array({Json{{"media_type", "image"}, {"url", "https://example.com/a.png"}}})}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invoker._parse_multimodal_input(c.tuple), c.expected) << c.expected.dump();
  }
}

TEST(TwelveLabsEMInvokerWire, EachInputKindIsOneMultipartEmbedRequest) {
  struct Case {
    std::string name;
    EMContent content;
    Json hyperparameters;
    std::vector<Part> parts;
    std::string fixture;
    Vector expected;
  };
  // The length is given because the literal holds a zero byte: built from the pointer alone, the
  // string would stop after "PNG". One byte, three letters and two more bytes make 6.
  const std::string png("\x89PNG\x00\x01", 6);
  const std::string mp3("ID3\x00\x7f", 5);
  // The parts are compared as a list, so their order counts: the model name, then the input, then
  // the remaining hyperparameters. Numbers are sent as text, so 2.5 arrives as "2.5".
  const std::vector<Case> cases = {
      {"text",
       EMContent("hello"),
       // The video keys never reach the embed call; the others travel on as fields.
       Json{{"video_embed_create_params", Json{{"video_clip_length", 6}}},
            {"text_truncate", "end"}},
       {field("model_name", "marengo3.0"), field("text", "hello"), field("text_truncate", "end")},
       "embed_text",
       {0.5, -1.25}},
      {"image file",
       EMContent(inline_attachment(png, "image/png")),
       Json::object(),
       {field("model_name", "marengo3.0"), file("image_file", png)},
       "embed_image",
       {0.25, 2.0}},
      {"image url",
       EMContent(url_attachment("https://example.com/a.png", "image/png")),
       Json::object(),
       {field("model_name", "marengo3.0"), field("image_url", "https://example.com/a.png")},
       "embed_image",
       {0.25, 2.0}},
      {"audio file",
       EMContent(inline_attachment(mp3, "audio/mpeg")),
       Json{{"audio_start_offset_sec", 2.5}},
       {field("model_name", "marengo3.0"), file("audio_file", mp3),
        field("audio_start_offset_sec", "2.5")},
       "embed_audio",
       // Only the first segment is read.
       {-3.0, 0.125}},
      {"audio url",
       EMContent(url_attachment("https://example.com/a.mp3?sig=1", "audio/mpeg")),
       Json::object(),
       {field("model_name", "marengo3.0"), field("audio_url", "https://example.com/a.mp3?sig=1")},
       "embed_audio",
       {-3.0, 0.125}},
  };
  // Each case has a server of its own with a single exchange, so a second request cannot borrow
  // the answer of another case.
  for (const auto& c : cases) {
    ScriptedHttpServer server({{.method = "POST",
                                .target = "/v1.3/embed",
                                .check =
                                    [&c](const ReceivedRequest& r) {
                                      expect_key_only(r);
                                      EXPECT_EQ(parts_of(r), c.parts) << c.name;
                                    },
                                .response = answer(c.fixture)}});
    TwelveLabsEMInvoker invoker(options_for(server, "marengo3.0"));
    EXPECT_EQ(
        qorv_testing::run_loop(invoker.invoke(c.content, std::optional<Json>(c.hyperparameters))),
        c.expected)
        << c.name;
    server.verify();
  }
}

TEST(TwelveLabsEMInvokerWire, ContentsGoTogetherAndComeBackInInputOrder) {
  // Picks the answer by the text in the request, because requests sent together may arrive in any
  // order. "gamma" is answered from embed_gamma, whose vector is {3.0} whichever slot serves it.
  auto by_text = [](const ReceivedRequest& r) {
    for (const auto& p : parts_of(r)) {
      if (p.name == "text") return answer("embed_" + p.data);
    }
    return ScriptedResponse::text(400, "no text");
  };
  ScriptedHttpServer server({{.respond = by_text}, {.respond = by_text}, {.respond = by_text}});
  TwelveLabsEMInvoker invoker(options_for(server));
  // The input is deliberately not in the order of the vectors' values, so sorting by content or by
  // arrival could not produce the expected 3, 1, 2.
  std::vector<EMContent> input = {"gamma", "alpha", "beta"};
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(std::move(input))),
            (std::vector<Vector>{{3.0}, {1.0}, {2.0}}));
  // The script is used up by now, so an empty list has to be answered without a request.
  std::vector<EMContent> none;
  EXPECT_TRUE(qorv_testing::run_loop(invoker.invoke(std::move(none))).empty());
  server.verify();
}

// A 200 without a vector has to end in an error on both endpoints. Where the answer carries a
// message, that message becomes the cause; otherwise the cause names the call and, for the plain
// endpoint, the key that had no segment.
TEST(TwelveLabsEMInvokerWire, AnAnswerWithoutAVectorIsNeverASuccess) {
  struct Case {
    std::string fixture;
    EMContent content;
    std::string message;
  };
  const AttachmentPtr png = inline_attachment("\x01\x02\x03", "image/png");
  const std::vector<Case> cases = {
      {"embed_no_segment", EMContent("a"), "The text could not be embedded."},
      {"embed_no_segment_no_message", EMContent("a"),
       "embed.create returned no embedding segment under 'text_embedding'."},
      {"embed_missing_result", EMContent("a"),
       "embed.create returned no embedding segment under 'text_embedding'."},
      {"mixed_empty", EMContent(std::vector<EMContentPart>{std::string("a"), png}),
       "No media could be read."},
      {"mixed_empty_no_message", EMContent(std::vector<EMContentPart>{std::string("a"), png}),
       "embed.v_2.create returned no embedding."},
  };
  for (const auto& c : cases) {
    ScriptedHttpServer server({{.response = answer(c.fixture)}});
    TwelveLabsEMInvoker invoker(options_for(server));
    // A null error would leave the class name empty and fail the comparison below, so a call that
    // wrongly succeeds is caught too.
    const ErrorText e = invoker_error(qorv_testing::run_loop_error(invoker.invoke(c.content)));
    EXPECT_EQ(e.class_name, "InvokerRuntimeError") << c.fixture;
    // The provider's own words, or the invalid-response error of an answer without them.
    EXPECT_EQ(e.cause_class, c.message.starts_with("embed.") ? "ApiError" : "RuntimeError")
        << c.fixture;
    EXPECT_EQ(e.cause, c.message) << c.fixture;
  }
}

TEST(TwelveLabsEMInvokerWire, TextsWithImagesAreOneEmbedV2Request) {
  ScriptedHttpServer server({{.method = "POST",
                              .target = "/v1.3/embed-v2",
                              .check =
                                  [](const ReceivedRequest& r) {
                                    expect_key_only(r);
                                    // The body is JSON here, not a form, and is compared as
                                    // serialized text, so key order counts as well as the values.
                                    EXPECT_EQ(r.body,
                                              fixture_json("twelvelabs/mixed.request.json").dump());
                                  },
                              .response = answer("mixed")}});
  TwelveLabsEMInvoker invoker(options_for(server));
  // Texts and images alternate, and one image is inline while the other is a URL, so a single
  // request covers both ways of naming an image.
  EMContent tuple = std::vector<EMContentPart>{
      std::string("a cat"), inline_attachment("\x01\x02\x03", "image/png"), std::string("on a mat"),
      url_attachment("https://example.com/a.png", "image/png")};
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(tuple, Json{{"embedding_uncertainty", false}})),
            (Vector{1.5, -2.5}));
  server.verify();
}

TEST(TwelveLabsEMInvokerWire, TuplesOfTextsAreOneTextAndOtherMediaAreRefused) {
  ScriptedHttpServer server(
      {{.check = [](const ReceivedRequest& r) { EXPECT_EQ(parts_of(r)[1], field("text", "a\nb")); },
        .response = answer("embed_text")}});
  TwelveLabsEMInvoker invoker(options_for(server));
  // The capture has to exist before the call, since it collects what is logged while it is alive.
  qorv_core::LogCapture logs;
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(
                EMContent(std::vector<EMContentPart>{std::string("a"), std::string("b")}))),
            (Vector{0.5, -1.25}));
  EXPECT_EQ(
      logs.texts("TwelveLabsEMInvoker", qorv_core::LogLevel::WARNING),
      (std::vector<std::string>{"Tuple of text content provided, embedding as single modality."}));
  server.verify();

  // Audio cannot go into a mixed request, and that is found before anything is sent: the count at
  // the end still shows the one request of the first call.
  const ErrorText e = invoker_error(qorv_testing::run_loop_error(invoker.invoke(EMContent(
      std::vector<EMContentPart>{std::string("a"), inline_attachment("ID3", "audio/mpeg")}))));
  EXPECT_EQ(e.cause_class, "ValueError");
  EXPECT_EQ(e.cause,
            "Unsupported attachment type in mix modality input: audio/mpeg. Only text and image "
            "are supported.");
  EXPECT_EQ(server.received().size(), 1u);
}

// A video can give several vectors, and the "sum" fuser turns them into one. Passing false leaves
// the fuser out, for the test of what happens without it.
TwelveLabsEMInvoker video_invoker(const ScriptedHttpServer& server, bool fuser = true) {
  auto options = options_for(server);
  if (fuser) options.vector_fuser = qorv_inference::em_invoker::VectorFuserArg(std::string("sum"));
  return TwelveLabsEMInvoker(std::move(options));
}

TEST(TwelveLabsEMInvokerWire, RepeatedKeywordsAreRefusedBeforeAnyRequest) {
  ScriptedHttpServer server({});
  // A fuser would split the tuples: the video takes one, the mixed request none.
  TwelveLabsEMInvoker plain(options_for(server));
  TwelveLabsEMInvoker fused = video_invoker(server);
  const AttachmentPtr video = url_attachment("https://example.com/v.mp4", "video/mp4");
  const AttachmentPtr png = inline_attachment("\x01", "image/png");
  struct Case {
    EMContent content;
    Json hyperparameters;
    std::string keyword;
  };
  // Each keyword here is one the invoker fills in itself, so a caller's value would collide with
  // it. The last two cases sit inside the creation arguments of a video task, which are checked in
  // the same way.
  const std::vector<Case> cases = {
      {EMContent("a"), Json{{"model_name", "x"}}, "'model_name'"},
      {EMContent("a"), Json{{"text", "x"}}, "'text'"},
      {EMContent(std::vector<EMContentPart>{std::string("a"), png}), Json{{"model", "x"}},
       "'model'"},
      {EMContent(std::vector<EMContentPart>{std::string("a"), png}),
       Json{{"multi_input", Json::object()}}, "'multi_input'"},
      {EMContent(video), Json{{"video_embed_create_params", Json{{"video_embedding_scope", "x"}}}},
       "'video_embedding_scope'"},
      {EMContent(video), Json{{"video_embed_create_params", Json{{"model_name", "x"}}}},
       "'model_name'"},
  };
  for (const auto& c : cases) {
    // A single attachment in this table is the video, which needs the fuser; texts and tuples go
    // to the plain invoker.
    TwelveLabsEMInvoker& invoker = std::holds_alternative<AttachmentPtr>(c.content) ? fused : plain;
    const auto& e = invoker_error(qorv_testing::run_loop_error(
        invoker.invoke(c.content, std::optional<Json>(c.hyperparameters))));
    EXPECT_EQ(e.cause_class, "TypeError") << e.cause;
    // The message is searched for the quoted keyword, so 'model' cannot pass for 'model_name'.
    EXPECT_NE(e.cause.find("got multiple values for keyword argument " + c.keyword),
              std::string::npos)
        << e.cause;
  }
  // One server spans all the cases, so this one check shows that none of them got as far as a
  // request.
  EXPECT_TRUE(server.received().empty());
}

TEST(TwelveLabsEMInvokerWire, ErrorsAreTranslatedByStatus) {
  struct Case {
    int status;
    std::string body;
    std::string error_class;
  };
  // The class follows the HTTP status: 400 is a fault in the arguments, 401 in the key, 429 is the
  // rate limit and 500 the provider's own failure.
  const std::vector<Case> cases = {
      {400, "bad_request", "ProviderInvalidArgsError"},
      {401, "bad_key", "ProviderAuthError"},
      {429, "rate_limit", "ProviderRateLimitError"},
      {500, "server", "ProviderInternalError"},
  };
  for (const auto& c : cases) {
    ScriptedHttpServer server({{.response = ScriptedResponse::json(
                                    c.status, fixture_body("twelvelabs/errors.json", c.body))}});
    TwelveLabsEMInvoker invoker(options_for(server));
    const ErrorText e = invoker_error(qorv_testing::run_loop_error(invoker.invoke(EMContent("a"))));
    EXPECT_EQ(e.class_name, c.error_class) << c.status;
  }
  // A connection the server drops before answering.
  ScriptedHttpServer server(
      {{.response = ScriptedResponse::raw("", ScriptedResponse::End::RESET)}});
  TwelveLabsEMInvoker invoker(options_for(server));
  // A reset connection gives no status to go by, so this error has a class of its own, outside the
  // table above.
  const ErrorText e = invoker_error(qorv_testing::run_loop_error(invoker.invoke(EMContent("a"))));
  EXPECT_EQ(e.class_name, "APIConnectionError");
}

// ---- video tasks ----

qorv_testing::Exchange status_check(const std::string& fixture) {
  // One poll of the task. The checks are scripted in sequence, so a test spells out the states a
  // task goes through by listing their fixtures.
  return {.method = "GET",
          .target = std::string(TASK_PATH) + "/status",
          .check = expect_key_only,
          .response = answer(fixture)};
}

TEST(TwelveLabsEMInvokerVideo, ATaskReadyAfterSeveralChecksIsRetrievedAndFused) {
  // Create, poll four times, retrieve. "processing", "queued" and an answer with no status at all
  // keep the wait going; "ready" ends it, and only then is the result fetched.
  ScriptedHttpServer server({
      {.method = "POST",
       .target = "/v1.3/embed/tasks",
       .check =
           [](const ReceivedRequest& r) {
             expect_key_only(r);
             // The scope is sent as two fields of the same name, one for each value, and comes
             // ahead of the caller's own creation arguments. The clip length 6 is sent as the text
             // "6".
             EXPECT_EQ(parts_of(r),
                       (std::vector<Part>{field("model_name", "marengo3.0"),
                                          field("video_url", "https://example.com/v.mp4"),
                                          field("video_embedding_scope", "video"),
                                          field("video_embedding_scope", "clip"),
                                          field("video_clip_length", "6")}));
           },
       .response = answer("task_created")},
      status_check("task_processing"),
      status_check("task_queued"),
      status_check("task_no_status"),
      status_check("task_ready"),
      {.method = "GET",
       .target = std::string(TASK_PATH) + "?embedding_option=visual&embedding_option=audio",
       .response = answer("task_result")},
  });
  TwelveLabsEMInvoker invoker = video_invoker(server);
  PauseLog pauses;
  // Set before invoke so that the wait uses it: the pauses are recorded and return at once, and
  // the test does not spend their 0.25 seconds each.
  invoker.poll_sleep = pauses.sleep();
  qorv_core::LogCapture logs;
  // The groups go to different steps: the creation arguments to the POST, the wait arguments to
  // the polling and the retrieve arguments to the query of the last GET, where a list repeats its
  // key. The interval is in seconds, so 0.25 is seen below as 250 ms.
  const Json hyperparameters = {
      {"video_embed_create_params", Json{{"video_clip_length", 6}}},
      {"wait_for_done_params", Json{{"sleep_interval", 0.25}}},
      {"video_embed_retrieve_params", Json{{"embedding_option", Json::array({"visual", "audio"})}}},
      {"video_embedding_options", Json::array({"visual"})}};
  // The two video-scope vectors summed; the clip and the vectorless segment dropped.
  EXPECT_EQ(qorv_testing::run_loop(
                invoker.invoke(EMContent(url_attachment("https://example.com/v.mp4", "video/mp4")),
                               std::optional<Json>(hyperparameters))),
            (Vector{4.0, 6.0}));
  server.verify();
  // A check at once, then one after each pause.
  EXPECT_EQ(*pauses.pauses,
            (std::vector<TwelveLabsEMInvoker::Clock::duration>(3, std::chrono::milliseconds(250))));
  // The log shows the id as the service gave it, "tsk/42 a", although the request paths carry it
  // escaped. The status is logged for each check, and a missing one reads as None.
  EXPECT_EQ(logs.texts("TwelveLabsEMInvoker", qorv_core::LogLevel::INFO),
            (std::vector<std::string>{"Invoking 'twelvelabs/marengo3.0'",
                                      "Video embedding task created with ID: tsk/42 a",
                                      "Video embedding task status: processing for task: tsk/42 a",
                                      "Video embedding task status: queued for task: tsk/42 a",
                                      "Video embedding task status: None for task: tsk/42 a",
                                      "Video embedding task status: ready for task: tsk/42 a",
                                      "Video embedding task completed with ID: tsk/42 a"}));
}

TEST(TwelveLabsEMInvokerVideo, AVideoFileWithOneVideoVectorAndTheDefaultPause) {
  // The literal is in two pieces because a hex escape takes in all hex digits that follow: in
  // "\x14ftypqt" the "f" would become part of it. Four bytes and six letters make the length of
  // 10, which is given because of the zero bytes.
  const std::string mov(
      "\x00\x00\x00\x14"
      "ftypqt",
      10);
  // With no retrieve arguments the last target is the bare task path, without a query string. The
  // file goes up in the creation request itself, in place of a URL.
  ScriptedHttpServer server({
      {.method = "POST",
       .target = "/v1.3/embed/tasks",
       .check =
           [&mov](const ReceivedRequest& r) {
             EXPECT_EQ(parts_of(r), (std::vector<Part>{field("model_name", "marengo3.0"),
                                                       file("video_file", mov),
                                                       field("video_embedding_scope", "video"),
                                                       field("video_embedding_scope", "clip")}));
           },
       .response = answer("task_created")},
      status_check("task_processing"),
      status_check("task_ready"),
      {.method = "GET", .target = TASK_PATH, .response = answer("task_result_one_video")},
  });
  TwelveLabsEMInvoker invoker = video_invoker(server);
  PauseLog pauses;
  invoker.poll_sleep = pauses.sleep();
  EXPECT_EQ(
      qorv_testing::run_loop(invoker.invoke(EMContent(inline_attachment(mov, "video/quicktime")))),
      (Vector{5.0, 6.0}));
  server.verify();
  // One unfinished check means one pause, and with no sleep_interval given it is the client's
  // default.
  EXPECT_EQ(*pauses.pauses, (std::vector<TwelveLabsEMInvoker::Clock::duration>{
                                qorv_clients::twelvelabs::DEFAULT_SLEEP_INTERVAL}));
}

TEST(TwelveLabsEMInvokerVideo, FailuresOfTheTaskFlow) {
  const AttachmentPtr video = url_attachment("https://example.com/v.mp4", "video/mp4");
  {
    // The missing fuser is noticed before the task is created, so no work is started at the
    // service whose result could not be used.
    ScriptedHttpServer server({});
    TwelveLabsEMInvoker invoker = video_invoker(server, false);
    const ErrorText e =
        invoker_error(qorv_testing::run_loop_error(invoker.invoke(EMContent(video))));
    EXPECT_EQ(e.cause_class, "ValueError");
    EXPECT_EQ(e.cause, "Vector fuser is required to process video embedding.");
    EXPECT_TRUE(server.received().empty());
  }
  {
    // "failed" ends the wait just as "ready" does, but with an error, and no retrieval is scripted
    // after it.
    ScriptedHttpServer server({{.response = answer("task_created")},
                               status_check("task_processing"),
                               status_check("task_failed")});
    TwelveLabsEMInvoker invoker = video_invoker(server);
    // The PauseLog is a temporary and gone after this statement; the function keeps the shared log
    // alive.
    invoker.poll_sleep = PauseLog().sleep();
    const ErrorText e =
        invoker_error(qorv_testing::run_loop_error(invoker.invoke(EMContent(video))));
    EXPECT_EQ(e.class_name, "InvokerRuntimeError");
    EXPECT_EQ(e.cause_class, "RuntimeError");
    EXPECT_EQ(e.cause, "Video embedding task failed with ID: tsk/42 a");
    server.verify();  // nothing retrieved
  }
  {
    // The first check already says "ready", so there is no pause and poll_sleep can stay as it is.
    // The result holds clip segments alone, which leaves the fuser nothing to work on.
    ScriptedHttpServer server({{.response = answer("task_created")},
                               status_check("task_ready"),
                               {.response = answer("task_result_clips_only")}});
    TwelveLabsEMInvoker invoker = video_invoker(server);
    const ErrorText e =
        invoker_error(qorv_testing::run_loop_error(invoker.invoke(EMContent(video))));
    EXPECT_EQ(e.cause, "No video segments found in video embedding response.");
  }
  {
    // Three bad sets of wait arguments: an interval of zero, an argument the invoker passes
    // itself, and an unknown one. They are looked at when the wait starts, after the creation,
    // which is why one request is expected and not none.
    for (const Json& wait :
         {Json{{"sleep_interval", 0}}, Json{{"task_id", "x"}}, Json{{"max_checks", 3}}}) {
      ScriptedHttpServer each({{.response = answer("task_created")}});
      TwelveLabsEMInvoker one = video_invoker(each);
      // Called for its side effect: it fails the test if the error is not an invoker error. The
      // strings it returns are not needed.
      invoker_error(qorv_testing::run_loop_error(
          one.invoke(EMContent(video), Json{{"wait_for_done_params", wait}})));
      // Refused before the first status check.
      EXPECT_EQ(each.received().size(), 1u) << wait.dump();
    }
  }
}

// Whether any request asked the server to stop or remove a task.
bool touched_the_task(const std::vector<ReceivedRequest>& received) {
  for (const auto& r : received) {
    // The POST that creates the task is the one non-GET request the flow makes, so any other one
    // counts as touching the task.
    if (r.method != "GET" && r.target != "/v1.3/embed/tasks") return true;
    if (r.target.find("cancel") != std::string::npos) return true;
  }
  return false;
}

TEST(TwelveLabsEMInvokerVideo, CancellingTheWaitEndsItAtOnceAndLeavesTheTask) {
  // The fallback goes on saying "processing", so a wait that survived the cancellation would get
  // answers and show up in the request count.
  ScriptedHttpServer server(
      {{.response = answer("task_created")}, status_check("task_processing")},
      {.fallback = [](const ReceivedRequest&) { return answer("task_processing"); }});
  TwelveLabsEMInvoker invoker = video_invoker(server);
  auto& io = qorv_testing::shared_loop();
  boost::asio::cancellation_signal signal;
  std::atomic<int> pauses{0};
  // Counts its calls and captures locals by reference, which holds because the loop is run inside
  // this test.
  invoker.poll_sleep = [&](TwelveLabsEMInvoker::Clock::duration) -> Task<void> {
    ++pauses;
    // Posted, not emitted here, so that the signal fires once this coroutine is suspended in the
    // long sleep below. That is the state the test is about: a cancellation that arrives in
    // mid-pause.
    boost::asio::post(io, [&] { signal.emit(boost::asio::cancellation_type::terminal); });
    // Longer than any run of this test: only the cancellation ends it.
    co_await qorv_core::sleep_for(std::chrono::seconds(60));
  };
  // Optional around the pointer keeps two things apart: no value means the call has not ended, and
  // a null pointer means it ended without an error.
  std::optional<std::exception_ptr> outcome;
  // Spawned by hand because the cancellation slot has to be bound to the completion handler, and
  // that binding is how the signal reaches the coroutine.
  boost::asio::co_spawn(
      io, invoker.invoke(EMContent(url_attachment("https://example.com/v.mp4", "video/mp4"))),
      boost::asio::bind_cancellation_slot(signal.slot(),
                                          [&](std::exception_ptr e, Vector) { outcome = e; }));
  // The loop is shared with earlier tests and may be stopped from their last run; it has to be
  // restarted before it will run again.
  io.restart();
  io.run_for(20s);  // a guard against a hang only
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(qorv_core::is_cancellation(*outcome));
  // A second pause would mean that the wait had gone on after the cancellation.
  EXPECT_EQ(pauses.load(), 1);
  const auto received = server.received();
  EXPECT_EQ(received.size(), 2u);  // the creation and the one check before the pause
  EXPECT_FALSE(touched_the_task(received));
}

TEST(TwelveLabsEMInvokerVideo, TheInvocationTimeOutBoundsTheWaitAndLeavesTheTask) {
  // Only the creation is scripted; the fallback answers as many status checks as the time allows,
  // and the task never becomes ready.
  ScriptedHttpServer server(
      {{.response = answer("task_created")}},
      {.fallback = [](const ReceivedRequest&) { return answer("task_processing"); }});
  auto options = options_for(server);
  options.vector_fuser = qorv_inference::em_invoker::VectorFuserArg(std::string("sum"));
  // Half a second for the call as a whole, the wait included. At 0.02 seconds a pause that is at
  // most about 25 checks, and poll_sleep is left alone because real time has to pass.
  options.retry_config = qorv_inference::invoker_core::RetryConfigArg(Json{{"timeout", 0.5}});
  TwelveLabsEMInvoker invoker(std::move(options));
  const auto error = qorv_testing::run_loop_error(
      invoker.invoke(EMContent(url_attachment("https://example.com/v.mp4", "video/mp4")),
                     Json{{"wait_for_done_params", Json{{"sleep_interval", 0.02}}}}));
  try {
    std::rethrow_exception(error);
  } catch (const qorv_core::TimeoutError&) {
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a time-out: " << e.what();
  }
  const std::size_t seen = server.received().size();
  // The creation and at least one check: the time-out struck during the wait and not before it.
  EXPECT_GE(seen, 2u);
  // Nothing polls on after the call has ended: a poller left running would check ten more
  // times in this pause. The check the time-out cut short may still reach the server's
  // record after the call ended (the server reads on a thread of its own).
  qorv_testing::run_loop(qorv_core::sleep_for(std::chrono::milliseconds(200)));
  const auto received = server.received();
  EXPECT_LE(received.size(), seen + 1);
  EXPECT_FALSE(touched_the_task(received));
}

// ---- against the official client's requests (tests/tools/gen_twelvelabs_client_golden.mjs) ----

// A request as the golden file records it; form fields by name (a field repeated keeps its
// order), since a form's field order carries no meaning.
Json recorded(const ReceivedRequest& r) {
  // The target is a path with its query and holds no host or port, so requests to the test
  // server's changing port can be compared with recorded ones.
  Json out = {{"method", r.method},
              {"target", r.target},
              {"api_key", std::string(r.headers.get("x-api-key").value_or(""))}};
  const std::string type(r.headers.get("Content-Type").value_or(""));
  // A form is taken apart into its fields, any other body is parsed as JSON, and a request without
  // a body gets neither key, so the status and retrieve calls compare by method, target and key
  // alone.
  if (type.starts_with("multipart/form-data")) {
    Json parts = Json::array();
    for (const auto& p : parts_of(r)) {
      // A file name marks a part as a file. Its bytes are written in base64, since a JSON string
      // cannot hold arbitrary binary data.
      if (p.filename.empty()) {
        parts.push_back({{"name", p.name}, {"value", p.data}});
      } else {
        parts.push_back(
            {{"name", p.name},
             {"file", true},
             {"data_base64", qorv_inference::schema::attachment::detail::b64encode(p.data)}});
      }
    }
    out["parts"] = std::move(parts);
  } else if (!r.body.empty()) {
    out["json"] = Json::parse(r.body);
  }
  return out;
}

// Takes the request by value and sorts the copy. A request without "parts" comes back unchanged.
Json by_field_name(Json request) {
  if (request.contains("parts")) {
    auto& parts = request["parts"];
    // Stable, because repeated fields compare equal by name: the scope "video" has to stay ahead
    // of the scope "clip".
    std::stable_sort(parts.begin(), parts.end(), [](const Json& a, const Json& b) {
      return a["name"].get<std::string>() < b["name"].get<std::string>();
    });
  }
  return request;
}

TEST(TwelveLabsEMInvokerGolden, RequestsMatchTheOfficialClients) {
  // Maps a case's name to a list of recorded requests, of which the first is compared. The inputs
  // below therefore have to stay the same as those the golden file was made from.
  const Json golden = fixture_json("twelvelabs/client_requests.golden.json");
  struct Case {
    std::string name;
    EMContent content;
    Json hyperparameters;
    std::string fixture;
  };
  const std::string png("\x89PNG\x00\x01", 6);
  const std::string mp3("ID3\x00\x7f", 5);
  const std::vector<Case> cases = {
      {"text", EMContent("hello"), Json::object(), "embed_text"},
      {"image_file", EMContent(inline_attachment(png, "image/png")), Json::object(), "embed_image"},
      {"image_url", EMContent(url_attachment("https://example.com/a.png", "image/png")),
       Json::object(), "embed_image"},
      {"audio_file", EMContent(inline_attachment(mp3, "audio/mpeg")),
       Json{{"audio_start_offset_sec", 2.5}}, "embed_audio"},
      {"audio_url", EMContent(url_attachment("https://example.com/a.mp3?sig=1", "audio/mpeg")),
       Json::object(), "embed_audio"},
      {"mixed",
       EMContent(std::vector<EMContentPart>{
           std::string("a cat"), inline_attachment("\x01\x02\x03", "image/png"),
           std::string("on a mat"), url_attachment("https://example.com/a.png", "image/png")}),
       Json::object(), "mixed"},
  };
  for (const auto& c : cases) {
    ScriptedHttpServer server({{.response = answer(c.fixture)}});
    TwelveLabsEMInvoker invoker(options_for(server));
    // The vectors do not matter here; the answer just has to be one the invoker accepts, so that
    // the call ends normally.
    qorv_testing::run_loop(invoker.invoke(c.content, std::optional<Json>(c.hyperparameters)));
    // An assertion, because the next line reads the first request and there has to be one.
    ASSERT_EQ(server.received().size(), 1u) << c.name;
    EXPECT_EQ(by_field_name(recorded(server.received()[0])), by_field_name(golden[c.name][0]))
        << c.name;
  }
  // The task calls, in the order the flow makes them.
  ScriptedHttpServer server({{.response = answer("task_created")},
                             {.response = answer("task_ready")},
                             {.response = answer("task_result")}});
  TwelveLabsEMInvoker invoker = video_invoker(server);
  qorv_testing::run_loop(
      invoker.invoke(EMContent(url_attachment("https://example.com/v.mp4", "video/mp4")),
                     Json{{"video_embed_create_params", Json{{"video_clip_length", 6}}},
                          {"video_embed_retrieve_params",
                           Json{{"embedding_option", Json::array({"visual", "audio"})}}}}));
  const auto received = server.received();
  ASSERT_EQ(received.size(), 3u);
  // Listed in the order the requests were received: creation first, then the single status check,
  // then the retrieval. The assertion above keeps the index within the three.
  const char* calls[] = {"task_create", "task_status", "task_retrieve"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(by_field_name(recorded(received[i])), by_field_name(golden[calls[i]][0])) << calls[i];
  }
}

TEST(TwelveLabsEMInvokerWire, OverHttps) {
  // The invoker ignores a client_config, so trust in the test certificate cannot be passed in with
  // the options. It is set for the whole process instead, ahead of the first connection.
  ASSERT_TRUE(qorv_testing::trust_loopback_process_wide());
  // The plain text case once more with tls on: the server's URL goes into the options as the base
  // URL, so nothing else about the invoker has to change.
  ScriptedHttpServer server({{.method = "POST",
                              .target = "/v1.3/embed",
                              .check = expect_key_only,
                              .response = answer("embed_text")}},
                            {.tls = true});
  TwelveLabsEMInvoker invoker(options_for(server));
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(EMContent("a"))), (Vector{0.5, -1.25}));
  server.verify();
}

}  // namespace twelvelabs_em_invoker_test
