#include "qorv_support/net/reactor.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

namespace qorv_support::net {

boost::system::error_code open_reactor(const boost::asio::any_io_executor& ex) {
  try {
    // A timer takes no descriptor of its own: making one builds the reactor, or finds it.
    boost::asio::steady_timer probe(ex);
  } catch (const boost::system::system_error& e) {
    return e.code();
  }
  return {};
}

}  // namespace qorv_support::net
