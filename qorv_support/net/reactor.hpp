// Whether an event loop can do I/O. Asio builds a context's reactor (an epoll instance, an
// eventfd, a timerfd) along with the first socket, timer or descriptor made on it, and that
// object's constructor throws when the process has no descriptors left. A layer about to make
// the first I/O object of a call asks here first, so that the failure is reported as its own
// failure to connect (as a failed socket() is), never as an exception out of a constructor.
//
//   if (boost::system::error_code ec = qorv_support::net::open_reactor(ex)) {
//     // ec is EMFILE or ENFILE: fail the connect with it
//   }
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

namespace qorv_support::net {

// Builds the reactor of `ex`'s context unless it has one; the reason when it cannot be built
// (the process or the system is out of descriptors), none once it exists. Cheap once built.
boost::system::error_code open_reactor(const boost::asio::any_io_executor& ex);

}  // namespace qorv_support::net
