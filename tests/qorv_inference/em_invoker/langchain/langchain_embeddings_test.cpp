/*
 * Tests the bridge between LangChain embeddings and embedding invokers in both directions.
 * `LangChainEMInvoker` is driven through a fake embeddings class that a fixture registers under a
 * class path; the factory notes its arguments and the object notes its calls. The other way round,
 * `EMInvokerEmbeddings` is laid over a recording invoker, and the tests check in what form each
 * text reached it: plain text, decoded base64 media or a URL attachment. The URL tests add a
 * loopback server whose exchanges follow the order of the probes. Log captures are opened before
 * the step whose lines they check.
 */
#include "qorv_inference/em_invoker/langchain/em_invoker_embeddings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_inference/em_invoker/langchain_em_invoker.hpp"
#include "qorv_inference/schema/attachment.hpp"
#include "tests/qorv_inference/em_invoker/test_em_invoker.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace langchain_embeddings_test {
namespace {

using em_invoker_testing::TestEMInvoker;
using qorv_core::Json;
using qorv_core::Kwargs;
using qorv_inference::em_invoker::LangChainEMInvoker;
using qorv_inference::em_invoker::langchain::EMInvokerEmbeddings;
using qorv_inference::schema::EMContent;
using qorv_inference::schema::Vector;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
using ::testing::HasSubstr;

// Runs `f` and returns the text of the `E` it throws; an exception of another type passes through
// and fails the test. When nothing is thrown, `ADD_FAILURE` records it, because `FAIL` returns
// void and can't be used in a function with a result.
template <typename E, typename F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "no error of the expected class";
  return "";
}

// An embeddings class registered by the test: one vector [length, position] per text.
class FakeEmbeddings : public qorv_inference::utils::LangChainEmbeddings {
 public:
  explicit FakeEmbeddings(Json fields) : fields_(std::move(fields)) {}
  Json model_dump() const override { return fields_; }
  std::string module_path() const override { return "embedpkg.embeddings.fake"; }
  std::string class_name() const override { return "EmbedFake"; }
  // The arguments are taken by value, so the coroutine frame holds its own copies even if the
  // caller's are gone by the time the task runs.
  qorv_core::Task<std::vector<Vector>> aembed_documents(std::vector<std::string> texts,
                                                        Json kwargs) override {
    calls.push_back({texts, kwargs});
    std::vector<Vector> out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // For {"abc", "de"} this gives {3, 0} and {2, 1}. The first number ties a vector to its text
      // and the second to its place in the batch, so a wrong order or a split batch shows in the
      // result.
      out.push_back({static_cast<double>(texts[i].size()), static_cast<double>(i)});
    }
    co_return out;
  }
  struct Call {
    std::vector<std::string> texts;
    Json kwargs;
  };
  std::vector<Call> calls;

 private:
  Json fields_;
};

class LangChainEmbeddingClass : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory captures `this`, so the registration must not outlive the fixture; `TearDown`
    // removes it before the fixture object is destroyed.
    qorv_inference::utils::register_langchain_model(
        "embedpkg.embeddings.EmbedFake", [this](const Kwargs& kwargs) {
          ++built;
          received = kwargs.to_json();
          // `received` has to be set before this line, since the object's fields are taken from
          // it.
          last = std::make_shared<FakeEmbeddings>(Json{{"model_name", received["model"]}});
          return last;
        });
  }
  void TearDown() override {
    qorv_inference::utils::unregister_langchain_model("embedpkg.embeddings.EmbedFake");
  }
  int built = 0;
  Json received;
  // The object built last, shared with the invoker so that a test can read its `calls` after
  // invoking.
  std::shared_ptr<FakeEmbeddings> last;
};

TEST_F(LangChainEmbeddingClass, TheBuiltObjectGetsTheRetryTimeOutAndNoRetries) {
  struct Case {
    std::optional<Json> model_kwargs;
    std::optional<qorv_inference::invoker_core::RetryConfigArg> retry;
    Json expected;
  };
  // In the first row the caller's own timeout of 5 and 3 retries are replaced: with no retry
  // config the timeout becomes 30.0 and `max_retries` 0, while `dimensions` passes through. In the
  // second row the 60.0 of the retry config takes the place of the 30.0.
  const std::vector<Case> cases = {
      {Json{{"timeout", 5}, {"max_retries", 3}, {"dimensions", 8}}, std::nullopt,
       Json{{"model", "e-1"}, {"timeout", 30.0}, {"max_retries", 0}, {"dimensions", 8}}},
      {std::nullopt, Json{{"timeout", 60.0}},
       Json{{"model", "e-1"}, {"timeout", 60.0}, {"max_retries", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.dump());
    LangChainEMInvoker invoker({.model_class_path = "embedpkg.embeddings.EmbedFake",
                                .model_name = "e-1",
                                .model_kwargs = c.model_kwargs,
                                .retry_config = c.retry});
    EXPECT_EQ(received, c.expected);
    // The name from the object's "model_name" field, the path from its top package.
    EXPECT_EQ(invoker.model_id(), "langchain/embedpkg.EmbedFake:e-1");
  }
  // `model` is filled from `model_name`, so a `model` among the extra arguments would be a second
  // value for one keyword. It is refused, unlike `timeout` and `max_retries` above, which are
  // overwritten without an error.
  EXPECT_THAT(message_of<qorv_core::TypeError>([] {
                LangChainEMInvoker i({.model_class_path = "embedpkg.embeddings.EmbedFake",
                                      .model_name = "e-1",
                                      .model_kwargs = Json{{"model", "x"}}});
              }),
              HasSubstr("multiple values for keyword argument 'model'"));
}

TEST_F(LangChainEmbeddingClass, AGivenObjectWinsAndTheChoiceMustBeWhole) {
  auto given = std::make_shared<FakeEmbeddings>(Json{{"model", "given-1"}});
  // Both choices are given and the object wins: the factory does not run, so the class path and
  // name have no effect.
  LangChainEMInvoker invoker({.model = given,
                              .model_class_path = "embedpkg.embeddings.EmbedFake",
                              .model_name = "e-1"});
  EXPECT_EQ(built, 0);
  EXPECT_EQ(invoker.model, given);
  const std::string either =
      "Either `model` or `model_class_path` with `model_name` must be provided.";
  // None of these rows gives an object or a whole path and name pair, so they all get the same
  // message.
  for (auto options : std::vector<LangChainEMInvoker::Options>{
           {.model_class_path = "embedpkg.embeddings.EmbedFake"},
           {.model_class_path = "embedpkg.embeddings.EmbedFake", .model_name = ""},
           {}}) {
    EXPECT_EQ(message_of<qorv_core::ValueError>([&] { LangChainEMInvoker i(options); }), either);
  }
  // Still zero after the refused options: the check comes before the factory is called.
  EXPECT_EQ(built, 0);
}

TEST_F(LangChainEmbeddingClass, OneCallWithEveryTextAndTheHyperparametersAsKeywords) {
  // Opened before the invoker is built, because the message about `client_config` is logged during
  // construction.
  qorv_core::LogCapture logs;
  LangChainEMInvoker invoker({.model_class_path = "embedpkg.embeddings.EmbedFake",
                              .model_name = "e-1",
                              .client_config = Json::object()});
  EXPECT_TRUE(logs.contains("client_config is not supported"));
  std::vector<EMContent> texts = {std::string("abc"), std::string("de")};
  // Both texts travel in one call to the object, and the hyperparameters arrive as its keywords.
  // With one call per text both positions would be 0, giving {3, 0} and {2, 0}.
  auto vectors = qorv_testing::run_loop(invoker.invoke(texts, Json{{"dimensions", 4}}));
  EXPECT_EQ(vectors, (std::vector<Vector>{{3, 0}, {2, 1}}));
  Vector one = qorv_testing::run_loop(invoker.invoke(EMContent(std::string("xyz"))));
  EXPECT_EQ(one, (Vector{3, 0}));
  ASSERT_EQ(last->calls.size(), 2u);
  EXPECT_EQ(last->calls[0].texts, (std::vector<std::string>{"abc", "de"}));
  EXPECT_EQ(last->calls[0].kwargs, (Json{{"dimensions", 4}}));
  // Without hyperparameters the object gets an empty JSON object, not null.
  EXPECT_EQ(last->calls[1].kwargs, Json::object());
  // Attachments are refused before any call.
  auto png = std::make_shared<qorv_inference::schema::attachment::Attachment>(
      std::string("\x89PNG\r\n\x1a\n", 8), "a.png", "image/png", "png");
  std::vector<EMContent> with_image = {qorv_inference::schema::AttachmentPtr(png)};
  EXPECT_THROW(qorv_testing::run_loop(invoker.invoke(with_image)), qorv_core::ValueError);
  EXPECT_EQ(last->calls.size(), 2u);
}

// ---- the adapter over an embedding invoker ----

std::shared_ptr<TestEMInvoker> recording_invoker() {
  em_invoker_testing::TestSettings settings;
  // Both kinds are enabled because the adapter tests pass on images as well as a URL attachment
  // typed `application/octet-stream`.
  settings.supported_attachments = {qorv_inference::schema::AttachmentType::IMAGE,
                                   qorv_inference::schema::AttachmentType::DOCUMENT};
  qorv_inference::schema::ModelId id;
  id.provider = qorv_inference::schema::ModelProvider::OPENAI;
  id.name = "embed-test";
  return std::make_shared<TestEMInvoker>(
      qorv_inference::em_invoker::BaseEMInvokerOptions{.model_id = id}, settings);
}

// Turns an input into a short label to compare, such as `text:word`, `file:image/jpeg` or
// `url:image/png`. It expects a text or a single attachment; `std::get` throws for another
// alternative.
std::string kind_of(const EMContent& content) {
  if (std::holds_alternative<std::string>(content)) return "text:" + std::get<std::string>(content);
  const auto& a = std::get<qorv_inference::schema::AttachmentPtr>(content);
  return std::string(a->kind() == qorv_inference::schema::attachment::AttachmentKind::URL ? "url:"
                                                                                           : "file:") +
         a->mime_type;
}

TEST(EMInvokerEmbeddings, EachOperationIsOneInvokeWithTheKeywordsUnchanged) {
  auto invoker = recording_invoker();
  EMInvokerEmbeddings embeddings({.em_invoker = invoker});
  std::vector<std::string> texts = {"a", "b", "c"};
  // The keys of the JSON object are the names of `invoke`'s own arguments, so the dimensions sit
  // one level down, under `hyperparameters`.
  auto docs = qorv_testing::run_loop(
      embeddings.aembed_documents(texts, Json{{"hyperparameters", Json{{"dimensions", 2}}}}));
  EXPECT_EQ(docs, (std::vector<Vector>{{1}, {2}, {3}}));
  auto query = qorv_testing::run_loop(
      embeddings.aembed_query("q", Json{{"trace_attributes", Json{{"k", "v"}}}}));
  EXPECT_EQ(query, (Vector{1}));
  EXPECT_EQ(embeddings.embed_documents({"x", "y"}, Json::object()), (std::vector<Vector>{{1}, {2}}));
  EXPECT_EQ(embeddings.embed_query("z", Json::object()), (Vector{1}));
  // An empty list still reaches the invoker; it is the last of the five calls counted below.
  EXPECT_EQ(embeddings.embed_documents({}, Json::object()), std::vector<Vector>{});
  ASSERT_EQ(invoker->calls, 5);
  EXPECT_EQ(invoker->received_hyperparameters[0], (Json{{"dimensions", 2}}));
  EXPECT_EQ(invoker->received[0].size(), 3u);
  // A keyword `invoke` does not take fails before anything is sent.
  EXPECT_THAT(message_of<qorv_core::TypeError>([&] {
                embeddings.embed_documents({"x"}, Json{{"bogus", 1}});
              }),
              HasSubstr("unexpected keyword argument 'bogus'"));
  EXPECT_EQ(invoker->calls, 5);
  // The invoker is required, and its absence is caught at construction rather than on the first
  // call.
  EXPECT_THROW(EMInvokerEmbeddings({}), qorv_core::ValueError);
}

TEST(EMInvokerEmbeddings, InputsOfTheWrongShapeAreRefused) {
  struct Case {
    Json value;
    bool list;
    std::string message;
  };
  // An empty list is valid. In the mixed row the two nulls are named once, as `NoneType`, next to
  // `int`: the message lists distinct types under their Python names. A case without a message is
  // one that must be accepted.
  const std::vector<Case> cases = {
      {Json::array({"a", "b"}), true, ""},
      {Json::array(), true, ""},
      {Json("a"), true, "Expected a list of strings, but got str."},
      {Json::array({"a", 1, nullptr, nullptr}), true,
       "All elements in the input list must be strings. Invalid types found: int, NoneType."},
      {Json("q"), false, ""},
      {Json::array({"q"}), false, "Expected a single string input, but got list."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto check = [&] {
      if (c.list) {
        EMInvokerEmbeddings::_validate_list_input(c.value);
      } else {
        EMInvokerEmbeddings::_validate_string_input(c.value);
      }
    };
    if (c.message.empty()) {
      EXPECT_NO_THROW(check());
    } else {
      EXPECT_EQ(message_of<qorv_core::ValueError>(check), c.message);
    }
  }
}

TEST(EMInvokerEmbeddings, Base64MediaBecomesAnAttachmentAndEverythingElseStaysText) {
  // A JPEG start: the sniffed type decides, not the decoding alone.
  const std::string jpeg = "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAMCAgICAgMCAgIDAwMDBAYEBAQEBAgGBgUGCQgKCgkICQkKDA8MCgsOCwkJDRENDg8QEBEQCgwSExIQEw8QEBD/";
  const std::string pdf = "JVBERi0xLjQKJcfsj6IKNSAwIG9iago8PC9MZW5ndGggNiAwIFI+PgpzdHJlYW0K";
  struct Case {
    bool use_base64;
    bool use_url;
    std::string text;
    std::string kind;
  };
  // `word` is four characters of the base64 alphabet and so decodes without error, yet it stays
  // text, as the `pdf` sample does. The last two rows repeat the JPEG with the base64 step off.
  const std::vector<Case> cases = {
      {true, false, jpeg, "file:image/jpeg"},
      {true, false, pdf, "text:" + pdf},
      {true, false, "word", "text:word"},
      {true, false, "not base64 at all", "text:not base64 at all"},
      // With the URL step alone, base64 media is text.
      {false, true, jpeg, "text:" + jpeg},
      {false, false, jpeg, "text:" + jpeg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 12) + " base64=" + std::to_string(c.use_base64));
    // A new invoker per case, so `received` holds just this case's input.
    auto invoker = recording_invoker();
    EMInvokerEmbeddings embeddings(
        {.em_invoker = invoker, .use_base64 = c.use_base64, .use_url = c.use_url});
    embeddings.embed_documents({c.text}, Json::object());
    ASSERT_EQ(invoker->received.size(), 1u);
    ASSERT_EQ(invoker->received[0].size(), 1u);
    EXPECT_EQ(kind_of(invoker->received[0][0]), c.kind);
  }
}

// A redirect without a body or a type of its own.
ScriptedResponse redirect_to(const std::string& location) {
  qorv_support::http::Headers headers;
  headers.add("Location", location);
  return ScriptedResponse::raw(ScriptedResponse::head(302, headers, 0),
                               ScriptedResponse::End::KEEP_ALIVE);
}

TEST(EMInvokerEmbeddings, TheUrlProbeGoesThroughThePolicyOnEveryRedirectHop) {
  // The order shows how a probe works: HEAD first, and if that ends in a redirect or an error, GET
  // on the original URL. For `/start.png` the GET follows the redirect to `/cdn/cat.png`, three
  // requests in all; `/bounce` and `/broken` take two each. That makes the seven counted at the
  // end.
  ScriptedHttpServer server({
      {.method = "HEAD", .target = "/start.png", .response = redirect_to("/cdn/cat.png")},
      {.method = "GET", .target = "/start.png", .response = redirect_to("/cdn/cat.png")},
      {.method = "GET", .target = "/cdn/cat.png", .response = ScriptedResponse::text(200, "x", "image/png")},
      // The hop to what the policy refuses is never taken: no type is learned.
      {.method = "HEAD", .target = "/bounce", .response = redirect_to("/private/secret.png")},
      {.method = "GET", .target = "/bounce", .response = redirect_to("/private/secret.png")},
      // Both probes fail: the text stays text.
      {.method = "HEAD", .target = "/broken?token=hidden-1", .response = ScriptedResponse::text(500, "")},
      {.method = "GET", .target = "/broken?token=hidden-1", .response = ScriptedResponse::text(500, "")},
  });
  const std::string base = server.url("/");
  qorv_inference::schema::attachment::UrlFetchOptions policy;
  // Loopback stands in for the public web here; "/private/" for what the policy refuses.
  policy.url_check = [base](std::string_view url) {
    return url.starts_with(base) && url.find("/private/") == std::string_view::npos;
  };
  auto invoker = recording_invoker();
  EMInvokerEmbeddings embeddings(
      {.em_invoker = invoker, .use_base64 = true, .use_url = true, .url_options = policy});
  qorv_core::LogCapture logs;
  const std::string broken = server.url("/broken") + "?token=hidden-1";
  std::vector<std::string> texts = {server.url("/start.png"), server.url("/bounce"), broken,
                                    "plain words", server.url("/private/x.png")};
  auto vectors = qorv_testing::run_loop(embeddings.aembed_documents(texts, Json::object()));
  EXPECT_EQ(vectors.size(), 5u);
  // All five texts go on in one `invoke`, converted or not, and keep their positions.
  ASSERT_EQ(invoker->received.size(), 1u);
  const auto& sent = invoker->received[0];
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(kind_of(sent[0]), "url:image/png");
  // A redirect the policy blocks does not turn the URL back into text: it stays a URL attachment
  // with a general type. The failed probes of `/broken` are what leads to plain text.
  EXPECT_EQ(kind_of(sent[1]), "url:application/octet-stream");
  // Never tried as base64 either, and one line names it redacted.
  EXPECT_EQ(kind_of(sent[2]), "text:" + broken);
  EXPECT_EQ(kind_of(sent[3]), "text:plain words");
  // A text the policy refuses is no URL to the adapter: never probed.
  EXPECT_EQ(kind_of(sent[4]), "text:" + server.url("/private/x.png"));
  const auto lines = logs.texts("EMInvokerEmbeddings", qorv_core::LogLevel::INFO);
  // Just `/broken` is logged. Neither the blocked redirect nor the refused text counts as a failed
  // conversion.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("Failed to convert `"));
  EXPECT_THAT(lines[0], HasSubstr("` to URLAttachment. Convert to plain text. Error: "));
  EXPECT_THAT(lines[0], ::testing::Not(HasSubstr("hidden-1")));
  const auto received = server.received();
  EXPECT_EQ(received.size(), 7u);
  for (const auto& r : received) EXPECT_EQ(r.target.find("/private/"), std::string::npos);
}

// A subclass that names itself.
class DocEmbeddings : public EMInvokerEmbeddings {
 public:
  using EMInvokerEmbeddings::EMInvokerEmbeddings;
  // The adapter logs under this name, so the override moves the subclass's lines away from the
  // base class's.
  std::string class_name() const override { return "DocEmbeddings"; }
};

TEST(EMInvokerEmbeddings, ASubclassLogsUnderItsOwnName) {
  // Both probes have to fail, since it is the failed conversion that produces the log line.
  ScriptedHttpServer server({
      {.method = "HEAD", .target = "/broken.png", .response = ScriptedResponse::text(500, "")},
      {.method = "GET", .target = "/broken.png", .response = ScriptedResponse::text(500, "")},
  });
  const std::string base = server.url("/");
  qorv_inference::schema::attachment::UrlFetchOptions policy;
  policy.url_check = [base](std::string_view url) { return url.starts_with(base); };
  auto invoker = recording_invoker();
  DocEmbeddings embeddings({.em_invoker = invoker, .use_url = true, .url_options = policy});
  qorv_core::LogCapture logs;
  qorv_testing::run_loop(
      embeddings.aembed_documents({server.url("/broken.png")}, Json::object()));
  EXPECT_EQ(logs.texts("DocEmbeddings", qorv_core::LogLevel::INFO).size(), 1u);
  EXPECT_TRUE(logs.texts("EMInvokerEmbeddings", qorv_core::LogLevel::INFO).empty());
}

}  // namespace
}  // namespace langchain_embeddings_test
