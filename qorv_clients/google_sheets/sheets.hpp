// The Google Sheets API v4 client of the catalogs: one worksheet's rows as records, read
// with a service account's token for the read-only Sheets scope.
//
//   qorv_clients::google_sheets::SheetsOptions options{};
//   std::vector<qorv_core::Json> rows = qorv_clients::google_sheets::load_gsheets(
//       "robot@project.iam.gserviceaccount.com", qorv_core::Secret("-----BEGIN PRIVATE KEY-----"),
//       "1AbCdEf", "0", options);
//   // rows[0] == {"name": "qa", "user": "{query}"}
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_core/json.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_core/task.hpp"
#include "qorv_support/http/client.hpp"

namespace qorv_clients::google_sheets {

inline constexpr std::string_view SHEETS_READONLY_SCOPE =
    "https://www.googleapis.com/auth/spreadsheets.readonly";
inline constexpr std::string_view SHEETS_BASE_URL = "https://sheets.googleapis.com";
// The type name of a failed Sheets call, as Google's API client raises it.
inline constexpr std::string_view SHEETS_HTTP_ERROR = "googleapiclient.errors.HttpError";
// Cells past the header's width, as one list (the CSV reader's name for them too).
inline constexpr std::string_view REST_KEY = "None";

struct SheetsOptions {
  // Where the assertion is exchanged; the assertion's audience stays Google's token URL.
  std::string token_url = "https://oauth2.googleapis.com/token";
  std::string base_url = std::string(SHEETS_BASE_URL);
  std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(120);
  std::shared_ptr<qorv_support::http::Client> http{};
  // The time the assertion is issued at; none: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock{};
};

// The worksheet whose sheet id is `worksheet_id` (a decimal text): its title from
// spreadsheets.get (fields=sheets.properties), then its values. The first row names the
// columns; every later row that is not empty is one record holding every column (cells the
// API leaves out are the empty text), and cells past the header's width are a list under
// REST_KEY. ValueError naming the id and the spreadsheet's ids when no sheet has it; a
// failed token exchange is the token source's ProviderError, a failed Sheets call a
// ProviderError SHEETS_HTTP_ERROR whose message is the API's on its first line, then the
// spreadsheet id, the status and, for 403 and 404, the usual cause.
qorv_core::Task<std::vector<qorv_core::Json>> read_worksheet(std::string client_email,
                                                             qorv_core::Secret private_key,
                                                             std::string spreadsheet_id,
                                                             std::string worksheet_id,
                                                             SheetsOptions options);
inline qorv_core::Task<std::vector<qorv_core::Json>> read_worksheet(std::string client_email,
                                                                    qorv_core::Secret private_key,
                                                                    std::string spreadsheet_id,
                                                                    std::string worksheet_id) {
  return read_worksheet(std::move(client_email), std::move(private_key), std::move(spreadsheet_id),
                        std::move(worksheet_id), SheetsOptions{});
}

// read_worksheet on a loop and a thread of its own, for synchronous callers: it blocks the
// calling thread until the rows are read, a thread running an event loop too (whose other
// work then waits; a coroutine awaits read_worksheet instead).
std::vector<qorv_core::Json> load_gsheets(const std::string& client_email,
                                          const qorv_core::Secret& private_key,
                                          const std::string& spreadsheet_id,
                                          const std::string& worksheet_id,
                                          SheetsOptions options = {});

}  // namespace qorv_clients::google_sheets
