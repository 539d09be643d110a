/*
 * Turns single content items into the JSON blocks of a Bedrock Converse request: attachments, tool
 * calls, tool results and plain text. Attachments take the longest path: the MIME major type picks
 * a kind, the kind picks the table of formats to check against, and documents also get a cleaned
 * name. The other builders only nest their fields under one outer key. The functions share no
 * mutable state, so they can be called in any order; unusable attachments surface as ValueError.
 */
#include "qorv_inference/lm_invoker/bedrock/format.hpp"

#include <array>
#include <cstdint>

#include "qorv_core/exceptions.hpp"
#include "qorv_inference/lm_invoker/schema/bedrock.hpp"
#include "qorv_support/json/py_space.hpp"
#include "qorv_support/json/utf8.hpp"

namespace qorv_inference::lm_invoker::bedrock {

using qorv_core::Json;
using wire_key = lm_invoker::schema::bedrock::Key;
using wire_input = lm_invoker::schema::bedrock::InputType;

namespace {

// The code point at `text[at]` and its length in bytes; a byte that starts no valid sequence
// counts as one character of its own.
std::pair<std::uint32_t, std::size_t> code_point(std::string_view text, std::size_t at) {
  std::size_t next = at;
  const long cp = qorv_support::json::detail::decode_utf8(text, next);
  // The length of 1 keeps callers' loops moving past a bad byte. U+FFFD is neither alphanumeric
  // nor white space, so in a filename each such byte turns into "-".
  if (cp < 0) return {0xFFFD, 1};
  return {static_cast<std::uint32_t>(cp), next - at};
}

// Explicit ranges on the whole code point, since std::isalnum is undefined for values beyond
// unsigned char and depends on the locale.
bool is_ascii_alnum(std::uint32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
}

// Changes A-Z only, so the bytes of multi-byte characters pass through untouched.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

constexpr std::array<std::string_view, 4> IMAGE_FORMATS = {"png", "jpeg", "gif", "webp"};
constexpr std::array<std::string_view, 9> VIDEO_FORMATS = {"mkv",  "mov", "mp4", "webm",    "flv",
                                                           "mpeg", "mpg", "wmv", "three_gp"};
constexpr std::array<std::string_view, 9> DOCUMENT_FORMATS = {"pdf",  "csv",  "doc", "docx", "xls",
                                                              "xlsx", "html", "txt", "md"};

template <std::size_t N>
bool member(const std::array<std::string_view, N>& members, std::string_view value) {
  for (std::string_view m : members) {
    if (m == value) return true;
  }
  return false;
}

// Maps extensions and MIME subtypes alike to the table spellings, without knowing the kind.
// Unknown values come back lower-cased, so a result still has to go through `accepted`.
std::string normalized(std::string_view value) {
  std::string out = lower(value);
  if (out == "jpg") return "jpeg";
  if (out == "3gp" || out == "3gpp") return "three_gp";
  if (out == "quicktime") return "mov";
  if (out == "x-matroska") return "mkv";
  if (out == "x-flv") return "flv";
  if (out == "x-ms-wmv") return "wmv";
  if (out == "plain") return "txt";
  if (out == "markdown") return "md";
  if (out == "msword") return "doc";
  if (out == "vnd.ms-excel") return "xls";
  if (out == "vnd.openxmlformats-officedocument.wordprocessingml.document") return "docx";
  if (out == "vnd.openxmlformats-officedocument.spreadsheetml.sheet") return "xlsx";
  return out;
}

// Any kind other than "image" or "video" is checked against the document table.
bool accepted(std::string_view kind, std::string_view format) {
  if (kind == "image") return member(IMAGE_FORMATS, format);
  if (kind == "video") return member(VIDEO_FORMATS, format);
  return member(DOCUMENT_FORMATS, format);
}

}  // namespace

std::string sanitize_filename(std::string_view filename) {
  std::string replaced;
  for (std::size_t at = 0; at < filename.size();) {
    const auto [cp, length] = code_point(filename, at);
    // Works on whole code points, so a two-byte letter such as "é" gives one "-", not two.
    if (is_ascii_alnum(cp) || cp == '-' || qorv_support::json::py_isspace(cp)) {
      replaced.append(filename.substr(at, length));
    } else {
      replaced += '-';
    }
    at += length;
  }
  std::string hyphens;
  // Going byte by byte is enough here, because "-" is ASCII and never occurs inside a multi-byte
  // sequence. This must follow the replacement: ").pdf" first becomes "--pdf", then "-pdf".
  for (char c : replaced) {
    if (c == '-' && !hyphens.empty() && hyphens.back() == '-') continue;
    hyphens += c;
  }
  std::string out;
  bool in_space = false;
  // Decodes again because kept white space may span several bytes. Blanks at either end are
  // reduced to one, not trimmed, and an empty name stays empty.
  for (std::size_t at = 0; at < hyphens.size();) {
    const auto [cp, length] = code_point(hyphens, at);
    if (qorv_support::json::py_isspace(cp)) {
      if (!in_space) out += ' ';
      in_space = true;
    } else {
      out.append(hyphens, at, length);
      in_space = false;
    }
    at += length;
  }
  return out;
}

std::string attachment_format(std::string_view kind, std::string_view extension,
                              std::string_view mime_type) {
  std::string format = normalized(extension);
  // The extension wins when both would do. With kind "image", extension "" and "image/JPG", this
  // check fails and the subtype gives "jpeg".
  if (accepted(kind, format)) return format;
  const std::size_t slash = mime_type.find('/');
  if (slash != std::string_view::npos) {
    // Everything after the slash must match, so a parameter as in "plain; charset=utf-8" finds no
    // format.
    std::string from_mime = normalized(mime_type.substr(slash + 1));
    if (accepted(kind, from_mime)) return from_mime;
  }
  throw qorv_core::ValueError("Unsupported " + std::string(kind) + " format: '" +
                              std::string(extension) + "' (" + std::string(mime_type) +
                              "). Bedrock accepts no such " + std::string(kind) + " format.");
}

Json parse_attachment(const ::qorv_inference::schema::attachment::Attachment& attachment) {
  const std::string_view mime = attachment.mime_type;
  const std::size_t slash = mime.find('/');
  // Exactly one slash is required, checked before any part of the block is built.
  if (slash == std::string_view::npos || mime.find('/', slash + 1) != std::string_view::npos) {
    throw qorv_core::ValueError("Invalid MIME type: '" + attachment.mime_type + "'.");
  }
  const std::string major(mime.substr(0, slash));
  // Every other major type counts as a document, so "audio/mpeg" with extension "mp3" gets this
  // far and is then rejected by `attachment_format`.
  const std::string kind = major == "image" || major == "video" ? major : "document";
  Json source = Json::object();
  source[wire_key::BYTES] = attachment.to_base64();
  Json block = Json::object();
  block[wire_key::FORMAT] = attachment_format(kind, attachment.extension, attachment.mime_type);
  block[wire_key::SOURCE] = std::move(source);
  if (kind == "document") block[wire_key::NAME] = sanitize_filename(attachment.filename);
  Json out = Json::object();
  // The kind doubles as the outer key, so it must stay one of the three names used above.
  out[kind] = std::move(block);
  return out;
}

// The id written here goes under the same key as in `parse_tool_result`, which is what ties a
// result to its call.
Json parse_tool_call(const ::qorv_inference::schema::ToolCall& call) {
  Json block = Json::object();
  block[wire_key::TOOL_USE_ID] = call.id;
  block[wire_key::NAME] = call.name;
  block[wire_key::INPUT] = call.args;
  Json out = Json::object();
  out[wire_input::TOOL_USE] = std::move(block);
  return out;
}

Json parse_tool_result(const ::qorv_inference::schema::ToolResult& result) {
  Json text = Json::object();
  text[wire_key::TEXT] = result.output;
  Json block = Json::object();
  block[wire_key::TOOL_USE_ID] = result.id;
  // The content is a list, here with a single text block, even when the output is empty.
  block[wire_key::CONTENT] = Json::array({std::move(text)});
  Json out = Json::object();
  out[wire_input::TOOL_RESULT] = std::move(block);
  return out;
}

Json parse_text(const std::string& text) {
  Json out = Json::object();
  out[wire_input::TEXT] = text;
  return out;
}

}  // namespace qorv_inference::lm_invoker::bedrock
