/*
 * Classifies errors from the AWS SDK into the invoker error classes by supplying the tables and
 * readers that the inherited staged resolution consults. The free functions hold the raw rows, and
 * the class overrides keep their own static copies, with the message patterns compiled into a
 * PatternTable. Status and headers both come from the raw error's response, so without one only
 * the message and the type name are left to decide. Tables are built on first use and live until
 * the program ends, which keeps references and factory pointers into them valid.
 */
#include "qorv_inference/exceptions/extractor_strategy/bedrock_strategy.hpp"

namespace qorv_inference::exceptions::extractor_strategy {
namespace {

// Appends one row per name, in list order, all sharing a copy of the same factory. There is no
// check for duplicates, so a name must appear in just one of the groups passed for a table.
void add_rows(TextErrorTable& table, std::initializer_list<const char*> names,
              const ErrorFactory& factory) {
  // The prefix is made a std::string first because two C strings cannot be joined with +.
  // "SSLError" becomes the key "botocore.exceptions.SSLError"; keys are compared whole, so the
  // lists must hold bare class names.
  for (const char* name : names) {
    table.emplace_back(std::string("botocore.exceptions.") + name, factory);
  }
}

}  // namespace

// Groups the SDK's exception names by the invoker error they become. The lambda lets the table be
// filled in several steps and still be const, and the static runs it once even when threads race
// to the first call.
const TextErrorTable& BEDROCK_EXCEPTION_MAPPING() {
  static const TextErrorTable table = [] {
    TextErrorTable t;
    // Mistakes in the caller's configuration or parameters, including an unknown region, service
    // or profile.
    add_rows(t,
             {"AliasConflictParameterError",
              "ApiVersionNotFoundError",
              "BaseEndpointResolverError",
              "ConfigNotFound",
              "ConfigParseError",
              "DataNotFoundError",
              "EndpointVariantError",
              "InvalidChecksumConfigError",
              "InvalidConfigError",
              "InvalidDefaultsMode",
              "InvalidDNSNameError",
              "InvalidEndpointConfigurationError",
              "InvalidEndpointDiscoveryConfigurationError",
              "InvalidHostLabelError",
              "InvalidMaxRetryAttemptsError",
              "InvalidProxiesConfigError",
              "InvalidRegionError",
              "InvalidRetryConfigurationError",
              "InvalidRetryModeError",
              "InvalidS3AddressingStyleError",
              "InvalidS3UsEast1RegionalEndpointConfigError",
              "InvalidSTSRegionalEndpointsConfigError",
              "MissingParametersError",
              "NoRegionError",
              "ParamValidationError",
              "ProfileNotFound",
              "RangeError",
              "UnknownEndpointError",
              "UnknownFIPSEndpointError",
              "UnknownKeyError",
              "UnknownParameterError",
              "UnknownRegionError",
              "UnknownServiceError",
              "UnknownServiceStyle",
              "ValidationError"},
             error_class<ProviderInvalidArgsError>());
    // Connection, proxy and TLS failures are filed as provider internal errors here, not as
    // APIConnectionError, which the httpx table in the common strategy uses for similar failures.
    add_rows(t,
             {"ConnectionClosedError",
              "ConnectionError",
              "EndpointConnectionError",
              "EndpointProviderError",
              "EndpointResolutionError",
              "InvalidIMDSEndpointError",
              "InvalidIMDSEndpointModeError",
              "MetadataRetrievalError",
              "MissingServiceIdError",
              "ProxyConnectionError",
              "ResponseStreamingError",
              "SSLError",
              "StubAssertionError",
              "StubResponseError",
              "UndefinedModelAttributeError",
              "UnknownEndpointResolutionBuiltInName",
              "UnStubbedResponseError",
              "UnsupportedServiceProtocolsError",
              "WaiterConfigError",
              "WaiterError"},
             error_class<ProviderInternalError>());
    add_rows(t,
             {"CredentialRetrievalError", "NoAuthTokenError", "NoCredentialsError",
              "PartialCredentialsError", "SSOError", "SSOTokenLoadError", "TokenRetrievalError",
              "UnauthorizedSSOTokenError", "UnknownCredentialError"},
             error_class<ProviderAuthError>());
    // Timeouts stay apart from the connection failures above, so
    // "botocore.exceptions.ConnectTimeoutError" gives APITimeoutError while
    // "botocore.exceptions.EndpointConnectionError" gives ProviderInternalError.
    add_rows(t, {"ConnectTimeoutError", "ReadTimeoutError"}, error_class<APITimeoutError>());
    add_rows(t, {"CapacityNotAvailableError"}, error_class<ProviderRateLimitError>());
    return t;
  }();
  return table;
}

// Rows are tried in order. "expected maxLength: 2000, actual: 2500" meets the first, "Input is too
// long" the second and "The provided model identifier is invalid" the third. The second row needs
// input, request or prompt ahead of the size phrase, and white space after "exceeds", so a message
// ending in "exceeded" does not meet it.
const TextErrorTable& BEDROCK_MESSAGE_PATTERN_MAPPING() {
  static const TextErrorTable table = {
      {R"(.*(expected\s+maxLength:\s*(?P<expected>\d+),\s*actual:\s*(?P<actual>\d+)).*)",
       error_class<ContextOverflowError>()},
      {R"(.*((input|request|prompt).*(too\s+(long|large)|exceed(s|ed)?\s+)).*)",
       error_class<ContextOverflowError>()},
      {R"(.*(?:\bmodel(?:\s+identifier)?(?:\s+'[^']+')?\s+is\s+invalid\b|\binvalid\s+model(?:\s+identifier)?\b).*)",
       error_class<ModelNotFoundError>()},
  };
  return table;
}

const TextErrorTable& BedrockExtractionStrategy::exception_mapping() const {
  static const TextErrorTable table = BEDROCK_EXCEPTION_MAPPING();
  return table;
}
// The patterns are compiled when this static is first built; later calls only return the
// reference.
const PatternTable& BedrockExtractionStrategy::message_pattern_mapping() const {
  static const PatternTable table(BEDROCK_MESSAGE_PATTERN_MAPPING());
  return table;
}
// Replaces the default status table instead of overlaying it, so a status without a row here, such
// as 502, finds nothing at this stage. The message stage comes first: a 400 saying "prompt is too
// long" becomes ContextOverflowError, and only a 400 with no matching text becomes
// ProviderInvalidArgsError.
const StatusErrorTable& BedrockExtractionStrategy::status_code_mapping() const {
  static const StatusErrorTable table = {
      {400, error_class<ProviderInvalidArgsError>()},
      {401, error_class<ProviderAuthError>()},
      {403, error_class<ProviderAuthError>()},
      {404, error_class<ProviderInvalidArgsError>()},
      {424, error_class<ProviderInternalError>()},
      {429, error_class<ProviderRateLimitError>()},
      {500, error_class<ProviderInternalError>()},
      {503, error_class<ProviderOverloadedError>()},
  };
  return table;
}

std::optional<qorv_core::Json> BedrockExtractionStrategy::_extract_status_code(
    const RawError& error) const {
  // The check must precede the dereference below. An empty result means there is no status to look
  // up, which differs from a status that has no row.
  if (!error.response) return std::nullopt;
  return error.response->status_code;
}

utils::HeaderPairs BedrockExtractionStrategy::_extract_headers(const RawError& error) const {
  return detail::response_headers(error);
}

}  // namespace qorv_inference::exceptions::extractor_strategy
