/*
 * Turns an image into the bytes of a one-frame GIF. encode_gif maps each pixel to a palette index,
 * using either an exact palette or a fixed colour cube, then writes the header, colour table and
 * image data. lzw compresses the indices into codes of growing width, and BitWriter packs those
 * into the length-prefixed blocks GIF requires. They append to one output vector, so the order of
 * the calls is the byte order of the file.
 */
#include "qorv_support/media/gif_writer.hpp"

#include <array>
#include <string>
#include <unordered_map>

namespace qorv_support::media::detail {

namespace {

constexpr int MAX_CODE = 4095;

struct Rgba {
  std::uint8_t r, g, b, a;
};

// Widens a pixel of 1 to 4 channels to RGBA: grey is repeated in all three colours, and a missing
// alpha counts as opaque.
Rgba pixel_at(const Image& image, std::size_t i) {
  const std::uint8_t* p = &image.pixels[i * static_cast<std::size_t>(image.channels)];
  switch (image.channels) {
    case 1:
      return {p[0], p[0], p[0], 255};
    case 2:
      return {p[0], p[0], p[0], p[1]};
    case 3:
      return {p[0], p[1], p[2], 255};
    default:
      return {p[0], p[1], p[2], p[3]};
  }
}

// Packs codes starting at the lowest bit. At most 7 bits wait between calls, so a 12-bit code
// brings the 32-bit buffer to 19 at most. finish must come last, or the remaining bits and the
// open block are lost.
class BitWriter {
 public:
  explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  void write(int code, int size) {
    buffer_ |= static_cast<std::uint32_t>(code) << bits_;
    bits_ += size;
    while (bits_ >= 8) {
      push(static_cast<std::uint8_t>(buffer_ & 0xff));
      buffer_ >>= 8;
      bits_ -= 8;
    }
  }

  void finish() {
    if (bits_ > 0) push(static_cast<std::uint8_t>(buffer_ & 0xff));
    flush_block();
    out_.push_back(0);  // block terminator
  }

 private:
  void push(std::uint8_t byte) {
    block_[block_size_++] = byte;
    if (block_size_ == 255) flush_block();
  }
  void flush_block() {
    // An empty block would be a zero length byte, which readers take as the end of the data.
    if (block_size_ == 0) return;
    out_.push_back(static_cast<std::uint8_t>(block_size_));
    out_.insert(out_.end(), block_.begin(), block_.begin() + block_size_);
    block_size_ = 0;
  }

  std::vector<std::uint8_t>& out_;
  std::uint32_t buffer_ = 0;
  int bits_ = 0;
  std::array<std::uint8_t, 255> block_{};
  int block_size_ = 0;
};

void put16(std::vector<std::uint8_t>& out, int value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xff));
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xff));
}

// indices must not be empty, since the first one starts the run; encode_image rejects images
// without pixels. current holds the code of the longest run matched so far.
void lzw(const std::vector<std::uint8_t>& indices, int min_code_size,
         std::vector<std::uint8_t>& out) {
  out.push_back(static_cast<std::uint8_t>(min_code_size));
  BitWriter writer(out);
  const int clear = 1 << min_code_size;
  const int end = clear + 1;
  std::unordered_map<std::uint32_t, int> table;
  int code_size = min_code_size + 1;
  int next = end + 1;
  writer.write(clear, code_size);
  int current = indices[0];
  for (std::size_t i = 1; i < indices.size(); ++i) {
    // The key joins the run's code and the next index: code 5 followed by index 3 gives 0x503.
    const std::uint32_t key = (static_cast<std::uint32_t>(current) << 8) | indices[i];
    const auto found = table.find(key);
    if (found != table.end()) {
      current = found->second;
      continue;
    }
    writer.write(current, code_size);
    // The decoder widens its codes once the next free code no longer fits.
    if (next > MAX_CODE) {
      writer.write(clear, code_size);
      table.clear();
      code_size = min_code_size + 1;
      next = end + 1;
    } else {
      table.emplace(key, next);
      // The decoder's table runs one entry behind this one, so the width grows when the code just
      // assigned no longer fits: with 3-bit codes, assigning 8 switches to 4 bits.
      if (next == (1 << code_size) && code_size < 12) ++code_size;
      ++next;
    }
    current = indices[i];
  }
  writer.write(current, code_size);
  // The decoder adds one more entry after reading the last code before it reads the end code.
  if (next == (1 << code_size) && code_size < 12) ++code_size;
  writer.write(end, code_size);
  writer.finish();
}

}  // namespace

std::vector<std::uint8_t> encode_gif(const Image& image) {
  if (image.width > 65'535 || image.height > 65'535) {
    throw EncodeFailedError("GIF stores at most 65535 pixels per axis, got " +
                            std::to_string(image.width) + "x" + std::to_string(image.height));
  }
  const std::size_t count =
      static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
  std::vector<std::uint8_t> indices(count);
  std::vector<std::array<std::uint8_t, 3>> palette;
  bool transparent = false;

  // Exact palette when the colours fit.
  std::unordered_map<std::uint32_t, std::uint8_t> exact;
  bool fits = true;
  for (std::size_t i = 0; i < count && fits; ++i) {
    const Rgba p = pixel_at(image, i);
    if (p.a < 128) {
      transparent = true;
      continue;
    }
    const std::uint32_t key = (std::uint32_t{p.r} << 16) | (std::uint32_t{p.g} << 8) | p.b;
    if (exact.find(key) == exact.end()) {
      // One of the 256 palette slots is kept for the transparent index, so a 256th opaque colour
      // switches to the cube.
      if (exact.size() >= 255) {
        fits = false;
        break;
      }
      exact.emplace(key, static_cast<std::uint8_t>(exact.size()));
      palette.push_back({p.r, p.g, p.b});
    }
  }
  if (!fits) {
    // 6 red, 7 green and 6 blue levels make 252 entries with blue varying fastest; the index
    // formula below depends on this order.
    palette.clear();
    for (int r = 0; r < 6; ++r) {
      for (int g = 0; g < 7; ++g) {
        for (int b = 0; b < 6; ++b) {
          palette.push_back({static_cast<std::uint8_t>(r * 255 / 5),
                             static_cast<std::uint8_t>(g * 255 / 6),
                             static_cast<std::uint8_t>(b * 255 / 5)});
        }
      }
    }
  }
  const auto transparent_index = static_cast<std::uint8_t>(palette.size());
  if (transparent) palette.push_back({0, 0, 0});
  for (std::size_t i = 0; i < count; ++i) {
    const Rgba p = pixel_at(image, i);
    if (p.a < 128) {
      indices[i] = transparent_index;
    } else if (fits) {
      indices[i] = exact.at((std::uint32_t{p.r} << 16) | (std::uint32_t{p.g} << 8) | p.b);
    } else {
      // Rounds to the nearest level: (200, 200, 100) gives levels 4, 5 and 2, so index (4 * 7 + 5)
      // * 6 + 2 = 200.
      const int r = (p.r * 5 + 127) / 255;
      const int g = (p.g * 6 + 127) / 255;
      const int b = (p.b * 5 + 127) / 255;
      indices[i] = static_cast<std::uint8_t>((r * 7 + g) * 6 + b);
    }
  }

  int depth = 1;  // colour table of 2^depth entries
  while ((1u << depth) < palette.size()) ++depth;
  // GIF stores table sizes as powers of two: 5 colours give depth 3 and are padded with black to
  // 8.
  palette.resize(std::size_t{1} << depth, {0, 0, 0});

  std::vector<std::uint8_t> out = {'G', 'I', 'F', '8', '9', 'a'};
  put16(out, image.width);
  put16(out, image.height);
  // 0x80 announces a global colour table, and both size fields hold depth - 1: depth 3 gives 0xa2.
  out.push_back(static_cast<std::uint8_t>(0x80 | ((depth - 1) << 4) | (depth - 1)));
  out.push_back(0);  // background colour index
  out.push_back(0);  // pixel aspect ratio
  for (const auto& colour : palette) out.insert(out.end(), colour.begin(), colour.end());
  if (transparent) {
    out.insert(out.end(), {0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, transparent_index, 0x00});
  }
  out.push_back(0x2c);
  put16(out, 0);
  put16(out, 0);
  put16(out, image.width);
  put16(out, image.height);
  out.push_back(0);  // no local colour table, not interlaced
  // GIF has no minimum code size below 2, even for a two-colour table.
  lzw(indices, depth < 2 ? 2 : depth, out);
  out.push_back(0x3b);
  return out;
}

}  // namespace qorv_support::media::detail
