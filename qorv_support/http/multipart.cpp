/*
 * Builds multipart/form-data bodies from parts that are collected in memory. The boundary is
 * settled at construction, because `content_type()` and `encode()` have to carry the same one. The
 * add methods append parts in call order, and `encode` writes them out without changing the form,
 * so it can be called again.
 */
#include "qorv_support/http/multipart.hpp"

#include <random>
#include <stdexcept>

namespace qorv_support::http {
namespace {

// Quotes, backslashes and control characters in a name or file name would end the
// parameter or the header line early: escape them as browsers do.
std::string quote_param(const std::string& value) {
  std::string out = "\"";
  for (unsigned char c : value) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 && c != 0x1B) {
      char buf[4];
      // The buffer holds the percent sign, two hex digits and the final NUL: a line feed becomes
      // %0A.
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

MultipartForm::MultipartForm() {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  // 32 hex digits of 4 random bits each make 128 bits, so a clash with the parts' data is
  // improbable; `encode` does not search for one.
  for (int i = 0; i < 32; ++i) boundary_ += hex[rd() % 16];
}

MultipartForm::MultipartForm(std::string boundary) : boundary_(std::move(boundary)) {
  if (boundary_.empty() || boundary_.size() > 70 ||
      boundary_.find_first_of("\r\n\"") != std::string::npos) {
    throw std::invalid_argument("Invalid multipart boundary");
  }
}

void MultipartForm::add_field(std::string name, std::string value) {
  parts_.push_back({std::move(name), std::nullopt, std::nullopt, std::move(value)});
}

void MultipartForm::add_file(std::string name, std::string filename,
                             std::optional<std::string> content_type, std::string data) {
  // The content type is written unquoted on its own header line, where a line break would start a
  // new header.
  if (content_type && content_type->find_first_of("\r\n") != std::string::npos) {
    throw std::invalid_argument("Invalid content type of multipart file '" + name + "'");
  }
  parts_.push_back({std::move(name), std::move(filename),
                    content_type.value_or("application/octet-stream"), std::move(data)});
}

std::string MultipartForm::encode() const {
  std::size_t size = 0;
  for (const auto& p : parts_) size += p.data.size() + p.name.size() + 128;
  std::string out;
  out.reserve(size + boundary_.size() + 8);
  for (const auto& p : parts_) {
    out += "--" + boundary_ + "\r\n";
    out += "Content-Disposition: form-data; name=" + quote_param(p.name);
    if (p.filename) out += "; filename=" + quote_param(*p.filename);
    out += "\r\n";
    if (p.content_type) out += "Content-Type: " + *p.content_type + "\r\n";
    out += "\r\n";
    out += p.data;
    // This line break belongs to the next delimiter, not to the data, so data ending in a newline
    // keeps it.
    out += "\r\n";
  }
  out += "--" + boundary_ + "--\r\n";
  return out;
}

}  // namespace qorv_support::http
