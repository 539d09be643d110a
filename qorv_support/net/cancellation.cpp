#include "qorv_support/net/cancellation.hpp"

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace qorv_support::net {

namespace {
// Constant-initialised, so an installer that runs during static initialisation cannot race
// with the variable's own initialisation.
constinit std::atomic<CancelledFactory> cancelled_factory{nullptr};
}  // namespace

void install_cancelled_factory(CancelledFactory factory) noexcept {
  cancelled_factory.store(factory, std::memory_order_release);
}

void raise_cancelled(const std::string& message) {
  if (auto factory = cancelled_factory.load(std::memory_order_acquire)) {
    if (auto error = factory(message)) std::rethrow_exception(error);
  }
  throw boost::system::system_error(boost::asio::error::operation_aborted, message);
}

}  // namespace qorv_support::net
