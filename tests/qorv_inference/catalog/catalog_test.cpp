#include "qorv_inference/catalog/catalog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_inference/catalog/csv_reader.hpp"
#include "qorv_inference/catalog/prompt_builder_catalog.hpp"
#include "tests/qorv_clients/google_sheets/sheets_server.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/tls_certificate.hpp"
#include "tests/testing/paths.hpp"
#include "tests/testing/scripted_run.hpp"

namespace catalog_test {
namespace {

using qorv_core::Json;
using qorv_inference::catalog::CatalogRecordHelpers;
using qorv_inference::catalog::GSheetsSource;
using qorv_inference::catalog::PromptBuilderCatalog;
namespace csv = qorv_inference::catalog::csv_reader;
using ::testing::ElementsAre;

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

std::vector<std::string> catalog_warnings(const qorv_core::LogCapture& logs) {
  return logs.texts("Catalog", qorv_core::LogLevel::WARNING);
}

// A file under the test's own temporary folder, removed at the end.
class TempFile {
 public:
  explicit TempFile(const std::string& contents, const std::string& suffix = ".csv")
      : path_(::testing::TempDir() + "catalog_test_" + std::to_string(counter()++) + suffix) {
    std::ofstream(path_, std::ios::binary) << contents;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::string path_;
};

// ---- CSV reading, against Python's csv.DictReader ----

TEST(CsvReader, AgreesWithPythonsDictReader) {
  const Json cases = qorv_testing::fixture_json("catalog/csv_records.json");
  ASSERT_GT(cases.size(), 30u);
  for (const auto& c : cases) {
    const std::string name = c["name"].get<std::string>();
    const std::vector<Json> records = csv::read_records(c["text"].get<std::string>());
    ASSERT_EQ(records.size(), c["records"].size()) << name;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const Json& expected = c["records"][i];
      ASSERT_EQ(records[i].size(), expected.size()) << name << " record " << i;
      std::size_t k = 0;
      for (const auto& [column, cell] : records[i].items()) {
        const Json& pair = expected[k++];
        EXPECT_EQ(column, pair[0].get<std::string>()) << name;
        if (pair[1].is_null()) {
          EXPECT_TRUE(csv::is_missing_value(cell)) << name << " " << column << ": " << cell;
        } else {
          EXPECT_EQ(cell, pair[1]) << name << " " << column;
        }
      }
    }
  }
}

TEST(CsvReader, RefusesTextThatIsNotUtf8AndReportsUnreadableFiles) {
  EXPECT_EQ(error_of<qorv_core::ValueError>([] { csv::read_records("a\n\xC3(\n"); }),
            "The CSV text is not valid UTF-8 at byte 2.");
  EXPECT_THAT(error_of<qorv_core::FileNotFoundError>(
                  [] { csv::read_csv_file("/nonexistent/catalog.csv"); }),
              ::testing::HasSubstr("'/nonexistent/catalog.csv'"));
  // The marker reads as "nan" and as empty.
  EXPECT_TRUE(std::isnan(csv::missing_value().get<double>()));
}

// ---- record helpers ----

TEST(CatalogRecordHelpers, TextExtraction) {
  const Json record = {{"nan_text", "nan"}, {"marker", csv::missing_value()}, {"empty", ""},
                       {"zero", 0},         {"false", false},               {"zero_text", "0"},
                       {"five", 5},         {"true", true},                 {"text", "x"}};
  for (const char* key : {"absent", "nan_text", "marker", "empty", "zero", "false"}) {
    EXPECT_EQ(CatalogRecordHelpers::_extract_string_data(record, key), "") << key;
  }
  EXPECT_EQ(CatalogRecordHelpers::_extract_string_data(record, "zero_text"), "0");
  EXPECT_EQ(CatalogRecordHelpers::_extract_string_data(record, "five"), 5);
  EXPECT_EQ(CatalogRecordHelpers::_extract_string_data(record, "true"), true);
  EXPECT_EQ(CatalogRecordHelpers::_extract_string_data(record, "text"), "x");
}

TEST(CatalogRecordHelpers, DictExtractionWarnsAboutMalformedJson) {
  const Json record = {{"name", "r1"},
                       {"mapping", {{"a", 1}}},
                       {"object", R"({"b": 2})"},
                       {"array", "[1, 2]"},
                       {"broken", "{not json"},
                       {"marker", csv::missing_value()},
                       {"number", 3}};
  qorv_core::LogCapture logs;
  EXPECT_EQ(CatalogRecordHelpers::_extract_dict_data(record, "mapping"), (Json{{"a", 1}}));
  EXPECT_EQ(CatalogRecordHelpers::_extract_dict_data(record, "object"), (Json{{"b", 2}}));
  EXPECT_EQ(CatalogRecordHelpers::_extract_dict_data(record, "array"), (Json{1, 2}));
  EXPECT_EQ(CatalogRecordHelpers::_extract_dict_data(record, "absent"), Json::object());
  EXPECT_EQ(CatalogRecordHelpers::_extract_dict_data(record, "marker"), Json::object());
  EXPECT_TRUE(catalog_warnings(logs).empty());
  EXPECT_EQ(CatalogRecordHelpers::_extract_dict_data(record, "broken"), Json::object());
  EXPECT_THAT(catalog_warnings(logs),
              ElementsAre("The broken of record 'r1' is not valid JSON; an empty mapping is used."));
  EXPECT_THROW(CatalogRecordHelpers::_extract_dict_data(record, "number"), qorv_core::TypeError);
}

TEST(CatalogRecordHelpers, ColumnValidation) {
  qorv_core::LogCapture logs;
  CatalogRecordHelpers::_validate_columns(Json{{"a", 1}, {"b", 2}, {"c", 3}}, {"a", "b"});
  EXPECT_THAT(catalog_warnings(logs), ElementsAre("Ignoring extra columns: c"));
  EXPECT_EQ(error_of<qorv_core::ValueError>([] {
              CatalogRecordHelpers::_validate_columns(Json{{"a", 1}, {"c", 3}}, {"a", "b"});
            }),
            "Missing required columns: b");
  EXPECT_EQ(catalog_warnings(logs).size(), 1u);
  CatalogRecordHelpers::_validate_columns(Json{{"a", 1}, {"b", ""}}, {"a", "b"});
  EXPECT_EQ(catalog_warnings(logs).size(), 1u);
}

TEST(CatalogRecordHelpers, GSheetsCredentials) {
  const std::string key = sheets_server::test_key();
  const TempFile good(Json{{"type", "service_account"},
                           {"client_email", "file@x.iam"},
                           {"private_key", key},
                           {"private_key_id", "unused"}}
                          .dump(),
                      ".json");
  auto [email, secret] = CatalogRecordHelpers::_get_gsheets_credentials(
      good.path(), std::string("given@x"), qorv_core::Secret("given"));
  EXPECT_EQ(email, "file@x.iam");
  EXPECT_EQ(secret.reveal(), key);

  const TempFile only_email(Json{{"client_email", "file@x.iam"}}.dump(), ".json");
  // A broken file whose text holds part of a key: the message never quotes it.
  const TempFile broken("{\"private_key\": \"-----BEGIN PRIVATE KEY-----\nMIIE", ".json");
  const TempFile array("[1, 2]", ".json");
  struct Case {
    std::optional<std::string> path, email;
    std::optional<qorv_core::Secret> key;
    std::string message;
  };
  const std::vector<Case> cases = {
      {only_email.path(), {}, {},
       "Error reading credential file: The credential file is missing 'client_email' or "
       "'private_key'."},
      {broken.path(), {}, {},
       "Error reading credential file: The credential file is not valid JSON (error at byte 45)."},
      {array.path(), {}, {},
       "Error reading credential file: The credential file does not hold a JSON object."},
      {"/nonexistent/sa.json", {}, {},
       "Error reading credential file: [Errno 2] No such file or directory: "
       "'/nonexistent/sa.json'"},
      {std::string(""), std::string("e"), {},
       "Authentication failed: 'client_email' and 'private_key' are required."},
      {{}, {}, qorv_core::Secret("k"),
       "Authentication failed: 'client_email' and 'private_key' are required."},
  };
  for (const auto& c : cases) {
    const std::string message = error_of<qorv_core::ValueError>(
        [&] { CatalogRecordHelpers::_get_gsheets_credentials(c.path, c.email, c.key); });
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(message.find("BEGIN"), std::string::npos);
  }
  // The failure is attached as the cause.
  try {
    CatalogRecordHelpers::_get_gsheets_credentials(only_email.path(), {}, {});
  } catch (const qorv_core::ValueError& e) {
    EXPECT_THROW(std::rethrow_if_nested(e), qorv_core::ValueError);
  }
}

// ---- loading, named access ----

TEST(BaseCatalog, LoadsFromRecordsCsvAndSheetsAndNamesMissingComponents) {
  const std::vector<Json> records = {
      {{"name", "qa"}, {"system", ""}, {"user", "{query}"}, {"kwargs", ""}},
      {{"name", "sum"}, {"system", "Be brief."}, {"user", "{text}"}, {"kwargs", ""}},
      {{"name", "qa"}, {"system", ""}, {"user", "Q: {query}"}, {"kwargs", ""}}};
  qorv_core::LogCapture logs;
  const PromptBuilderCatalog from_records = PromptBuilderCatalog::from_records(records);
  // The later record's builder, at the first one's place, with a warning naming the name.
  ASSERT_EQ(from_records.components.size(), 2u);
  EXPECT_EQ(from_records.components.begin()->first, "qa");
  EXPECT_EQ(from_records.get("qa")->user_template, "Q: {query}");
  EXPECT_THAT(catalog_warnings(logs),
              ElementsAre("The PromptBuilderCatalog loads more than one record named 'qa'; the "
                          "later record's component is kept."));
  EXPECT_EQ(error_of<qorv_inference::catalog::AttributeError>([&] { from_records.get("nope"); }),
            "The PromptBuilderCatalog has no 'nope' component. Error message: 'nope'");
  // The failed lookup is attached as the cause.
  try {
    from_records.get("nope");
    ADD_FAILURE() << "no error";
  } catch (const qorv_inference::catalog::AttributeError& e) {
    try {
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no cause";
    } catch (const qorv_core::KeyError& cause) {
      EXPECT_STREQ(cause.what(), "'nope'");
    }
  }

  const TempFile header_only("name,system,user,kwargs\r\n");
  EXPECT_TRUE(PromptBuilderCatalog::from_csv(header_only.path()).components.empty());
  const TempFile file(qorv_testing::read_fixture("catalog/prompt_builders.csv"));
  const PromptBuilderCatalog from_csv = PromptBuilderCatalog::from_csv(file.path());
  EXPECT_EQ(from_csv.get("answer_question")->user_template, "{query}");
  EXPECT_EQ(from_csv.get("answer_question")->system_template,
            "Answer from the context.\n```{context}```");
  EXPECT_EQ(from_csv.get("answer_question")->key_defaults, (Json{{"context", "<default context>"}}));
  EXPECT_EQ(from_csv.get("plain")->system_template, "");
  EXPECT_EQ(from_csv.get("plain")->prompt_key_set, (std::set<std::string>{"query"}));

  // From a worksheet, signed in with a service-account file.
  qorv_testing::ScriptedHttpServer server(sheets_server::worksheet_read(
      "book", "spreadsheet_prompts.json", "%27Prompts%27", "values_prompts.json"));
  const TempFile account(Json{{"type", "service_account"},
                              {"client_email", sheets_server::kEmail},
                              {"private_key", sheets_server::test_key()}}
                             .dump(),
                         ".json");
  GSheetsSource source;
  source.sheet_id = "book";
  source.credential_file_path = account.path();
  source.token_url = server.url("/token");
  source.sheets_base_url = server.url("");
  const PromptBuilderCatalog from_sheets = PromptBuilderCatalog::from_gsheets(source);
  EXPECT_EQ(from_sheets.get("qa")->user_template, "{query}");
  EXPECT_EQ(from_sheets.get("sum")->system_template, "Sum up.");
  server.verify();
}

// A catalog loaded by code that runs on an event loop: the load blocks that thread.
qorv_core::Task<PromptBuilderCatalog> load_inside_loop(GSheetsSource source) {
  co_return PromptBuilderCatalog::from_gsheets(source);
}

TEST(BaseCatalog, LoadsFromSheetsOnAThreadThatRunsAnEventLoop) {
  qorv_testing::ScriptedHttpServer server(sheets_server::worksheet_read(
      "book", "spreadsheet_prompts.json", "%27Prompts%27", "values_prompts.json"));
  GSheetsSource source;
  source.sheet_id = "book";
  source.client_email = sheets_server::kEmail;
  source.private_key = qorv_core::Secret(sheets_server::test_key());
  source.token_url = server.url("/token");
  source.sheets_base_url = server.url("");
  boost::asio::io_context io;
  const PromptBuilderCatalog catalog = qorv_testing::run_on(io, load_inside_loop(source));
  EXPECT_EQ(catalog.get("qa")->user_template, "{query}");
  server.verify();
}

TEST(PromptBuilderCatalog, RecordsThatCannotMakeABuilder) {
  struct Case {
    const char* name;
    Json record;
    const char* kind;  // "value" or "type"
  };
  const std::vector<Case> cases = {
      {"both templates empty", {{"name", "a"}, {"system", ""}, {"user", csv::missing_value()}, {"kwargs", ""}}, "value"},
      {"missing column", {{"name", "a"}, {"system", ""}, {"user", "{q}"}}, "value"},
      {"unknown builder argument", {{"name", "a"}, {"system", ""}, {"user", "{q}"}, {"kwargs", R"({"temperature": 1})"}}, "type"},
      {"template again by name", {{"name", "a"}, {"system", ""}, {"user", "{q}"}, {"kwargs", R"({"user_template": "x"})"}}, "type"},
      {"kwargs an array", {{"name", "a"}, {"system", ""}, {"user", "{q}"}, {"kwargs", "[1]"}}, "type"},
      {"kwargs a number", {{"name", "a"}, {"system", ""}, {"user", "{q}"}, {"kwargs", 7}}, "type"},
  };
  for (const auto& c : cases) {
    const std::vector<Json> records = {c.record};
    if (std::string(c.kind) == "value") {
      EXPECT_THROW(PromptBuilderCatalog::from_records(records), qorv_core::ValueError) << c.name;
    } else {
      EXPECT_THROW(PromptBuilderCatalog::from_records(records), qorv_core::TypeError) << c.name;
    }
  }
  // Malformed kwargs give the builder no further arguments, with the warning; the caller's
  // mapping is not changed by the load.
  const Json kwargs = {{"key_defaults", {{"q", "d"}}}};
  const std::vector<Json> records = {
      {{"name", "broken"}, {"system", "S"}, {"user", "{q}"}, {"kwargs", "{oops"}},
       {{"name", "mapped"}, {"system", ""}, {"user", "{q}"}, {"kwargs", kwargs}}};
  qorv_core::LogCapture logs;
  const PromptBuilderCatalog catalog = PromptBuilderCatalog::from_records(records);
  EXPECT_EQ(catalog.get("broken")->key_defaults, Json::object());
  EXPECT_EQ(catalog.get("mapped")->key_defaults, (Json{{"q", "d"}}));
  EXPECT_THAT(catalog_warnings(logs),
              ElementsAre("The kwargs of record 'broken' is not valid JSON; an empty mapping is used."));
}

}  // namespace
}  // namespace catalog_test
