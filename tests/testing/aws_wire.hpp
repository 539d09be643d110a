// What the loopback servers of the AWS tests need: binary event-stream messages as the
// service writes them, and a SigV4 check that rebuilds the canonical request from the
// Authorization header's own SignedHeaders list, so it judges whatever header set a client
// chose to sign.
//
//   std::string bytes = qorv_testing::aws::event_message("contentBlockStop",
//   R"({"contentBlockIndex":0})"); std::string problem = qorv_testing::aws::check_sigv4(request,
//   expected);
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv_clients/aws/event_stream.hpp"
#include "qorv_support/crypto/crypto.hpp"
#include "tests/testing/http_server.hpp"

namespace qorv_testing::aws {

// Builds the bytes a test server sends and judges the signature on what it receives; the two
// halves share no state. The message builders for events, exceptions and errors choose the headers
// and hand them to one framing function, which writes its length and checksum fields as big-endian
// integers. The signature check picks the claimed values out of the Authorization header,
// recomputes the signature from the request as received and the expected credentials, and returns
// at the first mismatch with a text for the test to print.
inline void put_be(std::string& out, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// One message with string headers (type 7) in the given order.
inline std::string message(const std::vector<std::pair<std::string, std::string>>& headers,
                           std::string_view payload) {
  std::string block;
  for (const auto& [name, value] : headers) {
    // The name's length is written to one byte and the value's to two, so names must stay within
    // 255 bytes and values within 65535.
    block += static_cast<char>(name.size());
    block += name;
    block += static_cast<char>(7);
    put_be(block, value.size(), 2);
    block += value;
  }
  std::string out;
  // The total counts the whole message: 16 is two lengths and two checksums of 4 bytes each. With
  // no headers and the payload "{}" it is 18.
  put_be(out, 16 + block.size() + payload.size(), 4);
  put_be(out, block.size(), 4);
  // At this point `out` holds just the two lengths, so this checksum covers those 8 bytes. The one
  // at the end covers everything before it, this checksum included, so the order of the appends
  // matters.
  put_be(out, qorv_clients::aws::crc32(out), 4);
  out += block;
  out += payload;
  put_be(out, qorv_clients::aws::crc32(out), 4);
  return out;
}

inline std::string event_message(std::string_view type, std::string_view payload) {
  return message({{":event-type", std::string(type)},
                  {":content-type", "application/json"},
                  {":message-type", "event"}},
                 payload);
}

// The type goes under ":exception-type", so split_batch, which fills a frame's event from
// ":event-type", leaves it unset for these.
inline std::string exception_message(std::string_view type, std::string_view payload) {
  return message({{":exception-type", std::string(type)},
                  {":content-type", "application/json"},
                  {":message-type", "exception"}},
                 payload);
}

// Code and text both travel as headers; the payload is empty.
inline std::string error_message(std::string_view code, std::string_view text) {
  return message({{":error-code", std::string(code)},
                  {":error-message", std::string(text)},
                  {":message-type", "error"}},
                 "");
}

struct ExpectedSigner {
  std::string access_key_id{};
  std::string secret_access_key{};
  std::string region{};
  std::string service{};
};

// Reads from after "name=" up to the next comma, or to the end for the last field. A missing field
// gives an empty string.
inline std::string sigv4_field(std::string_view authorization, std::string_view name) {
  const std::size_t at = authorization.find(std::string(name) + "=");
  if (at == std::string_view::npos) return {};
  std::string_view rest = authorization.substr(at + name.size() + 1);
  return std::string(rest.substr(0, rest.find(',')));
}

// Empty when the request's SigV4 signature is right for `expected`, else what is wrong.
inline std::string check_sigv4(const ReceivedRequest& request, const ExpectedSigner& expected) {
  namespace crypto = qorv_support::crypto;
  const auto authorization = request.headers.get("authorization");
  if (!authorization) return "no Authorization header";
  if (!authorization->starts_with("AWS4-HMAC-SHA256 ")) return "not a SigV4 Authorization";
  const std::string credential = sigv4_field(*authorization, "Credential");
  const std::string signed_headers = sigv4_field(*authorization, "SignedHeaders");
  const std::string signature = sigv4_field(*authorization, "Signature");
  const auto date = request.headers.get("x-amz-date");
  // The form is YYYYMMDDTHHMMSSZ, 16 characters; the first 8 are the day used in the scope and the
  // signing key.
  if (!date || date->size() != 16) return "no x-amz-date";
  const std::string scope = std::string(date->substr(0, 8)) + "/" + expected.region + "/" +
                            expected.service + "/aws4_request";
  // Comparing the scope first gives a wrong key id, region or service its own message instead of a
  // bare signature mismatch.
  if (credential != expected.access_key_id + "/" + scope) {
    return "credential scope " + credential + " is not " + expected.access_key_id + "/" + scope;
  }
  std::vector<std::string> names;
  for (std::string_view rest = signed_headers; !rest.empty();) {
    const std::size_t semi = rest.find(';');
    names.emplace_back(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
  }
  if (!std::is_sorted(names.begin(), names.end())) return "SignedHeaders are not sorted";
  if (std::find(names.begin(), names.end(), "host") == names.end()) return "host is not signed";
  if (request.headers.contains("x-amz-security-token") &&
      std::find(names.begin(), names.end(), "x-amz-security-token") == names.end()) {
    return "x-amz-security-token is not signed";
  }
  std::string canonical_headers;
  for (const std::string& name : names) {
    std::string joined;
    bool any = false;
    // Headers sent more than once under a name are joined with commas in the order received, each
    // value trimmed of spaces at both ends.
    for (const auto& [key, value] : request.headers) {
      if (!qorv_support::http::iequals(key, name)) continue;
      if (any) joined += ',';
      any = true;
      std::string v(value);
      while (!v.empty() && v.back() == ' ') v.pop_back();
      // A value of spaces alone is empty by now and has no first non-space; substr at npos would
      // throw, so its size is used instead.
      joined += v.substr(v.find_first_not_of(' ') == std::string::npos ? v.size()
                                                                       : v.find_first_not_of(' '));
    }
    if (!any) return "signed header " + name + " was not sent";
    canonical_headers += name + ":" + joined + "\n";
  }
  const std::string_view target = request.target;
  const std::string_view path = target.substr(0, target.find('?'));
  std::string uri;
  // The path is encoded as it stands on the request line, so an escape already there is encoded
  // again: "%3A" becomes "%253A". The unsigned type keeps bytes from 0x80 up valid for isalnum and
  // for indexing HEX.
  for (unsigned char c : path) {
    const bool keep = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      uri += static_cast<char>(c);
    } else {
      static constexpr char HEX[] = "0123456789ABCDEF";
      uri += '%';
      uri += HEX[c >> 4];
      uri += HEX[c & 0xF];
    }
  }
  std::string query;
  if (const std::size_t q = target.find('?'); q != std::string_view::npos) {
    std::vector<std::string> pairs;
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
      const std::size_t amp = rest.find('&');
      std::string part(rest.substr(0, amp));
      // A parameter without a value is signed with an empty one: "b=2&a" becomes "a=&b=2" once
      // sorted.
      if (part.find('=') == std::string::npos) part += '=';
      pairs.push_back(part);
      rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    }
    std::sort(pairs.begin(), pairs.end());
    for (const std::string& p : pairs) query += (query.empty() ? "" : "&") + p;
  }
  // Each canonical header line already ends in a newline, so the extra one makes the blank line
  // before the signed names. The body hash is computed from the bytes received, not read from a
  // header.
  const std::string canonical = request.method + "\n" + uri + "\n" + query + "\n" +
                                canonical_headers + "\n" + signed_headers + "\n" +
                                crypto::to_hex(crypto::sha256(request.body));
  const std::string to_sign = "AWS4-HMAC-SHA256\n" + std::string(*date) + "\n" + scope + "\n" +
                              crypto::to_hex(crypto::sha256(canonical));
  std::string key =
      crypto::hmac(crypto::Hash::SHA256, "AWS4" + expected.secret_access_key, date->substr(0, 8));
  // Each HMAC result, as raw bytes, is the key for the next, so the order day, region, service,
  // "aws4_request" is fixed. Hex is used just for the final signature.
  for (const std::string& part : {expected.region, expected.service, std::string("aws4_request")}) {
    key = crypto::hmac(crypto::Hash::SHA256, key, part);
  }
  const std::string want = crypto::to_hex(crypto::hmac(crypto::Hash::SHA256, key, to_sign));
  if (want != signature) return "signature " + signature + " is not " + want;
  return {};
}

}  // namespace qorv_testing::aws
