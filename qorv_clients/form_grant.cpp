#include "qorv_clients/form_grant.hpp"

#include <exception>
#include <memory>

#include "qorv_clients/rest.hpp"

namespace qorv_clients {

std::string form_escape(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

std::string form_urlencode(const FormFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += form_escape(name);
    out += '=';
    out += form_escape(value.reveal());
  }
  return out;
}

void set_form_body(qorv_support::http::Request& request, const FormFields& fields) {
  request.headers.set("Content-Type", "application/x-www-form-urlencoded");
  request.body = form_urlencode(fields);
}

qorv_core::Task<qorv_support::http::Response> post_form_grant(rest::Client& client,
                                                              FormFields fields) {
  // The empty path leaves the base URL whole.
  qorv_support::http::Request request = client.request("POST", "");
  set_form_body(request, fields);
  qorv_support::http::Response response = co_await client.send(std::move(request));
  co_return response;
}

qorv_core::Task<qorv_support::http::Response> post_form_grant(
    std::string token_url, FormFields fields, qorv_support::http::ClientOptions options) {
  qorv_support::http::Request request;
  request.method = "POST";
  request.url = std::move(token_url);
  set_form_body(request, fields);
  auto client = std::make_shared<qorv_support::http::Client>(std::move(options));
  qorv_support::http::Response response;
  std::exception_ptr failure;
  try {
    response = co_await client->send(std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  co_await client->close();
  if (failure) std::rethrow_exception(failure);
  co_return response;
}

}  // namespace qorv_clients
