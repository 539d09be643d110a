/*
 * Supplies the parts of catalog loading that do not depend on the component type: resolving
 * credentials, fetching worksheet rows, and checking and reading the cells of one record. The cell
 * readers all build on _extract_string_data, which folds every kind of empty cell into the empty
 * text, so callers test for one case only. Problems that make a record unusable are thrown, while
 * extra columns, repeated names and malformed JSON text are only logged through one shared logger.
 */
#include "qorv_inference/catalog/catalog.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>

#include "qorv_clients/google_sheets/sheets.hpp"

namespace qorv_inference::catalog {

namespace catalog_detail {

// The logger is created on the first call and lives until the program ends, so the returned
// reference can be kept.
const qorv_core::Logger& catalog_logger() {
  static const qorv_core::Logger logger = qorv_core::LoggerManager().get_logger("Catalog");
  return logger;
}

// Only the two endpoints are taken over from the source; other client options keep their defaults.
// The credentials are passed separately because they may come from a file rather than from the
// source's own fields.
std::vector<qorv_core::Json> read_gsheets(const std::string& client_email,
                                          const qorv_core::Secret& private_key,
                                          const GSheetsSource& source) {
  qorv_clients::google_sheets::SheetsOptions options;
  options.token_url = source.token_url;
  options.base_url = source.sheets_base_url;
  return qorv_clients::google_sheets::load_gsheets(client_email, private_key, source.sheet_id,
                                                   source.worksheet_id, std::move(options));
}

// Only logs. The catalog builder calls it before it stores the later component over the earlier
// one.
void warn_repeated_name(std::string_view class_name, const std::string& name) {
  catalog_logger().warning(
      "The %s loads more than one record named '%s'; the later record's component is kept.",
      class_name, name);
}

// Takes its own copy because it sorts: {"b", "a"} gives "a, b", so messages do not depend on the
// order in which names were collected.
std::string joined(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

bool is_empty_value(const qorv_core::Json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  // NaN is how the CSV reader marks a missing cell, and it compares unequal to everything, so it
  // needs its own test.
  if (value.is_number_float()) return value.get<double>() == 0.0 || std::isnan(value.get<double>());
  if (value.is_number()) return value.get<std::int64_t>() == 0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty() ||
                                value.get_ref<const std::string&>() == "nan";
  // Only arrays and objects are left in ordinary JSON data, and they count as empty when they have
  // no elements.
  return value.empty();
}

// The file's members, with a message that never quotes the file (it holds a private key).
std::pair<std::string, qorv_core::Secret> read_credential_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved first, because building the message may itself change errno.
    const int error = errno;
    throw qorv_core::OSError("[Errno " + std::to_string(error) + "] " + std::strerror(error) +
                             ": '" + path + "'");
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  qorv_core::Json document;
  try {
    document = qorv_core::Json::parse(text);
  } catch (const qorv_core::Json::parse_error& error) {
    // Only the byte offset is passed on; the parser's own message can quote the text around the
    // error, which may be part of the key.
    throw qorv_core::ValueError("The credential file is not valid JSON (error at byte " +
                                std::to_string(error.byte) + ").");
  }
  if (!document.is_object()) {
    throw qorv_core::ValueError("The credential file does not hold a JSON object.");
  }
  // An absent member and one that is not text both become the empty text, so the single check
  // below covers both.
  const auto text_member = [&](const char* name) -> std::string {
    const auto it = document.find(name);
    return it != document.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string email = text_member("client_email");
  std::string key = text_member("private_key");
  if (email.empty() || key.empty()) {
    throw qorv_core::ValueError("The credential file is missing 'client_email' or 'private_key'.");
  }
  return {std::move(email), qorv_core::Secret(std::move(key))};
}

}  // namespace catalog_detail

qorv_core::Json CatalogRecordHelpers::_extract_string_data(const qorv_core::Json& data,
                                                           std::string_view key) {
  // A record that is not a mapping is treated like one without the column.
  const auto it = data.is_object() ? data.find(key) : data.end();
  if (it == data.end() || catalog_detail::is_empty_value(*it)) return "";
  return *it;
}

std::string CatalogRecordHelpers::record_name(const qorv_core::Json& data) {
  // An empty or absent name gives the empty text, and a name that is not text is written as JSON,
  // so 7 becomes "7". That lets error messages name a record whose name cell is itself wrong.
  const qorv_core::Json name = _extract_string_data(data, "name");
  return name.is_string() ? name.get<std::string>() : name.dump();
}

// Emptiness is decided before the type, so a cell holding 0 or false gives the empty text, while 7
// or true raises ValueError.
std::string CatalogRecordHelpers::text_cell(const qorv_core::Json& data, std::string_view key) {
  const qorv_core::Json value = _extract_string_data(data, key);
  if (!value.is_string()) {
    throw qorv_core::ValueError("The " + std::string(key) + " of record '" + record_name(data) +
                                "' must be text, not " + qorv_core::json_type_name(value) + ".");
  }
  return value.get<std::string>();
}

qorv_core::Json CatalogRecordHelpers::_extract_dict_data(const qorv_core::Json& data,
                                                         std::string_view key) {
  const auto it = data.is_object() ? data.find(key) : data.end();
  // Mappings must be returned before the text path, which would reject a filled one with
  // TypeError.
  if (it != data.end() && it->is_object()) return *it;
  const qorv_core::Json value = _extract_string_data(data, key);
  if (!value.is_string()) {
    throw qorv_core::TypeError("the JSON object must be str, bytes or bytearray, not " +
                               qorv_core::json_type_name(value));
  }
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty()) return qorv_core::Json::object();
  // With exceptions turned off, a failed parse returns a discarded value, which is tested below
  // instead of caught.
  qorv_core::Json parsed = qorv_core::Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) {
    catalog_detail::catalog_logger().warning(
        "The %s of record '%s' is not valid JSON; an empty mapping is used.", key,
        record_name(data));
    return qorv_core::Json::object();
  }
  // Valid JSON is returned whatever its kind, so the text "[1]" gives an array; callers that need
  // a mapping must check.
  return parsed;
}

// Looks at column names only, never at cell contents: a required column whose cell is empty or
// missing still counts as present. Missing columns are gathered before throwing, so one error
// lists them all.
void CatalogRecordHelpers::_validate_columns(const qorv_core::Json& data,
                                             const std::set<std::string>& required_columns,
                                             const std::set<std::string>& optional_columns) {
  if (!data.is_object()) {
    throw qorv_core::TypeError("A catalog record must be a mapping, not " +
                               qorv_core::json_type_name(data) + ".");
  }
  std::vector<std::string> missing;
  for (const auto& column : required_columns) {
    if (!data.contains(column)) missing.push_back(column);
  }
  if (!missing.empty()) {
    throw qorv_core::ValueError("Missing required columns: " + catalog_detail::joined(missing));
  }
  std::vector<std::string> extra;
  // The key under which the CSV reader keeps surplus cells is reported here too, unless the caller
  // lists it as a column.
  for (const auto& [column, value] : data.items()) {
    if (!required_columns.contains(column) && !optional_columns.contains(column)) {
      extra.push_back(column);
    }
  }
  if (!extra.empty()) {
    catalog_detail::catalog_logger().warning("Ignoring extra columns: %s",
                                             catalog_detail::joined(extra));
  }
}

std::pair<std::string, qorv_core::Secret> CatalogRecordHelpers::_get_gsheets_credentials(
    const std::optional<std::string>& credential_file_path,
    const std::optional<std::string>& client_email,
    const std::optional<qorv_core::Secret>& private_key) {
  // A non-empty path takes precedence over the two values, and a failure to read it is raised
  // rather than falling back to them.
  if (credential_file_path && !credential_file_path->empty()) {
    try {
      return catalog_detail::read_credential_file(*credential_file_path);
    } catch (const qorv_core::Exception& error) {
      // The caller sees one error type for every file problem, with the original error nested as
      // its cause.
      std::throw_with_nested(
          qorv_core::ValueError("Error reading credential file: " + error.message()));
    }
  }
  // Empty values count as absent, so both must be present and filled.
  if (!client_email || client_email->empty() || !private_key || private_key->reveal().empty()) {
    throw qorv_core::ValueError(
        "Authentication failed: 'client_email' and 'private_key' are required.");
  }
  return {*client_email, *private_key};
}

}  // namespace qorv_inference::catalog
