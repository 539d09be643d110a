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
  const Json sheets = Json::array({sheets_server::sheet(0, "Other"),
                                   sheets_server::sheet(1234, "It's mine")});
  const Json values = Json::array({Json{"name", "system", "user"},
                                   Json{"qa", "", "{query}"},
                                   Json{"short"},
                                   Json::array(),
                                   Json{"long", "s", "u", "extra"}});
  // The title's quote is doubled inside the quoted range, then percent-encoded.
  ScriptedHttpServer server(
      sheets_server::worksheet_read("sheet-1", sheets, "%27It%27%27s%20mine%27", values));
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
    ScriptedHttpServer server(sheets_server::worksheet_read(
        "s", Json::array({sheets_server::sheet(0, "Sheet1")}), "unused", Json::array()));
    try {
      gs::load_gsheets(sheets_server::kEmail, qorv_core::Secret(sheets_server::test_key()), "s",
                       "7", at(server));
      ADD_FAILURE() << "no error";
    } catch (const qorv_core::ValueError& e) {
      EXPECT_STREQ(e.what(), "No worksheet with the id '7' in the spreadsheet.");
    }
    EXPECT_EQ(server.received().size(), 2u);
  }
  {
    auto exchanges = sheets_server::worksheet_read("s", Json::array(), "x", Json::array());
    exchanges.resize(2);
    exchanges[1].response = qorv_testing::ScriptedResponse::json(
        403, R"({"error": {"code": 403, "message": "The caller does not have permission"}})");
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
