// SigV4 for the raw baselines, written apart from the client's signer with OpenSSL's one-shot
// SHA-256 and HMAC, so the floor does not share the code it is measured against: a POST with
// the host, content-type and x-amz-date headers, as the Bedrock client signs it.
//
//   auto req = bench_support::raw_signed_post(target, host, body, "AKID", "secret", "us-east-1");
//   co_await boost::beast::http::async_write(stream, req, boost::asio::use_awaitable);
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace bench_support {

namespace raw_sigv4 {

inline std::string hex(const unsigned char* data, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  return out;
}

inline std::string sha256_hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return hex(digest, sizeof digest);
}

inline std::string hmac(std::string_view key, std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

// Each byte outside the unreserved set percent-encoded, '/' kept: the path as signed (a path
// that holds "%3A" is signed as "%253A").
inline std::string encode_path(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace raw_sigv4

inline boost::beast::http::request<boost::beast::http::string_body> raw_signed_post(
    const std::string& target, const std::string& host, std::string body, const std::string& key_id,
    const std::string& secret, const std::string& region, const std::string& service = "bedrock") {
  namespace bhttp = boost::beast::http;
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[17];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string amz_date(stamp);
  const std::string day = amz_date.substr(0, 8);
  const std::string payload = raw_sigv4::sha256_hex(body);
  const std::string canonical = "POST\n" + raw_sigv4::encode_path(target) +
                                "\n\ncontent-type:application/json\nhost:" + host +
                                "\nx-amz-date:" + amz_date + "\n\ncontent-type;host;x-amz-date\n" +
                                payload;
  const std::string scope = day + "/" + region + "/" + service + "/aws4_request";
  const std::string to_sign =
      "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + raw_sigv4::sha256_hex(canonical);
  std::string key = raw_sigv4::hmac("AWS4" + secret, day);
  key = raw_sigv4::hmac(key, region);
  key = raw_sigv4::hmac(key, service);
  key = raw_sigv4::hmac(key, "aws4_request");
  const std::string signature = raw_sigv4::hmac(key, to_sign);
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, target, 11};
  req.body() = std::move(body);
  req.set(bhttp::field::host, host);
  req.set(bhttp::field::content_type, "application/json");
  req.set("X-Amz-Date", amz_date);
  req.set(bhttp::field::authorization,
          "AWS4-HMAC-SHA256 Credential=" + key_id + "/" + scope +
              ", SignedHeaders=content-type;host;x-amz-date, Signature=" +
              raw_sigv4::hex(reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size()));
  req.prepare_payload();
  return req;
}

}  // namespace bench_support
