// What the tests of the Anthropic client read back from a received request: the parts of a
// multipart/form-data body and the decoded query of a target.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "qorv_support/http/headers.hpp"

namespace anthropic_wire_reader {

// Equality is memberwise, so one comparison checks a whole part. A header that the part did not
// carry leaves its field empty, the same as one sent with an empty value.
struct Part {
  std::string name{};
  std::string filename{};  // empty: a plain field
  std::string content_type{};
  std::string data{};
  bool operator==(const Part&) const = default;
};

// The marker includes the leading "; ", which keeps a lookup of name from matching inside
// filename. In `form-data; name="f"; filename="a.txt"`, the key name gives f. A key that is absent
// gives an empty string.
inline std::string param(const std::string& disposition, const std::string& key) {
  const std::string marker = "; " + key + "=\"";
  const auto at = disposition.find(marker);
  if (at == std::string::npos) return {};
  const auto start = at + marker.size();
  return disposition.substr(start, disposition.find('"', start) - start);
}

// The parts of `body`, sent with `content_type` "multipart/form-data; boundary=...".
inline std::vector<Part> multipart_parts(const std::string& content_type, const std::string& body) {
  std::vector<Part> parts;
  const auto b = content_type.find("boundary=");
  EXPECT_NE(b, std::string::npos) << content_type;
  // EXPECT_NE records the failure but does not stop the function, so this return keeps the substr
  // below from working on npos.
  if (b == std::string::npos) return parts;
  const std::string delimiter = "--" + content_type.substr(b + 9);
  std::size_t at = body.find(delimiter);
  while (at != std::string::npos) {
    at += delimiter.size();
    // The closing delimiter is the boundary followed by two more dashes, so no part comes after
    // it.
    if (body.compare(at, 2, "--") == 0) break;
    at += 2;  // CRLF
    const auto head_end = body.find("\r\n\r\n", at);
    const std::string head = body.substr(at, head_end - at);
    // The CRLF before a delimiter belongs to the delimiter, not to the data, so it is part of the
    // search text and stays out of part.data.
    const auto next = body.find("\r\n" + delimiter, head_end);
    Part part;
    part.data = body.substr(head_end + 4, next - head_end - 4);
    std::size_t line_start = 0;
    while (line_start < head.size()) {
      auto line_end = head.find("\r\n", line_start);
      // The head was cut before its blank line, so its last header line has no CRLF of its own.
      if (line_end == std::string::npos) line_end = head.size();
      const std::string line = head.substr(line_start, line_end - line_start);
      if (line.starts_with("Content-Disposition: ")) {
        part.name = param(line, "name");
        part.filename = param(line, "filename");
      } else if (line.starts_with("Content-Type: ")) {
        part.content_type = line.substr(14);
      }
      line_start = line_end + 2;
    }
    parts.push_back(std::move(part));
    // Skips that CRLF so that the loop again starts on the delimiter itself.
    at = next == std::string::npos ? next : next + 2;
  }
  return parts;
}

// A '%' with fewer than two characters after it is copied as it stands, and a '+' stays a '+'.
inline std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The path of a target and its query pairs, decoded.
inline std::pair<std::string, std::vector<std::pair<std::string, std::string>>> split_target(
    const std::string& target) {
  const auto q = target.find('?');
  std::vector<std::pair<std::string, std::string>> query;
  if (q != std::string::npos) {
    std::size_t at = q + 1;
    // Pairs are split before they are decoded, so an escaped & or = inside a value does not divide
    // it. "/a?x&y=b%20c" gives x with an empty value and y with "b c". The path is returned
    // undecoded.
    while (at <= target.size()) {
      auto end = target.find('&', at);
      if (end == std::string::npos) end = target.size();
      const std::string pair = target.substr(at, end - at);
      const auto eq = pair.find('=');
      query.emplace_back(percent_decode(pair.substr(0, eq)),
                         eq == std::string::npos ? "" : percent_decode(pair.substr(eq + 1)));
      at = end + 1;
    }
  }
  return {target.substr(0, q), query};
}

}  // namespace anthropic_wire_reader
