// Random (version 4) UUIDs from the system's secure random source, in the canonical
// lower-case form Python's str(uuid.uuid4()) prints.
//
//   std::string id = qorv_support::crypto::uuid4();  // "1b4e28ba-2fa1-41d2-883f-0016d3cca427"
#pragma once

#include <string>

namespace qorv_support::crypto {

// Error when no random bytes can be had.
std::string uuid4();

}  // namespace qorv_support::crypto
