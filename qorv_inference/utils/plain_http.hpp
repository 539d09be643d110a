// Whether a base URL would carry a credential in the clear, and the one warning every
// provider gives when it would.
//
//   qorv_inference::utils::warn_if_key_over_plain_http(logger, model_id_log, base_url, has_key);
#pragma once

#include <string>
#include <string_view>

namespace qorv_core {
class Logger;
}

namespace qorv_inference::utils {

// True when `url`'s host is this machine: "localhost", an IPv4 literal in 127.0.0.0/8 or the
// IPv6 loopback. A name that merely starts with "127." is not.
bool is_loopback_url(std::string_view url);

// True when `url`'s scheme is plain http, in any letter case.
bool is_plain_http_url(std::string_view url);

// One warning when a key would travel over plain http to a host that is not this machine;
// the URL is shown redacted.
void warn_if_key_over_plain_http(const qorv_core::Logger& logger, const std::string& model_id_log,
                                 std::string_view base_url, bool has_key);

}  // namespace qorv_inference::utils
