// One client scope of a test operations host, as the ephemeral lifecycle has it: a transport
// of the call's own (trusting the test certificate over TLS), the block run over the client,
// then the client and that transport closed, also when the block fails.
//
//   std::shared_ptr<qorv_support::http::Client> http = qorv_testing::scope_transport(tls);
//   qorv_clients::openai::Client client(options_over(http));
//   co_await qorv_testing::run_client_scope(client, http, std::move(block), scopes_closed);
#pragma once

#include <exception>
#include <memory>
#include <utility>

#include "qorv_core/task.hpp"
#include "qorv_support/http/client.hpp"
#include "tests/testing/tls_certificate.hpp"

namespace qorv_testing {

// Over TLS a transport trusting the test certificate; over plain http none (the client
// makes its own).
inline std::shared_ptr<qorv_support::http::Client> scope_transport(bool tls) {
  if (!tls) return nullptr;
  qorv_support::http::ClientOptions transport;
  transport.tls.ca_pem = TlsCertificate::self_signed().cert_pem;
  return std::make_shared<qorv_support::http::Client>(std::move(transport));
}

// Runs `block` over `client`, closes the client and `http`, counts the scope in `closed`,
// then raises what the block raised.
template <class Client, class Block>
qorv_core::Task<void> run_client_scope(Client& client,
                                       std::shared_ptr<qorv_support::http::Client> http,
                                       Block block, int& closed) {
  std::exception_ptr failure;
  try {
    co_await block(client);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await client.close();
  if (http) co_await http->close();
  ++closed;
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qorv_testing
