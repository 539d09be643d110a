// What wire tests of provider invokers share: one event loop for the program (kept clients
// hold connections bound to it), a persistent client configuration whose transport trusts
// the loopback server's certificate (or, for invokers that build their own, the process-wide
// trust of it), and an event recorder.
//
//   auto config = qorv_testing::trusting_client_config();
//   qorv_testing::EventRecorder recorder;
//   options.event_emitter = recorder.emitter();
//   LMOutput out = qorv_testing::run_loop(invoker->invoke(std::string("Hi"), std::move(options)));
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "qorv_core/event.hpp"
#include "qorv_inference/schema/config.hpp"
#include "qorv_support/http/client.hpp"
#include "tests/testing/event_recorder.hpp"
#include "tests/testing/scripted_run.hpp"
#include "tests/testing/tls_certificate.hpp"

namespace qorv_testing {

inline boost::asio::io_context& shared_loop() {
  static boost::asio::io_context io;
  return io;
}

template <typename T>
T run_loop(boost::asio::awaitable<T> task,
           std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  return run_on(shared_loop(), std::move(task), limit);
}

// The error `task` ended with; a test failure (and null) when it succeeded.
template <typename T>
std::exception_ptr run_loop_error(boost::asio::awaitable<T> task) {
  try {
    run_loop(std::move(task));
  } catch (...) {
    return std::current_exception();
  }
  ADD_FAILURE() << "the call succeeded";
  return nullptr;
}

inline std::shared_ptr<const qorv_inference::schema::ClientConfig> trusting_client_config() {
  qorv_support::http::ClientOptions o;
  o.tls.ca_pem = TlsCertificate::self_signed().cert_pem;
  qorv_inference::schema::ClientConfigOptions c;
  c.lifecycle = qorv_inference::schema::ClientLifecycle::PERSISTENT;
  c.http_client = std::make_shared<qorv_support::http::Client>(o);
  return qorv_inference::schema::ClientConfig::create(std::move(c));
}

// For invokers that take no transport from the caller: OpenSSL's default verify paths read
// SSL_CERT_FILE, so pointing it at the loopback certificate before the first TLS use makes
// every later connection of the process trust it. The file is the certificate's own, in the
// process's certificate folder (ctest runs suites side by side), which goes when the process
// exits. True once set; later calls do nothing more.
inline bool trust_loopback_process_wide() {
  static const bool set =
      ::setenv("SSL_CERT_FILE", TlsCertificate::self_signed().cert_path.c_str(), 1) == 0;
  return set;
}

}  // namespace qorv_testing
