// The Bedrock Runtime wire client (rest-json): Converse, ConverseStream and InvokeModel, signed with
// SigV4 under the signing name "bedrock" or sent with a Bedrock API key as a bearer token
// (credentials.hpp says where they come from). The stream's binary event-stream messages
// come out as mappings of one entry, the event type to its payload. Every failure is a
// qorv_clients::ProviderError named as botocore names it. It never retries.
//
//   qorv_clients::aws::bedrock_runtime::ClientOptions options{.region_name = "us-west-2"};
//   qorv_clients::aws::bedrock_runtime::Client client(std::move(options));
//   qorv_core::Json params = {{"modelId", "anthropic.claude-3-haiku-20240307-v1:0"},
//                             {"messages", {{{"role", "user"}, {"content", {{{"text", "Hi"}}}}}}}};
//   qorv_core::Json answer = co_await client.converse(params);
//   qorv_clients::aws::bedrock_runtime::ConverseStream events =
//       co_await client.converse_stream(params);
//   while (auto event = co_await events.next()) handle(*event);  // {"contentBlockDelta": {...}}
//   std::string body = R"({"inputText":"Hi"})";
//   qorv_clients::aws::bedrock_runtime::InvokeModelResponse embedded =
//       co_await client.invoke_model("amazon.titan-embed-text-v2:0", std::move(body));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_clients/aws/credentials.hpp"
#include "qorv_clients/aws/sigv4.hpp"
#include "qorv_clients/provider_error.hpp"
#include "qorv_clients/rest.hpp"
#include "qorv_clients/transport.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/task.hpp"
#include "qorv_support/http/client.hpp"
#include "qorv_support/http/headers.hpp"

namespace qorv_clients::aws::bedrock_runtime {

inline constexpr std::string_view SIGNING_NAME = "bedrock";
inline constexpr std::string_view DEFAULT_REGION = "us-east-1";
// botocore's default read time-out.
inline constexpr std::chrono::milliseconds DEFAULT_TIMEOUT = std::chrono::seconds(60);
inline constexpr std::string_view CLIENT_ERROR = "botocore.exceptions.ClientError";

struct ClientOptions {
  // Part of the host name, so only letters, digits and "-" are taken:
  // "botocore.exceptions.InvalidRegionError" otherwise.
  std::string region_name = std::string(DEFAULT_REGION);
  CredentialSources credentials{};
  // Replaces https://bedrock-runtime.{region}.amazonaws.com (a VPC endpoint, a test server);
  // requests are still signed for `region_name`.
  std::optional<std::string> endpoint_url{};
  std::optional<std::chrono::milliseconds> timeout = DEFAULT_TIMEOUT;
  qorv_support::http::Headers default_headers{};
  // Shared transport; never closed by this client.
  std::shared_ptr<qorv_support::http::Client> http_client{};
  // The signing time; none: the system clock.
  Clock clock{};
  std::optional<std::uint64_t> max_body_size = DEFAULT_MAX_BODY_SIZE;
  std::optional<double> max_decompression_ratio = DEFAULT_MAX_DECOMPRESSION_RATIO;
};

// "https://bedrock-runtime.us-east-1.amazonaws.com".
std::string default_endpoint(std::string_view region);
// "/model/{modelId}/{operation}", the id kept to letters, digits and "-_.~", every other
// byte percent-encoded ("/" of an ARN as "%2F", ":" as "%3A").
std::string model_path(std::string_view model_id, std::string_view operation);

// The error code of a failed response as botocore reads it: the x-amzn-ErrorType header up
// to its first ":", else the body's "__type" (or "code") after its last "#"; none: the
// status as text.
std::string error_code(const ErrorResponse& response);
// The HTTP status the service model gives an error shape ("ThrottlingException" or the
// stream's "throttlingException": 429); none for a shape it does not list.
std::optional<int> error_status(std::string_view code);

// Every failed status is "botocore.exceptions.ClientError" with `code` and `error_code` the
// error code, the message the body's "message" or "Message", `status_code`, `response`
// (status and headers) and `body` set. Transport time-outs are
// "botocore.exceptions.ReadTimeoutError", other transport failures and broken streams
// "botocore.exceptions.EndpointConnectionError".
const ErrorTable& error_table();

// The events of a ConverseStream response as {"<event type>": payload}. Unknown event types
// are skipped. An exception message ("throttlingException", ...) raises a ClientError with
// the frame's exception type as its code and the status its error shape documents; an
// error message raises one with its ":error-code" and ":error-message". A stream that ends
// before "messageStop" (cut between or inside messages) raises the connection error: it is
// no whole answer. Its frames are batches of EventStreamBatchDecoder (converse_stream reads
// the body so), whose messages are read in place.
class ConverseStream : public FrameReader {
 public:
  using FrameReader::FrameReader;

  qorv_core::Task<std::optional<qorv_core::Json>> next();
  // The same events without the mapping around each: the payload, its type in event_type()
  // until the next call. For a reader that dispatches on the type anyway.
  qorv_core::Task<std::optional<qorv_core::Json>> next_payload();
  std::string_view event_type() const noexcept { return type_; }
  bool message_stopped() const noexcept { return stopped_; }

 private:
  // The next message of the batch: the payload of an event to give, none for one skipped.
  std::optional<qorv_core::Json> take_event();
  // The body ended: the connection error unless messageStop came.
  void check_stopped() const;

  // The messages of the current batch, read up to `at_`.
  std::string batch_{};
  std::size_t at_ = 0;
  std::string_view type_{};
  bool stopped_ = false;
};

// What InvokeModel answers: the model's own body, as sent, and its content type.
struct InvokeModelResponse {
  std::string body{};
  std::string content_type{};
};

namespace detail {
// The REST client's options of an AWS client of the Bedrock family: the region checked, the
// credentials resolved (a bearer key or a SigV4 signer under "bedrock"), `endpoint_url` or
// else `default_url`.
rest::ClientOptions rest_options(ClientOptions& options, std::string default_url);
}  // namespace detail

class Client;

// The clients of one set of options, for a caller that makes a client per call: the region
// and texts are checked, the endpoint chosen and the signer made once, and reused while the
// credentials resolve to the same ones (resolve_auth runs at each client, so a change of the
// environment is still seen). The clients share the signer, which keeps the day's signing key.
// Copies share what was built.
//
//   qorv_clients::aws::bedrock_runtime::ClientFactory clients(std::move(options));
//   qorv_clients::aws::bedrock_runtime::Client client(clients);  // one call's client
class ClientFactory {
 public:
  explicit ClientFactory(ClientOptions options);
  ClientFactory(const ClientFactory& other);
  ClientFactory& operator=(const ClientFactory&) = delete;
  ~ClientFactory();

 private:
  friend class Client;
  struct Setup;
  // The errors of Client's constructor.
  std::shared_ptr<const Setup> setup() const;

  ClientOptions options_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const Setup> setup_;
};

class Client : public rest::Client {
 public:
  // The credential errors of resolve_auth, InvalidRegionError, and qorv_core::ValueError for
  // an endpoint URL or header value that cannot be sent.
  explicit Client(ClientOptions options = {});
  // A client of the factory's options, as Client(options) would make it.
  explicit Client(const ClientFactory& factory);
  ~Client() override;

  const std::string& region() const noexcept { return region_; }
  // True when requests carry a Bedrock API key instead of a signature.
  bool bearer() const noexcept { return bearer_; }

  // `params` holds "modelId" (a text; "botocore.exceptions.ParamValidationError" otherwise)
  // and the request's own fields, sent as the JSON body.
  qorv_core::Task<qorv_core::Json> converse(qorv_core::Json params);
  qorv_core::Task<ConverseStream> converse_stream(qorv_core::Json params);
  // POST /model/{modelId}/invoke with `body` sent as it is under `content_type`; a model id
  // that is empty is "botocore.exceptions.ParamValidationError".
  qorv_core::Task<InvokeModelResponse> invoke_model(std::string model_id, std::string body,
                                                    std::string content_type, std::string accept);
  qorv_core::Task<InvokeModelResponse> invoke_model(std::string model_id, std::string body) {
    return invoke_model(std::move(model_id), std::move(body), "application/json",
                        "application/json");
  }
  qorv_core::Task<InvokeModelResponse> invoke_model(std::string model_id, std::string body,
                                                    std::string content_type) {
    return invoke_model(std::move(model_id), std::move(body), std::move(content_type),
                        "application/json");
  }

 private:
  explicit Client(const std::shared_ptr<const ClientFactory::Setup>& setup);

  std::string region_;
  bool bearer_ = false;
};

}  // namespace qorv_clients::aws::bedrock_runtime
