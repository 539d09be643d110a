/*
 * Embeds a list of texts with a single SQL statement and returns the vectors in input order. The
 * constructor splits the connection settings into masked visible ones and stored secrets; client()
 * later joins both into a SQL API client, which it keeps for further calls. _invoke checks the
 * items, numbers the bindings to match the placeholders _statement writes, runs the statement and
 * decodes one vector per row. The order of bindings and the order of rows both rest on the SQL
 * templates in the header, so these must change together.
 */
#include "qorv_inference/em_invoker/snowflake_em_invoker.hpp"

#include <fstream>
#include <sstream>
#include <utility>

#include "qorv_clients/rest.hpp"
#include "qorv_clients/snowflake/sql_api_client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/optional_packages.hpp"
#include "qorv_core/timeout_units.hpp"
#include "qorv_inference/em_invoker/embeddings_answer.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/schema/attachment/attachment.hpp"

namespace qorv_inference::em_invoker {

using qorv_core::Json;
using qorv_core::Task;
using qorv_inference::schema::EMContent;
using qorv_inference::schema::Vector;

// Named, not anonymous: the unity build joins this file with the other providers'.
namespace snowflake_em_impl {

// Settings under these names are moved to secrets_ and masked, so code that needs the real value
// must read secrets_, not _connection_config.
constexpr const char* SECRET_KEYS[] = {"password", "token", "private_key", "private_key_file_pwd"};

// Missing and null settings both count as unset. Integers are accepted as text, so a port given as
// 443 reads as "443"; other non-string values throw, and the message names the key but not the
// value.
std::optional<std::string> text_setting(const Json& config, const char* key) {
  const auto it = config.find(key);
  if (it == config.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  if (!it->is_string()) {
    throw qorv_core::TypeError("The Snowflake connection setting '" + std::string(key) +
                               "' must be a string.");
  }
  return it->get<std::string>();
}

// Replaces the first occurrence only. The marker must be present: otherwise find gives npos and
// replace throws std::out_of_range.
std::string replaced(std::string_view text, std::string_view marker, std::string_view by) {
  std::string out(text);
  const std::size_t at = out.find(marker);
  out.replace(at, marker.size(), by);
  return out;
}

// The item's class name, as the message names it.
std::string type_name(const EMContent& item) {
  using qorv_inference::schema::attachment::AttachmentKind;
  // Called for items that are not strings, so whatever is no attachment is reported as a tuple. A
  // null attachment pointer falls through to the plain "Attachment" name instead of being
  // dereferenced.
  const auto* attachment = std::get_if<qorv_inference::schema::AttachmentPtr>(&item);
  if (!attachment) return "tuple";
  if (*attachment && (*attachment)->kind() == AttachmentKind::URL) return "URLAttachment";
  if (*attachment && (*attachment)->kind() == AttachmentKind::UPLOADED) {
    return "UploadedAttachment";
  }
  return "Attachment";
}

}  // namespace snowflake_em_impl

SnowflakeEMInvoker::SnowflakeEMInvoker(Options options)
    : BaseEMInvoker(base_em_invoker_options(
          qorv_inference::schema::ModelId{
              .provider = qorv_inference::schema::ModelProvider::SNOWFLAKE,
              .name = options.model_name},
          options)) {
  finish_construction();
  if (!options.connection_config.is_object()) {
    throw qorv_core::TypeError("`connection_config` must be a mapping.");
  }
  // Moving the settings out is possible only here, after the base initializer has read the
  // options.
  _connection_config = std::move(options.connection_config);
  // Credentials are kept as secrets; the visible settings show them masked.
  for (const char* key : snowflake_em_impl::SECRET_KEYS) {
    // The real text is stored before the mask overwrites it through the same iterator; the reverse
    // order would lose the credential.
    const auto it = _connection_config.find(key);
    if (it == _connection_config.end() || !it->is_string()) continue;
    secrets_.emplace(key, qorv_core::Secret(it->get<std::string>()));
    *it = qorv_core::Secret::MASK;
  }
  http_client_ = std::move(options.http_client);
  poll_interval_ = options.poll_interval;
}

SnowflakeEMInvoker::~SnowflakeEMInvoker() = default;

// For count 2 the inner part is "SELECT 0 AS idx, AI_EMBED(?, ?)::ARRAY AS vector UNION ALL SELECT
// 1 AS idx, ...", wrapped in the outer query that sorts by idx. Count 0 would leave the
// parentheses empty, which is why _invoke returns early for an empty list.
std::string SnowflakeEMInvoker::_statement(std::size_t count) {
  std::string unions;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) unions += _UNION_ALL;
    unions += snowflake_em_impl::replaced(_AI_EMBED_ROW, "{idx}", std::to_string(i));
  }
  return snowflake_em_impl::replaced(_AI_EMBED_QUERY, "{unions}", unions);
}

qorv_clients::snowflake::SqlApiClient& SnowflakeEMInvoker::client() {
  // Settings are read once: changes to _connection_config after the first success have no effect.
  // client_ is assigned last, so a call that throws leaves it empty and the next call tries again.
  if (client_) return *client_;
  using snowflake_em_impl::text_setting;
  const Json& config = _connection_config;
  qorv_clients::snowflake::SqlApiOptions options;
  options.account = text_setting(config, "account").value_or("");
  options.user = text_setting(config, "user").value_or("");
  options.warehouse = text_setting(config, "warehouse");
  options.database = text_setting(config, "database");
  options.schema = text_setting(config, "schema");
  options.role = text_setting(config, "role");
  const std::string authenticator = text_setting(config, "authenticator").value_or("");
  // Credentials are tried in a fixed order: inline key, key file, then token. A configured key
  // therefore wins even when the authenticator asks for a programmatic access token.
  if (secrets_.contains("private_key")) {
    options.private_key = secrets_.at("private_key");
  } else if (auto path = text_setting(config, "private_key_file")) {
    std::ifstream file(*path, std::ios::binary);
    std::ostringstream pem;
    pem << file.rdbuf();
    // A file that cannot be opened leaves the stream in a failed state, which this test catches.
    if (!file) {
      throw qorv_core::ValueError("The Snowflake `private_key_file` could not be read.");
    }
    options.private_key = qorv_core::Secret(pem.str());
  } else if (authenticator == "programmatic_access_token" && secrets_.contains("token")) {
    options.token = secrets_.at("token");
  } else {
    // The SQL API takes a token on each request: a password opens no session there.
    throw qorv_core::ValueError(
        "Snowflake over the SQL API needs key-pair authentication (`private_key` or "
        "`private_key_file`) or a programmatic access token (`authenticator` "
        "\"programmatic_access_token\" with `token`).");
  }
  if (auto host = text_setting(config, "host")) {
    const std::string protocol = text_setting(config, "protocol").value_or("https");
    const std::optional<std::string> port = text_setting(config, "port");
    options.base_url = protocol + "://" + *host + (port ? ":" + *port : "");
  }
  const std::optional<double> timeout = retry_config().timeout;
  if (timeout) options.timeout = qorv_core::timeout_in<std::chrono::milliseconds>(*timeout);
  options.http = http_client_;
  options.poll_interval = poll_interval_;
  client_ = std::make_unique<qorv_clients::snowflake::SqlApiClient>(std::move(options));
  return *client_;
}

Task<std::vector<Vector>> SnowflakeEMInvoker::_invoke(const EMRequestContent& content,
                                                      const Json& /*hyperparameters*/) {
  const auto& items = std::get<std::vector<EMContent>>(content);
  // All items are checked before anything is sent, so one bad item fails the whole call without a
  // request.
  for (const EMContent& item : items) {
    if (!std::holds_alternative<std::string>(item)) {
      throw qorv_core::TypeError("SnowflakeEMInvoker only supports text (str) content, got " +
                                 snowflake_em_impl::type_name(item) + ".");
    }
  }
  if (items.empty()) co_return std::vector<Vector>{};
  qorv_core::check_optional_packages("snowflake.connector", {.extras = "snowflake"});

  // Two bindings per text, one-based: the model name, then the text.
  Json bindings = Json::object();
  // Two texts give bindings "1" model, "2" first text, "3" model, "4" second text, matching the
  // two placeholders of each row from left to right.
  std::size_t position = 0;
  for (const EMContent& item : items) {
    bindings[std::to_string(++position)] = Json{{"type", "TEXT"}, {"value", model_name()}};
    bindings[std::to_string(++position)] =
        Json{{"type", "TEXT"}, {"value", std::get<std::string>(item)}};
  }
  // Faulty connection settings surface here, at the first call with texts.
  qorv_clients::snowflake::SqlApiClient& sql = client();
  const Json rows = co_await sql.execute(_statement(items.size()), std::move(bindings));

  std::vector<Vector> vectors;
  // Rows arrive sorted by idx, so pushing them in turn keeps the input order. Column 0 is idx and
  // column 1 the vector; a row too short for that yields null.
  for (const Json& row : rows) {
    Json cell = row.is_array() && row.size() > 1 ? row[1] : Json(nullptr);
    // The usual cell, the vector's text "[0.1, ...]": its numbers read straight.
    if (std::optional<Vector> read =
            cell.is_string() ? detail::number_list_text(cell.get_ref<const std::string&>())
                             : std::nullopt) {
      vectors.push_back(std::move(*read));
      continue;
    }
    // Text that the quick reader did not accept gets a full JSON parse; only unreadable JSON
    // throws here.
    if (cell.is_string()) {
      bool too_deep = false;
      std::optional<Json> parsed =
          qorv_clients::rest::read_json(cell.get<std::string>(), &too_deep);
      if (!parsed) {
        throw detail::invalid_answer(
            "snowflake.connector.errors.InterfaceError",
            "A vector cell " + qorv_clients::rest::unreadable_json(too_deep) + ".", cell);
      }
      cell = std::move(*parsed);
    }
    // The cell may still be a string if its text was itself a quoted JSON string; such a cell is
    // given an empty vector whatever vector_of makes of it.
    std::optional<Vector> v = detail::vector_of(cell);
    // A cell that is no number list stays empty, which the base refuses.
    vectors.push_back(v && !cell.is_string() ? std::move(*v) : Vector{});
  }
  co_return vectors;
}

}  // namespace qorv_inference::em_invoker
