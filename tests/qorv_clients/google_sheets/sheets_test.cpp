#include "qorv_clients/google_sheets/sheets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qorv_clients/provider_error.hpp"
#include "qorv_core/exceptions.hpp"
#include "tests/qorv_clients/google_sheets/sheets_server.hpp"

namespace sheets_test {
namespace {

using qorv_core::Json;
using qorv_testing::ScriptedHttpServer;
namespace gs = qorv_clients::google_sheets;

gs::SheetsOptions at(const ScriptedHttpServer& server) {
  gs::SheetsOptions options;
  options.token_url = server.url("/token");
  options.base_url = server.url("");
  return options;
}

TEST(GoogleSheets, MapsTheSheetIdToItsTitleAndPadsRowsToTheHeader) {
  // The title's quote is doubled inside the quoted range, then percent-encoded.
  ScriptedHttpServer server(sheets_server::worksheet_read(
      "sheet-1", "spreadsheet_two_sheets.json", "%27It%27%27s%20mine%27", "values_ragged.json"));
  const std::vector<Json> rows = gs::load_gsheets(
      sheets_server::kEmail, qorv_core::Secret(sheets_server::test_key()), "sheet-1", "1234",
      at(server));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (Json{{"name", "qa"}, {"system", ""}, {"user", "{query}"}}));
  EXPECT_EQ(rows[1], (Json{{"name", "short"}, {"system", ""}, {"user", ""}}));
  EXPECT_EQ(rows[2], (Json{{"name", "long"}, {"system", "s"}, {"user", "u"}, {"None", {"extra"}}}));
  server.verify();
}

TEST(GoogleSheets, AnUnknownSheetIdAndAFailedCallAreReported) {
  {
    ScriptedHttpServer server(sheets_server::worksheet_read("s", "spreadsheet_prompts.json", "unused",
                                                            "values_prompts.json"));
    try {
      gs::load_gsheets(sheets_server::kEmail, qorv_core::Secret(sheets_server::test_key()), "s",
                       "7", at(server));
      ADD_FAILURE() << "no error";
    } catch (const qorv_core::ValueError& e) {
      EXPECT_STREQ(e.what(), "No worksheet with the id '7' in the spreadsheet.");
    }
    EXPECT_EQ(server.received().size(), 2u);
    EXPECT_EQ(server.pending(), 1u);
  }
  {
    auto exchanges = sheets_server::worksheet_read("s", "spreadsheet_prompts.json", "x",
                                                   "values_prompts.json");
    exchanges.resize(2);
    exchanges[1].response = qorv_testing::ScriptedResponse::json(
        403, qorv_testing::read_fixture("google_sheets/error_permission.json"));
    ScriptedHttpServer server(exchanges);
    try {
      gs::load_gsheets(sheets_server::kEmail, qorv_core::Secret(sheets_server::test_key()), "s",
                       "0", at(server));
      ADD_FAILURE() << "no error";
    } catch (const qorv_clients::ProviderError& e) {
      EXPECT_EQ(e.type_name(), gs::SHEETS_HTTP_ERROR);
      EXPECT_EQ(e.status_code, 403);
    }
    server.verify();
  }
}

}  // namespace
}  // namespace sheets_test
