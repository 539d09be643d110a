/*
 * Runs one SQL statement per call against the Snowflake SQL API and gathers its rows into a single
 * JSON array. The body goes from execute to submit, which posts it, and the answer goes on to
 * finish, which polls while the statement runs, fetches the later partitions, and asks for a
 * cancel when the wait ends early. Posts and polls both pass through statement_answer, which turns
 * the HTTP status into done or still running. The REST client and the authorizer are held by
 * shared pointers, so a spawned cancel can outlive the client object. Calls on one client share
 * the authorizer's cached JWT.
 */
#include "qorv_clients/snowflake/sql_api_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <exception>
#include <utility>

#include "qorv_clients/auth.hpp"
#include "qorv_clients/client_options.hpp"
#include "qorv_clients/provider_error.hpp"
#include "qorv_core/async_sync.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/timeout.hpp"
#include "qorv_support/crypto/crypto.hpp"
#include "qorv_support/crypto/jws.hpp"

namespace qorv_clients::snowflake {

using qorv_core::Json;
using qorv_core::Task;

namespace sql_api_detail {

constexpr const char* TOKEN_TYPE_HEADER = "X-Snowflake-Authorization-Token-Type";
constexpr auto JWT_LIFETIME = std::chrono::hours(1);
// A cached JWT is minted again this long before it expires.
constexpr auto JWT_MARGIN = std::chrono::minutes(5);
// The cancel request sent after the wait ended has its own bound.
constexpr double CANCEL_TIMEOUT_SECONDS = 10.0;

// Works byte by byte. The cast to unsigned char is needed because std::toupper is undefined for a
// negative char, which a byte outside ASCII may be.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The account part of the identifier, without a region or cloud suffix.
std::string jwt_account(std::string_view account) {
  // "myorg-acct.eu-west" gives "MYORG-ACCT". Without a dot, find returns npos and substr takes the
  // whole text.
  return upper(account.substr(0, account.find('.')));
}

// The error table's hook, run on an error that is already built: it only adds the service's own
// code. With no body, a body that is no object, or a code that is no string, the error stays as it
// was.
void read_error_response(ProviderError& error, const ErrorResponse& response) {
  if (!response.body || !response.body->is_object()) return;
  const auto code = response.body->find("code");
  if (code != response.body->end() && code->is_string()) error.code = code->get<std::string>();
}

ErrorTable make_error_table() {
  ErrorTable table;
  table.read_response = &read_error_response;
  return table;
}

// Built on first use and kept, so the reference that errors() hands out does not depend on any
// client's lifetime. The language makes the initialisation of a function's static happen once,
// even with several threads.
const ErrorTable& error_table() {
  static const ErrorTable table = make_error_table();
  return table;
}

// A body that is no object, a missing key and a value that is no string all give the empty string,
// so callers need only test empty().
std::string text_field(const Json& body, const char* key) {
  if (!body.is_object()) return {};
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_result_set(const Json& body) {
  return body.is_object() && body.contains("resultSetMetaData");
}

constexpr const char* INVALID_RESPONSE = "snowflake.connector.errors.InterfaceError";

// A 2xx answer that is not the API's: status and the body's beginning kept.
[[noreturn]] void refuse_answer(const qorv_support::http::Response& response, std::string what) {
  ProviderError e(INVALID_RESPONSE, std::move(what));
  e.status_code = response.status;
  e.body = response.body;
  throw e;
}

// When done is true, the body has passed is_result_set; when it is false, the body has a non-empty
// statementHandle. statement_answer throws rather than return anything else, and finish relies on
// this.
struct StatementAnswer {
  Json body = nullptr;
  bool done = false;
};

// A statement's answer: 200 is the result set (the statement is done), 202 a statement still
// running, with the handle to poll. Any other 2xx answer is the invalid-response error at
// once: polling it would wait for what never comes.
Task<StatementAnswer> statement_answer(rest::Client& rest, std::string method, std::string path,
                                       rest::Query query, std::optional<Json> body) {
  qorv_support::http::Request request = rest.request(std::move(method), path, query);
  if (body) {
    request.headers.set("Content-Type", "application/json");
    request.body = rest::write_json(*body);
  }
  qorv_support::http::Response response = co_await rest.send(std::move(request));
  StatementAnswer answer;
  answer.body = rest::response_json(error_table(), response);
  if (response.status == 200) {
    // finish reads the metadata of a done answer with at(), without looking for it first, so a 200
    // that lacks it has to stop here.
    if (!is_result_set(answer.body)) {
      refuse_answer(response, "The SQL API answered 200 without a result set.");
    }
    answer.done = true;
  } else if (response.status == 202) {
    // The handle builds the cancel and partition paths, and the poll path too when the answer
    // names no status URL.
    if (text_field(answer.body, "statementHandle").empty()) {
      refuse_answer(response, "The SQL API answered 202 without a statement handle.");
    }
  } else {
    refuse_answer(response, "The SQL API answered " + std::to_string(response.status) +
                                ", neither a result set nor a running statement.");
  }
  co_return answer;
}

}  // namespace sql_api_detail

std::string jwt_issuer(std::string_view account, std::string_view user,
                       std::string_view private_key_pem) {
  namespace crypto = qorv_support::crypto;
  // The public half is derived from the private key, so the caller supplies no fingerprint. The
  // hash is taken over the DER bytes, not over the PEM text.
  const std::string der = crypto::RsaPrivateKey::from_pem(private_key_pem).public_key_der();
  return sql_api_detail::jwt_account(account) + "." + sql_api_detail::upper(user) +
         ".SHA256:" + crypto::base64_encode(crypto::sha256(der));
}

qorv_core::Secret keypair_jwt(std::string_view account, std::string_view user,
                              std::string_view private_key_pem,
                              std::chrono::system_clock::time_point now) {
  namespace crypto = qorv_support::crypto;
  // JWT times are whole seconds, so the fraction is cut off: a clock at 1700000000.9 gives iat
  // 1700000000 and exp 1700003600.
  const auto iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const auto exp =
      iat + std::chrono::duration_cast<std::chrono::seconds>(sql_api_detail::JWT_LIFETIME).count();
  Json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  // The issuer is the subject plus the key's fingerprint. Both must go through the same
  // upper-casing and account cut, or the two claims would name different users.
  Json claims = {{"iss", jwt_issuer(account, user, private_key_pem)},
                 {"sub", sql_api_detail::jwt_account(account) + "." + sql_api_detail::upper(user)},
                 {"iat", iat},
                 {"exp", exp}};
  return qorv_core::Secret(crypto::jws_rs256(rest::write_json(header), rest::write_json(claims),
                                             crypto::RsaPrivateKey::from_pem(private_key_pem)));
}

// Sets the bearer token and its type on every request; a key pair's JWT is cached until
// near its expiry, or until a 401 says it was refused. It keeps its own copy of the
// credentials: a cancel sent after the client is gone still uses it.
class SqlApiClient::TokenAuthorizer final : public Authorizer {
 public:
  // Exactly one of private_key and token is set, as the SqlApiClient constructor checks before
  // building this. authorize depends on that when it reads private_key without a test.
  struct Settings {
    std::string account;
    std::string user;
    std::optional<qorv_core::Secret> private_key;
    std::optional<qorv_core::Secret> token;
    std::function<std::chrono::system_clock::time_point()> clock;
  };
  explicit TokenAuthorizer(Settings options) : options_(std::move(options)) {}

  Task<void> authorize(AuthRequest& request) override {
    if (options_.token) {
      request.set_header("Authorization", "Bearer " + options_.token->reveal());
      request.set_header(sql_api_detail::TOKEN_TYPE_HEADER,
                         std::string(PROGRAMMATIC_ACCESS_TOKEN));
      co_return;
    }
    // Read once per request, so that the JWT's iat and the refresh time are counted from the same
    // instant.
    const auto now = options_.clock ? options_.clock() : std::chrono::system_clock::now();
    if (!jwt_ || now >= refresh_at_) {
      jwt_ = keypair_jwt(options_.account, options_.user, options_.private_key->reveal(), now);
      // A JWT minted at 12:00 expires at 13:00 and is replaced by the first request at or after
      // 12:55.
      refresh_at_ = now + sql_api_detail::JWT_LIFETIME - sql_api_detail::JWT_MARGIN;
    }
    request.set_header("Authorization", "Bearer " + jwt_->reveal());
    request.set_header(sql_api_detail::TOKEN_TYPE_HEADER, std::string(KEYPAIR_JWT));
  }

  // A snapshot: until the first authorize, a key pair yields nothing here. The private key is not
  // listed, as it signs the JWT and is not itself put in a header.
  std::vector<qorv_core::Secret> secrets() const override {
    std::vector<qorv_core::Secret> out;
    if (options_.token) out.push_back(*options_.token);
    if (jwt_) out.push_back(*jwt_);
    return out;
  }

  // Emptying the cache is enough: authorize mints when jwt_ is unset, whatever refresh_at_ says.
  void drop_jwt() { jwt_.reset(); }

 private:
  Settings options_;
  std::optional<qorv_core::Secret> jwt_{};
  // Has a meaning only while jwt_ is set; the two are written together in authorize.
  std::chrono::system_clock::time_point refresh_at_{};
};

SqlApiClient::SqlApiClient(SqlApiOptions options) : options_(std::move(options)) {
  if (options_.account.empty()) throw qorv_core::ValueError("Snowflake `account` is required.");
  if (options_.user.empty()) throw qorv_core::ValueError("Snowflake `user` is required.");
  // Equal answers mean both are set or neither is, and either case is refused.
  if (options_.private_key.has_value() == options_.token.has_value()) {
    throw qorv_core::ValueError(
        "Snowflake needs exactly one of a private key (key-pair authentication) or a "
        "programmatic access token.");
  }
  keypair_ = options_.private_key.has_value();
  if (keypair_) {
    // Parsed only as a check, so a bad key fails at construction and not at the first request. The
    // parser's own message is dropped, which keeps key text out of the error.
    try {
      (void)qorv_support::crypto::RsaPrivateKey::from_pem(options_.private_key->reveal());
    } catch (const std::exception&) {
      throw qorv_core::ValueError("The Snowflake `private_key` is not an RSA private key PEM.");
    }
  }
  std::string base =
      options_.base_url.value_or("https://" + options_.account + ".snowflakecomputing.com");
  check_client_texts(options_.token, base, {}, {});
  // The same object goes to the REST client and stays in authorizer_, so that submit can drop the
  // JWT the requests are using.
  authorizer_ = std::make_shared<TokenAuthorizer>(TokenAuthorizer::Settings{
      options_.account, options_.user, options_.private_key, options_.token, options_.clock});
  rest::ClientOptions rest;
  rest.base_url = std::move(base);
  rest.timeout = options_.timeout;
  rest.headers = {{"Accept", "application/json"}, {"User-Agent", "qorv-clients/1 (SQL API)"}};
  rest.authorizer = authorizer_;
  rest.errors = sql_api_detail::error_table();
  rest.http = options_.http;
  rest_ = std::make_shared<rest::Client>(std::move(rest));
}

SqlApiClient::~SqlApiClient() = default;

const ErrorTable& SqlApiClient::errors() const noexcept {
  return sql_api_detail::error_table();
}

Task<Json> SqlApiClient::submit(Json body) {
  try {
    rest::Query no_query;
    // The body is copied into the call, not moved, because the second try below sends it again.
    sql_api_detail::StatementAnswer answer = co_await sql_api_detail::statement_answer(
        *rest_, "POST", std::string(STATEMENTS_PATH), std::move(no_query), body);
    co_return std::move(answer.body);
  } catch (const ProviderError& e) {
    // Only a refused JWT can be helped by a retry; a programmatic token would be sent again
    // unchanged. The retry stands after the handler because co_await is not allowed inside a catch
    // block.
    if (!keypair_ || e.status_code != 401) throw;
  }
  // The JWT was refused (expired, clock skew): a new one, and one more try.
  authorizer_->drop_jwt();
  rest::Query no_query;
  // Outside the try, so a second 401 goes to the caller and a statement is posted at most twice.
  sql_api_detail::StatementAnswer answer = co_await sql_api_detail::statement_answer(
      *rest_, "POST", std::string(STATEMENTS_PATH), std::move(no_query), body);
  co_return std::move(answer.body);
}

Task<Json> SqlApiClient::finish(Json answer) {
  // Taken from the first answer now, since polling overwrites `answer` and the handle is still
  // needed for the partitions and the cancel.
  const std::string handle = sql_api_detail::text_field(answer, "statementHandle");
  std::exception_ptr ended;
  try {
    if (!sql_api_detail::is_result_set(answer)) {
      // 202: poll the status URL until the result set comes.
      PollOptions poll;
      poll.interval = options_.poll_interval;
      poll.pause_first = true;
      // Captures by reference `answer` and `handle`, which live in this coroutine's frame; the
      // frame stays alive while poll_until is awaited.
      std::function<Task<bool>()> check = [&]() -> Task<bool> {
        // Read anew for each poll, so a status URL in the latest 202 answer is the one followed.
        std::string url = sql_api_detail::text_field(answer, "statementStatusUrl");
        if (url.empty()) url = rest::resource_path(STATEMENTS_PATH, handle);
        rest::Query no_query;
        std::optional<Json> no_body;
        sql_api_detail::StatementAnswer polled = co_await sql_api_detail::statement_answer(
            *rest_, "GET", std::move(url), std::move(no_query), std::move(no_body));
        // The last poll leaves the result set in `answer`, where the code below reads it just as
        // if the post had returned 200.
        answer = std::move(polled.body);
        co_return polled.done;
      };
      co_await poll_until(check, std::move(poll));
    }
    Json rows = Json::array();
    // The first answer carries partition 0. A missing `data`, or one that is no array, adds no
    // rows and is no error.
    if (const auto data = answer.find("data"); data != answer.end() && data->is_array()) {
      for (auto& row : *data) rows.push_back(std::move(row));
    }
    const Json& meta = answer.at("resultSetMetaData");
    const auto partitions = meta.find("partitionInfo");
    // Three entries in partitionInfo make the loop below fetch partitions 1 and 2. No
    // partitionInfo counts as one partition, and then nothing more is fetched.
    const std::size_t count =
        partitions != meta.end() && partitions->is_array() ? partitions->size() : 1;
    // Fetched one after another, which keeps the rows in partition order.
    for (std::size_t p = 1; p < count; ++p) {
      rest::Query query = {{"partition", std::to_string(p)}};
      Json part = co_await rest_->request_json(
          "GET", rest::resource_path(STATEMENTS_PATH, handle), std::move(query));
      if (const auto data = part.find("data"); data != part.end() && data->is_array()) {
        for (auto& row : *data) rows.push_back(std::move(row));
      }
    }
    co_return rows;
  } catch (...) {
    ended = std::current_exception();
  }
  bool early = qorv_core::is_cancellation(ended);
  try {
    // An exception_ptr can be examined only by throwing it. Other failures are swallowed here
    // without setting `early` and are thrown again at the end.
    std::rethrow_exception(ended);
  } catch (const qorv_core::TimeoutError&) {
    early = true;
  } catch (...) {
  }
  if (early && !handle.empty()) {
    // The wait was ended, not the statement: ask the service to stop it, on a task of its
    // own (this one's cancellation and deadline are spent), without waiting for the answer.
    auto client = rest_;
    // The client and the path are parameters, not captures: the closure dies with this frame while
    // the spawned coroutine runs on, and parameters are moved into that coroutine's own frame.
    auto stop = [](std::shared_ptr<rest::Client> rest, std::string path) -> Task<void> {
      try {
        rest::Query no_query;
        co_await qorv_core::with_timeout(
            rest->request_json("POST", std::move(path), std::move(no_query), Json::object()),
            sql_api_detail::CANCEL_TIMEOUT_SECONDS);
      } catch (...) {
        // Best effort: the statement ends by itself at the service's own time-out.
      }
    };
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          stop(std::move(client),
                               rest::resource_path(STATEMENTS_PATH, handle) + "/cancel"),
                          boost::asio::detached);
  }
  // The caller gets the original failure, whether or not a cancel was spawned.
  std::rethrow_exception(ended);
}

Task<Json> SqlApiClient::execute(std::string statement, Json bindings) {
  Json body = Json::object();
  body["statement"] = std::move(statement);
  // Unset options are left out of the body, not sent as null.
  if (options_.warehouse) body["warehouse"] = *options_.warehouse;
  if (options_.database) body["database"] = *options_.database;
  if (options_.schema) body["schema"] = *options_.schema;
  if (options_.role) body["role"] = *options_.role;
  body["bindings"] = std::move(bindings);
  Json answer = co_await submit(std::move(body));
  Json rows = co_await finish(std::move(answer));
  co_return rows;
}

// Unlike the cancel that finish spawns, this one waits for the answer and lets a failure reach the
// caller.
Task<void> SqlApiClient::cancel(std::string handle) {
  rest::Query no_query;
  co_await rest_->request_json("POST", rest::resource_path(STATEMENTS_PATH, handle) + "/cancel",
                               std::move(no_query), Json::object());
}

}  // namespace qorv_clients::snowflake
