#include "qorv_clients/google_sheets/sheets.hpp"

#include <exception>
#include <thread>
#include <utility>

#include "qorv_clients/auth.hpp"
#include "qorv_clients/auth/google_auth.hpp"
#include "qorv_clients/rest.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/worker_pool.hpp"

namespace qorv_clients::google_sheets {

namespace sheets_detail {

// A failed call names the spreadsheet and the status after the API's own words (which for a
// wrong id are only "Requested entity was not found."), with what usually causes it.
ErrorTable error_table(const std::string& spreadsheet_id, const std::string& client_email) {
  ErrorTable table;
  table.status_type_name = [](int) { return std::string(SHEETS_HTTP_ERROR); };
  table.read_response = [spreadsheet_id, client_email](ProviderError& error,
                                                       const ErrorResponse& response) {
    std::string status;
    if (response.body && response.body->is_object()) {
      const auto inner = response.body->find("error");
      if (inner != response.body->end() && inner->is_object()) {
        const auto text = inner->find("status");
        if (text != inner->end() && text->is_string()) {
          error.status = *text;
          status = " " + text->get<std::string>();
        }
      }
    }
    std::string context = "The Sheets API answered HTTP " + std::to_string(response.status) +
                          status + " for the spreadsheet '" + spreadsheet_id + "'";
    if (response.status == 404) {
      context += ": check the sheet id, and that the spreadsheet is shared with " + client_email;
    } else if (response.status == 403) {
      context += ": check that the spreadsheet is shared with " + client_email +
                 " and that the Google Sheets API is enabled for its project";
    }
    error.set_message(error.message() + "\n" + context + ".");
  };
  return table;
}

// A1 notation of a whole sheet: the title quoted, its quotes doubled.
std::string whole_sheet_range(const std::string& title) {
  std::string out = "'";
  for (const char c : title) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out + "'";
}

std::string title_of(const qorv_core::Json& spreadsheet, const std::string& spreadsheet_id,
                     const std::string& worksheet_id) {
  std::string ids;
  const auto sheets = spreadsheet.find("sheets");
  if (sheets != spreadsheet.end() && sheets->is_array()) {
    for (const auto& sheet : *sheets) {
      const auto properties = sheet.find("properties");
      if (properties == sheet.end() || !properties->is_object()) continue;
      const auto id = properties->find("sheetId");
      const auto title = properties->find("title");
      if (id == properties->end() || title == properties->end() || !title->is_string()) continue;
      const std::string id_text = id->is_number_integer() ? std::to_string(id->get<std::int64_t>())
                                  : id->is_string()       ? id->get<std::string>()
                                                          : std::string();
      if (id_text == worksheet_id) return title->get<std::string>();
      ids += (ids.empty() ? "" : ", ") + id_text;
    }
  }
  throw qorv_core::ValueError(
      "No worksheet with the id '" + worksheet_id + "' in the spreadsheet '" + spreadsheet_id +
      "' (its worksheet ids: " + (ids.empty() ? std::string("none") : ids) + ").");
}

std::vector<qorv_core::Json> records_of(const qorv_core::Json& values) {
  std::vector<qorv_core::Json> records;
  const auto rows = values.find("values");
  if (rows == values.end() || !rows->is_array() || rows->empty()) return records;
  std::vector<std::string> header;
  for (const auto& cell : rows->front()) {
    header.push_back(cell.is_string() ? cell.get<std::string>() : cell.dump());
  }
  for (std::size_t r = 1; r < rows->size(); ++r) {
    const qorv_core::Json& row = (*rows)[r];
    if (!row.is_array() || row.empty()) continue;
    qorv_core::Json record = qorv_core::Json::object();
    for (std::size_t c = 0; c < header.size(); ++c) {
      record[header[c]] = c < row.size() ? row[c] : qorv_core::Json("");
    }
    if (row.size() > header.size()) {
      qorv_core::Json rest = qorv_core::Json::array();
      for (std::size_t c = header.size(); c < row.size(); ++c) rest.push_back(row[c]);
      record[std::string(REST_KEY)] = std::move(rest);
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace sheets_detail

qorv_core::Task<std::vector<qorv_core::Json>> read_worksheet(std::string client_email,
                                                             qorv_core::Secret private_key,
                                                             std::string spreadsheet_id,
                                                             std::string worksheet_id,
                                                             SheetsOptions options) {
  const std::string reader = client_email;
  GoogleServiceAccount account;
  account.client_email = std::move(client_email);
  account.private_key = std::move(private_key);
  ServiceAccountTokenOptions token_options;
  token_options.account = std::move(account);
  token_options.scope = std::string(SHEETS_READONLY_SCOPE);
  token_options.token_endpoint = options.token_url;
  token_options.timeout = options.timeout;
  token_options.http = options.http;
  token_options.clock = options.clock;
  auto source = std::make_shared<ServiceAccountTokenSource>(std::move(token_options));
  BearerTokenOptions bearer;
  bearer.source = std::move(source);
  rest::ClientOptions client_options;
  client_options.base_url = options.base_url;
  client_options.timeout = options.timeout;
  client_options.authorizer = std::make_shared<BearerTokenAuthorizer>(std::move(bearer));
  client_options.errors = sheets_detail::error_table(spreadsheet_id, reader);
  client_options.http = options.http;
  rest::Client client(std::move(client_options));

  std::exception_ptr failure;
  std::vector<qorv_core::Json> records;
  try {
    const std::string spreadsheet = "/v4/spreadsheets/" + rest::path_segment(spreadsheet_id);
    rest::Query fields = {{"fields", "sheets.properties"}};
    const qorv_core::Json metadata = co_await client.request_json("GET", spreadsheet, fields);
    const std::string range = sheets_detail::whole_sheet_range(
        sheets_detail::title_of(metadata, spreadsheet_id, worksheet_id));
    const qorv_core::Json values =
        co_await client.request_json("GET", spreadsheet + "/values/" + rest::path_segment(range));
    records = sheets_detail::records_of(values);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await client.close();
  if (failure) std::rethrow_exception(failure);
  co_return records;
}

std::vector<qorv_core::Json> load_gsheets(const std::string& client_email,
                                          const qorv_core::Secret& private_key,
                                          const std::string& spreadsheet_id,
                                          const std::string& worksheet_id, SheetsOptions options) {
  auto read = qorv_core::syncify([](std::string email, qorv_core::Secret key, std::string sheet,
                                    std::string worksheet, SheetsOptions o) {
    return read_worksheet(std::move(email), std::move(key), std::move(sheet), std::move(worksheet),
                          std::move(o));
  });
  // The read gets a loop and a thread of its own: the caller's thread may be running an
  // event loop, which cannot turn while it waits here, and a synchronous loader blocks it.
  std::vector<qorv_core::Json> rows;
  std::exception_ptr failure;
  std::thread reader([&] {
    try {
      rows = read(client_email, private_key, spreadsheet_id, worksheet_id, std::move(options));
    } catch (...) {
      failure = std::current_exception();
    }
  });
  reader.join();
  if (failure) std::rethrow_exception(failure);
  return rows;
}

}  // namespace qorv_clients::google_sheets
