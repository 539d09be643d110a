// The Bedrock control-plane wire client (rest-json, host bedrock.{region}.amazonaws.com):
// the inference-profile look-up, signed and failing as the runtime client does.
//
//   qorv_clients::aws::bedrock_runtime::ClientOptions options{.region_name = "us-west-2"};
//   qorv_clients::aws::bedrock::Client client(std::move(options));
//   std::string arn = "arn:aws:bedrock:us-west-2:111122223333:application-inference-profile/p1";
//   qorv_core::Json profile = co_await client.get_inference_profile(std::move(arn));
#pragma once

#include <string>
#include <string_view>

#include "qorv_clients/aws/bedrock_runtime.hpp"
#include "qorv_clients/rest.hpp"
#include "qorv_core/json.hpp"
#include "qorv_core/task.hpp"

namespace qorv_clients::aws::bedrock {

// "https://bedrock.us-east-1.amazonaws.com".
std::string default_endpoint(std::string_view region);

class Client : public rest::Client {
 public:
  // The options of the runtime client; `endpoint_url` replaces the control-plane host.
  explicit Client(bedrock_runtime::ClientOptions options = {});
  ~Client() override;

  // GET /inference-profiles/{inferenceProfileIdentifier}, the identifier (an id or an ARN)
  // one path segment; the answer's JSON.
  qorv_core::Task<qorv_core::Json> get_inference_profile(std::string identifier);
};

}  // namespace qorv_clients::aws::bedrock
