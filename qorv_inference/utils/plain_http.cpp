/*
 * Decides from the parsed URL, not from its text, whether an API key would cross the network
 * unencrypted. The warning combines both tests, so a text that does not parse counts as neither
 * plain http nor loopback and causes no warning.
 */
#include "qorv_inference/utils/plain_http.hpp"

#include <boost/asio/ip/address.hpp>

#include "qorv_core/logging.hpp"
#include "qorv_inference/schema/_helper.hpp"
#include "qorv_support/net/url.hpp"

namespace qorv_inference::utils {

bool is_loopback_url(std::string_view url) {
  std::string host;
  try {
    host = qorv_support::net::parse_endpoint(url).host;
  } catch (const qorv_support::net::UrlError&) {
    return false;
  }
  if (host == "localhost") return true;
  // Resolves nothing: a name such as 127.example.com ends here and counts as remote.
  if (!qorv_support::net::is_ip_literal(host)) return false;
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(host, error);
  return !error && address.is_loopback();
}

bool is_plain_http_url(std::string_view url) {
  try {
    return qorv_support::net::parse_endpoint(url).scheme == "http";
  } catch (const qorv_support::net::UrlError&) {
    // Not a URL the client can use either; the client's own error will name it.
    return false;
  }
}

void warn_if_key_over_plain_http(const qorv_core::Logger& logger, const std::string& model_id_log,
                                 std::string_view base_url, bool has_key) {
  // http to localhost returns here through the last test; http to a host on the local network is
  // still warned about.
  if (!has_key || !is_plain_http_url(base_url) || is_loopback_url(base_url)) return;
  logger.warning("%s", "The API key of " + model_id_log + " is sent over plain HTTP to " +
                           schema::redact_url(std::string(base_url)) +
                           "; use https unless the server is on a trusted network.");
}

}  // namespace qorv_inference::utils
