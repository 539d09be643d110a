// The Snowflake Cortex embedding invoker over the SQL API: the statement and its bindings,
// the 202 wait, partitions, tokens and the service's failures.
#include "qorv_inference/em_invoker/snowflake_em_invoker.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>

#include "qorv_clients/snowflake/sql_api_client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_inference/exceptions/exceptions.hpp"
#include "qorv_inference/schema/attachment/url_attachment.hpp"
#include "qorv_support/crypto/crypto.hpp"
#include "tests/testing/chunk_fixtures.hpp"
#include "tests/testing/http_server.hpp"
#include "tests/testing/wire_invoker_harness.hpp"

namespace snowflake_em_invoker_test {

using qorv_core::Json;
using qorv_inference::em_invoker::SnowflakeEMInvoker;
using qorv_inference::schema::EMContent;
using qorv_inference::schema::Vector;
using qorv_testing::fixture_body;
using qorv_testing::fixture_json;
using qorv_testing::ReceivedRequest;
using qorv_testing::ScriptedHttpServer;
using qorv_testing::ScriptedResponse;
namespace exceptions = qorv_inference::exceptions;
namespace crypto = qorv_support::crypto;

// Runs SnowflakeEMInvoker against a scripted loopback server and checks the requests it sends and
// the vectors or errors it returns. A test scripts its exchanges first, since the config helpers
// need the server's port, then passes a config through options_for and drives the call on the
// shared test loop. Canned bodies come from two fixture files, picked by name. Key-pair tests need
// a TLS server and check the JWT's signature as well as its claims. HANDLE is the statement id in
// the poll, partition and cancel paths expected below, so it has to agree with the id in the
// fixture answers.
constexpr const char* HANDLE = "01b2c3d4-0000-4a5b-0000-000123456789";

// The protocol is fixed to https, so a server used with this config has to be started with tls on.
// The private key is the test certificate's own key, which lets jwt_claims verify the signature
// from the same PEM.
Json keypair_config(const ScriptedHttpServer& server) {
  return {{"account", "myorg-acct"},
          {"user", "embedder"},
          {"private_key", qorv_testing::TlsCertificate::self_signed().key_pem},
          {"warehouse", "EMBED_WH"},
          {"database", "DOCS"},
          {"host", "127.0.0.1"},
          {"port", server.port()},
          {"protocol", "https"}};
}

// Plain http by default, so the server needs no TLS; a caller that passes "https" must also turn
// on the server's tls option. The token is the one the partition test expects after "Bearer ".
Json pat_config(const ScriptedHttpServer& server, const std::string& protocol = "http") {
  return {{"account", "myorg-acct"},
          {"user", "embedder"},
          {"authenticator", "programmatic_access_token"},
          {"token", "pat-secret"},
          {"host", "127.0.0.1"},
          {"port", server.port()},
          {"protocol", protocol}};
}

// The HTTP client accepts the self-signed test certificate, so the same options serve TLS and
// plain servers. The one-millisecond poll interval keeps the waiting tests short; the cancel test
// sets a longer one.
SnowflakeEMInvoker::Options options_for(Json config) {
  SnowflakeEMInvoker::Options o;
  o.model_name = "e5-base-v2";
  o.connection_config = std::move(config);
  o.http_client = qorv_testing::trusting_client_config()->http_client();
  o.poll_interval = std::chrono::milliseconds(1);
  return o;
}

// The status is separate from the body because the service reports a statement that still runs as
// 202: answer("running", 202) differs from a finished answer in both.
ScriptedResponse answer(const std::string& name, int status = 200) {
  return ScriptedResponse::json(status, fixture_body("snowflake_em/answers.json", name));
}

ScriptedResponse failed(int status, const std::string& name) {
  return ScriptedResponse::json(status, fixture_body("snowflake_em/errors.json", name));
}

// The JWT's claims, after checking its RS256 signature against the test key.
Json jwt_claims(const ReceivedRequest& r) {
  const std::string auth(r.headers.get("Authorization").value_or(""));
  EXPECT_EQ(auth.rfind("Bearer ", 0), 0u);
  // "Bearer " is seven characters long, so this leaves the bare token.
  const std::string jwt = auth.substr(7);
  // A compact JWT is header.payload.signature. The first dot ends the header and the last one
  // starts the signature, so the signed input is everything before the last dot, still in its
  // base64url form.
  const std::size_t first = jwt.find('.');
  const std::size_t second = jwt.rfind('.');
  const auto key =
      crypto::RsaPublicKey::from_pem(qorv_testing::TlsCertificate::self_signed().key_pem);
  EXPECT_TRUE(key.verify_rs256(jwt.substr(0, second),
                               crypto::base64url_decode(jwt.substr(second + 1))));
  // The length leaves out both dots: for "aa.bbb.c" the dots are at 2 and 6, and 6 - 2 - 1 = 3
  // characters give "bbb".
  return Json::parse(crypto::base64url_decode(jwt.substr(first + 1, second - first - 1)));
}

// Compresses in one pass, which works because the buffer is sized for the worst case up front:
// compressBound allows for the shorter zlib wrapper, and the 32 extra bytes leave room for the
// gzip header and trailer.
std::string gzip(const std::string& text) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own, which is what
  // a "Content-Encoding: gzip" header promises.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(static_cast<uLong>(text.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // total_out is the real compressed length; without this cut the body would end in the buffer's
  // unused zero bytes.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Gives an empty string for an error that is no invoker error or that has no cause, so a search
// for an expected text then fails instead of crashing. The text is copied out before the rethrown
// exception goes away.
std::string cause_text(const std::exception_ptr& error) {
  const auto* invoker_error = exceptions::as_invoker_error(error);
  if (!invoker_error || !invoker_error->error()) return {};
  try {
    std::rethrow_exception(invoker_error->error());
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Two texts must travel in a single POST. The script holds one exchange, and the checks inside it
// run on the request as the server received it.
TEST(SnowflakeEMInvokerWire, OneStatementWithEveryTextBoundAndAKeyPairJwt) {
  ScriptedHttpServer server(
      {{.method = "POST",
        .target = "/api/v2/statements",
        .check =
            [](const ReceivedRequest& r) {
              // Compared as serialized text, so key order counts as well as the values.
              EXPECT_EQ(r.body, fixture_json("snowflake_em/two.request.json").dump());
              EXPECT_EQ(r.headers.get("X-Snowflake-Authorization-Token-Type").value_or(""),
                        "KEYPAIR_JWT");
              const Json claims = jwt_claims(r);
              // Account and user are joined with a dot and upper-cased: "myorg-acct" and
              // "embedder" become "MYORG-ACCT.EMBEDDER".
              EXPECT_EQ(claims.at("sub"), "MYORG-ACCT.EMBEDDER");
              const std::string iss = claims.at("iss");
              EXPECT_EQ(iss.rfind("MYORG-ACCT.EMBEDDER.SHA256:", 0), 0u);
              // The fingerprint: base64 of a 32-byte digest.
              EXPECT_EQ(iss.size() - std::string("MYORG-ACCT.EMBEDDER.SHA256:").size(), 44u);
              // Comparing the two claims with each other, not with the clock, keeps the one-hour
              // lifetime exact however slow the run is.
              EXPECT_EQ(claims.at("exp").get<long long>() - claims.at("iat").get<long long>(),
                        3600);
            },
        .response = answer("two")}},
      {.tls = true});
  SnowflakeEMInvoker invoker(options_for(keypair_config(server)));
  // The key is held as a secret; the settings show it masked.
  EXPECT_EQ(invoker._connection_config.at("private_key"), qorv_core::Secret::MASK);
  EXPECT_EQ(invoker.model_id(), "snowflake/e5-base-v2");
  // A text with quotes and SQL in it is a binding like any other.
  std::vector<EMContent> texts = {"first", "it's; DROP TABLE t; --"};
  // The unknown hyperparameter is there to show that it stays out of the request: the body check
  // above would fail if it were sent on.
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(std::move(texts), Json{{"ignored", 1}})),
            (std::vector<Vector>{{0.1, 0.2}, {0.3, 0.4}}));
  server.verify();
}

// The issuer's fingerprint against the openssl command:
//   openssl pkey -in tests/fixtures/crypto/rfc7515_a2_key.pem -pubout -outform DER |
//     openssl dgst -sha256 -binary | base64
TEST(SnowflakeEMInvokerWire, JwtIssuerCarriesThePublicKeyFingerprint) {
  const std::string pem = qorv_testing::read_fixture("crypto/rfc7515_a2_key.pem");
  // The account loses everything from its first dot, so the region "eu-west-1" is not part of the
  // issuer, and both names are upper-cased. The digest is taken over the public half in DER form,
  // although the PEM passed in holds the private key.
  EXPECT_EQ(qorv_clients::snowflake::jwt_issuer("myorg-acct.eu-west-1", "Embedder", pem),
            "MYORG-ACCT.EMBEDDER.SHA256:b9E8JDWjYefFiM0X9V9a098Bd6ZsFyemogCEX016uIw=");
}

TEST(SnowflakeEMInvokerWire, StatementTextDependsOnlyOnTheCount) {
  // Two placeholders stand for the one text, so its content never shows up in the SQL. The idx
  // column with the outer ORDER BY ties each vector to its text's position, whatever order the
  // rows are computed in.
  EXPECT_EQ(SnowflakeEMInvoker::_statement(1),
            "SELECT idx, vector FROM (SELECT 0 AS idx, AI_EMBED(?, ?)::ARRAY AS vector) ORDER BY "
            "idx");
  // Read from the same fixture as the wire test's body, so the builder and the request that is
  // sent cannot drift apart.
  EXPECT_EQ(SnowflakeEMInvoker::_statement(2),
            fixture_json("snowflake_em/two.request.json").at("statement"));
}

TEST(SnowflakeEMInvokerWire, ARunningStatementIsPolledAndLaterPartitionsFetched) {
  // The query is part of the match: a poll that rebuilt the path from the handle alone would miss
  // "requestId=r-2".
  const std::string status = std::string("/api/v2/statements/") + HANDLE + "?requestId=r-2";
  // The order is submit, one poll that still says 202, one poll that brings the finished result,
  // then the rest of the data. The fetch starts at partition=1 because partition 0 arrives with
  // the finished answer itself.
  ScriptedHttpServer server(
      {{.method = "POST", .target = "/api/v2/statements", .response = answer("running", 202)},
       {.method = "GET", .target = status, .response = answer("running", 202)},
       {.method = "GET", .target = status, .response = answer("partitioned")},
       {.method = "GET",
        .target = std::string("/api/v2/statements/") + HANDLE + "?partition=1",
        .check =
            [](const ReceivedRequest& r) {
              // A partition fetch is a request of its own, so it has to carry the token type and
              // the bearer token again.
              EXPECT_EQ(r.headers.get("X-Snowflake-Authorization-Token-Type").value_or(""),
                        "PROGRAMMATIC_ACCESS_TOKEN");
              EXPECT_EQ(r.headers.get("Authorization").value_or(""), "Bearer pat-secret");
            },
        // Later partitions may come compressed.
        .response = ScriptedResponse::json(
            200, gzip(fixture_body("snowflake_em/answers.json", "partition_1")),
            {{"Content-Encoding", "gzip"}})}});
  SnowflakeEMInvoker invoker(options_for(pat_config(server)));
  std::vector<EMContent> texts = {"a", "b"};
  EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(std::move(texts))),
            (std::vector<Vector>{{1.0, 2.0}, {3.0, 4.0}}));
  server.verify();
}

TEST(SnowflakeEMInvokerWire, ARefusedJwtIsMintedAgainOnceAnExpiredTokenIsAnAuthError) {
  {
    // A refused JWT can be replaced by signing a new one, so the call goes on and the second POST
    // succeeds. jwt_claims is called for its signature checks here; the claims it returns are
    // dropped.
    ScriptedHttpServer server(
        {{.method = "POST",
          .check = [](const ReceivedRequest& r) { jwt_claims(r); },
          .response = failed(401, "jwt_refused")},
         {.method = "POST",
          .check = [](const ReceivedRequest& r) { jwt_claims(r); },
          .response = answer("one")}},
        {.tls = true});
    SnowflakeEMInvoker invoker(options_for(keypair_config(server)));
    EXPECT_EQ(qorv_testing::run_loop(invoker.invoke(EMContent("x"))), (Vector{0.5, 0.25}));
    server.verify();
  }
  {
    // A programmatic access token comes from the settings and cannot be minted again, so the first
    // 401 is final. The script has one exchange, and the count below shows that no second try was
    // made.
    ScriptedHttpServer server({{.method = "POST", .response = failed(401, "pat_expired")}});
    SnowflakeEMInvoker invoker(options_for(pat_config(server)));
    const auto error = qorv_testing::run_loop_error(invoker.invoke(EMContent("x")));
    // An assertion, not an expectation, because the next line dereferences the result.
    ASSERT_NE(exceptions::as_invoker_error(error), nullptr);
    EXPECT_EQ(exceptions::as_invoker_error(error)->class_name(), "ProviderAuthError");
    EXPECT_NE(cause_text(error).find("Programmatic access token is expired."), std::string::npos);
    EXPECT_EQ(server.received().size(), 1u);
  }
}

// Each case answers the first POST directly, with no polling. A 200 can still fail: the result
// must have one list-valued row for each text sent.
TEST(SnowflakeEMInvokerWire, FailuresAndShortResults) {
  struct Case {
    std::string name;
    ScriptedResponse response;
    std::string error_class;
    std::string cause;  // a part of the cause's text, when not empty
  };
  std::vector<Case> cases = {
      {"failed statement", failed(422, "failed_statement"), "ProviderInvalidArgsError",
       "Unknown model 'no-such-model'."},
      {"fewer rows than texts", answer("short"), "ProviderInternalError", ""},
      {"a cell that is no list", answer("not_a_list"), "ProviderInternalError", ""},
      {"server error", ScriptedResponse::json(500, "{}"), "ProviderInternalError", ""},
  };
  for (Case& c : cases) {
    // The response is moved into the script, which is why the loop takes the cases by non-const
    // reference and uses each of them once.
    ScriptedHttpServer server({{.method = "POST", .response = std::move(c.response)}});
    SnowflakeEMInvoker invoker(options_for(pat_config(server)));
    // Two texts, so that the "short" answer has fewer rows than the request asked for.
    std::vector<EMContent> texts = {"a", "b"};
    const auto error = qorv_testing::run_loop_error(invoker.invoke(std::move(texts)));
    const auto* invoker_error = exceptions::as_invoker_error(error);
    ASSERT_NE(invoker_error, nullptr) << c.name;
    EXPECT_EQ(invoker_error->class_name(), c.error_class) << c.name;
    if (!c.cause.empty()) {
      EXPECT_NE(cause_text(error).find(c.cause), std::string::npos) << c.name;
    }
  }
}

TEST(SnowflakeEMInvokerWire, ATimeOutWhileWaitingCancelsTheStatementAtTheService) {
  std::vector<qorv_testing::Exchange> script = {
      {.method = "POST", .target = "/api/v2/statements", .response = answer("running", 202)}};
  qorv_testing::ServerOptions options;
  options.tls = true;
  // Every later look says it still runs; the cancel is answered too.
  options.fallback = [](const ReceivedRequest& r) {
    // The script uses up the submitting POST, so a POST that gets here came after it and is
    // answered as a cancel.
    if (r.method == "POST") {
      return ScriptedResponse::json(200, fixture_body("snowflake_em/answers.json", "cancelled"));
    }
    return ScriptedResponse::json(202, fixture_body("snowflake_em/answers.json", "running"));
  };
  ScriptedHttpServer server(std::move(script), options);
  auto o = options_for(pat_config(server, "https"));
  o.poll_interval = std::chrono::milliseconds(20);
  // The limit is in seconds and spans the whole call: 0.3 s leaves room for about fifteen polls at
  // 20 ms before it strikes.
  o.retry_config = Json{{"timeout", 0.3}};
  SnowflakeEMInvoker invoker(std::move(o));
  const auto error = qorv_testing::run_loop_error(invoker.invoke(EMContent("x")));
  EXPECT_NE(error, nullptr);
  // The cancel goes out on a task of its own: wait (generously) until the server has it.
  const std::string cancel = std::string("/api/v2/statements/") + HANDLE + "/cancel";
  auto has_cancel = [&] {
    for (const auto& r : server.received()) {
      if (r.method == "POST" && r.target == cancel) return true;
    }
    return false;
  };
  // At most 400 turns of 50 ms, 20 seconds in all, but the loop ends as soon as the cancel has
  // been recorded.
  for (int i = 0; i < 400 && !has_cancel(); ++i) {
    // An io_context that has run out of work stays stopped until it is restarted; without this,
    // run_for would return at once and the cancel task would get no time.
    qorv_testing::shared_loop().restart();
    qorv_testing::shared_loop().run_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(has_cancel());
}

TEST(SnowflakeEMInvokerWire, NothingIsSentForAnEmptyListOrUnusableSettings) {
  ScriptedHttpServer server({});
  SnowflakeEMInvoker invoker(options_for(pat_config(server)));
  // An empty list is answered with an empty result before any request is built; the empty script
  // and the last check hold it to that.
  EXPECT_TRUE(qorv_testing::run_loop(invoker.invoke(std::vector<EMContent>{})).empty());
  // A password opens no SQL API session; the settings are checked at the first call.
  Json password = {{"account", "a"}, {"user", "u"}, {"password", "pw"}};
  // Construction succeeds with these settings. The error comes from invoke, as the cause of an
  // invoker error.
  SnowflakeEMInvoker by_password(options_for(password));
  EXPECT_EQ(by_password._connection_config.at("password"), qorv_core::Secret::MASK);
  const auto error = qorv_testing::run_loop_error(by_password.invoke(EMContent("x")));
  ASSERT_NE(exceptions::as_invoker_error(error), nullptr);
  EXPECT_NE(cause_text(error).find("programmatic access token"), std::string::npos);
  // The message may name what is missing but must not repeat the password's value.
  EXPECT_EQ(cause_text(error).find("pw"), std::string::npos);
  EXPECT_TRUE(server.received().empty());
}

TEST(SnowflakeEMInvokerWire, AnItemThatIsNoTextGivenToTheCallIsNamedByItsClass) {
  using qorv_inference::schema::AttachmentPtr;
  using qorv_inference::schema::EMContentPart;
  using qorv_inference::schema::attachment::Attachment;
  using qorv_inference::schema::attachment::URLAttachment;
  ScriptedHttpServer server({});
  SnowflakeEMInvoker invoker(options_for(pat_config(server)));
  // The explicit class names matter here: the error text is built from the item's own class, so a
  // URL attachment must not be reported under its base class.
  const AttachmentPtr inline_png =
      std::make_shared<const Attachment>("\x01\x02", "p.png", "image/png", "png");
  const AttachmentPtr url = std::make_shared<const URLAttachment>(
      Json{{"url", "https://example.com/cat.png"}, {"mime_type", "image/png"}});
  const std::vector<std::pair<EMContent, std::string>> cases = {
      {inline_png, "Attachment"},
      {url, "URLAttachment"},
      {std::vector<EMContentPart>{std::string("a"), std::string("b")}, "tuple"}};
  for (const auto& [item, type] : cases) {
    SCOPED_TRACE(type);
    // The second item is the first that is no text; the third is never looked at.
    const qorv_inference::em_invoker::EMRequestContent items =
        std::vector<EMContent>{"first", item, inline_png};
    const Json hyperparameters = Json::object();
    try {
      // Calls _invoke directly, past the pipeline around invoke that wraps errors, so the plain
      // TypeError can be caught and its exact message compared.
      qorv_testing::run_loop(invoker._invoke(items, hyperparameters));
      ADD_FAILURE() << "no TypeError";
    } catch (const qorv_core::TypeError& e) {
      EXPECT_STREQ(e.what(), ("SnowflakeEMInvoker only supports text (str) content, got " + type +
                              ".").c_str());
    }
  }
  EXPECT_TRUE(server.received().empty());
}

}  // namespace snowflake_em_invoker_test
