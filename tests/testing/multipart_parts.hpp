// A reader of the multipart/form-data bodies a loopback server received, for tests that
// check what an upload sent: each part's name, file name, content type and bytes.
//
//   const auto parts = qorv_testing::parse_multipart(request);
//   const qorv_testing::FormPart* file = qorv_testing::find_part(parts, "file");
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/testing/http_server.hpp"

namespace qorv_testing {

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string data;
};

namespace multipart_detail {

// The quoted value of `key` in a part's header lines, if there.
inline std::optional<std::string> quoted_param(const std::string& header, const std::string& key) {
  const std::string needle = key + "=\"";
  auto at = header.find(needle);
  if (at == std::string::npos) return std::nullopt;
  at += needle.size();
  return header.substr(at, header.find('"', at) - at);
}

}  // namespace multipart_detail

// The parts of a received multipart body, split at the boundary its Content-Type names.
inline std::vector<FormPart> parse_multipart(const ReceivedRequest& request) {
  const std::string type(request.headers.get("Content-Type").value_or(""));
  const std::string marker = "boundary=";
  const std::string boundary = "--" + type.substr(type.find(marker) + marker.size());
  std::vector<FormPart> parts;
  const std::string& body = request.body;
  std::size_t at = body.find(boundary);
  while (at != std::string::npos) {
    at += boundary.size();
    if (body.compare(at, 2, "--") == 0) break;
    at += 2;  // CRLF after the boundary line
    const std::size_t head_end = body.find("\r\n\r\n", at);
    const std::string head = body.substr(at, head_end - at);
    const std::size_t next = body.find("\r\n" + boundary, head_end);
    FormPart part;
    part.name = multipart_detail::quoted_param(head, "name").value_or("");
    part.filename = multipart_detail::quoted_param(head, "filename");
    if (auto ct = head.find("Content-Type: "); ct != std::string::npos) {
      const std::size_t start = ct + 14;
      part.content_type = head.substr(start, head.find("\r\n", start) - start);
    }
    part.data = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    at = next == std::string::npos ? next : next + 2;
  }
  return parts;
}

inline const FormPart* find_part(const std::vector<FormPart>& parts, const std::string& name) {
  for (const auto& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace qorv_testing
