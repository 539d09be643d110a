/*
 * Drives load_gsheets against a loopback HTTP server that replays scripted exchanges, and checks
 * either the rows it returns or the error it throws. worksheet_read supplies the token, properties
 * and values exchanges; the failing cases shorten or replace them before the server is built, and
 * at() then points the client at that server. After each call the server is asked about the
 * exchanges as well, so a result counts only together with the requests behind it. The last test
 * repeats a successful read from inside a coroutine.
 */
#include "qorv_clients/google_sheets/sheets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "qorv_clients/provider_error.hpp"
#include "qorv_core/exceptions.hpp"
#include "tests/qorv_clients/google_sheets/sheets_server.hpp"
#include "tests/testing/scripted_run.hpp"

namespace sheets_test {
namespace {

using qorv_core::Json;
using qorv_testing::ScriptedHttpServer;
namespace gs = qorv_clients::google_sheets;

// The token URL carries its own path, while the base URL stays bare because the scripted targets
// already begin with /v4/spreadsheets.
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
  // The caller passes the worksheet id 1234, yet the values request must name the sheet by its
  // title, so the properties answer has to be read first.
  const std::vector<Json> rows =
      gs::load_gsheets(sheets_server::kEmail, qorv_core::Secret(sheets_server::test_key()),
                       "sheet-1", "1234", at(server));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (Json{{"name", "qa"}, {"system", ""}, {"user", "{query}"}}));
  // A row shorter than the header gets an empty string for each missing column.
  EXPECT_EQ(rows[1], (Json{{"name", "short"}, {"system", ""}, {"user", ""}}));
  // Cells beyond the header are kept, as a list under the key "None": name, system and user take
  // the first three, and the fourth, "extra", goes into the list.
  EXPECT_EQ(rows[2], (Json{{"name", "long"}, {"system", "s"}, {"user", "u"}, {"None", {"extra"}}}));
  server.verify();
}

TEST(GoogleSheets, AnUnknownSheetIdAndAFailedCallAreReported) {
  {
    ScriptedHttpServer server(sheets_server::worksheet_read("s", "spreadsheet_prompts.json",
                                                            "unused", "values_prompts.json"));
    try {
      gs::load_gsheets(sheets_server::kEmail, qorv_core::Secret(sheets_server::test_key()), "s",
                       "7", at(server));
      // Reached only when the load returns normally; without it a missing exception would pass
      // unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const qorv_core::ValueError& e) {
      EXPECT_STREQ(e.what(),
                   "No worksheet with the id '7' in the spreadsheet 's' (its worksheet ids: 0).");
    }
    // Of the three scripted exchanges two were used and one is left, so the unknown id stops the
    // load before any values are requested.
    EXPECT_EQ(server.received().size(), 2u);
    EXPECT_EQ(server.pending(), 1u);
  }
  {
    auto exchanges =
        sheets_server::worksheet_read("s", "spreadsheet_prompts.json", "x", "values_prompts.json");
    // Token and properties remain, and the properties answer becomes the 403, so the failure comes
    // after a successful token exchange.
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
      EXPECT_EQ(e.status, Json("PERMISSION_DENIED"));
      EXPECT_STREQ(e.what(),
                   "The caller does not have permission\nThe Sheets API answered HTTP 403 "
                   "PERMISSION_DENIED for the spreadsheet 's': check that the spreadsheet is "
                   "shared with reader@proj.iam.gserviceaccount.com and that the Google Sheets "
                   "API is enabled for its project.");
    }
    server.verify();
  }
}

TEST(GoogleSheets, AWrongSheetIdNamesTheIdTheStatusAndTheLikelyCause) {
  // The API says only "Requested entity was not found." for an id no spreadsheet has.
  auto exchanges = sheets_server::worksheet_read("no-such-book", "spreadsheet_prompts.json", "x",
                                                 "values_prompts.json");
  exchanges.resize(2);
  exchanges[1].response = qorv_testing::ScriptedResponse::json(
      404, qorv_testing::read_fixture("google_sheets/error_not_found.json"));
  ScriptedHttpServer server(exchanges);
  try {
    gs::load_gsheets(sheets_server::kEmail, qorv_core::Secret(sheets_server::test_key()),
                     "no-such-book", "0", at(server));
    ADD_FAILURE() << "no error";
  } catch (const qorv_clients::ProviderError& e) {
    EXPECT_EQ(e.type_name(), gs::SHEETS_HTTP_ERROR);
    EXPECT_EQ(e.status_code, 404);
    EXPECT_EQ(e.status, Json("NOT_FOUND"));
    // Unlike the 403 text, this hint begins with the sheet id and does not mention enabling the
    // API.
    EXPECT_STREQ(e.what(),
                 "Requested entity was not found.\nThe Sheets API answered HTTP 404 NOT_FOUND for "
                 "the spreadsheet 'no-such-book': check the sheet id, and that the spreadsheet is "
                 "shared with reader@proj.iam.gserviceaccount.com.");
    // The key never reaches the message.
    EXPECT_EQ(std::string(e.what()).find("PRIVATE KEY"), std::string::npos);
  }
  server.verify();
}

// A synchronous read made from inside a coroutine, on the thread that runs its loop.
qorv_core::Task<std::vector<Json>> read_inside_loop(gs::SheetsOptions options) {
  // The load is not awaited: it blocks this thread until the rows are there, so the loop running
  // the coroutine can make no progress meanwhile and the read must finish without its help.
  co_return gs::load_gsheets(sheets_server::kEmail, qorv_core::Secret(sheets_server::test_key()),
                             "sheet-1", "1234", std::move(options));
}

TEST(GoogleSheets, LoadsFromAThreadThatRunsAnEventLoop) {
  ScriptedHttpServer server(sheets_server::worksheet_read(
      "sheet-1", "spreadsheet_two_sheets.json", "%27It%27%27s%20mine%27", "values_ragged.json"));
  boost::asio::io_context io;
  const std::vector<Json> rows = qorv_testing::run_on(io, read_inside_loop(at(server)));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (Json{{"name", "qa"}, {"system", ""}, {"user", "{query}"}}));
  server.verify();
}

}  // namespace
}  // namespace sheets_test
