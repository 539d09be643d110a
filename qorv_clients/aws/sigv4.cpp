/*
 * Signs requests in steps: a canonical form of the request, a string to sign that holds its hash,
 * and an HMAC of that string under a derived key. sign_with does these steps and gets the key from
 * a callback, so sign derives it anew while the authorizer hands over a cached one. authorize sets
 * the date and session token headers before it collects the headers to sign, and sets
 * Authorization last. The cached key and its date are shared between requests under a mutex.
 */
#include "qorv_clients/aws/sigv4.hpp"

#include <algorithm>
#include <ctime>
#include <mutex>

#include "qorv_core/exceptions.hpp"
#include "qorv_support/crypto/crypto.hpp"

namespace qorv_clients::aws {

using qorv_core::Task;
namespace crypto = qorv_support::crypto;

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Leading and trailing blanks dropped, inner runs of blanks folded to one.
std::string trimmed(std::string_view value) {
  std::string out;
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      // A blank is only noted here and written before the next other character, so trailing ones
      // are never written; leading ones are not even noted. " a \t b " gives "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::string hex_sha256(std::string_view text) {
  return crypto::to_hex(crypto::sha256(text));
}

// Expects a name already in lower case.
bool signed_name(std::string_view lowered) {
  return lowered == "host" || lowered == "content-type" || lowered.starts_with("x-amz-");
}

}  // namespace

std::string canonical_uri(std::string_view path) {
  if (path.empty()) return "/";
  // The digits must be upper-case: the text is hashed, so "%3a" in place of "%3A" would give
  // another signature.
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size() + 16);
  for (unsigned char c : path) {
    if (unreserved(c) || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
  return out;
}

std::string canonical_query(std::string_view query) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Empty parts vanish: "a=1&&b" becomes "a=1&b=".
    if (part.empty()) continue;
    // Only the first "=" separates; later ones stay in the value.
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(part, std::string_view{});
    } else {
      pairs.emplace_back(part.substr(0, eq), part.substr(eq + 1));
    }
  }
  // Pairs compare by name first, then by value: "b=2&a=3&a=1" becomes "a=1&a=3&b=2".
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out.append(name).append("=").append(value);
  }
  return out;
}

std::string amz_date(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  // Gives UTC, as the "Z" in the format says, and fills a local struct, so calls from several
  // threads do not share a buffer.
  gmtime_r(&seconds, &parts);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &parts);
  return buffer;
}

namespace {

// Each HMAC's raw output is the key of the next, so the order of date, region and service is part
// of the result. The access key id and the session token play no part in it.
std::string signing_key(const Credentials& credentials, std::string_view date,
                        std::string_view region, std::string_view service) {
  std::string key =
      crypto::hmac(crypto::Hash::SHA256, "AWS4" + credentials.secret_access_key.reveal(), date);
  key = crypto::hmac(crypto::Hash::SHA256, key, region);
  key = crypto::hmac(crypto::Hash::SHA256, key, service);
  return crypto::hmac(crypto::Hash::SHA256, key, "aws4_request");
}

// `key_of(date)` gives the signing key of the request's date.
template <typename KeyOf>
Signature sign_with(const SigningInput& input, const Credentials& credentials,
                    std::string_view region, std::string_view service, KeyOf key_of) {
  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(input.headers.size());
  for (const auto& [name, value] : input.headers) {
    std::string key = lower(name);
    auto same =
        std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == key; });
    if (same != headers.end()) {
      same->second += "," + trimmed(value);  // repeated headers join as one list
    } else {
      headers.emplace_back(std::move(key), trimmed(value));
    }
  }
  // Sorted after repeated names were joined, so names are unique and their order is settled. The
  // header lines and the list of signed names are built in one loop from this order and must
  // agree.
  std::sort(headers.begin(), headers.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  Signature out;
  std::string canonical_headers;
  for (const auto& [name, value] : headers) {
    canonical_headers.append(name).append(":").append(value).append("\n");
    if (!out.signed_headers.empty()) out.signed_headers += ';';
    out.signed_headers += name;
  }

  const std::string_view target = input.target;
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);

  // Each canonical header line already ends in a newline, so the one added after them makes the
  // blank line that the format wants before the signed names.
  out.canonical_request = input.method + "\n" + canonical_uri(path) + "\n" +
                          canonical_query(query) + "\n" + canonical_headers + "\n" +
                          out.signed_headers + "\n" + input.payload_sha256;

  // Cut from the signed timestamp instead of read from the clock again, so scope, key and
  // timestamp cannot disagree around midnight. "20150830T123600Z" in us-east-1 for bedrock gives
  // the scope "20150830/us-east-1/bedrock/aws4_request".
  const std::string date = input.amz_date.substr(0, 8);
  std::string scope = date;
  scope.append("/").append(region).append("/").append(service).append("/aws4_request");
  out.string_to_sign = std::string(ALGORITHM) + "\n" + input.amz_date + "\n" + scope + "\n" +
                       hex_sha256(out.canonical_request);

  const std::string key = key_of(date);
  out.signature = crypto::to_hex(crypto::hmac(crypto::Hash::SHA256, key, out.string_to_sign));

  out.authorization = std::string(ALGORITHM) + " Credential=" + credentials.access_key_id.reveal() +
                      "/" + scope + ", SignedHeaders=" + out.signed_headers +
                      ", Signature=" + out.signature;
  return out;
}

}  // namespace

Signature sign(const SigningInput& input, const Credentials& credentials, std::string_view region,
               std::string_view service) {
  return sign_with(input, credentials, region, service, [&](const std::string& date) {
    return signing_key(credentials, date, region, service);
  });
}

SigV4Authorizer::SigV4Authorizer(SigV4Options options) : options_(std::move(options)) {
  if (options_.region.empty()) throw qorv_core::ValueError("A SigV4 signer needs a region.");
  if (options_.service.empty()) throw qorv_core::ValueError("A SigV4 signer needs a service.");
}

Task<void> SigV4Authorizer::authorize(AuthRequest& request) {
  // The body's hash is awaited before the clock is read, so time spent on it does not age the
  // signature.
  const std::string payload = co_await request.body_sha256();
  const auto now = options_.clock ? options_.clock() : std::chrono::system_clock::now();
  SigningInput input{.method = request.method(),
                     .target = request.target(),
                     .payload_sha256 = payload,
                     .amz_date = amz_date(now)};
  // This header and the token below must be set before the loop reads the request's headers: it
  // picks them up by their x-amz- prefix, and set later they would go out unsigned.
  request.set_header("X-Amz-Date", input.amz_date);
  if (options_.credentials.session_token) {
    request.set_header("X-Amz-Security-Token", options_.credentials.session_token->reveal());
  }
  input.headers.emplace_back("host", request.host());
  for (const auto& [name, value] : request.headers()) {
    const std::string key = lower(name);
    // The host was added above; taking it again from the headers would make sign_with join the two
    // into one value with a comma.
    if (key != "host" && signed_name(key)) input.headers.emplace_back(key, value);
  }
  // The key depends on the date alone (credentials, region and service are fixed): four
  // HMACs, derived once a day rather than at each request.
  const Signature signature = sign_with(
      input, options_.credentials, options_.region, options_.service,
      [this](const std::string& date) {
        // The lock covers the test, the derivation and the copy returned, so a request never gets
        // the key of one date while another request is storing that of the next.
        std::lock_guard lock(key_mutex_);
        if (key_date_ != date) {
          key_ = signing_key(options_.credentials, date, options_.region, options_.service);
          key_date_ = date;
        }
        return key_;
      });
  // Set after signing, since the signature cannot cover the header that carries it.
  request.set_header("Authorization", signature.authorization);
}

std::vector<qorv_core::Secret> SigV4Authorizer::secrets() const {
  std::vector<qorv_core::Secret> out{options_.credentials.secret_access_key};
  if (options_.credentials.session_token) out.push_back(*options_.credentials.session_token);
  return out;
}

}  // namespace qorv_clients::aws
