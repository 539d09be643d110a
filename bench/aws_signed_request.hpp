// The raw baselines' Bedrock request: a JSON POST signed by hand with the same SigV4 code the
// client uses, so the baseline pays for signing as the client does.
//
//   auto req = bench_support::signed_bedrock_post(target, host, body.dump(), keys);
//   co_await boost::beast::http::async_write(stream, req, boost::asio::use_awaitable);
#pragma once

#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <string>

#include "qorv_clients/aws/sigv4.hpp"
#include "qorv_support/crypto/crypto.hpp"

namespace bench_support {

inline boost::beast::http::request<boost::beast::http::string_body> signed_bedrock_post(
    const std::string& target, const std::string& host, std::string body,
    const qorv_clients::aws::Credentials& keys) {
  namespace aws = qorv_clients::aws;
  namespace bhttp = boost::beast::http;
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, target, 11};
  req.body() = std::move(body);
  aws::SigningInput input{
      .method = "POST",
      .target = target,
      .headers = {{"host", host}, {"content-type", "application/json"}},
      .payload_sha256 = qorv_support::crypto::to_hex(qorv_support::crypto::sha256(req.body())),
      .amz_date = aws::amz_date(std::chrono::system_clock::now())};
  input.headers.emplace_back("x-amz-date", input.amz_date);
  const aws::Signature signature = aws::sign(input, keys, "us-east-1", "bedrock");
  req.set(bhttp::field::host, host);
  req.set(bhttp::field::content_type, "application/json");
  req.set("X-Amz-Date", input.amz_date);
  req.set(bhttp::field::authorization, signature.authorization);
  req.prepare_payload();
  return req;
}

}  // namespace bench_support
