// multipart/form-data request bodies.
//
//   #include "qorv_support/http/client.hpp"
//   qorv_support::http::MultipartForm form;
//   form.add_field("purpose", "batch");
//   form.add_file("file", "input.jsonl", "application/jsonl", "{}\n");
//   qorv_support::http::Request request{.method = "POST",
//                                       .url = "https://api.example.com/v1/files",
//                                       .headers = {{"Content-Type", form.content_type()}},
//                                       .body = form.encode()};
//   qorv_support::http::Client& http = client;
//   qorv_support::http::Response response = co_await http.send(std::move(request));
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qorv_support::http {

class MultipartForm {
 public:
  // A random boundary; tests may fix one.
  MultipartForm();
  explicit MultipartForm(std::string boundary);

  void add_field(std::string name, std::string value);
  // `content_type` defaults to application/octet-stream.
  void add_file(std::string name, std::string filename, std::optional<std::string> content_type,
                std::string data);

  const std::string& boundary() const noexcept { return boundary_; }
  std::string content_type() const { return "multipart/form-data; boundary=" + boundary_; }
  std::string encode() const;

 private:
  struct Part {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::string data;
  };
  std::string boundary_;
  std::vector<Part> parts_;
};

}  // namespace qorv_support::http
