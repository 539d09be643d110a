// is_valid_url: whether a text is a well-formed web URL that is safe to fetch.
//
//   bool ok = qorv_core::is_valid_url("https://example.com/a.png");  // true
//   bool loopback = qorv_core::is_valid_url("http://127.0.0.1/");    // false
#pragma once

#include <string_view>

namespace qorv_core {

// True for an absolute http or https URL with a host that is not "localhost" (or a
// name below it) and not a private, loopback, link-local or unspecified address, in any
// notation a resolver would accept ("2130706433", "0x7f.1", "[::ffff:127.0.0.1]").
// Names are not resolved: a public name that points at a private address passes.
bool is_valid_url(std::string_view text);

}  // namespace qorv_core
