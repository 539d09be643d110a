// Decoding of a response body sent with Content-Encoding gzip or deflate. Private to the HTTP
// client (and its tests): compressed bytes are never handed over as a body.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qorv_support::http::detail {

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ContentDecoder {
 public:
  enum class Format { GZIP, DEFLATE };

  // The decoder for a Content-Encoding value: none for identity (or no header); DecodeError
  // naming the value for anything else than gzip, x-gzip and deflate.
  static std::optional<Format> format_of(std::string_view content_encoding);

  explicit ContentDecoder(Format format);
  ~ContentDecoder();
  ContentDecoder(const ContentDecoder&) = delete;
  ContentDecoder& operator=(const ContentDecoder&) = delete;

  // Decodes the next compressed bytes onto `out`; DecodeError on corrupt data (and checksum
  // mismatch).
  void feed(std::string_view in, std::string& out);
  // The body has ended: DecodeError unless the compressed stream ended exactly there.
  void finish() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qorv_support::http::detail
