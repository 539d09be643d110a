// Errors of the media helpers; each failure has a kind so callers can map it to their own texts.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace qorv_support::media {

enum class MediaErrorKind {
  UNSUPPORTED_FORMAT,  // a container or codec this module does not handle (or does not allow)
  TOO_MANY_PIXELS,     // an image whose pixel count is above the decompression-bomb limit
  TOO_MUCH_AUDIO,      // decoded audio larger than the caller's limit
  CORRUPT_DATA,        // data that claims a supported format but does not decode
  UNSUPPORTED_MODE,    // pixels the target format cannot store (alpha in JPEG)
  ENCODE_FAILED,       // the encoder refused the input or its settings
  INVALID_ARGUMENT,    // a caller's argument out of range (a size of 0, a quality of 101)
};

std::string_view to_string(MediaErrorKind kind);

class MediaError : public std::runtime_error {
 public:
  MediaError(MediaErrorKind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  MediaErrorKind kind() const noexcept { return kind_; }

 private:
  MediaErrorKind kind_;
};

// One type per kind, so a caller can catch exactly the failure it maps.
template <MediaErrorKind K>
class MediaErrorOf : public MediaError {
 public:
  explicit MediaErrorOf(const std::string& message) : MediaError(K, message) {}
};

using UnsupportedFormatError = MediaErrorOf<MediaErrorKind::UNSUPPORTED_FORMAT>;
using TooManyPixelsError = MediaErrorOf<MediaErrorKind::TOO_MANY_PIXELS>;
using TooMuchAudioError = MediaErrorOf<MediaErrorKind::TOO_MUCH_AUDIO>;
using CorruptDataError = MediaErrorOf<MediaErrorKind::CORRUPT_DATA>;
using UnsupportedModeError = MediaErrorOf<MediaErrorKind::UNSUPPORTED_MODE>;
using EncodeFailedError = MediaErrorOf<MediaErrorKind::ENCODE_FAILED>;
using InvalidArgumentError = MediaErrorOf<MediaErrorKind::INVALID_ARGUMENT>;

}  // namespace qorv_support::media
