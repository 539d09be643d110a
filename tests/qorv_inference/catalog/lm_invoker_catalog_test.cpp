#include "qorv_inference/catalog/lm_invoker_catalog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "qorv_clients/client_options.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_inference/catalog/csv_reader.hpp"
#include "qorv_inference/catalog/lm_request_processor_catalog.hpp"
#include "qorv_inference/catalog/prompt_builder_catalog.hpp"
#include "qorv_inference/lm_invoker/operations/prompt_operations/prompt_operations.hpp"
#include "tests/qorv_inference/request_processor/processor_fixture.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/paths.hpp"
#include "tests/testing/scoped_env.hpp"
#include "tests/testing/tls_certificate.hpp"

namespace lm_invoker_catalog_test {
namespace {

using qorv_core::Json;
using qorv_inference::catalog::LMInvokerCatalog;
using qorv_inference::catalog::LMRequestProcessorCatalog;
using qorv_inference::catalog::PromptBuilderCatalog;
using qorv_testing::ScopedEnv;
using qorv_testing::ScriptedHttpServer;
using request_processor_fixture::answer;
using request_processor_fixture::body_of;
namespace csv = qorv_inference::catalog::csv_reader;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kPrefixWarning =
    "Missing credentials prefix. Starting in v0.7, credentials prefix (e.g. `env:...`) is "
    "required.";

template <typename E, typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "no error";
  return "";
}

std::vector<std::string> resolution_warnings(const qorv_core::LogCapture& logs) {
  return logs.texts("LMInvokerCatalog", qorv_core::LogLevel::WARNING);
}

// ---- model ids ----

TEST(LMInvokerCatalogValues, ModelIdPlaceholders) {
  ScopedEnv host("QORV_CAT_HOST", "h.example");
  ScopedEnv deployment("QORV_CAT_DEPLOY", "dep");
  ScopedEnv empty("QORV_CAT_EMPTY", "");
  ScopedEnv unset_a("QORV_CAT_UNSET_A", nullptr);
  ScopedEnv unset_b("QORV_CAT_UNSET_B", nullptr);
  ScopedEnv key("OPENAI_API_KEY", "sk-must-not-show");
  struct Case {
    std::string model_id;
    std::string result;  // or the error message
    bool fails;
  };
  const std::vector<Case> cases = {
      {"openai/gpt-5-nano", "openai/gpt-5-nano", false},
      {"azure-openai/https://${QORV_CAT_HOST}/:${QORV_CAT_DEPLOY}", "azure-openai/https://h.example/:dep",
       false},
      {"x/${QORV_CAT_DEPLOY}-${QORV_CAT_DEPLOY}", "x/dep-dep", false},
      {"x/${QORV_CAT_EMPTY}m", "x/m", false},
      {"x/${unclosed", "x/${unclosed", false},
      {"x/${QORV_CAT_UNSET_B}/${QORV_CAT_UNSET_A}/${QORV_CAT_UNSET_A}",
       "Missing environment variable(s): QORV_CAT_UNSET_A, QORV_CAT_UNSET_B", true},
      {"x/${}", "Missing environment variable(s): ", true},
      {"openai/${OPENAI_API_KEY}",
       "The model id of record 'r' names the credential variable OPENAI_API_KEY; credentials "
       "belong in the credentials column.",
       true},
  };
  for (const auto& c : cases) {
    const Json record = {{"name", "r"}, {"model_id", c.model_id}};
    if (c.fails) {
      const std::string message =
          error_of<qorv_core::ValueError>([&] { LMInvokerCatalog::_load_model_id(record); });
      EXPECT_EQ(message, c.result) << c.model_id;
      EXPECT_EQ(message.find("sk-must-not-show"), std::string::npos);
    } else {
      EXPECT_EQ(LMInvokerCatalog::_load_model_id(record), c.result) << c.model_id;
    }
  }
  // A name with a NUL is no variable's, though its head is one.
  const std::string nul_name("QORV_CAT_HOST\0x", 15);
  const Json with_nul = {{"name", "r"}, {"model_id", "x/${" + nul_name + "}"}};
  try {
    LMInvokerCatalog::_load_model_id(with_nul);
    ADD_FAILURE() << "no error";
  } catch (const qorv_core::ValueError& e) {
    EXPECT_EQ(e.message(), "Missing environment variable(s): " + nul_name);
  }
}

// Keys come from the environment through the one lookup, which reads only the key table's
// rows (the guard's list): a raw getenv elsewhere would read a variable the guard may not know.
TEST(LMInvokerCatalogValues, NoProviderReadsTheEnvironmentBesideTheKeyLookup) {
  // The lookup itself, the catalog's own placeholders, the tokenizer's cache folders.
  const std::set<std::string> allowed = {
      "qorv_clients/client_options.cpp", "qorv_inference/catalog/lm_invoker_catalog.cpp",
      "qorv_inference/prompt_formatter/chat_template_tokenizer.cpp"};
  const std::filesystem::path root(qorv_testing::source_dir());
  std::vector<std::string> readers;
  for (const char* tree : {"qorv_clients", "qorv_inference"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / tree)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
      const std::string name = std::filesystem::relative(entry.path(), root).generic_string();
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        if (const auto comment = line.find("//"); comment != std::string::npos)
          line.resize(comment);
        if (line.find("getenv(") != std::string::npos && !allowed.contains(name)) {
          readers.push_back(name);
        }
      }
    }
  }
  EXPECT_THAT(readers, ::testing::IsEmpty());
}

// Every variable a provider reads a credential from is refused in a model id, its value never
// shown: the providers' list itself, and every credential-named literal in the providers'
// sources (so a provider that reads a new variable is covered without anyone listing it).
TEST(LMInvokerCatalogValues, NoCredentialVariableAnyProviderReadsExpandsIntoAModelId) {
  std::set<std::string> names;
  for (std::string_view name : qorv_clients::credential_env_vars()) names.emplace(name);
  const std::regex literal("\"([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)*)\"");
  const std::regex credential_part("(^|_)(KEY|SECRET|TOKEN|PAT)(_|$)");
  std::size_t scanned = 0;
  for (const char* tree : {"qorv_clients", "qorv_inference"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             std::filesystem::path(qorv_testing::source_dir()) / tree)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
      ++scanned;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        if (const auto comment = line.find("//"); comment != std::string::npos)
          line.resize(comment);
        for (auto it = std::sregex_iterator(line.begin(), line.end(), literal);
             it != std::sregex_iterator(); ++it) {
          const std::string name = (*it)[1].str();
          if (std::regex_search(name, credential_part)) names.insert(name);
        }
      }
    }
  }
  ASSERT_GT(scanned, 100u);
  // The variables the key lookups of the AWS layer and the Chat Completions table read.
  for (const char* name : {"AWS_SESSION_TOKEN", "AWS_BEARER_TOKEN_BEDROCK", "LITELLM_API_KEY",
                           "GROQ_API_KEY", "SNOWFLAKE_PAT", "HF_TOKEN", "LIVEKIT_API_SECRET"}) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
  for (const std::string& name : names) {
    ScopedEnv value(name.c_str(), "secret-must-not-show");
    for (const std::string& model_id : {"bedrock/${" + name + "}", "openai/gpt-${" + name + "}"}) {
      const Json record = {{"name", "r"}, {"model_id", model_id}};
      const std::string message =
          error_of<qorv_core::ValueError>([&] { LMInvokerCatalog::_load_model_id(record); });
      EXPECT_EQ(message, "The model id of record 'r' names the credential variable " + name +
                             "; credentials belong in the credentials column.")
          << model_id;
    }
  }
}

// ---- credentials ----

std::string secret_text(const qorv_core::Value& value) {
  return value.object<const qorv_core::Secret>()->reveal();
}

TEST(LMInvokerCatalogValues, CredentialPrefixesAndForms) {
  ScopedEnv set("QORV_CAT_KEY", "k-from-env");
  ScopedEnv unset("QORV_CAT_NOPE", nullptr);
  const auto load = [](Json cell) {
    return LMInvokerCatalog::_load_credentials(Json{{"name", "r"}, {"credentials", cell}});
  };
  for (const Json& empty : {Json(""), csv::missing_value(), Json("nan")}) {
    EXPECT_TRUE(load(empty).is_none()) << empty;
  }
  EXPECT_TRUE(LMInvokerCatalog::_load_credentials(Json{{"name", "r"}}).is_none());
  EXPECT_EQ(load("{}").json(), Json::object());

  qorv_core::LogCapture logs;
  EXPECT_EQ(secret_text(load("raw:abc")), "abc");
  EXPECT_EQ(secret_text(load("raw:")), "");
  EXPECT_EQ(secret_text(load("raw:env:QORV_CAT_KEY")), "env:QORV_CAT_KEY");
  EXPECT_EQ(secret_text(load("env:QORV_CAT_KEY")), "k-from-env");
  EXPECT_TRUE(resolution_warnings(logs).empty());
  EXPECT_EQ(secret_text(load("QORV_CAT_KEY")), "k-from-env");
  EXPECT_THAT(resolution_warnings(logs), ElementsAre(kPrefixWarning));

  const Json object_text = R"({"api_key": "env:QORV_CAT_KEY", "org": "raw:o-1"})";
  const Json expected = {{"api_key", "k-from-env"}, {"org", "raw:o-1"}};
  EXPECT_EQ(load(object_text).json(), (Json{{"api_key", "k-from-env"}, {"org", "o-1"}}));
  EXPECT_EQ(load(Json{{"api_key", "env:QORV_CAT_KEY"}, {"org", "raw:o-1"}}).json(),
            (Json{{"api_key", "k-from-env"}, {"org", "o-1"}}));

  struct Failing {
    Json cell;
    std::string message;
  };
  const std::vector<Failing> failing = {
      {"env:", "Missing environment variable(s): "},
      {"env:QORV_CAT_NOPE", "Missing environment variable(s): QORV_CAT_NOPE"},
      {"QORV_CAT_NOPE", "Missing environment variable(s): QORV_CAT_NOPE"},
      // Upper case or a blank before the prefix: a bare name, looked up whole and not echoed.
      {"ENV:QORV_CAT_KEY",
       "Missing environment variable(s): a credential without a prefix names no set variable "
       "(the value is not shown)."},
      {"gsk_pastedKey123",
       "Missing environment variable(s): a credential without a prefix names no set variable "
       "(the value is not shown)."},
      {R"({"api_key": "env:QORV_CAT_NOPE", "x": "raw:y"})",
       "Missing environment variable(s): QORV_CAT_NOPE"},
  };
  for (const auto& f : failing) {
    EXPECT_EQ(error_of<qorv_core::ValueError>([&] { load(f.cell); }), f.message) << f.cell;
  }
  for (const char* not_an_object : {"12345", "[1, 2]", "\"sk-quoted\"", "true", "null"}) {
    const std::string message = error_of<qorv_core::ValueError>([&] { load(not_an_object); });
    EXPECT_THAT(message, ::testing::StartsWith("Invalid credentials format: ")) << not_an_object;
    EXPECT_EQ(message.find(not_an_object), std::string::npos) << message;
  }
  (void)expected;
}

// ---- configuration and object references ----

TEST(LMInvokerCatalogValues, ObjectReferencesAndConfigurationRecords) {
  auto retry = std::make_shared<qorv_core::RetryConfig>(qorv_core::RetryConfig::from_timeout(3.0));
  auto translators = std::make_shared<std::vector<qorv_core::ErrorTranslator>>(
      std::vector<qorv_core::ErrorTranslator>{[](std::exception_ptr e) { return e; }});
  const qorv_core::Kwargs objects{{"retry", qorv_core::Value(retry, "RetryConfig")},
                                  {"effort_kwargs", Json{{"budget_tokens", 512}}},
                                  {"translators", qorv_core::Value(translators, "list")},
                                  {"nothing", qorv_core::Value()}};
  const Json config = {{"retry_config", "obj:retry"},
                       {"thinking", {{"enabled", true}, {"kwargs", "obj:effort_kwargs"}}},
                       {"plain", {"obj:nothing", "OBJ:retry", " obj:retry"}},
                       {"obj:key", "kept"},
                       {"content_policy", {{"text", nullptr}}}};
  const Json record = {{"name", "r"}, {"config", config}};
  const qorv_core::Kwargs loaded = LMInvokerCatalog::_load_config(record, objects);
  EXPECT_EQ(loaded.at("retry_config").object<qorv_core::RetryConfig>(), retry);
  const auto thinking = loaded.at("thinking").object<qorv_inference::schema::ThinkingConfig>();
  ASSERT_TRUE(thinking);
  EXPECT_TRUE(thinking->enabled);
  EXPECT_EQ(thinking->kwargs, (Json{{"budget_tokens", 512}}));
  EXPECT_EQ(loaded.at("plain").json(), (Json{nullptr, "OBJ:retry", " obj:retry"}));
  EXPECT_EQ(loaded.at("obj:key").json(), "kept");
  EXPECT_TRUE(loaded.at("content_policy").holds<qorv_inference::schema::content_policy::ContentPolicy>());
  EXPECT_EQ(record["config"], config);

  // A typed object inside a configuration record's mapping.
  const Json with_translators = {
      {"name", "r"},
      {"config", {{"retry_config", {{"max_retries", 2}, {"error_translators", "obj:translators"}}}}}};
  const auto built =
      LMInvokerCatalog::_load_config(with_translators, objects).at("retry_config").object<qorv_core::RetryConfig>();
  ASSERT_TRUE(built);
  EXPECT_EQ(built->max_retries, 2);
  EXPECT_EQ(built->error_translators.size(), 1u);

  struct Failing {
    Json config;
    std::optional<qorv_core::Kwargs> objects;
    std::string message;
  };
  const std::vector<Failing> failing = {
      {{{"a", "obj:absent"}, {"b", {"obj:absent", "obj:"}}},
       qorv_core::Kwargs{},
       "Missing object reference(s): absent, absent, <empty>"},
      {{{"a", "obj:retry"}}, std::nullopt, "Missing object reference(s): retry"},
      {{{"thinking", {{"unknown_field", 1}}}}, objects, ""},
  };
  for (const auto& f : failing) {
    const Json r = {{"name", "r"}, {"config", f.config}};
    const std::string message =
        error_of<qorv_core::ValueError>([&] { LMInvokerCatalog::_load_config(r, f.objects); });
    if (!f.message.empty()) {
      EXPECT_EQ(message, f.message);
    }
  }
  // Empty, absent and malformed configurations are empty; malformed ones with a warning.
  qorv_core::LogCapture logs;
  for (const Json& cell : {Json(""), csv::missing_value(), Json("{not json")}) {
    EXPECT_TRUE(LMInvokerCatalog::_load_config(Json{{"name", "r"}, {"config", cell}}).empty());
  }
  EXPECT_EQ(logs.texts("Catalog", qorv_core::LogLevel::WARNING).size(), 1u);
  // A typed object where only data is accepted.
  EXPECT_THROW(LMInvokerCatalog::_load_config(
                   Json{{"name", "r"}, {"config", {{"thinking", {{"kwargs", {{"x", "obj:retry"}}}}}}}},
                   objects),
               qorv_core::TypeError);
}

// ---- the invoker catalog ----

std::string model_at(const ScriptedHttpServer& server, const std::string& name = "m") {
  return "openai-chat-completions/" + server.url("/v1") + ":" + name;
}

Json invoker_record(const std::string& name, const std::string& model_id, Json extra = Json::object()) {
  Json record = {{"name", name}, {"model_id", model_id}, {"credentials", "raw:sk-test"}, {"config", ""}};
  for (const auto& [k, v] : extra.items()) record[k] = v;
  return record;
}

TEST(LMInvokerCatalog, RecordsGiveBareOrPromptedInvokers) {
  ScriptedHttpServer server({answer("from the catalog")});
  const std::string id = model_at(server);
  const std::vector<Json> records = {
      invoker_record("answer_question", id,
                     {{"system_template", "You are a helpful assistant."},
                      {"user_template", "{query}"},
                      {"prompt_builder_kwargs", R"({"use_jinja": true})"}}),
      invoker_record("bare", id),
      invoker_record("empty_cells", id,
                     {{"system_template", csv::missing_value()},
                      {"user_template", ""},
                      {"prompt_builder_kwargs", "{}"},
                      {"prompt_builder_name", csv::missing_value()}}),
      invoker_record("broken_kwargs", id, {{"user_template", "{q}"}, {"prompt_builder_kwargs", "{x"}}),
      invoker_record("named", id, {{"prompt_builder_name", "qa"}}),
  };
  const LMInvokerCatalog catalog = LMInvokerCatalog::from_records(records);
  const auto& prompted = catalog.get("answer_question");
  ASSERT_TRUE(prompted->prompt().prompt_builder);
  EXPECT_EQ(prompted->prompt().prompt_builder->system_template, "You are a helpful assistant.");
  for (const char* bare : {"bare", "empty_cells", "named"}) {
    EXPECT_FALSE(catalog.get(bare)->prompt().prompt_builder) << bare;
  }
  EXPECT_TRUE(catalog.get("broken_kwargs")->prompt().prompt_builder);
  ASSERT_EQ(catalog.prompt_builder_names.size(), 1u);
  EXPECT_EQ(catalog.prompt_builder_names.at("named"), "qa");

  qorv_core::Json values{{"query", "Hi"}};
  EXPECT_EQ(qorv_testing::run_loop(prompted->prompt().invoke(std::move(values))).text(),
            "from the catalog");
  EXPECT_EQ(body_of(server.received()[0])["messages"][1]["content"][0]["text"], "Hi");
  EXPECT_TRUE(LMInvokerCatalog::from_records({}).components.empty());
}

TEST(LMInvokerCatalog, RecordsThatFailTheLoad) {
  ScriptedHttpServer server({});
  const std::string id = model_at(server);
  ScopedEnv unset("QORV_CAT_UNSET", nullptr);
  struct Case {
    const char* name;
    Json record;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"kwargs without a template",
       invoker_record("r", id, {{"prompt_builder_kwargs", R"({"use_jinja": true})"}}),
       "At least one of `system_template` or `user_template` must be provided."},
      {"name with inline input",
       invoker_record("r", id, {{"user_template", "{q}"}, {"prompt_builder_name", "qa"}}),
       "Invoker record 'r' cannot combine prompt_builder_name with inline prompt input."},
      {"model id reported before credentials",
       {{"name", "r"}, {"model_id", "x/${QORV_CAT_UNSET}"}, {"credentials", "[1]"}, {"config", ""}},
       "Missing environment variable(s): QORV_CAT_UNSET"},
      {"missing column", {{"name", "r"}, {"model_id", id}, {"credentials", ""}},
       "Missing required columns: config"},
  };
  for (const auto& c : cases) {
    const std::vector<Json> records = {c.record};
    EXPECT_EQ(error_of<qorv_core::ValueError>([&] { LMInvokerCatalog::from_records(records); }),
              c.message)
        << c.name;
  }
}

TEST(LMInvokerCatalog, RepeatedNamesKeepTheLaterRecordWithAWarning) {
  ScriptedHttpServer server({});
  const std::vector<Json> records = {
      invoker_record("a", model_at(server, "first"), {{"prompt_builder_name", "p1"}}),
      invoker_record("b", model_at(server, "b")),
      invoker_record("a", model_at(server, "second"), {{"prompt_builder_name", "p2"}})};
  qorv_core::LogCapture logs;
  const LMInvokerCatalog catalog = LMInvokerCatalog::from_records(records);
  EXPECT_EQ(catalog.components.begin()->first, "a");
  EXPECT_EQ(catalog.get("a")->model_name(), "second");
  EXPECT_EQ(catalog.prompt_builder_names.at("a"), "p2");
  EXPECT_THAT(logs.texts("Catalog", qorv_core::LogLevel::WARNING),
              ElementsAre("The LMInvokerCatalog loads more than one record named 'a'; the later "
                          "record's component is kept."));
}

TEST(LMInvokerCatalog, LoadsFromCsvWithPlaceholdersAndObjects) {
  ScriptedHttpServer server({answer("csv ok")});
  ScopedEnv url("QORV_CATALOG_BASE_URL", server.url("/v1").c_str());
  const std::string path = ::testing::TempDir() + "lm_invokers_test.csv";
  std::ofstream(path, std::ios::binary) << qorv_testing::read_fixture("catalog/lm_invokers.csv");
  const qorv_core::Kwargs objects{{"trusting", qorv_core::Value(qorv_testing::trusting_client_config())}};
  qorv_core::LogCapture logs;
  const LMInvokerCatalog catalog = LMInvokerCatalog::from_csv(path, objects);
  std::remove(path.c_str());
  EXPECT_THAT(logs.texts("Catalog", qorv_core::LogLevel::WARNING),
              ElementsAre("Ignoring extra columns: notes", "Ignoring extra columns: notes"));
  EXPECT_EQ(catalog.get("summarise")->prompt().prompt_builder->user_template, "Summarise:\n{text}");
  EXPECT_FALSE(catalog.get("bare")->prompt().prompt_builder);
  qorv_core::Json values{{"text", "a \"quoted\", long text"}};
  EXPECT_EQ(qorv_testing::run_loop(catalog.get("summarise")->prompt().invoke(std::move(values))).text(),
            "csv ok");
  EXPECT_EQ(body_of(server.received()[0])["messages"][0]["content"][0]["text"],
            "Summarise:\na \"quoted\", long text");
  EXPECT_EQ(server.received()[0].headers.get("Authorization").value_or(""), "Bearer sk-csv");
}

// The invokers of a failed load are destroyed; what the caller gave them stays open.
TEST(LMInvokerCatalog, AFailedLoadDestroysTheInvokersItBuilt) {
  ScriptedHttpServer server({answer("before"), answer("after")});
  auto shared_config = qorv_testing::trusting_client_config();
  qorv_core::Kwargs outside_config{{"client_config", qorv_core::Value(shared_config)}};
  auto outside = request_processor_fixture::invoker_for(server, "outside");
  // invoker_for replaces the client configuration: build with the shared one instead.
  outside = qorv_inference::lm_invoker::build_lm_invoker(
      model_at(server, "outside"), qorv_core::Value(Json("sk-test")), outside_config);
  outside->prompt().build({.user_template = "{q}"});
  EXPECT_EQ(qorv_testing::run_loop(outside->prompt().invoke(Json{{"q", "1"}})).text(), "before");
  const long held_before = shared_config.use_count();

  ScopedEnv unset("QORV_CAT_UNSET", nullptr);
  const qorv_core::Kwargs objects{{"shared", qorv_core::Value(shared_config)}};
  const std::vector<Json> records = {
      invoker_record("a", model_at(server, "a"), {{"config", R"({"client_config": "obj:shared"})"}}),
      invoker_record("b", model_at(server, "b"), {{"config", R"({"client_config": "obj:shared"})"}}),
      invoker_record("c", "x/${QORV_CAT_UNSET}")};
  EXPECT_THROW(LMInvokerCatalog::from_records(records, objects), qorv_core::ValueError);
  // Only the registry and the outside invoker hold the configuration again.
  EXPECT_EQ(shared_config.use_count(), held_before + 1);
  // The caller's connection was neither closed nor replaced.
  EXPECT_EQ(server.peer_closes(), 0u);
  EXPECT_EQ(qorv_testing::run_loop(outside->prompt().invoke(Json{{"q", "2"}})).text(), "after");
  EXPECT_EQ(server.connections(), 1u);
}

// ---- prompt selection ----

PromptBuilderCatalog builders(const std::vector<std::string>& names) {
  std::vector<Json> records;
  for (const auto& name : names) {
    records.push_back({{"name", name}, {"system", ""}, {"user", name + ": {query}"}, {"kwargs", ""}});
  }
  return PromptBuilderCatalog::from_records(records);
}

TEST(LMInvokerCatalogPromptSelection, PrecedenceAndValidation) {
  ScriptedHttpServer server({});
  const std::string a = model_at(server, "a");
  const std::vector<Json> records = {
      invoker_record("own", a, {{"prompt_builder_name", "own_pb"}}),
      invoker_record("by_model", a),
      invoker_record("by_provider", model_at(server, "b")),
      invoker_record("inline", a, {{"user_template", "{query}"}}),
      invoker_record("anthropic_default", "anthropic/claude-x", {{"credentials", "raw:k"}})};
  LMInvokerCatalog catalog = LMInvokerCatalog::from_records(records);
  const PromptBuilderCatalog pbs = builders({"own_pb", "model_pb", "provider_pb", "default_pb"});
  const Json selection = {{"model_id_prompt_names", {{catalog.get("by_model")->model_id(), "model_pb"}}},
                          {"provider_prompt_names", {{"openai-chat-completions", "provider_pb"}}},
                          {"default_prompt_name", "  default_pb  "}};

  // A missing name anywhere fails before any invoker changes; names sorted.
  const Json bad = {{"model_id_prompt_names", {{"nobody/x", "beta"}}}, {"default_prompt_name", "alpha"}};
  EXPECT_EQ(error_of<qorv_core::ValueError>([&] { catalog.apply_prompt_selection(pbs, bad); }),
            "Missing prompt builder names: ['alpha', 'beta']");
  EXPECT_FALSE(catalog.get("own")->prompt().prompt_builder);

  LMInvokerCatalog& same = catalog.apply_prompt_selection(pbs, selection);
  EXPECT_EQ(&same, &catalog);
  const auto builder_of = [&](const char* name) { return catalog.get(name)->prompt().prompt_builder; };
  EXPECT_EQ(builder_of("own"), pbs.get("own_pb"));
  EXPECT_EQ(builder_of("by_model"), pbs.get("model_pb"));
  // Both invokers of model a without a record name would take model_pb; by_provider is b.
  EXPECT_EQ(builder_of("by_provider"), pbs.get("provider_pb"));
  EXPECT_EQ(builder_of("inline")->user_template, "{query}");
  EXPECT_EQ(builder_of("anthropic_default"), pbs.get("default_pb"));
  // Applying again changes nothing.
  catalog.apply_prompt_selection(pbs, selection);
  EXPECT_EQ(builder_of("by_model"), pbs.get("model_pb"));
}

TEST(LMInvokerCatalogPromptSelection, ExactModelIdsAndNoSelection) {
  ScriptedHttpServer server({});
  LMInvokerCatalog catalog = LMInvokerCatalog::from_records(
      {invoker_record("x", model_at(server, "Model")), invoker_record("y", model_at(server, "Model"))});
  const PromptBuilderCatalog pbs = builders({"p"});
  catalog.apply_prompt_selection(pbs);
  EXPECT_FALSE(catalog.get("x")->prompt().prompt_builder);
  std::string lower = catalog.get("x")->model_id();
  lower.replace(lower.rfind("Model"), 5, "model");
  catalog.apply_prompt_selection(pbs, Json{{"model_id_prompt_names", {{lower, "p"}}}});
  EXPECT_FALSE(catalog.get("x")->prompt().prompt_builder);
  catalog.apply_prompt_selection(pbs, Json{{"default_prompt_name", "p"}});
  // One shared builder object.
  EXPECT_EQ(catalog.get("x")->prompt().prompt_builder, catalog.get("y")->prompt().prompt_builder);
  EXPECT_THROW(catalog.apply_prompt_selection(pbs, Json{{"provider_prompt_names", {{"nope", "p"}}}}),
               qorv_core::ValueError);
}

// ---- the request processor catalog ----

TEST(LMRequestProcessorCatalog, BuildsProcessorsFromTheirOwnTemplates) {
  ScriptedHttpServer server({answer("processed")});
  const std::vector<Json> records = {
      {{"name", "answer_question"},
       {"model_id", model_at(server)},
       {"credentials", "raw:sk-rp"},
       {"config", ""},
       {"system_template", "Context: {context}"},
       {"user_template", "{query}"},
       {"prompt_builder_kwargs",
        R"({"key_defaults": {"context": "<default context>"}, "history_formatter": {"prefix_user_message": "Q: "}})"},
       {"prompt_builder_name", "ignored"}}};
  qorv_core::LogCapture logs;
  const LMRequestProcessorCatalog catalog = LMRequestProcessorCatalog::from_records(records);
  EXPECT_THAT(logs.texts("Catalog", qorv_core::LogLevel::WARNING),
              ElementsAre("Ignoring extra columns: prompt_builder_name"));
  const auto& processor = catalog.get("answer_question");
  EXPECT_EQ(processor->prompt_builder->key_defaults, (Json{{"context", "<default context>"}}));
  EXPECT_EQ(processor->prompt_builder->history_formatter.prefix_user_message, "Q: ");
  EXPECT_EQ(qorv_testing::run_loop(processor->process(Json{{"query", "Why?"}})).text(), "processed");
  const Json body = body_of(server.received()[0]);
  EXPECT_EQ(body["messages"][0]["content"][0]["text"], "Context: <default context>");

  std::vector<Json> empty_templates = records;
  empty_templates[0]["system_template"] = csv::missing_value();
  empty_templates[0]["user_template"] = "";
  EXPECT_EQ(error_of<qorv_core::ValueError>(
                [&] { LMRequestProcessorCatalog::from_records(empty_templates); }),
            "At least one of `system_template` or `user_template` must be provided.");
}

TEST(LMRequestProcessorCatalog, LoadsFromCsv) {
  ScriptedHttpServer server({answer("Bonjour")});
  ScopedEnv url("QORV_CATALOG_BASE_URL", server.url("/v1").c_str());
  ScopedEnv key("QORV_CATALOG_KEY", "sk-from-env");
  const std::string path = ::testing::TempDir() + "request_processors_test.csv";
  std::ofstream(path, std::ios::binary) << qorv_testing::read_fixture("catalog/request_processors.csv");
  const LMRequestProcessorCatalog catalog = LMRequestProcessorCatalog::from_csv(path);
  std::remove(path.c_str());
  qorv_core::Json values{{"text", "Hello"}};
  EXPECT_EQ(qorv_testing::run_loop(catalog.get("translate")->process(std::move(values))).text(),
            "Bonjour");
  const auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].headers.get("Authorization").value_or(""), "Bearer sk-from-env");
  EXPECT_EQ(body_of(received[0])["messages"][0]["content"][0]["text"], "Translate to French.");
}

TEST(LMRequestProcessorCatalog, TheClassExampleWithAndWithoutItsVariable) {
  const std::vector<Json> records = {
      {{"name", "answer_question"},
       {"model_id", "openai/gpt-5-nano"},
       {"credentials", "OPENAI_API_KEY"},
       {"config", R"({"thinking": {"enabled": true, "kwargs": {"effort": "high"}}})"},
       {"system_template", "Answer from this context: {context}"},
       {"user_template", "{query}"},
       {"prompt_builder_kwargs",
        R"({"key_defaults": {"context": "<default context>"}, "use_jinja": true, "jinja_env": "restricted"})"}}};
  {
    ScopedEnv key("OPENAI_API_KEY", "sk-example");
    qorv_core::LogCapture logs;
    const LMRequestProcessorCatalog catalog = LMRequestProcessorCatalog::from_records(records);
    EXPECT_THAT(resolution_warnings(logs), ElementsAre(kPrefixWarning));
    const auto& invoker = catalog.get("answer_question")->lm_invoker;
    EXPECT_EQ(invoker->model_id(), "openai/gpt-5-nano");
    EXPECT_TRUE(invoker->thinking.enabled);
    EXPECT_EQ(invoker->thinking.kwargs, (Json{{"effort", "high"}}));
    EXPECT_EQ(catalog.get("answer_question")->prompt_builder->user_template, "{query}");
  }
  ScopedEnv unset("OPENAI_API_KEY", nullptr);
  EXPECT_EQ(error_of<qorv_core::ValueError>([&] { LMRequestProcessorCatalog::from_records(records); }),
            "Missing environment variable(s): OPENAI_API_KEY");
}

}  // namespace
}  // namespace lm_invoker_catalog_test
