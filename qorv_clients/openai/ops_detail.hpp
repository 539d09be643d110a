// Helpers shared by the files, batches and vector-store calls.
#pragma once

#include <string>
#include <string_view>

namespace qorv_clients::openai::detail {

// An id as one path segment: every byte outside the unreserved set percent-encoded, so an
// id can never reach another endpoint ("../", "?", "#", "/").
std::string path_segment(std::string_view id);

}  // namespace qorv_clients::openai::detail
