// BaseCatalog: named components built once from a table of records (a Google Sheets
// worksheet, a CSV file or a list of mappings) and then read by name.
//
//   // A concrete catalog supplies the per-record hook and its class name.
//   class NoteCatalog : public qorv_inference::catalog::BaseCatalog<NoteCatalog, std::string> {
//    public:
//     static constexpr std::string_view CLASS_NAME = "NoteCatalog";
//     static std::pair<std::string, std::shared_ptr<std::string>> _init_component(
//         const qorv_core::Json& data, const std::optional<qorv_core::Kwargs>& objects) {
//       return {data.at("name").get<std::string>(),
//               std::make_shared<std::string>(data.at("text").get<std::string>())};
//     }
//   };
//   std::vector<qorv_core::Json> records = {{{"name", "hi"}, {"text", "Hello"}}};
//   NoteCatalog catalog = NoteCatalog::from_records(records);
//   std::shared_ptr<std::string> note = catalog.get("hi");
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/kwargs.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/secret.hpp"
#include "qorv_inference/catalog/csv_reader.hpp"
#include "qorv_inference/request_processor/uses_lm_mixin.hpp"
#include "qorv_inference/schema/_record.hpp"

namespace qorv_inference::catalog {

// Reading a component the catalog does not hold.
using request_processor::AttributeError;

// Where a Google Sheets worksheet is read from. The endpoints default to Google's own.
struct GSheetsSource {
  std::string sheet_id{};
  std::string worksheet_id = "0";
  std::optional<std::string> credential_file_path{};
  std::optional<std::string> client_email{};
  std::optional<qorv_core::Secret> private_key{};
  std::string token_url = "https://oauth2.googleapis.com/token";
  std::string sheets_base_url = "https://sheets.googleapis.com";
};

namespace catalog_detail {
const qorv_core::Logger& catalog_logger();
// The worksheet's rows through the Sheets client.
std::vector<qorv_core::Json> read_gsheets(const std::string& client_email,
                                          const qorv_core::Secret& private_key,
                                          const GSheetsSource& source);
void warn_repeated_name(std::string_view class_name, const std::string& name);
// AttributeError "The <Class> has no '<name>' component. Error message: '<name>'", the
// failed lookup (a KeyError) nested as its cause.
[[noreturn]] void throw_missing_component(std::string_view class_name, std::string_view name);
// Python's falsehood: none, false, zero, empty text or collection; also the missing-value
// marker and the text "nan".
bool is_empty_value(const qorv_core::Json& value);
}  // namespace catalog_detail

// Helpers the concrete catalogs call on one record (a Json mapping).
struct CatalogRecordHelpers {
  // The cell, or the empty text for an absent, empty (false, 0, empty text or collection),
  // missing-value or "nan" cell; any other value unconverted.
  static qorv_core::Json _extract_string_data(const qorv_core::Json& data, std::string_view key);
  // A copy of a mapping cell, else the cell's text parsed as JSON; an empty mapping for an
  // empty cell and, with a warning naming the record and the column, for text that is not
  // JSON. TypeError for a cell that is neither a mapping nor text (a number, true).
  static qorv_core::Json _extract_dict_data(const qorv_core::Json& data, std::string_view key);
  // ValueError "Missing required columns: a, b"; warning "Ignoring extra columns: c".
  static void _validate_columns(const qorv_core::Json& data,
                                const std::set<std::string>& required_columns = {},
                                const std::set<std::string>& optional_columns = {});
  // (client e-mail, private key) from a service-account file (only "client_email" and
  // "private_key" are read) or from the two values.
  static std::pair<std::string, qorv_core::Secret> _get_gsheets_credentials(
      const std::optional<std::string>& credential_file_path,
      const std::optional<std::string>& client_email,
      const std::optional<qorv_core::Secret>& private_key);
  // The record's "name" cell for messages ("" when it has none that is text).
  static std::string record_name(const qorv_core::Json& data);
  // A text cell as text: the empty text for an empty cell; ValueError naming the record and
  // the column for a cell that is not text.
  static std::string text_cell(const qorv_core::Json& data, std::string_view key);
};

// Derived supplies CLASS_NAME and the static hook
//   std::pair<std::string, std::shared_ptr<T>> _init_component(const Json&, const
//   std::optional<Kwargs>&)
// and may replace _build_catalog. A load reads its source again and builds a new catalog;
// the first failing record ends it, and what earlier records built is destroyed with it.
template <typename Derived, typename T>
class BaseCatalog : public CatalogRecordHelpers {
 public:
  using ComponentPtr = std::shared_ptr<T>;
  using Registry = std::optional<qorv_core::Kwargs>;

  // In the order the names were first stored.
  schema::OrderedMap<ComponentPtr> components{};

  // The component under `name`; AttributeError "The <Class> has no '<name>' component. Error
  // message: '<name>'" when there is none.
  const ComponentPtr& get(std::string_view name) const {
    if (const ComponentPtr* found = components.find(name)) return *found;
    catalog_detail::throw_missing_component(Derived::CLASS_NAME, name);
  }
  const ComponentPtr& operator[](std::string_view name) const { return get(name); }

  static Derived from_records(const std::vector<qorv_core::Json>& records,
                              const Registry& objects = std::nullopt) {
    return Derived::_build_catalog(records, objects);
  }
  // csv_reader::read_csv_file's records; its errors unchanged.
  static Derived from_csv(const std::string& csv_path, const Registry& objects = std::nullopt) {
    return Derived::_build_catalog(csv_reader::read_csv_file(csv_path), objects);
  }
  // The credentials are resolved before any remote access; the Sheets client's failures
  // reach the caller unchanged. Blocks the calling thread until the worksheet is read, a
  // thread that runs an event loop too.
  static Derived from_gsheets(const GSheetsSource& source, const Registry& objects = std::nullopt) {
    auto [email, key] = _get_gsheets_credentials(source.credential_file_path, source.client_email,
                                                 source.private_key);
    return Derived::_build_catalog(catalog_detail::read_gsheets(email, key, source), objects);
  }

  // One component per record, in order; a repeated name takes the later record's component
  // at the first one's place, with a warning naming it.
  static Derived _build_catalog(const std::vector<qorv_core::Json>& data_list,
                                const Registry& objects = std::nullopt) {
    schema::OrderedMap<ComponentPtr> built;
    for (const auto& record : data_list) {
      auto [name, component] = Derived::_init_component(record, objects);
      if (built.contains(name)) catalog_detail::warn_repeated_name(Derived::CLASS_NAME, name);
      built.set(std::move(name), std::move(component));
    }
    Derived catalog;
    catalog.components = std::move(built);
    return catalog;
  }

  static std::pair<std::string, ComponentPtr> _init_component(const qorv_core::Json&,
                                                              const Registry& = std::nullopt) {
    throw qorv_core::NotImplementedError("");
  }
};

}  // namespace qorv_inference::catalog
