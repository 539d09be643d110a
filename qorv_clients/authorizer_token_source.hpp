// A token source that hands out the token of a shared bearer authorizer: clients made per call
// over one set of credentials take the authorizer's cached token, so it is exchanged once per
// expiry whatever the number of clients.
//
//   auto shared = std::make_shared<qorv_clients::BearerTokenAuthorizer>(
//       qorv_clients::BearerTokenOptions{.source = service_account});
//   auto source = std::make_shared<qorv_clients::AuthorizerTokenSource>(shared);
//   qorv_clients::AccessToken token = co_await source->fetch();  // shared's token
#pragma once

#include <memory>
#include <utility>

#include "qorv_clients/auth.hpp"

namespace qorv_clients {

class AuthorizerTokenSource final : public TokenSource {
 public:
  explicit AuthorizerTokenSource(std::shared_ptr<BearerTokenAuthorizer> authorizer)
      : authorizer_(std::move(authorizer)) {}
  qorv_core::Task<AccessToken> fetch() override {
    AccessToken token;
    token.token = co_await authorizer_->token();
    co_return token;
  }

 private:
  std::shared_ptr<BearerTokenAuthorizer> authorizer_;
};

}  // namespace qorv_clients
