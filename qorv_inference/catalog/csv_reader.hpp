// CSV reading with the rules of Python's csv module (default dialect) and its DictReader, as
// the catalogs read their files: quoted fields, embedded line breaks and doubled quotes, a
// leading byte-order mark dropped.
//
//   std::vector<qorv_core::Json> records =
//       qorv_inference::catalog::csv_reader::read_records("name,user\r\nqa,\"{query}\"\r\n");
//   // records[0] == {"name": "qa", "user": "{query}"}
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qorv_core/json.hpp"

namespace qorv_inference::catalog::csv_reader {

// The column that collects the cells of a row longer than the header (DictReader's restkey).
inline constexpr std::string_view REST_KEY = "None";

// The missing-value marker of an empty cell: a not-a-number whose text form is "nan".
qorv_core::Json missing_value();
bool is_missing_value(const qorv_core::Json& value);

// Every row as its cells, blank lines as empty rows. Line ends are "\r\n", "\n" or "\r"
// (inside quotes they are kept in the cell); a quote inside an unquoted cell is kept, text
// after a closing quote joins the cell, and a quoted cell still open at the end of the text
// ends there. A UTF-8 byte-order mark at the start is dropped. ValueError naming the byte
// offset when the text is not UTF-8.
std::vector<std::vector<std::string>> read_rows(std::string_view text);

// The first row names the columns; every later non-blank row is one record holding every
// column in header order: an empty or absent cell gives missing_value(), cells past the
// header's width are a list under REST_KEY. A repeated column name keeps its first place and
// the later cell. An empty text gives no record.
std::vector<qorv_core::Json> read_records(std::string_view text);

// read_records of a file's bytes. OSError / FileNotFoundError naming the path when it cannot
// be read.
std::vector<qorv_core::Json> read_csv_file(const std::string& path);

}  // namespace qorv_inference::catalog::csv_reader
