#include "qorv_inference/constants.hpp"

#include <algorithm>

namespace qorv_inference::constants {
namespace {
const qorv_core::PyRegex& key_extractor() {
  static const qorv_core::PyRegex re{KEY_EXTRACTOR_PATTERN};
  return re;
}
}  // namespace

const qorv_core::PyRegex& KEY_EXTRACTOR_REGEX = key_extractor();

bool is_document_mime_type(std::string_view mime_type) {
  const std::string_view top = mime_type.substr(0, mime_type.find('/'));
  return std::find(DOCUMENT_MIME_TYPES.begin(), DOCUMENT_MIME_TYPES.end(), top) !=
         DOCUMENT_MIME_TYPES.end();
}

}  // namespace qorv_inference::constants
