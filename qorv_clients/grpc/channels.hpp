// gRPC channels shared by every client of the same target, credentials and channel arguments.
// A channel holds its connection, its name resolution and its own library threads; making one
// per call costs a connection and about two dozen thread starts, so per-call clients ask here
// instead. A channel lives on while a client holds it and for GRPC_CHANNEL_IDLE after the
// last one let it go; an idle one is dropped at a later request (its teardown runs on a
// thread of ours, never the caller's). Channels belong to no event loop: calls on one channel
// may come from any number of loops at once.
//
//   qorv_clients::GrpcChannelSettings settings{.target = "api.example.com:443"};
//   settings.int_arguments = {{"grpc.enable_retries", 0}};
//   std::shared_ptr<grpc::Channel> channel = qorv_clients::shared_grpc_channel(settings);
//
// The channel goes to a `GrpcTransport` (`qorv_clients/grpc/transport.hpp`) of the call.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace grpc {
class Channel;
}

namespace qorv_clients {

struct GrpcChannelSettings {
  // host:port
  std::string target{};
  // Plain-text HTTP/2 instead of TLS (loopback servers).
  bool insecure = false;
  // PEM roots that TLS trusts instead of the system's.
  std::optional<std::string> root_certificates{};
  // Integer channel arguments, in the order given (a later one of the same name wins).
  std::vector<std::pair<std::string, int>> int_arguments{};

  bool operator==(const GrpcChannelSettings&) const = default;
};

// How long a channel no client holds is kept for the next one.
inline constexpr std::chrono::seconds GRPC_CHANNEL_IDLE{60};

// The channel of `settings`: the one already made for equal settings, else a new one, made
// after `before_making` has run (it may raise, to refuse: no channel is made then).
std::shared_ptr<grpc::Channel> shared_grpc_channel(const GrpcChannelSettings& settings,
                                                   const std::function<void()>& before_making = {});

// Drops the channels no client holds that have been idle for at least `idle`; gives how
// many. Requests do this themselves with GRPC_CHANNEL_IDLE.
std::size_t drop_idle_grpc_channels(std::chrono::steady_clock::duration idle);

// How many channels are kept, held or idle.
std::size_t kept_grpc_channels();

}  // namespace qorv_clients
