// gzip (RFC 1952, several members allowed) and deflate (RFC 1950 zlib framing, or the raw
// stream some servers send instead) on Beast's inflater.
#include "qorv_support/http/content_decoder.hpp"

#include <array>
#include <boost/beast/zlib/inflate_stream.hpp>
#include <boost/crc.hpp>

#include "qorv_support/http/headers.hpp"

namespace qorv_support::http::detail {

namespace zlib = boost::beast::zlib;

namespace {
constexpr std::size_t OUT_CHUNK = 16 * 1024;

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}
}  // namespace

// The whole trimmed value is compared, so a list of codings such as "gzip, br" matches no branch
// and ends in the DecodeError.
std::optional<ContentDecoder::Format> ContentDecoder::format_of(std::string_view value) {
  std::string v = trim(value);
  if (v.empty() || iequals(v, "identity")) return std::nullopt;
  if (iequals(v, "gzip") || iequals(v, "x-gzip")) return Format::GZIP;
  if (iequals(v, "deflate")) return Format::DEFLATE;
  throw DecodeError("Unsupported Content-Encoding '" + v + "'");
}

// A state machine driven by `step`: HEADER, BODY, TRAILER, DONE. A gzip stream goes from DONE back
// to HEADER for a further member; a deflate stream has one pass only.
struct ContentDecoder::Impl {
  enum class Stage { HEADER, BODY, TRAILER, DONE };

  Format format;
  Stage stage = Stage::HEADER;
  std::string pending;  // header or trailer bytes gathered so far
  zlib::inflate_stream inflater;
  boost::crc_32_type crc;
  std::uint32_t adler_a = 1, adler_b = 0;
  std::uint64_t member_size = 0;

  explicit Impl(Format f) : format(f) {}

  // Folds decompressed bytes into the checksum that `check_trailer` compares. For deflate the
  // single byte 'a' (97) turns the start values 1 and 0 into adler_a = 98 and adler_b = 98. Taking
  // the remainder after each byte keeps both sums below 65521, so they fit the 16-bit halves of
  // the trailer.
  void account(const char* data, std::size_t n) {
    member_size += n;
    if (format == Format::GZIP) {
      crc.process_bytes(data, n);
      return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      adler_a = (adler_a + static_cast<unsigned char>(data[i])) % 65521;
      adler_b = (adler_b + adler_a) % 65521;
    }
  }

  // Length of a complete gzip member header at the start of `pending`; 0 while incomplete.
  std::size_t gzip_header_length() const {
    const auto& p = pending;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
    // Each magic byte is checked as soon as it is there, so a body that is not gzip fails on its
    // first byte instead of waiting for ten.
    if (p.size() >= 1 && byte(0) != 0x1f) throw DecodeError("Invalid gzip header");
    if (p.size() >= 2 && byte(1) != 0x8b) throw DecodeError("Invalid gzip header");
    if (p.size() >= 3 && byte(2) != 8) throw DecodeError("Unsupported gzip compression method");
    if (p.size() < 10) return 0;
    const unsigned flags = byte(3);
    if (flags & 0xe0) throw DecodeError("Invalid gzip header flags");
    std::size_t at = 10;
    if (flags & 0x04) {  // FEXTRA
      if (p.size() < at + 2) return 0;
      // Extra length bytes 05 00 give 10 + 2 + 5 = 17. `at` may now lie beyond the gathered bytes;
      // the searches and the final size test below then report an incomplete header.
      at += 2 + (byte(at) | (byte(at + 1) << 8));
    }
    for (unsigned flag : {0x08u, 0x10u}) {  // FNAME, FCOMMENT: zero-terminated
      if (!(flags & flag)) continue;
      auto end = p.find('\0', at);
      if (end == std::string::npos) return 0;
      at = end + 1;
    }
    if (flags & 0x02) at += 2;  // FHCRC
    return p.size() >= at ? at : 0;
  }

  void start_member() {
    stage = Stage::BODY;
    inflater.reset(15);
    crc.reset();
    adler_a = 1;
    adler_b = 0;
    member_size = 0;
  }

  // Returns the bytes of `in` used.
  std::size_t step(std::string_view in, std::string& out) {
    switch (stage) {
      case Stage::HEADER: {
        if (format == Format::DEFLATE) {
          // The two framing bytes may arrive in separate feeds, so they are gathered in `pending`
          // first.
          const std::size_t used = std::min<std::size_t>(2 - pending.size(), in.size());
          pending.append(in.substr(0, used));
          if (pending.size() < 2) return used;
          const unsigned cmf = static_cast<unsigned char>(pending[0]);
          const unsigned flg = static_cast<unsigned char>(pending[1]);
          // Bytes 78 9c are framed: method 8, window 7, and 0x789c = 30876 = 31 * 996. A header
          // that asks for a preset dictionary (0x20) does not count as framed.
          const bool zlib_framed =
              (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0 && !(flg & 0x20);
          std::string head = std::move(pending);
          pending.clear();
          start_member();
          if (!zlib_framed) {  // a raw deflate stream: these two bytes are compressed data
            raw_deflate = true;
            if (inflate(head, out) != head.size()) {
              throw DecodeError("Unexpected data after the end of the deflate stream");
            }
          }
          return used;
        }
        const std::size_t before = pending.size();
        // All of the input is appended, but only the header's share is reported as used. With 4
        // bytes pending and a 10-byte header the result is 6, and the caller passes the rest again
        // as body.
        pending.append(in);
        const std::size_t length = gzip_header_length();
        if (length == 0) return in.size();
        pending.clear();
        start_member();
        return length - before;
      }
      case Stage::BODY:
        return inflate(in, out);
      case Stage::TRAILER: {
        // A raw stream has no trailer, so this stage passes straight on to DONE, where the
        // leftover input is refused.
        const std::size_t want = format == Format::GZIP ? 8 : (raw_deflate ? 0 : 4);
        std::size_t used = std::min(want - pending.size(), in.size());
        pending.append(in.substr(0, used));
        if (pending.size() < want) return used;
        check_trailer();
        pending.clear();
        stage = Stage::DONE;
        return used;
      }
      case Stage::DONE:
        if (format == Format::GZIP) {  // another member may follow
          stage = Stage::HEADER;
          // Nothing is used here: the same bytes are read again as a header, so trailing data that
          // is no gzip member fails there.
          return 0;
        }
        throw DecodeError("Unexpected data after the end of the deflate stream");
    }
    return in.size();
  }

  // Inflates until the input is used up or the stream ends. Bytes after the end are left out of
  // the returned count, as they belong to the trailer.
  std::size_t inflate(std::string_view in, std::string& out) {
    zlib::z_params zs;
    zs.next_in = in.data();
    zs.avail_in = in.size();
    for (;;) {
      std::array<char, OUT_CHUNK> buf;
      zs.next_out = buf.data();
      zs.avail_out = buf.size();
      boost::system::error_code ec;
      inflater.write(zs, zlib::Flush::sync, ec);
      const std::size_t produced = buf.size() - zs.avail_out;
      // Output is appended before `ec` is looked at, so `out` can hold part of a body when this
      // throws.
      out.append(buf.data(), produced);
      account(buf.data(), produced);
      if (ec == zlib::error::end_of_stream) {
        stage = Stage::TRAILER;
        break;
      }
      if (ec == zlib::error::need_buffers) break;
      if (ec) throw DecodeError("Corrupt compressed body: " + ec.message());
      // A completely filled buffer may mean that more output is waiting, so the loop goes round
      // again even without input.
      if (zs.avail_in == 0 && produced < buf.size()) break;
    }
    return in.size() - zs.avail_in;
  }

  // gzip sends its numbers low byte first, zlib high byte first. The gzip length is modulo 2^32: a
  // member of 5 GiB announces 1 GiB.
  void check_trailer() const {
    auto byte = [&](std::size_t i) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(pending[i]));
    };
    if (format == Format::GZIP) {
      const std::uint32_t crc_sent = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
      const std::uint32_t size_sent = byte(4) | byte(5) << 8 | byte(6) << 16 | byte(7) << 24;
      if (crc_sent != crc.checksum()) throw DecodeError("gzip body fails its CRC-32 check");
      if (size_sent != static_cast<std::uint32_t>(member_size)) {
        throw DecodeError("gzip body has the wrong length");
      }
      return;
    }
    if (raw_deflate) return;
    const std::uint32_t sent = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    if (sent != ((adler_b << 16) | adler_a)) {
      throw DecodeError("deflate body fails its Adler-32 check");
    }
  }

  bool raw_deflate = false;
};

ContentDecoder::ContentDecoder(Format format) : impl_(std::make_unique<Impl>(format)) {}
ContentDecoder::~ContentDecoder() = default;

void ContentDecoder::feed(std::string_view in, std::string& out) {
  while (!in.empty()) {
    const std::size_t used = impl_->step(in, out);
    in.remove_prefix(used);
  }
}

// A raw stream rests in TRAILER, because `feed` makes no step without input. An empty body is
// still in HEADER and so is refused, as is a gzip member cut off after a complete one.
void ContentDecoder::finish() const {
  const bool trailer_pending_raw = impl_->stage == Impl::Stage::TRAILER && impl_->raw_deflate;
  if (impl_->stage != Impl::Stage::DONE && !trailer_pending_raw) {
    throw DecodeError("Compressed body ended before its compressed stream did");
  }
}

}  // namespace qorv_support::http::detail
