/*
 * Turns raw bytes into a MIME type and an extension. detect_type asks match_signature first and
 * takes its answer as final, so libmagic is consulted only for content the table does not
 * recognise. In that case magic_mime_type supplies the type and guess_extension looks it up in the
 * registry, with the subtype standing in when no entry matches. The libmagic functions are
 * resolved once per process, while each thread that needs them keeps its own cookie. A failed load
 * is remembered and surfaces as a RuntimeError from magic_mime_type.
 */
#include "qorv_inference/schema/attachment/mime_detection.hpp"

#include <dlfcn.h>
#include <magic.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "qorv_core/exceptions.hpp"

namespace qorv_inference::schema::attachment::detail {
namespace {

// The size test comes first, so content shorter than offset plus signature simply fails to match.
// Without it, substr would throw std::out_of_range for an offset past the end.
bool at(std::string_view d, std::size_t offset, std::string_view sig) {
  return d.size() >= offset + sig.size() && d.substr(offset, sig.size()) == sig;
}

using namespace std::string_view_literals;

// ISO base media files: the brand after "ftyp" names the flavour.
std::optional<DetectedType> match_ftyp(std::string_view d) {
  // Bytes 0-3 hold the box size and are not examined; "ftyp" sits at 4-7 and the brand at 8-11,
  // hence the minimum of 12 bytes.
  if (!at(d, 4, "ftyp") || d.size() < 12) return std::nullopt;
  const std::string_view brand = d.substr(8, 4);
  if (brand == "heic" || brand == "heix" || brand == "heim" || brand == "heis") {
    return DetectedType{"heic", "image/heic"};
  }
  if (brand == "mif1" || brand == "msf1") return DetectedType{"heif", "image/heif"};
  if (brand == "avif" || brand == "avis") return DetectedType{"avif", "image/avif"};
  if (brand == "qt  ") return DetectedType{"mov", "video/quicktime"};
  if (brand == "M4A " || brand == "M4B ") return DetectedType{"m4a", "audio/mp4"};
  if (brand == "M4V " || brand == "M4VH" || brand == "M4VP")
    return DetectedType{"m4v", "video/x-m4v"};
  if (brand.starts_with("3gp") || brand.starts_with("3g2"))
    return DetectedType{"3gp", "video/3gpp"};
  // An unlisted brand still counts as MP4: "isom", for instance, falls through to here.
  return DetectedType{"mp4", "video/mp4"};
}

// Recognises an MP3 that starts directly with an audio frame instead of an ID3 tag. FF FB 90
// passes: FB has the three sync bits, version bits 18 and layer bits 02, and 90 has neither
// reserved pattern. The UTF-16 byte order mark FF FE fails, because FE & 06 is 06, not 02.
bool is_mp3_frame(std::string_view d) {
  if (d.size() < 3) return false;
  const auto b0 = static_cast<unsigned char>(d[0]);
  const auto b1 = static_cast<unsigned char>(d[1]);
  const auto b2 = static_cast<unsigned char>(d[2]);
  // Frame sync, MPEG version not reserved, layer III, bit-rate and sample-rate not reserved.
  return b0 == 0xFF && (b1 & 0xE0) == 0xE0 && (b1 & 0x18) != 0x08 && (b1 & 0x06) == 0x02 &&
         (b2 & 0xF0) != 0xF0 && (b2 & 0x0C) != 0x0C;
}

// libmagic is opened on first use, not linked: every attachment path reaches it, but only
// content the signature table does not know asks it, and a program that never does (a chat
// call) should not load it and its compression libraries at start-up. Its soname has been
// libmagic.so.1 throughout; the package still names it, so it is installed.
struct MagicApi {
  decltype(&::magic_open) open = nullptr;
  decltype(&::magic_load) load = nullptr;
  decltype(&::magic_buffer) buffer = nullptr;
  decltype(&::magic_error) error = nullptr;
  decltype(&::magic_close) close = nullptr;
  std::string failure;

  MagicApi() {
    void* handle = dlopen("libmagic.so.1", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      // dlerror may return null, and building a std::string from null is undefined, hence the
      // fallback text.
      const char* err = dlerror();
      failure = err ? err : "libmagic.so.1 could not be opened";
      return;
    }
    open = reinterpret_cast<decltype(open)>(dlsym(handle, "magic_open"));
    load = reinterpret_cast<decltype(load)>(dlsym(handle, "magic_load"));
    buffer = reinterpret_cast<decltype(buffer)>(dlsym(handle, "magic_buffer"));
    error = reinterpret_cast<decltype(error)>(dlsym(handle, "magic_error"));
    close = reinterpret_cast<decltype(close)>(dlsym(handle, "magic_close"));
    // Callers test only `open`, so clearing that one pointer marks the whole interface as
    // unusable, even if the other functions were found.
    if (!open || !load || !buffer || !error || !close) {
      failure = "libmagic.so.1 lacks a function of its interface";
      open = nullptr;
    }
    // The handle stays open: thread-local cookies close through it until exit.
  }
};

// The function-local static is initialised once, even when several threads arrive together. The
// constructor records a failure instead of throwing; a throw would leave the static uninitialised
// and repeat the dlopen on the next call.
const MagicApi& magic_api() {
  static const MagicApi api;
  return api;
}

struct MagicCookie {
  magic_t cookie = nullptr;
  MagicCookie() {
    const MagicApi& api = magic_api();
    if (api.open == nullptr) return;
    cookie = api.open(MAGIC_MIME_TYPE);
    // A null path selects libmagic's default database, and a non-zero result means the load
    // failed. The cookie has to be closed here, since the destructor skips a null one.
    if (cookie != nullptr && api.load(cookie, nullptr) != 0) {
      api.close(cookie);
      cookie = nullptr;
    }
  }
  ~MagicCookie() {
    if (cookie != nullptr) magic_api().close(cookie);
  }
};

struct RegistryEntry {
  std::string_view mime_type;
  std::string_view extension;
};

// guess_extension searches this table by bisection with lower-cased keys, so entries must be
// sorted by mime_type and written in lower case. Each extension needs its leading dot, because
// detect_type strips the first character.
constexpr RegistryEntry kRegistry[] = {
#include "qorv_inference/schema/attachment/mime_registry_table.inc"
};

}  // namespace

// The tests run in order and the first hit wins. Literals containing a NUL byte need the sv
// suffix: without it they would end at the first NUL, and "\0\0\1\0" would become an empty
// signature that matches everything.
std::optional<DetectedType> match_signature(std::string_view d) {
  // Images.
  if (at(d, 0, "\xFF\xD8\xFF"sv)) return DetectedType{"jpg", "image/jpeg"};
  if (at(d, 0, "\x89PNG\r\n\x1A\n"sv)) return DetectedType{"png", "image/png"};
  if (at(d, 0, "GIF87a") || at(d, 0, "GIF89a")) return DetectedType{"gif", "image/gif"};
  // RIFF is a shared container: bytes 4-7 hold a size, and the form name at offset 8 tells WEBP,
  // WAVE and AVI apart.
  if (at(d, 0, "RIFF") && at(d, 8, "WEBP")) return DetectedType{"webp", "image/webp"};
  // Two letters are weak evidence, so at least 15 bytes are required as well.
  if (at(d, 0, "BM") && d.size() > 14) return DetectedType{"bmp", "image/bmp"};
  if (at(d, 0, "II*\0"sv) || at(d, 0, "MM\0*"sv)) return DetectedType{"tif", "image/tiff"};
  if (at(d, 0, "\0\0\1\0"sv) && d.size() > 6) return DetectedType{"ico", "image/x-icon"};
  if (at(d, 0, "8BPS")) return DetectedType{"psd", "image/vnd.adobe.photoshop"};
  // Audio.
  if (at(d, 0, "RIFF") && at(d, 8, "WAVE")) return DetectedType{"wav", "audio/x-wav"};
  if (at(d, 0, "ID3") || is_mp3_frame(d)) return DetectedType{"mp3", "audio/mpeg"};
  if (at(d, 0, "fLaC")) return DetectedType{"flac", "audio/x-flac"};
  if (at(d, 0, "OggS")) return DetectedType{"ogg", "audio/ogg"};
  if (at(d, 0, "FORM") && at(d, 8, "AIFF")) return DetectedType{"aiff", "audio/x-aiff"};
  if (at(d, 0, "#!AMR")) return DetectedType{"amr", "audio/amr"};
  // Video.
  if (auto ftyp = match_ftyp(d)) return ftyp;
  if (at(d, 0, "RIFF") && at(d, 8, "AVI ")) return DetectedType{"avi", "video/x-msvideo"};
  // WebM and Matroska open with the same four bytes; the document type "webm" is looked for within
  // the first 64, and everything else is taken as Matroska.
  if (at(d, 0, "\x1A\x45\xDF\xA3"sv)) {
    if (d.substr(0, 64).find("webm") != std::string_view::npos) {
      return DetectedType{"webm", "video/webm"};
    }
    return DetectedType{"mkv", "video/x-matroska"};
  }
  if (at(d, 0, "FLV\x01"sv)) return DetectedType{"flv", "video/x-flv"};
  // Documents and archives.
  if (at(d, 0, "%PDF-")) return DetectedType{"pdf", "application/pdf"};
  // Formats packaged as ZIP, such as DOCX, also stop here and are reported as plain zip.
  if (at(d, 0, "PK\x03\x04"sv) || at(d, 0, "PK\x05\x06"sv) || at(d, 0, "PK\x07\x08"sv)) {
    return DetectedType{"zip", "application/zip"};
  }
  if (at(d, 0, "\x1F\x8B"sv)) return DetectedType{"gz", "application/gzip"};
  if (at(d, 0, "7z\xBC\xAF\x27\x1C"sv)) return DetectedType{"7z", "application/x-7z-compressed"};
  if (at(d, 0, "Rar!\x1A\x07"sv)) return DetectedType{"rar", "application/vnd.rar"};
  // The tar magic lies inside the first header block, so a match needs at least 262 bytes.
  if (at(d, 257, "ustar")) return DetectedType{"tar", "application/x-tar"};
  if (at(d, 0, "BZh")) return DetectedType{"bz2", "application/x-bzip2"};
  // The literal is split because a hex escape takes in all following hex digits: "\xFD7" would be
  // read as one oversized escape.
  if (at(d, 0,
         "\xFD"
         "7zXZ\0"sv))
    return DetectedType{"xz", "application/x-xz"};
  if (at(d, 0, "{\\rtf")) return DetectedType{"rtf", "application/rtf"};
  if (at(d, 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv)) {
    return DetectedType{"doc", "application/msword"};
  }
  if (at(d, 0, "wOFF")) return DetectedType{"woff", "application/font-woff"};
  if (at(d, 0, "wOF2")) return DetectedType{"woff2", "application/font-woff"};
  if (at(d, 0, "SQLite format 3\0"sv)) return DetectedType{"sqlite", "application/x-sqlite3"};
  return std::nullopt;
}

// The cookie is built on a thread's first call and reused afterwards. If building it failed, it
// stays null and later calls on that thread throw again.
std::string magic_mime_type(std::string_view data) {
  thread_local MagicCookie cookie;
  const MagicApi& api = magic_api();
  // A missing library also leaves the cookie null, so this test must precede the next one for the
  // error to name the real cause.
  if (api.open == nullptr) {
    throw qorv_core::RuntimeError("libmagic could not be loaded: " + api.failure);
  }
  if (cookie.cookie == nullptr) {
    throw qorv_core::RuntimeError("The libmagic database could not be loaded");
  }
  const char* type = api.buffer(cookie.cookie, data.data(), data.size());
  if (type == nullptr) {
    const char* err = api.error(cookie.cookie);
    throw qorv_core::RuntimeError(std::string("libmagic failed: ") + (err ? err : "unknown error"));
  }
  // The returned text belongs to the cookie and lasts only until its next use, so it is copied.
  std::string out(type);
  // MAGIC_MIME_TYPE gives no parameters; keep to type/subtype all the same.
  if (auto semi = out.find(';'); semi != std::string::npos) out.resize(semi);
  return out;
}

std::optional<std::string> guess_extension(std::string_view mime_type) {
  std::string lower(mime_type);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto* it = std::lower_bound(
      std::begin(kRegistry), std::end(kRegistry), lower,
      [](const RegistryEntry& e, const std::string& key) { return e.mime_type < key; });
  // lower_bound yields the first entry not less than the key, which may be a different type, so
  // equality must still be checked.
  if (it == std::end(kRegistry) || it->mime_type != lower) return std::nullopt;
  return std::string(it->extension);
}

DetectedType detect_type(std::string_view data) {
  if (auto sig = match_signature(data)) return *sig;
  DetectedType out;
  out.mime_type = magic_mime_type(data);
  if (auto ext = guess_extension(out.mime_type)) {
    // Registry extensions carry a dot and DetectedType has none: ".pdf" becomes "pdf".
    out.extension = ext->substr(1);
  } else {
    // Takes the part after the first slash, up to a second one if present: "application/x-foo"
    // gives "x-foo" and "a/b/c" gives "b". Text without a slash is used whole.
    const auto slash = out.mime_type.find('/');
    if (slash != std::string::npos) {
      const auto next = out.mime_type.find('/', slash + 1);
      out.extension = out.mime_type.substr(
          slash + 1, next == std::string::npos ? std::string::npos : next - slash - 1);
    } else {
      out.extension = out.mime_type;
    }
  }
  return out;
}

}  // namespace qorv_inference::schema::attachment::detail
