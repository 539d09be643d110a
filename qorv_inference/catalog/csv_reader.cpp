/*
 * Reads CSV bytes into JSON records keyed by the header row. A file's bytes pass from
 * read_csv_file to read_records, which has read_rows check the encoding, drop a byte order mark
 * and split the text into lines. RowParser takes those lines in order and keeps its state between
 * them, because a quoted cell may run over several lines; end_of_input must follow the last line
 * to release such an open cell. Cells stay text, and empty or absent ones become a NaN marker that
 * is_missing_value recognises.
 */
#include "qorv_inference/catalog/csv_reader.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "qorv_core/exceptions.hpp"

namespace qorv_inference::catalog::csv_reader {

namespace csv_detail {

// Offset of the first byte that does not belong to a well-formed UTF-8 sequence, or npos.
std::size_t invalid_utf8_at(std::string_view text) {
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < text.size()) {
    const unsigned char c = byte(i);
    std::size_t extra = 0;
    // The smallest code point this sequence length may encode; a lower result means an overlong
    // form. For example, C0 AF decodes to 0x2F, below 0x80, and is refused.
    unsigned min = 0;
    unsigned code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, code = c & 0x07;
    } else {
      return i;
    }
    // The sequence would run past the end of the text, so its lead byte is reported.
    if (i + extra >= text.size()) return i;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return i;
      code = (code << 6) | (byte(i + k) & 0x3F);
    }
    // Besides overlong forms, this refuses values above the Unicode range and the surrogates,
    // which UTF-8 may not encode.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return i;
    i += extra + 1;
  }
  return std::string_view::npos;
}

// START_RECORD means no row is open. EAT_CRNL means the row's last cell is saved and only the
// end-of-line step is still due.
enum class State { START_RECORD, START_FIELD, IN_FIELD, IN_QUOTED_FIELD, QUOTE_IN_QUOTED_FIELD, EAT_CRNL };

// The reader's state machine over one line at a time, as the csv module runs it: every
// character of the line, then an end-of-line step.
class RowParser {
 public:
  // Rows are appended to the caller's vector, which must outlive the parser.
  explicit RowParser(std::vector<std::vector<std::string>>& rows) : rows_(rows) {}

  // Takes one line with its line break, if it has one. The row is complete only when the state is
  // back at START_RECORD; inside an open quoted cell the saved cells wait for the next line. A
  // blank line yields a row without cells.
  void line(std::string_view text) {
    for (const char c : text) character(c);
    end_of_line();
    if (state_ == State::START_RECORD) {
      rows_.push_back(std::move(fields_));
      // A moved-from vector has no guaranteed content, so it is cleared before reuse.
      fields_.clear();
    }
  }

  void end_of_input() {
    // An open quoted cell (or the cells before it) ends with the text.
    if (!field_.empty() || state_ == State::IN_QUOTED_FIELD) {
      save_field();
      rows_.push_back(std::move(fields_));
      fields_.clear();
    }
  }

 private:
  void save_field() {
    fields_.push_back(std::move(field_));
    field_.clear();
  }
  // With eol false a break character was just read, and the "\n" of a "\r\n" pair may still
  // follow, so the row closes later in end_of_line. With eol true the line had no break and the
  // row closes at once.
  void line_break(bool eol) {
    save_field();
    state_ = eol ? State::START_RECORD : State::EAT_CRNL;
  }

  // Takes one character. For a,"b""c" and a line break, the comma saves a, the doubled quote adds
  // one quote to the cell, and the break saves b"c as the second cell.
  void character(char c) {
    const bool newline = c == '\n' || c == '\r';
    switch (state_) {
      case State::START_RECORD:
        if (newline) {
          state_ = State::EAT_CRNL;
          return;
        }
        // Set before falling through because a leading comma leaves the state alone; end_of_line
        // then still saves the empty cell after it, so a line holding only a comma gives two empty
        // cells.
        state_ = State::START_FIELD;
        [[fallthrough]];
      case State::START_FIELD:
        if (newline) {
          line_break(false);
        } else if (c == '"') {
          state_ = State::IN_QUOTED_FIELD;
        } else if (c == ',') {
          save_field();
        } else {
          field_.push_back(c);
          state_ = State::IN_FIELD;
        }
        return;
      case State::IN_FIELD:
        if (newline) {
          line_break(false);
        } else if (c == ',') {
          save_field();
          state_ = State::START_FIELD;
        } else {
          // A quote inside an unquoted cell is ordinary text.
          field_.push_back(c);
        }
        return;
      case State::IN_QUOTED_FIELD:
        if (c == '"') {
          state_ = State::QUOTE_IN_QUOTED_FIELD;
        } else {
          // Commas and line breaks inside quotes belong to the cell.
          field_.push_back(c);
        }
        return;
      case State::QUOTE_IN_QUOTED_FIELD:
        if (c == '"') {
          field_.push_back(c);
          state_ = State::IN_QUOTED_FIELD;
        } else if (c == ',') {
          save_field();
          state_ = State::START_FIELD;
        } else if (newline) {
          line_break(false);
        } else {
          // Text after a closing quote joins the cell unquoted, so "ab"c reads as abc.
          field_.push_back(c);
          state_ = State::IN_FIELD;
        }
        return;
      case State::EAT_CRNL:
        // Lines end at every line break, so only line breaks can follow one here.
        return;
    }
  }

  void end_of_line() {
    switch (state_) {
      case State::START_RECORD:
      // The quoted cell stays open and continues with the next line.
      case State::IN_QUOTED_FIELD:
        return;
      case State::START_FIELD:
      case State::IN_FIELD:
      case State::QUOTE_IN_QUOTED_FIELD:
        line_break(true);
        return;
      case State::EAT_CRNL:
        state_ = State::START_RECORD;
        return;
    }
  }

  std::vector<std::vector<std::string>>& rows_;
  // Finished cells of the open row; field_ holds the cell being read.
  std::vector<std::string> fields_{};
  std::string field_{};
  State state_ = State::START_RECORD;
};

}  // namespace csv_detail

qorv_core::Json missing_value() { return qorv_core::Json(std::numeric_limits<double>::quiet_NaN()); }

// Uses isnan because NaN never equals itself, so comparing with missing_value() would always fail.
bool is_missing_value(const qorv_core::Json& value) {
  return value.is_number_float() && std::isnan(value.get<double>());
}

std::vector<std::vector<std::string>> read_rows(std::string_view text) {
  // Checked before the byte order mark is removed, so the reported offset counts from the start of
  // the given text.
  if (const std::size_t bad = csv_detail::invalid_utf8_at(text); bad != std::string_view::npos) {
    throw qorv_core::ValueError("The CSV text is not valid UTF-8 at byte " + std::to_string(bad) +
                                ".");
  }
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  if (text.substr(0, bom.size()) == bom) text.remove_prefix(bom.size());
  std::vector<std::vector<std::string>> rows;
  csv_detail::RowParser parser(rows);
  // Lines as universal newlines split them, each keeping its line break.
  std::size_t start = 0;
  // "\r\n", "\n" and a lone "\r" each end a line. In "a\r\nb" the break is found at 1 and end
  // becomes 3, so the next line starts at b.
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      end = text.size();
    } else if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') {
      end += 2;
    } else {
      end += 1;
    }
    parser.line(text.substr(start, end - start));
    start = end;
  }
  parser.end_of_input();
  return rows;
}

std::vector<qorv_core::Json> read_records(std::string_view text) {
  std::vector<std::vector<std::string>> rows = read_rows(text);
  std::vector<qorv_core::Json> records;
  if (rows.empty()) return records;
  // Stays valid because rows is not changed after this point.
  const std::vector<std::string>& header = rows.front();
  for (std::size_t r = 1; r < rows.size(); ++r) {
    const std::vector<std::string>& row = rows[r];
    // Blank lines make no record; a line holding only commas does, with its header columns
    // missing.
    if (row.empty()) continue;
    qorv_core::Json record = qorv_core::Json::object();
    // Every header column gets a member. With the header a,b,c the row 1, gives a the text "1" and
    // marks b and c missing. If a column name repeats, the later cell replaces the earlier.
    for (std::size_t c = 0; c < header.size(); ++c) {
      if (c < row.size() && !row[c].empty()) {
        record[header[c]] = row[c];
      } else {
        record[header[c]] = missing_value();
      }
    }
    // Surplus cells are kept together as an array under REST_KEY.
    if (row.size() > header.size()) {
      qorv_core::Json rest = qorv_core::Json::array();
      for (std::size_t c = header.size(); c < row.size(); ++c) rest.push_back(row[c]);
      record[std::string(REST_KEY)] = std::move(rest);
    }
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<qorv_core::Json> read_csv_file(const std::string& path) {
  // Binary mode hands the line breaks to read_rows unchanged.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, before later calls can overwrite errno.
    const int error = errno;
    const std::string reason = std::strerror(error);
    if (error == ENOENT) {
      throw qorv_core::FileNotFoundError("[Errno 2] " + reason + ": '" + path + "'");
    }
    throw qorv_core::OSError("[Errno " + std::to_string(error) + "] " + reason + ": '" + path + "'");
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return read_records(bytes);
}

}  // namespace qorv_inference::catalog::csv_reader
