/*
 * Looks up Bedrock inference profiles through the shared REST client. Its options go through the
 * runtime client's builder with another default host, so both clients check the region, pick
 * credentials and name errors by the same code.
 */
#include "qorv_clients/aws/bedrock.hpp"

#include <utility>

namespace qorv_clients::aws::bedrock {

std::string default_endpoint(std::string_view region) {
  return "https://bedrock." + std::string(region) + ".amazonaws.com";
}

Client::Client(bedrock_runtime::ClientOptions options)
    : rest::Client(bedrock_runtime::detail::rest_options(options,
                                                         default_endpoint(options.region_name))) {}

Client::~Client() = default;

qorv_core::Task<qorv_core::Json> Client::get_inference_profile(std::string identifier) {
  // Refused before a request is built, since an empty identifier names no profile.
  if (identifier.empty()) {
    throw ProviderError("botocore.exceptions.ParamValidationError",
                        "Parameter validation failed:\nInvalid length for parameter "
                        "inferenceProfileIdentifier, value: 0, valid min length: 1");
  }
  const std::string path = rest::resource_path("/inference-profiles", identifier);
  qorv_core::Json answer = co_await request_json("GET", path);
  co_return answer;
}

}  // namespace qorv_clients::aws::bedrock
