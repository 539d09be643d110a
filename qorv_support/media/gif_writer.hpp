// Single-frame GIF encoding (palette quantisation and LZW), used by encode_image.
#pragma once

#include <cstdint>
#include <vector>

#include "qorv_support/media/image.hpp"

namespace qorv_support::media::detail {

// Exact palette when the image has at most 256 colours, else a fixed 6x7x6 colour cube;
// pixels with alpha below 128 become transparent.
std::vector<std::uint8_t> encode_gif(const Image& image);

}  // namespace qorv_support::media::detail
