// SnowflakeEMInvoker: texts to vectors with Snowflake Cortex's AI_EMBED, one SQL statement per
// call over the SQL API, every text and the model name a server-side binding, never part of
// the statement's text. The client (one per invoker) is made at the first non-empty call.
//
//   qorv_core::Json connection = {{"account", "myorg-acct"}, {"user", "ANALYST"},
//                                 {"authenticator", "programmatic_access_token"},
//                                 {"token", "pat"}, {"warehouse", "WH"}};
//   auto invoker = std::make_shared<qorv_inference::em_invoker::SnowflakeEMInvoker>(
//       qorv_inference::em_invoker::SnowflakeEMInvokerOptions{
//           .model_name = "e5-base-v2", .connection_config = connection});
//   std::vector<qorv_inference::schema::EMContent> texts = {"first", "second"};
//   auto vectors = co_await invoker->invoke(std::move(texts));
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "qorv_core/secret.hpp"
#include "qorv_inference/em_invoker/em_invoker.hpp"

namespace qorv_clients::snowflake {
class SqlApiClient;
}  // namespace qorv_clients::snowflake

namespace qorv_support::http {
class Client;
}  // namespace qorv_support::http

namespace qorv_inference::em_invoker {

// One row per input ({idx}: its position); each "?" a binding: the model name, then the text.
inline constexpr std::string_view _AI_EMBED_ROW =
    "SELECT {idx} AS idx, AI_EMBED(?, ?)::ARRAY AS vector";
inline constexpr std::string_view _UNION_ALL = " UNION ALL ";
inline constexpr std::string_view _AI_EMBED_QUERY =
    "SELECT idx, vector FROM ({unions}) ORDER BY idx";

struct SnowflakeEMInvokerOptions {
  std::string model_name{};
  // The connection settings: "account", "user", "warehouse", "database", "schema", "role";
  // credentials by key pair ("private_key" PEM text or "private_key_file") or by programmatic
  // access token ("authenticator": "programmatic_access_token" with "token"); "host",
  // "port" and "protocol" replace the account's own endpoint. Checked at the first call.
  qorv_core::Json connection_config = qorv_core::empty_json_object();
  QORV_EM_INVOKER_OPTIONS
  // The client's transport (a proxy, a trusted test certificate); none: its own.
  std::shared_ptr<qorv_support::http::Client> http_client = nullptr;
  // Between looks at a statement that still runs.
  std::chrono::milliseconds poll_interval{500};
};

class SnowflakeEMInvoker final : public BaseEMInvoker {
 public:
  using Options = SnowflakeEMInvokerOptions;

  // Opens nothing and checks nothing of the connection settings.
  explicit SnowflakeEMInvoker(Options options);
  ~SnowflakeEMInvoker() override;

  std::string class_name() const override { return "SnowflakeEMInvoker"; }

  // TypeError "SnowflakeEMInvoker only supports text (str) content, got <type>." for the
  // first item that is no text; an empty list gives no vector and sends nothing. The
  // hyperparameters are not used.
  qorv_core::Task<std::vector<qorv_inference::schema::Vector>> _invoke(
      const EMRequestContent& content, const qorv_core::Json& hyperparameters) override;

  // The statement of `count` texts, its markers "?".
  static std::string _statement(std::size_t count);

  // The connection settings as given, each credential shown as qorv_core::Secret::MASK.
  qorv_core::Json _connection_config = qorv_core::empty_json_object();

 private:
  qorv_clients::snowflake::SqlApiClient& client();

  std::map<std::string, qorv_core::Secret> secrets_;
  std::shared_ptr<qorv_support::http::Client> http_client_;
  std::chrono::milliseconds poll_interval_{};
  std::unique_ptr<qorv_clients::snowflake::SqlApiClient> client_;
};

}  // namespace qorv_inference::em_invoker
