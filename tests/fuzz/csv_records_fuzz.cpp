// Fuzz entry for the catalogs' CSV reader: any input reads to rows or fails with ValueError
// (text that is not UTF-8); every record holds the header's columns, plus the rest column
// exactly when its row is longer; and the rows written back with every cell quoted read to
// the same rows.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/catalog/csv_reader.hpp"

namespace qorv_fuzz {

inline std::string quoted_csv(const std::vector<std::vector<std::string>>& rows) {
  std::string out;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) out.push_back(',');
      out.push_back('"');
      for (const char c : row[i]) {
        out.push_back(c);
        if (c == '"') out.push_back('"');
      }
      out.push_back('"');
    }
    out += "\r\n";
  }
  return out;
}

inline int csv_records_one_input(const std::uint8_t* data, std::size_t size) {
  namespace csv = qorv_inference::catalog::csv_reader;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::vector<std::string>> rows;
  try {
    rows = csv::read_rows(text);
  } catch (const qorv_core::ValueError&) {
    return 0;
  }
  const std::vector<qorv_core::Json> records = csv::read_records(text);
  if (!rows.empty()) {
    std::set<std::string> columns(rows.front().begin(), rows.front().end());
    std::size_t data_rows = 0;
    for (std::size_t r = 1; r < rows.size(); ++r) {
      if (rows[r].empty()) continue;
      const qorv_core::Json& record = records.at(data_rows++);
      const bool longer = rows[r].size() > rows.front().size();
      const std::size_t rest = longer && !columns.contains(std::string(csv::REST_KEY)) ? 1 : 0;
      if (record.size() != columns.size() + rest) __builtin_trap();
      if (longer && !record.contains(std::string(csv::REST_KEY))) __builtin_trap();
    }
    if (data_rows != records.size()) __builtin_trap();
  } else if (!records.empty()) {
    __builtin_trap();
  }
  if (csv::read_rows(quoted_csv(rows)) != rows) __builtin_trap();
  return 0;
}

}  // namespace qorv_fuzz

#ifndef QORV_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qorv_fuzz::csv_records_one_input(data, size);
}
#endif
